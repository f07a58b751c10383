#include "tests/support/ScriptedToolbox.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace scripted {

namespace {

void PutNative16(std::vector<uint8_t>* bytes, size_t offset, int16_t value) {
  std::memcpy(bytes->data() + offset, &value, sizeof(value));
}

void PutNative32(std::vector<uint8_t>* bytes, size_t offset, uint32_t value) {
  std::memcpy(bytes->data() + offset, &value, sizeof(value));
}

constexpr qt::FourCharCode kAudioClass = qt::kQTPropertyClass_MovieAudioExtraction_Audio;
constexpr qt::FourCharCode kMovieClass = qt::kQTPropertyClass_MovieAudioExtraction_Movie;
constexpr qt::FourCharCode kLayout = qt::kQTMovieAudioExtractionAudioPropertyID_AudioChannelLayout;
constexpr qt::FourCharCode kDescription = qt::kQTMovieAudioExtractionAudioPropertyID_AudioStreamBasicDescription;
constexpr qt::FourCharCode kCurrentTime = qt::kQTMovieAudioExtractionMoviePropertyID_CurrentTime;
constexpr uint32_t kLayoutTag51 = (121u << 16) | 6;

}  // namespace

struct ScriptedToolbox::MediaState {
  Media script;
  std::vector<int64_t> decodeTimes;  // of each sample
};

struct ScriptedToolbox::TrackState {
  bool enabled = true;
  MediaState media;
};

struct ScriptedToolbox::MovieState {
  Movie script;
  std::vector<TrackState> tracks;
};

struct ScriptedToolbox::SessionState {
  MediaState* media = nullptr;
  qt::DecompressionOptions options;
  qt::PixelBufferAttributes attributes;
  qt::TrackingCallbackRecord tracking;
  bool released = false;
  struct Held {
    int64_t sampleNumber = 0;
    int64_t displayTime = 0;
    bool hasTime = false;
    qt::FrameTime time;
    void* source = nullptr;  // still to be released (held sources only)
  };
  std::vector<Held> held;
};

struct ScriptedToolbox::ExtractionState {
  bool ended = false;
  qt::AudioStreamBasicDescription description{};
  uint32_t layoutTag = 0;
  int64_t position = 0;
};

struct ScriptedToolbox::Picture {
  int32_t width = 0;
  int32_t height = 0;
  int32_t bytesPerRow = 0;
  std::vector<uint8_t> pixels;
};

std::vector<uint8_t> ImageDescription(qt::FourCharCode format, int16_t width, int16_t height) {
  std::vector<uint8_t> bytes(qt::kImageDescriptionSize, 0);
  PutNative32(&bytes, 0, static_cast<uint32_t>(qt::kImageDescriptionSize));
  PutNative32(&bytes, 4, format);
  PutNative16(&bytes, 32, width);
  PutNative16(&bytes, 34, height);
  PutNative16(&bytes, 82, 24);  // depth
  PutNative16(&bytes, 84, -1);  // no colour table
  return bytes;
}

std::vector<uint8_t> SoundDescription(qt::FourCharCode format, int16_t channels, int16_t sampleSize,
                                      uint32_t rateFixed16) {
  std::vector<uint8_t> bytes(qt::kSoundDescriptionSize, 0);
  PutNative32(&bytes, 0, static_cast<uint32_t>(qt::kSoundDescriptionSize));
  PutNative32(&bytes, 4, format);
  PutNative16(&bytes, 24, channels);
  PutNative16(&bytes, 26, sampleSize);
  PutNative32(&bytes, 32, rateFixed16);
  return bytes;
}

std::vector<Shown> DisplayOrder(const Media& media) {
  std::vector<Shown> shown;
  int64_t decodeTime = 0;
  for (size_t i = 0; i < media.samples.size(); ++i) {
    shown.push_back({int64_t(i) + 1, decodeTime + media.samples[i].displayOffset, media.samples[i].decodeDuration});
    decodeTime += media.samples[i].decodeDuration;
  }
  std::stable_sort(shown.begin(), shown.end(), [](const Shown& a, const Shown& b) { return a.time < b.time; });
  return shown;
}

Media VideoMedia(int frames, int64_t frameDuration, qt::TimeValue timeScale, int16_t width, int16_t height,
                 int syncEvery) {
  Media media;
  media.type = qt::kVideoMediaType;
  media.timeScale = timeScale;
  media.duration = static_cast<qt::TimeValue>(frames * frameDuration);
  media.description = ImageDescription(qt::MakeFourCharCode('a', 'v', 'c', '1'), width, height);
  for (int i = 0; i < frames; ++i) {
    Sample sample;
    sample.decodeDuration = frameDuration;
    sample.sync = syncEvery <= 1 || i % syncEvery == 0;
    sample.size = 16 + i % 5;
    media.samples.push_back(sample);
    media.dataBytes += sample.size;
  }
  return media;
}

Media SoundMedia(qt::TimeValue duration, qt::TimeValue timeScale, int16_t channels, uint32_t rateHz) {
  Media media;
  media.type = qt::kSoundMediaType;
  media.timeScale = timeScale;
  media.duration = duration;
  media.description = SoundDescription(qt::MakeFourCharCode('m', 'p', '4', 'a'), channels, 16, rateHz << 16);
  Sample sample;
  sample.decodeDuration = duration;
  media.samples.push_back(sample);
  media.dataBytes = 1000;
  return media;
}

Media OtherMedia(qt::TimeValue duration, qt::TimeValue timeScale) {
  Media media;
  media.type = qt::MakeFourCharCode('t', 'e', 'x', 't');
  media.duration = duration;
  media.timeScale = timeScale;
  return media;
}

void Reorder(Media* media, const std::vector<int>& displayPattern, int depth) {
  if (displayPattern.empty()) return;
  const size_t count = media->samples.size();
  std::vector<int64_t> slots(count);
  for (size_t i = 0; i < count; ++i) {
    const size_t group = i / displayPattern.size();
    int64_t slot = static_cast<int64_t>(group * displayPattern.size()) + displayPattern[i % displayPattern.size()];
    // A last, incomplete group keeps its samples in order.
    if ((group + 1) * displayPattern.size() > count) slot = static_cast<int64_t>(i);
    slots[i] = slot;
  }
  int64_t shift = 0;
  for (size_t i = 0; i < count; ++i) shift = std::max<int64_t>(shift, static_cast<int64_t>(i) - slots[i]);
  int64_t decodeTime = 0;
  int64_t smallest = INT64_MAX;
  for (size_t i = 0; i < count; ++i) {
    Sample& sample = media->samples[i];
    const int64_t frameDuration = sample.decodeDuration;
    sample.displayOffset = (slots[i] - static_cast<int64_t>(i) + shift) * frameDuration;
    smallest = std::min(smallest, decodeTime + sample.displayOffset);
    decodeTime += frameDuration;
  }
  media->displayStart = count > 0 ? smallest : 0;
  media->outOfOrder = true;
  media->reorderDepth = depth;
}

ScriptedToolbox::ScriptedToolbox() = default;
ScriptedToolbox::ScriptedToolbox(Movie movie) : script_(std::move(movie)) {}
ScriptedToolbox::~ScriptedToolbox() {
  if (whenDestroyed_) whenDestroyed_(*this);
}

void ScriptedToolbox::PixelOf(int64_t sampleNumber, int32_t x, int32_t y, uint8_t rgb[3]) {
  rgb[0] = static_cast<uint8_t>(sampleNumber);
  rgb[1] = static_cast<uint8_t>(x * 7 + y);
  rgb[2] = static_cast<uint8_t>(y * 13 + x + 1);
}

std::vector<uint8_t> ScriptedToolbox::ExpectedFrame(int64_t sampleNumber, int32_t width, int32_t height,
                                                    uint8_t padding) {
  const size_t stride = (static_cast<size_t>(width) * 3 + 3) & ~size_t{3};
  std::vector<uint8_t> frame(stride * static_cast<size_t>(height), padding);
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      uint8_t rgb[3];
      PixelOf(sampleNumber, x, y, rgb);
      uint8_t* d = frame.data() + y * stride + x * 3;
      d[0] = rgb[2];
      d[1] = rgb[1];
      d[2] = rgb[0];
    }
  }
  return frame;
}

int16_t ScriptedToolbox::SampleValue(int64_t frame, uint32_t channel) {
  return static_cast<int16_t>(static_cast<uint16_t>(frame * 3 + channel * 1000 + 1));
}

std::vector<uint8_t> ScriptedToolbox::GetSampleBytes(int64_t sampleNumber, int64_t size) {
  std::vector<uint8_t> bytes(static_cast<size_t>(std::max<int64_t>(size, 0)));
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = i < 4 ? static_cast<uint8_t>(static_cast<uint32_t>(sampleNumber) >> (8 * i))
                     : static_cast<uint8_t>(sampleNumber * 7 + static_cast<int64_t>(i));
  }
  return bytes;
}

void ScriptedToolbox::Note(const char* call) const { log_.emplace_back(call); }

std::vector<std::string> ScriptedToolbox::Log() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return log_;
}

size_t ScriptedToolbox::CountOf(const std::string& call) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return static_cast<size_t>(std::count(log_.begin(), log_.end(), call));
}

#define SCRIPTED_COPY(method, member)                                 \
  decltype(ScriptedToolbox::member) ScriptedToolbox::method() const { \
    std::lock_guard<std::recursive_mutex> lock(mutex_);               \
    return member;                                                    \
  }
SCRIPTED_COPY(OpenedPaths, openedPaths_)
SCRIPTED_COPY(NewMovieFlags, newMovieFlags_)
SCRIPTED_COPY(OpenPermissions, openPermissions_)
SCRIPTED_COPY(SessionsCreated, sessionsCreated_)
SCRIPTED_COPY(Decodes, decodes_)
SCRIPTED_COPY(LayoutTagsSet, layoutTags_)
SCRIPTED_COPY(LayoutSetSizes, layoutSizes_)
SCRIPTED_COPY(DescriptionsWritten, descriptionsWritten_)
SCRIPTED_COPY(TimesSet, timesSet_)
SCRIPTED_COPY(FillRequests, fillRequests_)
SCRIPTED_COPY(MovieDataSizeQueries, movieDataSizeQueries_)
#undef SCRIPTED_COPY

bool ScriptedToolbox::TrackEnabled(int32_t index) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!movie_ || index < 1 || static_cast<size_t>(index) > movie_->tracks.size()) return false;
  return movie_->tracks[static_cast<size_t>(index) - 1].enabled;
}

int ScriptedToolbox::LockBalance() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return lockBalance_;
}

int ScriptedToolbox::LiveSessions() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return static_cast<int>(
      std::count_if(sessions_.begin(), sessions_.end(), [](const auto& s) { return !s->released; }));
}

int ScriptedToolbox::HeldFrames() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  size_t held = 0;
  for (const auto& s : sessions_) held += s->held.size();
  return static_cast<int>(held);
}

int64_t ScriptedToolbox::AudioPosition() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (const auto& e : extractions_) {
    if (!e->ended) return e->position;
  }
  return -1;
}

ScriptedToolbox::MediaState* ScriptedToolbox::MediaOf(qt::Media media) const {
  if (media == nullptr || !movie_) return nullptr;
  for (auto& track : movie_->tracks) {
    if (reinterpret_cast<qt::Media>(&track.media) == media) return &track.media;
  }
  return nullptr;
}

ScriptedToolbox::TrackState* ScriptedToolbox::TrackOf(qt::Track track) const {
  if (track == nullptr || !movie_) return nullptr;
  for (auto& state : movie_->tracks) {
    if (reinterpret_cast<qt::Track>(&state) == track) return &state;
  }
  return nullptr;
}

ScriptedToolbox::SessionState* ScriptedToolbox::SessionOf(qt::DecompressionSession session) const {
  for (const auto& state : sessions_) {
    if (reinterpret_cast<qt::DecompressionSession>(state.get()) == session && !state->released) return state.get();
  }
  return nullptr;
}

ScriptedToolbox::ExtractionState* ScriptedToolbox::ExtractionOf(qt::MovieAudioExtraction extraction) const {
  for (const auto& state : extractions_) {
    if (reinterpret_cast<qt::MovieAudioExtraction>(state.get()) == extraction && !state->ended) return state.get();
  }
  return nullptr;
}

const Sample* ScriptedToolbox::SampleOf(const MediaState& media, int64_t sampleNumber) const {
  if (sampleNumber < 1 || static_cast<size_t>(sampleNumber) > media.script.samples.size()) return nullptr;
  return &media.script.samples[static_cast<size_t>(sampleNumber) - 1];
}

// --- start-up and the movie ---

qt::OSErr ScriptedToolbox::InitializeMediaLayer(uint32_t) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Note("InitializeMediaLayer");
  return faults_.initializeStatus;
}

void ScriptedToolbox::TerminateMediaLayer() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Note("TerminateMediaLayer");
}

qt::OSErr ScriptedToolbox::Gestalt(qt::FourCharCode selector, int32_t* response) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Note("Gestalt");
  if (faults_.gestaltStatus != 0) return faults_.gestaltStatus;
  if (selector != qt::kVersionAttribute || response == nullptr) return qt::paramErr;
  *response = faults_.version;
  return qt::noErr;
}

qt::OSErr ScriptedToolbox::EnterMovies() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Note("EnterMovies");
  return qt::noErr;
}

void ScriptedToolbox::ExitMovies() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Note("ExitMovies");
}

qt::OSErr ScriptedToolbox::OpenMovieFile(const char* path, int16_t* fileRef, int8_t permission) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Note("OpenMovieFile");
  openedPaths_.emplace_back(path != nullptr ? path : "");
  openPermissions_.push_back(permission);
  if (faults_.openStatus != 0) return faults_.openStatus;
  if (path == nullptr || fileRef == nullptr) return qt::paramErr;
  *fileRef = 7;
  return qt::noErr;
}

qt::OSErr ScriptedToolbox::NewMovieFromFile(qt::Movie* movie, int16_t fileRef, uint16_t flags) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Note("NewMovieFromFile");
  newMovieFlags_.push_back(flags);
  if (faults_.newMovieStatus != 0) return faults_.newMovieStatus;
  if (movie == nullptr || fileRef != 7) return qt::paramErr;
  auto state = std::make_unique<MovieState>();
  state->script = script_;
  for (const Track& track : script_.tracks) {
    TrackState t;
    t.enabled = track.enabled;
    t.media.script = track.media;
    int64_t time = 0;
    for (const Sample& sample : track.media.samples) {
      t.media.decodeTimes.push_back(time);
      time += sample.decodeDuration;
    }
    state->tracks.push_back(std::move(t));
  }
  movie_ = std::move(state);
  *movie = reinterpret_cast<qt::Movie>(movie_.get());
  return qt::noErr;
}

qt::OSErr ScriptedToolbox::CloseMovieFile(int16_t fileRef) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Note("CloseMovieFile");
  return fileRef == 7 ? qt::noErr : qt::paramErr;
}

void ScriptedToolbox::DisposeMovie(qt::Movie movie) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Note("DisposeMovie");
  if (movie_ && reinterpret_cast<qt::Movie>(movie_.get()) == movie) movie_.reset();
}

void ScriptedToolbox::GetMovieBox(qt::Movie movie, qt::Rect* box) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Note("GetMovieBox");
  if (box == nullptr) return;
  *box = movie_ && movie != nullptr ? movie_->script.box : qt::Rect{0, 0, 0, 0};
}

qt::TimeValue ScriptedToolbox::GetMovieDuration(qt::Movie movie) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Note("GetMovieDuration");
  return movie_ && movie != nullptr ? movie_->script.duration : 0;
}

qt::TimeValue ScriptedToolbox::GetMovieTimeScale(qt::Movie movie) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Note("GetMovieTimeScale");
  return movie_ && movie != nullptr ? movie_->script.timeScale : 0;
}

int32_t ScriptedToolbox::GetMovieTrackCount(qt::Movie movie) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Note("GetMovieTrackCount");
  return movie_ && movie != nullptr ? static_cast<int32_t>(movie_->tracks.size()) : 0;
}

int32_t ScriptedToolbox::GetMovieDataSize(qt::Movie movie, qt::TimeValue start, qt::TimeValue duration) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Note("GetMovieDataSize");
  movieDataSizeQueries_.emplace_back(start, duration);
  return movie_ && movie != nullptr ? movie_->script.dataSize : 0;
}

qt::Track ScriptedToolbox::GetMovieIndTrack(qt::Movie movie, int32_t index) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Note("GetMovieIndTrack");
  if (!movie_ || movie == nullptr || index < 1 || static_cast<size_t>(index) > movie_->tracks.size()) return nullptr;
  return reinterpret_cast<qt::Track>(&movie_->tracks[static_cast<size_t>(index) - 1]);
}

qt::Media ScriptedToolbox::GetTrackMedia(qt::Track track) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Note("GetTrackMedia");
  TrackState* state = TrackOf(track);
  return state != nullptr ? reinterpret_cast<qt::Media>(&state->media) : nullptr;
}

uint8_t ScriptedToolbox::GetTrackEnabled(qt::Track track) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Note("GetTrackEnabled");
  TrackState* state = TrackOf(track);
  return state != nullptr && state->enabled ? 1 : 0;
}

void ScriptedToolbox::SetTrackEnabled(qt::Track track, uint8_t enabled) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Note("SetTrackEnabled");
  if (TrackState* state = TrackOf(track)) state->enabled = enabled != 0;
}

void ScriptedToolbox::GetTrackMatrix(qt::Track track, qt::MatrixRecord* matrix) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Note("GetTrackMatrix");
  if (matrix != nullptr && TrackOf(track) != nullptr) *matrix = movie_->script.matrix;
}

void ScriptedToolbox::GetMediaHandlerDescription(qt::Media media, qt::FourCharCode* mediaType, void*, void*) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Note("GetMediaHandlerDescription");
  if (mediaType == nullptr) return;
  const MediaState* state = MediaOf(media);
  *mediaType = state != nullptr ? state->script.type : 0;
}

qt::TimeValue ScriptedToolbox::GetMediaDuration(qt::Media media) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Note("GetMediaDuration");
  const MediaState* state = MediaOf(media);
  return state != nullptr ? state->script.duration : 0;
}

qt::TimeValue ScriptedToolbox::GetMediaTimeScale(qt::Media media) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Note("GetMediaTimeScale");
  const MediaState* state = MediaOf(media);
  return state != nullptr ? state->script.timeScale : 0;
}

int32_t ScriptedToolbox::GetMediaSampleCount(qt::Media media) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Note("GetMediaSampleCount");
  const MediaState* state = MediaOf(media);
  if (state == nullptr) return 0;
  return state->script.sampleCount >= 0 ? state->script.sampleCount
                                        : static_cast<int32_t>(state->script.samples.size());
}

qt::OSErr ScriptedToolbox::GetMediaDataSizeTime64(qt::Media media, qt::TimeValue64, qt::TimeValue64, int64_t* size) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Note("GetMediaDataSizeTime64");
  const MediaState* state = MediaOf(media);
  if (state == nullptr || size == nullptr) return qt::invalidMedia;
  *size = state->script.dataBytes;
  return qt::noErr;
}

void ScriptedToolbox::GetMediaSampleDescription(qt::Media media, int32_t index, qt::Handle description) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Note("GetMediaSampleDescription");
  if (description == nullptr) return;
  const MediaState* state = MediaOf(media);
  if (state == nullptr || index != 1) {
    description->clear();
    return;
  }
  *description = state->script.description;
}

qt::TimeValue64 ScriptedToolbox::GetMediaDisplayStartTime(qt::Media media) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Note("GetMediaDisplayStartTime");
  const MediaState* state = MediaOf(media);
  return state != nullptr ? state->script.displayStart : 0;
}

uint8_t ScriptedToolbox::MediaContainsDisplayOffsets(qt::Media media) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Note("MediaContainsDisplayOffsets");
  const MediaState* state = MediaOf(media);
  return state != nullptr && state->script.outOfOrder ? 1 : 0;
}

// --- samples ---

void ScriptedToolbox::SampleNumToMediaDecodeTime(qt::Media media, qt::TimeValue64 sampleNumber,
                                                 qt::TimeValue64* decodeTime, qt::TimeValue64* decodeDuration) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Note("SampleNumToMediaDecodeTime");
  const MediaState* state = MediaOf(media);
  const Sample* sample = state != nullptr ? SampleOf(*state, sampleNumber) : nullptr;
  if (decodeTime != nullptr) *decodeTime = sample != nullptr ? state->decodeTimes[sampleNumber - 1] : 0;
  if (decodeDuration != nullptr) *decodeDuration = sample != nullptr ? sample->decodeDuration : 0;
}

void ScriptedToolbox::SampleNumToMediaDisplayTime(qt::Media media, qt::TimeValue64 sampleNumber,
                                                  qt::TimeValue64* displayTime, qt::TimeValue64* displayDuration) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Note("SampleNumToMediaDisplayTime");
  const MediaState* state = MediaOf(media);
  const Sample* sample = state != nullptr ? SampleOf(*state, sampleNumber) : nullptr;
  if (displayTime != nullptr) {
    *displayTime = sample != nullptr ? state->decodeTimes[sampleNumber - 1] + sample->displayOffset : 0;
  }
  if (displayDuration != nullptr) *displayDuration = sample != nullptr ? sample->decodeDuration : 0;
}

qt::TimeValue64 ScriptedToolbox::MediaDisplayTimeToSampleNum(qt::Media media, qt::TimeValue64 displayTime) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Note("MediaDisplayTimeToSampleNum");
  const MediaState* state = MediaOf(media);
  if (state == nullptr || state->script.samples.empty()) return 0;
  size_t first = 0;
  size_t last = 0;
  for (size_t i = 0; i < state->script.samples.size(); ++i) {
    const Sample& sample = state->script.samples[i];
    const int64_t start = state->decodeTimes[i] + sample.displayOffset;
    if (displayTime >= start && displayTime < start + sample.decodeDuration) return static_cast<qt::TimeValue64>(i + 1);
    const auto startOf = [&](size_t k) { return state->decodeTimes[k] + state->script.samples[k].displayOffset; };
    if (start < startOf(first)) first = i;
    if (start > startOf(last)) last = i;
  }
  const int64_t firstStart = state->decodeTimes[first] + state->script.samples[first].displayOffset;
  return static_cast<qt::TimeValue64>((displayTime < firstStart ? first : last) + 1);
}

qt::TimeValue64 ScriptedToolbox::GetMediaPreviousSyncSampleNum(qt::Media media, qt::TimeValue64 sampleNumber) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Note("GetMediaPreviousSyncSampleNum");
  const MediaState* state = MediaOf(media);
  if (state == nullptr || state->script.samples.empty()) return 1;
  int64_t n = std::clamp<int64_t>(sampleNumber, 1, static_cast<int64_t>(state->script.samples.size()));
  for (; n >= 1; --n) {
    if (state->script.samples[static_cast<size_t>(n) - 1].sync) return n;
  }
  return 1;
}

qt::OSErr ScriptedToolbox::GetMediaSample2(qt::Media media, uint8_t* buffer, int64_t capacity, int64_t* size,
                                           qt::TimeValue64 decodeTime, uint32_t* sampleFlags) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Note("GetMediaSample2");
  const MediaState* state = MediaOf(media);
  if (state == nullptr) return qt::invalidMedia;
  for (size_t i = 0; i < state->script.samples.size(); ++i) {
    const Sample& sample = state->script.samples[i];
    if (decodeTime < state->decodeTimes[i] || decodeTime >= state->decodeTimes[i] + sample.decodeDuration) continue;
    if (sample.readStatus != 0) return sample.readStatus;
    if (sampleFlags != nullptr) *sampleFlags = sample.sync ? 0 : qt::mediaSampleNotSync;
    if (size != nullptr) *size = sample.size;
    if (buffer == nullptr) return qt::noErr;
    if (capacity < sample.size) return qt::paramErr;
    const std::vector<uint8_t> bytes = GetSampleBytes(static_cast<int64_t>(i + 1), sample.size);
    std::copy(bytes.begin(), bytes.end(), buffer);
    return qt::noErr;
  }
  return qt::paramErr;
}

// --- decompression ---

qt::OSStatus ScriptedToolbox::CreateDecompressionSession(qt::Media media, qt::Handle imageDescription,
                                                         const qt::DecompressionOptions* options,
                                                         const qt::PixelBufferAttributes* attributes,
                                                         const qt::TrackingCallbackRecord* tracking,
                                                         qt::DecompressionSession* session) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Note("CreateDecompressionSession");
  SessionCreation creation;
  if (options != nullptr) creation.options = *options;
  if (attributes != nullptr) creation.attributes = *attributes;
  creation.descriptionBytes = imageDescription != nullptr ? imageDescription->size() : 0;
  sessionsCreated_.push_back(creation);
  if (session == nullptr) return qt::paramErr;
  *session = nullptr;
  if (faults_.createSessionStatus != 0) return faults_.createSessionStatus;
  MediaState* state = MediaOf(media);
  if (state == nullptr || state->script.type != qt::kVideoMediaType || imageDescription == nullptr ||
      attributes == nullptr || tracking == nullptr || tracking->callback == nullptr) {
    return qt::paramErr;
  }
  auto created = std::make_unique<SessionState>();
  created->media = state;
  created->options = creation.options;
  created->attributes = *attributes;
  created->tracking = *tracking;
  *session = reinterpret_cast<qt::DecompressionSession>(created.get());
  sessions_.push_back(std::move(created));
  return qt::noErr;
}

void ScriptedToolbox::Emit(SessionState& session, size_t heldIndex, uint32_t extraFlags) {
  const SessionState::Held frame = session.held[heldIndex];
  session.held.erase(session.held.begin() + static_cast<std::ptrdiff_t>(heldIndex));
  Picture picture;
  picture.width = faults_.pictureWidth != 0 ? faults_.pictureWidth : session.attributes.width;
  picture.height = faults_.pictureHeight != 0 ? faults_.pictureHeight : session.attributes.height;
  picture.bytesPerRow = picture.width * 3 + faults_.extraRowBytes;
  picture.pixels.assign(
      static_cast<size_t>(std::max(picture.bytesPerRow, 0)) * static_cast<size_t>(std::max(picture.height, 0)), 0xEE);
  for (int32_t y = 0; y < picture.height; ++y) {
    for (int32_t x = 0; x < picture.width; ++x) {
      PixelOf(frame.sampleNumber, x, y, picture.pixels.data() + y * picture.bytesPerRow + x * 3);
    }
  }
  uint32_t flags = qt::kICMDecompressionTracking_EmittingFrame | extraFlags;
  if (frame.source != nullptr) flags |= qt::kICMDecompressionTracking_ReleaseSourceData;
  session.tracking.callback(session.tracking.context, 0, flags, reinterpret_cast<qt::PixelBuffer>(&picture),
                            frame.hasTime ? &frame.time : nullptr, frame.source);
}

qt::OSStatus ScriptedToolbox::DecompressionSessionDecodeFrame(qt::DecompressionSession session, const uint8_t* data,
                                                              int64_t size, const qt::FrameTime* frameTime,
                                                              void* sourceContext) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Note("DecompressionSessionDecodeFrame");
  DecodeCall call;
  call.size = size;
  if (data != nullptr && size >= 4) {
    call.sampleNumber = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24);
  }
  call.hasTime = frameTime != nullptr;
  if (frameTime != nullptr) call.frameTime = *frameTime;
  decodes_.push_back(call);

  SessionState* state = SessionOf(session);
  if (state == nullptr) return qt::paramErr;
  const MediaState* media = MediaOf(reinterpret_cast<qt::Media>(state->media));
  const Sample* sample = media != nullptr ? SampleOf(*media, call.sampleNumber) : nullptr;
  if (sample == nullptr) return qt::codecBadDataErr;
  if (sample->throwOnDecode) throw std::runtime_error("scripted decoder failure");
  if (sample->decodeStatus != 0) return sample->decodeStatus;

  SessionState::Held frame;
  frame.sampleNumber = call.sampleNumber;
  frame.displayTime = media->decodeTimes[call.sampleNumber - 1] + sample->displayOffset;
  frame.hasTime = call.hasTime;
  frame.time = call.frameTime;
  if (faults_.holdSources) {
    frame.source = sourceContext;
  } else {
    state->tracking.callback(state->tracking.context, 0, qt::kICMDecompressionTracking_ReleaseSourceData, nullptr,
                             nullptr, sourceContext);
  }
  state->held.push_back(frame);
  const size_t depth =
      state->options.allowFrameDelay ? static_cast<size_t>(std::max(media->script.reorderDepth, 0)) : 0;
  if (state->held.size() > depth) {
    size_t earliest = 0;
    for (size_t i = 1; i < state->held.size(); ++i) {
      if (state->held[i].displayTime < state->held[earliest].displayTime) earliest = i;
    }
    // Without frame delay the frame is the sample's own (the only one held).
    Emit(*state, depth == 0 ? state->held.size() - 1 : earliest, 0);
  }
  return qt::noErr;
}

qt::OSStatus ScriptedToolbox::DecompressionSessionDrainFrame(qt::DecompressionSession session) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Note("DecompressionSessionDrainFrame");
  SessionState* state = SessionOf(session);
  if (state == nullptr) return qt::paramErr;
  if (state->held.empty()) return 3;
  size_t earliest = 0;
  for (size_t i = 1; i < state->held.size(); ++i) {
    if (state->held[i].displayTime < state->held[earliest].displayTime) earliest = i;
  }
  Emit(*state, earliest, 0);
  return qt::noErr;
}

qt::OSStatus ScriptedToolbox::DecompressionSessionReset(qt::DecompressionSession session) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Note("DecompressionSessionReset");
  SessionState* state = SessionOf(session);
  if (state == nullptr) return qt::paramErr;
  for (const auto& frame : state->held) {
    if (frame.source != nullptr) {
      state->tracking.callback(state->tracking.context, 0, qt::kICMDecompressionTracking_ReleaseSourceData, nullptr,
                               nullptr, frame.source);
    }
  }
  state->held.clear();
  return qt::noErr;
}

void ScriptedToolbox::ReleaseDecompressionSession(qt::DecompressionSession session) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Note("ReleaseDecompressionSession");
  // Held frames are dropped without a word: the session's sample buffers are
  // its own to free.
  if (SessionState* state = SessionOf(session)) {
    state->held.clear();
    state->released = true;
  }
}

int32_t ScriptedToolbox::PixelBufferGetWidth(qt::PixelBuffer buffer) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return buffer != nullptr ? reinterpret_cast<Picture*>(buffer)->width : 0;
}

int32_t ScriptedToolbox::PixelBufferGetHeight(qt::PixelBuffer buffer) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return buffer != nullptr ? reinterpret_cast<Picture*>(buffer)->height : 0;
}

int32_t ScriptedToolbox::PixelBufferGetBytesPerRow(qt::PixelBuffer buffer) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return buffer != nullptr ? reinterpret_cast<Picture*>(buffer)->bytesPerRow : 0;
}

qt::OSStatus ScriptedToolbox::PixelBufferLockBaseAddress(qt::PixelBuffer buffer, uint32_t) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (buffer == nullptr) return qt::paramErr;
  ++lockBalance_;
  return qt::noErr;
}

void* ScriptedToolbox::PixelBufferGetBaseAddress(qt::PixelBuffer buffer) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return buffer != nullptr ? reinterpret_cast<Picture*>(buffer)->pixels.data() : nullptr;
}

qt::OSStatus ScriptedToolbox::PixelBufferUnlockBaseAddress(qt::PixelBuffer buffer, uint32_t) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (buffer == nullptr) return qt::paramErr;
  --lockBalance_;
  return qt::noErr;
}

// --- audio extraction ---

qt::OSStatus ScriptedToolbox::MovieAudioExtractionBegin(qt::Movie movie, uint32_t,
                                                        qt::MovieAudioExtraction* extraction) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Note("MovieAudioExtractionBegin");
  if (extraction == nullptr) return qt::paramErr;
  *extraction = nullptr;
  if (faults_.beginStatus != 0) return faults_.beginStatus;
  if (!movie_ || reinterpret_cast<qt::Movie>(movie_.get()) != movie) return qt::invalidMovie;
  const Audio& audio = movie_->script.audio;
  auto state = std::make_unique<ExtractionState>();
  state->description.mSampleRate = faults_.descriptionRate != 0 ? faults_.descriptionRate : audio.rate;
  state->description.mFormatID = qt::kAudioFormatLinearPCM;
  state->description.mFormatFlags =
      qt::kAudioFormatFlagIsFloat | qt::kAudioFormatFlagIsPacked | qt::kAudioFormatFlagIsNonInterleaved;
  state->description.mBytesPerPacket = 4;
  state->description.mFramesPerPacket = 1;
  state->description.mBytesPerFrame = 4;
  state->description.mChannelsPerFrame = audio.channels;
  state->description.mBitsPerChannel = 32;
  state->layoutTag = audio.channels == 1   ? qt::kAudioChannelLayoutTag_Mono
                     : audio.channels == 2 ? qt::kAudioChannelLayoutTag_Stereo
                                           : kLayoutTag51;
  *extraction = reinterpret_cast<qt::MovieAudioExtraction>(state.get());
  extractions_.push_back(std::move(state));
  return qt::noErr;
}

qt::OSStatus ScriptedToolbox::MovieAudioExtractionEnd(qt::MovieAudioExtraction extraction) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Note("MovieAudioExtractionEnd");
  ExtractionState* state = ExtractionOf(extraction);
  if (state == nullptr) return qt::paramErr;
  state->ended = true;
  return qt::noErr;
}

qt::OSStatus ScriptedToolbox::MovieAudioExtractionGetPropertyInfo(qt::MovieAudioExtraction extraction,
                                                                  qt::FourCharCode propClass, qt::FourCharCode propID,
                                                                  uint32_t* size) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Note("MovieAudioExtractionGetPropertyInfo");
  ExtractionState* state = ExtractionOf(extraction);
  if (state == nullptr || size == nullptr) return qt::paramErr;
  if (propClass == kAudioClass && propID == kLayout) {
    if (faults_.layoutInfoStatus != 0) return faults_.layoutInfoStatus;
    *size = static_cast<uint32_t>(sizeof(qt::AudioChannelLayout) + 20 * state->description.mChannelsPerFrame);
    return qt::noErr;
  }
  if (propClass == kAudioClass && propID == kDescription) {
    *size = sizeof(qt::AudioStreamBasicDescription);
    return qt::noErr;
  }
  if (propClass == kMovieClass && propID == kCurrentTime) {
    *size = sizeof(qt::TimeRecord);
    return qt::noErr;
  }
  return qt::paramErr;
}

qt::OSStatus ScriptedToolbox::MovieAudioExtractionGetProperty(qt::MovieAudioExtraction extraction,
                                                              qt::FourCharCode propClass, qt::FourCharCode propID,
                                                              uint32_t size, void* value, uint32_t* sizeUsed) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Note("MovieAudioExtractionGetProperty");
  ExtractionState* state = ExtractionOf(extraction);
  if (state == nullptr || value == nullptr) return qt::paramErr;
  if (propClass == kAudioClass && propID == kLayout) {
    if (faults_.layoutGetStatus != 0) return faults_.layoutGetStatus;
    if (size < sizeof(qt::AudioChannelLayout)) return qt::paramErr;
    std::memset(value, 0, size);
    qt::AudioChannelLayout head{state->layoutTag, 0, 0};
    std::memcpy(value, &head, sizeof(head));
    if (sizeUsed != nullptr) *sizeUsed = size;
    return qt::noErr;
  }
  if (propClass == kAudioClass && propID == kDescription) {
    if (faults_.descriptionGetStatus != 0) return faults_.descriptionGetStatus;
    if (size < sizeof(qt::AudioStreamBasicDescription)) return qt::paramErr;
    std::memcpy(value, &state->description, sizeof(state->description));
    if (sizeUsed != nullptr) *sizeUsed = sizeof(state->description);
    return qt::noErr;
  }
  return qt::paramErr;
}

qt::OSStatus ScriptedToolbox::MovieAudioExtractionSetProperty(qt::MovieAudioExtraction extraction,
                                                              qt::FourCharCode propClass, qt::FourCharCode propID,
                                                              uint32_t size, const void* value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Note("MovieAudioExtractionSetProperty");
  ExtractionState* state = ExtractionOf(extraction);
  if (state == nullptr || value == nullptr) return qt::paramErr;
  if (propClass == kAudioClass && propID == kLayout) {
    if (size < 4) return qt::paramErr;
    uint32_t tag;
    std::memcpy(&tag, value, sizeof(tag));
    layoutTags_.push_back(tag);
    layoutSizes_.push_back(size);
    if (faults_.layoutSetStatus != 0) return faults_.layoutSetStatus;
    if (tag != qt::kAudioChannelLayoutTag_Mono && tag != qt::kAudioChannelLayoutTag_Stereo) return qt::paramErr;
    state->layoutTag = tag;
    return qt::noErr;
  }
  if (propClass == kAudioClass && propID == kDescription) {
    if (size < sizeof(qt::AudioStreamBasicDescription)) return qt::paramErr;
    qt::AudioStreamBasicDescription d;
    std::memcpy(&d, value, sizeof(d));
    descriptionsWritten_.push_back(d);
    if (faults_.descriptionSetStatus != 0) return faults_.descriptionSetStatus;
    const uint32_t wanted =
        qt::kAudioFormatFlagIsSignedInteger | qt::kAudioFormatFlagIsPacked | qt::kAudioFormatFlagIsNonInterleaved;
    if (d.mFormatID != qt::kAudioFormatLinearPCM || d.mFormatFlags != wanted || d.mBitsPerChannel != 16 ||
        d.mBytesPerFrame != 2 || (d.mChannelsPerFrame != 1 && d.mChannelsPerFrame != 2)) {
      return qt::paramErr;
    }
    state->description = d;
    return qt::noErr;
  }
  if (propClass == kMovieClass && propID == kCurrentTime) {
    if (size < sizeof(qt::TimeRecord)) return qt::paramErr;
    qt::TimeRecord time;
    std::memcpy(&time, value, sizeof(time));
    timesSet_.push_back(time);
    if (faults_.timeSetStatus != 0) return faults_.timeSetStatus;
    if (time.scale <= 0 || time.value < 0) return qt::paramErr;
    state->position =
        static_cast<int64_t>(static_cast<double>(time.value) * state->description.mSampleRate / time.scale);
    return qt::noErr;
  }
  return qt::paramErr;
}

qt::OSStatus ScriptedToolbox::MovieAudioExtractionFillBuffer(qt::MovieAudioExtraction extraction, uint32_t* frames,
                                                             qt::AudioBufferList* buffers, uint32_t* flags) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Note("MovieAudioExtractionFillBuffer");
  ExtractionState* state = ExtractionOf(extraction);
  if (state == nullptr || frames == nullptr || buffers == nullptr || flags == nullptr) return qt::paramErr;
  fillRequests_.push_back(*frames);
  ++fills_;
  *flags = 0;
  if (faults_.fillStatus != 0 && fills_ == faults_.failAtFill) {
    *frames = 0;
    return faults_.fillStatus;
  }
  const qt::AudioStreamBasicDescription& d = state->description;
  if (d.mBitsPerChannel != 16 || buffers->mNumberBuffers != d.mChannelsPerFrame ||
      buffers->mNumberBuffers > qt::kMaxAudioBuffers) {
    *frames = 0;
    return qt::paramErr;
  }
  const Audio& audio = movie_ ? movie_->script.audio : script_.audio;
  int64_t count = std::min<int64_t>(*frames, audio.maxFramesPerFill);
  count = std::min<int64_t>(count, std::max<int64_t>(audio.frames - state->position, 0));
  for (uint32_t b = 0; b < buffers->mNumberBuffers; ++b) {
    if (buffers->mBuffers[b].mData == nullptr) return qt::paramErr;
    count = std::min<int64_t>(count, buffers->mBuffers[b].mDataByteSize / 2);
  }
  for (uint32_t b = 0; b < buffers->mNumberBuffers; ++b) {
    auto* out = static_cast<uint8_t*>(buffers->mBuffers[b].mData);
    for (int64_t f = 0; f < count; ++f) {
      const int16_t v = SampleValue(state->position + f, b);
      std::memcpy(out + f * 2, &v, 2);
    }
    buffers->mBuffers[b].mDataByteSize = static_cast<uint32_t>(count * 2);
  }
  state->position += count;
  *frames = static_cast<uint32_t>(count) + faults_.extraFillFrames;
  if (state->position >= audio.frames) *flags = qt::kQTMovieAudioExtractionComplete;
  return qt::noErr;
}

}  // namespace scripted
