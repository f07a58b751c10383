// Fragmented movies for the tests: made by ffmpeg at test time in each of its
// fragmented layouts, built in code atom by atom for the malformed and corner
// cases, and a movie of two sample descriptions put together from two ffmpeg
// movies.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/AtomBuilder.h"
#include "tests/support/FfmpegFixtures.h"

class CTrack;

namespace fragment_fixtures {

// Every sample of the track equals ffprobe's packet: position, size, decode
// and presentation time in the track's time scale (ffprobe's time base), key
// flag. In PacketExpectations.cpp, so that the fixture builders alone (which
// tests/windows links without GoogleTest) need no test framework.
void ExpectSamplesEqualPackets(CTrack* track, const std::vector<ffmpeg_fixtures::ProbePacket>& packets);

using fixture::Atom;
using fixture::Bytes;

// One of ffmpeg's fragmented layouts: the output options that make it.
struct FfmpegLayout {
  const char* name;
  const char* options;  // after the inputs and codecs, before the output file
  bool withAudio;
};
// Every layout the tests play: frag_keyframe+empty_moov, +default_base_moof,
// dash, cmaf with +global_sidx, frag_every_frame, ismv, +skip_trailer, a first
// part kept in 'moov' (frag_duration with min_frag_duration), '-f mov'
// fragmented, and delay_moov (its 'moov' after the first fragment, with the
// edit lists of the composition delay and the AAC priming).
const std::vector<FfmpegLayout>& FfmpegLayouts();

// Makes (once per process) the movie of a layout: 2 s of 64x48 H.264 at 25 fps
// with B-frames and a keyframe every 12 frames, and 48 kHz AAC when the layout
// has sound. False with a message when ffmpeg is missing or fails.
bool MakeLayout(const FfmpegLayout& layout, std::string* path, std::string* message);

// Runs ffmpeg with the arguments into the test folder's file name (once per
// process for each name).
bool MakeWithFfmpeg(const std::string& name, const std::string& arguments, std::string* path, std::string* message);

// GStreamer's fragmented muxers, where gst-launch-1.0 and the elements are
// installed: 2 s of 64x48 H.264 (openh264enc) and 48 kHz AAC (avenc_aac)
// into the muxer element given ("mp4mux fragment-duration=500", ...). False
// with a message when GStreamer or an element is missing (skip) or the
// pipeline fails (*failed set).
bool MakeWithGstreamer(const std::string& name, const std::string& muxer, std::string* path, std::string* message,
                       bool* failed);

// ffmpeg's stream copy of one stream ("v:0", "a:0") as -f framemd5 lists it:
// the MD5 of each packet, in order. inputOptions go before -i ("-ss 1.3": a seek).
bool StreamCopyHashes(const std::string& path, const std::string& stream, std::vector<std::string>* md5s,
                      std::string* message, const std::string& inputOptions = "");

// A copy of the first length bytes of a file.
bool WriteCut(const std::string& source, uint64_t length, const std::string& destination);
bool WriteFile(const std::string& path, const Bytes& bytes);
uint64_t FileSize(const std::string& path);

// Two movies (moov with sample tables, one video or sound track each, say
// H.264 or AAC) made into one whose 'stsd' holds both entries: the samples of the first, then
// those of the second, each chunk naming its entry. partSamples: the first's
// sample count.
bool WriteTwoDescriptionMovie(const std::string& first, const std::string& second, const std::string& destination,
                              uint32_t* partSamples, std::string* message);

// ---- fragment atoms built in code ---------------------------------------
struct Sample {
  uint32_t duration = 0;
  uint32_t size = 0;
  uint32_t flags = 0;
  int32_t compositionOffset = 0;
};
// 'trun' of the flags, version and samples (only the fields its flags name).
Atom Trun(uint32_t flags, const std::vector<Sample>& samples, int32_t dataOffset = 0, uint32_t firstSampleFlags = 0,
          uint8_t version = 0, std::optional<uint32_t> declaredCount = std::nullopt);
struct TfhdFields {
  uint32_t flags = 0;
  uint32_t trackId = 1;
  uint64_t baseDataOffset = 0;
  uint32_t descriptionIndex = 1;
  uint32_t defaultDuration = 0, defaultSize = 0, defaultFlags = 0;
};
Atom Tfhd(const TfhdFields& fields);
Atom Tfdt(uint64_t time, uint8_t version = 1);
Atom Trex(uint32_t trackId, uint32_t descriptionIndex = 1, uint32_t duration = 0, uint32_t size = 0,
          uint32_t flags = 0);
Atom Mvex(const std::vector<Atom>& children);

// A movie of one video track (time scale 1000, an 'avc1' entry) with an empty
// 'stbl' and a 'mvex' of its 'trex', then the given top-level atoms after the 'moov'.
Bytes FragmentedMovie(const std::vector<Bytes>& after, const Atom& trex = Trex(1));
// The size of FragmentedMovie({}) (where the first atom after it starts).
size_t FragmentedMovieHeaderSize();

}  // namespace fragment_fixtures
