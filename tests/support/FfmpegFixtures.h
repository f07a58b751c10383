// Movies made by the ffmpeg command line at test time, and ffprobe's view of
// them, for tests that check the parser against an implementation nobody here
// wrote.
//
// Each catalogued movie is generated at most once per test process, on first
// use, into a private temporary folder that is removed when the process ends.
// When ffmpeg, ffprobe or an encoder a movie needs is missing, the movie is
// reported as unavailable and the test skips (HALVANE_FFMPEG_MOVIE).
//
// The probe runs ffprobe with -ignore_editlist 1, so that packet times are the
// plain decode times of the sample tables (starting at 0) rather than times
// shifted by the edit list that ffmpeg writes for encoder delay. The edited
// probe runs it as a player would, edit lists applied: packets that the edits
// leave out carry the discard flag, and the times are where ffmpeg presents
// the packets.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "movie/MovieFile.h"
#include "movie/Track.h"
#include "parser/FourCC.h"

namespace ffmpeg_fixtures {

// One stream as ffprobe -show_streams reports it. Numbers that ffprobe gives
// as "N/A" (or not at all) are -1; the raw text of every field is in fields.
struct ProbeStream {
  int index = -1;
  int64_t id = -1;        // the track ID for QuickTime files
  std::string codecType;  // "video", "audio", ...
  std::string codecName;
  std::string profile;   // a name, such as "High" or "LC"
  std::string codecTag;  // codec_tag_string: the sample entry type
  int64_t level = -1;
  int64_t width = -1;
  int64_t height = -1;
  int64_t sampleRate = -1;
  int64_t channels = -1;
  int64_t bitsPerSample = -1;
  int64_t nbFrames = -1;
  int64_t timeBaseNum = -1;
  int64_t timeBaseDen = -1;
  int64_t bitRate = -1;
  int64_t durationTs = -1;  // in time_base units
  std::map<std::string, std::string> fields;
};

// One packet as ffprobe -show_packets reports it, times in the stream's time base.
struct ProbePacket {
  int streamIndex = -1;
  int64_t pts = -1;
  int64_t dts = -1;
  int64_t duration = -1;
  int64_t size = -1;
  int64_t pos = -1;
  bool keyframe = false;
  bool discard = false;  // the 'D' flag: left out by the edit list (edited probe only)
};

struct ProbeResult {
  std::vector<ProbeStream> streams;
  std::vector<ProbePacket> packets;  // in the order ffprobe read them
  int64_t formatDurationUs = -1;     // container duration, microseconds

  // The packets of one stream, in sample order.
  std::vector<ProbePacket> PacketsOf(int streamIndex) const;
};

// A generated movie file and ffprobe's report on it.
struct GeneratedMovie {
  std::string name;
  std::string path;  // UTF-8
  ProbeResult probe;   // edit lists ignored
  ProbeResult edited;  // edit lists applied
};

// The first track of a kind (in file order: ffmpeg's 0:v:0 or 0:a:0) of a
// generated movie, beside ffprobe's two views of its stream.
struct ProbedTrack {
  uint32_t index = 0;  // in file order
  uint32_t sampleCount = 0;
  uint32_t timeScale = 0;           // the track's ('mdhd')
  int64_t tbNum = 0, tbDen = 0;     // the stream's time base
  std::vector<ProbePacket> raw;  // edit lists ignored: the stored samples
  // Edit lists applied, by sample (matched by position in the file):
  // presentation times, discard flags. ffmpeg leaves out of its list the
  // samples after an edit that no decoder needs; their places hold a packet
  // marked discarded, and listed says which are ffprobe's.
  std::vector<ProbePacket> edited;
  std::vector<bool> listed;

  // A time in the time base, in 100-ns units, rounded to the nearest.
  int64_t ToReferenceTime(int64_t t) const;
  // Sample k's duration in 100-ns units from the stored decode times (the
  // last one's is the one before's: ffprobe makes one up where the table has 0).
  int64_t Duration(size_t k) const;
  // Where ffmpeg presents sample k, in 100-ns units.
  int64_t Pts(size_t k) const { return ToReferenceTime(edited[k].pts); }
  // Whether ffmpeg plays sample k (it does not discard it).
  bool Shown(size_t k) const { return !edited[k].discard; }
};

// False with a reason when the movie has no such track, or ffprobe's views do
// not list every sample once, in sample order.
bool FindProbedTrack(const GeneratedMovie& movie, TrackKind kind, ProbedTrack* track, std::string* why);

enum class MovieStatus {
  Ready,
  Unavailable,  // a tool or an encoder is missing: skip
  Failed,       // the tools are there but making or probing the movie failed
};

// A movie of the catalogue (see CatalogueNames), made on first use.
MovieStatus GetMovie(const std::string& name, const GeneratedMovie** movie, std::string* message);
std::vector<std::string> CatalogueNames();

// ffmpeg and ffprobe found (FFMPEG and FFPROBE in the environment override the
// programs found on PATH); whyNot says which is missing.
bool ToolsAvailable(std::string* whyNot);
bool HasEncoder(const std::string& encoder);

// Runs ffprobe on any file: with edit lists ignored, or applied.
bool Probe(const std::string& path, ProbeResult* result, std::string* error);
bool ProbeWithEditLists(const std::string& path, ProbeResult* result, std::string* error);

// The folder this process generates its movies in (created on first use).
const std::string& TemporaryFolder();

// Opens a file through the parser by its UTF-8 path, converted to UTF-16.
std::unique_ptr<CMovieFile> OpenMovieFile(const std::string& utf8Path, int32_t* status);

// Bytes of a file read with plain stdio (empty when the range cannot be read).
std::vector<uint8_t> ReadFileRange(const std::string& path, uint64_t offset, uint64_t length);
// Every byte of a file (empty when it cannot be read).
std::vector<uint8_t> ReadFileBytes(const std::string& path);

// The types of the top-level atoms of a file, in order, by a plain scan of
// the size fields.
std::vector<std::string> TopLevelAtomTypes(const std::string& path);

// The FourCC of a four-character codec_tag_string (0 for any other length).
FourCC FourCCFromTag(const std::string& tag);

// Copies a movie whose chunk offsets are 32-bit ('stco') into one whose media
// data starts at payloadPosition (beyond 4 GiB): the 'mdat' gets a 64-bit size
// and the gap before the media bytes is left as a hole in a sparse file; every
// 'stco' becomes a 'co64' with the offsets moved by the same amount. Returns
// false with a message when the source does not have that layout, or when the
// file system does not keep the hole sparse (the file is then removed).
bool WriteWithMediaDataAt(const std::string& source, const std::string& destination, uint64_t payloadPosition,
                          std::string* error);

}  // namespace ffmpeg_fixtures

// Declares `const ffmpeg_fixtures::GeneratedMovie* var` for a catalogued movie;
// skips the test when the tools are missing and fails it when generation fails.
#define HALVANE_FFMPEG_MOVIE(var, name)                                                                   \
  const ::ffmpeg_fixtures::GeneratedMovie* var = nullptr;                                                 \
  do {                                                                                                    \
    std::string halvane_message_;                                                                         \
    const auto halvane_status_ = ::ffmpeg_fixtures::GetMovie(name, &var, &halvane_message_);              \
    if (halvane_status_ == ::ffmpeg_fixtures::MovieStatus::Unavailable) GTEST_SKIP() << halvane_message_; \
    ASSERT_EQ(halvane_status_, ::ffmpeg_fixtures::MovieStatus::Ready) << halvane_message_;                \
  } while (0)
