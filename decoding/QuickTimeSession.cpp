// CQuickTimeSession: start-up and shut-down of the movie toolbox, the open
// movie, and the walk over its tracks that chooses the video and the audio
// media and fills MovieProperties. Video decompression lives in
// VideoDecompression.cpp, audio extraction in AudioExtraction.cpp.
#include "decoding/QuickTimeSession.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "movie/PictureGeometry.h"

namespace {

// Start-up and shut-down of the media layer are serialised across the process:
// several sessions (one per filter object) may start or stop at the same time.
std::mutex& InitTermMutex() {
  static std::mutex mutex;
  return mutex;
}

// 64-bit products and quotients of figures the toolbox reports: wrapping
// instead of overflowing, 0 for a zero divisor.
int64_t WrappingProduct(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

int64_t WrappingShiftLeft(int64_t a, int shift) { return static_cast<int64_t>(static_cast<uint64_t>(a) << shift); }

int64_t Quotient(int64_t a, int64_t b) {
  if (b == 0) return 0;
  if (b == -1) return static_cast<int64_t>(0 - static_cast<uint64_t>(a));
  return a / b;
}

// A quotient in extended precision; a zero divisor (a time scale of 0 in a
// hostile file) gives 0 rather than an infinity that later sizes a loop.
long double FloatQuotient(long double a, long double b) { return b == 0 ? 0.0L : a / b; }

// Reads of a sample description in native byte order, 0 past its end.
int16_t DescriptionInt16(const std::vector<uint8_t>& description, size_t offset) {
  if (description.size() < offset + 2) return 0;
  int16_t value;
  std::memcpy(&value, description.data() + offset, sizeof(value));
  return value;
}

uint32_t DescriptionUInt32(const std::vector<uint8_t>& description, size_t offset) {
  if (description.size() < offset + 4) return 0;
  uint32_t value;
  std::memcpy(&value, description.data() + offset, sizeof(value));
  return value;
}

// The format code as the toolbox gives it (first character in the highest byte)
// turned around: first character in the lowest byte, as DirectShow FOURCCs.
uint32_t DescriptionFormatCode(const std::vector<uint8_t>& description) {
  const uint32_t code = DescriptionUInt32(description, 4);
  return ((code & 0xFF) << 24) | ((code & 0xFF00) << 8) | ((code >> 8) & 0xFF00) | (code >> 24);
}

// UTF-16 to UTF-8 into a buffer of `capacity` bytes with its terminator;
// false when it does not fit. Unpaired surrogates become U+FFFD.
bool WideToUtf8(const WCHAR* text, char* out, size_t capacity) {
  size_t used = 0;
  auto put = [&](uint32_t c) {
    uint8_t bytes[4];
    size_t n;
    if (c < 0x80) {
      bytes[0] = static_cast<uint8_t>(c);
      n = 1;
    } else if (c < 0x800) {
      bytes[0] = static_cast<uint8_t>(0xC0 | (c >> 6));
      bytes[1] = static_cast<uint8_t>(0x80 | (c & 0x3F));
      n = 2;
    } else if (c < 0x10000) {
      bytes[0] = static_cast<uint8_t>(0xE0 | (c >> 12));
      bytes[1] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
      bytes[2] = static_cast<uint8_t>(0x80 | (c & 0x3F));
      n = 3;
    } else {
      bytes[0] = static_cast<uint8_t>(0xF0 | (c >> 18));
      bytes[1] = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F));
      bytes[2] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
      bytes[3] = static_cast<uint8_t>(0x80 | (c & 0x3F));
      n = 4;
    }
    if (used + n + 1 > capacity) return false;
    std::memcpy(out + used, bytes, n);
    used += n;
    return true;
  };
  for (size_t i = 0; text[i] != 0; ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(text[i + 1]) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (!put(c)) return false;
  }
  out[used] = 0;
  return true;
}

// Frames come as shown: a quarter turn of the track's display matrix swaps
// the stored picture's sides.
void SizeAsShown(qt::IMovieToolbox& tb, qt::Track track, MovieProperties* record) {
  qt::MatrixRecord matrix{};  // all zeros, shown as stored, if the toolbox leaves it
  tb.GetTrackMatrix(track, &matrix);
  std::array<int32_t, 9> stored;
  std::memcpy(stored.data(), matrix.matrix, sizeof matrix.matrix);
  if (PictureTurnOfMatrix(stored).transpose) std::swap(record->width, record->height);
}

}  // namespace

namespace {

// One row of CopyFrameRgb24 without vector instructions: four pixels (twelve
// bytes) at a time as three 32-bit words where the byte order allows,
//   in  r0 g0 b0 r1 | g1 b1 r2 g2 | b2 r3 g3 b3,
//   out b0 g0 r0 b1 | g1 r1 b2 g2 | r2 b3 g3 r3,
// then pixel by pixel.
void SwapRowTail(uint8_t* d, const uint8_t* s, int32_t x, int32_t width) {
  s += int64_t{x} * 3;
  d += int64_t{x} * 3;
  if constexpr (std::endian::native == std::endian::little) {
    for (; x + 4 <= width; x += 4, s += 12, d += 12) {
      uint32_t w0, w1, w2;
      std::memcpy(&w0, s, 4);
      std::memcpy(&w1, s + 4, 4);
      std::memcpy(&w2, s + 8, 4);
      const uint32_t o0 = ((w0 >> 16) & 0xFF) | (w0 & 0xFF00) | ((w0 & 0xFF) << 16) | (((w1 >> 8) & 0xFF) << 24);
      const uint32_t o1 = (w1 & 0xFF) | (((w0 >> 24) & 0xFF) << 8) | ((w2 & 0xFF) << 16) | (w1 & 0xFF000000);
      const uint32_t o2 = ((w1 >> 16) & 0xFF) | ((w2 >> 24) << 8) | (w2 & 0xFF0000) | (((w2 >> 8) & 0xFF) << 24);
      std::memcpy(d, &o0, 4);
      std::memcpy(d + 4, &o1, 4);
      std::memcpy(d + 8, &o2, 4);
    }
  }
  for (; x < width; ++x, s += 3, d += 3) {
    d[0] = s[2];
    d[1] = s[1];
    d[2] = s[0];
  }
}

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define HALVANE_COPY_SSSE3 1
// Five pixels per 16-byte load and store. Each store also writes one byte of
// the next pixel, which the next store (or the row's tail) writes properly, so
// a row's vector part stops six pixels before its end: nothing is read or
// written past the row's pixels.
__attribute__((target("ssse3"))) void SwapFrameSsse3(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height,
                                                     int64_t srcStride, int64_t dstStride) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
  for (int32_t row = 0; row < height; ++row) {
    const uint8_t* s = src + row * srcStride;
    uint8_t* d = dst + row * dstStride;
    int32_t x = 0;
    for (; x + 6 <= width; x += 5) {
      const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + int64_t{x} * 3));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + int64_t{x} * 3), _mm_shuffle_epi8(pixels, order));
    }
    SwapRowTail(d, s, x, width);
  }
}

bool HasSsse3() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}
#endif

}  // namespace

int CopyFrameRgb24(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height, int32_t srcStride) {
  if (dst == nullptr || src == nullptr) return 0;
  if (width <= 0 || height <= 0) return 1;
  const int64_t dstStride = AlignTo4(int64_t{width} * 3);
#ifdef HALVANE_COPY_SSSE3
  if (HasSsse3()) {
    SwapFrameSsse3(dst, src, width, height, srcStride, dstStride);
    return 1;
  }
#endif
  for (int32_t row = 0; row < height; ++row) {
    SwapRowTail(dst + row * dstStride, src + int64_t{row} * srcStride, 0, width);
  }
  return 1;
}

int64_t MediaTimeToReferenceTime(int64_t mediaTime, int32_t timeScale) {
  if (timeScale == 0) return 0;
  const double milliseconds = std::trunc(static_cast<double>(mediaTime) * 1000.0 / timeScale);
  // Taken as a 32-bit number of milliseconds (its low 32 bits).
  if (!(milliseconds > -9.2e18 && milliseconds < 9.2e18)) return 0;
  const int32_t whole =
      static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(milliseconds))));
  return int64_t{whole} * 10000;
}

CQuickTimeSession::CQuickTimeSession(std::unique_ptr<qt::IMovieToolbox> toolbox) : toolbox_(std::move(toolbox)) {}

CQuickTimeSession::~CQuickTimeSession() {
  CloseMovie();
  // Decoder states made without a movie (their sessions could not be created)
  // and a stray extraction.
  ReleaseDecoders();
  if (audioChunk_) {
    delete[] audioChunk_->buffer;
    audioChunk_.reset();
  }
  EndAudioExtraction();
  FreeBufferList();
  if (initialised_ != 0 && toolbox_) {
    std::lock_guard<std::mutex> lock(InitTermMutex());
    toolbox_->ExitMovies();
    toolbox_->TerminateMediaLayer();
  }
  initialised_ = 0;
}

int32_t CQuickTimeSession::InitialiseQuickTime() {
  if (initialised_ != 0) return 0;
  if (!toolbox_) return kSessionMediaLayerFailed;
  std::lock_guard<std::mutex> lock(InitTermMutex());
  if (toolbox_->InitializeMediaLayer(0) != qt::noErr) return kSessionMediaLayerFailed;
  int32_t version = 0;
  const qt::OSErr versionStatus = toolbox_->Gestalt(qt::kVersionAttribute, &version);
  if (versionStatus != qt::noErr) {
    toolbox_->TerminateMediaLayer();
    return versionStatus;
  }
  if (version < 0x07000000) {
    toolbox_->TerminateMediaLayer();
    return kSessionOldToolbox;
  }
  toolbox_->EnterMovies();
  initialised_ = 1;
  return 0;
}

int32_t CQuickTimeSession::OpenMovie(const WCHAR* path) {
  if (initialised_ == 0) {
    const int32_t status = InitialiseQuickTime();
    if (status != 0) return status;
  }
  CloseMovie();
  if (path == nullptr) return qt::paramErr;
  size_t length = 0;
  while (length < kSessionMaxPath && path[length] != 0) ++length;
  if (length >= kSessionMaxPath) return kSessionPathTooLong;

  char narrow[kSessionMaxPath];
  if (!WideToUtf8(path, narrow, sizeof(narrow))) return kSessionPathTooLong;
  int16_t fileRef = 0;
  qt::OSErr status = toolbox_->OpenMovieFile(narrow, &fileRef, 1);
  if (status != qt::noErr) return status;
  qt::Movie movie = nullptr;
  status = toolbox_->NewMovieFromFile(&movie, fileRef, 1);
  if (status != qt::noErr) {
    // The file is closed on this road too, so that its reference is not lost.
    toolbox_->CloseMovieFile(fileRef);
    if (movie != nullptr) toolbox_->DisposeMovie(movie);
    return status;
  }
  toolbox_->CloseMovieFile(fileRef);
  movie_ = movie;

  const int32_t propertiesStatus = ReadMovieProperties(&properties_);
  if (propertiesStatus != 0) return propertiesStatus;
  std::memcpy(path_, path, length * sizeof(WCHAR));
  path_[length] = 0;
  return 0;
}

void CQuickTimeSession::CloseMovie() {
  if (movie_ == nullptr) return;
  ReleaseDecoders();
  if (audioChunk_) {
    delete[] audioChunk_->buffer;
    audioChunk_.reset();
  }
  EndAudioExtraction();
  audioTrackCount_ = 0;
  videoTrackCount_ = 0;
  std::memset(path_, 0, sizeof(path_));
  waveFormat_ = WAVEFORMATEX{};
  toolbox_->DisposeMovie(movie_);
  movie_ = nullptr;
}

int32_t CQuickTimeSession::ReadMovieProperties(MovieProperties* record) {
  if (record == nullptr) return kSessionNullRecord;
  if (!toolbox_) return kSessionNotInitialised;
  qt::IMovieToolbox& tb = *toolbox_;

  const qt::TimeValue movieDuration = tb.GetMovieDuration(movie_);
  const qt::TimeValue movieScale = tb.GetMovieTimeScale(movie_);
  record->movieSeconds = static_cast<float>(FloatQuotient(movieDuration, movieScale));
  const int32_t trackCount = tb.GetMovieTrackCount(movie_);
  record->trackCount = static_cast<uint32_t>(trackCount);
  record->movieTimeScale = movieScale;
  record->firstSecondBytes = static_cast<uint32_t>(tb.GetMovieDataSize(movie_, 0, movieScale));

  audioTrackCount_ = 0;
  videoTrackCount_ = 0;
  for (int32_t index = 1; index <= trackCount; ++index) {
    qt::Track track = tb.GetMovieIndTrack(movie_, index);
    if (tb.GetTrackEnabled(track) == 0) continue;
    qt::Media media = tb.GetTrackMedia(track);
    qt::FourCharCode type = 0;
    tb.GetMediaHandlerDescription(media, &type, nullptr, nullptr);
    const bool video = type == qt::kVideoMediaType;
    if (!video && type != qt::kSoundMediaType) {
      tb.SetTrackEnabled(track, 0);
      continue;
    }
    const qt::TimeValue duration = tb.GetMediaDuration(media);
    if (duration == 0) {
      tb.SetTrackEnabled(track, 0);
      continue;
    }
    // Raw durations, each in its own media's units; a tie goes to the later track.
    int32_t& count = video ? videoTrackCount_ : audioTrackCount_;
    ++count;
    const int32_t chosenDuration = video ? record->videoDuration : record->audioDuration;
    if (count > 1 && duration < chosenDuration) continue;
    (video ? chosenVideoTrack_ : chosenAudioTrack_) = index;
    ReadMediaFigures(media, video, record);
    if (video) SizeAsShown(tb, track, record);
  }
  return 0;
}

void CQuickTimeSession::ReadMediaFigures(qt::Media media, bool video, MovieProperties* record) {
  qt::IMovieToolbox& tb = *toolbox_;
  const qt::TimeValue duration = tb.GetMediaDuration(media);
  int64_t mediaBytes = 0;
  tb.GetMediaDataSizeTime64(media, 0, duration, &mediaBytes);
  std::vector<uint8_t> description;
  try {
    description.resize(4);
  } catch (...) {
    // An empty handle: the toolbox sizes it, and an unfilled one reads as zeros.
  }
  tb.GetMediaSampleDescription(media, 1, &description);
  const qt::TimeValue timeScale = tb.GetMediaTimeScale(media);
  const uint32_t sampleCount = static_cast<uint32_t>(tb.GetMediaSampleCount(media));
  const uint32_t formatCode = DescriptionFormatCode(description);
  if (video) {
    record->width = DescriptionInt16(description, 32);
    record->height = DescriptionInt16(description, 34);
    record->videoCodec = formatCode;
    record->videoSampleCount = sampleCount;
    record->videoMedia = media;
    record->videoDuration = duration;
    record->videoTimeScale = timeScale;
    record->videoBitsPerSecond =
        static_cast<int32_t>(Quotient(WrappingShiftLeft(WrappingProduct(mediaBytes, timeScale), 3), duration));
    record->frameRate = static_cast<float>(static_cast<long double>(sampleCount) * timeScale / duration);
  } else {
    record->channels = DescriptionInt16(description, 24);
    record->bitsPerSample = DescriptionInt16(description, 26);
    record->sampleRate = DescriptionUInt32(description, 32);
    record->audioCodec = formatCode;
    record->audioSampleCount = sampleCount;
    record->audioMedia = media;
    record->audioDuration = duration;
    record->audioTimeScale = timeScale;
    record->audioBytesPerSecond = static_cast<int32_t>(Quotient(WrappingProduct(mediaBytes, timeScale), duration));
    record->audioSeconds = static_cast<float>(FloatQuotient(duration, timeScale));
    record->audioFrames = static_cast<double>(record->sampleRate) * record->audioSeconds;
  }
}

int32_t CQuickTimeSession::ChooseTrack(int32_t number, bool video) {
  if (!toolbox_ || movie_ == nullptr) return kSessionNotInitialised;
  qt::IMovieToolbox& tb = *toolbox_;
  const int32_t trackCount = tb.GetMovieTrackCount(movie_);
  if (number < 1 || number > trackCount) return qt::paramErr;
  qt::Media media = tb.GetTrackMedia(tb.GetMovieIndTrack(movie_, number));
  const qt::FourCharCode kind = video ? qt::kVideoMediaType : qt::kSoundMediaType;
  if (MediaKind(media) != kind || tb.GetMediaDuration(media) == 0) return qt::paramErr;
  // The toolbox decodes and extracts the enabled track of a kind: this one alone.
  for (int32_t index = 1; index <= trackCount; ++index) {
    qt::Track track = tb.GetMovieIndTrack(movie_, index);
    if (MediaKind(tb.GetTrackMedia(track)) == kind) tb.SetTrackEnabled(track, index == number ? 1 : 0);
  }
  (video ? chosenVideoTrack_ : chosenAudioTrack_) = number;
  ReadMediaFigures(media, video, &properties_);
  if (video) SizeAsShown(tb, tb.GetMovieIndTrack(movie_, number), &properties_);
  return 0;
}

qt::FourCharCode CQuickTimeSession::MediaKind(qt::Media media) {
  qt::FourCharCode type = 0;
  toolbox_->GetMediaHandlerDescription(media, &type, nullptr, nullptr);
  return type;
}

void CQuickTimeSession::GetMovieBoxSize(int32_t* width, int32_t* height) {
  qt::Rect box{0, 0, 0, 0};
  if (toolbox_) toolbox_->GetMovieBox(movie_, &box);
  if (width != nullptr) *width = int32_t{box.right} - box.left;
  if (height != nullptr) *height = int32_t{box.bottom} - box.top;
}

int64_t CQuickTimeSession::GetFrameBytes() const {
  // A picture size that is not positive (a hostile description) has no frame.
  if (properties_.width <= 0 || properties_.height <= 0) return 0;
  return AlignTo4(int64_t{properties_.width} * 3) * properties_.height;
}

int64_t CQuickTimeSession::GetVideoDisplayStart() {
  return toolbox_ ? toolbox_->GetMediaDisplayStartTime(properties_.videoMedia) : 0;
}

int64_t CQuickTimeSession::GetAudioDisplayStart() {
  return toolbox_ ? toolbox_->GetMediaDisplayStartTime(properties_.audioMedia) : 0;
}

uint8_t CQuickTimeSession::AreVideoFramesOutOfOrder() {
  return toolbox_ ? static_cast<uint8_t>(toolbox_->MediaContainsDisplayOffsets(properties_.videoMedia) & 0xFF) : 0;
}
