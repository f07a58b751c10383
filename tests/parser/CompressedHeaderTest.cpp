// Compressed movie headers: 'moov' { 'cmov' { 'dcom' 'zlib', 'cmvd' } } is
// inflated into a memory stream that the 'moov' then reads from.
#include <gtest/gtest.h>

#include "parser/DescriptionAtoms.h"
#include "parser/SampleTableAtoms.h"
#include "tests/support/AtomBuilder.h"

using namespace fixture;

namespace {

// A whole 'moov' of exactly totalSize bytes: one track with a recognisable
// 'stsz', padded with a 'free' atom.
Bytes InflatedMoov(size_t totalSize) {
  MoviePlan plan;
  TrackPlan track;
  track.trackId = 42;
  track.sampleEntries = {VisualEntry("avc1", 32, 16)};
  track.stsz = Stsz({11, 22, 33});
  plan.tracks = {track};
  const size_t base = Moov(plan).Size();
  if (totalSize < base + 8) throw std::invalid_argument("movie header too small");
  plan.extraMoov = {Atom("free").Zeros(totalSize - base - 8)};
  Bytes bytes = Moov(plan).Build();
  EXPECT_EQ(bytes.size(), totalSize);
  return bytes;
}

// ftyp, the given 'moov', and an atom after it.
Bytes FileWith(const Atom& moov) {
  return Concat({Atom("ftyp").Type("qt  ").U32(0).Build(), moov.Build(), Atom("free").Zeros(16).Build()});
}

CAtom* MoovOf(MemoryTree& tree) { return FindTopLevel(tree.First(), "moov"_4cc); }

void ExpectInflated(MemoryTree& tree, size_t inflatedSize) {
  CAtom* moov = MoovOf(tree);
  ASSERT_NE(moov, nullptr);
  ASSERT_EQ(tree.Owner().StreamCount(), 2u);
  int32_t status = 0;
  CByteStream* inflated = tree.Owner().GetStream(1, &status);
  ASSERT_NE(inflated, nullptr);
  EXPECT_EQ(inflated->GetSize(), inflatedSize);
  EXPECT_EQ(moov->GetByteStream(), inflated);
  EXPECT_EQ(moov->GetOffset(), 0u);
  EXPECT_EQ(moov->GetSize(), inflatedSize);
  EXPECT_EQ(moov->FindChild("cmov"_4cc), nullptr);
  // The tracks and their tables come from the inflated copy.
  CAtom* trak = moov->FindChild("trak"_4cc);
  ASSERT_NE(trak, nullptr);
  EXPECT_EQ(trak->GetByteStream(), inflated);
  auto* tkhd = dynamic_cast<CTkhdAtom*>(trak->FindPath("tkhd"));
  ASSERT_NE(tkhd, nullptr);
  EXPECT_EQ(tkhd->GetTrackId(), 42u);
  auto* stsz = dynamic_cast<CStszAtom*>(trak->FindPath("mdia.minf.stbl.stsz"));
  ASSERT_NE(stsz, nullptr);
  ASSERT_EQ(stsz->GetSizes().size(), 3u);
  EXPECT_EQ(stsz->GetSizes()[0], 11u);
  EXPECT_EQ(stsz->GetSizes()[2], 33u);
  // Nothing follows an inflated 'moov'.
  EXPECT_EQ(moov->GetNextSibling(), nullptr);
}

void ExpectUntouched(MemoryTree& tree) {
  CAtom* moov = MoovOf(tree);
  ASSERT_NE(moov, nullptr);
  EXPECT_EQ(tree.Owner().StreamCount(), 1u);
  EXPECT_EQ(moov->GetByteStream(), tree.Stream());
  CAtom* cmov = moov->FindChild("cmov"_4cc);
  ASSERT_NE(cmov, nullptr);
  EXPECT_EQ(moov->GetFirstChild(0), cmov);
  EXPECT_EQ(moov->FindChild("trak"_4cc), nullptr);
  ASSERT_NE(moov->GetNextSibling(), nullptr);
  EXPECT_EQ(moov->GetNextSibling()->GetType(), "free"_4cc);
}

TEST(CompressedHeader, OrdinaryMoovIsLeftAlone) {
  const Bytes moov = InflatedMoov(600);
  MemoryTree tree(Concat({moov, Atom("free").Build()}));
  ASSERT_NE(tree.First(), nullptr);
  EXPECT_EQ(tree.First()->GetType(), "moov"_4cc);
  EXPECT_EQ(tree.Owner().StreamCount(), 1u);
  EXPECT_EQ(tree.First()->GetSize(), 600u);
  EXPECT_NE(tree.First()->FindChild("trak"_4cc), nullptr);
  EXPECT_NE(tree.First()->GetNextSibling(), nullptr);
}

TEST(CompressedHeader, InflatesHeadersOfSeveralSizes) {
  // 2,500 bytes take three 1000-byte steps, the last one partly empty; 3,000
  // bytes end exactly on a step; 40,000 bytes take many.
  for (size_t size : {size_t{600}, size_t{999}, size_t{1000}, size_t{1001}, size_t{2500}, size_t{3000},
                      size_t{40000}}) {
    SCOPED_TRACE(size);
    MemoryTree tree(FileWith(CompressedMoov(InflatedMoov(size))));
    ExpectInflated(tree, size);
  }
}

TEST(CompressedHeader, IncompressibleHeader) {
  // Random padding defeats compression; the inflated size still decides.
  MoviePlan plan;
  TrackPlan track;
  track.trackId = 42;
  track.stsz = Stsz({11, 22, 33});
  plan.tracks = {track};
  plan.extraMoov = {Atom("free").Raw(Pattern(5000, 77))};
  const Bytes moov = Moov(plan).Build();
  MemoryTree tree(FileWith(CompressedMoov(moov)));
  ExpectInflated(tree, moov.size());
}

TEST(CompressedHeader, StoredUncompressedSizeIsIgnored) {
  for (uint32_t stored : {0u, 17u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(stored);
    CmovOptions options;
    options.storedSize = stored;
    MemoryTree tree(FileWith(CompressedMoov(InflatedMoov(2500), options)));
    ExpectInflated(tree, 2500);
  }
}

TEST(CompressedHeader, WhatCannotBeInflatedStaysAsItIs) {
  const struct {
    const char* name;
    CmovOptions options;
  } cases[] = {
      {"compressor other than zlib", {.compressor = "lzo "_4cc}},
      {"compressor code zero", {.compressor = 0}},
      {"no dcom", {.withDcom = false}},
      {"no cmvd", {.withCmvd = false}},
      {"corrupt zlib data", {.corrupt = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryTree tree(FileWith(CompressedMoov(InflatedMoov(2500), c.options)));
    ExpectUntouched(tree);
  }
}

TEST(CompressedHeader, BadChecksumDiscardsTheOutput) {
  // The zlib trailer is checked after the last byte was inflated; the error
  // still discards everything.
  const Bytes moov = InflatedMoov(2500);
  Bytes compressed = ZlibCompress(moov);
  compressed.back() ^= 0x55;
  Atom cmov("cmov");
  cmov.Add(Atom("dcom").Type("zlib")).Add(Atom("cmvd").U32(2500).Raw(compressed));
  MemoryTree tree(FileWith(Atom("moov").Add(cmov)));
  ExpectUntouched(tree);
}

TEST(CompressedHeader, EmptyCompressedData) {
  Atom cmov("cmov");
  cmov.Add(Atom("dcom").Type("zlib")).Add(Atom("cmvd").U32(100));
  MemoryTree tree(FileWith(Atom("moov").Add(cmov)));
  ExpectUntouched(tree);
  Atom tiny("cmov");
  tiny.Add(Atom("dcom").Type("zlib")).Add(Atom("cmvd").U16(1));
  MemoryTree tree2(FileWith(Atom("moov").Add(tiny)));
  ExpectUntouched(tree2);
}

TEST(CompressedHeader, CmovFoundAmongOtherChildren) {
  // 'cmov' need not be the first child; anything beside it is dropped once inflated.
  const Bytes inflated = InflatedMoov(1500);
  Atom cmov = CompressedMoov(inflated);
  Atom moov("moov");
  moov.Add(Atom("free").Zeros(4)).Raw(Bytes(cmov.Body().begin(), cmov.Body().end()));
  MemoryTree tree(FileWith(moov));
  ExpectInflated(tree, 1500);
  CAtom* pad = MoovOf(tree)->FindChild("free"_4cc);
  ASSERT_NE(pad, nullptr);
  EXPECT_EQ(pad->GetOffset() + pad->GetSize(), 1500u);
}

}  // namespace
