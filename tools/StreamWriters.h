// Writers that turn what one pin delivers into files a user can open with
// ordinary tools, chosen by the media type of the connection:
//
//   decoded audio (PCM)              <base>.wav
//   decoded video (RGB24)            <base>.bgr, raw top-down bgr24 frames without
//                                    row padding, and <base>.txt, a note of its format
//   H.264 ('avc1' in MPEG2VIDEOINFO) <base>.h264, Annex B: the parameter sets of the
//                                    format block before the first and every sync sample,
//                                    each length-prefixed NAL unit behind a start code
//   MPEG-4 Visual                    <base>.m4v: the configuration of the format
//                                    block, then the samples as delivered
//   AAC (wave format tag 0x00FF)     <base>.aac, ADTS: a 7-byte header built from the
//                                    AudioSpecificConfig before every raw frame
//   MPEG audio (tags 0x0055, 0x0050) <base>.mp3 or <base>.mp2: the frames as delivered
//   anything else                    <base>.raw, the samples end to end, and
//                                    <base>.csv: index,start,stop,size,sync,offset
//
// A writer is fed on the pin's streaming thread and finished on the client's
// thread once the graph has stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/SinkFilter.h"

struct WrittenFile {
  std::string path;
  uint64_t bytes = 0;
};

class CStreamWriter {
 public:
  virtual ~CStreamWriter();

  // What is written ("H.264 Annex B", "PCM WAV", ...).
  const std::string& Description() const { return description_; }
  // Creates the files; false with *error naming the file.
  virtual bool Open(std::string* error) = 0;
  // One delivered sample; start and stop in 100 ns.
  virtual void Write(const uint8_t* data, size_t length, const SinkSample& sample) = 0;
  // Completes and closes the files; false with *error when a write failed.
  virtual bool Finish(std::string* error) = 0;

  const std::vector<WrittenFile>& Files() const { return files_; }
  uint64_t GetSamplesWritten() const { return samples_; }
  // Samples that could not be turned into the output form (malformed), and dropped.
  uint64_t GetSamplesDropped() const { return dropped_; }
  // The time span written (start of the first sample, end of the last); false when nothing was.
  bool Span(int64_t* first, int64_t* last) const;

 protected:
  explicit CStreamWriter(std::string description) : description_(std::move(description)) {}

  // Creates the file at path; false with *error set.
  bool Create(const std::string& path, FILE** file, std::string* error);
  // Writes to files_[index] and counts its bytes; a failure is kept for Finish.
  void Put(FILE* file, size_t index, const void* data, size_t length);
  bool Close(FILE** file, std::string* error, size_t index);
  void Count(const SinkSample& sample);

  std::string description_;
  std::vector<WrittenFile> files_;
  uint64_t samples_ = 0;
  uint64_t dropped_ = 0;
  bool writeFailed_ = false;
  bool haveSpan_ = false;
  int64_t first_ = 0, last_ = 0;
};

// The writer for a connection's media type. base: the path without extension
// ("DIR/video"). stopTime: decoded streams keep only what starts before it
// (INT64_MAX: no stop); compressed streams end at the stop in the pin itself.
std::unique_ptr<CStreamWriter> CreateStreamWriter(const CMediaType& type, const std::string& base, int64_t stopTime);

// A sink that hands every sample to its writer and counts how far the stream
// has come.
class CWriterSink : public CSinkFilter {
 public:
  // majorType: accepts that major type only (GUID_NULL: any).
  explicit CWriterSink(const GUID& majorType, HRESULT* phr);

  // Set once connected, before the graph runs.
  void SetWriter(CStreamWriter* writer, int64_t stopTime) {
    writer_ = writer;
    stopTime_ = stopTime;
  }
  // The stop time of the latest sample (100 ns); INT64_MIN before the first.
  int64_t Reached() const { return reached_.load(); }
  // A sample at or after the stop time has arrived: the rest is not wanted.
  bool PassedStop() const { return passedStop_.load(); }
  bool EndOfStreamSeen() const { return endOfStream_.load(); }
  // A sample could not be handed to the writer (out of memory).
  bool WriteFailed() const { return writeFailed_.load(); }

 protected:
  void OnSampleData(const BYTE* data, LONG length, SinkSample* record) override;
  HRESULT EndOfStream() override;

 private:
  CStreamWriter* writer_ = nullptr;
  int64_t stopTime_ = INT64_MAX;
  std::atomic<int64_t> reached_{INT64_MIN};
  std::atomic<bool> passedStop_{false};
  std::atomic<bool> endOfStream_{false};
  std::atomic<bool> writeFailed_{false};
};

// The fields of an AudioSpecificConfig that an ADTS header carries.
struct AdtsConfig {
  uint32_t profile = 0;          // audio object type - 1 (0 Main, 1 LC, 2 SSR, 3 LTP)
  uint32_t frequencyIndex = 0;   // 0 to 12
  uint32_t channelConfig = 0;    // 0 to 7
};
// Reads an AudioSpecificConfig (ISO/IEC 14496-3); SBR and PS configurations
// give their core (AAC LC) values, as ADTS streams carry them. False when the
// configuration cannot be carried by ADTS.
bool ParseAudioSpecificConfig(const uint8_t* bytes, size_t length, AdtsConfig* config);
// The 7-byte ADTS header (no CRC) for a raw frame of frameLength bytes; false
// when the frame is too long for the 13-bit length field.
bool MakeAdtsHeader(const AdtsConfig& config, size_t frameLength, uint8_t header[7]);
// The codec data at the start of the extra bytes of a track's WAVEFORMATEX:
// the extra bytes end with the reversed sample entry type, the sample count,
// the sample entry and its size; what comes before them is the codec data.
bool FindWaveCodecData(const uint8_t* extra, size_t extraLength, size_t* codecDataLength);
