// Streams a movie's video through the decoded video pin (over the FFmpeg
// toolbox) into a hashing sink and prints one CSV line per delivered frame:
// its index, start and stop time (100 ns) and the MD5 of its picture as
// top-down blue, green, red rows without the padding that rounds each row to
// 4 bytes: the check to run against `ffmpeg -i F -map 0:v:0 -pix_fmt bgr24
// -f framemd5 -`. With --compressed the frames come from the compressed pin,
// decoded by a decoder configured from the connected media type alone.
#include <algorithm>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

#include "host/GraphHost.h"
#include "host/Md5.h"
#include "host/SinkFilter.h"
#include "platform/HexText.h"
#include "decoded/DecodedSource.h"
#include "decoded/DecodedVideoPin.h"
#include "decoding/QuickTimeSession.h"
#include "tools/CommandSupport.h"
#include "tools/CompressedDecode.h"
#include "tools/Commands.h"
#include "tools/ModuleClient.h"
#include "tools/MovieOpener.h"
#include "tools/OutputBuffer.h"

namespace {

// The frames' MD5s, worked out on threads of their own while the stream goes
// on: each frame's rows (without their padding) are copied into one of a few
// buffers on the streaming thread, and hashed there by a hashing thread, which
// takes kMd5Lanes frames at a time and hashes them side by side. A frame's
// hash needs the whole frame in order, so the frames are what is shared out.
class CFrameHasher {
 public:
  // The buffers together take at most this many bytes (a few frames of 4K
  // pictures); pictures so large that not one fits are hashed by the caller.
  static constexpr size_t kMaxBufferBytes = size_t{256} << 20;

  CFrameHasher(int threads, size_t rowBytes, size_t height) : rowBytes_(rowBytes), height_(height) {
    if (threads < 1) threads = 1;
    // A batch for every thread, made as needed (the streaming thread waits
    // while they are all being hashed).
    const size_t frameBytes = rowBytes * height;
    maxBuffers_ = std::min(static_cast<size_t>(threads) * kMd5Lanes,
                           frameBytes > 0 ? kMaxBufferBytes / frameBytes : 0);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~CFrameHasher() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  CFrameHasher(const CFrameHasher&) = delete;
  CFrameHasher& operator=(const CFrameHasher&) = delete;

  // Copies the frame's rows (stride apart) as the next frame; its digest
  // comes with the others from Finish. False when no buffer can be had: the
  // caller hashes the frame itself.
  bool Add(const uint8_t* rows, size_t stride) {
    std::unique_ptr<uint8_t[]> buffer;
    size_t index = 0;
    {
      std::unique_lock<std::mutex> hold(lock_);
      if (free_.empty() && made_ < maxBuffers_) {
        buffer.reset(new (std::nothrow) uint8_t[rowBytes_ * height_]);
        if (buffer) {
          ++made_;
        } else {
          maxBuffers_ = made_;
        }
      }
      if (!buffer) {
        if (made_ == 0) return false;
        // Every buffer is queued or being hashed: the threads take what is
        // queued without waiting for whole batches.
        starved_ = true;
        wake_.notify_all();
        freed_.wait(hold, [this] { return !free_.empty(); });
        starved_ = false;
        buffer = std::move(free_.back());
        free_.pop_back();
      }
      index = digests_.size();
      digests_.emplace_back();
    }
    uint8_t* out = buffer.get();
    for (size_t row = 0; row < height_; ++row) std::memcpy(out + row * rowBytes_, rows + row * stride, rowBytes_);
    bool batch = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      queue_.push_back(Job{index, std::move(buffer)});
      batch = queue_.size() >= kMd5Lanes;
    }
    if (batch) wake_.notify_one();
    return true;
  }

  // Waits for every frame added; their digests in the order they came.
  std::vector<std::string> Finish() {
    std::unique_lock<std::mutex> hold(lock_);
    finishing_ = true;
    wake_.notify_all();
    freed_.wait(hold, [this] { return queue_.empty() && busy_ == 0; });
    return digests_;
  }

 private:
  struct Job {
    size_t index = 0;
    std::unique_ptr<uint8_t[]> buffer;
  };

  // A whole batch; what is queued once the stream has ended or while the
  // caller waits for a buffer.
  void Work() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      wake_.wait(hold, [this] {
        return stopping_ || queue_.size() >= kMd5Lanes || ((finishing_ || starved_) && !queue_.empty());
      });
      if (queue_.empty()) return;
      Job jobs[kMd5Lanes];
      size_t count = 0;
      while (count < kMd5Lanes && !queue_.empty()) {
        jobs[count++] = std::move(queue_.front());
        queue_.pop_front();
      }
      ++busy_;
      hold.unlock();
      const uint8_t* strings[kMd5Lanes];
      std::array<uint8_t, 16> digests[kMd5Lanes];
      for (size_t i = 0; i < count; ++i) strings[i] = jobs[i].buffer.get();
      Md5Lanes(strings, count, rowBytes_ * height_, digests);
      hold.lock();
      for (size_t i = 0; i < count; ++i) {
        digests_[jobs[i].index] = HexText(digests[i].data(), digests[i].size());
        free_.push_back(std::move(jobs[i].buffer));
      }
      --busy_;
      freed_.notify_all();
      // More than a batch may have come meanwhile.
      if (queue_.size() >= kMd5Lanes) wake_.notify_one();
    }
  }

  const size_t rowBytes_;
  const size_t height_;
  std::mutex lock_;
  std::condition_variable wake_;   // a batch queued, the caller starved, the end of the stream, or stopping
  std::condition_variable freed_;  // buffers back
  std::vector<std::unique_ptr<uint8_t[]>> free_;
  size_t made_ = 0;
  size_t maxBuffers_ = 0;
  bool starved_ = false;
  std::deque<Job> queue_;
  std::vector<std::string> digests_;
  int busy_ = 0;
  bool finishing_ = false;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The processors this process may run on.
int UsableProcessors() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

// Hashes each frame's rows without their padding, on the hasher's threads;
// pictures of another size than the stream's are hashed whole, at once.
class CRowHashSink : public CSinkFilter {
 public:
  // One hashing thread, and a second one where six processors or more
  // decode fast enough to need it.
  static constexpr int kProcessorsForTwoHashers = 6;

  CRowHashSink(int32_t width, int32_t height, HRESULT* status)
      : CSinkFilter(MEDIATYPE_Video, status), rowBytes_(int64_t{width} * 3), height_(height) {
    if (rowBytes_ > 0 && height_ > 0) {
      const int threads = UsableProcessors() >= kProcessorsForTwoHashers ? 2 : 1;
      hasher_ = std::make_unique<CFrameHasher>(threads, static_cast<size_t>(rowBytes_), static_cast<size_t>(height_));
    }
  }

  // The samples, each with its digest (call it with the graph stopped).
  std::vector<SinkSample> HashedSamples() {
    std::vector<SinkSample> samples = Samples();
    if (!hasher_) return samples;
    const std::vector<std::string> digests = hasher_->Finish();
    for (size_t i = 0; i < digests.size() && i < hashedSamples_.size(); ++i) {
      if (hashedSamples_[i] < samples.size()) samples[hashedSamples_[i]].md5 = digests[i];
    }
    return samples;
  }

 protected:
  HRESULT DoRenderSample(IMediaSample* sample) override {
    const HRESULT hr = CSinkFilter::DoRenderSample(sample);
    ++received_;  // every sample is recorded, in this order
    return hr;
  }

  void OnSampleData(const BYTE* data, LONG length, SinkSample* record) override {
    const int64_t stride = AlignTo4(rowBytes_);
    if (!hasher_ || length < stride * height_) {
      record->md5 = Md5Hex(data, static_cast<size_t>(length));
      return;
    }
    if (!hasher_->Add(data, static_cast<size_t>(stride))) {
      CMd5 md5;
      for (int32_t row = 0; row < height_; ++row) md5.Update(data + row * stride, static_cast<size_t>(rowBytes_));
      const auto digest = md5.Final();
      record->md5 = HexText(digest.data(), digest.size());
      return;
    }
    hashedSamples_.push_back(received_);
  }

 private:
  int64_t rowBytes_;
  int32_t height_;
  // Streaming thread: the samples recorded so far, and which of them the
  // hasher's frames are, in its order.
  size_t received_ = 0;
  std::vector<size_t> hashedSamples_;
  std::unique_ptr<CFrameHasher> hasher_;
};

// Prints the frames' lines; the exit status.
int PrintFrames(const std::vector<SinkSample>& samples);

}  // namespace

int RunFrames(const std::vector<std::string_view>& args) {
  // frames FILE [--compressed]
  std::vector<std::string_view> files;
  bool compressed = false;
  int status = WalkCommandLine(args, &files, [&](size_t* i) {
    if (args[*i] == "--compressed") {
      compressed = true;
      return kNextArgument;
    }
    return CommandLineError("unknown option '" + std::string(args[*i]) + "' for frames");
  });
  std::string file;
  if (status == kNextArgument) status = TakeOneFile(files, "frames", &file);
  if (status != kNextArgument) return status;

  std::vector<SinkSample> samples;
  if (compressed) {
    // The compressed pin, decoded as its media type says.
    std::vector<CompressedPicture> pictures;
    std::string error;
    if (!DecodeCompressedPictures(file, &pictures, &error)) {
      ReportFileError(file, "video: " + error);
      return kExitFailure;
    }
    for (CompressedPicture& picture : pictures) {
      SinkSample sample;
      sample.start = picture.start;
      sample.stop = picture.stop;
      sample.md5 = std::move(picture.md5);
      samples.push_back(std::move(sample));
    }
    return PrintFrames(samples);
  }

  CHeld<CDecodedSource> source(OpenDecodedSource(file));
  if (!source.get()) return kExitFailure;
  CDecodedVideoPin* pin = source->GetVideoPin();
  if (!pin) {
    ReportFileError(file, "no video track to decode");
    return kExitFailure;
  }
  const MovieProperties& properties = source->GetSession()->GetProperties();
  HRESULT sinkStatus = S_OK;
  CHeld<CRowHashSink> sink(new CRowHashSink(properties.width, properties.height, &sinkStatus));
  {
    CGraphHost host;
    std::string error;
    if (!ConnectToSink(&host, source.get(), pin, sink.get(), sinkStatus, u"frames", "the video pin", &error)) {
      ReportFileError(file, error);
      return kExitFailure;
    }
    if (FAILED(StreamToEnd(&host, sink.get(), &error))) {
      ReportFileError(file, "video: " + error);
      return kExitFailure;
    }
    samples = sink->HashedSamples();
  }
  return PrintFrames(samples);
}

namespace {

int PrintFrames(const std::vector<SinkSample>& samples) {
  COutputBuffer out(stdout);
  out.Append("index,start,stop,md5\n");
  for (size_t i = 0; i < samples.size() && !out.Failed(); ++i) {
    const SinkSample& sample = samples[i];
    out.Reserve(3 * 20 + 3 + 1 + sample.md5.size());
    out.AppendUnsigned(i);
    out.AppendCharUnchecked(',');
    out.AppendSigned(sample.start);
    out.AppendCharUnchecked(',');
    out.AppendSigned(sample.stop);
    out.AppendCharUnchecked(',');
    out.Append(sample.md5);
    out.AppendCharUnchecked('\n');
  }
  if (!out.Flush()) {
    std::fprintf(stderr, "halvane: cannot write the output\n");
    return kExitOutputFailed;
  }
  return kExitOk;
}

}  // namespace
