// Fragment indexes: the segment index 'sidx' (ISO/IEC 14496-12, 8.16.3) and
// the movie fragment random access 'mfra' (8.8.9 to 8.8.11: a 'tfra' per
// track, and the 'mfro' in the last 16 bytes of the file that gives the
// size of 'mfra'), and the walk of a fragmented file that uses them to reach
// the fragments that lie past a damaged top-level atom.
//
// A walk of the top-level atoms that reaches the end of the file is used as
// it is: the indexes are not even read. When the walk breaks off (a header
// that cannot be read, a size of 0 or one past the end in the middle of the
// file), the 'moof' positions the indexes list past the break are tried in
// file order, and the walk goes on from the first that holds a whole 'moof'
// atom, as often as it breaks off again.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "parser/ByteStream.h"
#include "parser/FragmentAtoms.h"

// A larger 'mfra' is not read: one of four tracks, each listing
// kMaxMovieFragments fragments in 64-bit fields (19 bytes an entry), takes 20 MB.
constexpr uint32_t kMaxRandomAccessBytes = 32u << 20;
// A larger 'sidx' is not read: it holds at most 65,535 references of 12
// bytes, 786 KB with its fields.
constexpr uint32_t kMaxSegmentIndexBytes = 1u << 20;
// The 'sidx' atoms read for a walk come to no more bytes than this in all, so
// that references of type 1 to large ones that overlap cannot make a walk
// read much more than the file: a 'sidx' before each of kMaxMovieFragments
// fragments, as the DASH muxers write them, is 52 bytes, 14 MB in all.
constexpr uint32_t kMaxSegmentIndexBytesRead = 64u << 20;
// A 'tfra' keeps no more entries than this: no more fragments are read.
constexpr uint32_t kMaxRandomAccessEntries = kMaxMovieFragments;
// No more 'sidx' atoms than this are read for a walk: one for each fragment
// read, as the DASH muxers write them.
constexpr uint32_t kMaxSegmentIndexes = kMaxMovieFragments;
// The positions gathered from a file's indexes, duplicates included, are no
// more than this (8 bytes each while the walk goes on): four tracks whose
// indexes each list every fragment that is read.
constexpr uint32_t kMaxIndexedPositions = 4 * kMaxMovieFragments;

// One reference of a 'sidx'.
struct SegmentReference {
  bool isIndex = false;  // reference_type 1: it points at another 'sidx'
  uint32_t size = 0;  // referenced_size: bytes from its first to the next reference's
  uint32_t duration = 0;  // subsegment_duration, in the index's time scale
  bool startsWithSap = false;
  uint8_t sapType = 0;
  uint32_t sapDeltaTime = 0;
};

// A 'sidx' as read.
struct SegmentIndex {
  uint64_t offset = 0;  // of the 'sidx' in the file
  uint64_t size = 0;
  uint8_t version = 0;
  uint32_t referenceId = 0;
  uint32_t timeScale = 0;
  uint64_t earliestPresentationTime = 0;
  // The first reference starts this far after the 'sidx' ends.
  uint64_t firstOffset = 0;
  std::vector<SegmentReference> references;  // those the atom holds whole
};

// Decodes a whole 'sidx' (header included) that lies at offset in the file;
// false when the bytes are not one or its version is neither 0 nor 1. A
// reference count larger than the atom holds keeps the references there are.
bool ParseSegmentIndex(const uint8_t* bytes, size_t length, uint64_t offset, SegmentIndex* index);

// Where each reference of index starts in the file (the first byte after
// the 'sidx', plus its first offset, plus the sizes of the references
// before), up to the first that would pass 64 bits.
std::vector<uint64_t> SegmentReferencePositions(const SegmentIndex& index);

// One entry of a 'tfra': a sample where playback may start.
struct RandomAccessEntry {
  uint64_t time = 0;  // in the track's media time scale
  uint64_t moofOffset = 0;  // of the 'moof' that holds the sample, from the start of the file
  uint32_t trafNumber = 0;  // 1-based, within that 'moof'
  uint32_t trunNumber = 0;  // 1-based, within that 'traf'
  uint32_t sampleNumber = 0;  // 1-based, within that 'trun'
};

// A 'tfra' as read.
struct TrackRandomAccess {
  uint32_t trackId = 0;
  uint8_t version = 0;
  // Bytes of the traf, trun and sample numbers of each entry (1 to 4).
  uint8_t trafNumberBytes = 1, trunNumberBytes = 1, sampleNumberBytes = 1;
  std::vector<RandomAccessEntry> entries;  // those the atom holds whole, up to kMaxRandomAccessEntries
};

// Decodes a whole 'mfra' (header included): each readable 'tfra' in order
// (one that cannot be read is left out alone). False when the bytes are not an 'mfra'.
bool ParseMovieFragmentRandomAccess(const uint8_t* bytes, size_t length, std::vector<TrackRandomAccess>* tracks);

// The 'mfra' that the 'mfro' in the last 16 bytes of the stream gives the
// size of; false when there is no 'mfro' there or no 'mfra' header of that
// size where it says.
bool FindMovieFragmentRandomAccess(CByteStream* stream, TopLevelAtom* mfra);

// What a walk made of the indexes.
struct FragmentIndexUse {
  bool brokeOff = false;  // the top-level walk did not reach the end of the file
  uint64_t brokeAt = 0;  // where it first broke off (see ContinueTopLevelWalk)
  // The 'tfra' tables of the file, read once the walk broke off: the times
  // they give the fragments past the break that have no 'tfdt'.
  std::vector<TrackRandomAccess> randomAccess;
  uint32_t listed = 0;  // positions the indexes gave, duplicates included
  uint32_t segmentIndexes = 0;  // 'sidx' atoms read
  uint32_t refused = 0;  // positions past a break that hold no whole 'moof'
  uint32_t resumed = 0;  // times the walk went on from a listed 'moof'
};

// WalkTopLevelAtoms (with kept as there), going on past a break from the
// next 'moof' the indexes list, as the file header says. The atom the walk
// broke off at ends where the walk went on. The atoms are in file order and
// do not overlap.
std::vector<TopLevelAtom> WalkFragmentedFile(CByteStream* stream, std::vector<uint8_t>* kept,
                                             FragmentIndexUse* use = nullptr);
