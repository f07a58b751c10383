// Display times of video samples, learned from libavformat's packets.
//
// The demuxer knows each sample's presentation time (decode time plus its
// composition offset, edit list applied) but hands it out only with the
// packet. Reading every packet at opening would read the whole movie, so the
// times are learned when asked for: the movie's own demuxer, reading only the
// asked track, is moved to the first unknown sample and reads packets up to
// the last one wanted, recording each packet's presentation time against the
// sample it came from (found by its file position). Asking for the samples in
// decode order reads one packet each, without seeking; a jump seeks once.
// A time lookup reads at most the two groups of pictures before the time (no
// sample decoded after a time is shown at or before it). A sample whose
// packet cannot be read keeps its decode time as its display time.
//
// Sound and other media show their samples at their decode times.
#pragma once

#include <cstdint>
#include <mutex>

#include "quicktime/FfmpegInput.h"

namespace ffmpeg_toolbox {

struct MediaState;

class DisplayTimes {
 public:
  void Attach(Demuxer* demuxer) { demuxer_ = demuxer; }

  // Sample index from 0 (in range).
  int64_t DisplayTime(MediaState& media, int64_t index);
  // The sample shown at t: the one with the latest display time at or before
  // t, or the first shown when t comes before them all; -1 without samples.
  int64_t SampleAtDisplayTime(MediaState& media, int64_t t);
  // The earliest display time.
  int64_t DisplayStart(MediaState& media);
  // Whether some sample's display time differs from its decode time (judged
  // on the first groups of pictures, or the decoder delay the demuxer reports).
  bool HasDisplayOffsets(MediaState& media);

 private:
  static bool Learns(const MediaState& media);
  // Makes the display times of [from, to] known. Lock held.
  void Learn(MediaState& media, int64_t from, int64_t to);
  bool Seek(MediaState& media, int64_t index);
  int64_t Identify(const MediaState& media, const AVPacket& packet) const;

  std::mutex lock_;
  Demuxer* demuxer_ = nullptr;
  PacketPtr packet_;
  int stream_ = -1;    // the stream the demuxer reads
  int64_t next_ = -1;  // the sample its next packet is expected to be; -1: seek first
};

}  // namespace ffmpeg_toolbox
