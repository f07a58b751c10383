// A track's presentation time line: where its edit list ('edts'/'elst')
// places each sample, which samples are shown, which are delivered only so
// that a decoder can reach the shown ones, and which are left out.
//
// Each usable edit becomes a span: a run of samples in decode order, from the
// sync sample a decoder starts at to the last sample whose composition time
// (decode time + 'ctts' offset) lies inside the edit. Within a span a sample is
// shown when its composition time lies inside the edit (for sound: when its
// interval reaches into it); its presentation time is the edit's start on the
// track's time line plus its composition time's distance from the span's
// origin (see TimelineSpan). A track without an edit list has one span of every sample, timed as
// its tables time it. Spans are in presentation order.
//
// Lookups take constant time per sample visited in order and logarithmic time
// by time: a search by time finds the samples by their decode times and then
// looks at no more than kMaxReorderWindow samples around them.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "parser/EditListAtom.h"

class CTrack;

struct TimelineSpan {
  uint32_t first = 0;  // first sample to deliver (0-based, decode order)
  uint32_t last = 0;   // last sample to deliver, inclusive
  // Composition times shown, [mediaStart, mediaEnd), in media units.
  int64_t mediaStart = 0;
  int64_t mediaEnd = 0;
  // The composition time that lands on presentationStart: the edit's media
  // time for sound, which is cut inside a sample; for pictures the earliest
  // one shown, which starts the edit wherever inside a frame its media time falls.
  int64_t origin = 0;
  // Where the edit lies on the track's time line, in media units.
  int64_t presentationStart = 0;
  int64_t presentationEnd = 0;
  bool dwell = false;  // media rate 0: the sample at mediaStart is held for the edit
};

class CPresentationTimeline {
 public:
  // Decoders reorder a few frames (16 at most for H.264 and HEVC): a search
  // looks this far past its estimate and no further, whatever a table claims.
  static constexpr uint32_t kMaxReorderWindow = 64;
  // Audio priming and decoder warm-up (AAC's 2112 samples, MP3's 1105, Opus's
  // 80 ms) stay well within this much audio before an edit's media time.
  static constexpr uint32_t kAudioPrerollMilliseconds = 1000;

  // Reads the edit list of the track (null: none). movieTimeScale: 'mvhd's.
  void Build(CTrack* track, const CElstAtom* elst, uint32_t movieTimeScale);

  bool HasEditList() const { return !identity_; }
  const std::vector<TimelineSpan>& GetSpans() const { return spans_; }
  // The edits as stored (empty without an edit list); the spans are what remains usable.
  const std::vector<EditEntry>& GetEdits() const { return edits_; }
  uint32_t GetMovieTimeScale() const { return movieTimeScale_; }

  // The track's presentation duration; -1 when it cannot be known.
  int64_t GetDuration(uint32_t scale) const;

  // Whether the sample of the span lies inside its edit (is shown when played from the span's start).
  bool IsInEdit(const TimelineSpan& span, uint32_t index) const;
  // The sample's presentation time and duration in the span, in scale units.
  int64_t GetPresentationTime(const TimelineSpan& span, uint32_t index, uint32_t scale, int32_t* status) const;
  int64_t GetPresentationDuration(const TimelineSpan& span, uint32_t index, uint32_t scale, int32_t* status) const;
  // The sample's presentation time through the span that holds it, else
  // through the nearest span before it (the first span for samples before every span).
  int64_t GetSamplePresentationTime(uint32_t index, uint32_t scale, int32_t* status) const;

  // The sample shown at a time (0-based; -1 when none is): the latest shown
  // at or before it, the earliest shown when the time comes before them all,
  // the last shown when it comes after.
  int64_t FindSampleShownAt(int64_t time, uint32_t scale) const;
  // Where playing from time starts: the span and the first sample to deliver
  // (a sync sample), so that the first shown sample's presentation reaches past
  // time. False when nothing is shown at or after time.
  bool FindStart(int64_t time, uint32_t scale, uint32_t* span, uint32_t* sample) const;
  // Where playing up to time ends: the span and the last sample to deliver, the
  // last one shown before time. False when nothing is shown before time.
  bool FindEnd(int64_t time, uint32_t scale, uint32_t* span, uint32_t* sample) const;

 private:
  struct MediaTimes {
    int64_t composition;  // decode time + composition offset
    int64_t duration;
  };
  bool GetTimes(uint32_t index, MediaTimes* times) const;
  // The first sample whose decode time is at least t; the sample count when none is.
  uint32_t FirstDecodedAtOrAfter(int64_t t) const;
  // The first sample (from a lower bound found by decode time) whose
  // composition end passes t, or whose composition time reaches t when
  // byStart; that is also inside the span when span is given. count_ when none.
  uint32_t FindFirst(int64_t t, bool byStart, const TimelineSpan* span) const;
  // The last sample inside the span whose composition time is before t; false when none.
  bool FindLast(const TimelineSpan& span, int64_t t, uint32_t* index) const;
  uint32_t SyncAtOrBefore(uint32_t index) const;
  // The earliest composition time shown in the span, looking on from its first shown sample.
  int64_t EarliestShown(const TimelineSpan& span, uint32_t firstShown) const;
  void IndexSpansByFirstSample();
  bool AddSpan(const EditEntry& edit, int64_t presentationStart, int64_t presentationEnd, bool lastEdit);

  CTrack* track_ = nullptr;
  bool identity_ = true;
  bool audio_ = false;
  uint32_t count_ = 0;
  uint32_t mediaTimeScale_ = 0;
  uint32_t movieTimeScale_ = 0;
  int64_t minOffset_ = 0, maxOffset_ = 0;  // composition offsets, media units
  int64_t maxDelta_ = 0;                   // the longest sample, media units
  int64_t durationInMovieScale_ = 0;      // with an edit list
  std::vector<EditEntry> edits_;
  std::vector<TimelineSpan> spans_;
  // The span of the last sample asked for by number: a hint, read and moved
  // by lookups on any thread (the model is shared), always a span's index.
  mutable std::atomic<size_t> lookupCursor_{0};
  std::vector<uint32_t> byFirstSample_;  // span indexes in the order of their first samples
};
