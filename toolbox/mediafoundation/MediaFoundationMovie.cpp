// The Windows toolbox's movies, tracks and media over the project's parser
// (see MediaFoundationMovie.h). Built only for Windows.
#ifdef _WIN32

#include "toolbox/mediafoundation/MediaFoundationMovie.h"

#include <windows.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

#include "movie/AudioTrack.h"
#include "movie/OpenMovieFiles.h"
#include "movie/PresentationTimeline.h"
#include "movie/VideoTrack.h"
#include "parser/Atom.h"
#include "parser/SampleTableAtoms.h"

namespace mf_toolbox {

namespace {

// The most video samples whose times the toolbox keeps (a week at 25 frames a second).
constexpr int64_t kMaxVideoSamples = int64_t{1} << 24;

// The file's four bytes (first in the lowest byte) as the toolbox gives a
// four-character code (first in the highest).
qt::FourCharCode FromFileOrder(FourCC code) {
  // Reverses the four bytes. A file's "avc1" arrives as 0x31637661 and leaves as 0x61766331.
  return ((code & 0xFF) << 24) | ((code & 0xFF00) << 8) | ((code >> 8) & 0xFF00) | (code >> 24);
}

uint32_t BigEndian32(const uint8_t* p) {
  // Each byte is widened to unsigned before its shift, as a first byte of 0x80 or more would
  // otherwise run into the sign bit of an int.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

uint64_t BigEndian64(const uint8_t* p) { return uint64_t{BigEndian32(p)} << 32 | BigEndian32(p + 4); }

// The payload of an atom (everything after its header), at most `limit` bytes.
std::vector<uint8_t> Payload(CAtom* atom, uint32_t limit) {
  // An empty result stands for an absent atom, one without payload, one above the limit and a
  // failed read alike, so callers check the size before they index.
  std::vector<uint8_t> bytes;
  if (!atom || atom->GetSize() <= atom->GetHeaderSize()) return bytes;
  const uint64_t size = atom->GetSize() - atom->GetHeaderSize();
  // A payload above the limit is refused whole, not cut, which also bounds the allocation below.
  if (size > limit) return bytes;
  bytes.resize(static_cast<size_t>(size));
  uint32_t length = static_cast<uint32_t>(size);
  int32_t status = 0;
  atom->CopyPayload(bytes.data(), &length, &status);
  if (status < 0) bytes.clear();
  else bytes.resize(std::min<size_t>(length, bytes.size()));
  return bytes;
}

// These two write in the machine's byte order and check no bounds: the vector must already reach
// past the field.
void PutU16(std::vector<uint8_t>& out, size_t at, uint16_t v) { std::memcpy(out.data() + at, &v, 2); }
void PutU32(std::vector<uint8_t>& out, size_t at, uint32_t v) { std::memcpy(out.data() + at, &v, 4); }

// Fills a zeroed block at fixed byte offsets, so a field not written here reads as 0. It needs
// media.track, and for sound media.config as well, which is why BuildMovie calls it after
// ReadDecoderConfig.
void BuildDescription(MediaState& media, const SoundFormat& decoded) {
  CTrack* track = media.track;
  if (auto* video = dynamic_cast<CVideoTrack*>(track)) {
    media.description.assign(qt::kImageDescriptionSize, 0);
    PutU32(media.description, 0, qt::kImageDescriptionSize);
    PutU32(media.description, 4, FromFileOrder(video->GetFormat()));
    PutU16(media.description, 14, 1);
    PutU32(media.description, 28, qt::codecNormalQuality);
    // Sizes are capped at 32767, the largest signed 16-bit value, so that a wider picture does not
    // turn negative for a reader of the field.
    PutU16(media.description, 32, static_cast<uint16_t>(std::min<int>(video->GetPictureWidth(), 32767)));
    PutU16(media.description, 34, static_cast<uint16_t>(std::min<int>(video->GetPictureHeight(), 32767)));
    // 72 as a 16.16 fixed-point number, 0x00480000.
    PutU32(media.description, 36, 72u << 16);
    PutU32(media.description, 40, 72u << 16);
    PutU16(media.description, 48, 1);
    PutU16(media.description, 82, 24);
    PutU16(media.description, 84, 0xFFFF);
  } else if (auto* audio = dynamic_cast<CAudioTrack*>(track)) {
    media.description.assign(qt::kSoundDescriptionSize, 0);
    PutU32(media.description, 0, qt::kSoundDescriptionSize);
    PutU32(media.description, 4, FromFileOrder(audio->GetFormat()));
    PutU16(media.description, 14, 1);
    // The decoder's channels and rate: the sample entry's are placeholders for
    // some codecs (AAC's two channels whatever its configuration says).
    const uint32_t channels = decoded.channels ? decoded.channels
                              : media.config.channels ? media.config.channels
                                                      : audio->GetChannelCount();
    // The same order of preference as for the channels: the decoder, then the configuration, then
    // the sample entry.
    const uint32_t rate = decoded.rate ? decoded.rate : media.config.sampleRate ? media.config.sampleRate
                                                                                : audio->GetSampleRate();
    PutU16(media.description, 24, static_cast<uint16_t>(std::min<uint32_t>(channels, 32767)));
    const uint16_t bits = audio->GetSampleSize();
    // A sample size of 0 or 0xFFFF is not taken as a bit count; 16 is written instead.
    PutU16(media.description, 26, bits > 0 && bits != 0xFFFF ? bits : 16);
    // The rate fills the upper half of a 16.16 number: 44100 becomes 0xAC440000. A rate of 96000
    // does not fit and is stored as 65535.
    PutU32(media.description, 32, std::min<uint32_t>(rate, 65535) << 16);
  } else {
    // Other kinds of track get only the 16 leading bytes, with the format code left at 0.
    media.description.assign(16, 0);
    PutU32(media.description, 0, 16);
    PutU16(media.description, 14, 1);
  }
}

// Display times and display order of a video media. A sample count beyond
// what the file can hold (a sample takes at least a byte) or beyond a bound
// far past any real movie leaves the media without samples.
bool BuildDisplayTimes(MediaState& media, uint64_t fileBytes) {
  // Clearing the count still returns true, so the movie opens with this track empty. False is kept
  // for a failed allocation, which BuildMovie reports as memFullErr.
  if (static_cast<uint64_t>(media.count) > fileBytes || media.count > kMaxVideoSamples) media.count = 0;
  const size_t count = static_cast<size_t>(media.count);
  try {
    media.displayTimes.resize(count);
    media.displayOrder.resize(count);
  } catch (...) {
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    int32_t status = 0;
    const int64_t offset = media.track->GetCompositionOffset(static_cast<uint32_t>(i), &status);
    if (status >= 0 && offset != 0) media.displayOffsets = true;
    int64_t presented = media.track->GetPresentationTime(static_cast<uint32_t>(i),
                                                         static_cast<uint32_t>(media.timeScale), &status);
    // A sample whose presentation time cannot be had is ordered by its decode time, so that each
    // sample has an entry.
    if (status < 0) presented = DecodeTime(media, static_cast<int64_t>(i));
    media.displayTimes[i] = presented;
    media.displayOrder[i] = static_cast<uint32_t>(i);
  }
  // Sorts indexes, not times: display times of 0, 120, 40 and 80 give the order 0, 2, 3, 1. The
  // sort is stable, so samples that share a time stay in decode order.
  std::stable_sort(media.displayOrder.begin(), media.displayOrder.end(), [&](uint32_t a, uint32_t b) {
    return media.displayTimes[a] < media.displayTimes[b];
  });
  return true;
}


// The first sample decoded at or after t; count when none is.
int64_t FirstSampleFrom(MediaState& media, int64_t t) {
  // Answers times before the first sample too, for which the lookup below has no sample to find.
  if (t <= DecodeTime(media, 0)) return 0;
  int32_t status = 0;
  const uint32_t index = media.track->GetSampleAtTime(t, media.timeScale, &status);
  if (status < 0 || index >= media.count) return media.count;
  // The lookup gives the sample that holds t, which may have begun earlier. With samples of 40
  // units, t = 80 gives sample 2, but t = 100 lies inside sample 2 and gives 3.
  return DecodeTime(media, index) < t ? int64_t{index} + 1 : index;
}

}  // namespace

// value * to / from, rounded to nearest, in extended precision.
int64_t Rescale(int64_t value, int64_t to, int64_t from) {
  // A zero scale gives 0 instead of a division by zero.
  if (from == 0) return 0;
  // Halves round away from zero. 1001 units at 30000 a second become 20 at 600, from 20.02.
  const long double scaled = std::round(static_cast<long double>(value) * to / from);
  // Converting a value outside the integer's range is undefined, so results beyond 9.2e18, just
  // short of the 64-bit limit, saturate before the cast.
  if (!(scaled > -9.2e18L && scaled < 9.2e18L)) return scaled < 0 ? INT64_MIN : INT64_MAX;
  return static_cast<int64_t>(scaled);
}

// A failed lookup reads as 0, which a caller cannot tell from a sample that really starts at 0.
// The index is narrowed to 32 bits, so it must lie within the media's count.
int64_t DecodeTime(MediaState& media, int64_t index) {
  int32_t status = 0;
  const int64_t t = media.track->GetSampleTime(static_cast<uint32_t>(index), media.timeScale, &status);
  return status < 0 ? 0 : t;
}

int64_t DecodeDuration(MediaState& media, int64_t index) {
  int32_t status = 0;
  const int64_t d = media.track->GetSampleDuration(static_cast<uint32_t>(index), media.timeScale, &status);
  return status < 0 ? 0 : d;
}

int64_t DisplayTime(MediaState& media, int64_t index) {
  // Video is answered from the table BuildDisplayTimes filled. Other media, and indexes outside
  // the table, ask the track and fall back on the decode time.
  if (media.video && static_cast<size_t>(index) < media.displayTimes.size()) {
    return media.displayTimes[static_cast<size_t>(index)];
  }
  int32_t status = 0;
  const int64_t time = media.track->GetPresentationTime(static_cast<uint32_t>(index),
                                                        static_cast<uint32_t>(media.timeScale), &status);
  return status < 0 ? DecodeTime(media, index) : time;
}

bool IsShown(MediaState& media, int64_t index) {
  const CPresentationTimeline& timeline = media.track->GetTimeline();
  for (const TimelineSpan& span : timeline.GetSpans()) {
    // Both ends of a span are inclusive. Lying in the range is not enough, since a span can hold
    // samples that its edit does not show, so each match is checked against the edit as well.
    if (index >= span.first && index <= span.last && timeline.IsInEdit(span, static_cast<uint32_t>(index))) {
      return true;
    }
  }
  return false;
}

int64_t SampleShownAt(MediaState& media, int64_t t) {
  return media.track->GetTimeline().FindSampleShownAt(t, static_cast<uint32_t>(media.timeScale));
}

qt::OSErr ReadMediaSample(MediaState& media, uint8_t* buffer, int64_t capacity, int64_t* size, int64_t decodeTime,
                          uint32_t* sampleFlags) {
  const int64_t count = media.count;
  if (count == 0 || decodeTime < DecodeTime(media, 0)) return qt::paramErr;
  int64_t index = -1;
  // Kept for the movie, not for each media, so the number may come from another track. It serves
  // only as a guess, confirmed below against this track's own decode times.
  const int64_t previous = media.movie->lastRead;
  // With samples 4 and 5 both at time 200, a read at 200 after sample 3 gives 4 and the next read
  // at 200 gives 5. A third finds sample 6 at another time, falls to the search and starts again
  // at 4.
  if (previous + 1 < count && previous >= -1 && DecodeTime(media, previous + 1) == decodeTime &&
      (previous < 0 || DecodeTime(media, previous) <= decodeTime)) {
    index = previous + 1;  // reading on in decode order, through samples that share a time
  } else {
    int32_t status = 0;
    index = media.track->GetSampleAtTime(decodeTime, static_cast<uint32_t>(media.timeScale), &status);
    if (status < 0) {
      const int64_t last = count - 1;
      // A lookup failure is still accepted within the last sample's duration. That duration counts
      // as at least 1, so that a last sample of zero length can be read at its own start.
      if (decodeTime < SaturatingAdd(DecodeTime(media, last), std::max<int64_t>(DecodeDuration(media, last), 1))) {
        index = last;
      } else {
        return qt::paramErr;
      }
    }
    while (index > 0 && DecodeTime(media, index - 1) == DecodeTime(media, index)) --index;
  }
  uint64_t offset = 0;
  uint32_t bytes = 0;
  int32_t status = 0;
  media.track->LocateSample(static_cast<uint32_t>(index), &offset, &bytes, &status);
  if (status < 0) return qt::couldNotResolveDataRef;
  // Size and flags are given before the buffer is looked at, so a caller whose buffer is missing
  // or too small still learns the size.
  if (size) *size = bytes;
  if (sampleFlags) *sampleFlags = media.track->IsSyncSample(static_cast<uint32_t>(index)) ? 0 : qt::mediaSampleNotSync;
  // A query without a buffer does not move lastRead, so asking for the size and then reading gives
  // the same sample.
  if (!buffer) return qt::noErr;
  if (capacity < bytes) return qt::paramErr;
  if (bytes > 0) {
    uint32_t got = bytes;
    media.track->ReadSample(static_cast<uint32_t>(index), buffer, &got, &status);
    // A short read is an error, as the caller was told the full size.
    if (status < 0 || got != bytes) return qt::couldNotResolveDataRef;
  }
  // Moved only after a complete read; a failed one can be repeated at the same time.
  media.movie->lastRead = index;
  return qt::noErr;
}

int64_t MediaDataSize(MediaState& media, int64_t start, int64_t duration) {
  if (duration <= 0 || media.count <= 0) return 0;
  int64_t end = SaturatingAdd(start, duration);
  // Tested before start is shifted, because displayStart is a time on the time line while the
  // shifted values are decode times.
  const bool fromFirst = start <= media.displayStart;
  // Takes the range back to decode times. With samples of 40 units, a displayStart and decodeShift
  // of 1000, a start of 1080 and a duration of 80, the range becomes 80 to 160 and covers samples
  // 2 and 3.
  start = SaturatingAdd(start, -media.decodeShift);
  end = SaturatingAdd(end, -media.decodeShift);
  const int64_t from = fromFirst ? 0 : FirstSampleFrom(media, start);
  const int64_t to = FirstSampleFrom(media, end);
  if (to <= from) return 0;
  // From the size table: one size for all, or one per sample.
  const CStszAtom* sizes = media.track->GetSampleSizes();
  if (!sizes) return 0;
  if (sizes->GetSampleSize() != 0) return (to - from) * int64_t{sizes->GetSampleSize()};
  const CPackedArray& table = sizes->GetSizes();
  int64_t total = 0;
  // A table shorter than the sample count ends the sum early, so the entries it lacks add nothing.
  for (int64_t i = from; i < to && static_cast<size_t>(i) < table.size(); ++i) total += table[static_cast<size_t>(i)];
  return total;
}

qt::OSErr BuildMovie(const std::wstring& path, const std::vector<SoundFormat>& sounds,
                     std::shared_ptr<MovieState>* out) {
  // Nothing reaches the caller until the end: an error return drops this movie and leaves *out as
  // it was.
  auto movie = std::make_shared<MovieState>();
  movie->path = path;
  int32_t status = 0;
  // The cast relies on wchar_t being 16 bits wide, as it is on Windows.
  movie->file = OpenSharedMovieFile(reinterpret_cast<const char16_t*>(path.c_str()), &status);
  if (!movie->file || status < 0 || !movie->file->GetMovie()) return qt::invalidMovie;
  CMovie* model = movie->file->GetMovie();
  WIN32_FILE_ATTRIBUTE_DATA attributes{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &attributes)) return qt::fnfErr;
  // The file's length serves BuildDisplayTimes as an upper bound for believable sample counts.
  const uint64_t fileBytes = (uint64_t{attributes.nFileSizeHigh} << 32) | attributes.nFileSizeLow;

  const std::vector<uint8_t> mvhd = Payload(model->GetMovieHeader(), 4096);
  if (mvhd.size() >= 20) {
    const bool wide = mvhd[0] == 1;
    // Four bytes of version and flags come first, then two times of 8 bytes each in version 1 or
    // of 4 bytes otherwise: 4 + 16 = 20 or 4 + 8 = 12. The time scale and duration follow, so 32
    // or 20 bytes are needed; a shorter header leaves the defaults.
    const size_t at = wide ? 20 : 12;
    if (mvhd.size() >= at + (wide ? 12 : 8)) {
      const uint32_t scale = BigEndian32(mvhd.data() + at);
      if (scale > 0 && scale <= INT32_MAX) movie->timeScale = static_cast<int32_t>(scale);
      // The mask clears the top bit, which keeps a 64-bit duration from turning negative; one of
      // all ones becomes INT64_MAX.
      movie->duration = wide ? static_cast<int64_t>(BigEndian64(mvhd.data() + at + 4) & INT64_MAX)
                             : BigEndian32(mvhd.data() + at + 4);
    }
  }

  int videoRank = 0, soundRank = 0;
  for (uint32_t i = 0; i < model->GetTrackCount(); ++i) {
    CTrack* track = model->GetTrack(i);
    if (!track) continue;
    auto state = std::make_unique<TrackState>();
    MediaState& media = state->media;
    // A plain pointer back to the owner: the movie holds its tracks, so it outlives this media,
    // and a shared pointer here would keep the movie alive for good.
    media.movie = movie.get();
    media.track = track;
    media.handlerType = FromFileOrder(track->GetHandlerType());
    media.video = track->GetKind() == TrackKindVideo;
    media.sound = track->GetKind() == TrackKindAudio;
    // Sound tracks are numbered among themselves because the rank is also the index into sounds.
    // Tracks of other kinds keep 0.
    media.rank = media.video ? videoRank++ : media.sound ? soundRank++ : 0;
    const uint32_t scale = track->GetTimeScale();
    media.timeScale = scale > 0 && scale <= INT32_MAX ? static_cast<int32_t>(scale) : 0;
    const std::vector<TimelineSpan>& spans = track->GetTimeline().GetSpans();
    if (track->GetTimeline().HasEditList() && !spans.empty()) {
      media.lead = std::max<int64_t>(0, spans.front().presentationStart);
    }
    const int64_t duration = media.timeScale > 0 ? track->GetDuration(scale) : -1;
    // The presented duration includes the empty time ahead of the first edit, which is taken off:
    // an end at 5000 with a lead of 1000 gives 4000. The media's own duration, used as a fallback,
    // has no such lead and stays whole.
    media.duration = duration >= 0 ? std::max<int64_t>(0, duration - media.lead)
                     : media.timeScale > 0 ? std::max<int64_t>(0, track->GetMediaDuration(scale))
                                           : 0;
    const uint32_t count = track->GetSampleCount();
    media.count = count == 0xFFFFFFFF ? 0 : count;
    // A media without a usable time scale is left without samples, so the time lookups are not
    // made with a scale of 0.
    if (media.timeScale <= 0) media.count = 0;
    ReadDecoderConfig(track, &media.config);
    // The header's flags: bit 0 says the track is enabled.
    const std::vector<uint8_t> tkhd = Payload(track->GetTrakAtom()->FindChild("tkhd"_4cc), 4096);
    // The flags' lowest byte is the fourth of the payload, after the version byte. A track without
    // a readable header counts as disabled.
    state->enabled = tkhd.size() >= 4 && (tkhd[3] & 1) != 0;
    const size_t soundIndex = static_cast<size_t>(media.rank);
    BuildDescription(media, media.sound && soundIndex < sounds.size() ? sounds[soundIndex] : SoundFormat{});
    if (media.video && !BuildDisplayTimes(media, fileBytes)) return qt::memFullErr;
    // Sound starts where its first edit starts (an edit's media time may cut
    // into its first sample); pictures with the earliest one shown.
    if (media.count > 0 && media.timeScale > 0) {
      if (media.sound) {
        media.displayStart = spans.empty() ? 0 : spans.front().presentationStart;
      } else {
        // The lowest possible time precedes all samples, so this yields the first one shown, or -1
        // when the time line shows none.
        const int64_t first = SampleShownAt(media, INT64_MIN);
        media.displayStart = first >= 0 ? DisplayTime(media, first) : 0;
      }
      int32_t offsetStatus = 0;
      const int64_t offset = track->GetCompositionOffset(0, &offsetStatus);
      // Must follow BuildDisplayTimes, which DisplayTime reads for video. The first sample's
      // composition offset is taken out: decoded at 0 with an offset of 80 and shown at 0, it
      // gives a shift of -80, so that it is decoded 80 units ahead of its display.
      media.decodeShift = DisplayTime(media, 0) - DecodeTime(media, 0) - (offsetStatus < 0 ? 0 : offset);
    }
    movie->tracks.push_back(std::move(state));
  }

  // The movie box: the picture of the first enabled video track, else of the first video track.
  for (int pass = 0; pass < 2 && movie->box.right == 0; ++pass) {
    for (const auto& track : movie->tracks) {
      auto* video = dynamic_cast<CVideoTrack*>(track->media.track);
      if (!video || video->GetPictureWidth() == 0 || video->GetPictureHeight() == 0) continue;
      if (pass == 0 && !track->enabled) continue;
      // The width kept here is above 0, so box.right also tells the outer loop that a picture was
      // found and the second pass is not needed.
      movie->box.right = static_cast<int16_t>(std::min<int>(video->GetPictureWidth(), 32767));
      movie->box.bottom = static_cast<int16_t>(std::min<int>(video->GetPictureHeight(), 32767));
      break;
    }
  }
  *out = std::move(movie);
  return qt::noErr;
}

}  // namespace mf_toolbox

#endif  // _WIN32
