/*
 * Opens movie files, lays the toolbox's per-track state over the shared movie model, and answers
 * size and sample queries from it. OpenMovie probes the path with system calls before asking for
 * the model; BuildMovie takes that model and works out each track's lead, duration and decode
 * shift. The size functions depend on those values, because their callers give times on the time
 * line or relative to the lead while the sample tables hold decode times. ReadSample takes decode
 * times directly. These query functions lock the media themselves, and the helpers they call take
 * no lock.
 */
#include "toolbox/ffmpeg/FfmpegMovie.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>

#include "movie/Movie.h"
#include "movie/OpenMovieFiles.h"
#include "movie/ScaleTime.h"
#include "movie/Track.h"

namespace ffmpeg_toolbox {

namespace {

// Samples looked at from the start of a track to judge whether its pictures
// are stored out of presentation order.
constexpr int64_t kReorderJudged = 1024;
// The tkhd flag of an enabled track.
constexpr uint32_t kTrackEnabled = 1;

int16_t ClampToInt16(int64_t value) { return static_cast<int16_t>(std::clamp<int64_t>(value, 0, 32767)); }

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::u16string Utf16(const char* text) {
  std::u16string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    uint32_t c = *p++;
    int more = 0;
    // The lead byte's high bits give the number of continuation bytes, and the mask keeps its
    // payload: 0xE2 leaves 0x02 with two bytes to come.
    if (c >= 0xF0 && c < 0xF8) { c &= 0x07; more = 3; }
    else if (c >= 0xE0) { c &= 0x0F; more = 2; }
    else if (c >= 0xC0) { c &= 0x1F; more = 1; }
    else if (c >= 0x80) { c = 0xFFFD; }
    for (; more > 0; --more) {
      // A byte that is no continuation stays unread and starts the next character. The closing
      // zero fails this test too, so a sequence cut short can't carry the loop past the end of the
      // string.
      if ((*p & 0xC0) != 0x80) { c = 0xFFFD; break; }
      c = c << 6 | (*p++ & 0x3F);
    }
    // Characters from U+10000 up take a surrogate pair: U+1F600 less 0x10000 is 0xF600, giving
    // 0xD83D and 0xDE00.
    if (c >= 0x10000 && c <= 0x10FFFF) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c > 0x10FFFF ? 0xFFFD : c));
    }
  }
  return out;
}

// The four bytes after the atom header are a version byte, left out, and 24 bits of flags: 00 00
// 00 07 gives 7. A missing header or short read gives 0, which BuildMovie takes as a disabled
// track.
uint32_t TrackFlags(CTrack* track) {
  CAtom* tkhd = track->GetTrackHeader();
  if (!tkhd) return 0;
  uint8_t bytes[4] = {};
  uint32_t length = sizeof bytes;
  CStreamUnit unit(tkhd->GetByteStream());
  tkhd->ReadData(bytes, tkhd->GetHeaderSize(), &length);
  return length == sizeof bytes ? (uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3]) : 0;
}

// The handler's name: a Pascal string in QuickTime files, a C string in MPEG-4 ones.
std::string HandlerName(CTrack* track) {
  CAtom* hdlr = track->GetHandler();
  // The limit also bounds the buffer allocated from a size that the file states.
  if (!hdlr || hdlr->GetSize() > 4096) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(hdlr->GetSize()));
  uint32_t length = static_cast<uint32_t>(bytes.size());
  {
    CStreamUnit unit(hdlr->GetByteStream());
    hdlr->ReadData(bytes.data(), 0, &length);
  }
  // The read began at offset 0, so the atom header counts here; the 24 bytes after it are version
  // and flags (4), two type fields (8) and reserved space (12).
  const size_t name = hdlr->GetHeaderSize() + 24;
  if (length <= name) return {};
  std::string text(bytes.begin() + static_cast<std::ptrdiff_t>(name), bytes.begin() + length);
  // A first byte equal to the number of bytes after it marks a Pascal string: 12 before
  // "VideoHandler" makes 13 bytes, and the 12 is dropped. Either form is then cut at its first
  // zero.
  if (!text.empty() && static_cast<uint8_t>(text[0]) == text.size() - 1) text.erase(0, 1);
  const size_t end = text.find('\0');
  if (end != std::string::npos) text.resize(end);
  return text;
}

// Needs kind and track set first. Without composition offsets, decode order is display order; a
// failed lookup ends the search with false.
bool JudgeReordered(MediaState& media) {
  if (media.kind != TrackKindVideo || !media.track->GetCompositionOffsets()) return false;
  const int64_t count = std::min(media.GetSampleCount(), kReorderJudged);
  uint64_t decode = 0;
  uint32_t delta = 0;
  int32_t offset = 0;
  int64_t previous = INT64_MIN;
  for (int64_t i = 0; i < count; ++i) {
    if (!media.track->GetMediaSampleTimes(static_cast<uint32_t>(i), &decode, &delta, &offset)) break;
    const int64_t composition = static_cast<int64_t>(decode) + offset;
    // Offsets at all mean an encoder that may reorder: its decoder holds
    // frames back (H.264 signals a reorder depth) even where this stretch
    // of the table keeps display order, and only a drain gives the last ones.
    if (composition < previous || offset != 0) return true;
    previous = composition;
  }
  return false;
}

}  // namespace

// A missing track counts as having no samples; the other lookups below dereference track and need
// one.
int64_t MediaState::GetSampleCount() const { return track ? track->GetSampleCount() : 0; }

// A failed lookup also gives 0, which can't be told from a real time 0, so the index has to be
// checked against GetSampleCount first.
int64_t MediaState::DecodeTime(int64_t index) {
  uint64_t decode = 0;
  uint32_t delta = 0;
  int32_t offset = 0;
  if (!track->GetMediaSampleTimes(static_cast<uint32_t>(index), &decode, &delta, &offset)) return 0;
  return static_cast<int64_t>(std::min<uint64_t>(decode, INT64_MAX));
}

int64_t MediaState::DecodeDuration(int64_t index) {
  uint64_t decode = 0;
  uint32_t delta = 0;
  int32_t offset = 0;
  if (!track->GetMediaSampleTimes(static_cast<uint32_t>(index), &decode, &delta, &offset)) return 0;
  return delta;
}

// Falls back to the decode time when the time line reports an error for the sample.
int64_t MediaState::PresentationTime(int64_t index) {
  int32_t status = 0;
  const int64_t time = track->GetPresentationTime(static_cast<uint32_t>(index), static_cast<uint32_t>(timeScale),
                                                  &status);
  return status < 0 ? DecodeTime(index) : time;
}

int64_t MediaState::SampleShownAt(int64_t t) {
  return track->GetTimeline().FindSampleShownAt(t, static_cast<uint32_t>(timeScale));
}

bool MediaState::IsShown(int64_t index) {
  const CPresentationTimeline& timeline = track->GetTimeline();
  for (const TimelineSpan& span : timeline.GetSpans()) {
    if (index >= span.first && index <= span.last && timeline.IsInEdit(span, static_cast<uint32_t>(index))) {
      return true;
    }
  }
  return false;
}

// Without the clamp, -1 would turn into sample 4294967295 in the cast.
int64_t MediaState::PreviousSync(int64_t index) {
  return track->GetSyncSampleAtOrBefore(static_cast<uint32_t>(std::max<int64_t>(index, 0)));
}

// *file is cleared before the path is tried, so a later failure leaves it null rather than at an
// earlier movie.
qt::OSErr OpenMovie(const char* path, std::shared_ptr<CMovieFile>* file) {
  if (path == nullptr || file == nullptr) return qt::paramErr;
  file->reset();
  if (*path == '\0') return qt::fnfErr;
  // The file's own status first: the model says only that it could not open it.
  int descriptor;
  do {
    descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) {
    return (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) ? qt::fnfErr : qt::couldNotResolveDataRef;
  }
  struct stat status {};
  uint8_t probe = 0;
  // open accepts a directory for reading, hence the regular-file test, and reading one byte shows
  // errors that opening doesn't. An empty file reads 0 bytes and passes on to the model.
  const bool readable = ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
                        ::pread(descriptor, &probe, 1, 0) >= 0;
  ::close(descriptor);
  if (!readable) return qt::couldNotResolveDataRef;

  const std::u16string wide = Utf16(path);
  int32_t opened = 0;
  std::shared_ptr<CMovieFile> movie = OpenSharedMovieFile(wide.c_str(), &opened);
  if (!movie || opened < 0 || movie->GetMovie() == nullptr) return qt::invalidMovie;
  *file = std::move(movie);
  return qt::noErr;
}

// *movie is assigned in the last step, so an error return leaves the caller's pointer as it was.
qt::OSErr BuildMovie(std::shared_ptr<CMovieFile> file, std::shared_ptr<MovieState>* movie) {
  if (!file || movie == nullptr) return qt::paramErr;
  std::shared_ptr<MovieState> built(new (std::nothrow) MovieState);
  if (!built) return qt::memFullErr;
  // The raw CTrack pointers stored below come from this model, so the state has to share ownership
  // of the file.
  built->file = std::move(file);
  CMovie* model = built->file->GetMovie();

  for (uint32_t i = 0; i < built->file->GetTrackCount(); ++i) {
    CTrack* track = built->file->GetTrack(i);
    // Skipped tracks leave no gap, so a position in tracks may differ from the model's track
    // index.
    if (!track) continue;
    std::unique_ptr<TrackState> state(new (std::nothrow) TrackState);
    if (!state) return qt::memFullErr;
    MediaState& media = state->media;
    media.movie = built.get();
    media.track = track;
    media.kind = track->GetKind();
    media.handlerType = ToFourCharCode(track->GetHandlerType());
    const uint32_t scale = track->GetTimeScale();
    // A scale of 0 or one too large for int32_t becomes 1, which keeps the field positive for the
    // conversions that use it.
    media.timeScale = scale == 0 || scale > INT32_MAX ? 1 : static_cast<int32_t>(scale);
    const std::vector<TimelineSpan>& spans = track->GetTimeline().GetSpans();
    if (track->GetTimeline().HasEditList() && !spans.empty()) media.lead = std::max<int64_t>(0, spans.front().presentationStart);
    const int64_t presented = track->GetDuration(static_cast<uint32_t>(media.timeScale));
    // The presented duration includes the lead: 6600 with a lead of 600 leaves 6000. A negative
    // result falls back to the media's own duration.
    media.duration = presented >= 0 ? std::max<int64_t>(0, presented - media.lead)
                                    : track->GetMediaDuration(static_cast<uint32_t>(media.timeScale));
    ReadDecoderConfig(track, &media.config);
    media.handlerName = HandlerName(track);
    // The name is a Pascal string in a 32-byte field, so a length byte of 200 is cut to the 31
    // that fit.
    const uint8_t nameLength = std::min<uint8_t>(media.config.compressorName[0], 31);
    media.compressorName.assign(reinterpret_cast<const char*>(media.config.compressorName + 1), nameLength);
    media.reordered = JudgeReordered(media);
    // Sound starts where its first edit starts (an edit's media time may cut
    // into its first sample); pictures with the earliest one shown.
    if (media.kind == TrackKindAudio) {
      media.displayStart = spans.empty() ? 0 : spans.front().presentationStart;
    } else {
      // No sample is shown at or before INT64_MIN, so the lookup answers with the first shown one,
      // or -1 when there is none.
      const int64_t first = media.SampleShownAt(INT64_MIN);
      media.displayStart = first >= 0 ? media.PresentationTime(first) : 0;
    }
    if (media.GetSampleCount() > 0) {
      int32_t status = 0;
      const int64_t offset = track->GetCompositionOffset(0, &status);
      // With decode time 0, offset 1024 and presentation time 0 the shift is -1024, so a sample
      // decoded at 1024 lies at 0 on the time line.
      media.decodeShift = media.PresentationTime(0) - media.DecodeTime(0) - (status < 0 ? 0 : offset);
    }
    state->enabled = (TrackFlags(track) & kTrackEnabled) != 0;
    built->tracks.push_back(std::move(state));
  }

  const uint32_t movieScale = model->GetMovieHeader() ? ReadMovieTimeScale(model->GetMovieHeader()->GetParent()) : 0;
  // A missing or oversized scale leaves the defaults, 1000 units a second and duration 0.
  if (movieScale > 0 && movieScale <= INT32_MAX) {
    built->timeScale = static_cast<int32_t>(movieScale);
    built->duration = std::max<int64_t>(0, model->GetMovieDuration(movieScale));
  }

  // The movie box: the picture of the first enabled video track, else of the first video track.
  const MediaState* picture = nullptr;
  for (int pass = 0; pass < 2 && picture == nullptr; ++pass) {
    for (const auto& track : built->tracks) {
      const DecoderConfig& config = track->media.config;
      // Tracks without a picture size are passed over in both passes; when none is left the box
      // stays empty.
      if (track->media.kind != TrackKindVideo || config.width == 0 || config.height == 0) continue;
      if (pass == 0 && !track->enabled) continue;
      picture = &track->media;
      break;
    }
  }
  if (picture != nullptr) {
    built->box.right = ClampToInt16(picture->config.width);
    built->box.bottom = ClampToInt16(picture->config.height);
  }
  *movie = std::move(built);
  return qt::noErr;
}

namespace {

// The first sample whose decode time is at least t.
int64_t FirstDecodedAtOrAfter(MediaState& media, int64_t t) {
  const int64_t count = media.GetSampleCount();
  if (count == 0 || t <= media.DecodeTime(0)) return 0;
  int32_t status = 0;
  // The model's answer is a starting point; the loops then settle on the exact boundary. With
  // decode times 0, 100, 100, 200, a t of 100 gives index 1 and 150 gives 3.
  int64_t index = media.track->GetSampleAtTime(t, static_cast<uint32_t>(media.timeScale), &status);
  // Returning count makes the caller's loop add nothing.
  if (status < 0) return count;
  while (index > 0 && media.DecodeTime(index - 1) >= t) --index;
  while (index < count && media.DecodeTime(index) < t) ++index;
  return index;
}

// Samples count by their decode times on the time line (moved by the
// track's decode shift); a range that starts at or before the track's start
// also takes the samples decoded ahead of it.
int64_t DataSizeInUnits(MediaState& media, int64_t start, int64_t end) {
  const int64_t count = media.GetSampleCount();
  if (count == 0 || end <= start) return 0;
  const int64_t last = count - 1;
  // This has to be judged before the shift moves start, because displayStart is a presentation
  // time.
  const bool fromFirst = start <= media.displayStart;
  start = SaturatingAdd(start, -media.decodeShift);
  end = SaturatingAdd(end, -media.decodeShift);
  // A range over the whole table takes the model's total instead of walking every sample.
  if ((fromFirst || start <= media.DecodeTime(0)) && end > media.DecodeTime(last)) {
    return static_cast<int64_t>(std::min<uint64_t>(media.track->GetTotalSampleBytes(), INT64_MAX));
  }
  int64_t total = 0;
  // The end is exclusive: with decode times 0, 100, 200, sizes 10, 20, 30 and no shift, the range
  // 100 to 200 adds up to 20.
  for (int64_t i = fromFirst ? 0 : FirstDecodedAtOrAfter(media, start); i < count && media.DecodeTime(i) < end; ++i) {
    uint64_t offset = 0;
    uint32_t size = 0;
    int32_t status = 0;
    media.track->LocateSample(static_cast<uint32_t>(i), &offset, &size, &status);
    if (status >= 0) total = SaturatingAdd(total, size);
  }
  return total;
}

}  // namespace

int64_t MediaDataSize(MediaState& media, int64_t start, int64_t duration) {
  if (duration <= 0) return 0;
  std::lock_guard<std::mutex> hold(media.lock);
  // Callers count from the lead, so a start of 0 with a lead of 600 becomes 600 on the time line.
  start = SaturatingAdd(start, media.lead);
  return DataSizeInUnits(media, start, SaturatingAdd(start, duration));
}

int64_t MovieDataSize(MovieState& movie, int64_t start, int64_t duration) {
  if (duration <= 0 || movie.timeScale <= 0) return 0;
  const int64_t end = SaturatingAdd(start, duration);
  int64_t total = 0;
  for (const auto& track : movie.tracks) {
    if (!track->enabled) continue;
    MediaState& media = track->media;
    const auto from = ScaleTime(start, static_cast<uint32_t>(movie.timeScale), static_cast<uint32_t>(media.timeScale));
    const auto to = ScaleTime(end, static_cast<uint32_t>(movie.timeScale), static_cast<uint32_t>(media.timeScale));
    std::lock_guard<std::mutex> hold(media.lock);
    // The added unit takes in a sample that lies exactly at the converted end. No lead is added,
    // as movie times already lie on the time line.
    total = SaturatingAdd(total, DataSizeInUnits(media, from, to + 1));
  }
  return total;
}

qt::OSErr ReadSample(MediaState& media, uint8_t* buffer, int64_t capacity, int64_t* size, int64_t decodeTime,
                     uint32_t* sampleFlags) {
  std::lock_guard<std::mutex> hold(media.lock);
  const int64_t count = media.GetSampleCount();
  if (count == 0 || decodeTime < media.DecodeTime(0)) return qt::paramErr;
  int64_t index = -1;
  const int64_t previous = media.lastRead.load(std::memory_order_relaxed);
  // With decode times 0, 100, 100, 200, a first read at 100 is looked up and gives sample 1, and a
  // second steps on to sample 2. A third finds 200 next, so it is looked up again and returns to
  // sample 1.
  if (previous + 1 < count && previous >= -1 && media.DecodeTime(previous + 1) == decodeTime &&
      (previous < 0 || media.DecodeTime(previous) <= decodeTime)) {
    index = previous + 1;  // reading on in decode order, through samples that share a time
  } else {
    int32_t status = 0;
    index = media.track->GetSampleAtTime(decodeTime, static_cast<uint32_t>(media.timeScale), &status);
    if (status < 0) {
      // Past the tables' intervals: the last sample when the time lies inside it.
      const int64_t last = count - 1;
      // A last sample of duration 0 still gets one unit: at 900 it answers for 900 but not for
      // 901.
      if (decodeTime < SaturatingAdd(media.DecodeTime(last), std::max<int64_t>(media.DecodeDuration(last), 1))) {
        index = last;
      } else {
        return qt::paramErr;
      }
    }
    while (index > 0 && media.DecodeTime(index - 1) == media.DecodeTime(index)) --index;
  }
  uint64_t offset = 0;
  uint32_t bytes = 0;
  int32_t status = 0;
  media.track->LocateSample(static_cast<uint32_t>(index), &offset, &bytes, &status);
  if (status < 0) return qt::couldNotResolveDataRef;
  // Size and flags are filled in before the buffer is checked, so a call with a null or too small
  // buffer still learns them.
  if (size != nullptr) *size = bytes;
  if (sampleFlags != nullptr) {
    *sampleFlags = media.track->IsSyncSample(static_cast<uint32_t>(index)) ? 0 : qt::mediaSampleNotSync;
  }
  // Leaving lastRead alone here lets a size query and the read after it find the same sample, even
  // among samples that share a time.
  if (buffer == nullptr) return qt::noErr;
  if (capacity < bytes) return qt::paramErr;
  if (bytes > 0) {
    uint32_t got = bytes;
    media.track->ReadSample(static_cast<uint32_t>(index), buffer, &got, &status);
    // A short read is an error and also leaves lastRead as it was, so a retry starts from the same
    // position.
    if (status < 0 || got != bytes) return qt::couldNotResolveDataRef;
  }
  // An empty sample gets here without a read and still counts as read, or samples sharing its time
  // could not be reached. Relaxed order is enough because the lock is held.
  media.lastRead.store(index, std::memory_order_relaxed);
  return qt::noErr;
}

}  // namespace ffmpeg_toolbox
