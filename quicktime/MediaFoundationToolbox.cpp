// The movie toolbox over Media Foundation, for Windows (this file is built
// only there). What each part of the toolbox rests on:
//
// - Start-up: MFStartup and MFShutdown; the version attribute answers 7.0,
//   the oldest toolbox the session accepts. Every thread that reaches Media
//   Foundation through the toolbox first joins COM's multithreaded apartment
//   (a thread already in an apartment stays in it).
// - Movies, tracks and media: the project's own parser (movie/), opened on the
//   file a second time, gives the tracks in file order, their time scales,
//   durations, sample descriptions and sample tables: a source reader can
//   give none of these without decoding the whole file. A track is enabled
//   when its header's enabled flag is set. The movie can be opened only when
//   Media Foundation can open the file too (MFCreateSourceReaderFromURL), since
//   everything decoded comes from it.
// - Sample times: decode times from the time-to-sample table, display times
//   with the composition offsets, both moved by the media time the track's
//   first edit starts at (less the empty edits before it), so that they count
//   from the start of the movie as the edit list shows it.
// - Decompression sessions: a source reader of the file, reading only the
//   video stream, decodes the frames itself in display order; the samples the
//   session hands to DecompressionSessionDecodeFrame are not decoded again,
//   each call takes the reader's next frame instead (and releases the sample
//   at once). The reader's frames come as NV12, I420, YV12, YUY2, RGB32 or
//   RGB24, whichever it offers first (its native type when that is one of
//   them, which under Wine it already is), and are turned into 24-bit RGB
//   (bytes red, green, blue) here, with the BT.601 limited-range matrix (BT.709
//   when the reader says so). A frame's time is the display time of the sample
//   nearest to the reader's time stamp (less the reader's own start: the
//   session reads the first frame when it is made), so a frame the reader
//   drops or repeats does not shift the others. A reset seeks the reader to
//   the display time of the next sample given, counted from the start of the
//   presentation (Wine's reader seeks in presentation time but stamps frames
//   with the file's own times; the difference is its first stamp).
// - Audio extraction: a source reader of the file, reading only the sound
//   stream, decodes it as 16-bit PCM (32-bit float when that is what it gives)
//   at the stream's own rate; the extraction hands it out in one buffer per
//   channel, mono or stereo (more channels are mixed down to two). The current
//   time set between fills seeks the reader only when it is not where the last
//   fill ended; a seek goes a tenth of a second early (a decoder gives nothing
//   for its first packet after one) and the frames before the time asked for,
//   known from the buffers' time stamps, are dropped. A buffer stamped with
//   the time of the one before it replaces what is left of that one.
//
// Handles are the addresses of the toolbox's own objects, kept in a table:
// a handle the table does not hold fails the call instead of being followed.
#ifdef _WIN32

#include "quicktime/MediaFoundationToolbox.h"

#include <windows.h>

#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfreadwrite.h>
#include <propvarutil.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "movie/AudioTrack.h"
#include "movie/MovieFile.h"
#include "movie/VideoTrack.h"
#include "parser/Atom.h"
#include "parser/SampleTableAtoms.h"

namespace {

constexpr int32_t kToolboxVersion = 0x07008000;  // 7.0
constexpr int32_t kMaxFrameSide = 16384;
// The most video samples whose times the toolbox keeps (a week at 25 frames a second).
constexpr int64_t kMaxVideoSamples = int64_t{1} << 24;
constexpr uint32_t kMaxChannels = 32;
// The most audio kept decoded ahead of the extraction, and the most silence
// put in after a seek that lands late: ten seconds at the highest rate.
constexpr size_t kMaxQueuedFrames = size_t{4000000} * 10;

constexpr int64_t kReferenceScale = 10000000;  // 100-ns units
// How far before a position the audio reader is sent (100-ns units): a decoder
// gives nothing for the first packet after a seek.
constexpr int64_t kSeekPrerollTime = 1000000;

template <class T>
void SafeRelease(T** p) {
  if (*p) (*p)->Release();
  *p = nullptr;
}

// Media Foundation needs COM on the calling thread.
void JoinApartment() {
  thread_local bool joined = false;
  if (joined) return;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  joined = true;
}

int32_t ClampToInt32(int64_t value) { return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX)); }

int64_t SaturatingAdd(int64_t a, int64_t b) {
  if (b > 0 && a > INT64_MAX - b) return INT64_MAX;
  if (b < 0 && a < INT64_MIN - b) return INT64_MIN;
  return a + b;
}

// value * to / from, rounded to nearest, in extended precision.
int64_t Rescale(int64_t value, int64_t to, int64_t from) {
  if (from == 0) return 0;
  const long double scaled = std::round(static_cast<long double>(value) * to / from);
  if (!(scaled > -9.2e18L && scaled < 9.2e18L)) return scaled < 0 ? INT64_MIN : INT64_MAX;
  return static_cast<int64_t>(scaled);
}

// The file's four bytes (first in the lowest byte) as the toolbox gives a
// four-character code (first in the highest).
qt::FourCharCode FromFileOrder(FourCC code) {
  return ((code & 0xFF) << 24) | ((code & 0xFF00) << 8) | ((code >> 8) & 0xFF00) | (code >> 24);
}

uint32_t BigEndian32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

uint64_t BigEndian64(const uint8_t* p) { return uint64_t{BigEndian32(p)} << 32 | BigEndian32(p + 4); }

// The payload of an atom (everything after its header), at most `limit` bytes.
std::vector<uint8_t> Payload(CAtom* atom, uint32_t limit) {
  std::vector<uint8_t> bytes;
  if (!atom || atom->GetSize() <= atom->GetHeaderSize()) return bytes;
  const uint64_t size = atom->GetSize() - atom->GetHeaderSize();
  if (size > limit) return bytes;
  bytes.resize(static_cast<size_t>(size));
  uint32_t length = static_cast<uint32_t>(size);
  int32_t status = 0;
  atom->CopyPayload(bytes.data(), &length, &status);
  if (status < 0) bytes.clear();
  else bytes.resize(std::min<size_t>(length, bytes.size()));
  return bytes;
}

std::wstring WideFromUtf8(const char* text) {
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(n - 1), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide.data(), n);
  return wide;
}

// ---------------------------------------------------------------------------
// Movies, tracks and media over the project's parser.

struct MovieState;

struct MediaState {
  MovieState* movie = nullptr;
  CTrack* track = nullptr;
  qt::FourCharCode handlerType = 0;
  bool video = false;
  bool sound = false;
  int rank = 0;  // among the movie's tracks of the same kind, in file order
  int32_t timeScale = 0;
  int64_t duration = 0;  // media units
  int64_t count = 0;     // samples
  int64_t shift = 0;     // the first edit's media time, subtracted from every time
  // Video only: the display time of each sample in decode order, and the
  // sample indexes in display order.
  std::vector<int64_t> displayTimes;
  std::vector<uint32_t> displayOrder;
  bool displayOffsets = false;
  std::vector<uint8_t> description;
};

// A track and its media have handles of their own; the media is not the
// track's first member, so that the two addresses differ.
struct TrackState {
  bool enabled = false;
  MediaState media;
};

struct MovieState {
  std::wstring path;
  std::unique_ptr<CMovieFile> file;
  std::vector<std::unique_ptr<TrackState>> tracks;
  int32_t timeScale = 600;
  int64_t duration = 0;
  qt::Rect box{0, 0, 0, 0};
  // The parser's tracks keep cursors: one call at a time.
  std::mutex lock;
};

int64_t DecodeTime(MediaState& media, int64_t index) {
  int32_t status = 0;
  const int64_t t = media.track->GetSampleTime(static_cast<uint32_t>(index), media.timeScale, &status);
  return status < 0 ? 0 : t - media.shift;
}

int64_t DecodeDuration(MediaState& media, int64_t index) {
  int32_t status = 0;
  const int64_t d = media.track->GetSampleDuration(static_cast<uint32_t>(index), media.timeScale, &status);
  return status < 0 ? 0 : d;
}

int64_t DisplayTime(MediaState& media, int64_t index) {
  if (media.video && static_cast<size_t>(index) < media.displayTimes.size()) {
    return media.displayTimes[static_cast<size_t>(index)];
  }
  return DecodeTime(media, index);
}

// What the track's edit list says: the media time at which its presentation
// starts (the media time of the first edit that is not empty, less the empty
// edits before it) and how long the edits that are not empty last (media
// units; -1 without an edit list).
struct Edits {
  int64_t shift = 0;
  int64_t duration = -1;
};

Edits ReadEdits(CTrack* track, int32_t movieScale, int32_t mediaScale) {
  Edits edits;
  std::vector<uint8_t> elst = Payload(track->GetTrakAtom()->FindPath("edts.elst"), 1u << 20);
  if (elst.size() < 8) return edits;
  const bool wide = elst[0] == 1;
  const uint32_t count = BigEndian32(elst.data() + 4);
  const size_t entryBytes = wide ? 20 : 12;
  int64_t empty = 0;    // movie units
  int64_t shown = 0;    // movie units
  bool first = true;
  for (uint32_t i = 0; i < count && 8 + (size_t{i} + 1) * entryBytes <= elst.size(); ++i) {
    const uint8_t* e = elst.data() + 8 + size_t{i} * entryBytes;
    const int64_t segment = wide ? static_cast<int64_t>(BigEndian64(e) & INT64_MAX) : BigEndian32(e);
    const int64_t mediaTime =
        wide ? static_cast<int64_t>(BigEndian64(e + 8)) : static_cast<int32_t>(BigEndian32(e + 4));
    if (mediaTime < 0) {
      if (first) empty = SaturatingAdd(empty, segment);
      continue;
    }
    if (first) edits.shift = mediaTime - Rescale(empty, mediaScale, movieScale);
    first = false;
    shown = SaturatingAdd(shown, segment);
  }
  if (!first && shown > 0) edits.duration = Rescale(shown, mediaScale, movieScale);
  return edits;
}

void PutU16(std::vector<uint8_t>& out, size_t at, uint16_t v) { std::memcpy(out.data() + at, &v, 2); }
void PutU32(std::vector<uint8_t>& out, size_t at, uint32_t v) { std::memcpy(out.data() + at, &v, 4); }

// The channels and rate of a sound stream as its decoder gives them (0 when
// not known).
struct SoundFormat {
  uint32_t channels = 0;
  uint32_t rate = 0;
};

void BuildDescription(MediaState& media, const SoundFormat& decoded) {
  CTrack* track = media.track;
  if (auto* video = dynamic_cast<CVideoTrack*>(track)) {
    media.description.assign(qt::kImageDescriptionSize, 0);
    PutU32(media.description, 0, qt::kImageDescriptionSize);
    PutU32(media.description, 4, FromFileOrder(video->GetFormat()));
    PutU16(media.description, 14, 1);
    PutU32(media.description, 28, qt::codecNormalQuality);
    PutU16(media.description, 32, static_cast<uint16_t>(std::min<int>(video->GetPictureWidth(), 32767)));
    PutU16(media.description, 34, static_cast<uint16_t>(std::min<int>(video->GetPictureHeight(), 32767)));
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
    const uint32_t channels = decoded.channels ? decoded.channels : audio->GetChannelCount();
    const uint32_t rate = decoded.rate ? decoded.rate : audio->GetSampleRate();
    PutU16(media.description, 24, static_cast<uint16_t>(std::min<uint32_t>(channels, 32767)));
    const uint16_t bits = audio->GetSampleSize();
    PutU16(media.description, 26, bits > 0 && bits != 0xFFFF ? bits : 16);
    PutU32(media.description, 32, std::min<uint32_t>(rate, 65535) << 16);
  } else {
    media.description.assign(16, 0);
    PutU32(media.description, 0, 16);
    PutU16(media.description, 14, 1);
  }
}

// Display times and display order of a video media. A sample count beyond
// what the file can hold (a sample takes at least a byte) or beyond a bound
// far past any real movie leaves the media without samples.
bool BuildDisplayTimes(MediaState& media, uint64_t fileBytes) {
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
    const int64_t composition = status < 0 ? 0 : offset;
    if (composition != 0) media.displayOffsets = true;
    media.displayTimes[i] = SaturatingAdd(DecodeTime(media, static_cast<int64_t>(i)), composition);
    media.displayOrder[i] = static_cast<uint32_t>(i);
  }
  std::stable_sort(media.displayOrder.begin(), media.displayOrder.end(), [&](uint32_t a, uint32_t b) {
    return media.displayTimes[a] < media.displayTimes[b];
  });
  return true;
}

// Bytes of the samples decoded in [start, start + duration); a range that
// starts at or before the first sample takes the ones decoded ahead of it.
// The first sample decoded at or after t; count when none is.
int64_t FirstSampleFrom(MediaState& media, int64_t t) {
  if (t <= DecodeTime(media, 0)) return 0;
  int32_t status = 0;
  const uint32_t index = media.track->GetSampleAtTime(SaturatingAdd(t, media.shift), media.timeScale, &status);
  if (status < 0 || index >= media.count) return media.count;
  return DecodeTime(media, index) < t ? int64_t{index} + 1 : index;
}

int64_t MediaDataSize(MediaState& media, int64_t start, int64_t duration) {
  if (duration <= 0 || media.count <= 0) return 0;
  const int64_t end = SaturatingAdd(start, duration);
  // The presentation starts at 0 (or later, after empty edits).
  const int64_t first = std::max<int64_t>(0, DecodeTime(media, 0));
  const int64_t from = start <= first ? 0 : FirstSampleFrom(media, start);
  const int64_t to = FirstSampleFrom(media, end);
  if (to <= from) return 0;
  // From the size table: one size for all, or one per sample.
  const CStszAtom* sizes = media.track->GetSampleSizes();
  if (!sizes) return 0;
  if (sizes->GetSampleSize() != 0) return (to - from) * int64_t{sizes->GetSampleSize()};
  const std::vector<uint32_t>& table = sizes->GetSizes();
  int64_t total = 0;
  for (int64_t i = from; i < to && static_cast<size_t>(i) < table.size(); ++i) total += table[static_cast<size_t>(i)];
  return total;
}

qt::OSErr BuildMovie(const std::wstring& path, const std::vector<SoundFormat>& sounds,
                     std::shared_ptr<MovieState>* out) {
  auto movie = std::make_shared<MovieState>();
  movie->path = path;
  int32_t status = 0;
  movie->file.reset(new (std::nothrow) CMovieFile(reinterpret_cast<const char16_t*>(path.c_str()), &status));
  if (!movie->file) return qt::memFullErr;
  if (status < 0 || !movie->file->GetMovie()) return qt::invalidMovie;
  CMovie* model = movie->file->GetMovie();
  WIN32_FILE_ATTRIBUTE_DATA attributes{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &attributes)) return qt::fnfErr;
  const uint64_t fileBytes = (uint64_t{attributes.nFileSizeHigh} << 32) | attributes.nFileSizeLow;

  const std::vector<uint8_t> mvhd = Payload(model->GetMovieHeader(), 4096);
  if (mvhd.size() >= 20) {
    const bool wide = mvhd[0] == 1;
    const size_t at = wide ? 20 : 12;
    if (mvhd.size() >= at + (wide ? 12 : 8)) {
      const uint32_t scale = BigEndian32(mvhd.data() + at);
      if (scale > 0 && scale <= INT32_MAX) movie->timeScale = static_cast<int32_t>(scale);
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
    media.movie = movie.get();
    media.track = track;
    media.handlerType = FromFileOrder(track->GetHandlerType());
    media.video = track->GetKind() == TrackKindVideo;
    media.sound = track->GetKind() == TrackKindAudio;
    media.rank = media.video ? videoRank++ : media.sound ? soundRank++ : 0;
    const uint32_t scale = track->GetTimeScale();
    media.timeScale = scale > 0 && scale <= INT32_MAX ? static_cast<int32_t>(scale) : 0;
    const int64_t duration = media.timeScale > 0 ? track->GetDuration(scale) : 0;
    media.duration = duration > 0 ? duration : 0;
    const uint32_t count = track->GetSampleCount();
    media.count = count == 0xFFFFFFFF ? 0 : count;
    if (media.timeScale <= 0) media.count = 0;
    if (media.timeScale > 0) {
      // The edit list, when there is one, says how much of the media is shown.
      const Edits edits = ReadEdits(track, movie->timeScale, media.timeScale);
      media.shift = edits.shift;
      if (edits.duration > 0) media.duration = edits.duration;
    }
    // The header's flags: bit 0 says the track is enabled.
    const std::vector<uint8_t> tkhd = Payload(track->GetTrakAtom()->FindChild("tkhd"_4cc), 4096);
    state->enabled = tkhd.size() >= 4 && (tkhd[3] & 1) != 0;
    const size_t soundIndex = static_cast<size_t>(media.rank);
    BuildDescription(media, media.sound && soundIndex < sounds.size() ? sounds[soundIndex] : SoundFormat{});
    if (media.video && !BuildDisplayTimes(media, fileBytes)) return qt::memFullErr;
    movie->tracks.push_back(std::move(state));
  }

  // The movie box: the picture of the first enabled video track, else of the first video track.
  for (int pass = 0; pass < 2 && movie->box.right == 0; ++pass) {
    for (const auto& track : movie->tracks) {
      auto* video = dynamic_cast<CVideoTrack*>(track->media.track);
      if (!video || video->GetPictureWidth() == 0 || video->GetPictureHeight() == 0) continue;
      if (pass == 0 && !track->enabled) continue;
      movie->box.right = static_cast<int16_t>(std::min<int>(video->GetPictureWidth(), 32767));
      movie->box.bottom = static_cast<int16_t>(std::min<int>(video->GetPictureHeight(), 32767));
      break;
    }
  }
  *out = std::move(movie);
  return qt::noErr;
}

// ---------------------------------------------------------------------------
// Source readers.

// A source reader of the file that reads one stream: the rank-th stream of the
// major type (or the first one when there are fewer).
HRESULT OpenReader(const std::wstring& path, REFGUID majorType, int rank, IMFSourceReader** reader,
                   DWORD* stream) {
  JoinApartment();
  *reader = nullptr;
  IMFAttributes* attributes = nullptr;
  HRESULT hr = MFCreateAttributes(&attributes, 2);
  if (SUCCEEDED(hr)) {
    // Lets the reader put a colour converter behind the decoder when its
    // output is not a format asked for.
    attributes->SetUINT32(MF_SOURCE_READER_ENABLE_VIDEO_PROCESSING, TRUE);
  }
  hr = MFCreateSourceReaderFromURL(path.c_str(), attributes, reader);
  SafeRelease(&attributes);
  if (FAILED(hr)) return hr;
  (*reader)->SetStreamSelection(static_cast<DWORD>(MF_SOURCE_READER_ALL_STREAMS), FALSE);
  int seen = 0;
  DWORD chosen = majorType == MFMediaType_Video ? static_cast<DWORD>(MF_SOURCE_READER_FIRST_VIDEO_STREAM)
                                                : static_cast<DWORD>(MF_SOURCE_READER_FIRST_AUDIO_STREAM);
  for (DWORD index = 0; index < 64; ++index) {
    IMFMediaType* type = nullptr;
    if (FAILED((*reader)->GetNativeMediaType(index, 0, &type))) break;
    GUID major{};
    type->GetGUID(MF_MT_MAJOR_TYPE, &major);
    SafeRelease(&type);
    if (major != majorType) continue;
    if (seen++ == rank) {
      chosen = index;
      break;
    }
    if (seen == 1) chosen = index;
  }
  hr = (*reader)->SetStreamSelection(chosen, TRUE);
  if (FAILED(hr)) {
    SafeRelease(reader);
    return hr;
  }
  *stream = chosen;
  return S_OK;
}

// The channels and rate of each sound stream of the reader, in its order.
std::vector<SoundFormat> SoundFormats(IMFSourceReader* reader) {
  std::vector<SoundFormat> formats;
  for (DWORD index = 0; index < 64; ++index) {
    IMFMediaType* type = nullptr;
    if (FAILED(reader->GetNativeMediaType(index, 0, &type))) break;
    GUID major{};
    type->GetGUID(MF_MT_MAJOR_TYPE, &major);
    if (major == MFMediaType_Audio) {
      SoundFormat format;
      UINT32 value = 0;
      if (SUCCEEDED(type->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &value)) && value <= kMaxChannels) {
        format.channels = value;
      }
      if (SUCCEEDED(type->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &value)) && value <= 4000000) format.rate = value;
      formats.push_back(format);
    }
    SafeRelease(&type);
  }
  return formats;
}

HRESULT SeekReader(IMFSourceReader* reader, int64_t position) {
  PROPVARIANT where;
  PropVariantInit(&where);
  where.vt = VT_I8;
  where.hVal.QuadPart = position < 0 ? 0 : position;
  const HRESULT hr = reader->SetCurrentPosition(GUID_NULL, where);
  PropVariantClear(&where);
  return hr;
}

// ---------------------------------------------------------------------------
// Pixel buffers and colour conversion.

struct PixelBufferState {
  int32_t width = 0;
  int32_t height = 0;
  int32_t bytesPerRow = 0;
  std::vector<uint8_t> pixels;  // 24-bit RGB, bytes red, green, blue
};

enum class PixelLayout { NV12, I420, YV12, YUY2, RGB32, RGB24 };

struct Matrix {
  int ry, rv, gu, gv, bu;  // 8.8 fixed-point factors of the luma and the two chroma differences
};
constexpr Matrix kBt601 = {298, 409, -100, -208, 516};
constexpr Matrix kBt709 = {298, 459, -55, -136, 541};

inline uint8_t Clip(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

inline void YuvToRgb(const Matrix& m, int y, int u, int v, uint8_t* out) {
  const int c = (y - 16) * m.ry;
  const int d = u - 128;
  const int e = v - 128;
  out[0] = Clip((c + m.rv * e + 128) >> 8);
  out[1] = Clip((c + m.gu * d + m.gv * e + 128) >> 8);
  out[2] = Clip((c + m.bu * d + 128) >> 8);
}

// Converts one frame of `layout` (planes from `base`, `pitch` bytes per luma
// or packed row; negative for bottom-up pictures) into the pixel buffer.
void ConvertFrame(PixelLayout layout, const Matrix& m, const uint8_t* base, int64_t pitch, int32_t width,
                  int32_t height, int32_t frameHeight, PixelBufferState* out) {
  out->width = width;
  out->height = height;
  out->bytesPerRow = width * 3;
  out->pixels.resize(static_cast<size_t>(out->bytesPerRow) * height);
  const int64_t lumaBytes = pitch * frameHeight;
  for (int32_t row = 0; row < height; ++row) {
    uint8_t* d = out->pixels.data() + static_cast<size_t>(row) * out->bytesPerRow;
    const uint8_t* line = base + row * pitch;
    switch (layout) {
      case PixelLayout::NV12: {
        const uint8_t* uv = base + lumaBytes + (row / 2) * pitch;
        for (int32_t x = 0; x < width; ++x) YuvToRgb(m, line[x], uv[x & ~1], uv[x | 1], d + x * 3);
        break;
      }
      case PixelLayout::I420:
      case PixelLayout::YV12: {
        const int64_t chromaPitch = pitch / 2;
        const int64_t chromaBytes = chromaPitch * ((frameHeight + 1) / 2);
        const uint8_t* first = base + lumaBytes + (row / 2) * chromaPitch;
        const uint8_t* second = first + chromaBytes;
        const uint8_t* u = layout == PixelLayout::I420 ? first : second;
        const uint8_t* v = layout == PixelLayout::I420 ? second : first;
        for (int32_t x = 0; x < width; ++x) YuvToRgb(m, line[x], u[x / 2], v[x / 2], d + x * 3);
        break;
      }
      case PixelLayout::YUY2:
        for (int32_t x = 0; x < width; ++x) {
          const uint8_t* pair = line + (x / 2) * 4;
          YuvToRgb(m, pair[(x & 1) * 2], pair[1], pair[3], d + x * 3);
        }
        break;
      case PixelLayout::RGB32:
        for (int32_t x = 0; x < width; ++x) {
          d[x * 3] = line[x * 4 + 2];
          d[x * 3 + 1] = line[x * 4 + 1];
          d[x * 3 + 2] = line[x * 4];
        }
        break;
      case PixelLayout::RGB24:
        for (int32_t x = 0; x < width; ++x) {
          d[x * 3] = line[x * 3 + 2];
          d[x * 3 + 1] = line[x * 3 + 1];
          d[x * 3 + 2] = line[x * 3];
        }
        break;
    }
  }
}

// The bytes a frame of the layout needs, for a luma pitch (positive).
int64_t FrameBytes(PixelLayout layout, int64_t pitch, int32_t height) {
  switch (layout) {
    case PixelLayout::NV12:
      return pitch * height + pitch * ((height + 1) / 2);
    case PixelLayout::I420:
    case PixelLayout::YV12:
      return pitch * height + 2 * (pitch / 2) * ((height + 1) / 2);
    default:
      return pitch * height;
  }
}

struct FormatChoice {
  GUID subtype;
  PixelLayout layout;
  int bytesPerPixel;  // of the luma or packed plane
};
const FormatChoice kFormats[] = {
    {MFVideoFormat_NV12, PixelLayout::NV12, 1},   {MFVideoFormat_I420, PixelLayout::I420, 1},
    {MFVideoFormat_IYUV, PixelLayout::I420, 1},   {MFVideoFormat_YV12, PixelLayout::YV12, 1},
    {MFVideoFormat_YUY2, PixelLayout::YUY2, 2},   {MFVideoFormat_RGB32, PixelLayout::RGB32, 4},
    {MFVideoFormat_ARGB32, PixelLayout::RGB32, 4}, {MFVideoFormat_RGB24, PixelLayout::RGB24, 3},
};

const FormatChoice* FindFormat(REFGUID subtype) {
  for (const FormatChoice& f : kFormats) {
    if (f.subtype == subtype) return &f;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Decompression sessions.

class DecompressionSession {
 public:
  DecompressionSession(MediaState* media, const qt::TrackingCallbackRecord& tracking, int32_t width, int32_t height)
      : media_(media), tracking_(tracking), width_(width), height_(height) {}
  ~DecompressionSession() {
    SafeRelease(&primed_);
    SafeRelease(&reader_);
  }

  // Opens the reader and reads its first frame, which is kept for the first
  // decode: its time stamp is where the reader's time line starts.
  qt::OSStatus Open() {
    HRESULT hr = OpenReader(media_->movie->path, MFMediaType_Video, media_->rank, &reader_, &stream_);
    if (FAILED(hr)) return qt::codecErr;
    if (!ChooseFormat()) return qt::codecErr;
    const qt::OSStatus status = ReadFrame(&primed_, &primedTime_);
    if (status != qt::noErr) return status;
    if (primed_) readerStart_ = primedTime_;
    return qt::noErr;
  }

  // Takes the reader's next frame for the sample given; releases the sample.
  qt::OSStatus DecodeFrame(const qt::FrameTime* frameTime, void* sourceContext) {
    if (tracking_.callback) {
      tracking_.callback(tracking_.context, 0, qt::kICMDecompressionTracking_ReleaseSourceData, nullptr, nullptr,
                         sourceContext);
    }
    if (seekPending_) {
      seekPending_ = false;
      if (frameTime) {
        // Frame times count from the reader's first time stamp. A seek to the
        // first frame while the reader still holds it is none.
        const int64_t first = media_->displayOrder.empty() ? 0 : media_->displayTimes[media_->displayOrder.front()];
        if (!(primed_ && frameTime->displayTime <= first)) {
          SafeRelease(&primed_);
          if (readerStart_ == INT64_MIN) readerStart_ = 0;
          // Positions count from the start of the presentation, whatever the
          // reader's time stamps count from.
          const int64_t target = Rescale(frameTime->displayTime - first, kReferenceScale, media_->timeScale);
          if (FAILED(SeekReader(reader_, target))) return qt::codecErr;
          ended_ = false;
        }
        lastShown_ = -1;
      }
    }
    return EmitNext(frameTime);
  }

  qt::OSStatus DrainFrame() {
    if (ended_) return 3;
    const qt::OSStatus status = EmitNext(nullptr);
    if (status != qt::noErr) return status;
    return emitted_ ? qt::noErr : 3;
  }

  qt::OSStatus Reset() {
    seekPending_ = true;
    return qt::noErr;
  }

  PixelBufferState* Current() { return &pixels_; }

 private:
  bool ChooseFormat() {
    // The native type when it is uncompressed in a layout converted here.
    IMFMediaType* native = nullptr;
    if (SUCCEEDED(reader_->GetNativeMediaType(stream_, 0, &native))) {
      GUID subtype{};
      native->GetGUID(MF_MT_SUBTYPE, &subtype);
      if (FindFormat(subtype) && SUCCEEDED(reader_->SetCurrentMediaType(stream_, nullptr, native))) {
        SafeRelease(&native);
        return ReadCurrentType();
      }
      SafeRelease(&native);
    }
    for (const FormatChoice& f : kFormats) {
      IMFMediaType* type = nullptr;
      if (FAILED(MFCreateMediaType(&type))) return false;
      type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
      type->SetGUID(MF_MT_SUBTYPE, f.subtype);
      const HRESULT hr = reader_->SetCurrentMediaType(stream_, nullptr, type);
      SafeRelease(&type);
      if (SUCCEEDED(hr)) return ReadCurrentType();
    }
    return false;
  }

  bool ReadCurrentType() {
    IMFMediaType* type = nullptr;
    if (FAILED(reader_->GetCurrentMediaType(stream_, &type))) return false;
    GUID subtype{};
    type->GetGUID(MF_MT_SUBTYPE, &subtype);
    format_ = FindFormat(subtype);
    UINT32 w = 0, h = 0;
    MFGetAttributeSize(type, MF_MT_FRAME_SIZE, &w, &h);
    frameWidth_ = static_cast<int32_t>(std::min<UINT32>(w, kMaxFrameSide));
    frameHeight_ = static_cast<int32_t>(std::min<UINT32>(h, kMaxFrameSide));
    UINT32 stride = 0;
    defaultStride_ = SUCCEEDED(type->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride))
                         ? static_cast<int32_t>(stride)
                         : (format_ ? frameWidth_ * format_->bytesPerPixel : 0);
    UINT32 matrix = 0;
    matrix_ = SUCCEEDED(type->GetUINT32(MF_MT_YUV_MATRIX, &matrix)) && matrix == MFVideoTransferMatrix_BT709
                  ? &kBt709
                  : &kBt601;
    SafeRelease(&type);
    return format_ != nullptr && frameWidth_ > 0 && frameHeight_ > 0;
  }

  // Reads the reader's next frame and emits it; no frame at the end.
  qt::OSStatus EmitNext(const qt::FrameTime* given) {
    emitted_ = false;
    if (ended_) return qt::noErr;
    IMFSample* sample = nullptr;
    LONGLONG timestamp = 0;
    if (primed_) {
      sample = primed_;
      timestamp = primedTime_;
      primed_ = nullptr;
    } else {
      const qt::OSStatus status = ReadFrame(&sample, &timestamp);
      if (status != qt::noErr || !sample) return status;
    }
    if (readerStart_ == INT64_MIN) readerStart_ = timestamp;
    const bool converted = Convert(sample);
    SafeRelease(&sample);
    if (!converted) return qt::codecBadDataErr;

    qt::FrameTime frameTime = Shown(timestamp - readerStart_, given);
    emitted_ = true;
    if (tracking_.callback) {
      tracking_.callback(tracking_.context, 0, qt::kICMDecompressionTracking_EmittingFrame,
                         reinterpret_cast<qt::PixelBuffer>(&pixels_), &frameTime, nullptr);
    }
    return qt::noErr;
  }

  // The reader's next frame, or none at the end of the stream (ended_ is set).
  qt::OSStatus ReadFrame(IMFSample** sample, LONGLONG* timestamp) {
    *sample = nullptr;
    for (int tries = 0; tries < 1000 && !*sample; ++tries) {
      DWORD actual = 0, flags = 0;
      const HRESULT hr = reader_->ReadSample(stream_, 0, &actual, &flags, timestamp, sample);
      if (FAILED(hr)) return qt::codecErr;
      if ((flags & MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED) && !ReadCurrentType()) {
        SafeRelease(sample);
        return qt::codecErr;
      }
      if (flags & (MF_SOURCE_READERF_ENDOFSTREAM | MF_SOURCE_READERF_ERROR)) {
        SafeRelease(sample);
        ended_ = true;
        return (flags & MF_SOURCE_READERF_ERROR) ? qt::codecErr : qt::noErr;
      }
    }
    return *sample ? qt::noErr : qt::codecErr;
  }

  // The display time of the frame the reader stamped `time` (from its start):
  // the sample shown nearest to it, not before the one shown last.
  qt::FrameTime Shown(int64_t time, const qt::FrameTime* given) {
    qt::FrameTime shown;
    const std::vector<uint32_t>& order = media_->displayOrder;
    if (order.empty()) {
      if (given) shown = *given;
      return shown;
    }
    const int64_t first = media_->displayTimes[order.front()];
    const int64_t wanted = SaturatingAdd(first, Rescale(time, media_->timeScale, kReferenceScale));
    auto at = std::lower_bound(order.begin(), order.end(), wanted,
                               [&](uint32_t i, int64_t t) { return media_->displayTimes[i] < t; });
    size_t pos = static_cast<size_t>(at - order.begin());
    if (pos >= order.size()) pos = order.size() - 1;
    if (pos > 0 && wanted - media_->displayTimes[order[pos - 1]] < media_->displayTimes[order[pos]] - wanted) --pos;
    if (lastShown_ >= 0 && static_cast<int64_t>(pos) <= lastShown_ &&
        lastShown_ + 1 < static_cast<int64_t>(order.size())) {
      pos = static_cast<size_t>(lastShown_ + 1);
    }
    lastShown_ = static_cast<int64_t>(pos);
    const uint32_t index = order[pos];
    shown.displayTime = media_->displayTimes[index];
    std::lock_guard<std::mutex> hold(media_->movie->lock);
    shown.displayDuration = DecodeDuration(*media_, index);
    return shown;
  }

  bool Convert(IMFSample* sample) {
    const int32_t width = std::min(width_ > 0 ? width_ : frameWidth_, frameWidth_);
    const int32_t height = std::min(height_ > 0 ? height_ : frameHeight_, frameHeight_);
    if (width <= 0 || height <= 0 || !format_) return false;
    IMFMediaBuffer* buffer = nullptr;
    if (FAILED(sample->ConvertToContiguousBuffer(&buffer)) || !buffer) return false;
    bool done = false;
    IMF2DBuffer* planar = nullptr;
    BYTE* scanline = nullptr;
    LONG pitch = 0;
    if (SUCCEEDED(buffer->QueryInterface(IID_IMF2DBuffer, reinterpret_cast<void**>(&planar))) &&
        SUCCEEDED(planar->Lock2D(&scanline, &pitch))) {
      DWORD length = 0;
      buffer->GetCurrentLength(&length);
      done = Fits(pitch, length) && (ConvertFrame(format_->layout, *matrix_, scanline, pitch, width, height,
                                                  frameHeight_, &pixels_),
                                     true);
      planar->Unlock2D();
    } else {
      BYTE* data = nullptr;
      DWORD max = 0, length = 0;
      if (SUCCEEDED(buffer->Lock(&data, &max, &length))) {
        int64_t stride = defaultStride_;
        const BYTE* base = data;
        if (stride < 0) base = data + (-stride) * (frameHeight_ - 1);
        done = Fits(stride, length) &&
               (ConvertFrame(format_->layout, *matrix_, base, stride, width, height, frameHeight_, &pixels_), true);
        buffer->Unlock();
      }
    }
    SafeRelease(&planar);
    SafeRelease(&buffer);
    return done;
  }

  // Whether a frame at this pitch lies within the buffer's bytes.
  bool Fits(int64_t pitch, DWORD length) const {
    const int64_t magnitude = pitch < 0 ? -pitch : pitch;
    if (magnitude < int64_t{frameWidth_} * format_->bytesPerPixel) return false;
    if (pitch < 0 && format_->layout != PixelLayout::RGB32 && format_->layout != PixelLayout::RGB24) return false;
    return FrameBytes(format_->layout, magnitude, frameHeight_) <= int64_t{length};
  }

  MediaState* media_;
  qt::TrackingCallbackRecord tracking_;
  int32_t width_, height_;  // the pixel buffers asked for
  IMFSourceReader* reader_ = nullptr;
  DWORD stream_ = 0;
  const FormatChoice* format_ = nullptr;
  const Matrix* matrix_ = &kBt601;
  int32_t frameWidth_ = 0, frameHeight_ = 0, defaultStride_ = 0;
  int64_t readerStart_ = INT64_MIN;  // the time stamp of the reader's first frame
  int64_t lastShown_ = -1;           // position in display order of the last frame emitted
  IMFSample* primed_ = nullptr;  // a frame read ahead, for the next decode
  LONGLONG primedTime_ = 0;
  bool seekPending_ = false;
  bool ended_ = false;
  bool emitted_ = false;
  PixelBufferState pixels_;
};

// ---------------------------------------------------------------------------
// Audio extraction.

class AudioExtraction {
 public:
  explicit AudioExtraction(std::shared_ptr<MovieState> movie) : movie_(std::move(movie)) {}
  ~AudioExtraction() { SafeRelease(&reader_); }

  qt::OSStatus Begin() {
    // The sound media the movie's audio comes from: the first enabled one.
    int rank = -1;
    for (const auto& track : movie_->tracks) {
      if (track->media.sound && track->enabled) {
        rank = track->media.rank;
        break;
      }
    }
    if (rank < 0) return qt::audioExtractionErr;
    if (FAILED(OpenReader(movie_->path, MFMediaType_Audio, rank, &reader_, &stream_))) return qt::audioExtractionErr;
    for (const GUID& subtype : {MFAudioFormat_PCM, MFAudioFormat_Float}) {
      IMFMediaType* type = nullptr;
      if (FAILED(MFCreateMediaType(&type))) return qt::memFullErr;
      type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
      type->SetGUID(MF_MT_SUBTYPE, subtype);
      type->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, subtype == MFAudioFormat_PCM ? 16 : 32);
      const HRESULT hr = reader_->SetCurrentMediaType(stream_, nullptr, type);
      SafeRelease(&type);
      // The first buffer, decoded at once, says where the reader's time line starts.
      if (SUCCEEDED(hr) && ReadCurrentType()) return ReadMore();
    }
    return qt::audioExtractionErr;
  }

  qt::OSStatus GetPropertyInfo(qt::FourCharCode propClass, qt::FourCharCode propID, uint32_t* size) {
    if (!size) return qt::paramErr;
    if (propClass == qt::kQTPropertyClass_MovieAudioExtraction_Audio &&
        propID == qt::kQTMovieAudioExtractionAudioPropertyID_AudioChannelLayout) {
      *size = sizeof(qt::AudioChannelLayout);
      return qt::noErr;
    }
    if (propClass == qt::kQTPropertyClass_MovieAudioExtraction_Audio &&
        propID == qt::kQTMovieAudioExtractionAudioPropertyID_AudioStreamBasicDescription) {
      *size = sizeof(qt::AudioStreamBasicDescription);
      return qt::noErr;
    }
    if (propClass == qt::kQTPropertyClass_MovieAudioExtraction_Movie &&
        propID == qt::kQTMovieAudioExtractionMoviePropertyID_CurrentTime) {
      *size = sizeof(qt::TimeRecord);
      return qt::noErr;
    }
    return qt::unimpErr;
  }

  qt::OSStatus GetProperty(qt::FourCharCode propClass, qt::FourCharCode propID, uint32_t size, void* value,
                           uint32_t* sizeUsed) {
    if (!value) return qt::paramErr;
    if (propClass == qt::kQTPropertyClass_MovieAudioExtraction_Audio &&
        propID == qt::kQTMovieAudioExtractionAudioPropertyID_AudioChannelLayout) {
      if (size < sizeof(qt::AudioChannelLayout)) return qt::paramErr;
      qt::AudioChannelLayout layout{};
      layout.mChannelLayoutTag = channels_ == 1 ? qt::kAudioChannelLayoutTag_Mono : qt::kAudioChannelLayoutTag_Stereo;
      std::memcpy(value, &layout, sizeof layout);
      if (sizeUsed) *sizeUsed = sizeof layout;
      return qt::noErr;
    }
    if (propClass == qt::kQTPropertyClass_MovieAudioExtraction_Audio &&
        propID == qt::kQTMovieAudioExtractionAudioPropertyID_AudioStreamBasicDescription) {
      if (size < sizeof(qt::AudioStreamBasicDescription)) return qt::paramErr;
      std::memcpy(value, &output_, sizeof output_);
      if (sizeUsed) *sizeUsed = sizeof output_;
      return qt::noErr;
    }
    if (propClass == qt::kQTPropertyClass_MovieAudioExtraction_Movie &&
        propID == qt::kQTMovieAudioExtractionMoviePropertyID_CurrentTime) {
      if (size < sizeof(qt::TimeRecord)) return qt::paramErr;
      qt::TimeRecord time{position_, static_cast<int32_t>(rate_), 0};
      std::memcpy(value, &time, sizeof time);
      if (sizeUsed) *sizeUsed = sizeof time;
      return qt::noErr;
    }
    return qt::unimpErr;
  }

  qt::OSStatus SetProperty(qt::FourCharCode propClass, qt::FourCharCode propID, uint32_t size, const void* value) {
    if (!value) return qt::paramErr;
    if (propClass == qt::kQTPropertyClass_MovieAudioExtraction_Audio &&
        propID == qt::kQTMovieAudioExtractionAudioPropertyID_AudioChannelLayout) {
      if (size < 4) return qt::paramErr;
      uint32_t tag = 0;
      std::memcpy(&tag, value, 4);
      outChannels_ = tag == qt::kAudioChannelLayoutTag_Mono ? 1 : 2;
      return qt::noErr;
    }
    if (propClass == qt::kQTPropertyClass_MovieAudioExtraction_Audio &&
        propID == qt::kQTMovieAudioExtractionAudioPropertyID_AudioStreamBasicDescription) {
      if (size < sizeof(qt::AudioStreamBasicDescription)) return qt::paramErr;
      qt::AudioStreamBasicDescription d;
      std::memcpy(&d, value, sizeof d);
      // 16-bit signed integers, one buffer per channel, at the stream's own rate.
      const bool integer16 = d.mFormatID == qt::kAudioFormatLinearPCM && d.mBitsPerChannel == 16 &&
                             (d.mFormatFlags & qt::kAudioFormatFlagIsSignedInteger) != 0 &&
                             (d.mFormatFlags & (qt::kAudioFormatFlagIsFloat | qt::kAudioFormatFlagIsBigEndian)) == 0;
      if (!integer16 || std::fabs(d.mSampleRate - rate_) > 0.5 || d.mChannelsPerFrame < 1 || d.mChannelsPerFrame > 2 ||
          (d.mFormatFlags & qt::kAudioFormatFlagIsNonInterleaved) == 0) {
        return qt::paramErr;
      }
      outChannels_ = d.mChannelsPerFrame;
      output_ = d;
      return qt::noErr;
    }
    if (propClass == qt::kQTPropertyClass_MovieAudioExtraction_Movie &&
        propID == qt::kQTMovieAudioExtractionMoviePropertyID_CurrentTime) {
      if (size < sizeof(qt::TimeRecord)) return qt::paramErr;
      qt::TimeRecord time;
      std::memcpy(&time, value, sizeof time);
      if (time.scale <= 0) return qt::paramErr;
      return MoveTo(Rescale(time.value, rate_, time.scale));
    }
    return qt::unimpErr;
  }

  qt::OSStatus Fill(uint32_t* frames, qt::AudioBufferList* buffers, uint32_t* flags) {
    if (!frames || !buffers) return qt::paramErr;
    if (flags) *flags = 0;
    const uint32_t wanted = *frames;
    *frames = 0;
    if (buffers->mNumberBuffers != outChannels_ || outChannels_ > qt::kMaxAudioBuffers) return qt::paramErr;
    uint32_t room = wanted;
    for (uint32_t b = 0; b < buffers->mNumberBuffers; ++b) {
      if (!buffers->mBuffers[b].mData) return qt::paramErr;
      room = std::min(room, buffers->mBuffers[b].mDataByteSize / 2);
    }
    while (queue_.size() / outChannels_ < room && !ended_) {
      const qt::OSStatus status = ReadMore();
      if (status != qt::noErr) return status;
    }
    const uint32_t count = static_cast<uint32_t>(std::min<size_t>(room, queue_.size() / outChannels_));
    for (uint32_t f = 0; f < count; ++f) {
      for (uint32_t c = 0; c < outChannels_; ++c) {
        static_cast<int16_t*>(buffers->mBuffers[c].mData)[f] = queue_.front();
        queue_.pop_front();
      }
    }
    lastQueued_ = std::min(lastQueued_, queue_.size() / outChannels_);
    for (uint32_t b = 0; b < buffers->mNumberBuffers; ++b) buffers->mBuffers[b].mDataByteSize = count * 2;
    *frames = count;
    position_ += count;
    if (ended_ && queue_.empty() && flags) *flags |= qt::kQTMovieAudioExtractionComplete;
    return qt::noErr;
  }

 private:
  bool ReadCurrentType() {
    IMFMediaType* type = nullptr;
    if (FAILED(reader_->GetCurrentMediaType(stream_, &type))) return false;
    GUID subtype{};
    type->GetGUID(MF_MT_SUBTYPE, &subtype);
    UINT32 channels = 0, rate = 0, bits = 0;
    type->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &channels);
    type->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &rate);
    type->GetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, &bits);
    SafeRelease(&type);
    isFloat_ = subtype == MFAudioFormat_Float;
    if (!(isFloat_ ? bits == 32 : (subtype == MFAudioFormat_PCM && bits == 16))) return false;
    if (channels < 1 || channels > kMaxChannels || rate < 1 || rate > 4000000) return false;
    channels_ = channels;
    rate_ = rate;
    outChannels_ = channels == 1 ? 1 : 2;
    // What the extraction gives before it is told otherwise: the stream's
    // rate and channels, 32-bit floating point, one buffer per channel.
    output_ = qt::AudioStreamBasicDescription{};
    output_.mSampleRate = rate;
    output_.mFormatID = qt::kAudioFormatLinearPCM;
    output_.mFormatFlags = qt::kAudioFormatFlagIsFloat | qt::kAudioFormatFlagIsPacked |
                           qt::kAudioFormatFlagIsNonInterleaved;
    output_.mBytesPerPacket = 4;
    output_.mFramesPerPacket = 1;
    output_.mBytesPerFrame = 4;
    output_.mChannelsPerFrame = channels;
    output_.mBitsPerChannel = 32;
    return true;
  }

  // The sample of one channel of one frame, as a float in [-1, 1].
  float Sample(const BYTE* data, size_t frame, uint32_t channel) const {
    const size_t at = frame * channels_ + channel;
    if (isFloat_) {
      float v;
      std::memcpy(&v, data + at * 4, 4);
      return v;
    }
    int16_t v;
    std::memcpy(&v, data + at * 2, 2);
    return v / 32768.0f;
  }

  static int16_t ToInt16(float v) {
    const float scaled = std::round(v * 32768.0f);
    return static_cast<int16_t>(scaled > 32767.0f ? 32767 : scaled < -32768.0f ? -32768 : scaled);
  }

  // One frame of the reader's channels as the extraction's one or two.
  void Queue(const BYTE* data, size_t frame) {
    if (outChannels_ == 1) {
      float sum = 0;
      for (uint32_t c = 0; c < channels_; ++c) sum += Sample(data, frame, c);
      queue_.push_back(ToInt16(sum / static_cast<float>(channels_)));
      return;
    }
    if (channels_ == 1) {
      const int16_t v = ToInt16(Sample(data, frame, 0));
      queue_.push_back(v);
      queue_.push_back(v);
      return;
    }
    if (channels_ == 2) {
      queue_.push_back(ToInt16(Sample(data, frame, 0)));
      queue_.push_back(ToInt16(Sample(data, frame, 1)));
      return;
    }
    // Front left and right, the centre and the rear (or side) pairs of the
    // usual wave channel order, mixed down at -3 dB for what is not a front.
    float left = Sample(data, frame, 0), right = Sample(data, frame, 1);
    float weight = 1.0f;
    if (channels_ >= 3) {
      const float centre = Sample(data, frame, 2) * 0.7071f;
      left += centre;
      right += centre;
      weight += 0.7071f;
    }
    if (channels_ >= 6) {
      left += Sample(data, frame, 4) * 0.7071f;
      right += Sample(data, frame, 5) * 0.7071f;
      weight += 0.7071f;
    }
    queue_.push_back(ToInt16(left / weight));
    queue_.push_back(ToInt16(right / weight));
  }

  // Decodes the reader's next buffer into the queue.
  qt::OSStatus ReadMore() {
    JoinApartment();
    IMFSample* sample = nullptr;
    DWORD actual = 0, flags = 0;
    LONGLONG timestamp = 0;
    const HRESULT hr = reader_->ReadSample(stream_, 0, &actual, &flags, &timestamp, &sample);
    if (FAILED(hr) || (flags & MF_SOURCE_READERF_ERROR)) {
      SafeRelease(&sample);
      return qt::audioExtractionErr;
    }
    if (flags & MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED) {
      const uint32_t out = outChannels_;
      if (!ReadCurrentType()) {
        SafeRelease(&sample);
        return qt::audioExtractionErr;
      }
      outChannels_ = out;
    }
    if (flags & MF_SOURCE_READERF_ENDOFSTREAM) ended_ = true;
    if (!sample) return qt::noErr;
    if (readerStart_ == INT64_MIN) readerStart_ = timestamp;
    IMFMediaBuffer* buffer = nullptr;
    qt::OSStatus status = qt::noErr;
    if (SUCCEEDED(sample->ConvertToContiguousBuffer(&buffer)) && buffer) {
      BYTE* data = nullptr;
      DWORD max = 0, length = 0;
      if (SUCCEEDED(buffer->Lock(&data, &max, &length))) {
        const size_t frameBytes = size_t{channels_} * (isFloat_ ? 4 : 2);
        size_t count = length / frameBytes;
        count = std::min(count, kMaxQueuedFrames);
        size_t skip = 0;
        if (seekTarget_ >= 0) {
          // After a seek: the frames before the target are dropped (a buffer
          // wholly before it, all of them), and what the reader skipped past
          // the target is made up with silence.
          const int64_t at = Rescale(timestamp - readerStart_, rate_, kReferenceScale);
          if (at + static_cast<int64_t>(count) <= seekTarget_) {
            skip = count;
          } else if (at < seekTarget_) {
            skip = static_cast<size_t>(seekTarget_ - at);
            seekTarget_ = -1;
          } else {
            const size_t silence = static_cast<size_t>(std::min<int64_t>(at - seekTarget_, kMaxQueuedFrames));
            queue_.insert(queue_.end(), silence * outChannels_, 0);
            seekTarget_ = -1;
          }
        }
        // A buffer stamped with the time of the one before it replaces what
        // is left of that one: the earlier holds nothing of its own (a
        // remainder of the encoder's priming frames, say).
        if (timestamp == lastTimestamp_ && seekTarget_ < 0) {
          const size_t drop = std::min(lastQueued_, queue_.size() / outChannels_);
          queue_.resize(queue_.size() - drop * outChannels_);
        }
        const size_t before = queue_.size();
        for (size_t f = skip; f < count; ++f) Queue(data, f);
        lastTimestamp_ = timestamp;
        lastQueued_ = (queue_.size() - before) / outChannels_;
        buffer->Unlock();
      } else {
        status = qt::audioExtractionErr;
      }
    }
    SafeRelease(&buffer);
    SafeRelease(&sample);
    return status;
  }

  qt::OSStatus MoveTo(int64_t frame) {
    if (frame < 0) frame = 0;
    if (frame == position_) return qt::noErr;
    queue_.clear();
    lastQueued_ = 0;
    lastTimestamp_ = INT64_MIN;
    ended_ = false;
    // Time stamps count from the reader's first one (0 before anything was
    // read); positions from the start of the presentation. The reader goes a
    // little before the frame asked for, so that its decoder has warmed up
    // there.
    if (readerStart_ == INT64_MIN) readerStart_ = 0;
    const int64_t before = Rescale(kSeekPrerollTime, rate_, kReferenceScale);
    const int64_t preroll = frame > before ? frame - before : 0;
    if (FAILED(SeekReader(reader_, Rescale(preroll, kReferenceScale, rate_)))) return qt::audioExtractionErr;
    seekTarget_ = frame;
    position_ = frame;
    return qt::noErr;
  }

  std::shared_ptr<MovieState> movie_;
  IMFSourceReader* reader_ = nullptr;
  DWORD stream_ = 0;
  bool isFloat_ = false;
  uint32_t channels_ = 0;  // the reader's
  uint32_t rate_ = 0;
  uint32_t outChannels_ = 2;
  qt::AudioStreamBasicDescription output_{};
  std::deque<int16_t> queue_;  // interleaved frames of outChannels_
  int64_t position_ = 0;       // frame position of the queue's front
  int64_t seekTarget_ = -1;    // after a seek: the frame the next buffer must start at
  int64_t readerStart_ = INT64_MIN;
  int64_t lastTimestamp_ = INT64_MIN;  // of the last buffer queued
  size_t lastQueued_ = 0;              // its frames still in the queue
  bool ended_ = false;
};

// ---------------------------------------------------------------------------
// The toolbox.

enum class Kind { Movie, Track, Media, Session, Extraction };

class MediaFoundationToolbox final : public qt::IMovieToolbox {
 public:
  qt::OSErr InitializeMediaLayer(uint32_t) override {
    JoinApartment();
    if (started_) return qt::noErr;
    if (FAILED(MFStartup(MF_VERSION, MFSTARTUP_FULL))) return qt::unimpErr;
    started_ = true;
    return qt::noErr;
  }
  void TerminateMediaLayer() override {
    std::lock_guard<std::mutex> hold(lock_);
    handles_.clear();
    files_.clear();
    if (started_) MFShutdown();
    started_ = false;
  }
  ~MediaFoundationToolbox() override { TerminateMediaLayer(); }

  qt::OSErr Gestalt(qt::FourCharCode selector, int32_t* response) override {
    if (!response) return qt::paramErr;
    if (selector != qt::kVersionAttribute) return qt::unimpErr;
    *response = kToolboxVersion;
    return qt::noErr;
  }
  qt::OSErr EnterMovies() override { return qt::noErr; }
  void ExitMovies() override {}

  // The file must exist; Media Foundation and the parser open it for the movie.
  qt::OSErr OpenMovieFile(const char* path, int16_t* fileRef, int8_t) override {
    if (!path || !fileRef) return qt::paramErr;
    *fileRef = 0;
    std::wstring wide;
    try {
      wide = WideFromUtf8(path);
    } catch (...) {
      return qt::memFullErr;
    }
    if (wide.empty()) return qt::fnfErr;
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return qt::fnfErr;
    std::lock_guard<std::mutex> hold(lock_);
    if (files_.size() >= 1024) return qt::memFullErr;
    while (files_.count(nextFileRef_) || nextFileRef_ <= 0) nextFileRef_ = nextFileRef_ >= INT16_MAX ? 1 : nextFileRef_ + 1;
    *fileRef = nextFileRef_;
    files_[nextFileRef_] = wide;
    nextFileRef_ = nextFileRef_ >= INT16_MAX ? 1 : nextFileRef_ + 1;
    return qt::noErr;
  }

  // The parser's movie of the file, once Media Foundation has shown it can read the file.
  qt::OSErr NewMovieFromFile(qt::Movie* movie, int16_t fileRef, uint16_t) override {
    if (!movie) return qt::paramErr;
    *movie = nullptr;
    std::wstring path;
    {
      std::lock_guard<std::mutex> hold(lock_);
      const auto found = files_.find(fileRef);
      if (found == files_.end()) return qt::paramErr;
      path = found->second;
    }
    try {
      JoinApartment();
      IMFSourceReader* probe = nullptr;
      const HRESULT hr = MFCreateSourceReaderFromURL(path.c_str(), nullptr, &probe);
      if (FAILED(hr)) return qt::invalidMovie;
      const std::vector<SoundFormat> sounds = SoundFormats(probe);
      SafeRelease(&probe);
      std::shared_ptr<MovieState> built;
      const qt::OSErr status = BuildMovie(path, sounds, &built);
      if (status != qt::noErr) return status;
      std::lock_guard<std::mutex> hold(lock_);
      handles_[built.get()] = {Kind::Movie, built};
      for (const auto& track : built->tracks) {
        handles_[track.get()] = {Kind::Track, std::shared_ptr<void>(built, track.get())};
        handles_[&track->media] = {Kind::Media, std::shared_ptr<void>(built, &track->media)};
      }
      *movie = reinterpret_cast<qt::Movie>(built.get());
      return qt::noErr;
    } catch (...) {
      return qt::memFullErr;
    }
  }

  qt::OSErr CloseMovieFile(int16_t fileRef) override {
    std::lock_guard<std::mutex> hold(lock_);
    return files_.erase(fileRef) ? qt::noErr : qt::paramErr;
  }

  void DisposeMovie(qt::Movie movie) override {
    const auto state = Find<MovieState>(movie, Kind::Movie);
    if (!state) return;
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& track : state->tracks) {
      handles_.erase(track.get());
      handles_.erase(&track->media);
    }
    handles_.erase(state.get());
  }

  void GetMovieBox(qt::Movie movie, qt::Rect* box) override {
    if (!box) return;
    const auto state = Find<MovieState>(movie, Kind::Movie);
    *box = state ? state->box : qt::Rect{0, 0, 0, 0};
  }
  qt::TimeValue GetMovieDuration(qt::Movie movie) override {
    const auto state = Find<MovieState>(movie, Kind::Movie);
    return state ? ClampToInt32(state->duration) : 0;
  }
  qt::TimeValue GetMovieTimeScale(qt::Movie movie) override {
    const auto state = Find<MovieState>(movie, Kind::Movie);
    return state ? state->timeScale : 0;
  }
  int32_t GetMovieTrackCount(qt::Movie movie) override {
    const auto state = Find<MovieState>(movie, Kind::Movie);
    return state ? ClampToInt32(static_cast<int64_t>(state->tracks.size())) : 0;
  }
  // Bytes of the enabled tracks' samples decoded in the range (movie units).
  int32_t GetMovieDataSize(qt::Movie movie, qt::TimeValue start, qt::TimeValue duration) override {
    const auto state = Find<MovieState>(movie, Kind::Movie);
    if (!state || duration <= 0) return 0;
    std::lock_guard<std::mutex> hold(state->lock);
    int64_t total = 0;
    for (const auto& track : state->tracks) {
      if (!track->enabled || track->media.timeScale <= 0) continue;
      const int64_t from = Rescale(start, track->media.timeScale, state->timeScale);
      const int64_t length = Rescale(duration, track->media.timeScale, state->timeScale);
      total = SaturatingAdd(total, MediaDataSize(track->media, from, length));
    }
    return ClampToInt32(total);
  }

  qt::Track GetMovieIndTrack(qt::Movie movie, int32_t index) override {
    const auto state = Find<MovieState>(movie, Kind::Movie);
    if (!state || index < 1 || static_cast<size_t>(index) > state->tracks.size()) return nullptr;
    return reinterpret_cast<qt::Track>(state->tracks[static_cast<size_t>(index) - 1].get());
  }
  qt::Media GetTrackMedia(qt::Track track) override {
    const auto state = Find<TrackState>(track, Kind::Track);
    return state ? reinterpret_cast<qt::Media>(&state->media) : nullptr;
  }
  uint8_t GetTrackEnabled(qt::Track track) override {
    const auto state = Find<TrackState>(track, Kind::Track);
    return state && state->enabled ? 1 : 0;
  }
  void SetTrackEnabled(qt::Track track, uint8_t enabled) override {
    if (const auto state = Find<TrackState>(track, Kind::Track)) state->enabled = enabled != 0;
  }
  void GetMediaHandlerDescription(qt::Media media, qt::FourCharCode* mediaType, void* name, void* creator) override {
    const auto state = Find<MediaState>(media, Kind::Media);
    if (mediaType) *mediaType = state ? state->handlerType : 0;
    if (name) static_cast<uint8_t*>(name)[0] = 0;
    if (creator) std::memset(creator, 0, sizeof(qt::FourCharCode));
  }
  qt::TimeValue GetMediaDuration(qt::Media media) override {
    const auto state = Find<MediaState>(media, Kind::Media);
    return state ? ClampToInt32(state->duration) : 0;
  }
  qt::TimeValue GetMediaTimeScale(qt::Media media) override {
    const auto state = Find<MediaState>(media, Kind::Media);
    return state ? state->timeScale : 0;
  }
  int32_t GetMediaSampleCount(qt::Media media) override {
    const auto state = Find<MediaState>(media, Kind::Media);
    return state ? ClampToInt32(state->count) : 0;
  }
  qt::OSErr GetMediaDataSizeTime64(qt::Media media, qt::TimeValue64 start, qt::TimeValue64 duration,
                                   int64_t* size) override {
    if (!size) return qt::paramErr;
    *size = 0;
    const auto state = Find<MediaState>(media, Kind::Media);
    if (!state) return qt::invalidMedia;
    std::lock_guard<std::mutex> hold(state->movie->lock);
    *size = MediaDataSize(*state, start, duration);
    return qt::noErr;
  }
  void GetMediaSampleDescription(qt::Media media, int32_t index, qt::Handle description) override {
    if (!description) return;
    const auto state = Find<MediaState>(media, Kind::Media);
    try {
      if (state && index == 1) *description = state->description;
      else description->clear();
    } catch (...) {
      description->clear();
    }
  }
  // Video: the earliest display time; sound and the rest: the first decode
  // time, or 0 when the edit list starts the media later than its first sample.
  qt::TimeValue64 GetMediaDisplayStartTime(qt::Media media) override {
    const auto state = Find<MediaState>(media, Kind::Media);
    if (!state || state->count == 0) return 0;
    if (state->video) return state->displayTimes[state->displayOrder.front()];
    std::lock_guard<std::mutex> hold(state->movie->lock);
    return std::max<int64_t>(0, DecodeTime(*state, 0));
  }
  uint8_t MediaContainsDisplayOffsets(qt::Media media) override {
    const auto state = Find<MediaState>(media, Kind::Media);
    return state && state->displayOffsets ? 1 : 0;
  }

  void SampleNumToMediaDecodeTime(qt::Media media, qt::TimeValue64 sampleNumber, qt::TimeValue64* decodeTime,
                                  qt::TimeValue64* decodeDuration) override {
    const auto state = Find<MediaState>(media, Kind::Media);
    const bool valid = state && sampleNumber >= 1 && sampleNumber <= state->count;
    std::unique_lock<std::mutex> hold;
    if (valid) hold = std::unique_lock<std::mutex>(state->movie->lock);
    if (decodeTime) *decodeTime = valid ? DecodeTime(*state, sampleNumber - 1) : 0;
    if (decodeDuration) *decodeDuration = valid ? DecodeDuration(*state, sampleNumber - 1) : 0;
  }
  void SampleNumToMediaDisplayTime(qt::Media media, qt::TimeValue64 sampleNumber, qt::TimeValue64* displayTime,
                                   qt::TimeValue64* displayDuration) override {
    const auto state = Find<MediaState>(media, Kind::Media);
    const bool valid = state && sampleNumber >= 1 && sampleNumber <= state->count;
    std::unique_lock<std::mutex> hold;
    if (valid) hold = std::unique_lock<std::mutex>(state->movie->lock);
    if (displayTime) *displayTime = valid ? DisplayTime(*state, sampleNumber - 1) : 0;
    if (displayDuration) *displayDuration = valid ? DecodeDuration(*state, sampleNumber - 1) : 0;
  }
  qt::TimeValue64 MediaDisplayTimeToSampleNum(qt::Media media, qt::TimeValue64 displayTime) override {
    const auto state = Find<MediaState>(media, Kind::Media);
    if (!state || state->count == 0) return 0;
    if (state->video) {
      const auto& order = state->displayOrder;
      auto after = std::upper_bound(order.begin(), order.end(), displayTime,
                                    [&](int64_t t, uint32_t i) { return t < state->displayTimes[i]; });
      return (after == order.begin() ? order.front() : *(after - 1)) + 1;
    }
    std::lock_guard<std::mutex> hold(state->movie->lock);
    int32_t status = 0;
    const uint32_t index =
        state->track->GetSampleAtTime(SaturatingAdd(std::max<int64_t>(displayTime, DecodeTime(*state, 0)), state->shift),
                                      state->timeScale, &status);
    return status < 0 ? state->count : int64_t{index} + 1;
  }
  qt::TimeValue64 GetMediaPreviousSyncSampleNum(qt::Media media, qt::TimeValue64 sampleNumber) override {
    const auto state = Find<MediaState>(media, Kind::Media);
    if (!state || state->count == 0) return 0;
    const int64_t index = std::clamp<int64_t>(sampleNumber, 1, state->count) - 1;
    std::lock_guard<std::mutex> hold(state->movie->lock);
    return int64_t{state->track->GetSyncSampleAtOrBefore(static_cast<uint32_t>(index))} + 1;
  }
  // The sample whose decode interval holds decodeTime.
  qt::OSErr GetMediaSample2(qt::Media media, uint8_t* buffer, int64_t capacity, int64_t* size,
                            qt::TimeValue64 decodeTime, uint32_t* sampleFlags) override {
    const auto state = Find<MediaState>(media, Kind::Media);
    if (!state) return qt::invalidMedia;
    if (state->count == 0) return qt::paramErr;
    std::lock_guard<std::mutex> hold(state->movie->lock);
    int32_t status = 0;
    const uint32_t index =
        state->track->GetSampleAtTime(SaturatingAdd(decodeTime, state->shift), state->timeScale, &status);
    if (status < 0 || index >= state->count) return qt::paramErr;
    uint64_t offset = 0;
    uint32_t bytes = 0;
    state->track->LocateSample(index, &offset, &bytes, &status);
    if (status < 0) return qt::couldNotResolveDataRef;
    if (size) *size = bytes;
    if (sampleFlags) *sampleFlags = state->track->IsSyncSample(index) ? 0 : qt::mediaSampleNotSync;
    if (!buffer) return qt::noErr;
    if (capacity < bytes) return qt::paramErr;
    uint32_t read = bytes;
    state->track->ReadSample(index, buffer, &read, &status);
    return status < 0 ? qt::couldNotResolveDataRef : qt::noErr;
  }

  qt::OSStatus CreateDecompressionSession(qt::Media media, qt::Handle, const qt::DecompressionOptions*,
                                          const qt::PixelBufferAttributes* attributes,
                                          const qt::TrackingCallbackRecord* tracking,
                                          qt::DecompressionSession* session) override {
    if (!session) return qt::paramErr;
    *session = nullptr;
    const auto state = Find<MediaState>(media, Kind::Media);
    if (!state || !state->video) return qt::paramErr;
    if (attributes && attributes->pixelFormat != qt::k24RGBPixelFormat) return qt::paramErr;
    try {
      auto created = std::make_shared<DecompressionSession>(
          state.get(), tracking ? *tracking : qt::TrackingCallbackRecord{}, attributes ? attributes->width : 0,
          attributes ? attributes->height : 0);
      const qt::OSStatus status = created->Open();
      if (status != qt::noErr) return status;
      std::lock_guard<std::mutex> hold(lock_);
      // The session keeps its movie alive.
      handles_[created.get()] = {Kind::Session, created};
      sessionMovies_[created.get()] = state;
      *session = reinterpret_cast<qt::DecompressionSession>(created.get());
      return qt::noErr;
    } catch (...) {
      return qt::memFullErr;
    }
  }
  qt::OSStatus DecompressionSessionDecodeFrame(qt::DecompressionSession session, const uint8_t*, int64_t,
                                               const qt::FrameTime* frameTime, void* sourceContext) override {
    JoinApartment();
    const auto state = Find<DecompressionSession>(session, Kind::Session);
    if (!state) return qt::paramErr;
    try {
      return state->DecodeFrame(frameTime, sourceContext);
    } catch (...) {
      return qt::memFullErr;
    }
  }
  qt::OSStatus DecompressionSessionDrainFrame(qt::DecompressionSession session) override {
    JoinApartment();
    const auto state = Find<DecompressionSession>(session, Kind::Session);
    if (!state) return qt::paramErr;
    try {
      return state->DrainFrame();
    } catch (...) {
      return qt::memFullErr;
    }
  }
  qt::OSStatus DecompressionSessionReset(qt::DecompressionSession session) override {
    const auto state = Find<DecompressionSession>(session, Kind::Session);
    return state ? state->Reset() : qt::paramErr;
  }
  void ReleaseDecompressionSession(qt::DecompressionSession session) override {
    std::shared_ptr<void> object, movie;  // released outside the lock
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = handles_.find(session);
    if (found == handles_.end() || found->second.kind != Kind::Session) return;
    object = std::move(found->second.object);
    handles_.erase(found);
    const auto owner = sessionMovies_.find(session);
    if (owner != sessionMovies_.end()) {
      movie = std::move(owner->second);
      sessionMovies_.erase(owner);
    }
  }

  // A pixel buffer is valid during the tracking callback only.
  int32_t PixelBufferGetWidth(qt::PixelBuffer buffer) override { return buffer ? Pixels(buffer)->width : 0; }
  int32_t PixelBufferGetHeight(qt::PixelBuffer buffer) override { return buffer ? Pixels(buffer)->height : 0; }
  int32_t PixelBufferGetBytesPerRow(qt::PixelBuffer buffer) override {
    return buffer ? Pixels(buffer)->bytesPerRow : 0;
  }
  qt::OSStatus PixelBufferLockBaseAddress(qt::PixelBuffer buffer, uint32_t) override {
    return buffer ? qt::noErr : qt::paramErr;
  }
  void* PixelBufferGetBaseAddress(qt::PixelBuffer buffer) override {
    return buffer && !Pixels(buffer)->pixels.empty() ? Pixels(buffer)->pixels.data() : nullptr;
  }
  qt::OSStatus PixelBufferUnlockBaseAddress(qt::PixelBuffer buffer, uint32_t) override {
    return buffer ? qt::noErr : qt::paramErr;
  }

  qt::OSStatus MovieAudioExtractionBegin(qt::Movie movie, uint32_t, qt::MovieAudioExtraction* extraction) override {
    if (!extraction) return qt::paramErr;
    *extraction = nullptr;
    const auto state = Find<MovieState>(movie, Kind::Movie);
    if (!state) return qt::paramErr;
    try {
      auto begun = std::make_shared<AudioExtraction>(state);
      const qt::OSStatus status = begun->Begin();
      if (status != qt::noErr) return status;
      std::lock_guard<std::mutex> hold(lock_);
      handles_[begun.get()] = {Kind::Extraction, begun};
      *extraction = reinterpret_cast<qt::MovieAudioExtraction>(begun.get());
      return qt::noErr;
    } catch (...) {
      return qt::memFullErr;
    }
  }
  qt::OSStatus MovieAudioExtractionEnd(qt::MovieAudioExtraction extraction) override {
    std::shared_ptr<void> object;
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = handles_.find(extraction);
    if (found == handles_.end() || found->second.kind != Kind::Extraction) return qt::paramErr;
    object = std::move(found->second.object);
    handles_.erase(found);
    return qt::noErr;
  }
  qt::OSStatus MovieAudioExtractionGetPropertyInfo(qt::MovieAudioExtraction extraction, qt::FourCharCode propClass,
                                                   qt::FourCharCode propID, uint32_t* size) override {
    const auto state = Find<AudioExtraction>(extraction, Kind::Extraction);
    return state ? state->GetPropertyInfo(propClass, propID, size) : qt::paramErr;
  }
  qt::OSStatus MovieAudioExtractionGetProperty(qt::MovieAudioExtraction extraction, qt::FourCharCode propClass,
                                               qt::FourCharCode propID, uint32_t size, void* value,
                                               uint32_t* sizeUsed) override {
    const auto state = Find<AudioExtraction>(extraction, Kind::Extraction);
    return state ? state->GetProperty(propClass, propID, size, value, sizeUsed) : qt::paramErr;
  }
  qt::OSStatus MovieAudioExtractionSetProperty(qt::MovieAudioExtraction extraction, qt::FourCharCode propClass,
                                               qt::FourCharCode propID, uint32_t size, const void* value) override {
    JoinApartment();
    const auto state = Find<AudioExtraction>(extraction, Kind::Extraction);
    try {
      return state ? state->SetProperty(propClass, propID, size, value) : qt::paramErr;
    } catch (...) {
      return qt::memFullErr;
    }
  }
  qt::OSStatus MovieAudioExtractionFillBuffer(qt::MovieAudioExtraction extraction, uint32_t* frames,
                                              qt::AudioBufferList* buffers, uint32_t* flags) override {
    JoinApartment();
    const auto state = Find<AudioExtraction>(extraction, Kind::Extraction);
    if (!state) {
      if (frames) *frames = 0;
      return qt::paramErr;
    }
    try {
      return state->Fill(frames, buffers, flags);
    } catch (...) {
      if (frames) *frames = 0;
      return qt::memFullErr;
    }
  }

 private:
  struct Entry {
    Kind kind;
    std::shared_ptr<void> object;
  };

  static PixelBufferState* Pixels(qt::PixelBuffer buffer) { return reinterpret_cast<PixelBufferState*>(buffer); }

  template <typename T>
  std::shared_ptr<T> Find(const void* handle, Kind kind) {
    if (!handle) return nullptr;
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = handles_.find(handle);
    if (found == handles_.end() || found->second.kind != kind) return nullptr;
    return std::static_pointer_cast<T>(found->second.object);
  }

  std::mutex lock_;
  bool started_ = false;
  std::unordered_map<const void*, Entry> handles_;
  std::unordered_map<const void*, std::shared_ptr<MediaState>> sessionMovies_;
  std::unordered_map<int16_t, std::wstring> files_;
  int16_t nextFileRef_ = 1;
};

}  // namespace

std::unique_ptr<qt::IMovieToolbox> CreateMediaFoundationToolbox() {
  return std::unique_ptr<qt::IMovieToolbox>(new (std::nothrow) MediaFoundationToolbox);
}

#endif  // _WIN32
