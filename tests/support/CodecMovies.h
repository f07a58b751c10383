// Short movies (1 s, small pictures) of the codecs whose media types let a
// decoder take the compressed pins, made by ffmpeg at test time, one per
// recipe, at most once per test process. A movie whose encoder this ffmpeg
// lacks is reported unavailable (the test skips).
#pragma once
#include <string>
#include <vector>

namespace codec_movies {

struct CodecRecipe {
  const char* name;     // the test's name for it ("hevc_hvc1")
  const char* file;     // the file name, whose extension picks the container
  bool video;           // compared as pictures (else as sound)
  const char* encoder;  // the encoder it needs
  std::vector<std::string> arguments;  // between the inputs and the output file
};

const std::vector<CodecRecipe>& CodecRecipes();

enum class MovieState { Ready, Unavailable, Failed };

// The movie of the recipe (made on first use) in *path; *message says why not.
MovieState GetCodecMovie(const CodecRecipe& recipe, std::string* path, std::string* message);

}  // namespace codec_movies
