#include "tests/support/AtomBuilder.h"

#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/WidePath.h"

namespace fixture {

namespace {

void PutBE(Bytes& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void PutLE(Bytes& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void PutFourCC(Bytes& out, FourCC code) { PutLE(out, code, 4); }

FourCC ToFourCC(const char* type) {
  if (!type || std::strlen(type) != 4) throw std::invalid_argument("atom type must have four characters");
  return MakeFourCC(type[0], type[1], type[2], type[3]);
}

void PutMatrix(Atom& atom) {
  const uint32_t unity[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
  for (uint32_t v : unity) atom.U32(v);
}

Atom RunTable(const char* type, const Runs& runs) {
  Atom atom = Atom::Full(type);
  atom.U32(static_cast<uint32_t>(runs.size()));
  for (const auto& [count, value] : runs) atom.U32(count).U32(value);
  return atom;
}

}  // namespace

// ---- Atom -----------------------------------------------------------------

Atom::Atom(const char* type) : type_(ToFourCC(type)) {}
Atom::Atom(FourCC type) : type_(type) {}

Atom Atom::Full(const char* type, uint8_t version, uint32_t flags) {
  Atom atom(type);
  atom.U8(version).U24(flags);
  return atom;
}

Atom& Atom::U8(uint8_t value) {
  body_.push_back(value);
  return *this;
}
Atom& Atom::U16(uint16_t value) {
  PutBE(body_, value, 2);
  return *this;
}
Atom& Atom::U24(uint32_t value) {
  PutBE(body_, value, 3);
  return *this;
}
Atom& Atom::U32(uint32_t value) {
  PutBE(body_, value, 4);
  return *this;
}
Atom& Atom::U64(uint64_t value) {
  PutBE(body_, value, 8);
  return *this;
}
Atom& Atom::Fixed16_16(double value) {
  return U32(static_cast<uint32_t>(std::llround(value * 65536.0)));
}
Atom& Atom::Float64(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return U64(bits);
}
Atom& Atom::Type(const char* fourChars) {
  PutFourCC(body_, ToFourCC(fourChars));
  return *this;
}
Atom& Atom::Raw(const Bytes& bytes) {
  body_.insert(body_.end(), bytes.begin(), bytes.end());
  return *this;
}
Atom& Atom::Zeros(size_t count) {
  body_.insert(body_.end(), count, 0);
  return *this;
}
Atom& Atom::Add(const Atom& child) { return Raw(child.Build()); }

Atom& Atom::LargeSize() {
  large_ = true;
  return *this;
}
Atom& Atom::LargeSizeValue(uint64_t size) {
  large_ = true;
  largeValue_ = size;
  return *this;
}
Atom& Atom::SizeZero() {
  declared_ = 0;
  return *this;
}
Atom& Atom::DeclaredSize(uint32_t size) {
  declared_ = size;
  return *this;
}

Bytes Atom::Build() const {
  Bytes out;
  out.reserve(Size());
  const uint64_t size = Size();
  if (large_) {
    PutBE(out, declared_.value_or(1), 4);
    PutFourCC(out, type_);
    PutBE(out, largeValue_.value_or(size), 8);
  } else {
    PutBE(out, declared_.value_or(static_cast<uint32_t>(size)), 4);
    PutFourCC(out, type_);
  }
  out.insert(out.end(), body_.begin(), body_.end());
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes Pattern(size_t count, uint32_t seed) {
  Bytes out(count);
  uint32_t state = seed * 2654435761u + 0x9E3779B9u;
  for (size_t i = 0; i < count; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    out[i] = static_cast<uint8_t>(state >> 11);
  }
  return out;
}

Bytes ZlibCompress(const Bytes& data) {
  uLongf length = compressBound(static_cast<uLong>(data.size()));
  Bytes out(length);
  if (compress(out.data(), &length, data.data(), static_cast<uLong>(data.size())) != Z_OK)
    throw std::runtime_error("compress failed");
  out.resize(length);
  return out;
}

// ---- header atoms ---------------------------------------------------------

Atom Mvhd(uint32_t timeScale, uint64_t duration, uint8_t version) {
  Atom atom = Atom::Full("mvhd", version);
  if (version == 1) {
    atom.U64(0).U64(0).U32(timeScale).U64(duration);
  } else {
    atom.U32(0).U32(0).U32(timeScale).U32(static_cast<uint32_t>(duration));
  }
  atom.U32(0x00010000).U16(0x0100).Zeros(10);
  PutMatrix(atom);
  atom.Zeros(24).U32(2);
  return atom;
}

Atom Tkhd(uint32_t trackId, uint64_t duration, double width, double height, uint8_t version) {
  Atom atom = Atom::Full("tkhd", version, 0x7);
  if (version == 1) {
    atom.U64(0).U64(0).U32(trackId).U32(0).U64(duration);
  } else {
    atom.U32(0).U32(0).U32(trackId).U32(0).U32(static_cast<uint32_t>(duration));
  }
  atom.Zeros(8).U16(0).U16(0).U16(0).U16(0);
  PutMatrix(atom);
  atom.Fixed16_16(width).Fixed16_16(height);
  return atom;
}

Atom Mdhd(uint32_t timeScale, uint64_t duration, uint8_t version) {
  Atom atom = Atom::Full("mdhd", version);
  if (version == 1) {
    atom.U64(0).U64(0).U32(timeScale).U64(duration);
  } else {
    atom.U32(0).U32(0).U32(timeScale).U32(static_cast<uint32_t>(duration));
  }
  atom.U16(0x55C4).U16(0);
  return atom;
}

Atom Hdlr(FourCC handlerType) {
  Atom atom = Atom::Full("hdlr");
  atom.Type("mhlr");
  Bytes type;
  PutFourCC(type, handlerType);
  atom.Raw(type).Zeros(12).U8(0);
  return atom;
}
Atom Hdlr(const char* handlerType) { return Hdlr(ToFourCC(handlerType)); }

Atom Iods(uint8_t audioProfileLevel, uint8_t visualProfileLevel) {
  Atom atom = Atom::Full("iods");
  atom.U8(0x10).U8(7).U16(0x004F).U8(0xFF).U8(0xFF).U8(audioProfileLevel).U8(visualProfileLevel).U8(0xFF);
  return atom;
}

// ---- sample tables --------------------------------------------------------

Atom Stts(const Runs& runs) { return RunTable("stts", runs); }
Atom Ctts(const Runs& runs) { return RunTable("ctts", runs); }

Atom Stsc(const std::vector<StscEntry>& entries) {
  Atom atom = Atom::Full("stsc");
  atom.U32(static_cast<uint32_t>(entries.size()));
  for (const StscEntry& e : entries) atom.U32(e.firstChunk).U32(e.samplesPerChunk).U32(e.sampleDescriptionIndex);
  return atom;
}

Atom Stsz(uint32_t fixedSize, uint32_t count, const std::vector<uint32_t>& sizes) {
  Atom atom = Atom::Full("stsz");
  atom.U32(fixedSize).U32(count);
  if (fixedSize == 0)
    for (uint32_t s : sizes) atom.U32(s);
  return atom;
}
Atom Stsz(const std::vector<uint32_t>& sizes) { return Stsz(0, static_cast<uint32_t>(sizes.size()), sizes); }

Atom Stco(const std::vector<uint32_t>& offsets) {
  Atom atom = Atom::Full("stco");
  atom.U32(static_cast<uint32_t>(offsets.size()));
  for (uint32_t o : offsets) atom.U32(o);
  return atom;
}

Atom Co64(const std::vector<uint64_t>& offsets) {
  Atom atom = Atom::Full("co64");
  atom.U32(static_cast<uint32_t>(offsets.size()));
  for (uint64_t o : offsets) atom.U64(o);
  return atom;
}

Atom Stss(const std::vector<uint32_t>& numbers) {
  Atom atom = Atom::Full("stss");
  atom.U32(static_cast<uint32_t>(numbers.size()));
  for (uint32_t n : numbers) atom.U32(n);
  return atom;
}

Atom CountedTable(const char* type, uint32_t declaredCount, const std::vector<uint32_t>& words) {
  Atom atom = Atom::Full(type);
  atom.U32(declaredCount);
  for (uint32_t w : words) atom.U32(w);
  return atom;
}

Atom Elst(const std::vector<Edit>& edits, uint8_t version, std::optional<uint32_t> declaredCount) {
  Atom atom = Atom::Full("elst", version);
  atom.U32(declaredCount.value_or(static_cast<uint32_t>(edits.size())));
  for (const Edit& e : edits) {
    if (version == 1)
      atom.U64(e.segmentDuration).U64(static_cast<uint64_t>(e.mediaTime));
    else
      atom.U32(static_cast<uint32_t>(e.segmentDuration)).U32(static_cast<uint32_t>(e.mediaTime));
    atom.U32(e.rate16_16);
  }
  return atom;
}

Atom Edts(const std::vector<Edit>& edits, uint8_t version) { return Atom("edts").Add(Elst(edits, version)); }

Atom Stsd(const std::vector<Atom>& entries, std::optional<uint32_t> entryCount) {
  Atom atom = Atom::Full("stsd");
  atom.U32(entryCount.value_or(static_cast<uint32_t>(entries.size())));
  for (const Atom& entry : entries) atom.Add(entry);
  return atom;
}

// ---- sample entries -------------------------------------------------------

Atom VisualEntry(const char* format, uint16_t width, uint16_t height, const std::vector<Atom>& children) {
  Atom atom(format);
  atom.Zeros(6).U16(1);                 // reserved, data reference index
  atom.U16(0).U16(0).U32(0);            // version, revision, vendor
  atom.U32(0).U32(0);                   // temporal and spatial quality
  atom.U16(width).U16(height);          // at body byte 24
  atom.U32(0x00480000).U32(0x00480000);  // 72 dpi
  atom.U32(0).U16(1);                   // data size, frame count
  atom.Zeros(32);                       // compressor name
  atom.U16(24).U16(0xFFFF);             // depth, colour table
  for (const Atom& child : children) atom.Add(child);
  return atom;
}

Atom SoundEntry(const SoundDescription& d, const std::vector<Atom>& children) {
  Atom atom(d.format);
  atom.Zeros(6).U16(1);
  atom.U16(d.version).U16(0).U32(0);
  atom.U16(d.channelCount).U16(d.sampleSize);
  atom.U16(d.version == 0 ? 0 : 0xFFFE).U16(0);
  if (d.version == 2) {
    atom.U32(0x00010000).U32(72).Float64(d.sampleRate64);
    atom.U32(d.v2ChannelCount).U32(0x7F000000).U32(d.v2BitsPerChannel).U32(d.v2FormatFlags);
    atom.U32(d.v2BytesPerPacket).U32(d.v2FramesPerPacket);
  } else {
    atom.U32(d.sampleRate16_16);
    if (d.version == 1)
      atom.U32(d.samplesPerPacket).U32(d.bytesPerPacket).U32(d.bytesPerFrame).U32(d.bytesPerSample);
  }
  for (const Atom& child : children) atom.Add(child);
  return atom;
}

Bytes DescriptorLength(uint32_t length, int width) {
  int bytes = 1;
  while (bytes < 4 && (length >> (7 * bytes)) != 0) ++bytes;
  if (width > bytes) bytes = width;
  Bytes out;
  for (int i = bytes - 1; i >= 0; --i)
    out.push_back(static_cast<uint8_t>(((length >> (7 * i)) & 0x7F) | (i ? 0x80 : 0)));
  return out;
}

namespace {

Bytes Descriptor(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  const Bytes length = DescriptorLength(static_cast<uint32_t>(content.size()));
  out.insert(out.end(), length.begin(), length.end());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

}  // namespace

Atom Esds(const EsdsDescription& d) {
  Bytes config{d.objectType, d.streamTypeByte};
  PutBE(config, d.bufferSize, 3);
  PutBE(config, d.maxBitRate, 4);
  PutBE(config, d.avgBitRate, 4);
  if (d.decoderSpecificInfo) {
    const Bytes dsi = Descriptor(5, *d.decoderSpecificInfo);
    config.insert(config.end(), dsi.begin(), dsi.end());
  }
  Bytes es;
  PutBE(es, d.esId, 2);
  es.push_back(0);
  const Bytes configDescriptor = Descriptor(4, config);
  es.insert(es.end(), configDescriptor.begin(), configDescriptor.end());
  if (d.slConfig) {
    const Bytes sl = Descriptor(6, *d.slConfig);
    es.insert(es.end(), sl.begin(), sl.end());
  }
  Atom atom = Atom::Full("esds");
  atom.Raw(Descriptor(3, es));
  return atom;
}

Atom EsdsRaw(const Bytes& body) {
  Atom atom("esds");
  atom.Raw(body);
  return atom;
}

Atom AvcC(uint8_t profile, uint8_t level, uint8_t nalLengthSize) {
  Atom atom("avcC");
  atom.U8(1).U8(profile).U8(0x40).U8(level).U8(static_cast<uint8_t>(0xFC | ((nalLengthSize - 1) & 3)));
  const Bytes sps{0x67, profile, 0x40, level, 0xAC, 0x2B, 0x40};
  const Bytes pps{0x68, 0xEE, 0x3C, 0x80};
  atom.U8(0xE1).U16(static_cast<uint16_t>(sps.size())).Raw(sps);
  atom.U8(1).U16(static_cast<uint16_t>(pps.size())).Raw(pps);
  return atom;
}

Atom Wave(const std::vector<Atom>& children) {
  Atom atom("wave");
  for (const Atom& child : children) atom.Add(child);
  return atom;
}

Atom MsWaveFormat(uint16_t formatTag, uint16_t channels, uint32_t samplesPerSecond,
                  uint32_t averageBytesPerSecond, uint16_t blockAlign, uint16_t bitsPerSample) {
  Atom atom(kFourCCMsWave);
  Bytes body;
  PutLE(body, formatTag, 2);
  PutLE(body, channels, 2);
  PutLE(body, samplesPerSecond, 4);
  PutLE(body, averageBytesPerSecond, 4);
  PutLE(body, blockAlign, 2);
  PutLE(body, bitsPerSample, 2);
  PutLE(body, 0, 2);
  atom.Raw(body);
  return atom;
}

Atom Chan(uint32_t layoutTag, uint32_t bitmap, uint32_t descriptionCount) {
  Atom atom = Atom::Full("chan");
  atom.U32(layoutTag).U32(bitmap).U32(descriptionCount);
  for (uint32_t i = 0; i < descriptionCount; ++i) atom.U32(i + 1).U32(0).Zeros(12);
  return atom;
}

// ---- compressed movie header ---------------------------------------------

Atom CompressedMoov(const Bytes& inflatedMoov, const CmovOptions& options) {
  Bytes compressed = ZlibCompress(inflatedMoov);
  if (options.corrupt && compressed.size() > 2) compressed[2] = 0x07;  // a reserved block type
  Atom cmov("cmov");
  if (options.withDcom) {
    Atom dcom("dcom");
    Bytes code;
    PutFourCC(code, options.compressor);
    dcom.Raw(code);
    cmov.Add(dcom);
  }
  if (options.withCmvd) {
    Atom cmvd("cmvd");
    cmvd.U32(options.storedSize.value_or(static_cast<uint32_t>(inflatedMoov.size()))).Raw(compressed);
    cmov.Add(cmvd);
  }
  Atom moov("moov");
  moov.Add(cmov);
  return moov;
}

// ---- a minimal movie ------------------------------------------------------

Atom Trak(const TrackPlan& plan) {
  Atom stbl("stbl");
  if (plan.withStsd) stbl.Add(Stsd(plan.sampleEntries));
  for (const auto* table : {&plan.stts, &plan.ctts, &plan.stss, &plan.stsc, &plan.stsz, &plan.stco, &plan.co64})
    if (*table) stbl.Add(**table);
  for (const Atom& extra : plan.extraStbl) stbl.Add(extra);

  Atom minf("minf");
  if (plan.handler == "vide") {
    Atom vmhd = Atom::Full("vmhd", 0, 1);
    vmhd.U16(0).U16(0).U16(0).U16(0);
    minf.Add(vmhd);
  } else if (plan.handler == "soun") {
    Atom smhd = Atom::Full("smhd");
    smhd.U16(0).U16(0);
    minf.Add(smhd);
  }
  minf.Add(stbl);

  Atom mdia("mdia");
  if (plan.withMdhd) mdia.Add(Mdhd(plan.timeScale, plan.duration, plan.mdhdVersion));
  if (plan.handler) mdia.Add(Hdlr(plan.handler->c_str()));
  mdia.Add(minf);

  Atom trak("trak");
  if (plan.withTkhd) trak.Add(Tkhd(plan.trackId, plan.tkhdDuration, plan.width, plan.height, plan.tkhdVersion));
  if (plan.edts) trak.Add(*plan.edts);
  trak.Add(mdia);
  return trak;
}

Atom Moov(const MoviePlan& plan) {
  Atom moov("moov");
  if (plan.withMvhd) moov.Add(Mvhd(plan.timeScale, plan.duration, plan.mvhdVersion));
  if (plan.iods) moov.Add(*plan.iods);
  for (const TrackPlan& track : plan.tracks) moov.Add(Trak(track));
  for (const Atom& extra : plan.extraMoov) moov.Add(extra);
  return moov;
}

Bytes MovieFileBytes(const Bytes& mediaData, const Bytes& moov, bool moovFirst) {
  Atom mdat("mdat");
  mdat.Raw(mediaData);
  const Bytes mdatBytes = mdat.Build();
  return moovFirst ? Concat({moov, mdatBytes}) : Concat({mdatBytes, moov});
}

// ---- files and trees ------------------------------------------------------

TempFile::TempFile(const Bytes& contents) {
  const char* dir = std::getenv("TMPDIR");
  std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/halvane-fixture-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  path_ = name.data();
  size_t written = 0;
  while (written < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("write failed");
    }
    written += static_cast<size_t>(n);
  }
  ::close(fd);
}

TempFile::~TempFile() { std::remove(path_.c_str()); }

std::u16string TempFile::WidePath() const { return Utf8ToUtf16(path_); }

OpenedMovie OpenMovie(const Bytes& fileBytes) {
  OpenedMovie opened;
  opened.bytes = fileBytes;
  opened.file = std::make_unique<TempFile>(fileBytes);
  const std::u16string path = opened.file->WidePath();
  opened.movieFile = std::make_unique<CMovieFile>(path.c_str(), &opened.status);
  return opened;
}

OpenedMovie OpenMovie(const Bytes& mediaData, const MoviePlan& plan) {
  return OpenMovie(MovieFileBytes(mediaData, Moov(plan).Build()));
}

TestStreamOwner::~TestStreamOwner() {
  for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) delete *it;
}

int32_t TestStreamOwner::AddStream(CByteStream* stream, int32_t* status) {
  if (!stream) {
    *status = -1;
    return -1;
  }
  stream->SetOwner(this);
  streams_.push_back(stream);
  *status = 0;
  return static_cast<int32_t>(streams_.size() - 1);
}

CByteStream* TestStreamOwner::GetStream(uint8_t index, int32_t* status) {
  if (index >= streams_.size()) {
    *status = -1;
    return nullptr;
  }
  *status = 0;
  return streams_[index];
}

MemoryTree::MemoryTree(const Bytes& bytes) {
  int32_t status = 0;
  stream_ = new CMemoryStream(bytes.data(), static_cast<uint32_t>(bytes.size()), &status);
  if (status < 0) throw std::runtime_error("memory stream failed");
  owner_.AddStream(stream_, &status);
  first_ = ReadFirstAtom(stream_);
}

MemoryTree::~MemoryTree() { delete first_; }

CAtom* FindTopLevel(CAtom* first, FourCC type) {
  for (CAtom* atom = first; atom; atom = atom->GetNextSibling())
    if (atom->GetType() == type) return atom;
  return nullptr;
}

}  // namespace fixture
