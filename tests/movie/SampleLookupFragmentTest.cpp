// The packed forms of a fragmented track's tables: sizes that widen from one
// fragment to the next (1 to 4 bytes a sample) and composition offsets that
// end up as one code a sample, against the values the fragments were built from.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "tests/support/FragmentFixtures.h"

using namespace fragment_fixtures;

namespace {

constexpr uint32_t kSizes = 0x200, kDurations = 0x100, kOffsets = 0x800;

Bytes MoofOf(const std::vector<Atom>& trafChildren, uint32_t sequence) {
  Atom traf("traf");
  for (const Atom& child : trafChildren) traf.Add(child);
  return Atom("moof").Add(Atom::Full("mfhd").U32(sequence)).Add(traf).Build();
}

struct Expected {
  uint64_t offset;
  uint32_t size;
  int32_t composition;
};

// Fragments of the given samples, each fragment's data in the 'mdat' after its 'moof'.
Bytes FragmentsOf(const std::vector<std::vector<Sample>>& fragments, std::vector<Expected>* expected) {
  std::vector<Bytes> atoms;
  uint64_t at = FragmentedMovieHeaderSize();
  for (size_t k = 0; k < fragments.size(); ++k) {
    TfhdFields h;
    h.flags = 0x20000;  // default base is the 'moof'
    std::vector<Atom> children = {Tfhd(h), Trun(0x1 | kSizes | kDurations | kOffsets, fragments[k], 0, 0, 1)};
    const auto dataOffset = static_cast<int32_t>(MoofOf(children, 1).size() + 8);
    children[1] = Trun(0x1 | kSizes | kDurations | kOffsets, fragments[k], dataOffset, 0, 1);
    const Bytes moof = MoofOf(children, static_cast<uint32_t>(k + 1));
    uint64_t data = at + moof.size() + 8, payload = 0;
    for (const Sample& s : fragments[k]) {
      expected->push_back({data, s.size, s.compositionOffset});
      data += s.size;
      payload += s.size;
    }
    atoms.push_back(moof);
    atoms.push_back(Atom("mdat").Raw(fixture::Pattern(payload, static_cast<uint32_t>(k))).Build());
    at += moof.size() + atoms.back().size();
  }
  return FragmentedMovie(atoms);
}

TEST(SampleLookupFragment, SizesWidenFragmentByFragmentAndOffsetsAreCoded) {
  // Each fragment brings a larger size: the table widens to 2, 3 and 4 bytes.
  const uint32_t largest[] = {255, 256, 65535, 65536, (1u << 24) - 1, 1u << 24};
  std::vector<std::vector<Sample>> fragments;
  uint32_t n = 0;
  for (const uint32_t size : largest) {
    std::vector<Sample> samples(150);
    for (Sample& s : samples) {
      s.duration = 512;
      s.size = 1 + n % 200;
      // B-frames' offsets, a negative one among them: one run a sample.
      s.compositionOffset = static_cast<int32_t>(n % 5) * 512 - 512;
      ++n;
    }
    samples[75].size = size;
    fragments.push_back(samples);
  }
  std::vector<Expected> expected;
  const Bytes bytes = FragmentsOf(fragments, &expected);
  const fixture::OpenedMovie opened = fixture::OpenMovie(bytes);
  ASSERT_EQ(opened.status, 0);
  CTrack* track = opened.Movie()->GetTrack(0);
  ASSERT_NE(track, nullptr);
  ASSERT_EQ(track->GetSampleCount(), expected.size());
  EXPECT_EQ(track->GetMaxSampleSize(), 1u << 24);
  // Sizes at 4 bytes and offsets at 1 byte a sample, with the records and the
  // duration runs: well under the 8 bytes of plain sizes and offset runs.
  EXPECT_LT(track->GetIndexBytes(), expected.size() * 6);

  // In order, backwards and from two threads at once (one in order, one jumping).
  auto check = [&](uint32_t i, int* mismatches) {
    uint64_t offset = 0, decode = 0;
    uint32_t size = 0, delta = 0;
    int32_t status = -1, composition = 0;
    track->LocateSample(i, &offset, &size, &status);
    if (status != 0 || offset != expected[i].offset || size != expected[i].size) ++*mismatches;
    // Offsets move later by the most negative one (-512).
    if (!track->GetMediaSampleTimes(i, &decode, &delta, &composition) ||
        composition != expected[i].composition + 512 || decode != uint64_t{i} * 512)
      ++*mismatches;
  };
  int mismatches = 0;
  const auto count = static_cast<uint32_t>(expected.size());
  for (uint32_t i = 0; i < count; ++i) check(i, &mismatches);
  for (uint32_t i = count; i-- > 0;) check(i, &mismatches);
  EXPECT_EQ(mismatches, 0);
  int other = 0;
  std::thread jumping([&] {
    for (uint32_t k = 0; k < 3 * count; ++k) check((k * 7919u) % count, &other);
  });
  int inOrder = 0;
  for (uint32_t k = 0; k < 3 * count; ++k) check(k % count, &inOrder);
  jumping.join();
  EXPECT_EQ(inOrder, 0);
  EXPECT_EQ(other, 0);
}

}  // namespace
