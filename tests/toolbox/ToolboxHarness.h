// Driving the FFmpeg movie toolbox as the movie session does: a video media
// decoded sample by sample through a decompression session whose tracking
// callback records every frame, and the movie's sound extracted as 16-bit
// PCM, compared with ffmpeg's within one least significant bit.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/toolbox/ToolboxOracle.h"

namespace toolbox_test {

struct Emitted {
  std::string md5;
  bool timed = false;
  qt::FrameTime time;
  void* source = nullptr;
  int32_t width = 0, height = 0, bytesPerRow = 0;
};

// The tracking callback's record: released sources and emitted frames, each
// as the MD5 of its rows turned to blue, green, red without row padding.
struct Recorder {
  qt::IMovieToolbox* toolbox = nullptr;
  std::vector<void*> released;
  std::vector<Emitted> frames;

  static void Track(void* context, qt::OSStatus, uint32_t flags, qt::PixelBuffer buffer, const qt::FrameTime* time,
                    void* source) {
    auto* self = static_cast<Recorder*>(context);
    if ((flags & qt::kICMDecompressionTracking_ReleaseSourceData) != 0) self->released.push_back(source);
    if ((flags & qt::kICMDecompressionTracking_EmittingFrame) == 0 || buffer == nullptr) return;
    qt::IMovieToolbox& toolbox = *self->toolbox;
    Emitted frame;
    frame.width = toolbox.PixelBufferGetWidth(buffer);
    frame.height = toolbox.PixelBufferGetHeight(buffer);
    frame.bytesPerRow = toolbox.PixelBufferGetBytesPerRow(buffer);
    EXPECT_EQ(toolbox.PixelBufferLockBaseAddress(buffer, 0), qt::noErr);
    const auto* base = static_cast<const uint8_t*>(toolbox.PixelBufferGetBaseAddress(buffer));
    std::vector<uint8_t> rows;
    for (int32_t y = 0; base != nullptr && y < frame.height; ++y) {
      const uint8_t* row = base + static_cast<size_t>(y) * frame.bytesPerRow;
      for (int32_t x = 0; x < frame.width; ++x) {
        rows.insert(rows.end(), {row[3 * x + 2], row[3 * x + 1], row[3 * x]});
      }
    }
    toolbox.PixelBufferUnlockBaseAddress(buffer, 0);
    frame.md5 = Md5Hex(rows.data(), rows.size());
    frame.timed = time != nullptr;
    if (time != nullptr) frame.time = *time;
    frame.source = source;
    self->frames.push_back(frame);
  }
};

struct Decoding {
  OpenedMovie opened;
  qt::Media media = nullptr;
  Recorder recorder;
  qt::DecompressionSession session = nullptr;
  qt::OSStatus created = qt::paramErr;
  int64_t width = 0, height = 0;

  Decoding(const std::string& path, bool allowFrameDelay, int32_t askedWidth = 0, int32_t askedHeight = 0)
      : opened(path) {
    if (opened.status != qt::noErr) return;
    media = opened.FirstMedia(qt::kVideoMediaType);
    recorder.toolbox = opened.toolbox.get();
    qt::Rect box{};
    opened.toolbox->GetMovieBox(opened.movie, &box);
    qt::PixelBufferAttributes attributes;
    attributes.width = askedWidth > 0 ? askedWidth : box.right - box.left;
    attributes.height = askedHeight > 0 ? askedHeight : box.bottom - box.top;
    width = attributes.width;
    height = attributes.height;
    qt::DecompressionOptions options;
    options.allowFrameDelay = allowFrameDelay;
    qt::TrackingCallbackRecord tracking{&Recorder::Track, &recorder};
    std::vector<uint8_t> description;
    opened.toolbox->GetMediaSampleDescription(media, 1, &description);
    created = opened.toolbox->CreateDecompressionSession(media, &description, &options, &attributes, &tracking, &session);
  }
  ~Decoding() {
    if (session != nullptr) opened.toolbox->ReleaseDecompressionSession(session);
  }

  // Reads and decodes sample n with its display time; the status of the decode.
  qt::OSStatus Decode(int64_t n) {
    qt::IMovieToolbox& toolbox = *opened.toolbox;
    qt::TimeValue64 decodeTime = 0, decodeDuration = 0;
    qt::FrameTime time;
    toolbox.SampleNumToMediaDecodeTime(media, n, &decodeTime, &decodeDuration);
    toolbox.SampleNumToMediaDisplayTime(media, n, &time.displayTime, &time.displayDuration);
    int64_t size = 0;
    EXPECT_EQ(toolbox.GetMediaSample2(media, nullptr, 0, &size, decodeTime, nullptr), qt::noErr);
    std::vector<uint8_t> data(static_cast<size_t>(size));
    EXPECT_EQ(toolbox.GetMediaSample2(media, data.data(), size, &size, decodeTime, nullptr), qt::noErr);
    return toolbox.DecompressionSessionDecodeFrame(session, data.data(), size, &time, reinterpret_cast<void*>(n));
  }
  void Drain() {
    qt::OSStatus status;
    while ((status = opened.toolbox->DecompressionSessionDrainFrame(session)) == qt::noErr) {
    }
    EXPECT_EQ(status, 3);
  }
};

// An extraction set up as the movie session sets it up: the channel layout
// by the source's channel count, then 16-bit signed non-interleaved PCM at
// the toolbox's rate.
struct Extraction {
  qt::IMovieToolbox& toolbox;
  qt::MovieAudioExtraction handle = nullptr;
  qt::OSStatus status = qt::paramErr;
  uint32_t channels = 0;
  double rate = 0;
  bool completeWithLastFrames = true;

  Extraction(const OpenedMovie& opened, int wantedChannels) : toolbox(*opened.toolbox) {
    status = toolbox.MovieAudioExtractionBegin(opened.movie, 0, &handle);
    if (status != qt::noErr) return;
    const uint32_t tag = wantedChannels == 1 ? qt::kAudioChannelLayoutTag_Mono : qt::kAudioChannelLayoutTag_Stereo;
    status = toolbox.MovieAudioExtractionSetProperty(handle, qt::kQTPropertyClass_MovieAudioExtraction_Audio,
                                                     qt::kQTMovieAudioExtractionAudioPropertyID_AudioChannelLayout,
                                                     sizeof tag, &tag);
    if (status != qt::noErr) return;
    qt::AudioStreamBasicDescription description{};
    status = toolbox.MovieAudioExtractionGetProperty(
        handle, qt::kQTPropertyClass_MovieAudioExtraction_Audio,
        qt::kQTMovieAudioExtractionAudioPropertyID_AudioStreamBasicDescription, sizeof description, &description, nullptr);
    if (status != qt::noErr) return;
    description.mFormatID = qt::kAudioFormatLinearPCM;
    description.mFormatFlags = 0x2C;
    description.mBytesPerPacket = 2;
    description.mFramesPerPacket = 1;
    description.mBytesPerFrame = 2;
    description.mBitsPerChannel = 16;
    description.mChannelsPerFrame = static_cast<uint32_t>(wantedChannels);
    status = toolbox.MovieAudioExtractionSetProperty(
        handle, qt::kQTPropertyClass_MovieAudioExtraction_Audio,
        qt::kQTMovieAudioExtractionAudioPropertyID_AudioStreamBasicDescription, sizeof description, &description);
    channels = description.mChannelsPerFrame;
    rate = description.mSampleRate;
  }
  ~Extraction() {
    if (handle != nullptr) toolbox.MovieAudioExtractionEnd(handle);
  }

  qt::OSStatus SetTime(int64_t value, int32_t scale) {
    const qt::TimeRecord time{value, scale, 0};
    return toolbox.MovieAudioExtractionSetProperty(handle, qt::kQTPropertyClass_MovieAudioExtraction_Movie,
                                                   qt::kQTMovieAudioExtractionMoviePropertyID_CurrentTime, sizeof time,
                                                   &time);
  }
  int64_t Time() {
    qt::TimeRecord time{};
    EXPECT_EQ(toolbox.MovieAudioExtractionGetProperty(handle, qt::kQTPropertyClass_MovieAudioExtraction_Movie,
                                                      qt::kQTMovieAudioExtractionMoviePropertyID_CurrentTime,
                                                      sizeof time, &time, nullptr),
              qt::noErr);
    EXPECT_EQ(time.scale, static_cast<int32_t>(rate));
    return time.value;
  }

  // Up to `frames` frames (all when negative), interleaved, in fills of `request`.
  std::vector<int16_t> Read(int64_t frames = -1, uint32_t request = 4096) {
    std::vector<int16_t> planes[2] = {std::vector<int16_t>(request), std::vector<int16_t>(request)};
    qt::AudioBufferList buffers{channels, {}};
    for (uint32_t c = 0; c < channels; ++c) buffers.mBuffers[c] = {1, request * 2, planes[c].data()};
    std::vector<int16_t> out;
    for (int fills = 0; fills < 100000 && (frames < 0 || static_cast<int64_t>(out.size()) < frames * channels);
         ++fills) {
      uint32_t got = request, flags = 0;
      if (frames >= 0) got = static_cast<uint32_t>(std::min<int64_t>(got, frames - int64_t(out.size()) / channels));
      EXPECT_EQ(toolbox.MovieAudioExtractionFillBuffer(handle, &got, &buffers, &flags), qt::noErr);
      for (uint32_t f = 0; f < got; ++f) {
        for (uint32_t c = 0; c < channels; ++c) out.push_back(planes[c][f]);
      }
      if ((flags & qt::kQTMovieAudioExtractionComplete) != 0) {
        // The fill that takes the last frames says so; the next gives nothing.
        completeWithLastFrames = completeWithLastFrames && (got > 0 || out.empty());
        uint32_t more = request;
        flags = 0;
        EXPECT_EQ(toolbox.MovieAudioExtractionFillBuffer(handle, &more, &buffers, &flags), qt::noErr);
        EXPECT_EQ(more, 0u);
        EXPECT_NE(flags & qt::kQTMovieAudioExtractionComplete, 0u);
        break;
      }
      if (got == 0) break;
    }
    return out;
  }
};

// Differences beyond `steps` least significant bits, and the first place of one.
inline ::testing::AssertionResult WithinSteps(const std::vector<int16_t>& actual, const std::vector<int16_t>& expected,
                                              size_t expectedFrom, int steps) {
  if (expectedFrom > expected.size()) expectedFrom = expected.size();
  const size_t count = expected.size() - expectedFrom;
  if (actual.size() > count) {
    return ::testing::AssertionFailure() << actual.size() << " samples where ffmpeg has " << count;
  }
  for (size_t i = 0; i < actual.size(); ++i) {
    if (std::abs(int(actual[i]) - int(expected[expectedFrom + i])) > steps) {
      return ::testing::AssertionFailure() << "sample " << i << ": " << actual[i] << " where ffmpeg has "
                                           << expected[expectedFrom + i];
    }
  }
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult WithinOneStep(const std::vector<int16_t>& actual, const std::vector<int16_t>& expected,
                                                size_t expectedFrom = 0) {
  return WithinSteps(actual, expected, expectedFrom, 1);
}

}  // namespace toolbox_test
