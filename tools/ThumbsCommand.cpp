// halvane thumbs FILE -o SHEET.png [--count N]
//
// A contact sheet of N frames spread over the movie. For each frame the
// decoded video pin is sought through IMediaSeeking to the frame's time and
// the graph runs until the first frame of the new position arrives; that
// frame, scaled down, goes into the sheet with its time printed under it.
//
// Layout: C = ceil(sqrt(N)) columns and R = ceil(N / C) rows of cells. A
// thumbnail is W = min(picture width, 240) pixels wide and H = max(1,
// round(picture height x W / picture width)) high; under it a label band of
// 22 pixels holds the frame's time. Cells are 8 pixels apart and from the
// edges, so the sheet is C x W + (C + 1) x 8 pixels wide and
// R x (H + 22) + (R + 1) x 8 pixels high.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/GraphHost.h"
#include "host/SinkFilter.h"
#include "platform/Formats.h"
#include "tools/CommandSupport.h"
#include "tools/Commands.h"
#include "tools/ModuleClient.h"
#include "tools/MovieOpener.h"
#include "tools/PngWriter.h"

namespace {

constexpr uint32_t kDefaultCount = 12;
constexpr uint32_t kMaxCount = 400;
constexpr uint32_t kMaxThumbWidth = 240;
constexpr uint32_t kMargin = 8;
constexpr uint32_t kLabelHeight = 22;
constexpr DWORD kFrameWaitMilliseconds = 60000;

constexpr uint8_t kBackground[3] = {32, 32, 32};
constexpr uint8_t kEmptyCell[3] = {64, 64, 64};
constexpr uint8_t kInk[3] = {240, 240, 240};

// ---------------------------------------------------------------- the font

// 5 x 7 glyphs, one byte a row, the low 5 bits from left (bit 4) to right (bit 0).
struct Glyph {
  char c;
  uint8_t rows[7];
};
constexpr Glyph kGlyphs[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}}, {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
};
constexpr uint32_t kGlyphWidth = 5, kGlyphHeight = 7, kGlyphAdvance = 6;

const Glyph* FindGlyph(char c) {
  for (const Glyph& glyph : kGlyphs) {
    if (glyph.c == c) return &glyph;
  }
  return nullptr;
}

// ---------------------------------------------------------------- the sheet

class CSheet {
 public:
  CSheet(uint32_t width, uint32_t height) : width_(width), height_(height), rgb_(size_t{width} * height * 3) {
    Fill(0, 0, width, height, kBackground);
  }

  void Fill(uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, const uint8_t color[3]) {
    for (uint32_t y = y0; y < y0 + h && y < height_; ++y) {
      for (uint32_t x = x0; x < x0 + w && x < width_; ++x) std::memcpy(Pixel(x, y), color, 3);
    }
  }

  // A bgr24 frame (top-down rows of stride bytes) scaled to w x h at (x0, y0),
  // each pixel the mean of the source pixels it covers.
  void Place(const uint8_t* frame, uint32_t frameWidth, uint32_t frameHeight, size_t stride, uint32_t x0, uint32_t y0,
             uint32_t w, uint32_t h) {
    for (uint32_t y = 0; y < h; ++y) {
      const uint32_t sy0 = static_cast<uint32_t>(uint64_t{y} * frameHeight / h);
      const uint32_t sy1 = std::max(sy0 + 1, static_cast<uint32_t>(uint64_t{y + 1} * frameHeight / h));
      for (uint32_t x = 0; x < w; ++x) {
        const uint32_t sx0 = static_cast<uint32_t>(uint64_t{x} * frameWidth / w);
        const uint32_t sx1 = std::max(sx0 + 1, static_cast<uint32_t>(uint64_t{x + 1} * frameWidth / w));
        uint64_t sum[3] = {0, 0, 0};
        for (uint32_t sy = sy0; sy < sy1; ++sy) {
          const uint8_t* row = frame + sy * stride;
          for (uint32_t sx = sx0; sx < sx1; ++sx) {
            sum[0] += row[sx * 3 + 2];  // red
            sum[1] += row[sx * 3 + 1];  // green
            sum[2] += row[sx * 3 + 0];  // blue
          }
        }
        const uint64_t n = uint64_t{sy1 - sy0} * (sx1 - sx0);
        uint8_t* out = Pixel(x0 + x, y0 + y);
        if (!out) continue;
        for (int c = 0; c < 3; ++c) out[c] = static_cast<uint8_t>((sum[c] + n / 2) / n);
      }
    }
  }

  // The text centred in the band of width w at (x0, y0), scale 2 when it fits, else 1.
  void Label(const std::string& text, uint32_t x0, uint32_t y0, uint32_t w, uint32_t bandHeight) {
    uint32_t scale = 2;
    const auto textWidth = [&](uint32_t s) {
      return text.empty() ? 0 : static_cast<uint32_t>(text.size() * kGlyphAdvance - 1) * s;
    };
    if (textWidth(scale) > w) scale = 1;
    const uint32_t left = x0 + (w > textWidth(scale) ? (w - textWidth(scale)) / 2 : 0);
    const uint32_t top = y0 + (bandHeight > kGlyphHeight * scale ? (bandHeight - kGlyphHeight * scale) / 2 : 0);
    for (size_t i = 0; i < text.size(); ++i) {
      const Glyph* glyph = FindGlyph(text[i]);
      if (!glyph) continue;
      const uint32_t gx = left + static_cast<uint32_t>(i) * kGlyphAdvance * scale;
      for (uint32_t row = 0; row < kGlyphHeight; ++row) {
        for (uint32_t col = 0; col < kGlyphWidth; ++col) {
          if (!(glyph->rows[row] >> (kGlyphWidth - 1 - col) & 1)) continue;
          // Only inside the cell: a label never spills into its neighbour.
          if (gx + (col + 1) * scale > x0 + w) continue;
          Fill(gx + col * scale, top + row * scale, scale, scale, kInk);
        }
      }
    }
  }

  uint32_t Width() const { return width_; }
  uint32_t Height() const { return height_; }
  const std::vector<uint8_t>& Rgb() const { return rgb_; }

 private:
  uint8_t* Pixel(uint32_t x, uint32_t y) {
    if (x >= width_ || y >= height_) return nullptr;
    return rgb_.data() + (size_t{y} * width_ + x) * 3;
  }

  uint32_t width_, height_;
  std::vector<uint8_t> rgb_;
};

// "M:SS.mmm", or "H:MM:SS.mmm" from an hour on.
std::string FrameTimeText(int64_t reference) {
  if (reference < 0) reference = 0;
  const int64_t ms = reference / 10000;
  const int64_t hours = ms / 3600000, minutes = ms / 60000 % 60, seconds = ms / 1000 % 60, millis = ms % 1000;
  char text[48];
  if (hours > 0) {
    std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64 ":%02" PRId64 ".%03" PRId64, hours, minutes, seconds,
                  millis);
  } else {
    std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64 ".%03" PRId64, minutes, seconds, millis);
  }
  return text;
}

// ---------------------------------------------------------------- grabbing frames

// Keeps the first frame that arrives after Arm.
class CFrameGrabSink : public CSinkFilter {
 public:
  explicit CFrameGrabSink(HRESULT* phr) : CSinkFilter(MEDIATYPE_Video, phr), grabbed_(TRUE) {}

  void Arm() {
    CAutoLock hold(&grabLock_);
    armed_ = true;
    have_ = false;
    ended_ = false;
    frame_.clear();
    grabbed_.Reset();
  }
  // Waits for the frame; false when none came (end of stream or time-out).
  bool Wait(DWORD milliseconds, std::vector<uint8_t>* frame, int64_t* time) {
    grabbed_.Wait(milliseconds);
    CAutoLock hold(&grabLock_);
    armed_ = false;
    if (!have_) return false;
    frame->swap(frame_);
    *time = time_;
    return true;
  }

 protected:
  void OnSampleData(const BYTE* data, LONG length, SinkSample* record) override {
    CAutoLock hold(&grabLock_);
    if (!armed_ || have_) return;
    // This runs on the source's streaming thread: nothing may be thrown back into it.
    try {
      frame_.assign(data, data + length);
    } catch (...) {
      frame_.clear();
      return;
    }
    time_ = record->timeResult >= 0 ? record->start : 0;
    have_ = true;
    grabbed_.Set();
  }
  HRESULT EndOfStream() override {
    {
      CAutoLock hold(&grabLock_);
      ended_ = true;
      if (armed_) grabbed_.Set();
    }
    return CSinkFilter::EndOfStream();
  }

 private:
  CCritSec grabLock_;
  CAMEvent grabbed_;  // manual reset
  bool armed_ = false;
  bool have_ = false;
  bool ended_ = false;
  std::vector<uint8_t> frame_;
  int64_t time_ = 0;
};

struct ThumbsOptions {
  std::string file;
  std::string output;
  std::string module;
  uint32_t count = kDefaultCount;
};

int ParseThumbsOptions(const std::vector<std::string_view>& args, ThumbsOptions* options) {
  std::vector<std::string_view> files;
  std::string error;
  int status = WalkCommandLine(args, &files, [&](size_t* at) {
    size_t& i = *at;
    const std::string_view arg = args[i];
    std::string value;
    if (TakeModuleOption(args, &i, &options->module, &error)) {
      if (!error.empty()) return CommandLineError(error);
    } else if (TakeOptionValue(args, &i, {"-o", "--output"}, &value, &error)) {
      if (!error.empty() || value.empty()) return CommandLineError("-o needs the PNG file to write");
      options->output = value;
    } else if (TakeOptionValue(args, &i, {"--count", "-n"}, &value, &error)) {
      char* end = nullptr;
      const unsigned long count = value.empty() || value[0] < '0' || value[0] > '9' ? 0 : std::strtoul(value.c_str(), &end, 10);
      if (!error.empty() || !end || *end || count < 1 || count > kMaxCount) {
        return CommandLineError("--count needs a number of frames from 1 to " + std::to_string(kMaxCount) +
                                ", not '" + value + "'");
      }
      options->count = static_cast<uint32_t>(count);
    } else {
      return CommandLineError("unknown option '" + std::string(arg) + "' for thumbs");
    }
    return kNextArgument;
  });
  if (status == kNextArgument) status = TakeOneFile(files, "thumbs", &options->file);
  if (status != kNextArgument) return status;
  if (options->output.empty()) return CommandLineError("thumbs needs -o SHEET.png, the file to write");
  return kExitOk;
}

// The decoded video pin: the pin whose media type is RGB24 video.
bool FindDecodedVideoPin(const std::vector<FilterPin>& pins, size_t* index) {
  for (size_t i = 0; i < pins.size(); ++i) {
    CComRef<IEnumMediaTypes> types;
    if (FAILED(pins[i].pin->EnumMediaTypes(types.Out())) || !types) continue;
    AM_MEDIA_TYPE* type = nullptr;
    bool video = false;
    if (types->Next(1, &type, nullptr) == S_OK && type) {
      video = type->majortype == MEDIATYPE_Video && type->subtype == MEDIASUBTYPE_RGB24;
      DeleteMediaType(type);
    }
    if (video) {
      *index = i;
      return true;
    }
  }
  return false;
}

int Thumbs(const ThumbsOptions& options, CModuleClient* client) {
  if (!OpenThroughModule(client, options.module, options.file)) return kExitFailure;
  std::vector<FilterPin> pins = client->GetPins();
  size_t index = 0;
  if (!FindDecodedVideoPin(pins, &index)) {
    ReportFileError(options.file, "the filter offers no decoded video pin: the movie has no video it can decode");
    return kExitFailure;
  }
  IPin* pin = pins[index].pin.get();
  CComRef<IMediaSeeking> seeking;
  HRESULT hr = pin->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(seeking.Out()));
  LONGLONG duration = 0;
  if (FAILED(hr) || !seeking || FAILED(hr = seeking->GetDuration(&duration)) || duration <= 0) {
    ReportFileError(options.file, "the video pin cannot be sought: " + HResultText(FAILED(hr) ? hr : E_FAIL));
    return kExitFailure;
  }

  std::vector<int64_t> times;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<bool> got;
  uint32_t width = 0, height = 0;
  size_t stride = 0;
  {
    CGraphHost host;
    HRESULT created = S_OK;
    auto* sink = new CFrameGrabSink(&created);
    sink->AddRef();
    CComRef<CFrameGrabSink> held(sink);
    if (FAILED(created) || FAILED(hr = host.AddFilter(client->Filter(), u"source")) ||
        FAILED(hr = host.AddFilter(sink, u"frames"))) {
      ReportFileError(options.file, "cannot build the graph: " + HResultText(FAILED(created) ? created : hr));
      return kExitFailure;
    }
    hr = host.Connect(pin, sink->GetPin(0));
    if (FAILED(hr)) {
      ReportFileError(options.file, "the video pin does not connect: " + HResultText(hr));
      return kExitFailure;
    }
    const CMediaType type = sink->GetConnectionType();
    if (type.FormatType() == nullptr || *type.FormatType() != FORMAT_VideoInfo ||
        type.FormatLength() < sizeof(VIDEOINFOHEADER)) {
      ReportFileError(options.file, "the video pin's media type has no picture format");
      return kExitFailure;
    }
    VIDEOINFOHEADER info;
    std::memcpy(&info, type.Format(), sizeof info);
    const int64_t w = info.bmiHeader.biWidth, h = std::llabs(info.bmiHeader.biHeight);
    if (info.bmiHeader.biBitCount != 24 || w <= 0 || h <= 0 || w > 32768 || h > 32768) {
      ReportFileError(options.file, "the video pin's picture format is not 24-bit RGB of a usable size");
      return kExitFailure;
    }
    width = static_cast<uint32_t>(w);
    height = static_cast<uint32_t>(h);
    stride = (size_t{width} * 3 + 3) & ~size_t{3};
    const bool bottomUp = info.bmiHeader.biHeight > 0;

    for (uint32_t i = 0; i < options.count; ++i) {
      LONGLONG at = static_cast<LONGLONG>(static_cast<double>(duration) * i / options.count);
      hr = seeking->SetPositions(&at, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
      if (FAILED(hr)) {
        ReportFileError(options.file, "the video pin cannot seek to " + FrameTimeText(at) + ": " + HResultText(hr));
        return kExitFailure;
      }
      sink->Arm();
      hr = host.Run();
      if (FAILED(hr)) {
        ReportFileError(options.file, "the graph cannot run: " + HResultText(hr));
        return kExitFailure;
      }
      std::vector<uint8_t> frame;
      int64_t time = at;
      const bool have = sink->Wait(kFrameWaitMilliseconds, &frame, &time) && frame.size() >= stride * height;
      hr = host.Stop();
      if (FAILED(hr)) {
        ReportFileError(options.file, "the graph does not stop: " + HResultText(hr));
        return kExitFailure;
      }
      if (have && bottomUp) {
        // Rows to top-down order.
        for (uint32_t y = 0; y < height / 2; ++y) {
          std::swap_ranges(frame.begin() + y * stride, frame.begin() + y * stride + stride,
                           frame.begin() + (height - 1 - y) * stride);
        }
      }
      times.push_back(have ? time : at);
      got.push_back(have);
      frames.push_back(have ? std::move(frame) : std::vector<uint8_t>());
    }
  }

  const uint32_t n = options.count;
  const auto columns = static_cast<uint32_t>(std::ceil(std::sqrt(static_cast<double>(n))));
  const uint32_t rows = (n + columns - 1) / columns;
  const uint32_t thumbWidth = std::min(width, kMaxThumbWidth);
  const uint32_t thumbHeight =
      std::max<uint32_t>(1, static_cast<uint32_t>(std::llround(static_cast<double>(height) * thumbWidth / width)));
  CSheet sheet(columns * thumbWidth + (columns + 1) * kMargin, rows * (thumbHeight + kLabelHeight) + (rows + 1) * kMargin);
  uint32_t missing = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t x = kMargin + (i % columns) * (thumbWidth + kMargin);
    const uint32_t y = kMargin + (i / columns) * (thumbHeight + kLabelHeight + kMargin);
    if (got[i]) {
      sheet.Place(frames[i].data(), width, height, stride, x, y, thumbWidth, thumbHeight);
    } else {
      sheet.Fill(x, y, thumbWidth, thumbHeight, kEmptyCell);
      ++missing;
    }
    sheet.Label(FrameTimeText(times[i]), x, y + thumbHeight, thumbWidth, kLabelHeight);
  }
  std::string error;
  if (!WritePngRgb(options.output, sheet.Width(), sheet.Height(), sheet.Rgb(), &error)) {
    std::fprintf(stderr, "halvane: %s\n", DisplayName(error).c_str());
    return kExitOutputFailed;
  }
  std::printf("wrote %s: %u x %u pixels, %u frames of %u x %u in %u x %u cells of %u x %u\n",
              DisplayName(options.output).c_str(), sheet.Width(), sheet.Height(), n - missing, width, height, columns,
              rows, thumbWidth, thumbHeight);
  for (uint32_t i = 0; i < n; ++i) {
    std::printf("  %2u  %s%s\n", i + 1, FrameTimeText(times[i]).c_str(), got[i] ? "" : "  (no frame)");
  }
  return std::fflush(stdout) == 0 ? kExitOk : kExitOutputFailed;
}

}  // namespace

int RunThumbs(const std::vector<std::string_view>& args) {
  ThumbsOptions options;
  if (const int bad = ParseThumbsOptions(args, &options); bad != kExitOk) return bad;
  CModuleClient client;
  return Thumbs(options, &client);
}
