// A movie written by ffmpeg, with its 'moov' compressed into 'cmov' the way
// QuickTime stores compressed movie headers, reads exactly like the original.
#include <gtest/gtest.h>

#include <filesystem>

#include "movie/AudioTrack.h"
#include "movie/ScaleTime.h"
#include "movie/VideoTrack.h"
#include "tests/support/AtomBuilder.h"
#include "tests/support/FfmpegFixtures.h"

namespace {

using fixture::Bytes;

// The file with its top-level 'moov' (the last atom) replaced by a compressed one.
Bytes CompressMovieHeader(const std::string& path) {
  const Bytes file = ffmpeg_fixtures::ReadFileRange(path, 0, std::filesystem::file_size(path));
  size_t at = 0;
  while (at + 8 <= file.size()) {
    const uint32_t size = uint32_t{file[at]} << 24 | uint32_t{file[at + 1]} << 16 | uint32_t{file[at + 2]} << 8 | file[at + 3];
    if (size < 8 || at + size > file.size()) break;
    if (std::equal(file.begin() + at + 4, file.begin() + at + 8, "moov")) {
      EXPECT_EQ(at + size, file.size()) << "the movie header must come last, so no offset moves";
      const Bytes moov(file.begin() + at, file.begin() + at + size);
      Bytes out(file.begin(), file.begin() + at);
      const Bytes compressed = fixture::CompressedMoov(moov).Build();
      out.insert(out.end(), compressed.begin(), compressed.end());
      return out;
    }
    at += size;
  }
  ADD_FAILURE() << "no 'moov' in " << path;
  return {};
}

TEST(CompressedFfmpegHeader, ReadsLikeTheOriginalMovie) {
  for (const char* name : {"h264-high", "aac-mov", "mpeg4-asp"}) {
    SCOPED_TRACE(name);
    HALVANE_FFMPEG_MOVIE(movie, name);
    int32_t status = 0;
    const auto original = ffmpeg_fixtures::OpenMovieFile(movie->path, &status);
    ASSERT_EQ(status, 0);
    fixture::TempFile compressedFile(CompressMovieHeader(movie->path));
    const std::u16string widePath = compressedFile.WidePath();
    CMovieFile compressed(widePath.c_str(), &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(ffmpeg_fixtures::TopLevelAtomTypes(compressedFile.Path()).back(), "moov");
    int32_t streamStatus = 0;
    ASSERT_NE(compressed.GetMovie()->GetStream(1, &streamStatus), nullptr) << "the header was not inflated";

    ASSERT_EQ(compressed.GetTrackCount(), original->GetTrackCount());
    EXPECT_EQ(compressed.GetMovie()->GetMovieDuration(kReferenceTimeScale),
              original->GetMovie()->GetMovieDuration(kReferenceTimeScale));
    for (uint32_t t = 0; t < original->GetTrackCount(); ++t) {
      CTrack* a = original->GetTrack(t);
      CTrack* b = compressed.GetTrack(t);
      EXPECT_EQ(b->GetKind(), a->GetKind());
      EXPECT_EQ(b->GetTrackId(), a->GetTrackId());
      EXPECT_EQ(b->GetDuration(kReferenceTimeScale), a->GetDuration(kReferenceTimeScale));
      EXPECT_EQ(b->GetBitRate(), a->GetBitRate());
      if (auto* v = dynamic_cast<CVideoTrack*>(a)) {
        auto* w = dynamic_cast<CVideoTrack*>(b);
        ASSERT_NE(w, nullptr);
        int32_t p1 = 0, p2 = 0;
        float l1 = 0, l2 = 0;
        EXPECT_EQ(w->GetVideoCodecClass(&p2, &l2), v->GetVideoCodecClass(&p1, &l1));
        EXPECT_EQ(p2, p1);
        EXPECT_EQ(w->GetPictureWidth(), v->GetPictureWidth());
      }
      if (auto* s = dynamic_cast<CAudioTrack*>(a)) {
        auto* u = dynamic_cast<CAudioTrack*>(b);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->GetAudioCodecClass(), s->GetAudioCodecClass());
        EXPECT_EQ(u->GetSampleRate(), s->GetSampleRate());
        EXPECT_EQ(u->GetChannelCount(), s->GetChannelCount());
      }
      ASSERT_EQ(b->GetSampleCount(), a->GetSampleCount());
      std::vector<uint8_t> bytesA, bytesB;
      for (uint32_t i = 0; i < a->GetSampleCount(); ++i) {
        uint64_t offsetA = 0, offsetB = 0;
        uint32_t sizeA = 0, sizeB = 0;
        int32_t sa = 0, sb = 0;
        a->LocateSample(i, &offsetA, &sizeA, &sa);
        b->LocateSample(i, &offsetB, &sizeB, &sb);
        ASSERT_EQ(sb, sa);
        ASSERT_EQ(offsetB, offsetA) << "sample " << i;
        ASSERT_EQ(sizeB, sizeA) << "sample " << i;
        ASSERT_EQ(b->GetSampleTime(i, kReferenceTimeScale, &sb), a->GetSampleTime(i, kReferenceTimeScale, &sa));
        ASSERT_EQ(b->IsSyncSample(i), a->IsSyncSample(i));
        bytesA.resize(sizeA);
        bytesB.resize(sizeB);
        a->ReadSample(i, bytesA.data(), &sizeA, &sa);
        b->ReadSample(i, bytesB.data(), &sizeB, &sb);
        ASSERT_EQ(sb, 0);
        ASSERT_EQ(bytesB, bytesA) << "sample " << i;
      }
    }
  }
}

}  // namespace
