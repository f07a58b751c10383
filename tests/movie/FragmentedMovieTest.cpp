// Fragmented movies in the movie model: every layout ffmpeg writes, checked
// sample by sample against ffprobe and ffmpeg's stream copy; recordings cut
// short; the fragment sample table against a plain walk of random
// fragments; fragments that point where no sample can be, and a movie of
// more fragments than are read.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "host/Md5.h"
#include "movie/StreamInfo.h"
#include "movie/VideoTrack.h"
#include "tests/support/FfmpegFixtures.h"
#include "tests/support/FragmentFixtures.h"

using namespace fragment_fixtures;
using ffmpeg_fixtures::ProbePacket;

namespace {

#define HALVANE_LAYOUT(path, layout)                                         \
  std::string path;                                                          \
  do {                                                                       \
    std::string why_;                                                        \
    if (!ffmpeg_fixtures::ToolsAvailable(&why_)) GTEST_SKIP() << why_;       \
    ASSERT_TRUE(MakeLayout(layout, &path, &why_)) << why_;                   \
  } while (0)

std::unique_ptr<CMovieFile> Open(const std::string& path) {
  int32_t status = -1;
  std::unique_ptr<CMovieFile> file = ffmpeg_fixtures::OpenMovieFile(path, &status);
  EXPECT_EQ(status, 0) << path;
  return status == 0 ? std::move(file) : nullptr;
}


class FfmpegFragmentedLayout : public testing::TestWithParam<FfmpegLayout> {};

// Every track's samples against ffprobe's packets and ffmpeg's stream copy,
// time lookups and the sync sample a seek starts from.
void ExpectTracksEqualFfmpegs(const std::string& path, ffmpeg_fixtures::ProbeResult* probeOut,
                              std::unique_ptr<CMovieFile>* keep);

}  // namespace

TEST_P(FfmpegFragmentedLayout, EverySampleIsFfprobesPacketWithTheStreamCopysBytes) {
  HALVANE_LAYOUT(path, GetParam());
  ffmpeg_fixtures::ProbeResult probe;
  std::unique_ptr<CMovieFile> file;
  ExpectTracksEqualFfmpegs(path, &probe, &file);
  if (HasFatalFailure() || !file) return;
  // The records: the samples, their rate and duration.
  VideoStreamInfo video{};
  ASSERT_EQ(GetVideoStreamInfo(file.get(), &video), StreamInfoOk);
  EXPECT_EQ(video.sampleCount, 50u);
  EXPECT_EQ(video.format, "avc1"_4cc);
  EXPECT_EQ(video.pictureWidth, 64);
  EXPECT_EQ(video.pictureHeight, 48);
  EXPECT_NEAR(video.frameRate, 25.0, 0.01);
  EXPECT_NEAR(double(video.duration), 2e7, 1e5);
  EXPECT_GT(video.bitRate, 0u);
  if (GetParam().withAudio) {
    AudioStreamInfo audio{};
    ASSERT_EQ(GetAudioStreamInfo(file.get(), nullptr, &audio), StreamInfoOk);
    EXPECT_EQ(audio.sampleRate, 48000u);
    EXPECT_GT(audio.sampleCount, 90u);
    EXPECT_GT(audio.bitRate, 0u);
  }
  MovieInfo movie{};
  ASSERT_EQ(GetMovieInfo(file.get(), nullptr, &movie), StreamInfoOk);
  // ffmpeg's duration ends at the last presentation (edit lists applied), a
  // composition delay after the media without them.
  ffmpeg_fixtures::ProbeResult edited;
  std::string why;
  ASSERT_TRUE(ffmpeg_fixtures::ProbeWithEditLists(path, &edited, &why)) << why;
  EXPECT_NEAR(double(movie.movieDuration), double(edited.formatDurationUs) * 10, 3e5);
}

namespace {

void ExpectTracksEqualFfmpegs(const std::string& path, ffmpeg_fixtures::ProbeResult* probeOut,
                              std::unique_ptr<CMovieFile>* keep) {
  ffmpeg_fixtures::ProbeResult& probe = *probeOut;
  std::string why;
  ASSERT_TRUE(ffmpeg_fixtures::Probe(path, &probe, &why)) << why;
  std::unique_ptr<CMovieFile> file = Open(path);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->GetTrackCount(), probe.streams.size());
  for (uint32_t t = 0; t < file->GetTrackCount(); ++t) {
    SCOPED_TRACE(t);
    CTrack* track = file->GetTrack(t);
    ASSERT_NE(track->GetFragments(), nullptr);
    ExpectSamplesEqualPackets(track, probe.PacketsOf(int(t)));
    std::vector<std::string> md5s;
    ASSERT_TRUE(StreamCopyHashes(path, std::string(track->GetKind() == TrackKindVideo ? "v:0" : "a:0"), &md5s, &why))
        << why;
    ASSERT_EQ(md5s.size(), track->GetSampleCount());
    std::vector<uint8_t> buffer(track->GetMaxSampleSize());
    for (uint32_t i = 0; i < md5s.size(); ++i) {
      uint32_t size = static_cast<uint32_t>(buffer.size());
      int32_t status = -1;
      track->ReadSample(i, buffer.data(), &size, &status);
      ASSERT_EQ(status, 0);
      EXPECT_EQ(Md5Hex(buffer.data(), size), md5s[i]) << "sample " << i;
    }
    // Time lookups land on the sample ffmpeg's packets place there.
    const std::vector<ProbePacket> packets = probe.PacketsOf(int(t));
    for (uint32_t i = 0; i < packets.size(); i += 7) {
      int32_t status = -1;
      EXPECT_EQ(track->GetSampleAtTime(packets[i].dts, track->GetTimeScale(), &status), i);
      EXPECT_EQ(status, 0);
      // The sync sample a seek to this sample starts from: the last key packet at or before it.
      uint32_t key = i;
      while (key > 0 && !packets[key].keyframe) --key;
      EXPECT_EQ(track->GetSyncSampleAtOrBefore(i), key);
    }
  }
  *keep = std::move(file);
}

class GstreamerFragmentedMuxer : public testing::TestWithParam<const char*> {};

}  // namespace

TEST_P(GstreamerFragmentedMuxer, EverySampleIsFfprobesPacketWithTheStreamCopysBytes) {
  std::string path, why;
  bool failed = false;
  std::string name = std::string("gstreamer-") + GetParam();
  for (char& c : name)
    if (c == ' ' || c == '=') c = '-';
  if (!MakeWithGstreamer(name + ".mp4", GetParam(), &path, &why, &failed)) {
    if (failed) FAIL() << why;
    GTEST_SKIP() << why;
  }
  ffmpeg_fixtures::ProbeResult probe;
  std::unique_ptr<CMovieFile> file;
  ExpectTracksEqualFfmpegs(path, &probe, &file);
  if (!file) return;
  EXPECT_EQ(file->GetTrack(0)->GetSampleCount(), 50u);
  EXPECT_NE(file->GetTrack(0)->GetFragments(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Muxers, GstreamerFragmentedMuxer,
                         testing::Values("mp4mux fragment-duration=500", "qtmux fragment-duration=400",
                                         "mp4mux fragment-duration=300 streamable=true"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::to_string(info.index) + std::string(info.param).substr(0, 5);
                         });

INSTANTIATE_TEST_SUITE_P(Layouts, FfmpegFragmentedLayout, testing::ValuesIn(FfmpegLayouts()),
                         [](const testing::TestParamInfo<FfmpegLayout>& info) { return std::string(info.param.name); });

TEST(FragmentedMovie, FirstPartStaysInTheMovieHeader) {
  HALVANE_LAYOUT(path, FfmpegLayouts()[7]);
  ASSERT_STREQ(FfmpegLayouts()[7].name, "FirstPartInMoov");
  std::unique_ptr<CMovieFile> file = Open(path);
  ASSERT_NE(file, nullptr);
  CTrack* video = file->GetMovie()->GetVideoTrack();
  ASSERT_NE(video, nullptr);
  EXPECT_GT(video->GetStoredSampleCount(), 0u);
  ASSERT_NE(video->GetFragments(), nullptr);
  EXPECT_GT(video->GetFragments()->GetCount(), 0u);
  EXPECT_EQ(video->GetStoredSampleCount() + video->GetFragments()->GetCount(), video->GetSampleCount());
}

// A recording cut at every sixteenth of its length: the samples whose bytes
// are all there, and no other, in each track; opening is no error.
TEST(FragmentedMovie, CutShortKeepsExactlyTheCompleteSamples) {
  HALVANE_LAYOUT(path, FfmpegLayouts()[0]);
  ffmpeg_fixtures::ProbeResult probe;
  std::string why;
  ASSERT_TRUE(ffmpeg_fixtures::Probe(path, &probe, &why)) << why;
  const uint64_t length = FileSize(path);
  const std::string cut = ffmpeg_fixtures::TemporaryFolder() + "/fragmented-cut.mp4";
  for (uint64_t k = 1; k < 16; ++k) {
    const uint64_t at = length * k / 16;
    SCOPED_TRACE(at);
    ASSERT_TRUE(WriteCut(path, at, cut));
    std::unique_ptr<CMovieFile> file = Open(cut);
    ASSERT_NE(file, nullptr);
    for (uint32_t t = 0; t < file->GetTrackCount(); ++t) {
      std::vector<ProbePacket> complete;
      for (const ProbePacket& p : probe.PacketsOf(int(t)))
        if (uint64_t(p.pos + p.size) <= at) complete.push_back(p);
      ExpectSamplesEqualPackets(file->GetTrack(t), complete);
    }
  }
}

// ---- fragments built in code -------------------------------------------------

namespace {

// One video track of time scale 1000; each fragment here is one 'moof' with
// one 'traf' of track 1 and its 'mdat'.
struct Built {
  Bytes bytes;
  fixture::OpenedMovie opened;
  CTrack* track = nullptr;
};

Built OpenBuilt(const std::vector<Bytes>& atoms, const Atom& trex = Trex(1)) {
  Built b;
  b.bytes = FragmentedMovie(atoms, trex);
  b.opened = fixture::OpenMovie(b.bytes);
  EXPECT_EQ(b.opened.status, 0);
  if (b.opened.Movie()) b.track = b.opened.Movie()->GetTrack(0);
  EXPECT_NE(b.track, nullptr);
  return b;
}

Bytes MoofOf(const std::vector<Atom>& trafChildren, uint32_t sequence = 1) {
  Atom traf("traf");
  for (const Atom& child : trafChildren) traf.Add(child);
  return Atom("moof").Add(Atom::Full("mfhd").U32(sequence)).Add(traf).Build();
}

Bytes Mdat(size_t length, uint32_t seed) { return Atom("mdat").Raw(fixture::Pattern(length, seed)).Build(); }

constexpr uint32_t kSizes = 0x200, kDurations = 0x100, kFlags = 0x400, kOffsets = 0x800;

}  // namespace

// Where a fragment's data lies: its header's base data offset, the 'moof'
// (default-base-is-moof, or the first 'traf' without a base), the data
// offset of each run, and the end of the run before for a run without one.
TEST(FragmentedMovie, DataOffsetsFromEveryBase) {
  const size_t start = FragmentedMovieHeaderSize();
  // The moof built below: its size, so that data offsets can point past it into the 'mdat'.
  auto moofSize = [](const std::vector<Atom>& children) { return MoofOf(children).size(); };
  const std::vector<Sample> two = {{10, 100}, {10, 50}};
  TfhdFields moofBase;
  moofBase.flags = 0x20000;
  std::vector<Atom> a = {Tfhd(moofBase), Trun(0x1 | kSizes | kDurations, two, 0)};
  const auto dataOffset = static_cast<int32_t>(moofSize(a) + 8);
  a[1] = Trun(0x1 | kSizes | kDurations, two, dataOffset);
  const Bytes moofA = MoofOf(a);
  const Bytes mdatA = Mdat(150, 1);
  // The second fragment: an explicit base data offset at its 'mdat' payload,
  // two runs, the second without a data offset (it follows the first).
  TfhdFields explicitBase;
  explicitBase.flags = 0x1;
  std::vector<Atom> b = {Tfhd(explicitBase), Trun(kSizes | kDurations, {{10, 30}}), Trun(kSizes | kDurations, {{10, 40}})};
  const uint64_t mdatB = start + moofA.size() + mdatA.size() + moofSize(b) + 8;
  explicitBase.baseDataOffset = mdatB;
  b[0] = Tfhd(explicitBase);
  const Bytes moofB = MoofOf(b, 2);
  Built m = OpenBuilt({moofA, mdatA, moofB, Mdat(70, 2)});
  ASSERT_NE(m.track, nullptr);
  ASSERT_EQ(m.track->GetSampleCount(), 4u);
  const uint64_t expected[] = {start + moofA.size() + 8, start + moofA.size() + 108, mdatB, mdatB + 30};
  for (uint32_t i = 0; i < 4; ++i) {
    uint64_t offset;
    uint32_t size;
    int32_t status = -1;
    m.track->LocateSample(i, &offset, &size, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(offset, expected[i]) << i;
    int32_t timeStatus = -1;
    EXPECT_EQ(m.track->GetSampleTime(i, 1000, &timeStatus), 10 * i);
  }
  EXPECT_EQ(m.track->GetDuration(1000), 40);
}

// A fragment whose data lies on its own header, on another fragment's, on the
// movie header or outside the file is refused alone: the fragments around it stay.
TEST(FragmentedMovie, FragmentsPointingAtHeadersOrOutsideAreRefusedAlone) {
  const struct {
    const char* name;
    int64_t target;  // where the middle fragment's data starts, from the start of its 'moof'
    bool fromFileStart;
  } cases[] = {
      {"its own header", 0, false},
      {"inside its own header", 20, false},
      {"the fragment before's header", -1, false},  // filled in below
      {"the fragment after's header", -2, false},
      {"the movie header", 40, true},
      {"past the end of the file", 1 << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t start = FragmentedMovieHeaderSize();
    TfhdFields f;
    f.flags = 0x20000;
    auto fragment = [&](int32_t dataOffset, uint32_t seq) {
      return MoofOf({Tfhd(f), Tfdt(seq * 100), Trun(0x1 | kSizes | kDurations, {{100, 16}}, dataOffset)}, seq);
    };
    const size_t moofSize = fragment(0, 1).size();
    const Bytes good1 = fragment(static_cast<int32_t>(moofSize + 8), 1);
    const Bytes mdat = Mdat(16, 3);
    const uint64_t middleAt = start + good1.size() + mdat.size();
    int64_t target = c.fromFileStart ? c.target - int64_t(middleAt) : c.target;
    if (c.target == -1) target = -int64_t(good1.size() + mdat.size()) + 4;
    if (c.target == -2) target = int64_t(moofSize + mdat.size()) + 2;
    const Bytes bad = fragment(static_cast<int32_t>(target), 2);
    const Bytes good3 = fragment(static_cast<int32_t>(moofSize + 8), 3);
    Built m = OpenBuilt({good1, mdat, bad, mdat, good3, mdat});
    ASSERT_NE(m.track, nullptr);
    ASSERT_EQ(m.track->GetSampleCount(), 2u);
    int32_t status = -1;
    EXPECT_EQ(m.track->GetSampleTime(0, 1000, &status), 100);
    EXPECT_EQ(m.track->GetSampleTime(1, 1000, &status), 300);
    uint64_t offset;
    uint32_t size;
    m.track->LocateSample(1, &offset, &size, &status);
    EXPECT_EQ(offset, middleAt + bad.size() + mdat.size() + moofSize + 8);
  }
}

// Sample flags decide the sync samples; the description index of each
// fragment is the one its header (or 'trex') names.
TEST(FragmentedMovie, SyncSamplesAndDescriptionsFromEachFragment) {
  TfhdFields f;
  f.flags = 0x20000 | 0x2;
  f.descriptionIndex = 2;
  TfhdFields g;
  g.flags = 0x20000;
  const std::vector<Sample> samples = {{10, 1, 0x02000000}, {10, 1, 0x01010000}, {10, 1, 0x00010000}, {10, 1, 0}};
  auto fragment = [&](const TfhdFields& h, uint32_t seq) {
    const size_t size = MoofOf({Tfhd(h), Trun(0x1 | kSizes | kDurations | kFlags, samples, 0)}).size();
    return MoofOf({Tfhd(h), Trun(0x1 | kSizes | kDurations | kFlags, samples, static_cast<int32_t>(size + 8))}, seq);
  };
  Built m = OpenBuilt({fragment(f, 1), Mdat(4, 1), fragment(g, 2), Mdat(4, 2)}, Trex(1, 3));
  ASSERT_EQ(m.track->GetSampleCount(), 8u);
  const bool sync[] = {true, false, false, true, true, false, false, true};
  for (uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(m.track->IsSyncSample(i), sync[i]) << i;
    EXPECT_EQ(m.track->GetSampleDescriptionIndex(i), i < 4 ? 2u : 3u) << i;
  }
  EXPECT_EQ(m.track->GetSyncSampleAtOrBefore(2), 0u);
  EXPECT_EQ(m.track->GetSyncSampleAtOrBefore(6), 4u);
  EXPECT_EQ(m.track->GetSyncSampleAtOrBefore(7), 7u);
}

// More fragments than are read: opening reads kMaxMovieFragments of them and
// keeps one record per fragment at most.
TEST(FragmentedMovie, MoreFragmentsThanTheLimitAreNotRead) {
  TfhdFields f;
  f.flags = 0x20000 | 0x8 | 0x10;  // default duration and size 0: samples of no bytes
  f.defaultDuration = 1;
  const Bytes moof = MoofOf({Tfhd(f), Trun(0, {{}})});
  std::vector<Bytes> atoms(kMaxMovieFragments + 100, moof);
  Built m = OpenBuilt(atoms);
  ASSERT_NE(m.track, nullptr);
  EXPECT_EQ(m.track->GetSampleCount(), kMaxMovieFragments);
  EXPECT_EQ(m.track->GetDuration(1000), int64_t{kMaxMovieFragments});
  EXPECT_LE(m.track->GetFragments()->GetIndexBytes(), uint64_t{kMaxMovieFragments} * 32);
}

// The table answers as a plain walk of the fragments does, for random
// fragments: several runs, gaps and overlaps in 'tfdt', signed offsets,
// sizes, durations and flags per sample or by default; in order, at random
// and by time.
TEST(FragmentedMovie, LookupsEqualAPlainWalkOfRandomFragments) {
  std::mt19937 random(20261226);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    struct Expected {
      uint64_t offset, decode;
      uint32_t size, delta;
      int32_t offsetTime;
      bool sync;
    };
    std::vector<Expected> expected;
    std::vector<Bytes> atoms;
    uint64_t at = FragmentedMovieHeaderSize();
    uint64_t nextDecode = 0;
    int32_t minOffset = 0;
    const int fragments = 1 + int(random() % 40);
    for (int k = 0; k < fragments; ++k) {
      TfhdFields h;
      h.flags = 0x20000 | 0x8 | 0x10 | 0x20;
      h.defaultDuration = 1 + random() % 50;
      h.defaultSize = random() % 300;
      h.defaultFlags = random() % 2 ? 0x01010000 : 0x02000000;
      const bool withTfdt = random() % 3 != 0;
      uint64_t decode = nextDecode;
      if (withTfdt) decode = random() % 2 ? nextDecode + random() % 100 : nextDecode;
      std::vector<Atom> children = {Tfhd(h)};
      if (withTfdt) children.push_back(Tfdt(decode, uint8_t(random() % 2)));
      std::vector<std::pair<uint32_t, std::vector<Sample>>> runs;
      const int runCount = 1 + int(random() % 3);
      for (int r = 0; r < runCount; ++r) {
        const uint32_t flags = (random() % 2 ? kSizes : 0) | (random() % 2 ? kDurations : 0) |
                               (random() % 2 ? kFlags : 0) | (random() % 2 ? kOffsets : 0) | (random() % 2 ? 0x4 : 0);
        std::vector<Sample> samples(1 + random() % 70);
        for (Sample& s : samples) {
          s.duration = 1 + random() % 60;
          s.size = random() % 500;
          s.flags = random() % 3 ? 0x00010000 : 0;
          s.compositionOffset = int32_t(random() % 200) - 60;
        }
        runs.push_back({flags, samples});
      }
      // Every run after the first has no data offset: it follows the run before.
      std::vector<Atom> trafChildren = children;
      uint64_t payload = 0;
      for (size_t r = 0; r < runs.size(); ++r) {
        trafChildren.push_back(Trun(runs[r].first | (r == 0 ? 0x1 : 0), runs[r].second, 0, 0x02000000, 1));
      }
      const size_t moofSize = MoofOf(trafChildren).size();
      trafChildren[children.size()] = Trun(runs[0].first | 0x1, runs[0].second, static_cast<int32_t>(moofSize + 8), 0x02000000, 1);
      uint64_t dataAt = at + moofSize + 8;
      for (const auto& [flags, samples] : runs) {
        for (size_t i = 0; i < samples.size(); ++i) {
          const Sample& s = samples[i];
          Expected e;
          e.size = flags & kSizes ? s.size : h.defaultSize;
          e.delta = flags & kDurations ? s.duration : h.defaultDuration;
          const uint32_t sampleFlags = i == 0 && (flags & 0x4) ? 0x02000000 : flags & kFlags ? s.flags : h.defaultFlags;
          e.sync = IsSyncSampleFlags(sampleFlags);
          e.offsetTime = flags & kOffsets ? s.compositionOffset : 0;
          minOffset = std::min(minOffset, e.offsetTime);
          e.offset = dataAt;
          e.decode = decode;
          expected.push_back(e);
          dataAt += e.size;
          payload += e.size;
          decode += e.delta;
        }
      }
      nextDecode = decode;
      atoms.push_back(MoofOf(trafChildren, uint32_t(k + 1)));
      atoms.push_back(Mdat(payload, uint32_t(k)));
      at += atoms[atoms.size() - 2].size() + atoms.back().size();
    }
    Built m = OpenBuilt(atoms);
    ASSERT_NE(m.track, nullptr);
    ASSERT_EQ(m.track->GetSampleCount(), expected.size());
    auto check = [&](uint32_t i) {
      uint64_t offset, decode;
      uint32_t size, delta;
      int32_t status = -1, composition;
      m.track->LocateSample(i, &offset, &size, &status);
      ASSERT_EQ(status, 0);
      EXPECT_EQ(offset, expected[i].offset);
      EXPECT_EQ(size, expected[i].size);
      ASSERT_TRUE(m.track->GetMediaSampleTimes(i, &decode, &delta, &composition));
      EXPECT_EQ(decode, expected[i].decode);
      EXPECT_EQ(delta, expected[i].delta);
      // Negative offsets move every composition time later by the most negative one.
      EXPECT_EQ(composition, expected[i].offsetTime - minOffset);
      EXPECT_EQ(m.track->IsSyncSample(i), expected[i].sync);
      uint32_t sync = i;
      while (sync > 0 && !expected[sync].sync) --sync;
      EXPECT_EQ(m.track->GetSyncSampleAtOrBefore(i), sync);
    };
    for (uint32_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(i);
      check(i);
    }
    for (int n = 0; n < 300; ++n) {
      const auto i = static_cast<uint32_t>(random() % expected.size());
      SCOPED_TRACE(i);
      check(i);
    }
    // By time: the sample whose interval holds t, else the last one before it (in a gap).
    const uint64_t end = expected.back().decode + expected.back().delta;
    for (int n = 0; n < 300; ++n) {
      const uint64_t t = random() % (end + 10);
      int32_t status = -1;
      const uint32_t found = m.track->GetSampleAtTime(int64_t(t), 1000, &status);
      if (t >= end || t < expected[0].decode) {
        EXPECT_LT(status, 0) << t;
        continue;
      }
      uint32_t want = 0;
      for (uint32_t i = 0; i < expected.size() && expected[i].decode <= t; ++i) {
        want = i;
        if (t < expected[i].decode + expected[i].delta) break;
      }
      EXPECT_EQ(status, 0) << t;
      EXPECT_EQ(found, want) << t;
    }
  }
}

// Runs whose samples take no 'trun' bytes (every field a default) declare
// billions of samples in a few bytes: the movie keeps BareRunBudget of its
// file's size of them in all.
TEST(FragmentedMovie, RunsWithoutSampleFieldsAreBoundedByTheFile) {
  TfhdFields f;
  f.flags = 0x20000 | 0x8 | 0x10;  // every sample 1 unit long and of no bytes
  f.defaultDuration = 1;
  std::vector<Atom> children = {Tfhd(f)};
  for (int i = 0; i < 40; ++i) children.push_back(Trun(0, {}, 0, 0, 0, 0xFFFFFFFF));
  Built m = OpenBuilt({MoofOf(children), MoofOf(children, 2)});
  ASSERT_NE(m.track, nullptr);
  EXPECT_EQ(m.track->GetSampleCount(), kMinBareRunSamples);
  EXPECT_EQ(m.track->GetDuration(1000), int64_t{kMinBareRunSamples});
  EXPECT_EQ(BareRunBudget(uint64_t{1} << 30), (1u << 30) / kBytesPerBareRunSample);
}
