// Fragmented movies damaged in the middle, read through their fragment
// indexes ('sidx', 'mfra'): ffmpeg's layouts with a global 'sidx' and
// 'mfra', Smooth Streaming's 'mfra' (no 'tfdt'), and a 'sidx' before each
// fragment, with one fragment's 'moof' size overwritten or junk put before
// it. Every sample after the damage is ffprobe's packet of the undamaged
// file; the undamaged files walk as they did without the indexes.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "movie/Movie.h"
#include "movie/MovieFile.h"
#include "parser/FragmentIndexAtoms.h"
#include "parser/MemoryStream.h"
#include "tests/support/FfmpegFixtures.h"
#include "tests/support/FragmentFixtures.h"

using ffmpeg_fixtures::ProbePacket;
using fragment_fixtures::Bytes;
using fragment_fixtures::ExpectSamplesEqualPackets;

namespace {

constexpr const char* kInputs =
    "-f lavfi -i testsrc=size=64x48:rate=25:duration=2 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 "
    "-c:v libx264 -g 12 -bf 2 -pix_fmt yuv420p -c:a aac -b:a 48k ";

struct Layout {
  const char* name;
  const char* file;
  const char* options;
};
const Layout kGlobalSidx = {"global sidx and mfra", "index-global-sidx.mp4",
                            "-f mp4 -movflags +frag_keyframe+empty_moov+default_base_moof+global_sidx"};
const Layout kIsmv = {"ismv (mfra, no tfdt)", "index-smooth.ismv", "-f ismv"};
const Layout kDash = {"a sidx per fragment and mfra", "index-dash.mp4", "-f mp4 -movflags dash"};

uint32_t Get32(const Bytes& b, uint64_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}
uint64_t Get64(const Bytes& b, uint64_t at) { return uint64_t{Get32(b, at)} << 32 | Get32(b, at + 4); }
void Put32(Bytes* b, uint64_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void Put64(Bytes* b, uint64_t at, uint64_t v) {
  Put32(b, at, static_cast<uint32_t>(v >> 32));
  Put32(b, at + 4, static_cast<uint32_t>(v));
}

// The top-level atoms of ffmpeg's files (32-bit sizes only), read plainly.
struct Top {
  std::string type;
  uint64_t offset, size;
};
std::vector<Top> TopLevel(const Bytes& b) {
  std::vector<Top> atoms;
  for (uint64_t at = 0; at + 8 <= b.size();) {
    const uint32_t size = Get32(b, at);
    if (size < 8 || size > b.size() - at) break;
    atoms.push_back({std::string(b.begin() + long(at) + 4, b.begin() + long(at) + 8), at, size});
    at += size;
  }
  return atoms;
}
std::vector<uint64_t> MoofOffsets(const Bytes& b) {
  std::vector<uint64_t> moofs;
  for (const Top& a : TopLevel(b))
    if (a.type == "moof") moofs.push_back(a.offset);
  return moofs;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

enum class Indexes { Both, SidxOnly, MfraOnly };

// Turns the indexes the case does not keep into 'free' atoms.
void KeepIndexes(Bytes* b, Indexes keep) {
  if (keep == Indexes::SidxOnly) std::copy_n("free", 4, b->end() - 12);  // the 'mfro'
  if (keep == Indexes::MfraOnly)
    for (const Top& a : TopLevel(*b))
      if (a.type == "sidx") std::copy_n("free", 4, b->begin() + long(a.offset) + 4);
}

// Junk of count bytes put in at `at` (a boundary between top-level atoms),
// the indexes made to count it: the 'sidx' reference that ends there grows
// by it (or the first offset of a 'sidx' whose references all start after
// it), and 'tfra' offsets past it move by it.
Bytes InsertJunk(const Bytes& original, uint64_t at, uint32_t count) {
  Bytes b = original;
  for (const Top& a : TopLevel(original)) {
    if (a.type == "sidx" && a.offset < at) {
      const uint8_t version = b[a.offset + 8];
      uint64_t p = a.offset + 20;
      const uint64_t firstAt = p + (version ? 8 : 4);
      const uint64_t first = version ? Get64(b, firstAt) : Get32(b, firstAt);
      p = firstAt + (version ? 8 : 4) + 2;
      const uint32_t refs = uint32_t{b[p]} << 8 | b[p + 1];
      p += 2;
      uint64_t start = a.offset + a.size + first;
      if (start >= at) {
        if (version) Put64(&b, firstAt, first + count); else Put32(&b, firstAt, uint32_t(first + count));
        continue;
      }
      for (uint32_t i = 0; i < refs; ++i, p += 12) {
        const uint32_t size = Get32(b, p) & 0x7FFFFFFF;
        if (start < at && at <= start + size) Put32(&b, p, (Get32(b, p) & 0x80000000) | (size + count));
        start += size;
      }
    }
    if (a.type == "mfra") {
      for (uint64_t t = a.offset + 8; t + 8 <= a.offset + a.size;) {
        const uint32_t size = Get32(b, t);
        if (std::string(b.begin() + long(t) + 4, b.begin() + long(t) + 8) == "tfra") {
          const uint8_t version = b[t + 8];
          const uint32_t lengths = Get32(b, t + 16), n = Get32(b, t + 20);
          const uint32_t numbers = ((lengths >> 4 & 3) + 1) + ((lengths >> 2 & 3) + 1) + ((lengths & 3) + 1);
          uint64_t e = t + 24;
          for (uint32_t i = 0; i < n; ++i) {
            const uint64_t offsetAt = e + (version ? 8 : 4);
            if (version) {
              if (Get64(b, offsetAt) >= at) Put64(&b, offsetAt, Get64(b, offsetAt) + count);
            } else if (Get32(b, offsetAt) >= at) {
              Put32(&b, offsetAt, Get32(b, offsetAt) + count);
            }
            e = offsetAt + (version ? 8 : 4) + numbers;
          }
        }
        t += size;
      }
    }
  }
  // Junk that reads as an atom claiming far more than the file holds.
  Bytes junk(count, 'X');
  b.insert(b.begin() + long(at), junk.begin(), junk.end());
  return b;
}


bool Make(const Layout& layout, std::string* path, std::string* why) {
  return fragment_fixtures::MakeWithFfmpeg(layout.file, std::string(kInputs) + layout.options, path, why);
}

#define HALVANE_MAKE(path, layout)                                      \
  std::string path;                                                     \
  do {                                                                  \
    std::string why_;                                                   \
    if (!ffmpeg_fixtures::ToolsAvailable(&why_)) GTEST_SKIP() << why_;  \
    ASSERT_TRUE(Make(layout, &path, &why_)) << why_;                    \
  } while (0)

enum class Damage { SizePastTheEnd, SizeZero, SizeInsideItself, JunkBefore };

struct DamageCase {
  const char* name;
  const Layout* layout;
  Damage damage;
  Indexes indexes;
  bool reachesPastTheDamage;  // whether the indexes it keeps list the fragments after it
};

class DamagedFragmentedMovie : public testing::TestWithParam<DamageCase> {};

}  // namespace

TEST_P(DamagedFragmentedMovie, EveryFragmentAfterTheDamageHasFfprobesPacketsOfTheWholeFile) {
  const DamageCase& c = GetParam();
  HALVANE_MAKE(path, *c.layout);
  ffmpeg_fixtures::ProbeResult probe;
  std::string why;
  ASSERT_TRUE(ffmpeg_fixtures::Probe(path, &probe, &why)) << why;
  const Bytes whole = ReadFile(path);
  const std::vector<uint64_t> moofs = MoofOffsets(whole);
  ASSERT_GE(moofs.size(), 5u);
  // The damaged fragment: one in the middle. Its samples lie before the next 'moof'.
  const size_t k = moofs.size() / 2;
  const uint64_t damagedAt = moofs[k], nextAt = moofs[k + 1];
  Bytes damaged = whole;
  KeepIndexes(&damaged, c.indexes);
  uint32_t junk = 0;
  uint64_t junkAt = 0;
  switch (c.damage) {
    case Damage::SizePastTheEnd: Put32(&damaged, damagedAt, 0xFFFFFFF0); break;
    case Damage::SizeZero: Put32(&damaged, damagedAt, 0); break;
    case Damage::SizeInsideItself: Put32(&damaged, damagedAt, 0x11); break;
    case Damage::JunkBefore: {
      // Before the fragment's 'sidx' where it has one.
      junkAt = damagedAt;
      for (const Top& a : TopLevel(whole))
        if (a.offset + a.size == damagedAt && a.type == "sidx") junkAt = a.offset;
      for (const Top& a : TopLevel(whole))
        if (a.offset + a.size == junkAt && a.type == "sidx") junkAt = a.offset;
      junk = 37;
      damaged = InsertJunk(damaged, junkAt, junk);
      break;
    }
  }
  const std::string damagedPath = ffmpeg_fixtures::TemporaryFolder() + "/index-damaged-" + c.name + ".mp4";
  ASSERT_TRUE(fragment_fixtures::WriteFile(damagedPath, damaged));
  int32_t status = -1;
  std::unique_ptr<CMovieFile> file = ffmpeg_fixtures::OpenMovieFile(damagedPath, &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(file->GetTrackCount(), probe.streams.size());
  size_t after = 0;
  for (uint32_t t = 0; t < file->GetTrackCount(); ++t) {
    SCOPED_TRACE(t);
    std::vector<ProbePacket> expected;
    for (ProbePacket p : probe.PacketsOf(int(t))) {
      const auto pos = uint64_t(p.pos);
      if (junk) {
        if (pos >= junkAt) p.pos += junk;
      } else if (pos >= damagedAt && (pos < nextAt || !c.reachesPastTheDamage)) {
        continue;  // in the damaged fragment, or past what the indexes reach
      }
      if (pos >= nextAt) ++after;
      expected.push_back(p);
    }
    ExpectSamplesEqualPackets(file->GetTrack(t), expected);
  }
  if (c.reachesPastTheDamage) {
    EXPECT_GT(after, 20u);
  }
  std::remove(damagedPath.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Damages, DamagedFragmentedMovie,
    testing::Values(
        DamageCase{"GlobalSidxSizePastTheEnd", &kGlobalSidx, Damage::SizePastTheEnd, Indexes::Both, true},
        DamageCase{"GlobalSidxOnlySizePastTheEnd", &kGlobalSidx, Damage::SizePastTheEnd, Indexes::SidxOnly, true},
        DamageCase{"MfraOnlySizePastTheEnd", &kGlobalSidx, Damage::SizePastTheEnd, Indexes::MfraOnly, true},
        DamageCase{"GlobalSidxSizeZero", &kGlobalSidx, Damage::SizeZero, Indexes::SidxOnly, true},
        DamageCase{"GlobalSidxSizeInsideItself", &kGlobalSidx, Damage::SizeInsideItself, Indexes::SidxOnly, true},
        DamageCase{"GlobalSidxJunkBefore", &kGlobalSidx, Damage::JunkBefore, Indexes::SidxOnly, true},
        DamageCase{"MfraOnlyJunkBefore", &kGlobalSidx, Damage::JunkBefore, Indexes::MfraOnly, true},
        DamageCase{"IsmvSizePastTheEnd", &kIsmv, Damage::SizePastTheEnd, Indexes::Both, true},
        DamageCase{"IsmvSizeZero", &kIsmv, Damage::SizeZero, Indexes::Both, true},
        DamageCase{"IsmvJunkBefore", &kIsmv, Damage::JunkBefore, Indexes::Both, true},
        DamageCase{"DashSizePastTheEnd", &kDash, Damage::SizePastTheEnd, Indexes::Both, true},
        DamageCase{"DashJunkBefore", &kDash, Damage::JunkBefore, Indexes::Both, true},
        // Each 'sidx' lists only the fragment right after it: nothing reaches past the damage.
        DamageCase{"DashSidxOnlySizePastTheEnd", &kDash, Damage::SizePastTheEnd, Indexes::SidxOnly, false}),
    [](const testing::TestParamInfo<DamageCase>& param) { return std::string(param.param.name); });

// The undamaged files: the walk reaches the end of the file, reads no index
// and lists the atoms the plain walk does; every sample is ffprobe's packet.
TEST(FragmentIndex, UndamagedFilesWalkAsWithoutTheIndexes) {
  for (const Layout* layout : {&kGlobalSidx, &kIsmv, &kDash}) {
    SCOPED_TRACE(layout->name);
    HALVANE_MAKE(path, *layout);
    const Bytes bytes = ReadFile(path);
    int32_t status = 0;
    CMemoryStream stream(bytes.data(), static_cast<uint32_t>(bytes.size()), &status);
    std::vector<uint8_t> kept, keptPlain;
    FragmentIndexUse use;
    const std::vector<TopLevelAtom> atoms = WalkFragmentedFile(&stream, &kept, &use);
    const std::vector<TopLevelAtom> plain = WalkTopLevelAtoms(&stream, &keptPlain);
    EXPECT_FALSE(use.brokeOff);
    EXPECT_EQ(use.listed, 0u);
    ASSERT_EQ(atoms.size(), plain.size());
    for (size_t i = 0; i < atoms.size(); ++i) {
      EXPECT_EQ(atoms[i].offset, plain[i].offset);
      EXPECT_EQ(atoms[i].size, plain[i].size);
      EXPECT_EQ(atoms[i].keptAt, plain[i].keptAt);
    }
    EXPECT_EQ(kept, keptPlain);
    ffmpeg_fixtures::ProbeResult probe;
    std::string why;
    ASSERT_TRUE(ffmpeg_fixtures::Probe(path, &probe, &why)) << why;
    std::unique_ptr<CMovieFile> file = ffmpeg_fixtures::OpenMovieFile(path, &status);
    ASSERT_EQ(status, 0);
    for (uint32_t t = 0; t < file->GetTrackCount(); ++t) ExpectSamplesEqualPackets(file->GetTrack(t), probe.PacketsOf(int(t)));
  }
}

// The indexes ffmpeg writes, as read: the global 'sidx' lists every fragment
// (moof and mdat) in order, 'tfra' every fragment of its track, and both
// agree with the top-level atoms.
TEST(FragmentIndex, FfmpegsIndexesListItsFragments) {
  HALVANE_MAKE(path, kGlobalSidx);
  const Bytes bytes = ReadFile(path);
  const std::vector<uint64_t> moofs = MoofOffsets(bytes);
  int32_t status = 0;
  CMemoryStream stream(bytes.data(), static_cast<uint32_t>(bytes.size()), &status);
  TopLevelAtom mfraAtom;
  ASSERT_TRUE(FindMovieFragmentRandomAccess(&stream, &mfraAtom));
  const std::vector<Top> top = TopLevel(bytes);
  EXPECT_EQ(mfraAtom.offset, top.back().offset);
  std::vector<TrackRandomAccess> tracks;
  ASSERT_TRUE(ParseMovieFragmentRandomAccess(bytes.data() + mfraAtom.offset, size_t(mfraAtom.size), &tracks));
  ASSERT_EQ(tracks.size(), 2u);
  for (const TrackRandomAccess& track : tracks) {
    ASSERT_EQ(track.entries.size(), moofs.size());
    for (size_t i = 0; i < moofs.size(); ++i) {
      EXPECT_EQ(track.entries[i].moofOffset, moofs[i]);
      EXPECT_EQ(track.entries[i].trafNumber, 1u);
    }
  }
  bool sawSidx = false;
  for (const Top& a : top) {
    if (a.type != "sidx") continue;
    sawSidx = true;
    SegmentIndex index;
    ASSERT_TRUE(ParseSegmentIndex(bytes.data() + a.offset, size_t(a.size), a.offset, &index));
    EXPECT_EQ(index.version, 1);
    const std::vector<uint64_t> starts = SegmentReferencePositions(index);
    ASSERT_EQ(starts.size(), moofs.size());
    for (size_t i = 0; i < moofs.size(); ++i) {
      EXPECT_EQ(starts[i], moofs[i]);
      EXPECT_FALSE(index.references[i].isIndex);
      EXPECT_TRUE(index.references[i].startsWithSap);
    }
  }
  EXPECT_TRUE(sawSidx);
}

// ---- fragments and indexes built in code ------------------------------------

namespace {

using fragment_fixtures::Atom;
using fragment_fixtures::Sample;
using fragment_fixtures::TfhdFields;

// Fragment n: a 'moof' of one sample (time n * 100, 16 bytes) and its 'mdat'.
Bytes FragmentMoof(uint32_t n) {
  TfhdFields f;
  f.flags = 0x20000;  // default-base-is-moof
  auto build = [&](int32_t dataOffset) {
    Atom traf("traf");
    traf.Add(fragment_fixtures::Tfhd(f))
        .Add(fragment_fixtures::Tfdt(n * 100))
        .Add(fragment_fixtures::Trun(0x1 | 0x100 | 0x200, {Sample{100, 16}}, dataOffset));
    return Atom("moof").Add(Atom::Full("mfhd").U32(n)).Add(traf).Build();
  };
  return build(static_cast<int32_t>(build(0).size() + 8));
}
Bytes FragmentMdat(uint32_t n) { return Atom("mdat").Raw(fixture::Pattern(16, n)).Build(); }

struct SidxRef {
  bool isIndex;
  uint32_t size;
};
// A version 1 'sidx' of the references; its size is 40 + 12 bytes a reference.
Bytes Sidx(uint64_t firstOffset, const std::vector<SidxRef>& refs, std::optional<uint16_t> declared = std::nullopt) {
  Atom sidx = Atom::Full("sidx", 1);
  sidx.U32(1).U32(1000).U64(0).U64(firstOffset).U16(0).U16(declared ? *declared : uint16_t(refs.size()));
  for (const SidxRef& r : refs) sidx.U32(uint32_t(r.isIndex) << 31 | r.size).U32(100).U32(0x90000000);
  return sidx.Build();
}
constexpr size_t SidxSize(size_t references) { return 40 + 12 * references; }

// An 'mfra' of one 'tfra' for track 1 listing the 'moof' offsets, with its 'mfro'.
Bytes Mfra(const std::vector<uint64_t>& moofs, uint8_t version = 1, uint32_t lengths = 0,
           std::optional<uint32_t> declared = std::nullopt) {
  Atom tfra = Atom::Full("tfra", version);
  tfra.U32(1).U32(lengths).U32(declared ? *declared : uint32_t(moofs.size()));
  const uint32_t widths[3] = {(lengths >> 4 & 3) + 1, (lengths >> 2 & 3) + 1, (lengths & 3) + 1};
  for (const uint64_t moof : moofs) {
    if (version) tfra.U64(0).U64(moof); else tfra.U32(0).U32(uint32_t(moof));
    for (uint32_t w : widths) {
      if (w == 1) tfra.U8(1); else if (w == 2) tfra.U16(1); else if (w == 3) tfra.U24(1); else tfra.U32(1);
    }
  }
  const Bytes tfraBytes = tfra.Build();
  return Atom("mfra").Raw(tfraBytes).Add(Atom::Full("mfro").U32(uint32_t(8 + tfraBytes.size() + 16))).Build();
}

// The decode times of track 1's samples in the movie; fragment n has n * 100.
std::vector<uint64_t> SampleTimes(const Bytes& bytes, FragmentIndexUse* use = nullptr) {
  if (use) {
    int32_t status = 0;
    CMemoryStream stream(bytes.data(), static_cast<uint32_t>(bytes.size()), &status);
    std::vector<uint8_t> kept;
    WalkFragmentedFile(&stream, &kept, use);
  }
  fixture::OpenedMovie opened = fixture::OpenMovie(bytes);
  EXPECT_EQ(opened.status, 0);
  std::vector<uint64_t> times;
  CTrack* track = opened.Movie() ? opened.Movie()->GetTrack(0) : nullptr;
  if (!track) return times;
  for (uint32_t i = 0; i < track->GetSampleCount(); ++i) {
    uint64_t decode = 0;
    uint32_t delta = 0;
    int32_t composition = 0;
    EXPECT_TRUE(track->GetMediaSampleTimes(i, &decode, &delta, &composition));
    times.push_back(decode);
  }
  return times;
}

// Four fragments after the movie header and an optional 'sidx' before them;
// the second's 'moof' claims bytes past the end of the file.
struct DamagedLayout {
  Bytes sidx;  // before the fragments
  std::vector<uint64_t> moofs, mdats;  // where each fragment's atoms will lie
  std::vector<Bytes> atoms;  // the fragments, in order
  uint64_t end = 0;  // after the last fragment
};
DamagedLayout Fragments(size_t sidxSize) {
  DamagedLayout l;
  uint64_t at = fragment_fixtures::FragmentedMovieHeaderSize() + sidxSize;
  for (uint32_t n = 1; n <= 4; ++n) {
    Bytes moof = FragmentMoof(n);
    if (n == 2) Put32(&moof, 0, 0xFFFFFF00);
    l.moofs.push_back(at);
    at += moof.size();
    l.mdats.push_back(at);
    at += FragmentMdat(n).size();
    l.atoms.push_back(moof);
    l.atoms.push_back(FragmentMdat(n));
  }
  l.end = at;
  return l;
}
Bytes Movie(const Bytes& sidx, const DamagedLayout& l, const Bytes& trailer = {}) {
  std::vector<Bytes> atoms;
  if (!sidx.empty()) atoms.push_back(sidx);
  atoms.insert(atoms.end(), l.atoms.begin(), l.atoms.end());
  if (!trailer.empty()) atoms.push_back(trailer);
  return fragment_fixtures::FragmentedMovie(atoms);
}

}  // namespace

// Listed positions that hold no 'moof' of their own (outside the file, at an
// 'mdat', inside another fragment's header, at the index itself, at the
// damaged 'moof') are refused one by one; the fragment listed after them is
// read, and the walk goes on from it.
TEST(FragmentIndex, PositionsThatHoldNoMoofAreRefusedAlone) {
  DamagedLayout l = Fragments(0);
  const uint64_t mfraAt = l.end;
  const Bytes probe = Mfra(std::vector<uint64_t>(8, 0));
  const uint64_t fileSize = l.end + probe.size();
  const struct {
    const char* name;
    std::vector<uint64_t> listed;
    std::vector<uint64_t> times;
  } cases[] = {
      {"the third fragment", {l.moofs[2]}, {100, 300, 400}},
      {"the fourth only", {l.moofs[3]}, {100, 400}},
      {"outside, an mdat, inside a moof, the mfra, the damaged moof, then the fourth",
       {fileSize + 100, fileSize - 4, l.mdats[2], l.moofs[2] + 8, mfraAt, l.moofs[1], l.moofs[3]},
       {100, 400}},
      {"every fragment, twice and out of order", {l.moofs[3], l.moofs[0], l.moofs[2], l.moofs[1], l.moofs[2]},
       {100, 300, 400}},
      {"only what holds no moof", {l.mdats[2], l.moofs[3] + 3, UINT64_MAX, fileSize}, {100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> listed = c.listed;
    listed.resize(8, l.moofs[0]);  // the same size of 'mfra' every time (the first fragment, before the break)
    FragmentIndexUse use;
    EXPECT_EQ(SampleTimes(Movie({}, l, Mfra(listed)), &use), c.times);
    EXPECT_TRUE(use.brokeOff);
    EXPECT_EQ(use.listed, 8u);
  }
}

// A 'sidx' lists the fragments from the first byte after it plus its first
// offset, in version 0 and 1; a reference of type 1 points at a 'sidx' that
// the walk cannot reach (past the damage), whose references are read in
// turn, once however many references point at it; a first offset that would
// wrap around 64 bits to the 'sidx' itself is not followed.
TEST(FragmentIndex, SegmentIndexesAndTheirTreesFindTheFragmentsPastTheDamage) {
  auto fragmentSize = [](const DamagedLayout& l, size_t n) {
    return uint32_t(l.atoms[2 * n].size() + l.atoms[2 * n + 1].size());
  };
  for (uint8_t version : {uint8_t{0}, uint8_t{1}}) {
    SCOPED_TRACE(int{version});
    // One 'sidx' before the fragments, listing each (its 'moof' and 'mdat'),
    // after a 'free' atom of 20 bytes that its first offset skips.
    const size_t sidxSize = (version ? 40 : 32) + 12 * 4;
    DamagedLayout l = Fragments(sidxSize + 20);
    Atom sidx = Atom::Full("sidx", version);
    sidx.U32(1).U32(1000);
    if (version) sidx.U64(uint64_t{1} << 40).U64(20); else sidx.U32(7).U32(20);
    sidx.U16(0).U16(4);
    for (size_t n = 0; n < 4; ++n) sidx.U32(fragmentSize(l, n)).U32(100).U32(0x90000000);
    std::vector<Bytes> atoms = {sidx.Build(), Atom("free").Zeros(12).Build()};
    atoms.insert(atoms.end(), l.atoms.begin(), l.atoms.end());
    FragmentIndexUse use;
    EXPECT_EQ(SampleTimes(fragment_fixtures::FragmentedMovie(atoms), &use), (std::vector<uint64_t>{100, 300, 400}));
    EXPECT_EQ(use.segmentIndexes, 1u);
    EXPECT_EQ(use.resumed, 1u);
  }
  // A tree: the upper 'sidx' lists the first two fragments and, by two
  // references of type 1 (the first of size 0, so both start at the same
  // place), the lower 'sidx' after the damaged fragment, which lists the last two.
  {
    const size_t upperSize = SidxSize(4), lowerSize = SidxSize(2);
    DamagedLayout l = Fragments(upperSize);
    const Bytes lower = Sidx(0, {{false, fragmentSize(l, 2)}, {false, fragmentSize(l, 3)}});
    ASSERT_EQ(lower.size(), lowerSize);
    const Bytes upper = Sidx(0, {{false, fragmentSize(l, 0)},
                                 {false, fragmentSize(l, 1)},
                                 {true, 0},
                                 {true, uint32_t(lowerSize) + fragmentSize(l, 2) + fragmentSize(l, 3)}});
    ASSERT_EQ(upper.size(), upperSize);
    const Bytes bytes = fragment_fixtures::FragmentedMovie(
        {upper, l.atoms[0], l.atoms[1], l.atoms[2], l.atoms[3], lower, l.atoms[4], l.atoms[5], l.atoms[6], l.atoms[7]});
    FragmentIndexUse use;
    EXPECT_EQ(SampleTimes(bytes, &use), (std::vector<uint64_t>{100, 300, 400}));
    EXPECT_EQ(use.segmentIndexes, 2u);
  }
  // The same 'sidx' padded past kMaxSegmentIndexBytes is not read.
  {
    const size_t padded = kMaxSegmentIndexBytes + 1;
    DamagedLayout l = Fragments(padded);
    std::vector<SidxRef> refs;
    for (size_t n = 0; n < 4; ++n) refs.push_back({false, fragmentSize(l, n)});
    Bytes sidx = Sidx(0, refs);
    const size_t fields = sidx.size();
    sidx.resize(padded);
    Put32(&sidx, 0, uint32_t(padded));
    EXPECT_EQ(SampleTimes(Movie(sidx, l)), (std::vector<uint64_t>{100}));
    // Unpadded, followed by a 'free' atom as large as the padding, which its first offset skips: read.
    const Bytes unpadded = Sidx(padded - fields, refs);
    std::vector<Bytes> atoms = {unpadded, Atom("free").Zeros(padded - fields - 8).Build()};
    atoms.insert(atoms.end(), l.atoms.begin(), l.atoms.end());
    EXPECT_EQ(SampleTimes(fragment_fixtures::FragmentedMovie(atoms)), (std::vector<uint64_t>{100, 300, 400}));
  }
  // A first offset that wraps around to the 'sidx' itself, with a reference
  // of type 1 there: nothing is listed, and the 'sidx' is read once.
  {
    DamagedLayout l = Fragments(SidxSize(1));
    const Bytes loop = Sidx(uint64_t{0} - SidxSize(1), {{true, uint32_t(SidxSize(1))}});
    FragmentIndexUse use;
    EXPECT_EQ(SampleTimes(Movie(loop, l), &use), (std::vector<uint64_t>{100}));
    EXPECT_EQ(use.segmentIndexes, 1u);
    EXPECT_EQ(use.listed, 0u);
  }
}

// 'tfra' in both versions, its traf, trun and sample numbers of each width
// (1 to 4 bytes), and entry counts larger than the atom holds.
TEST(FragmentIndex, RandomAccessTablesOfEveryFieldWidthFindTheFragments) {
  DamagedLayout l = Fragments(0);
  for (uint8_t version : {uint8_t{0}, uint8_t{1}}) {
    for (uint32_t lengths : {0x00u, 0x3Fu, 0x1Bu, 0x24u}) {
      for (std::optional<uint32_t> declared : {std::optional<uint32_t>{}, std::optional<uint32_t>{0xFFFFFFFF}}) {
        SCOPED_TRACE(testing::Message() << "version " << int{version} << " lengths " << lengths << " declared "
                                        << (declared ? *declared : 0));
        const Bytes mfra = Mfra({l.moofs[0], l.moofs[2]}, version, lengths, declared);
        EXPECT_EQ(SampleTimes(Movie({}, l, mfra)), (std::vector<uint64_t>{100, 300, 400}));
        std::vector<TrackRandomAccess> tracks;
        ASSERT_TRUE(ParseMovieFragmentRandomAccess(mfra.data(), mfra.size(), &tracks));
        ASSERT_EQ(tracks.size(), 1u);
        EXPECT_EQ(tracks[0].trafNumberBytes, (lengths >> 4 & 3) + 1);
        EXPECT_EQ(tracks[0].trunNumberBytes, (lengths >> 2 & 3) + 1);
        EXPECT_EQ(tracks[0].sampleNumberBytes, (lengths & 3) + 1);
        ASSERT_EQ(tracks[0].entries.size(), 2u);
        EXPECT_EQ(tracks[0].entries[1].moofOffset, l.moofs[2]);
        EXPECT_EQ(tracks[0].entries[1].trafNumber, 1u);
        EXPECT_EQ(tracks[0].entries[1].sampleNumber, 1u);
      }
    }
  }
}

// A 'tfra' of more entries than are kept: the walk lists kMaxRandomAccessEntries of them.
TEST(FragmentIndex, AMillionEntriesAreBounded) {
  DamagedLayout l = Fragments(0);
  std::vector<uint64_t> listed(kMaxRandomAccessEntries + 1000, l.mdats[0]);
  listed.back() = l.moofs[2];  // past the bound: not read
  listed[1000] = l.moofs[3];
  FragmentIndexUse use;
  EXPECT_EQ(SampleTimes(Movie({}, l, Mfra(listed, 0)), &use), (std::vector<uint64_t>{100, 400}));
  EXPECT_EQ(use.listed, kMaxRandomAccessEntries);
  EXPECT_EQ(use.refused, 0u);  // the positions before the break are not looked at
}
