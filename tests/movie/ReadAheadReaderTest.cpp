// The read-ahead reader: block reads of the file for tracks of small samples.
#include <gtest/gtest.h>

#include "movie/ReadAheadReader.h"
#include "parser/MemoryStream.h"
#include "tests/support/AtomBuilder.h"

using namespace fixture;

namespace {

// A memory stream that counts the reads that reach it.
class CountingStream : public CMemoryStream {
 public:
  CountingStream(const Bytes& bytes, int32_t* status)
      : CMemoryStream(bytes.data(), static_cast<uint32_t>(bytes.size()), status) {}
  void Read(void* destination, uint32_t count, int32_t* status) override {
    ++reads;
    CMemoryStream::Read(destination, count, status);
  }
  int reads = 0;
};

struct Reader {
  explicit Reader(size_t size, uint32_t capacity) : data(Pattern(size, 11)), stream(data, &status), reader(&stream, capacity) {
    EXPECT_EQ(status, 0);
  }
  // Reads length bytes at position and checks them against the data.
  int32_t ReadAt(uint64_t position, uint32_t length) {
    int32_t s = -7;
    reader.SeekTo(position, &s);
    EXPECT_EQ(s, 0);
    Bytes out(length, 0xAA);
    reader.Read(out.data(), length, &s);
    if (s == 0) {
      EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + position)) << position << "+" << length;
    }
    return s;
  }
  Bytes data;
  int32_t status = -7;
  CountingStream stream;
  CReadAheadReader reader;
};

TEST(ReadAheadReader, SequentialReadsComeFromOneBlock) {
  Reader r(100, 32);
  for (uint64_t at = 0; at + 4 <= 32; at += 4) EXPECT_EQ(r.ReadAt(at, 4), 0);
  EXPECT_EQ(r.stream.reads, 1);
  // Crossing the end of the block refills from the position asked for.
  EXPECT_EQ(r.ReadAt(30, 4), 0);
  EXPECT_EQ(r.stream.reads, 2);
  EXPECT_EQ(r.ReadAt(34, 20), 0);
  EXPECT_EQ(r.ReadAt(60, 2), 0);
  EXPECT_EQ(r.stream.reads, 2);
  // Going back before the block refills.
  EXPECT_EQ(r.ReadAt(10, 4), 0);
  EXPECT_EQ(r.stream.reads, 3);
}

TEST(ReadAheadReader, BlockShrinksToTheEndOfTheStream) {
  Reader r(100, 64);
  EXPECT_EQ(r.ReadAt(80, 10), 0);  // the block holds the last 20 bytes
  EXPECT_EQ(r.ReadAt(90, 10), 0);
  EXPECT_EQ(r.stream.reads, 1);
  EXPECT_EQ(r.ReadAt(95, 10), -1);  // the stream ends inside the range
  EXPECT_EQ(r.ReadAt(100, 1), -1);
  EXPECT_EQ(r.ReadAt(1000, 1), -1);
  EXPECT_EQ(r.ReadAt(96, 4), 0);    // still usable
}

TEST(ReadAheadReader, ReadLargerThanTheBlockGrowsIt) {
  Reader r(300, 16);
  EXPECT_EQ(r.ReadAt(5, 100), 0);
  EXPECT_EQ(r.ReadAt(105, 16), 0);
  EXPECT_EQ(r.ReadAt(0, 300), 0);
  EXPECT_EQ(r.ReadAt(1, 300), -1);
}

TEST(ReadAheadReader, FailedReadCopiesNothing) {
  Reader r(50, 16);
  int32_t s;
  r.reader.SeekTo(45, &s);
  Bytes out(10, 0xAA);
  r.reader.Read(out.data(), 10, &s);
  EXPECT_LT(s, 0);
  EXPECT_EQ(out, Bytes(10, 0xAA));
}

}  // namespace
