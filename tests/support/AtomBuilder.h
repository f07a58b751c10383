// Hand-built movie fixtures: atoms with big-endian fields, nested as wanted,
// in every header form the format allows (32-bit size, 64-bit size, size 0),
// plus helpers for the atoms of a minimal movie and its sample tables.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "movie/MovieFile.h"
#include "parser/Atom.h"
#include "parser/ByteStream.h"
#include "parser/FourCC.h"
#include "parser/MemoryStream.h"

namespace fixture {

using Bytes = std::vector<uint8_t>;

// One atom under construction. Fields and children are appended to the body in
// the order they are added; Build() prefixes the header.
class Atom {
 public:
  explicit Atom(const char* type);  // exactly four characters
  explicit Atom(FourCC type);
  // A full atom: the body starts with the version byte and 24 bits of flags.
  static Atom Full(const char* type, uint8_t version = 0, uint32_t flags = 0);

  Atom& U8(uint8_t value);
  Atom& U16(uint16_t value);
  Atom& U24(uint32_t value);
  Atom& U32(uint32_t value);
  Atom& U64(uint64_t value);
  Atom& Fixed16_16(double value);  // unsigned 16.16
  Atom& Float64(double value);     // IEEE double, big-endian
  Atom& Type(const char* fourChars);
  Atom& Raw(const Bytes& bytes);
  Atom& Zeros(size_t count);
  Atom& Add(const Atom& child);  // appends the child's built bytes

  // Header forms.
  Atom& LargeSize();                   // declared size 1, 64-bit size after the type
  Atom& LargeSizeValue(uint64_t size);  // with LargeSize: write this 64-bit size instead
  Atom& SizeZero();                     // declared size 0 ("to the end")
  Atom& DeclaredSize(uint32_t size);    // write this 32-bit size instead of the real one

  FourCC GetType() const { return type_; }
  const Bytes& Body() const { return body_; }
  size_t HeaderSize() const { return large_ ? 16 : 8; }
  size_t Size() const { return HeaderSize() + body_.size(); }
  Bytes Build() const;

 private:
  FourCC type_;
  Bytes body_;
  bool large_ = false;
  std::optional<uint64_t> largeValue_;
  std::optional<uint32_t> declared_;
};

Bytes Concat(std::initializer_list<Bytes> parts);
// Deterministic filler bytes: byte i is a hash of (seed, i).
Bytes Pattern(size_t count, uint32_t seed = 1);
Bytes ZlibCompress(const Bytes& data);

// ---- header atoms -------------------------------------------------------
// Version 0 writes 32-bit times and durations, version 1 64-bit ones.
Atom Mvhd(uint32_t timeScale, uint64_t duration, uint8_t version = 0);
Atom Tkhd(uint32_t trackId, uint64_t duration, double width, double height, uint8_t version = 0);
Atom Mdhd(uint32_t timeScale, uint64_t duration, uint8_t version = 0);
Atom Hdlr(const char* handlerType);
Atom Hdlr(FourCC handlerType);
// Initial object descriptor with the given audio and visual profile-levels.
Atom Iods(uint8_t audioProfileLevel, uint8_t visualProfileLevel);

// ---- sample tables ------------------------------------------------------
using Runs = std::vector<std::pair<uint32_t, uint32_t>>;  // (sample count, value)
struct StscEntry {
  uint32_t firstChunk, samplesPerChunk, sampleDescriptionIndex;
};

Atom Stts(const Runs& runs);
Atom Ctts(const Runs& runs);
Atom Stsc(const std::vector<StscEntry>& entries);
// fixedSize 0: one size per entry of sizes; otherwise count samples of fixedSize.
Atom Stsz(uint32_t fixedSize, uint32_t count, const std::vector<uint32_t>& sizes = {});
Atom Stsz(const std::vector<uint32_t>& sizes);
Atom Stco(const std::vector<uint32_t>& offsets);
Atom Co64(const std::vector<uint64_t>& offsets);
Atom Stss(const std::vector<uint32_t>& numbers);
// A full atom whose entry count says declaredCount, followed by the given 32-bit words
// (for tables whose count disagrees with their contents).
Atom CountedTable(const char* type, uint32_t declaredCount, const std::vector<uint32_t>& words);
// 'stsd' with the given entries; entryCount defaults to the number of entries.
Atom Stsd(const std::vector<Atom>& entries, std::optional<uint32_t> entryCount = std::nullopt);

// ---- edit lists ----------------------------------------------------------
struct Edit {
  uint64_t segmentDuration;  // movie time scale
  int64_t mediaTime;         // media time scale; -1: an empty edit
  uint32_t rate16_16 = 0x00010000;
};
// 'elst': version 0 writes 32-bit durations and media times (truncated),
// version 1 64-bit ones; declaredCount defaults to the number of edits.
Atom Elst(const std::vector<Edit>& edits, uint8_t version = 0, std::optional<uint32_t> declaredCount = std::nullopt);
// 'edts' holding that 'elst'.
Atom Edts(const std::vector<Edit>& edits, uint8_t version = 0);

// ---- sample entries and codec atoms ------------------------------------
Atom VisualEntry(const char* format, uint16_t width, uint16_t height,
                 const std::vector<Atom>& children = {});

struct SoundDescription {
  FourCC format = "mp4a"_4cc;
  uint16_t version = 0;
  uint16_t channelCount = 2;
  uint16_t sampleSize = 16;
  uint32_t sampleRate16_16 = 44100u << 16;  // versions 0 and 1: the 16.16 rate field
  // Version 1.
  uint32_t samplesPerPacket = 0, bytesPerPacket = 0, bytesPerFrame = 0, bytesPerSample = 0;
  // Version 2: the rate as a double, and the fields that follow it.
  double sampleRate64 = 48000.0;
  uint32_t v2ChannelCount = 2, v2BitsPerChannel = 16, v2FormatFlags = 0, v2BytesPerPacket = 0,
           v2FramesPerPacket = 0;
};
// Sound sample entry: 28 bytes of fixed fields (version 0), 44 (version 1) or 64 (version 2).
Atom SoundEntry(const SoundDescription& description, const std::vector<Atom>& children = {});

struct EsdsDescription {
  uint16_t esId = 1;
  uint8_t objectType = 0x40;
  uint8_t streamTypeByte = 0x15;
  uint32_t bufferSize = 0;
  uint32_t maxBitRate = 128000;
  uint32_t avgBitRate = 128000;
  std::optional<Bytes> decoderSpecificInfo = Bytes{0x12, 0x10};
  std::optional<Bytes> slConfig = Bytes{0x02};
};
Atom Esds(const EsdsDescription& description);
// An 'esds' with a body written byte for byte.
Atom EsdsRaw(const Bytes& body);
// MPEG-4 descriptor length in the expandable form, in the shortest encoding
// or padded to width bytes.
Bytes DescriptorLength(uint32_t length, int width = 0);

Atom AvcC(uint8_t profile, uint8_t level, uint8_t nalLengthSize = 4);
Atom Wave(const std::vector<Atom>& children);
// The Windows wave format ('m' 's' 0 'U'): a little-endian WAVEFORMATEX.
Atom MsWaveFormat(uint16_t formatTag, uint16_t channels, uint32_t samplesPerSecond,
                  uint32_t averageBytesPerSecond, uint16_t blockAlign = 4, uint16_t bitsPerSample = 16);
Atom Chan(uint32_t layoutTag, uint32_t bitmap = 0, uint32_t descriptionCount = 0);

// ---- compressed movie header -------------------------------------------
struct CmovOptions {
  FourCC compressor = "zlib"_4cc;
  std::optional<uint32_t> storedSize = std::nullopt;  // default: the real inflated size
  bool corrupt = false;                // flip bytes inside the zlib stream
  bool withDcom = true;
  bool withCmvd = true;
};
// 'moov' { 'cmov' { 'dcom', 'cmvd' } } holding inflatedMoov (a whole 'moov' atom).
Atom CompressedMoov(const Bytes& inflatedMoov, const CmovOptions& options = {});

// ---- a minimal movie ----------------------------------------------------
struct TrackPlan {
  std::optional<std::string> handler = "vide";  // nullopt: no 'hdlr'
  uint32_t trackId = 1;
  bool withTkhd = true;
  uint8_t tkhdVersion = 0;
  uint64_t tkhdDuration = 600;
  double width = 160, height = 120;
  bool withMdhd = true;
  uint8_t mdhdVersion = 0;
  uint32_t timeScale = 600;
  uint64_t duration = 600;
  bool withStsd = true;
  std::vector<Atom> sampleEntries;
  std::optional<Atom> stts, ctts, stsc, stsz, stco, co64, stss;
  std::vector<Atom> extraStbl;  // after the tables
  std::optional<Atom> edts;      // between 'tkhd' and 'mdia'
};
Atom Trak(const TrackPlan& plan);

struct MoviePlan {
  bool withMvhd = true;
  uint8_t mvhdVersion = 0;
  uint32_t timeScale = 600;
  uint64_t duration = 600;
  std::optional<Atom> iods;
  std::vector<TrackPlan> tracks;
  std::vector<Atom> extraMoov;  // after the tracks
};
Atom Moov(const MoviePlan& plan);

// A file laid out as 'mdat' (8-byte header, then mediaData) followed by moov, or
// with moovFirst the other way round. Chunk offsets in the 'mdat'-first layout
// are kMediaDataOffset + the position in mediaData.
constexpr uint32_t kMediaDataOffset = 8;
Bytes MovieFileBytes(const Bytes& mediaData, const Bytes& moov, bool moovFirst = false);

// A file in the temporary directory, removed with the object.
class TempFile {
 public:
  explicit TempFile(const Bytes& contents);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& Path() const { return path_; }
  std::u16string WidePath() const;

 private:
  std::string path_;
};

// A movie opened from bytes written to a temporary file.
struct OpenedMovie {
  std::unique_ptr<TempFile> file;
  std::unique_ptr<CMovieFile> movieFile;
  int32_t status = -1;
  Bytes bytes;
  CMovie* Movie() const { return movieFile ? movieFile->GetMovie() : nullptr; }
};
OpenedMovie OpenMovie(const Bytes& fileBytes);
OpenedMovie OpenMovie(const Bytes& mediaData, const MoviePlan& plan);

// Streams of an atom tree read from memory, handed out by index like a movie
// does (stream 0 is the tree's own), so that compressed headers can register
// their inflated copy.
class TestStreamOwner : public IStreamOwner {
 public:
  TestStreamOwner() = default;
  virtual ~TestStreamOwner();
  int32_t AddStream(CByteStream* stream, int32_t* status) override;
  CByteStream* GetStream(uint8_t index, int32_t* status) override;
  size_t StreamCount() const { return streams_.size(); }

 private:
  std::vector<CByteStream*> streams_;
};

// An atom tree over a memory stream: ReadFirstAtom of the bytes.
class MemoryTree {
 public:
  explicit MemoryTree(const Bytes& bytes);
  ~MemoryTree();
  MemoryTree(const MemoryTree&) = delete;
  MemoryTree& operator=(const MemoryTree&) = delete;
  CAtom* First() const { return first_; }
  CByteStream* Stream() const { return stream_; }
  TestStreamOwner& Owner() { return owner_; }

 private:
  TestStreamOwner owner_;
  CMemoryStream* stream_ = nullptr;
  CAtom* first_ = nullptr;
};

// The top-level atom of that type in a tree, or null.
CAtom* FindTopLevel(CAtom* first, FourCC type);

}  // namespace fixture
