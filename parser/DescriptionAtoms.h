// Track header, media header, handler, sample description and codec
// configuration atoms, each decoded when the atom is created.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "parser/Atom.h"
#include "parser/AtomReader.h"

// 'stsd': the sample entries, read with a skip of 8 (version, flags, count).
class CStsdAtom : public CAtom {
 public:
  // The atom, or null when its body does not hold the entry count.
  static std::unique_ptr<CStsdAtom> Create(const AtomPlace& place);
  ~CStsdAtom() override;
  const std::vector<CAtom*>& GetEntries() const { return entries_; }
  // The raw entries: the atom's bytes after its first 16.
  void CopySampleEntries(void* buffer, uint32_t* length, int32_t* status);

 private:
  explicit CStsdAtom(const AtomPlace& place) : CAtom(place) {}

  std::vector<CAtom*> entries_;
};

// 'tkhd'; version 1 has 64-bit times, which shift the later fields.
class CTkhdAtom : public CAtom {
 public:
  // The atom, or null when its body does not hold its fields.
  static std::unique_ptr<CTkhdAtom> Create(const AtomPlace& place);
  uint32_t GetTrackId() const { return trackId_; }
  uint64_t GetDuration() const { return duration_; }
  float GetWidth() const { return width_; }
  float GetHeight() const { return height_; }
  // The display matrix as stored: a, b, u, c, d, v (16.16) and x, y, w (2.30
  // for u, v, w), in the order of the file.
  const std::array<int32_t, 9>& GetMatrix() const { return matrix_; }

 private:
  explicit CTkhdAtom(const AtomPlace& place) : CAtom(place) {}

  uint32_t trackId_ = 0xFFFFFFFF;
  std::array<int32_t, 9> matrix_{0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
  uint64_t duration_ = 0xFFFFFFFF;  // 64-bit in version 1
  float width_ = -1.0f;
  float height_ = -1.0f;
};

// 'mdhd'; version 1 has 64-bit times.
class CMdhdAtom : public CAtom {
 public:
  // The atom, or null when its body does not hold its fields.
  static std::unique_ptr<CMdhdAtom> Create(const AtomPlace& place);
  uint32_t GetTimeScale() const { return timeScale_; }
  uint64_t GetDuration() const { return duration_; }

 private:
  explicit CMdhdAtom(const AtomPlace& place) : CAtom(place) {}

  uint32_t timeScale_ = 0xFFFFFFFF;
  uint64_t duration_ = 0xFFFFFFFF;  // 64-bit in version 1
};

class CHdlrAtom : public CAtom {
 public:
  // The atom, or null when its body does not hold its fields.
  static std::unique_ptr<CHdlrAtom> Create(const AtomPlace& place);
  FourCC GetHandlerType() const { return handlerType_; }

 private:
  explicit CHdlrAtom(const AtomPlace& place) : CAtom(place) {}

  FourCC handlerType_ = 0xFFFFFFFF;
};

// 'dcom': the compressor of a compressed movie header.
class CDcomAtom : public CAtom {
 public:
  // The atom; a compressor code that cannot be read names no compressor (0).
  static std::unique_ptr<CDcomAtom> Create(const AtomPlace& place);
  FourCC GetCompressor() const { return compressor_; }

 private:
  explicit CDcomAtom(const AtomPlace& place) : CAtom(place) {}

  FourCC compressor_ = 0;
};

// 'avcC': AVC profile, level and NAL length size; the parameter sets stay in the payload.
class CAvcCAtom : public CAtom {
 public:
  // The atom, or null when its body does not hold its fields.
  static std::unique_ptr<CAvcCAtom> Create(const AtomPlace& place);
  uint8_t GetProfile() const { return profile_; }
  uint8_t GetLevel() const { return level_; }
  uint8_t GetNalLengthSize() const { return nalLengthSize_; }

 private:
  explicit CAvcCAtom(const AtomPlace& place) : CAtom(place) {}

  uint8_t profile_ = 0;
  uint8_t level_ = 0;
  uint8_t nalLengthSize_ = 0;
};

// The tags of the descriptors that 'esds' holds (ISO/IEC 14496-1, 7.2.2.1).
enum DescriptorTag : uint8_t {
  ES_DescrTag = 3,
  DecoderConfigDescrTag = 4,
  DecSpecificInfoTag = 5,
  SLConfigDescrTag = 6,
};

// 'esds': the MPEG-4 elementary stream descriptor (ISO/IEC 14496-1), read
// as far as its descriptors go: a tag other than the one expected next ends
// the atom there, and a read that fails refuses it.
class CEsdsAtom : public CAtom {
 public:
  // The atom, or null when its body does not hold its fields.
  static std::unique_ptr<CEsdsAtom> Create(const AtomPlace& place);
  uint8_t GetVersion() const { return version_; }
  uint32_t GetFlags() const { return flags_; }
  uint16_t GetEsId() const { return esId_; }
  uint8_t GetEsFlags() const { return esFlags_; }
  uint8_t GetObjectTypeIndication() const { return objectTypeIndication_; }
  uint8_t GetStreamTypeByte() const { return streamType_; }
  uint32_t GetBufferSize() const { return bufferSize_; }
  uint32_t GetMaxBitRate() const { return maxBitRate_; }
  uint32_t GetAvgBitRate() const { return avgBitRate_; }
  const std::vector<uint8_t>& GetDecoderSpecificInfo() const { return decoderSpecificInfo_; }
  const std::vector<uint8_t>& GetSlConfig() const { return slConfig_; }

 private:
  explicit CEsdsAtom(const AtomPlace& place) : CAtom(place) {}

  uint8_t version_ = 0xFF;
  uint32_t flags_ = 0xFFFFFFFF;
  uint16_t esId_ = 0xFFFF;
  uint8_t esFlags_ = 0xFF;
  uint8_t objectTypeIndication_ = 0xFF;
  uint8_t streamType_ = 0xFF;
  uint32_t bufferSize_ = 0xFFFFFFFF;
  uint32_t maxBitRate_ = 0xFFFFFFFF;
  uint32_t avgBitRate_ = 0xFFFFFFFF;
  std::vector<uint8_t> decoderSpecificInfo_;
  std::vector<uint8_t> slConfig_;

  // Each reads one descriptor after its tag; false when a read fails, *more
  // whether the next descriptor is to be read.
  bool ReadEsDescriptor(CAtomReader& r, uint8_t tag, bool* more);
  bool ReadDecoderConfig(CAtomReader& r, bool* more);
  static bool ReadDescriptorBytes(CAtomReader& r, std::vector<uint8_t>* bytes, bool* more);
};

// The expandable size of MPEG-4 descriptors at the stream's current position:
// up to four bytes of 7 bits each. All ones when a byte cannot be read.
uint32_t ReadDescriptorLength(CAtom* atom);
// The same from an atom's reader; false when a byte cannot be read.
[[nodiscard]] bool ReadDescriptorLength(CAtomReader& r, uint32_t* length);

// 'moov': inflates a zlib-compressed movie header ('cmov') into a memory
// stream registered with the movie, and reads its children from there.
class CMoovAtom : public CAtom {
 public:
  // The atom, or null when an inflated header cannot be registered with the
  // movie that owns the stream.
  static std::unique_ptr<CMoovAtom> Create(const AtomPlace& place);

 private:
  explicit CMoovAtom(const AtomPlace& place) : CAtom(place) {}
};

// Larger inflated movie headers are refused (the 'moov' keeps its compressed
// children). Sample tables of 25 fps video with B-frames and of 48 kHz AAC
// take about 1.8 MB per hour, so the limit admits movies of four hours and
// more. It stops zlib bombs, whose output grows a thousandfold over the file,
// and bounds the atoms an inflated header can hold (one per 8 bytes, each
// kept in memory): at the limit a header of a few kilobytes of file can hold
// a million atoms.
constexpr uint32_t kMaxInflatedMovieHeader = 8u << 20;
