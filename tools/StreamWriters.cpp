#include "tools/StreamWriters.h"

#include "dshow/PlayerInterfaces.h"
#include "tools/SrtWriter.h"

#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstring>
#include <numeric>

#include "movie/BitReader.h"
#include "parser/FourCC.h"
#include "platform/Formats.h"
#include "platform/Uuids.h"

namespace {

constexpr GUID kFourCCBase = GuidFromText("00000000-0000-0010-8000-00AA00389B71");

// The FourCC or wave format tag a subtype is built from; false for other GUIDs.
bool SubtypeCode(const GUID& subtype, uint32_t* value) {
  if (subtype.Data2 != kFourCCBase.Data2 || subtype.Data3 != kFourCCBase.Data3 ||
      std::memcmp(subtype.Data4, kFourCCBase.Data4, sizeof subtype.Data4) != 0) {
    return false;
  }
  *value = subtype.Data1;
  return true;
}

template <class T>
T ReadAt(const uint8_t* block, size_t length, size_t offset) {
  T value{};
  if (offset <= length && sizeof value <= length - offset) std::memcpy(&value, block + offset, sizeof value);
  return value;
}

void PutLe16(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
}
void PutLe32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

// ---------------------------------------------------------------- WAV

class CWavWriter : public CStreamWriter {
 public:
  CWavWriter(const std::string& base, const WAVEFORMATEX& format, int64_t stopTime)
      : CStreamWriter("PCM WAV"), path_(base + ".wav"), format_(format), stopTime_(stopTime) {}
  ~CWavWriter() override {
    if (file_) std::fclose(file_);
  }

  bool Open(std::string* error) override {
    if (!Create(path_, &file_, error)) return false;
    uint8_t header[44] = {};
    WriteHeader(header, 0);
    Put(file_, 0, header, sizeof header);
    return true;
  }

  void Write(const uint8_t* data, size_t length, const SinkSample& sample) override {
    if (sample.start >= stopTime_) return;
    const size_t frameBytes = format_.nBlockAlign ? format_.nBlockAlign : 1;
    size_t keep = length - length % frameBytes;
    SinkSample counted = sample;
    if (sample.stop > stopTime_ && format_.nSamplesPerSec) {
      // Only the frames that start before the stop.
      const double seconds = static_cast<double>(stopTime_ - sample.start) / 1e7;
      const auto frames = static_cast<uint64_t>(seconds * format_.nSamplesPerSec + 0.5);
      if (frames * frameBytes < keep) keep = static_cast<size_t>(frames * frameBytes);
      counted.stop = stopTime_;
    }
    Put(file_, 0, data, keep);
    dataBytes_ += keep;
    Count(counted);
  }

  bool Finish(std::string* error) override {
    if (!file_) return false;
    uint8_t header[44] = {};
    WriteHeader(header, dataBytes_);
    if (!writeFailed_ && (std::fseek(file_, 0, SEEK_SET) != 0 || std::fwrite(header, 1, sizeof header, file_) != sizeof header)) {
      writeFailed_ = true;
    }
    return Close(&file_, error, 0);
  }

 private:
  void WriteHeader(uint8_t* h, uint64_t dataBytes) const {
    // RIFF sizes are 32-bit: a longer stream keeps the largest value.
    const uint32_t data = dataBytes > 0xFFFFFFFFu - 36 ? 0xFFFFFFFFu - 36 : static_cast<uint32_t>(dataBytes);
    std::memcpy(h, "RIFF", 4);
    PutLe32(h + 4, 36 + data);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    PutLe32(h + 16, 16);
    PutLe16(h + 20, WAVE_FORMAT_PCM);
    PutLe16(h + 22, format_.nChannels);
    PutLe32(h + 24, format_.nSamplesPerSec);
    PutLe32(h + 28, format_.nAvgBytesPerSec);
    PutLe16(h + 32, format_.nBlockAlign);
    PutLe16(h + 34, format_.wBitsPerSample);
    std::memcpy(h + 36, "data", 4);
    PutLe32(h + 40, data);
  }

  std::string path_;
  WAVEFORMATEX format_;
  int64_t stopTime_;
  FILE* file_ = nullptr;
  uint64_t dataBytes_ = 0;
};

// ---------------------------------------------------------------- raw RGB video

class CRawVideoWriter : public CStreamWriter {
 public:
  CRawVideoWriter(const std::string& base, uint32_t width, uint32_t height, bool topDown, int64_t frameTime,
                  int64_t stopTime)
      : CStreamWriter("raw bgr24 video"),
        path_(base + ".bgr"),
        notePath_(base + ".txt"),
        width_(width),
        height_(height),
        topDown_(topDown),
        frameTime_(frameTime),
        stopTime_(stopTime) {}
  ~CRawVideoWriter() override {
    if (file_) std::fclose(file_);
  }

  bool Open(std::string* error) override { return Create(path_, &file_, error); }

  void Write(const uint8_t* data, size_t length, const SinkSample& sample) override {
    if (sample.start >= stopTime_) return;
    const size_t row = static_cast<size_t>(width_) * 3;
    const size_t stride = (row + 3) & ~size_t{3};
    if (length < stride * height_) {
      ++dropped_;
      return;
    }
    for (uint32_t y = 0; y < height_; ++y) {
      const uint32_t source = topDown_ ? y : height_ - 1 - y;
      Put(file_, 0, data + static_cast<size_t>(source) * stride, row);
    }
    Count(sample);
  }

  bool Finish(std::string* error) override {
    const bool closed = Close(&file_, error, 0);
    FILE* note = nullptr;
    if (!Create(notePath_, &note, error)) return false;
    const std::string name = path_.substr(path_.rfind('/') + 1);
    const std::string rate = FrameRate();
    char text[2048];
    int64_t first = 0, last = 0;
    const bool span = Span(&first, &last);
    const int length = std::snprintf(
        text, sizeof text,
        "%s: raw video frames, one after another, no header\n"
        "size: %u x %u pixels\n"
        "pixel format: bgr24 (3 bytes a pixel: blue, green, red), rows top to bottom, no row padding\n"
        "frame bytes: %zu\n"
        "frames: %" PRIu64 "\n"
        "frame rate: %s frames/s (the filter's average frame time: %" PRId64 " x 100 ns)\n"
        "time span: %.3f s to %.3f s\n"
        "\n"
        "play it:     ffplay -f rawvideo -pixel_format bgr24 -video_size %ux%u -framerate %s %s\n"
        "convert it:  ffmpeg -f rawvideo -pix_fmt bgr24 -s %ux%u -framerate %s -i %s video.mp4\n",
        name.c_str(), width_, height_, static_cast<size_t>(width_) * 3 * height_, samples_, rate.c_str(), frameTime_,
        span ? static_cast<double>(first) / 1e7 : 0.0, span ? static_cast<double>(last) / 1e7 : 0.0, width_, height_,
        rate.c_str(), name.c_str(), width_, height_, rate.c_str(), name.c_str());
    if (length > 0) Put(note, 1, text, std::min(static_cast<size_t>(length), sizeof text - 1));
    return Close(&note, error, 1) && closed;
  }

 private:
  // 10,000,000 / frame time as a reduced fraction ("25", "10000000/333667").
  std::string FrameRate() const {
    if (frameTime_ <= 0) return "25";
    const int64_t divisor = std::gcd(int64_t{10000000}, frameTime_);
    const int64_t num = 10000000 / divisor, den = frameTime_ / divisor;
    return den == 1 ? std::to_string(num) : std::to_string(num) + "/" + std::to_string(den);
  }

  std::string path_, notePath_;
  uint32_t width_, height_;
  bool topDown_;
  int64_t frameTime_;
  int64_t stopTime_;
  FILE* file_ = nullptr;
};

// ---------------------------------------------------------------- H.264 Annex B

class CAnnexBWriter : public CStreamWriter {
 public:
  CAnnexBWriter(const std::string& base, std::vector<std::vector<uint8_t>> parameterSets, uint32_t lengthSize)
      : CStreamWriter("H.264 Annex B"),
        path_(base + ".h264"),
        parameterSets_(std::move(parameterSets)),
        lengthSize_(lengthSize) {}
  ~CAnnexBWriter() override {
    if (file_) std::fclose(file_);
  }

  bool Open(std::string* error) override { return Create(path_, &file_, error); }

  void Write(const uint8_t* data, size_t length, const SinkSample& sample) override {
    // A decoder starts at a sync sample with the parameter sets before it.
    if (sample.sync || samples_ == 0) {
      for (const std::vector<uint8_t>& set : parameterSets_) {
        Put(file_, 0, kStartCode, sizeof kStartCode);
        Put(file_, 0, set.data(), set.size());
      }
    }
    size_t at = 0;
    bool malformed = false;
    while (at < length) {
      if (length - at < lengthSize_) {
        malformed = true;
        break;
      }
      uint64_t nal = 0;
      for (uint32_t i = 0; i < lengthSize_; ++i) nal = nal << 8 | data[at + i];
      at += lengthSize_;
      if (nal > length - at) {
        malformed = true;
        break;
      }
      if (nal > 0) {
        Put(file_, 0, kStartCode, sizeof kStartCode);
        Put(file_, 0, data + at, static_cast<size_t>(nal));
      }
      at += static_cast<size_t>(nal);
    }
    if (malformed) ++dropped_;
    Count(sample);
  }

  bool Finish(std::string* error) override { return Close(&file_, error, 0); }

 private:
  std::string path_;
  std::vector<std::vector<uint8_t>> parameterSets_;
  uint32_t lengthSize_;
  FILE* file_ = nullptr;
};

// ---------------------------------------------------------------- elementary streams as delivered

// The samples end to end, after an optional header (the decoder configuration
// of MPEG-4 Visual, unless the first sample already starts with it).
class CElementaryWriter : public CStreamWriter {
 public:
  CElementaryWriter(std::string description, std::string path, std::vector<uint8_t> header)
      : CStreamWriter(std::move(description)), path_(std::move(path)), header_(std::move(header)) {}
  ~CElementaryWriter() override {
    if (file_) std::fclose(file_);
  }

  bool Open(std::string* error) override { return Create(path_, &file_, error); }

  void Write(const uint8_t* data, size_t length, const SinkSample& sample) override {
    if (samples_ == 0 && !header_.empty() &&
        !(length >= header_.size() && std::memcmp(data, header_.data(), header_.size()) == 0)) {
      Put(file_, 0, header_.data(), header_.size());
    }
    Put(file_, 0, data, length);
    Count(sample);
  }

  bool Finish(std::string* error) override { return Close(&file_, error, 0); }

 private:
  std::string path_;
  std::vector<uint8_t> header_;
  FILE* file_ = nullptr;
};

// ---------------------------------------------------------------- AAC in ADTS

class CAdtsWriter : public CStreamWriter {
 public:
  CAdtsWriter(const std::string& base, const AdtsConfig& config)
      : CStreamWriter("AAC in ADTS"), path_(base + ".aac"), config_(config) {}
  ~CAdtsWriter() override {
    if (file_) std::fclose(file_);
  }

  bool Open(std::string* error) override { return Create(path_, &file_, error); }

  void Write(const uint8_t* data, size_t length, const SinkSample& sample) override {
    uint8_t header[7];
    if (!MakeAdtsHeader(config_, length, header)) {
      ++dropped_;
      return;
    }
    Put(file_, 0, header, sizeof header);
    Put(file_, 0, data, length);
    Count(sample);
  }

  bool Finish(std::string* error) override { return Close(&file_, error, 0); }

 private:
  std::string path_;
  AdtsConfig config_;
  FILE* file_ = nullptr;
};

// ---------------------------------------------------------------- raw samples with a list

class CRawSampleWriter : public CStreamWriter {
 public:
  CRawSampleWriter(const std::string& base, std::string description)
      : CStreamWriter(std::move(description)), path_(base + ".raw"), listPath_(base + ".csv") {}
  ~CRawSampleWriter() override {
    if (file_) std::fclose(file_);
    if (list_) std::fclose(list_);
  }

  bool Open(std::string* error) override {
    if (!Create(path_, &file_, error) || !Create(listPath_, &list_, error)) return false;
    static const char kHeader[] = "index,start,stop,size,sync,offset\n";
    Put(list_, 1, kHeader, sizeof kHeader - 1);
    return true;
  }

  void Write(const uint8_t* data, size_t length, const SinkSample& sample) override {
    char line[160];
    const int n = std::snprintf(line, sizeof line, "%" PRIu64 ",%" PRId64 ",%" PRId64 ",%zu,%d,%" PRIu64 "\n",
                                samples_, static_cast<int64_t>(sample.start), static_cast<int64_t>(sample.stop),
                                length, sample.sync ? 1 : 0, offset_);
    if (n > 0) Put(list_, 1, line, static_cast<size_t>(n));
    Put(file_, 0, data, length);
    offset_ += length;
    Count(sample);
  }

  bool Finish(std::string* error) override {
    const bool first = Close(&file_, error, 0);
    return Close(&list_, error, 1) && first;
  }

 private:
  std::string path_, listPath_;
  FILE* file_ = nullptr;
  FILE* list_ = nullptr;
  uint64_t offset_ = 0;
};

// The parameter sets of an 'avc1' MPEG2VIDEOINFO: each behind its 16-bit
// big-endian length in the sequence header. False when one runs past the end.
bool ParameterSets(const uint8_t* block, size_t length, std::vector<std::vector<uint8_t>>* sets) {
  constexpr size_t kHeader = offsetof(MPEG2VIDEOINFO, dwSequenceHeader);
  if (length < kHeader) return false;
  const uint32_t declared = ReadAt<uint32_t>(block, length, offsetof(MPEG2VIDEOINFO, cbSequenceHeader));
  if (declared > length - kHeader) return false;
  const uint8_t* header = block + kHeader;
  size_t at = 0;
  while (at < declared) {
    if (declared - at < 2) return false;
    const size_t size = size_t{header[at]} << 8 | header[at + 1];
    at += 2;
    if (size > declared - at) return false;
    if (size > 0) sets->emplace_back(header + at, header + at + size);
    at += size;
  }
  return true;
}

bool IsMpeg4VisualCode(uint32_t code) {
  for (const char* name : {"mp4v", "MP4V", "DX50", "XVID", "3IV2", "HDX4", "FMP4", "DIVX"}) {
    if (code == MakeFourCC(name[0], name[1], name[2], name[3])) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------- the base

CStreamWriter::~CStreamWriter() = default;

bool CStreamWriter::Span(int64_t* first, int64_t* last) const {
  if (!haveSpan_) return false;
  *first = first_;
  *last = last_;
  return true;
}

bool CStreamWriter::Create(const std::string& path, FILE** file, std::string* error) {
  errno = 0;
  *file = std::fopen(path.c_str(), "wb");
  if (!*file) {
    *error = "cannot create " + path + ": " + std::strerror(errno ? errno : EIO);
    return false;
  }
  files_.push_back(WrittenFile{path, 0});
  return true;
}

void CStreamWriter::Put(FILE* file, size_t index, const void* data, size_t length) {
  if (!file || writeFailed_ || length == 0) return;
  if (std::fwrite(data, 1, length, file) != length) {
    writeFailed_ = true;
    return;
  }
  if (index < files_.size()) files_[index].bytes += length;
}

bool CStreamWriter::Close(FILE** file, std::string* error, size_t index) {
  if (!*file) return !writeFailed_;
  const bool closed = std::fclose(*file) == 0;
  *file = nullptr;
  if (writeFailed_ || !closed) {
    const std::string path = index < files_.size() ? files_[index].path : std::string("the output");
    *error = "cannot write " + path + ": " + std::strerror(errno ? errno : EIO);
    writeFailed_ = true;
    return false;
  }
  return true;
}

void CStreamWriter::Count(const SinkSample& sample) {
  ++samples_;
  if (sample.timeResult < 0) return;
  if (!haveSpan_) {
    first_ = sample.start;
    last_ = sample.stop;
    haveSpan_ = true;
    return;
  }
  if (sample.start < first_) first_ = sample.start;
  if (sample.stop > last_) last_ = sample.stop;
}

// ---------------------------------------------------------------- the choice

std::unique_ptr<CStreamWriter> CreateStreamWriter(const CMediaType& type, const std::string& base, int64_t stopTime) {
  if (*type.Type() == kMediaTypeSubtitle && *type.Subtype() == kMediaSubtypeUtf8) return CreateSrtWriter(base);
  const uint8_t* block = type.Format();
  const size_t length = block ? type.FormatLength() : 0;
  uint32_t code = 0;
  const bool coded = SubtypeCode(*type.Subtype(), &code);

  if (*type.Type() == MEDIATYPE_Audio && *type.FormatType() == FORMAT_WaveFormatEx && length >= sizeof(WAVEFORMATEX)) {
    WAVEFORMATEX wave;
    std::memcpy(&wave, block, sizeof wave);
    if (*type.Subtype() == MEDIASUBTYPE_PCM && wave.wFormatTag == WAVE_FORMAT_PCM && wave.nChannels > 0 &&
        wave.nBlockAlign > 0) {
      return std::make_unique<CWavWriter>(base, wave, stopTime);
    }
    if (coded && code == 0x00FF) {
      const size_t extra = std::min<size_t>(wave.cbSize, length - sizeof(WAVEFORMATEX));
      size_t configLength = 0;
      AdtsConfig config;
      if (FindWaveCodecData(block + sizeof(WAVEFORMATEX), extra, &configLength) &&
          ParseAudioSpecificConfig(block + sizeof(WAVEFORMATEX), configLength, &config)) {
        return std::make_unique<CAdtsWriter>(base, config);
      }
      return std::make_unique<CRawSampleWriter>(base, "raw AAC frames (no usable AudioSpecificConfig)");
    }
    if (coded && code == WAVE_FORMAT_MPEGLAYER3) return std::make_unique<CElementaryWriter>("MP3", base + ".mp3", std::vector<uint8_t>());
    if (coded && code == WAVE_FORMAT_MPEG)
      return std::make_unique<CElementaryWriter>("MPEG audio layer I/II", base + ".mp2", std::vector<uint8_t>());
  }

  if (*type.Type() == MEDIATYPE_Video) {
    if (*type.Subtype() == MEDIASUBTYPE_RGB24 && *type.FormatType() == FORMAT_VideoInfo &&
        length >= sizeof(VIDEOINFOHEADER)) {
      VIDEOINFOHEADER info;
      std::memcpy(&info, block, sizeof info);
      const int64_t width = info.bmiHeader.biWidth;
      const int64_t height = info.bmiHeader.biHeight < 0 ? -int64_t{info.bmiHeader.biHeight} : info.bmiHeader.biHeight;
      if (info.bmiHeader.biBitCount == 24 && width > 0 && height > 0 && width <= 65535 && height <= 65535) {
        return std::make_unique<CRawVideoWriter>(base, static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                                                 info.bmiHeader.biHeight < 0, info.AvgTimePerFrame, stopTime);
      }
    }
    if (coded && (code == MakeFourCC('a', 'v', 'c', '1') || code == MakeFourCC('A', 'V', 'C', '1')) &&
        *type.FormatType() == FORMAT_MPEG2Video) {
      std::vector<std::vector<uint8_t>> sets;
      const uint32_t flags = ReadAt<uint32_t>(block, length, offsetof(MPEG2VIDEOINFO, dwFlags));
      if (ParameterSets(block, length, &sets) && (flags == 1 || flags == 2 || flags == 4)) {
        return std::make_unique<CAnnexBWriter>(base, std::move(sets), flags);
      }
      return std::make_unique<CRawSampleWriter>(base, "raw H.264 samples (no usable parameter sets)");
    }
    if (coded && IsMpeg4VisualCode(code)) {
      std::vector<uint8_t> config;
      if (*type.FormatType() == FORMAT_MPEG2Video && length >= offsetof(MPEG2VIDEOINFO, dwSequenceHeader)) {
        constexpr size_t kHeader = offsetof(MPEG2VIDEOINFO, dwSequenceHeader);
        const uint32_t declared = ReadAt<uint32_t>(block, length, offsetof(MPEG2VIDEOINFO, cbSequenceHeader));
        if (declared <= length - kHeader) config.assign(block + kHeader, block + kHeader + declared);
      } else if (*type.FormatType() == FORMAT_VideoInfo && length >= sizeof(VIDEOINFOHEADER)) {
        config.assign(block + sizeof(VIDEOINFOHEADER), block + length);
      }
      return std::make_unique<CElementaryWriter>("MPEG-4 Visual elementary stream", base + ".m4v", std::move(config));
    }
  }

  std::string what = "raw samples";
  if (coded) {
    char tag[16];
    std::snprintf(tag, sizeof tag, "0x%04" PRIX32, code);
    what += code < 0x10000 ? std::string(" (wave format tag ") + tag + ")" : " ('" + FourCCToString(code) + "')";
  }
  return std::make_unique<CRawSampleWriter>(base, what);
}

// ---------------------------------------------------------------- the sink

CWriterSink::CWriterSink(const GUID& majorType, HRESULT* phr) : CSinkFilter(majorType, phr) {}

void CWriterSink::OnSampleData(const BYTE* data, LONG length, SinkSample* record) {
  if (record->timeResult >= 0) {
    if (record->start >= stopTime_) passedStop_ = true;
    reached_ = record->stop;
  }
  if (!writer_ || length <= 0) return;
  // This runs on the source's streaming thread: nothing may be thrown back into it.
  try {
    writer_->Write(data, static_cast<size_t>(length), *record);
  } catch (...) {
    writeFailed_ = true;
  }
}

HRESULT CWriterSink::EndOfStream() {
  endOfStream_ = true;
  return CSinkFilter::EndOfStream();
}

// ---------------------------------------------------------------- AAC configuration

namespace {

bool ReadObjectType(CBitReader* bits, uint32_t* type) {
  if (!bits->Read(5, type)) return false;
  if (*type == 31) {
    uint32_t extension = 0;
    if (!bits->Read(6, &extension)) return false;
    *type = 32 + extension;
  }
  return true;
}

// The sampling frequency index; an explicit frequency maps to its index when it is one of the table's.
bool ReadFrequencyIndex(CBitReader* bits, uint32_t* index) {
  static const uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  7350};
  if (!bits->Read(4, index)) return false;
  if (*index != 15) return *index < 13;
  uint32_t rate = 0;
  if (!bits->Read(24, &rate)) return false;
  for (uint32_t i = 0; i < 13; ++i) {
    if (kRates[i] == rate) {
      *index = i;
      return true;
    }
  }
  return false;
}

}  // namespace

bool ParseAudioSpecificConfig(const uint8_t* bytes, size_t length, AdtsConfig* config) {
  CBitReader bits(bytes, length);
  uint32_t objectType = 0, frequency = 0, channels = 0;
  if (!ReadObjectType(&bits, &objectType) || !ReadFrequencyIndex(&bits, &frequency) || !bits.Read(4, &channels)) {
    return false;
  }
  if (objectType == 5 || objectType == 29) {
    // SBR or PS: the extension rate, then the core object type; ADTS carries the core.
    uint32_t extensionFrequency = 0;
    if (!ReadFrequencyIndex(&bits, &extensionFrequency) || !ReadObjectType(&bits, &objectType)) return false;
  }
  if (objectType < 1 || objectType > 4 || channels > 7) return false;
  config->profile = objectType - 1;
  config->frequencyIndex = frequency;
  config->channelConfig = channels;
  return true;
}

bool MakeAdtsHeader(const AdtsConfig& config, size_t frameLength, uint8_t header[7]) {
  const size_t total = frameLength + 7;
  if (total > 0x1FFF) return false;
  header[0] = 0xFF;
  header[1] = 0xF1;  // MPEG-4, layer 0, no CRC
  header[2] = static_cast<uint8_t>(config.profile << 6 | config.frequencyIndex << 2 | (config.channelConfig >> 2));
  header[3] = static_cast<uint8_t>((config.channelConfig & 3) << 6 | total >> 11);
  header[4] = static_cast<uint8_t>(total >> 3);
  header[5] = static_cast<uint8_t>((total & 7) << 5 | 0x1F);  // buffer fullness 0x7FF: variable rate
  header[6] = 0xFC;                                           // ... and one raw data block
  return true;
}

bool FindWaveCodecData(const uint8_t* extra, size_t extraLength, size_t* codecDataLength) {
  // With the sample entry: ... reversed type (4), count (4), entry (E), E (4).
  if (extraLength >= 12) {
    const uint32_t entry = ReadAt<uint32_t>(extra, extraLength, extraLength - 4);
    if (entry >= 8 && entry <= extraLength - 12) {
      const size_t entryAt = extraLength - 4 - entry;
      const size_t reversedAt = entryAt - 8;
      const uint8_t* type = extra + entryAt + 4;
      const uint8_t* reversed = extra + reversedAt;
      if (reversed[0] == type[3] && reversed[1] == type[2] && reversed[2] == type[1] && reversed[3] == type[0]) {
        *codecDataLength = reversedAt;
        return true;
      }
    }
  }
  // Without one: ... reversed type (4), count (4).
  if (extraLength < 8) return false;
  *codecDataLength = extraLength - 8;
  return true;
}
