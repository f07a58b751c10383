// The chosen video or sound track streamed through its compressed stream pin
// into a sink that decodes what arrives with a decoder configured from the
// connection's media type alone (tools/MediaTypeDecoder.h): the check that
// the pin's media type lets a decoder play the stream.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct CompressedPicture {
  int64_t start = 0, stop = 0;  // 100 ns
  std::string md5;  // of the top-down bgr24 rows without padding
};

// The pictures of the chosen video track. False with *error set.
bool DecodeCompressedPictures(const std::string& file, std::vector<CompressedPicture>* pictures, std::string* error);

// The sound of the chosen sound track as 16-bit samples, mono or stereo:
// format(rate, channels) once before the first samples, then samples(frames)
// as they come (false from it stops the run). False with *error set.
bool DecodeCompressedSound(const std::string& file, const std::function<void(int rate, int channels)>& format,
                           const std::function<bool(const int16_t* samples, size_t frames)>& samples,
                           std::string* error);
