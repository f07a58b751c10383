#include "tools/SrtWriter.h"

#include <cinttypes>
#include <cstdio>

namespace {

class CSrtWriter : public CStreamWriter {
 public:
  explicit CSrtWriter(const std::string& base) : CStreamWriter("SubRip subtitles"), path_(base + ".srt") {}
  ~CSrtWriter() override {
    if (file_) std::fclose(file_);
  }

  bool Open(std::string* error) override { return Create(path_, &file_, error); }

  void Write(const uint8_t* data, size_t length, const SinkSample& sample) override {
    const int64_t start = sample.segmentStart + sample.start, stop = sample.segmentStart + sample.stop;
    std::string cue = std::to_string(++cues_) + "\n" + SrtTime(start) + " --> " + SrtTime(stop) + "\n";
    // A blank line would end the cue: lines of the text keep at least a space.
    std::string text(reinterpret_cast<const char*>(data), length);
    for (size_t at = text.find("\n\n"); at != std::string::npos; at = text.find("\n\n")) text.insert(at + 1, " ");
    cue += text + "\n\n";
    Put(file_, 0, cue.data(), cue.size());
    Count(sample);
  }

  bool Finish(std::string* error) override { return Close(&file_, error, 0); }

 private:
  std::string path_;
  FILE* file_ = nullptr;
  uint64_t cues_ = 0;
};

}  // namespace

std::string SrtTime(int64_t time) {
  if (time < 0) time = 0;
  const int64_t ms = (time + 5000) / 10000;
  char text[40];
  std::snprintf(text, sizeof text, "%02" PRId64 ":%02" PRId64 ":%02" PRId64 ",%03" PRId64, ms / 3600000,
                ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
  return text;
}

std::unique_ptr<CStreamWriter> CreateSrtWriter(const std::string& base) { return std::make_unique<CSrtWriter>(base); }
