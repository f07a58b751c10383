// The samples of a track against ffprobe's packets of it.
#include <gtest/gtest.h>

#include "movie/Track.h"
#include "tests/support/FragmentFixtures.h"

namespace fragment_fixtures {

void ExpectSamplesEqualPackets(CTrack* track, const std::vector<ffmpeg_fixtures::ProbePacket>& packets) {
  ASSERT_EQ(track->GetSampleCount(), packets.size());
  for (uint32_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    uint64_t offset = 0, decode = 0;
    uint32_t size = 0, delta = 0;
    int32_t status = -1, composition = 0;
    track->LocateSample(i, &offset, &size, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(int64_t(offset), packets[i].pos);
    EXPECT_EQ(int64_t(size), packets[i].size);
    ASSERT_TRUE(track->GetMediaSampleTimes(i, &decode, &delta, &composition));
    EXPECT_EQ(int64_t(decode), packets[i].dts);
    EXPECT_EQ(int64_t(decode) + composition, packets[i].pts);
    EXPECT_EQ(track->IsSyncSample(i), packets[i].keyframe);
  }
}

}  // namespace fragment_fixtures
