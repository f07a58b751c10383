// Streams a movie's video through the decoded video pin (over the FFmpeg
// toolbox) into a hashing sink and prints one CSV line per delivered frame:
// its index, start and stop time (100 ns) and the MD5 of its picture as
// top-down blue, green, red rows without the padding that rounds each row to
// 4 bytes: the check to run against `ffmpeg -i F -map 0:v:0 -pix_fmt bgr24
// -f framemd5 -`. With --compressed the frames come from the compressed pin,
// decoded by a decoder configured from the connected media type alone.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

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

// Hashes each frame's rows without their padding.
class CRowHashSink : public CSinkFilter {
 public:
  CRowHashSink(int32_t width, int32_t height, HRESULT* status)
      : CSinkFilter(MEDIATYPE_Video, status), rowBytes_(int64_t{width} * 3), height_(height) {}

 protected:
  void OnSampleData(const BYTE* data, LONG length, SinkSample* record) override {
    const int64_t stride = AlignTo4(rowBytes_);
    if (rowBytes_ <= 0 || height_ <= 0 || length < stride * height_) {
      record->md5 = Md5Hex(data, static_cast<size_t>(length));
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
    samples = sink->Samples();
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
