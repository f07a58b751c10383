// Shared by the decoded-pin tests: movies that ffmpeg makes for them, ffmpeg's
// own decode of those movies (frame hashes of the BGR pictures with their
// presentation times, and 16-bit PCM), and a graph that streams a decoded
// source's pins into recording sinks.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/GraphHost.h"
#include "host/Md5.h"
#include "host/SinkFilter.h"
#include "platform/HexText.h"
#include "platform/WidePath.h"
#include "decoding/DecodeWorker.h"
#include "decoded/DecodedAudioPin.h"
#include "decoded/DecodedSource.h"
#include "decoded/DecodedVideoPin.h"
#include "toolbox/ffmpeg/FfmpegToolbox.h"
#include "decoding/QuickTimeSession.h"
#include "tests/support/FfmpegFixtures.h"

namespace decoded_test {

constexpr DWORD kStreamWaitMs = 60000;  // a guard against a hang, not a measure

inline std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

inline std::string FfmpegProgram() {
  const char* program = std::getenv("FFMPEG");
  return program && *program ? program : "ffmpeg";
}

// Runs a command line through the shell; its standard output, or false.
inline bool RunCapture(const std::string& command, std::string* output) {
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return false;
  char buffer[65536];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output->append(buffer, got);
  return pclose(pipe) == 0;
}

// ---- the movies ---------------------------------------------------------------

struct MovieRecipe {
  const char* name;
  const char* file;
  std::vector<std::string> encoders;
  const char* arguments;  // between "ffmpeg -y" and the output file
};

// Pictures of 162 x 120: rows of 486 bytes, padded to 488 by the pins.
inline const std::vector<MovieRecipe>& Recipes() {
  static const std::vector<MovieRecipe> recipes = {
      // Reordered frames (B-frames) at 30000/1001 frames/s, AAC stereo: slot mode.
      {"h264-bframes",
       "h264-bframes.mp4",
       {"libx264", "aac"},
       "-f lavfi -i testsrc=size=162x120:rate=30000/1001:duration=2 "
       "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 "
       "-c:v libx264 -preset veryfast -pix_fmt yuv420p -bf 2 -g 12 -b:v 200k -c:a aac -ac 2 -b:a 64k"},
      // B-frames allowed but none chosen: composition offsets that keep display
      // order, while the stream still tells its decoder to hold two frames back.
      {"h264-bframes-in-order",
       "h264-bframes-in-order.mp4",
       {"libx264"},
       "-f lavfi -i testsrc=size=162x120:rate=30:duration=2 "
       "-c:v libx264 -pix_fmt yuv420p -bf 2 -g 12 -x264-params b-bias=-100"},
      // No B-frames, MP3 stereo: sequential mode, the worker extracts the audio.
      {"h264-plain",
       "h264-plain.mp4",
       {"libx264", "libmp3lame"},
       "-f lavfi -i testsrc=size=162x120:rate=25:duration=2 "
       "-f lavfi -i sine=frequency=660:sample_rate=44100:duration=2 "
       "-c:v libx264 -preset veryfast -pix_fmt yuv420p -bf 0 -g 12 -b:v 200k -c:a libmp3lame -ac 2 -b:a 96k"},
      // MPEG-4 Visual, 16-bit PCM mono in a QuickTime file: sequential mode.
      {"mpeg4-pcm",
       "mpeg4-pcm.mov",
       {"mpeg4", "pcm_s16le"},
       "-f lavfi -i testsrc=size=162x120:rate=25:duration=2 "
       "-f lavfi -i sine=frequency=300:sample_rate=22050:duration=2 "
       "-c:v mpeg4 -bf 0 -g 12 -q:v 4 -c:a pcm_s16le"},
      // 5.1 AAC alone, a different tone on each channel: mixed down to stereo.
      {"aac-51",
       "aac-51.mp4",
       {"aac"},
       "-f lavfi -i 'aevalsrc=0.5*sin(220*2*PI*t)|0.4*sin(330*2*PI*t)|0.3*sin(440*2*PI*t)|0.2*sin(550*2*PI*t)"
       "|0.3*sin(660*2*PI*t)|0.4*sin(770*2*PI*t):s=48000:d=2:c=5.1' -c:a aac -b:a 192k"},
  };
  return recipes;
}

struct Movie {
  std::string name;
  std::string path;
};

enum class MovieState { Ready, Unavailable, Failed };

// Makes the movie on first use (once per process) in the fixtures' folder.
inline MovieState GetMovie(const std::string& name, const Movie** movie, std::string* message) {
  static std::mutex lock;
  static std::map<std::string, std::pair<MovieState, std::unique_ptr<Movie>>> made;
  static std::map<std::string, std::string> messages;
  std::lock_guard<std::mutex> hold(lock);
  auto found = made.find(name);
  if (found == made.end()) {
    MovieState state = MovieState::Failed;
    std::string why;
    auto entry = std::make_unique<Movie>();
    const MovieRecipe* recipe = nullptr;
    for (const MovieRecipe& r : Recipes())
      if (name == r.name) recipe = &r;
    std::string tools;
    if (!recipe) {
      why = "no movie " + name;
    } else if (!ffmpeg_fixtures::ToolsAvailable(&tools)) {
      state = MovieState::Unavailable;
      why = tools;
    } else {
      state = MovieState::Ready;
      for (const std::string& encoder : recipe->encoders) {
        if (!ffmpeg_fixtures::HasEncoder(encoder)) {
          state = MovieState::Unavailable;
          why = "ffmpeg has no encoder " + encoder;
        }
      }
      if (state == MovieState::Ready) {
        entry->name = name;
        entry->path = ffmpeg_fixtures::TemporaryFolder() + "/" + recipe->file;
        std::string ignored;
        const std::string command =
            ShellQuote(FfmpegProgram()) + " -v error -nostdin -y " + recipe->arguments + " " + ShellQuote(entry->path);
        if (!RunCapture(command, &ignored)) {
          state = MovieState::Failed;
          why = "ffmpeg could not make " + name + ": " + command;
        }
      }
    }
    messages[name] = why;
    found = made.emplace(name, std::make_pair(state, std::move(entry))).first;
  }
  *movie = found->second.second.get();
  *message = messages[name];
  return found->second.first;
}

// Declares `const decoded_test::Movie* var`; skips without the tools.
#define DECODED_MOVIE(var, name)                                                                     \
  const ::decoded_test::Movie* var = nullptr;                                                        \
  do {                                                                                               \
    std::string decoded_message_;                                                                    \
    const auto decoded_state_ = ::decoded_test::GetMovie(name, &var, &decoded_message_);             \
    if (decoded_state_ == ::decoded_test::MovieState::Unavailable) GTEST_SKIP() << decoded_message_; \
    ASSERT_EQ(decoded_state_, ::decoded_test::MovieState::Ready) << decoded_message_;                \
  } while (0)

// ---- ffmpeg's decode ------------------------------------------------------------

struct OracleFrame {
  int64_t pts = 0;  // presentation time and duration in the time base num/den
  int64_t duration = 0;
  int64_t num = 1;
  int64_t den = 1;
  std::string md5;

  // The start and the end of the frame in whole milliseconds, rounded down.
  int64_t StartMs() const { return FloorDiv(pts * num * 1000, den); }
  int64_t StopMs() const { return FloorDiv((pts + duration) * num * 1000, den); }
  // Whether the frame has started at t (100 ns).
  bool StartedAt(int64_t t) const { return pts * num * 10000000 <= t * den; }
  // The first reference time at which the frame has started.
  int64_t FirstReferenceTime() const { return -FloorDiv(-pts * num * 10000000, den); }

  static int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }
};

// `ffmpeg -i F -map 0:v:0 -pix_fmt bgr24 -f framemd5 -`, parsed.
inline bool OracleFrames(const std::string& path, std::vector<OracleFrame>* frames) {
  std::string text;
  if (!RunCapture(ShellQuote(FfmpegProgram()) + " -v error -nostdin -i " + ShellQuote(path) +
                      " -map 0:v:0 -pix_fmt bgr24 -enc_time_base -1 -f framemd5 -",
                  &text)) {
    return false;
  }
  long long num = 0, den = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    long long a = 0, b = 0, c = 0, d = 0, e = 0;
    char hash[64] = {0};
    if (std::sscanf(line.c_str(), "#tb 0: %lld/%lld", &a, &b) == 2) {
      num = a;
      den = b;
    } else if (!line.empty() && line[0] != '#' &&
               std::sscanf(line.c_str(), "%lld, %lld, %lld, %lld, %lld, %63s", &a, &b, &c, &d, &e, hash) == 6) {
      if (den <= 0) return false;
      OracleFrame frame;
      frame.pts = c;
      frame.duration = d;
      frame.num = num;
      frame.den = den;
      frame.md5 = hash;
      frames->push_back(frame);
    }
  }
  return !frames->empty();
}

// `ffmpeg -i F -map 0:a:0 [-ac 2] -f s16le -`: interleaved 16-bit samples.
inline bool OraclePcm(const std::string& path, bool stereo, std::vector<int16_t>* samples) {
  std::string bytes;
  if (!RunCapture(ShellQuote(FfmpegProgram()) + " -v error -nostdin -i " + ShellQuote(path) + " -map 0:a:0 " +
                      (stereo ? "-ac 2 " : "") + "-f s16le -",
                  &bytes)) {
    return false;
  }
  samples->resize(bytes.size() / 2);
  std::memcpy(samples->data(), bytes.data(), samples->size() * 2);
  return true;
}

// The oracles of a movie, computed once per process (empty when ffmpeg failed).
inline const std::vector<OracleFrame>& FramesOf(const Movie* movie) {
  static std::mutex lock;
  static std::map<std::string, std::vector<OracleFrame>> cache;
  std::lock_guard<std::mutex> hold(lock);
  auto found = cache.find(movie->path);
  if (found == cache.end()) {
    std::vector<OracleFrame> frames;
    if (!OracleFrames(movie->path, &frames)) frames.clear();
    found = cache.emplace(movie->path, std::move(frames)).first;
  }
  return found->second;
}

inline const std::vector<int16_t>& PcmOf(const Movie* movie, bool stereo) {
  static std::mutex lock;
  static std::map<std::string, std::vector<int16_t>> cache;
  std::lock_guard<std::mutex> hold(lock);
  const std::string key = movie->path + (stereo ? "|2" : "|n");
  auto found = cache.find(key);
  if (found == cache.end()) {
    std::vector<int16_t> samples;
    if (!OraclePcm(movie->path, stereo, &samples)) samples.clear();
    found = cache.emplace(key, std::move(samples)).first;
  }
  return found->second;
}

// The index of the frame ffmpeg shows at t (100 ns): the last one that starts
// at or before it; 0 before the first.
inline size_t FrameShownAt(const std::vector<OracleFrame>& frames, int64_t t) {
  size_t shown = 0;
  for (size_t i = 0; i < frames.size(); ++i)
    if (frames[i].StartedAt(t)) shown = i;
  return shown;
}

// ---- the graph ----------------------------------------------------------------

// Records each video sample's MD5 over the picture rows without their padding.
class CFrameHashSink : public CSinkFilter {
 public:
  CFrameHashSink(int32_t width, int32_t height)
      : CSinkFilter(MEDIATYPE_Video), rowBytes_(int64_t{width} * 3), height_(height) {}

 protected:
  void OnSampleData(const BYTE* data, LONG length, SinkSample* record) override {
    const int64_t stride = AlignTo4(rowBytes_);
    if (length < stride * height_) {
      record->md5 = "short";
      return;
    }
    CMd5 md5;
    for (int32_t row = 0; row < height_; ++row) md5.Update(data + row * stride, static_cast<size_t>(rowBytes_));
    const auto digest = md5.Final();
    record->md5 = HexText(digest.data(), digest.size());
  }

 private:
  int64_t rowBytes_;
  int32_t height_;
};

// A decoded source over a movie and the FFmpeg toolbox, with its pins
// connected to sinks in a host (video frames hashed, audio kept).
struct DecodedGraph {
  CGraphHost host;
  CDecodedSource* source = nullptr;
  CFrameHashSink* videoSink = nullptr;
  CSinkFilter* audioSink = nullptr;
  HRESULT openResult = E_FAIL;

  explicit DecodedGraph(const std::string& path, bool video = true, bool audio = true,
                        std::unique_ptr<qt::IMovieToolbox> toolbox = nullptr) {
    if (!toolbox) toolbox = CreateFfmpegToolbox();
    const std::u16string wide = Utf8ToUtf16(path);
    source = new CDecodedSource(std::move(toolbox), wide.c_str(), &openResult);
    host.AddFilter(source, WIDE("source"));
    if (FAILED(openResult)) return;
    if (video && source->GetVideoPin()) {
      const MovieProperties& p = source->GetSession()->GetProperties();
      videoSink = new CFrameHashSink(p.width, p.height);
      host.AddFilter(videoSink, WIDE("video"));
      EXPECT_EQ(host.Connect(source->GetVideoPin(), videoSink->GetPin(0)), S_OK);
    }
    if (audio && source->GetAudioPin()) {
      audioSink = new CSinkFilter(MEDIATYPE_Audio);
      audioSink->SetKeepData(true);
      host.AddFilter(audioSink, WIDE("audio"));
      EXPECT_EQ(host.Connect(source->GetAudioPin(), audioSink->GetPin(0)), S_OK);
    }
  }

  // Runs to the end of every stream; the host's result.
  HRESULT RunToEnd() {
    HRESULT hr = host.Run();
    if (SUCCEEDED(hr)) hr = host.WaitForEndOfStream(kStreamWaitMs);
    host.Stop();
    return hr;
  }
};

// The samples a sink received after its last flush (all of them without one).
inline std::vector<SinkSample> SamplesOfLastSegment(CSinkFilter* sink) {
  const std::vector<SinkEvent> events = sink->Events();
  const std::vector<SinkSample> samples = sink->Samples();
  size_t first = 0;
  size_t next = 0;  // the index of the sample after the last one seen
  for (const SinkEvent& event : events) {
    if (event.kind == SinkEvent::Sample) next = event.sample + 1;
    if (event.kind == SinkEvent::EndFlush) first = next;
  }
  return std::vector<SinkSample>(samples.begin() + static_cast<std::ptrdiff_t>(std::min(first, samples.size())),
                                 samples.end());
}

// Interleaved 16-bit samples of every audio sample received, in order.
inline std::vector<int16_t> Pcm(const std::vector<SinkSample>& samples) {
  std::vector<int16_t> pcm;
  for (const SinkSample& s : samples) {
    const size_t count = s.data.size() / 2;
    const size_t at = pcm.size();
    pcm.resize(at + count);
    std::memcpy(pcm.data() + at, s.data.data(), count * 2);
  }
  return pcm;
}

// The largest difference between two runs of samples over their common length.
inline int MaxDifference(const int16_t* a, const int16_t* b, size_t count) {
  int worst = 0;
  for (size_t i = 0; i < count; ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  return worst;
}

inline int64_t Ms(int64_t referenceTime) { return referenceTime / 10000; }

}  // namespace decoded_test
