// Movie fragments: the 'mvex' defaults under 'moov' ('trex', 'mehd'), the
// 'moof' headers ('mfhd', 'traf' with 'tfhd', 'tfdt' and 'trun') and the walk
// of the top-level atoms that finds them (the fragment indexes, 'sidx' and
// 'mfra', are in FragmentIndexAtoms.h).
//
// Fragment headers are not kept in the atom tree: a movie may hold hundreds
// of thousands of them. Each 'moof' is read whole, in one read bounded by
// kMaxFragmentHeaderBytes, decoded from that buffer by a reader bounded by
// each atom, and handed on as plain values; no sample data is read.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "parser/ByteStream.h"
#include "parser/FourCC.h"

// 'tfhd' flags.
constexpr uint32_t kTfhdBaseDataOffset = 0x000001;
constexpr uint32_t kTfhdSampleDescriptionIndex = 0x000002;
constexpr uint32_t kTfhdDefaultSampleDuration = 0x000008;
constexpr uint32_t kTfhdDefaultSampleSize = 0x000010;
constexpr uint32_t kTfhdDefaultSampleFlags = 0x000020;
constexpr uint32_t kTfhdDurationIsEmpty = 0x010000;
constexpr uint32_t kTfhdDefaultBaseIsMoof = 0x020000;
// 'trun' flags.
constexpr uint32_t kTrunDataOffset = 0x000001;
constexpr uint32_t kTrunFirstSampleFlags = 0x000004;
constexpr uint32_t kTrunSampleDuration = 0x000100;
constexpr uint32_t kTrunSampleSize = 0x000200;
constexpr uint32_t kTrunSampleFlags = 0x000400;
constexpr uint32_t kTrunSampleCompositionOffset = 0x000800;
// Sample flags: the sample depends on others (sample_depends_on == 1), or is not a sync sample.
constexpr uint32_t kSampleDependsOnOthers = 0x01000000;
constexpr uint32_t kSampleDependsMask = 0x03000000;
constexpr uint32_t kSampleIsNonSync = 0x00010000;

// Whether sample flags mark a sync sample.
inline bool IsSyncSampleFlags(uint32_t flags) {
  return (flags & kSampleIsNonSync) == 0 && (flags & kSampleDependsMask) != kSampleDependsOnOthers;
}

// Larger 'moof' atoms are not read: a fragment of one second holds a few
// hundred samples at most (16 bytes each in 'trun'); this admits a million
// samples in one fragment and bounds the buffer that reading one takes.
constexpr uint32_t kMaxFragmentHeaderBytes = 16u << 20;
// A walk of the top-level atoms looks at no more atoms than this: three days
// of one-second fragments are 518,400 atoms ('moof' and 'mdat'), so a file of
// millions of empty atoms cannot make opening take long.
constexpr uint32_t kMaxTopLevelAtoms = 1u << 20;
// No more fragments than this are read ('moof' atoms, whatever they hold):
// three days of one-second fragments. Each costs a read and a few records.
constexpr uint32_t kMaxMovieFragments = 1u << 18;

// A 'trex': the defaults of one track's fragments.
struct TrackExtends {
  uint32_t trackId = 0;
  uint32_t defaultDescriptionIndex = 1;
  uint32_t defaultDuration = 0;
  uint32_t defaultSize = 0;
  uint32_t defaultFlags = 0;
};

// 'mvex': the tracks' defaults and the fragment duration of 'mehd' (0 without one).
struct MovieExtends {
  std::vector<TrackExtends> tracks;
  uint64_t fragmentDuration = 0;  // movie time scale
};

// One sample of a 'trun', defaults applied.
struct FragmentSample {
  uint32_t duration;
  uint32_t size;
  uint32_t flags;
  int32_t compositionOffset;
};

struct FragmentRun {
  bool hasDataOffset = false;
  int32_t dataOffset = 0;  // from the track fragment's base data offset
  std::vector<FragmentSample> samples;
};

// A 'traf' as read: its header's fields (defaults from 'trex' where it has none).
struct TrackFragment {
  uint32_t trackId = 0;
  uint32_t flags = 0;  // 'tfhd' flags
  uint64_t baseDataOffset = 0;  // only with kTfhdBaseDataOffset
  uint32_t descriptionIndex = 1;
  bool hasDecodeTime = false;
  uint64_t baseMediaDecodeTime = 0;  // 'tfdt'
  std::vector<FragmentRun> runs;
};

struct MovieFragment {
  uint64_t offset = 0;  // of the 'moof' in the file
  uint64_t size = 0;
  uint32_t sequenceNumber = 0;
  std::vector<TrackFragment> trafs;  // the readable ones, in file order
};

// A top-level atom as its header gives it.
struct TopLevelAtom {
  FourCC type = 0;
  uint64_t offset = 0;
  uint64_t size = 0;  // to the end of the file for a size of 0
  bool runsToEnd = false;  // its header's size was 0
  // Where the walk kept the bytes of a 'moof' (see WalkTopLevelAtoms); kNotKept otherwise.
  static constexpr size_t kNotKept = SIZE_MAX;
  size_t keptAt = kNotKept;
};

// The walk keeps the 'moof' atoms it reads up to this many bytes in all (a
// two-hour movie of one-second fragments has about 10 MB of them); the
// fragments past it are read again on their own.
constexpr size_t kMaxKeptFragmentBytes = 64u << 20;

// Reads the 'mvex' body (the bytes after its header). Unreadable children are left out.
bool ParseMovieExtends(const uint8_t* body, size_t length, MovieExtends* extends);

// Runs whose samples take no bytes of 'trun' (every field a default: sound
// of constant size, say) could declare billions of samples in a few bytes. A
// movie keeps one such sample per kBytesPerBareRunSample bytes of its file
// (a frame of 16-bit stereo sound: the smallest sample real movies store one
// by one), and at least kMinBareRunSamples; see BareRunBudget.
constexpr uint32_t kMinBareRunSamples = 1u << 16;
constexpr uint32_t kBytesPerBareRunSample = 4;
inline uint32_t BareRunBudget(uint64_t fileSize) {
  const uint64_t budget = fileSize / kBytesPerBareRunSample;
  return budget < kMinBareRunSamples ? kMinBareRunSamples : budget > UINT32_MAX ? UINT32_MAX : uint32_t(budget);
}

// Decodes a whole 'moof' (header included) that lies at offset in the file.
// trex: the defaults per track (may be empty). bareBudget in: how many more
// samples runs without per-sample fields may hold (start at
// BareRunBudget of the file for a movie), out: what is left. A 'traf' that cannot be
// read is left out alone; false when the bytes are not a 'moof'.
bool ParseMovieFragment(const uint8_t* bytes, size_t length, uint64_t offset, const std::vector<TrackExtends>& trex,
                        uint32_t* bareBudget, MovieFragment* fragment);

// Walks the top-level atoms of the stream from position 0 with bounded header
// reads, up to kMaxTopLevelAtoms; stops at the first header that cannot be
// read or does not fit the file (a file cut short ends its list there). With
// kept, each whole 'moof' of at most kMaxFragmentHeaderBytes is read in one
// read with the header after it, and its bytes appended to kept (up to
// kMaxKeptFragmentBytes), so that reading the fragments takes one read each.
std::vector<TopLevelAtom> WalkTopLevelAtoms(CByteStream* stream, std::vector<uint8_t>* kept = nullptr);

// The walk of WalkTopLevelAtoms from start, appending to atoms (while they
// are fewer than kMaxTopLevelAtoms) and to kept. Returns the file's size
// when the last atom ends there; otherwise where the walk broke off: the
// offset of the header it could not read, of the last atom when that does
// not fit the file or its size is 0 (it runs to the end), or where the
// limit on atoms stopped it.
uint64_t ContinueTopLevelWalk(CByteStream* stream, uint64_t start, std::vector<TopLevelAtom>* atoms,
                              std::vector<uint8_t>* kept);

// Reads the atom at offset whole into bytes (at most limit bytes); false when
// it is larger, or does not lie within the stream.
bool ReadWholeAtom(CByteStream* stream, const TopLevelAtom& atom, uint32_t limit, std::vector<uint8_t>* bytes);
