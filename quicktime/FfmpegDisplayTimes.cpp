#include "quicktime/FfmpegDisplayTimes.h"

#include <algorithm>
#include <climits>

#include "quicktime/FfmpegMovie.h"

namespace ffmpeg_toolbox {

namespace {

constexpr int64_t kUnknown = INT64_MIN;
// Samples read forward, rather than seeking, to reach the first one asked for.
constexpr int64_t kForwardReach = 64;
// Samples a time lookup reads back from the time at most, however long the
// groups of pictures are.
constexpr int64_t kLookBack = 1024;
// The first samples judged for display offsets: at least 16, at most 128,
// and no more bytes than this beyond the 16th.
constexpr int64_t kJudgedMin = 16;
constexpr int64_t kJudgedMax = 128;
constexpr int64_t kJudgedBytes = 8 << 20;
// Packets from a position in the file that may lie before the first sample wanted.
constexpr int64_t kReadSlack = 64;

}  // namespace

bool DisplayTimes::Learns(const MediaState& media) { return media.type == AVMEDIA_TYPE_VIDEO; }

int64_t DisplayTimes::DisplayTime(MediaState& media, int64_t index) {
  if (!Learns(media) || demuxer_ == nullptr) return media.samples.DecodeTime(index);
  std::lock_guard<std::mutex> hold(lock_);
  Learn(media, index, index);
  return media.displayTimes[static_cast<size_t>(index)];
}

int64_t DisplayTimes::SampleAtDisplayTime(MediaState& media, int64_t t) {
  const SampleTable& samples = media.samples;
  const int64_t count = samples.Count();
  if (count == 0) return -1;
  const int64_t decoded = samples.LastAtOrBefore(t);
  if (!Learns(media) || demuxer_ == nullptr) return std::max<int64_t>(decoded, 0);

  std::lock_guard<std::mutex> hold(lock_);
  // Every sample decoded after t shows after t, so the one shown at t lies at
  // or before `decoded`; reordering stays within a group of pictures, so it
  // lies after the sync sample before the one that starts decoded's group.
  int64_t start = 0, end = 0;
  if (decoded < 0) {
    end = std::min(count - 1, samples.NextSync(0));
  } else {
    const int64_t sync = samples.PreviousSync(decoded);
    start = sync > 0 ? samples.PreviousSync(sync - 1) : 0;
    start = std::max(start, decoded - kLookBack);
    end = decoded;
  }
  Learn(media, start, end);
  const std::vector<int64_t>& times = media.displayTimes;
  int64_t shown = -1, first = start;
  for (int64_t i = start; i <= end; ++i) {
    const int64_t time = times[static_cast<size_t>(i)];
    if (time <= t && (shown < 0 || time >= times[static_cast<size_t>(shown)])) shown = i;
    if (time < times[static_cast<size_t>(first)]) first = i;
  }
  return shown >= 0 ? shown : first;
}

int64_t DisplayTimes::DisplayStart(MediaState& media) {
  if (media.startTime != AV_NOPTS_VALUE) return media.startTime;
  const SampleTable& samples = media.samples;
  if (samples.Count() == 0) return 0;
  if (!Learns(media) || demuxer_ == nullptr) return samples.DecodeTime(0);
  std::lock_guard<std::mutex> hold(lock_);
  const int64_t end = std::min(samples.Count() - 1, samples.NextSync(0));
  Learn(media, 0, end);
  return *std::min_element(media.displayTimes.begin(), media.displayTimes.begin() + end + 1);
}

bool DisplayTimes::HasDisplayOffsets(MediaState& media) {
  if (!Learns(media) || demuxer_ == nullptr) return false;
  std::lock_guard<std::mutex> hold(lock_);
  if (media.displayOffsets >= 0) return media.displayOffsets != 0;
  const SampleTable& samples = media.samples;
  bool offsets = media.parameters && media.parameters->video_delay > 0;
  if (!offsets && samples.Count() > 0) {
    int64_t end = std::min(samples.Count(), kJudgedMax) - 1;
    while (end >= kJudgedMin && samples.BytesOf(kJudgedMin, end + 1) > kJudgedBytes) --end;
    Learn(media, 0, end);
    for (int64_t i = 0; i <= end && !offsets; ++i) {
      offsets = media.displayTimes[static_cast<size_t>(i)] != samples.DecodeTime(i);
    }
  }
  media.displayOffsets = offsets ? 1 : 0;
  return offsets;
}

void DisplayTimes::Learn(MediaState& media, int64_t from, int64_t to) {
  const SampleTable& samples = media.samples;
  const int64_t count = samples.Count();
  if (count == 0) return;
  std::vector<int64_t>& times = media.displayTimes;
  if (times.size() != static_cast<size_t>(count)) times.assign(static_cast<size_t>(count), kUnknown);
  from = std::clamp<int64_t>(from, 0, count - 1);
  to = std::clamp<int64_t>(to, from, count - 1);
  while (from <= to && times[static_cast<size_t>(from)] != kUnknown) ++from;
  while (to >= from && times[static_cast<size_t>(to)] != kUnknown) --to;
  if (from > to) return;

  if (!packet_) packet_.reset(av_packet_alloc());
  const bool positioned = stream_ == media.stream && next_ >= 0 && next_ <= from && from - next_ <= kForwardReach;
  if (packet_ && (positioned || Seek(media, from))) {
    AVFormatContext* context = demuxer_->Context();
    for (int64_t budget = (to - std::max<int64_t>(next_, 0)) + kReadSlack; next_ <= to && budget > 0; --budget) {
      if (av_read_frame(context, packet_.get()) < 0) {
        next_ = -1;
        break;
      }
      if (packet_->stream_index == media.stream) {
        const int64_t index = Identify(media, *packet_);
        if (index < 0) {
          av_packet_unref(packet_.get());
          next_ = -1;
          break;
        }
        int64_t& time = times[static_cast<size_t>(index)];
        if (time == kUnknown) time = packet_->pts != AV_NOPTS_VALUE ? packet_->pts : samples.DecodeTime(index);
        next_ = index + 1;
      }
      av_packet_unref(packet_.get());
    }
  }
  // What could not be read shows at its decode time.
  for (int64_t i = from; i <= to; ++i) {
    if (times[static_cast<size_t>(i)] == kUnknown) times[static_cast<size_t>(i)] = samples.DecodeTime(i);
  }
}

bool DisplayTimes::Seek(MediaState& media, int64_t index) {
  if (stream_ != media.stream) {
    demuxer_->ReadOnly(media.stream);
    stream_ = media.stream;
  }
  const SampleTable& samples = media.samples;
  int64_t target = samples.DecodeTime(index);
  // The demuxer seeks to the last sample at or before the time: below a time
  // that earlier samples share, so that this one comes among the packets read.
  if (index > 0 && samples.DecodeTime(index - 1) == target && target > INT64_MIN) --target;
  if (av_seek_frame(demuxer_->Context(), media.stream, target, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY) < 0) {
    next_ = -1;
    return false;
  }
  next_ = index;
  return true;
}

int64_t DisplayTimes::Identify(const MediaState& media, const AVPacket& packet) const {
  const SampleTable& samples = media.samples;
  const int64_t count = samples.Count();
  auto at = [&](int64_t i) { return i >= 0 && i < count && samples.Position(i) == packet.pos; };
  if (at(next_)) return next_;
  const int64_t around = std::max<int64_t>(next_, 0);
  for (int64_t i = std::max<int64_t>(around - 8, 0); i < std::min(count, around + kReadSlack); ++i) {
    if (at(i)) return i;
  }
  if (packet.dts == AV_NOPTS_VALUE) return -1;
  int64_t i = samples.LastAtOrBefore(packet.dts);
  for (int64_t steps = 0; i >= 0 && steps < kReadSlack && samples.DecodeTime(i) == packet.dts; --i, ++steps) {
    if (at(i)) return i;
  }
  return -1;
}

}  // namespace ffmpeg_toolbox
