// Movie audio extraction of the FFmpeg toolbox: the movie's sound as 16-bit
// signed, non-interleaved linear PCM at the source's rate, mono or stereo.
//
// The extraction plays the sound track a session would choose: the enabled
// sound track of the longest raw media duration, the later one on ties (the
// toolbox does not mix several tracks).
//
// Properties:
// - 'xaud'/'asbd': the output description (16-bit signed integer, packed,
//   non-interleaved, the source rate, 1 or 2 channels); a set accepts that
//   format only, with 1 or 2 channels and the source rate (or 0 for it).
// - 'xaud'/'clay': the source's channel layout (mono and stereo by their tags,
//   other layouts by channel descriptions); a set takes the mono or stereo
//   tag (4 bytes or a whole layout) and chooses the output channels, more
//   channels being mixed down to stereo as ffmpeg's `-ac 2` does.
// - 'xmov'/'time': the position, a TimeRecord (value in `scale` units per
//   second; a set goes to the frame that holds that time, a get returns the
//   position in output frames with the rate as its scale).
// Anything else, a short value or a value outside these is paramErr.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "toolbox/ffmpeg/FfmpegAudioDecoder.h"
#include "toolbox/MovieToolbox.h"

namespace ffmpeg_toolbox {

struct MovieState;

class CAudioExtraction {
 public:
  // audioExtractionErr when the movie has no enabled sound track or its
  // sound cannot be decoded.
  static qt::OSStatus Begin(MovieState& movie, std::unique_ptr<CAudioExtraction>* extraction);

  qt::OSStatus GetPropertyInfo(qt::FourCharCode propClass, qt::FourCharCode propID, uint32_t* size) const;
  qt::OSStatus GetProperty(qt::FourCharCode propClass, qt::FourCharCode propID, uint32_t size, void* value,
                           uint32_t* sizeUsed) const;
  qt::OSStatus SetProperty(qt::FourCharCode propClass, qt::FourCharCode propID, uint32_t size, const void* value);
  // One buffer per output channel; frames up to the smallest buffer.
  // Buffer sizes are left as they are. audioExtractionErr when decoding failed.
  qt::OSStatus Fill(uint32_t* frames, qt::AudioBufferList* buffers, uint32_t* flags);

 private:
  std::vector<uint8_t> GetSourceLayout() const;
  qt::AudioStreamBasicDescription GetDescription() const;

  std::unique_ptr<CAudioDecoder> decoder_;
};

}  // namespace ffmpeg_toolbox
