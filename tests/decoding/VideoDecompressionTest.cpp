// Video decompression over a scripted toolbox: the frame copy, the two
// decoders' set-up, sequential decoding to the end of the stream, slot decoding
// of a reordering decoder (each frame with its own times), seeking support and
// the failures a decoder reports.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <vector>

#include "tests/decoding/ScriptedSession.h"

using namespace session_test;

namespace {

// A slot of the decoded video pin's ring for the session's frame size, with
// guard bytes after it.
struct Slot {
  explicit Slot(int64_t frameBytes) : bytes(kFrameSlotHeaderBytes + static_cast<size_t>(frameBytes) + 16, 0xA5) {}
  uint8_t* data() { return bytes.data(); }
  int64_t displayTime() const { return ReadLittleEndian64(bytes.data()); }
  int64_t displayDuration() const { return ReadLittleEndian64(bytes.data() + 8); }
  std::vector<uint8_t> frame(int64_t frameBytes) const {
    return {bytes.begin() + kFrameSlotHeaderBytes, bytes.begin() + kFrameSlotHeaderBytes + frameBytes};
  }
  bool guardIntact(int64_t frameBytes) const {
    for (size_t i = kFrameSlotHeaderBytes + static_cast<size_t>(frameBytes); i < bytes.size(); ++i) {
      if (bytes[i] != 0xA5) return false;
    }
    return true;
  }
  std::vector<uint8_t> bytes;
};

std::vector<uint8_t> SequentialFrame(CQuickTimeSession& session) {
  const uint8_t* buffer = session.GetSequentialDecoder()->frameBuffer;
  return {buffer, buffer + session.GetFrameBytes()};
}

}  // namespace

TEST(CopyFrameTest, SwapsRedAndBlueAndLeavesRowPaddingAlone) {
  // Width 3: rows of 9 bytes in the source, 12 in the destination.
  const uint8_t source[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
  std::vector<uint8_t> destination(24 + 4, 0xAA);
  EXPECT_EQ(CopyFrameRgb24(destination.data(), source, 3, 2, 9), 1);
  const std::vector<uint8_t> row0 = {3, 2, 1, 6, 5, 4, 9, 8, 7, 0xAA, 0xAA, 0xAA};
  const std::vector<uint8_t> row1 = {12, 11, 10, 15, 14, 13, 18, 17, 16, 0xAA, 0xAA, 0xAA};
  EXPECT_EQ(std::vector<uint8_t>(destination.begin(), destination.begin() + 12), row0);
  EXPECT_EQ(std::vector<uint8_t>(destination.begin() + 12, destination.begin() + 24), row1);
  EXPECT_EQ(std::vector<uint8_t>(destination.begin() + 24, destination.end()), std::vector<uint8_t>(4, 0xAA));
  EXPECT_EQ(CopyFrameRgb24(nullptr, source, 3, 2, 9), 0);
  EXPECT_EQ(CopyFrameRgb24(destination.data(), nullptr, 3, 2, 9), 0);
}

TEST(CopyFrameTest, EveryWidthAndSourceStride) {
  for (int32_t width = 1; width <= 13; ++width) {
    for (int32_t extra : {0, 1, 7}) {
      const int32_t height = 3;
      const int32_t stride = width * 3 + extra;
      std::vector<uint8_t> source(static_cast<size_t>(stride * height));
      for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 37 + 11);
      const size_t dstStride = static_cast<size_t>(AlignTo4(width * 3));
      std::vector<uint8_t> destination(dstStride * height + 8, 0x5C);
      ASSERT_EQ(CopyFrameRgb24(destination.data(), source.data(), width, height, stride), 1);
      for (int32_t y = 0; y < height; ++y) {
        for (size_t i = 0; i < dstStride; ++i) {
          const size_t x = i / 3;
          const uint8_t want = static_cast<int32_t>(x) < width ? source[y * stride + x * 3 + (2 - i % 3)] : 0x5C;
          ASSERT_EQ(destination[y * dstStride + i], want) << "width " << width << " row " << y << " byte " << i;
        }
      }
      for (size_t i = dstStride * height; i < destination.size(); ++i) ASSERT_EQ(destination[i], 0x5C);
    }
  }
}

TEST(DecoderSetUpTest, SessionsAskForRgbAtThePictureSize) {
  ScriptedSession s = OpenSession(VideoMovie(4, 6, 4));
  ASSERT_EQ(s.session->CreateSlotDecoder(), 0);
  ASSERT_EQ(s.session->CreateSequentialDecoder(), 0);
  const std::vector<scripted::SessionCreation> created = s.toolbox->SessionsCreated();
  ASSERT_EQ(created.size(), 2u);
  for (const auto& c : created) {
    EXPECT_EQ(c.attributes.width, 6);
    EXPECT_EQ(c.attributes.height, 4);
    EXPECT_EQ(c.attributes.pixelFormat, qt::k24RGBPixelFormat);
    EXPECT_EQ(c.options.accuracy, 0x200u);
    EXPECT_EQ(c.descriptionBytes, qt::kImageDescriptionSize);
  }
  EXPECT_TRUE(created[0].options.allowFrameDelay);   // the slot decoder may hold frames back
  EXPECT_FALSE(created[1].options.allowFrameDelay);  // the sequential decoder never does
  EXPECT_NE(s.session->GetSlotDecoder()->session, nullptr);
  EXPECT_EQ(s.session->GetSequentialDecoder()->nextSample, 1);
}

TEST(DecoderSetUpTest, CreationFailureLeavesNoDecoder) {
  scripted::Faults faults;
  faults.createSessionStatus = qt::codecErr;
  ScriptedSession s = OpenSession(VideoMovie(4, 6, 4), faults);
  EXPECT_EQ(s.session->CreateSequentialDecoder(), qt::codecErr);
  EXPECT_EQ(s.session->DecodeNextFrame(), kSessionNoDecoder);
  EXPECT_EQ(s.session->GetSequentialDecoder()->status, kSessionNoDecoder);
  EXPECT_EQ(s.session->CreateSlotDecoder(), qt::codecErr);
  Slot slot(s.session->GetFrameBytes());
  EXPECT_EQ(s.session->DecodeSampleToSlot(slot.data(), 1), kSessionNoDecoder);
  EXPECT_EQ(s.session->DrainSlotDecoder(slot.data()), kSessionNoDecoder);
}

TEST(SequentialDecodeTest, FramesInOrderThenEndOfStreamForGood) {
  ScriptedSession s = OpenSession(VideoMovie(3, 3, 2));
  ASSERT_EQ(s.session->CreateSequentialDecoder(), 0);
  SequentialDecoderState* state = s.session->GetSequentialDecoder();
  for (int64_t n = 1; n <= 3; ++n) {
    ASSERT_EQ(s.session->DecodeNextFrame(), 0) << n;
    EXPECT_EQ(state->status, 0);
    EXPECT_EQ(state->displayTime, (n - 1) * 100);
    EXPECT_EQ(state->displayDuration, 100);
    // Rows of 9 bytes padded to 12; the padding is never written (zero from the start).
    EXPECT_EQ(SequentialFrame(*s.session), scripted::ScriptedToolbox::ExpectedFrame(n, 3, 2, 0)) << n;
  }
  EXPECT_EQ(s.session->DecodeNextFrame(), kSessionEndOfStream);
  EXPECT_EQ(s.session->DecodeNextFrame(), kSessionEndOfStream);
  EXPECT_EQ(state->status, kSessionEndOfStream);
  const std::vector<scripted::DecodeCall> decodes = s.toolbox->Decodes();
  ASSERT_EQ(decodes.size(), 3u);
  for (size_t i = 0; i < decodes.size(); ++i) {
    EXPECT_EQ(decodes[i].sampleNumber, static_cast<int64_t>(i + 1));
    EXPECT_EQ(decodes[i].size, 16 + static_cast<int64_t>(i % 5));  // the whole sample
  }
  EXPECT_EQ(s.toolbox->LockBalance(), 0);
}

TEST(SequentialDecodeTest, ASampleWithoutAFrameKeepsThePreviousPicture) {
  scripted::Movie movie = VideoMovie(3, 3, 2);
  movie.tracks[0].media.samples[1].decodeStatus = qt::codecBadDataErr;
  ScriptedSession s = OpenSession(movie);
  ASSERT_EQ(s.session->CreateSequentialDecoder(), 0);
  ASSERT_EQ(s.session->DecodeNextFrame(), 0);
  EXPECT_EQ(s.session->DecodeNextFrame(), qt::codecBadDataErr);
  SequentialDecoderState* state = s.session->GetSequentialDecoder();
  EXPECT_EQ(state->status, qt::codecBadDataErr);
  EXPECT_EQ(SequentialFrame(*s.session), scripted::ScriptedToolbox::ExpectedFrame(1, 3, 2, 0));
  EXPECT_EQ(state->displayTime, 100);  // the stream still advances by the sample's time
  EXPECT_EQ(state->displayDuration, 100);
  EXPECT_EQ(s.session->DecodeNextFrame(), 0);
  EXPECT_EQ(SequentialFrame(*s.session), scripted::ScriptedToolbox::ExpectedFrame(3, 3, 2, 0));
}

TEST(SequentialDecodeTest, ReadFailuresAndHostileSizes) {
  scripted::Movie movie = VideoMovie(4, 3, 2);
  movie.tracks[0].media.samples[0].readStatus = -2014;
  movie.tracks[0].media.samples[1].size = int64_t{1} << 40;  // never allocated
  movie.tracks[0].media.samples[2].size = 2;                 // too short to decode
  ScriptedSession s = OpenSession(movie);
  ASSERT_EQ(s.session->CreateSequentialDecoder(), 0);
  EXPECT_EQ(s.session->DecodeNextFrame(), -2014);
  EXPECT_EQ(s.session->DecodeNextFrame(), kSessionOutOfMemory);
  EXPECT_EQ(s.session->DecodeNextFrame(), qt::codecBadDataErr);
  EXPECT_EQ(s.session->DecodeNextFrame(), 0);
  EXPECT_EQ(s.session->GetSequentialDecoder()->nextSample, 5);
}

TEST(SequentialDecodeTest, AnExceptionInsideDecodingReachesTheCaller) {
  scripted::Movie movie = VideoMovie(3, 3, 2);
  movie.tracks[0].media.samples[1].throwOnDecode = true;
  ScriptedSession s = OpenSession(movie);
  ASSERT_EQ(s.session->CreateSequentialDecoder(), 0);
  ASSERT_EQ(s.session->DecodeNextFrame(), 0);
  EXPECT_THROW(s.session->DecodeNextFrame(), std::runtime_error);
  // The caller's part: drop the session; later requests fail with -6.
  s.session->GetSequentialDecoder()->session = nullptr;
  EXPECT_EQ(s.session->DecodeNextFrame(), kSessionNoDecoder);
}

TEST(SequentialDecodeTest, RepositionDecodesFromTheGivenSample) {
  ScriptedSession s = OpenSession(VideoMovie(10, 3, 2, 4));
  ASSERT_EQ(s.session->CreateSequentialDecoder(), 0);
  ASSERT_EQ(s.session->DecodeNextFrame(), 0);
  int64_t start = 0;
  int64_t shown = 0;
  ASSERT_EQ(s.session->FindVideoStart(650, &start, &shown), 0);
  EXPECT_EQ(start, 5);  // sync samples 1, 5, 9; sample 7 shows 650
  EXPECT_EQ(shown, 600);
  ASSERT_EQ(s.session->RepositionSequentialDecoder(start), 0);
  EXPECT_EQ(s.toolbox->CountOf("DecompressionSessionReset"), 1u);
  ASSERT_EQ(s.session->DecodeNextFrame(), 0);
  EXPECT_EQ(s.toolbox->Decodes().back().sampleNumber, 5);
  EXPECT_EQ(s.session->GetSequentialDecoder()->displayTime, 400);
}

TEST(SeekTest, FindVideoStartAtTheEdgesAndWithoutVideo) {
  ScriptedSession s = OpenSession(VideoMovie(10, 3, 2, 4));
  int64_t start = 0;
  int64_t shown = 0;
  ASSERT_EQ(s.session->FindVideoStart(-5, &start, &shown), 0);
  EXPECT_EQ(start, 1);
  EXPECT_EQ(shown, 0);
  ASSERT_EQ(s.session->FindVideoStart(99999, &start, &shown), 0);
  EXPECT_EQ(start, 9);
  EXPECT_EQ(shown, 900);
  EXPECT_EQ(s.session->FindVideoStart(0, nullptr, &shown), kSessionNullRecord);

  ScriptedSession sound = OpenSession(SoundMovie(1000, 8000, 1));
  EXPECT_EQ(sound.session->FindVideoStart(0, &start, &shown), kSessionNoDecoder);
}

TEST(SeekTest, FindVideoStartInDisplayOrder) {
  scripted::Movie movie = VideoMovie(8, 3, 2, 4);
  scripted::Reorder(&movie.tracks[0].media, {0, 3, 1, 2}, 2);
  // Decode order 1..8 shows at slots 0 3 1 2 4 7 5 6 (plus one frame of shift).
  ScriptedSession s = OpenSession(movie);
  int64_t start = 0;
  int64_t shown = 0;
  ASSERT_EQ(s.session->FindVideoStart(100 + 650, &start, &shown), 0);  // display slot 6: sample 8
  EXPECT_EQ(shown, 100 + 600);
  EXPECT_EQ(start, 5);
  ASSERT_EQ(s.session->FindVideoStart(100 + 350, &start, &shown), 0);  // display slot 3: sample 2
  EXPECT_EQ(shown, 100 + 300);
  EXPECT_EQ(start, 1);
}

TEST(SlotDecodeTest, EachFrameCarriesItsOwnTimesUnderReordering) {
  scripted::Movie movie = VideoMovie(12, 5, 3, 4);
  scripted::Reorder(&movie.tracks[0].media, {0, 3, 1, 2}, 2);
  ScriptedSession s = OpenSession(movie);
  ASSERT_EQ(s.session->AreVideoFramesOutOfOrder(), 1);
  ASSERT_EQ(s.session->CreateSlotDecoder(), 0);
  const int64_t frameBytes = s.session->GetFrameBytes();
  SlotDecoderState* state = s.session->GetSlotDecoder();

  // Display time of each sample, and the sample showing at each display time.
  std::map<int64_t, int64_t> sampleAt;
  int64_t decodeTime = 0;
  for (size_t i = 0; i < movie.tracks[0].media.samples.size(); ++i) {
    sampleAt[decodeTime + movie.tracks[0].media.samples[i].displayOffset] = static_cast<int64_t>(i + 1);
    decodeTime += movie.tracks[0].media.samples[i].decodeDuration;
  }

  std::vector<Slot> filled;
  for (int64_t n = 1; n <= 12; ++n) {
    Slot slot(frameBytes);
    const int64_t before = state->framesEmitted;
    ASSERT_EQ(s.session->DecodeSampleToSlot(slot.data(), n), 0) << n;
    ASSERT_LE(state->framesEmitted - before, 1);
    if (state->framesEmitted > before) {
      filled.push_back(slot);
    } else {
      EXPECT_EQ(slot.displayTime(), static_cast<int64_t>(0xA5A5A5A5A5A5A5A5));  // left as it was
    }
    EXPECT_TRUE(slot.guardIntact(frameBytes));
  }
  EXPECT_EQ(filled.size(), 10u);  // two frames held back
  for (;;) {
    Slot slot(frameBytes);
    const int32_t status = s.session->DrainSlotDecoder(slot.data());
    if (status == kSessionEndOfStream) break;
    ASSERT_EQ(status, 0);
    filled.push_back(slot);
    ASSERT_LE(filled.size(), 12u);
  }
  ASSERT_EQ(filled.size(), 12u);
  auto expectedTime = sampleAt.begin();
  for (const Slot& slot : filled) {
    ASSERT_NE(expectedTime, sampleAt.end());
    EXPECT_EQ(slot.displayTime(), expectedTime->first);
    EXPECT_EQ(slot.displayDuration(), 100);
    EXPECT_EQ(slot.frame(frameBytes), scripted::ScriptedToolbox::ExpectedFrame(expectedTime->second, 5, 3, 0xA5))
        << "frame at " << slot.displayTime();
    ++expectedTime;
  }
  EXPECT_EQ(s.toolbox->LockBalance(), 0);
}

TEST(SlotDecodeTest, WithoutDelayEachSampleFillsItsOwnSlot) {
  ScriptedSession s = OpenSession(VideoMovie(3, 4, 2));
  ASSERT_EQ(s.session->CreateSlotDecoder(), 0);
  const int64_t frameBytes = s.session->GetFrameBytes();
  for (int64_t n = 1; n <= 3; ++n) {
    Slot slot(frameBytes);
    ASSERT_EQ(s.session->DecodeSampleToSlot(slot.data(), n), 0);
    EXPECT_EQ(s.session->GetSlotDecoder()->framesEmitted, n);
    EXPECT_EQ(slot.displayTime(), (n - 1) * 100);
    EXPECT_EQ(slot.frame(frameBytes), scripted::ScriptedToolbox::ExpectedFrame(n, 4, 2, 0xA5));
  }
  Slot slot(frameBytes);
  EXPECT_EQ(s.session->DrainSlotDecoder(slot.data()), kSessionEndOfStream);
  EXPECT_EQ(s.session->DecodeSampleToSlot(slot.data(), 0), qt::paramErr);
  EXPECT_EQ(s.session->DecodeSampleToSlot(slot.data(), 4), qt::paramErr);
  EXPECT_EQ(s.session->DecodeSampleToSlot(nullptr, 1), kSessionNullRecord);
}

TEST(SlotDecodeTest, RepositionDropsHeldFrames) {
  scripted::Movie movie = VideoMovie(8, 4, 2, 4);
  scripted::Reorder(&movie.tracks[0].media, {0, 3, 1, 2}, 2);
  ScriptedSession s = OpenSession(movie);
  ASSERT_EQ(s.session->CreateSlotDecoder(), 0);
  Slot slot(s.session->GetFrameBytes());
  ASSERT_EQ(s.session->DecodeSampleToSlot(slot.data(), 1), 0);
  ASSERT_EQ(s.session->DecodeSampleToSlot(slot.data(), 2), 0);
  EXPECT_EQ(s.toolbox->HeldFrames(), 2);
  ASSERT_EQ(s.session->RepositionSlotDecoder(), 0);
  EXPECT_EQ(s.toolbox->HeldFrames(), 0);
  EXPECT_EQ(s.session->DrainSlotDecoder(slot.data()), kSessionEndOfStream);
}

TEST(SlotDecodeTest, PixelBuffersLargerThanTheFrameAreCutToIt) {
  scripted::Faults faults;
  faults.pictureWidth = 9;
  faults.pictureHeight = 7;
  faults.extraRowBytes = 5;
  ScriptedSession s = OpenSession(VideoMovie(2, 3, 2), faults);
  ASSERT_EQ(s.session->CreateSlotDecoder(), 0);
  const int64_t frameBytes = s.session->GetFrameBytes();
  Slot slot(frameBytes);
  ASSERT_EQ(s.session->DecodeSampleToSlot(slot.data(), 2), 0);
  EXPECT_EQ(slot.frame(frameBytes), scripted::ScriptedToolbox::ExpectedFrame(2, 3, 2, 0xA5));
  EXPECT_TRUE(slot.guardIntact(frameBytes));
}

TEST(SlotDecodeTest, SamplesHeldByTheDecoderAreFreedWithTheMovie) {
  // The decoder keeps each sample's bytes until its frame is emitted; closing
  // with frames held back leaves the sample buffers to the session.
  scripted::Faults faults;
  faults.holdSources = true;
  scripted::Movie movie = VideoMovie(8, 4, 2, 4);
  scripted::Reorder(&movie.tracks[0].media, {0, 3, 1, 2}, 3);
  ScriptedSession s = OpenSession(movie, faults);
  ASSERT_EQ(s.session->CreateSlotDecoder(), 0);
  Slot slot(s.session->GetFrameBytes());
  for (int64_t n = 1; n <= 6; ++n) ASSERT_EQ(s.session->DecodeSampleToSlot(slot.data(), n), 0);
  EXPECT_EQ(s.toolbox->HeldFrames(), 3);
  s.session->CloseMovie();  // a leak checker sees any sample buffer left behind
  EXPECT_EQ(s.toolbox->LiveSessions(), 0);
}

TEST(SlotDecodeTest, AnExceptionLeavesTheSampleBufferFreed) {
  scripted::Movie movie = VideoMovie(3, 4, 2);
  movie.tracks[0].media.samples[1].throwOnDecode = true;
  ScriptedSession s = OpenSession(movie);
  ASSERT_EQ(s.session->CreateSlotDecoder(), 0);
  Slot slot(s.session->GetFrameBytes());
  ASSERT_EQ(s.session->DecodeSampleToSlot(slot.data(), 1), 0);
  EXPECT_THROW(s.session->DecodeSampleToSlot(slot.data(), 2), std::runtime_error);
  EXPECT_EQ(s.session->GetSlotDecoder()->heldSamples, nullptr);
}
