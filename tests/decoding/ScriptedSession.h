// A CQuickTimeSession over a scripted toolbox, for the session's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "decoding/QuickTimeSession.h"
#include "tests/support/ScriptedToolbox.h"

namespace session_test {

struct ScriptedSession {
  scripted::ScriptedToolbox* toolbox = nullptr;  // owned by the session
  std::unique_ptr<CQuickTimeSession> session;
};

inline ScriptedSession MakeSession(const scripted::Movie& movie, const scripted::Faults& faults = {}) {
  auto owned = std::make_unique<scripted::ScriptedToolbox>(movie);
  owned->Fault() = faults;
  ScriptedSession made;
  made.toolbox = owned.get();
  made.session = std::make_unique<CQuickTimeSession>(std::move(owned));
  return made;
}

// A session with the movie open (the test fails when it does not open).
inline ScriptedSession OpenSession(const scripted::Movie& movie, const scripted::Faults& faults = {}) {
  ScriptedSession made = MakeSession(movie, faults);
  EXPECT_EQ(made.session->OpenMovie(u"scripted.mov"), 0);
  return made;
}

// A movie of one video track: `frames` frames of 100 units at 600 per second.
inline scripted::Movie VideoMovie(int frames, int16_t width, int16_t height, int syncEvery = 1) {
  scripted::Movie movie;
  movie.box = {0, 0, height, width};
  movie.tracks.push_back({true, scripted::VideoMedia(frames, 100, 600, width, height, syncEvery)});
  return movie;
}

// A movie of one sound track of `frames` frames at `rate` with `channels`.
inline scripted::Movie SoundMovie(int64_t frames, double rate, uint32_t channels) {
  scripted::Movie movie;
  const auto scale = static_cast<qt::TimeValue>(rate);
  movie.tracks.push_back({true, scripted::SoundMedia(static_cast<qt::TimeValue>(frames), scale,
                                                     static_cast<int16_t>(channels), static_cast<uint32_t>(rate))});
  movie.audio.frames = frames;
  movie.audio.rate = rate;
  movie.audio.channels = channels;
  return movie;
}

inline int64_t ReadLittleEndian64(const uint8_t* at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
  return static_cast<int64_t>(value);
}

}  // namespace session_test
