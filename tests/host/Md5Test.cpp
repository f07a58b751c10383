#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "host/Md5.h"

namespace {

TEST(Md5, MatchesTheReferenceVectors) {
  const struct {
    const char* text;
    const char* md5;
  } table[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& row : table)
    EXPECT_EQ(Md5Hex(row.text, std::string(row.text).size()), row.md5) << row.text;
}

// Lengths around the 64-byte block and the 56-byte padding edge, fed whole and in
// uneven pieces, against the system's md5sum.
TEST(Md5, AgreesWithMd5sumAcrossBlockEdges) {
  std::mt19937 random(1);
  const std::string path = testing::TempDir() + "md5_input_" + std::to_string(getpid()) + ".bin";
  for (size_t length : {size_t(55), size_t(56), size_t(63), size_t(64), size_t(65), size_t(119),
                        size_t(120), size_t(128), size_t(1000)}) {
    std::vector<unsigned char> data(length);
    for (auto& b : data) b = static_cast<unsigned char>(random());
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(data.data(), 1, data.size(), file);
    std::fclose(file);
    FILE* pipe = popen(("md5sum '" + path + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
    pclose(pipe);
    const std::string expected(line, 32);
    EXPECT_EQ(Md5Hex(data.data(), data.size()), expected) << length;

    CMd5 pieces;
    for (size_t at = 0, step = 1; at < length; at += step, step = step * 3 % 17 + 1)
      pieces.Update(data.data() + at, std::min(step, length - at));
    std::string hex;
    for (uint8_t byte : pieces.Final()) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", byte);
      hex += two;
    }
    EXPECT_EQ(hex, expected) << length;
  }
  std::remove(path.c_str());
}

// Strings hashed side by side, in groups of one to more than the lanes
// hold, each of its own bytes: every digest is the one CMd5 gives the string,
// at lengths around the block and padding edges and across many blocks.
TEST(Md5, LanesGiveEachStringItsOwnDigest) {
  std::mt19937 random(2);
  for (size_t length : {size_t(0), size_t(1), size_t(55), size_t(56), size_t(63), size_t(64), size_t(65),
                        size_t(119), size_t(120), size_t(128), size_t(4099)}) {
    for (size_t count = 1; count <= 2 * kMd5Lanes + 1; ++count) {
      std::vector<std::vector<uint8_t>> strings(count, std::vector<uint8_t>(length));
      std::vector<const uint8_t*> pointers;
      for (auto& string : strings) {
        for (auto& b : string) b = static_cast<uint8_t>(random());
        pointers.push_back(string.data());
      }
      std::vector<std::array<uint8_t, 16>> digests(count);
      Md5Lanes(pointers.data(), count, length, digests.data());
      for (size_t i = 0; i < count; ++i) {
        CMd5 one;
        one.Update(strings[i].data(), length);
        EXPECT_EQ(digests[i], one.Final()) << "length " << length << ", " << count << " strings, string " << i;
      }
    }
  }
}

}  // namespace
