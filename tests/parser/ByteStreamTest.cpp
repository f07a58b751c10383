// Typed big-endian reads and positioning of the memory and file streams.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "parser/FileStream.h"
#include "parser/MemoryStream.h"
#include "platform/WidePath.h"
#include "tests/support/AtomBuilder.h"

using fixture::Bytes;

namespace {

// Checks the typed reads and the positioning of the two byte streams, first over memory blocks and
// then over files on disk. Results come back through a status argument: a successful integer read
// reports the bytes it took, a successful seek or open reports 0, and failures are negative. Many
// tests preset the status to -7, a value that none of them expects, so a call that forgets to set
// it is noticed. Reads advance a shared position, so the order of calls within a test matters.
std::unique_ptr<CMemoryStream> Memory(const Bytes& bytes) {
  int32_t status = -7;
  auto stream = std::make_unique<CMemoryStream>(bytes.data(), static_cast<uint32_t>(bytes.size()), &status);
  EXPECT_EQ(status, 0);
  return stream;
}

struct IntegerCase {
  const char* name;
  Bytes bytes;
  // A wrapper for each read widens its result to 64 bits, so one table can hold reads of different
  // return types.
  std::function<uint64_t(CByteStream&, int32_t*)> read;
  uint64_t expected;
  int32_t width;
};

TEST(ByteStream, IntegerReadsAreBigEndianAndReportTheirWidth) {
  const IntegerCase cases[] = {
      {"U8", {0xFE}, [](CByteStream& s, int32_t* st) { return s.ReadU8(st); }, 0xFE, 1},
      {"U16", {0xFF, 0xFE}, [](CByteStream& s, int32_t* st) { return s.ReadU16(st); }, 65534, 2},
      {"U24", {0x01, 0x02, 0x03}, [](CByteStream& s, int32_t* st) { return s.ReadU24(st); }, 0x010203, 3},
      {"U32", {0x80, 0x00, 0x00, 0x01}, [](CByteStream& s, int32_t* st) { return s.ReadU32(st); }, 0x80000001u, 4},
      {"U64 above 32 bits", {0, 0, 0, 1, 0, 0, 0, 0},
       [](CByteStream& s, int32_t* st) { return s.ReadU64(st); }, 4294967296ull, 8},
      {"U64 all but one", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE},
       [](CByteStream& s, int32_t* st) { return s.ReadU64(st); }, 18446744073709551614ull, 8},
  };
  for (const IntegerCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = Memory(c.bytes);
    int32_t status = -7;
    EXPECT_EQ(c.read(*stream, &status), c.expected);
    EXPECT_EQ(status, c.width);
  }
}

TEST(ByteStream, FixedPointHalvesAreUnsigned) {
  auto stream = Memory({0x00, 0x01, 0x80, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x01, 0x80, 0xFF, 0x80});
  int32_t status = 0;
  EXPECT_DOUBLE_EQ(stream->ReadFixed16_16(&status), 1.5);
  EXPECT_GE(status, 0);
  // FF FF 00 00 would be -1.0 with a signed upper half. In the 8.8 form, FF 80 likewise gives 255
  // + 128/256 = 255.5 and not -0.5.
  EXPECT_DOUBLE_EQ(stream->ReadFixed16_16(&status), 65535.0);
  EXPECT_DOUBLE_EQ(stream->ReadFixed8_8(&status), 1.5);
  EXPECT_DOUBLE_EQ(stream->ReadFixed8_8(&status), 255.5);
  EXPECT_GE(status, 0);
}

TEST(ByteStream, FloatsFromBigEndianBits) {
  // 1.5f = 0x3FC00000; 48000.0 = 0x40E7700000000000.
  auto stream = Memory({0x3F, 0xC0, 0x00, 0x00, 0x40, 0xE7, 0x70, 0x00, 0x00, 0x00, 0x00, 0x00});
  int32_t status = 0;
  EXPECT_FLOAT_EQ(stream->ReadFloat32(&status), 1.5f);
  EXPECT_DOUBLE_EQ(stream->ReadFloat64(&status), 48000.0);
  EXPECT_GE(status, 0);
}

TEST(ByteStream, ShortReadsFailWithZeroAndNeverReadPastTheBuffer) {
  auto stream = Memory({0x11, 0x22, 0x33});
  int32_t status = 0;
  EXPECT_EQ(stream->ReadU32(&status), 0u);
  EXPECT_EQ(status, -1);

  // Each check seeks first, so none depends on where the failed read before it left the position.
  // From 1 two bytes remain, too few for a 16.16 value.
  stream->SeekTo(1, &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(stream->ReadFixed16_16(&status), 0.0);
  EXPECT_LT(status, 0);
  stream->SeekTo(0, &status);
  EXPECT_EQ(stream->ReadFloat64(&status), 0.0);
  EXPECT_LT(status, 0);

  // A raw read over the end copies only what remains.
  stream->SeekTo(1, &status);
  uint8_t out[8];
  std::memset(out, 0xAA, sizeof out);
  stream->Read(out, 8, &status);
  // The status reports failure although two bytes were copied, so a caller cannot take a failed
  // read to mean an untouched buffer.
  EXPECT_EQ(status, -1);
  EXPECT_EQ(out[0], 0x22);
  EXPECT_EQ(out[1], 0x33);
  EXPECT_EQ(out[2], 0xAA);
}

TEST(MemoryStream, SeekToTheEndSucceedsButNothingCanBeReadThere) {
  auto stream = Memory(fixture::Pattern(10));
  EXPECT_EQ(stream->GetSize(), 10u);
  int32_t status = -7;
  stream->SeekTo(10, &status);
  EXPECT_EQ(status, 0);
  uint8_t byte = 0xAA;
  stream->Read(&byte, 1, &status);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(byte, 0xAA);
  // The size itself is the last position accepted; one more is refused, unlike in the file stream,
  // which takes a position past its end.
  stream->SeekTo(11, &status);
  EXPECT_EQ(status, -1);
}

TEST(MemoryStream, RelativeSeekStaysWithinTheBuffer) {
  auto stream = Memory(fixture::Pattern(10));
  int32_t status = 0;
  stream->SeekTo(8, &status);
  EXPECT_EQ(stream->Seek(2, SeekOriginCurrent, &status), 10u);
  EXPECT_EQ(status, 0);
  stream->SeekTo(8, &status);
  EXPECT_EQ(stream->Seek(3, SeekOriginCurrent, &status), UINT64_MAX);
  EXPECT_EQ(status, -1);
  // The refused seek to 11 leaves the position at 8.
  EXPECT_EQ(stream->Tell(&status), 8u);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(stream->Seek(4, SeekOriginStart, &status), 4u);
  EXPECT_EQ(stream->Seek(-2, SeekOriginCurrent, &status), 2u);
  // From 2, going back 3 would land at -1. It has to be refused and not wrap round to a huge
  // unsigned position.
  EXPECT_EQ(stream->Seek(-3, SeekOriginCurrent, &status), UINT64_MAX);
  EXPECT_EQ(stream->Seek(0, static_cast<SeekOrigin>(7), &status), UINT64_MAX);
  EXPECT_EQ(status, -1);
}

TEST(MemoryStream, KeepsItsOwnCopy) {
  Bytes data = {1, 2, 3, 4};
  int32_t status = 0;
  CMemoryStream stream(data.data(), 4, &status);
  // Overwrites the source after construction; a stream that merely kept the pointer would now read
  // zeros.
  data.assign(4, 0);
  EXPECT_EQ(stream.ReadU32(&status), 0x01020304u);
}

TEST(MemoryStream, EmptyBlock) {
  int32_t status = -7;
  // A null pointer is valid when the length is 0: the stream opens, and the first read fails.
  CMemoryStream stream(nullptr, 0, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(stream.GetSize(), 0u);
  EXPECT_EQ(stream.ReadU8(&status), 0);
  EXPECT_EQ(status, -1);
}

TEST(FileStream, ReadsTheFileAndFailsPastItsEnd) {
  const Bytes contents = fixture::Pattern(5000, 3);
  fixture::TempFile file(contents);
  const std::u16string path = file.WidePath();
  int32_t status = -7;
  CFileStream stream(path.c_str(), &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(stream.GetSize(), 5000u);
  EXPECT_EQ(stream.Tell(&status), 0u);

  // Four bytes before the end, so the 32-bit read takes exactly the last of the file and leaves
  // the position at 5000.
  stream.SeekTo(4996, &status);
  ASSERT_EQ(status, 0);
  const uint32_t expected = uint32_t{contents[4996]} << 24 | uint32_t{contents[4997]} << 16 |
                            uint32_t{contents[4998]} << 8 | contents[4999];
  EXPECT_EQ(stream.ReadU32(&status), expected);
  EXPECT_EQ(status, 4);
  EXPECT_EQ(stream.Tell(&status), 5000u);

  // A position beyond the end is accepted; the read after it fails.
  stream.SeekTo(6000, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(stream.ReadU8(&status), 0);
  EXPECT_EQ(status, -1);

  stream.SeekTo(100, &status);
  EXPECT_EQ(stream.Seek(50, SeekOriginCurrent, &status), 150u);
  EXPECT_EQ(status, 0);
  // Also proves that the earlier seek past the end and the failed read do not keep the stream from
  // being used again.
  EXPECT_EQ(stream.ReadU8(&status), contents[150]);
  EXPECT_EQ(stream.Seek(1, static_cast<SeekOrigin>(9), &status), UINT64_MAX);
  EXPECT_EQ(status, -1);
}

TEST(FileStream, EmptyFileOpensAndTheFirstReadFails) {
  fixture::TempFile file(Bytes{});
  const std::u16string path = file.WidePath();
  int32_t status = -7;
  CFileStream stream(path.c_str(), &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(stream.GetSize(), 0u);
  EXPECT_EQ(stream.ReadU8(&status), 0);
  EXPECT_EQ(status, -1);
}

TEST(FileStream, MissingFileFailsToOpen) {
  const std::u16string path = u"/nonexistent-halvane-dir/none.mov";
  int32_t status = 0;
  CFileStream stream(path.c_str(), &status);
  EXPECT_EQ(status, -1);
  // A stream that could not be opened can still be called: its reads report failure.
  stream.ReadU8(&status);
  EXPECT_EQ(status, -1);
}

TEST(FileStream, DirectoryIsNotAMovieFile) {
  // The path exists, and Linux lets a directory be opened for reading, so a successful open alone
  // would not show that this is a file.
  const std::u16string path = u"/tmp";
  int32_t status = 0;
  CFileStream stream(path.c_str(), &status);
  EXPECT_LT(status, 0);
}

TEST(FileStream, OpensAPathWithCharactersBeyondAscii) {
  const char* dir = std::getenv("TMPDIR");
  const std::string base = std::string(dir && *dir ? dir : "/tmp");
  // The name mixes two-byte and three-byte UTF-8 characters with U+1F3AC, which is a surrogate
  // pair in UTF-16 and four bytes in UTF-8, so the pair has to be converted as one character.
  const std::u16string wide = Utf8ToUtf16(base) + u"/halvane-\u00E9t\u00E9-\u6620\u753B-\U0001F3AC.mov";
  const std::string narrow = Utf16ToUtf8(wide.c_str());
  {
    FILE* f = std::fopen(narrow.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("abcd", f);
    // Closing writes out the buffered bytes, so the stream below sees all four.
    std::fclose(f);
  }
  int32_t status = -7;
  {
    // The inner scope ends the stream's life before the file is removed.
    CFileStream stream(wide.c_str(), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(stream.GetSize(), 4u);
    EXPECT_EQ(stream.ReadU32(&status), 0x61626364u);
  }
  std::remove(narrow.c_str());
}

}  // namespace
