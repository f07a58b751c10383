#include "movie/PresentationTimeline.h"

#include <algorithm>
#include <new>

#include "movie/ScaleTime.h"
#include "movie/Sentinels.h"
#include "movie/Track.h"
#include "parser/ParseStatus.h"

namespace {

// Times from hostile tables reach the ends of 64 bits: sums stop there.
int64_t Add(int64_t a, int64_t b) { return SaturatingAdd(a, b); }
int64_t Subtract(int64_t a, int64_t b) { return SaturatingSubtract(a, b); }

int64_t ToSigned(uint64_t value) { return value > INT64_MAX ? INT64_MAX : static_cast<int64_t>(value); }

// ScaleTime rounds half up, which moves an exact negative time (a negative
// composition offset, sound's priming before an edit, a time before the
// line) one unit later: -30 in the same scale comes back as -29. Times here
// are rounded alike on both sides of zero.
int64_t ScaleSigned(int64_t value, uint32_t sourceScale, uint32_t targetScale) {
  if (value >= 0 || value == INT64_MIN || sourceScale == 0) return ScaleTime(value, sourceScale, targetScale);
  return -ScaleTime(-value, sourceScale, targetScale);
}

// A time in another scale as media units, rounded down (up): a start finds
// the samples that end after it, a stop those that begin before it, exactly
// as the times of delivery compare with them.
int64_t ScaleFloor(int64_t value, uint32_t sourceScale, uint32_t targetScale, bool up = false) {
  if (sourceScale == 0) return kUnknownTime;
  // value = whole * sourceScale + part with 0 <= part < sourceScale, so that
  // part * targetScale fits in 64 bits (no 128-bit integers on 32-bit targets).
  int64_t whole = value / sourceScale;
  int64_t part = value % sourceScale;
  if (part < 0) {
    whole -= 1;
    part += sourceScale;
  }
  const uint64_t scaledPart = static_cast<uint64_t>(part) * targetScale;
  uint64_t fraction = scaledPart / sourceScale;
  if (up && scaledPart % sourceScale != 0) fraction += 1;
  int64_t result = 0;
  if (__builtin_mul_overflow(whole, static_cast<int64_t>(targetScale), &result)) {
    return whole < 0 ? INT64_MIN : INT64_MAX;
  }
  if (__builtin_add_overflow(result, static_cast<int64_t>(fraction), &result)) return INT64_MAX;
  return result;
}

int64_t ScaleCeiling(int64_t value, uint32_t sourceScale, uint32_t targetScale) {
  return ScaleFloor(value, sourceScale, targetScale, true);
}

}  // namespace

void CPresentationTimeline::Build(CTrack* track, const CElstAtom* elst, uint32_t movieTimeScale) {
  track_ = track;
  identity_ = true;
  spans_.clear();
  edits_.clear();
  count_ = track->HasSampleTable() ? track->GetSampleCount() : 0;
  mediaTimeScale_ = track->GetTimeScale();
  movieTimeScale_ = movieTimeScale;
  audio_ = track->GetKind() == TrackKindAudio;

  minOffset_ = maxOffset_ = 0;
  if (const CCttsAtom* ctts = track->GetCompositionOffsets()) {
    const CCompositionTable& table = ctts->GetTable();
    minOffset_ = table.GetMinOffset();
    maxOffset_ = table.GetMaxOffset();
    // Samples past a short table are composed at their decode time (offset 0).
    if (table.GetSampleCount() < count_) {
      minOffset_ = std::min<int64_t>(minOffset_, 0);
      maxOffset_ = std::max<int64_t>(maxOffset_, 0);
    }
  }
  maxDelta_ = 0;
  if (const CSttsAtom* stts = track->GetTimeToSample())
    for (const TimeRun& run : stts->GetRuns())
      if (run.sampleCount != 0) maxDelta_ = std::max<int64_t>(maxDelta_, run.value);
  // Movie fragments add samples with offsets and durations of their own.
  if (const CFragmentSampleTable* fragments = track->GetFragments(); fragments && fragments->GetCount() > 0) {
    minOffset_ = std::min<int64_t>(minOffset_, fragments->GetMinCompositionOffset());
    maxOffset_ = std::max<int64_t>(maxOffset_, fragments->GetMaxCompositionOffset());
    maxDelta_ = std::max<int64_t>(maxDelta_, fragments->GetMaxDelta());
  }

  // One span of every sample, timed as the tables time them.
  TimelineSpan all;
  all.last = count_ ? count_ - 1 : 0;
  all.mediaStart = INT64_MIN;
  all.mediaEnd = INT64_MAX;
  if (count_) spans_.push_back(all);

  // An edit list needs both time scales to place anything.
  if (!elst || elst->GetEntries().empty() || movieTimeScale == 0 || mediaTimeScale_ == 0 ||
      mediaTimeScale_ == 0xFFFFFFFF) {
    IndexSpansByFirstSample();
    return;
  }
  identity_ = false;
  spans_.clear();
  edits_ = elst->GetEntries();

  uint64_t at = 0;  // movie time scale
  bool lastAdded = false;
  for (size_t i = 0; i < edits_.size(); ++i) {
    const EditEntry& edit = edits_[i];
    const uint64_t end = edit.segmentDuration > UINT64_MAX - at ? UINT64_MAX : at + edit.segmentDuration;
    // An edit of no samples leaves its time on the line as a gap.
    lastAdded = false;
    if (edit.mediaTime >= 0 && count_ > 0) {
      const int64_t start = ScaleTime(ToSigned(at), movieTimeScale, mediaTimeScale_);
      const int64_t stop = ScaleTime(ToSigned(end), movieTimeScale, mediaTimeScale_);
      lastAdded = AddSpan(edit, start, stop, i + 1 == edits_.size());
    }
    at = end;  // empty edits (media time -1) delay what follows
  }
  durationInMovieScale_ = ToSigned(at);
  // A last edit of duration 0 lasts to the end of the media; one that shows
  // nothing (outside the media, a dwell of no time) adds nothing, and the
  // span before it does not end the line.
  if (lastAdded && edits_.back().segmentDuration == 0)
    durationInMovieScale_ = ScaleTime(spans_.back().presentationEnd, mediaTimeScale_, movieTimeScale);
  IndexSpansByFirstSample();
}

void CPresentationTimeline::IndexSpansByFirstSample() {
  byFirstSample_.clear();
  try {
    byFirstSample_.resize(spans_.size());
  } catch (const std::bad_alloc&) {
    byFirstSample_.clear();
    return;
  }
  for (size_t i = 0; i < spans_.size(); ++i) byFirstSample_[i] = static_cast<uint32_t>(i);
  std::stable_sort(byFirstSample_.begin(), byFirstSample_.end(),
                   [&](uint32_t a, uint32_t b) { return spans_[a].first < spans_[b].first; });
}

bool CPresentationTimeline::AddSpan(const EditEntry& edit, int64_t presentationStart, int64_t presentationEnd,
                                    bool lastEdit) {
  TimelineSpan span;
  span.mediaStart = edit.mediaTime;
  span.origin = edit.mediaTime;
  span.presentationStart = presentationStart;
  span.presentationEnd = presentationEnd;
  span.dwell = edit.rateInteger == 0 && edit.rateFraction == 0;
  const bool toMediaEnd = lastEdit && edit.segmentDuration == 0;
  span.mediaEnd = toMediaEnd ? INT64_MAX : Add(edit.mediaTime, Subtract(presentationEnd, presentationStart));
  if (span.dwell) {
    // A dwell that lasts no time on the track's time line shows nothing (and
    // no search by time could reach its sample).
    if (presentationEnd <= presentationStart) return false;
    // The sample shown at the edit's media time, held for the whole edit: the
    // one whose composition interval holds it, else the earliest composed
    // after it. With reordered pictures that is not always the first decoded
    // that reaches the time (a reference picture composed later can be).
    const uint32_t reaching = FindFirst(span.mediaStart, false, nullptr);
    if (reaching >= count_) return false;
    uint32_t shown = count_;
    int64_t shownAt = 0;
    for (uint32_t i = reaching, looked = 0; i < count_ && looked < kMaxReorderWindow; ++i, ++looked) {
      MediaTimes times;
      if (!GetTimes(i, &times)) break;
      if (times.composition <= span.mediaStart && Add(times.composition, times.duration) > span.mediaStart) {
        shown = i;
        break;
      }
      if (times.composition >= span.mediaStart && (shown == count_ || times.composition < shownAt)) {
        shown = i;
        shownAt = times.composition;
      }
    }
    if (shown >= count_) return false;
    span.last = shown;
    span.first = SyncAtOrBefore(shown);
    span.mediaEnd = Add(span.mediaStart, 1);
  } else {
    const uint32_t firstShown = FindFirst(span.mediaStart, !audio_, &span);
    uint32_t lastShown;
    if (firstShown >= count_ || !FindLast(span, span.mediaEnd, &lastShown) || lastShown < firstShown) return false;
    span.first = SyncAtOrBefore(firstShown);
    if (!audio_) span.origin = EarliestShown(span, firstShown);
    if (audio_) {
      const int64_t lead = ScaleTime(kAudioPrerollMilliseconds, 1000, mediaTimeScale_);
      span.first = std::min(span.first, FindFirst(Subtract(span.mediaStart, lead), false, nullptr));
    }
    span.last = lastShown;
    if (toMediaEnd) {
      // The media ends where its latest composed sample does: with reordered
      // pictures one decoded a little before the last, so look back as far as
      // a reorder reaches.
      int64_t end = INT64_MIN;
      for (uint32_t i = lastShown, looked = 0; i >= span.first && looked < kMaxReorderWindow; --i, ++looked) {
        MediaTimes times;
        if (GetTimes(i, &times)) {
          // Every earlier sample ends by this one's decode time plus the largest offset and duration.
          if (end != INT64_MIN && Add(Add(Subtract(times.composition, minOffset_), maxOffset_), maxDelta_) <= end)
            break;
          if (IsInEdit(span, i)) end = std::max(end, Add(times.composition, times.duration));
        }
        if (i == 0) break;
      }
      if (end != INT64_MIN) span.presentationEnd = Add(presentationStart, Subtract(end, span.origin));
    }
  }
  try {
    spans_.push_back(span);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool CPresentationTimeline::GetTimes(uint32_t index, MediaTimes* times) const {
  uint64_t decode;
  uint32_t delta;
  int32_t offset;
  if (index >= count_ || !track_->GetMediaSampleTimes(index, &decode, &delta, &offset)) return false;
  times->composition = Add(ToSigned(decode), offset);
  times->duration = delta;
  return true;
}

uint32_t CPresentationTimeline::FirstDecodedAtOrAfter(int64_t t) const {
  if (t <= 0) return 0;
  uint32_t low = 0, high = count_;
  while (low < high) {
    const uint32_t middle = low + (high - low) / 2;
    uint64_t decode;
    uint32_t delta;
    int32_t offset;
    if (!track_->GetMediaSampleTimes(middle, &decode, &delta, &offset) || decode >= static_cast<uint64_t>(t))
      high = middle;
    else
      low = middle + 1;
  }
  return low;
}

uint32_t CPresentationTimeline::FindFirst(int64_t t, bool byStart, const TimelineSpan* span) const {
  // No sample decoded before this can reach t: its composition end is at most
  // its decode time plus the largest offset and the longest duration.
  const int64_t reach = Add(maxOffset_, byStart ? 0 : maxDelta_);
  uint32_t index = FirstDecodedAtOrAfter(Subtract(t, reach));
  if (span) index = std::max(index, span->first);
  for (uint32_t looked = 0; index < count_ && looked < kMaxReorderWindow; ++index, ++looked) {
    MediaTimes times;
    if (!GetTimes(index, &times)) return count_;
    const bool reaches = byStart ? times.composition >= t
                                 : Add(times.composition, times.duration) > t || times.composition >= t;
    if (reaches && (!span || IsInEdit(*span, index))) return index;
    // Every later sample is composed at or after the end of the span.
    if (span && Add(Subtract(times.composition, maxOffset_), minOffset_) >= span->mediaEnd) return count_;
  }
  return count_;
}

bool CPresentationTimeline::FindLast(const TimelineSpan& span, int64_t t, uint32_t* index) const {
  // Samples decoded at or after this are composed at or after t.
  uint32_t i = FirstDecodedAtOrAfter(Subtract(t, minOffset_));
  for (uint32_t looked = 0; i > 0 && looked < kMaxReorderWindow; ++looked) {
    --i;
    MediaTimes times;
    if (!GetTimes(i, &times)) continue;
    if (times.composition < t && IsInEdit(span, i)) {
      *index = i;
      return true;
    }
    // Every earlier sample ends before the edit starts.
    if (Add(Add(Subtract(times.composition, minOffset_), maxOffset_), maxDelta_) <= span.mediaStart) return false;
  }
  return false;
}

int64_t CPresentationTimeline::EarliestShown(const TimelineSpan& span, uint32_t firstShown) const {
  MediaTimes times;
  if (!GetTimes(firstShown, &times)) return span.mediaStart;
  int64_t earliest = times.composition;
  for (uint32_t i = firstShown + 1, looked = 0; i < count_ && looked < kMaxReorderWindow; ++i, ++looked) {
    if (!GetTimes(i, &times)) break;
    // A later sample is composed no earlier than its decode time plus the smallest offset.
    if (Add(Subtract(times.composition, maxOffset_), minOffset_) >= earliest) break;
    if (times.composition < earliest && IsInEdit(span, i)) earliest = times.composition;
  }
  return earliest;
}

uint32_t CPresentationTimeline::SyncAtOrBefore(uint32_t index) const { return track_->GetSyncSampleAtOrBefore(index); }

bool CPresentationTimeline::IsInEdit(const TimelineSpan& span, uint32_t index) const {
  if (identity_) return index < count_;
  if (span.dwell) return index == span.last;
  MediaTimes times;
  if (!GetTimes(index, &times)) return false;
  if (times.composition >= span.mediaEnd) return false;
  if (times.composition >= span.mediaStart) return true;
  // Sound is cut inside a sample: the one that reaches into the edit plays its end.
  return audio_ && Add(times.composition, times.duration) > span.mediaStart;
}

int64_t CPresentationTimeline::GetPresentationTime(const TimelineSpan& span, uint32_t index, uint32_t scale,
                                                   int32_t* status) const {
  if (identity_) {
    const int64_t decode = track_->GetSampleTime(index, scale, status);
    if (*status < 0 || audio_ || !track_->HasCompositionOffsets()) return decode;
    int32_t offsetStatus = ParseOk;
    const int64_t offset = track_->GetCompositionOffset(index, &offsetStatus);
    if (offsetStatus < 0) return decode;
    return Add(decode, ScaleSigned(offset, mediaTimeScale_, scale));
  }
  *status = ParseFailed;
  if (span.dwell) {
    *status = ParseOk;
    return ScaleTime(span.presentationStart, mediaTimeScale_, scale);
  }
  MediaTimes times;
  if (!GetTimes(index, &times)) return kUnknownTime;
  *status = ParseOk;
  const int64_t presentation = Add(span.presentationStart, Subtract(times.composition, span.origin));
  return scale == mediaTimeScale_ ? presentation : ScaleSigned(presentation, mediaTimeScale_, scale);
}

int64_t CPresentationTimeline::GetPresentationDuration(const TimelineSpan& span, uint32_t index, uint32_t scale,
                                                       int32_t* status) const {
  if (!identity_ && span.dwell) {
    *status = ParseOk;
    return ScaleTime(Subtract(span.presentationEnd, span.presentationStart), mediaTimeScale_, scale);
  }
  return track_->GetSampleDuration(index, scale, status);
}

int64_t CPresentationTimeline::GetSamplePresentationTime(uint32_t index, uint32_t scale, int32_t* status) const {
  *status = ParseFailed;
  if (spans_.empty()) return kUnknownTime;
  // Samples asked for in order stay in the span of the last one, or move to the next.
  auto holds = [&](size_t s) { return index >= spans_[s].first && index <= spans_[s].last; };
  size_t through = lookupCursor_.load(std::memory_order_relaxed);
  if (through >= spans_.size()) through = 0;
  if (!holds(through)) {
    if (through + 1 < spans_.size() && holds(through + 1)) {
      ++through;
    } else if (byFirstSample_.size() == spans_.size()) {
      // The spans that start at or before the sample, latest first: one that
      // holds it, or else the nearest before it; the first span for a sample
      // before them all. A hostile list of overlapping spans is looked at no
      // further than a reorder window back.
      const auto after = std::upper_bound(byFirstSample_.begin(), byFirstSample_.end(), index,
                                          [&](uint32_t value, uint32_t s) { return value < spans_[s].first; });
      through = 0;
      if (after != byFirstSample_.begin()) {
        through = *(after - 1);
        bool held = false;
        uint32_t looked = 0;
        for (auto it = after; it != byFirstSample_.begin() && looked < kMaxReorderWindow; ++looked) {
          --it;
          // Of the spans that hold it, the one earliest on the line.
          if (holds(*it) && (!held || *it < through)) {
            through = *it;
            held = true;
          }
        }
      }
    }
  }
  lookupCursor_.store(through, std::memory_order_relaxed);
  return GetPresentationTime(spans_[through], index, scale, status);
}

int64_t CPresentationTimeline::GetDuration(uint32_t scale) const {
  if (identity_) return track_->GetMediaDuration(scale);
  return ScaleTime(durationInMovieScale_, movieTimeScale_, scale);
}

int64_t CPresentationTimeline::FindSampleShownAt(int64_t t, uint32_t scale) const {
  uint32_t spanIndex = 0, start = 0;
  if (spans_.empty()) return count_ > 0 ? 0 : kNoSample;
  int32_t status = ParseOk;
  if (!FindStart(t, scale, &spanIndex, &start)) {
    // Past everything shown: the one shown last, among the last delivered.
    uint32_t end = 0;
    if (!FindEnd(INT64_MAX, scale, &spanIndex, &end)) return kNoSample;
    const TimelineSpan& span = spans_[spanIndex];
    const uint32_t from = end - std::min(end - span.first, kMaxReorderWindow);
    int64_t latest = end, latestTime = INT64_MIN;
    for (uint32_t i = from; i <= end; ++i) {
      if (!IsInEdit(span, i)) continue;
      const int64_t time = GetPresentationTime(span, i, scale, &status);
      if (status >= 0 && time >= latestTime) {
        latest = i;
        latestTime = time;
      }
    }
    return latest;
  }
  const TimelineSpan& span = spans_[spanIndex];
  int64_t best = kNoSample, bestTime = 0, earliest = kNoSample, earliestTime = 0;
  uint32_t laterInARow = 0;
  for (uint32_t i = start; i <= span.last && laterInARow <= kMaxReorderWindow; ++i) {
    if (!IsInEdit(span, i)) continue;
    const int64_t time = GetPresentationTime(span, i, scale, &status);
    if (status < 0) break;
    if (earliest == kNoSample || time < earliestTime) {
      earliest = i;
      earliestTime = time;
    }
    if (time <= t) {
      if (best == kNoSample || time >= bestTime) {
        best = i;
        bestTime = time;
      }
      laterInARow = 0;
    } else {
      ++laterInARow;
    }
  }
  return best != kNoSample ? best : earliest;
}

bool CPresentationTimeline::FindStart(int64_t time, uint32_t scale, uint32_t* span, uint32_t* sample) const {
  if (identity_) {
    // The first sample whose composition interval reaches past the time.
    const uint32_t shown = spans_.empty() ? count_ : FindFirst(ScaleFloor(time, scale, mediaTimeScale_), false, nullptr);
    if (shown >= count_) return false;
    *span = 0;
    *sample = SyncAtOrBefore(shown);
    return true;
  }
  const int64_t media = ScaleFloor(time, scale, mediaTimeScale_);
  // The first span that ends after the time (spans are in presentation order).
  const auto it = std::upper_bound(spans_.begin(), spans_.end(), media,
                                   [](int64_t value, const TimelineSpan& s) { return value < s.presentationEnd; });
  for (auto s = it; s != spans_.end(); ++s) {
    const auto spanIndex = static_cast<uint32_t>(s - spans_.begin());
    if (media <= s->presentationStart || s->dwell) {
      *span = spanIndex;
      *sample = s->first;
      return true;
    }
    const int64_t composition = Add(s->origin, Subtract(media, s->presentationStart));
    const uint32_t shown = FindFirst(composition, false, &*s);
    if (shown < count_ && shown <= s->last) {
      *span = spanIndex;
      *sample = std::max(s->first, SyncAtOrBefore(shown));
      return true;
    }
  }
  return false;
}

bool CPresentationTimeline::FindEnd(int64_t time, uint32_t scale, uint32_t* span, uint32_t* sample) const {
  if (spans_.empty()) return false;
  if (identity_) {
    // The last sample that starts before the time.
    const int64_t t = ScaleCeiling(time, scale, mediaTimeScale_);
    TimelineSpan all = spans_.front();
    if (!FindLast(all, t, sample)) return false;
    *span = 0;
    return true;
  }
  const int64_t media = ScaleCeiling(time, scale, mediaTimeScale_);
  // The last span that starts before the time.
  const auto it = std::lower_bound(spans_.begin(), spans_.end(), media,
                                   [](const TimelineSpan& s, int64_t value) { return s.presentationStart < value; });
  for (auto s = it; s != spans_.begin();) {
    --s;
    const int64_t composition = Add(s->origin, Subtract(media, s->presentationStart));
    uint32_t last;
    if (s->dwell || composition >= s->mediaEnd) {
      last = s->last;
    } else if (!FindLast(*s, composition, &last)) {
      continue;
    }
    *span = static_cast<uint32_t>(s - spans_.begin());
    *sample = last;
    return true;
  }
  return false;
}
