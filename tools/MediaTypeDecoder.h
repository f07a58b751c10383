// A decoder for what a compressed stream pin delivers, configured from the
// connection's media type alone, as a decoder filter downstream of the pin
// would be: the subtype (or the wave format tag) names the codec, the format
// block gives the picture size, the sound format and the codec's
// configuration record (extradata). libavcodec decodes; pictures come out as
// top-down bgr24 rows without padding, sound as 16-bit samples, mono or
// stereo (more channels mixed down), as the decoded pins deliver them.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dshow/MediaType.h"

// What the media type says to a decoder.
struct MediaTypeCodec {
  int codecId = 0;  // an AVCodecID
  std::vector<uint8_t> extradata;
  int width = 0, height = 0;
  int sampleRate = 0, channels = 0, bitsPerSample = 0, blockAlign = 0;
  uint32_t codecTag = 0;  // the FourCC or wave format tag
};

// The codec and its parameters for a media type; false (with *error) when
// the type names no codec that libavcodec has.
bool MapMediaType(const CMediaType& type, MediaTypeCodec* codec, std::string* error);

struct DecodedPicture {
  int64_t start = 0, stop = 0;  // 100 ns, from the sample it was decoded from
  const uint8_t* rows = nullptr;  // height rows of width * 3 bytes
  int width = 0, height = 0;
};

class CMediaTypeDecoder {
 public:
  using PictureSink = std::function<void(const DecodedPicture&)>;
  using SoundSink = std::function<void(const int16_t* samples, size_t frames)>;

  CMediaTypeDecoder();
  ~CMediaTypeDecoder();
  CMediaTypeDecoder(const CMediaTypeDecoder&) = delete;
  CMediaTypeDecoder& operator=(const CMediaTypeDecoder&) = delete;

  // Opens the decoder for the type; false with *error set.
  bool Open(const CMediaType& type, std::string* error);
  // A new type from a sample of the stream (another sample description): the
  // decoder gives what it holds, then goes on configured from the new type;
  // the output keeps the first type's rate, channels and picture size.
  bool Reopen(const CMediaType& type, std::string* error);
  bool IsVideo() const;
  // The sound that comes out: rate and channels (1 or 2); valid after Open.
  int GetOutputRate() const;
  int GetOutputChannels() const;

  void SetPictureSink(PictureSink sink) { pictures_ = std::move(sink); }
  void SetSoundSink(SoundSink sink) { sound_ = std::move(sink); }

  // One delivered sample (times in 100 ns from the segment start). Pictures of
  // preroll samples are not passed on; sound before time 0 is cut off.
  // False when the decoder refused the data (the message kept in LastError).
  bool Decode(const uint8_t* data, size_t size, int64_t start, int64_t stop, bool preroll);
  // Drains what the decoder still holds.
  bool Finish();
  const std::string& LastError() const { return error_; }

 private:
  struct State;
  bool Receive();
  std::unique_ptr<State> state_;
  PictureSink pictures_;
  SoundSink sound_;
  std::string error_;
};
