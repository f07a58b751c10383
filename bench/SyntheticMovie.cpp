#include "bench/SyntheticMovie.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// Big-endian box builder over one growing buffer.
class BoxWriter {
 public:
  std::vector<uint8_t>& Bytes() { return bytes_; }

  void U8(uint8_t v) { bytes_.push_back(v); }
  void U16(uint16_t v) {
    U8(static_cast<uint8_t>(v >> 8));
    U8(static_cast<uint8_t>(v));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    U16(static_cast<uint16_t>(v));
  }
  void U64(uint64_t v) {
    U32(static_cast<uint32_t>(v >> 32));
    U32(static_cast<uint32_t>(v));
  }
  void Type(const char* fourcc) { bytes_.insert(bytes_.end(), fourcc, fourcc + 4); }
  void Zeros(size_t n) { bytes_.insert(bytes_.end(), n, 0); }
  void Raw(const std::vector<uint8_t>& data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }
  void FullBoxHeader(uint8_t version, uint32_t flags) { U32(static_cast<uint32_t>(version) << 24 | flags); }

  // Opens a box; Close patches its 32-bit size.
  size_t Open(const char* type) {
    size_t start = bytes_.size();
    U32(0);
    Type(type);
    return start;
  }
  void Close(size_t start) {
    uint32_t size = static_cast<uint32_t>(bytes_.size() - start);
    bytes_[start] = static_cast<uint8_t>(size >> 24);
    bytes_[start + 1] = static_cast<uint8_t>(size >> 16);
    bytes_[start + 2] = static_cast<uint8_t>(size >> 8);
    bytes_[start + 3] = static_cast<uint8_t>(size);
  }

  // Reserves room for count 32-bit (or 64-bit) values written in place later.
  uint8_t* Reserve(size_t bytes) {
    size_t at = bytes_.size();
    bytes_.resize(at + bytes);
    return bytes_.data() + at;
  }

 private:
  std::vector<uint8_t> bytes_;
};

inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline void Store64(uint8_t* p, uint64_t v) {
  Store32(p, static_cast<uint32_t>(v >> 32));
  Store32(p + 4, static_cast<uint32_t>(v));
}

// RBSP bit writer with Exp-Golomb codes, for the parameter sets.
class BitWriter {
 public:
  void Bit(uint32_t b) {
    current_ = static_cast<uint8_t>(current_ << 1 | (b & 1));
    if (++bits_ == 8) {
      rbsp_.push_back(current_);
      current_ = 0;
      bits_ = 0;
    }
  }
  void Bits(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) Bit(value >> i);
  }
  void Ue(uint32_t value) {
    uint64_t code = static_cast<uint64_t>(value) + 1;
    int length = 0;
    while ((code >> length) > 1) ++length;
    Bits(0, length);
    for (int i = length; i >= 0; --i) Bit(static_cast<uint32_t>(code >> i));
  }
  void Se(int32_t value) { Ue(value <= 0 ? static_cast<uint32_t>(-2 * value) : static_cast<uint32_t>(2 * value - 1)); }
  // rbsp_trailing_bits, then the NAL unit with emulation prevention.
  std::vector<uint8_t> Finish(uint8_t nalHeader) {
    Bit(1);
    while (bits_ != 0) Bit(0);
    std::vector<uint8_t> nal{nalHeader};
    int zeros = 0;
    for (uint8_t byte : rbsp_) {
      if (zeros >= 2 && byte <= 3) {
        nal.push_back(3);
        zeros = 0;
      }
      nal.push_back(byte);
      zeros = byte == 0 ? zeros + 1 : 0;
    }
    return nal;
  }

 private:
  std::vector<uint8_t> rbsp_;
  uint8_t current_ = 0;
  int bits_ = 0;
};

constexpr uint8_t kProfileBaseline = 66;
constexpr uint8_t kLevel30 = 30;

std::vector<uint8_t> BuildSequenceParameterSet(uint16_t width, uint16_t height) {
  BitWriter w;
  w.Bits(kProfileBaseline, 8);
  w.Bits(0xC0, 8);  // constraint_set0 and constraint_set1
  w.Bits(kLevel30, 8);
  w.Ue(0);          // seq_parameter_set_id
  w.Ue(0);          // log2_max_frame_num_minus4
  w.Ue(2);          // pic_order_cnt_type
  w.Ue(1);          // max_num_ref_frames
  w.Bit(0);         // gaps_in_frame_num_value_allowed_flag
  w.Ue(width / 16u - 1);
  w.Ue(height / 16u - 1);
  w.Bit(1);         // frame_mbs_only_flag
  w.Bit(1);         // direct_8x8_inference_flag
  w.Bit(0);         // frame_cropping_flag
  w.Bit(0);         // vui_parameters_present_flag
  return w.Finish(0x67);
}

std::vector<uint8_t> BuildPictureParameterSet() {
  BitWriter w;
  w.Ue(0);      // pic_parameter_set_id
  w.Ue(0);      // seq_parameter_set_id
  w.Bit(0);     // entropy_coding_mode_flag (CAVLC)
  w.Bit(0);     // bottom_field_pic_order_in_frame_present_flag
  w.Ue(0);      // num_slice_groups_minus1
  w.Ue(0);      // num_ref_idx_l0_default_active_minus1
  w.Ue(0);      // num_ref_idx_l1_default_active_minus1
  w.Bit(0);     // weighted_pred_flag
  w.Bits(0, 2); // weighted_bipred_idc
  w.Se(0);      // pic_init_qp_minus26
  w.Se(0);      // pic_init_qs_minus26
  w.Se(0);      // chroma_qp_index_offset
  w.Bit(1);     // deblocking_filter_control_present_flag
  w.Bit(0);     // constrained_intra_pred_flag
  w.Bit(0);     // redundant_pic_cnt_present_flag
  return w.Finish(0x68);
}

void WriteMatrix(BoxWriter& w) {
  const uint32_t unity[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
  for (uint32_t v : unity) w.U32(v);
}

void WriteSampleEntry(BoxWriter& w, const SyntheticMovieParameters& p) {
  size_t avc1 = w.Open("avc1");
  w.Zeros(6);
  w.U16(1);                 // data_reference_index
  w.U16(0);                 // version
  w.U16(0);                 // revision level
  w.Zeros(12);              // vendor, temporal and spatial quality
  w.U16(p.width);
  w.U16(p.height);
  w.U32(0x00480000);        // 72 dpi
  w.U32(0x00480000);
  w.U32(0);                 // data size
  w.U16(1);                 // frame count
  w.Zeros(32);              // compressor name (empty Pascal string)
  w.U16(24);                // depth
  w.U16(0xFFFF);            // color table id: none

  std::vector<uint8_t> sps = BuildSequenceParameterSet(p.width, p.height);
  std::vector<uint8_t> pps = BuildPictureParameterSet();
  size_t avcC = w.Open("avcC");
  w.U8(1);                  // configurationVersion
  w.U8(sps[1]);             // profile, compatibility, level as in the SPS
  w.U8(sps[2]);
  w.U8(sps[3]);
  w.U8(0xFF);               // 4-byte NAL lengths
  w.U8(0xE1);               // one SPS
  w.U16(static_cast<uint16_t>(sps.size()));
  w.Raw(sps);
  w.U8(1);                  // one PPS
  w.U16(static_cast<uint16_t>(pps.size()));
  w.Raw(pps);
  w.Close(avcC);
  w.Close(avc1);
}

// Samples in 'stts' run r: the count spread evenly, the first runs taking the remainder.
uint32_t RunLength(const SyntheticMovieParameters& p, uint32_t run) {
  uint32_t base = p.sampleCount / p.timeRuns;
  return base + (run < p.sampleCount % p.timeRuns ? 1 : 0);
}

bool CheckParameters(const SyntheticMovieParameters& p, std::string* error) {
  const char* problem = nullptr;
  if (p.sampleCount == 0) problem = "sample count is 0";
  else if (p.timeRuns == 0 || p.timeRuns > p.sampleCount) problem = "time runs must be 1 .. sample count";
  else if (p.syncInterval == 0) problem = "sync interval is 0";
  else if (p.samplesPerChunk == 0) problem = "samples per chunk is 0";
  else if (p.timeScale == 0) problem = "time scale is 0";
  else if (p.baseDelta < 2) problem = "base delta must be at least 2";
  else if (p.width == 0 || p.height == 0 || p.width % 16 || p.height % 16) problem = "picture size must be a nonzero multiple of 16";
  if (problem && error) *error = problem;
  return problem == nullptr;
}

// ftyp + the 64-bit 'mdat' header.
std::vector<uint8_t> BuildHead(uint64_t sampleBytes) {
  BoxWriter w;
  size_t ftyp = w.Open("ftyp");
  w.Type("isom");
  w.U32(0x200);
  w.Type("isom");
  w.Type("iso2");
  w.Type("avc1");
  w.Type("mp41");
  w.Close(ftyp);
  w.U32(1);
  w.Type("mdat");
  w.U64(16 + sampleBytes);
  return std::move(w.Bytes());
}

// The 'moov' for samples that start at firstSampleOffset; fills the layout.
std::vector<uint8_t> BuildMoov(const SyntheticMovieParameters& p, uint64_t firstSampleOffset,
                               SyntheticMovieLayout* layout, std::string* error) {
  const uint32_t n = p.sampleCount;
  const uint32_t chunks = static_cast<uint32_t>((static_cast<uint64_t>(n) + p.samplesPerChunk - 1) / p.samplesPerChunk);
  const uint32_t syncs = static_cast<uint32_t>((static_cast<uint64_t>(n) - 1) / p.syncInterval + 1);

  uint64_t duration = 0;
  for (uint32_t r = 0; r < p.timeRuns; ++r)
    duration += static_cast<uint64_t>(RunLength(p, r)) * SyntheticRunDelta(r, p.baseDelta);
  if (duration > std::numeric_limits<uint32_t>::max()) {
    if (error) *error = "media duration does not fit 32 bits; lower the time scale or delta";
    return {};
  }
  const uint32_t duration32 = static_cast<uint32_t>(duration);

  BoxWriter w;
  size_t moov = w.Open("moov");

  size_t mvhd = w.Open("mvhd");
  w.FullBoxHeader(0, 0);
  w.U32(0);                 // creation
  w.U32(0);                 // modification
  w.U32(p.timeScale);
  w.U32(duration32);
  w.U32(0x00010000);        // rate 1.0
  w.U16(0x0100);            // volume 1.0
  w.Zeros(10);
  WriteMatrix(w);
  w.Zeros(24);              // preview, poster, selection, current time
  w.U32(2);                 // next track ID
  w.Close(mvhd);

  size_t trak = w.Open("trak");
  size_t tkhd = w.Open("tkhd");
  w.FullBoxHeader(0, 3);    // enabled, in movie
  w.U32(0);
  w.U32(0);
  w.U32(1);                 // track ID
  w.U32(0);
  w.U32(duration32);        // movie and media share the time scale
  w.Zeros(8);
  w.U16(0);                 // layer
  w.U16(0);                 // alternate group
  w.U16(0);                 // volume
  w.U16(0);
  WriteMatrix(w);
  w.U32(static_cast<uint32_t>(p.width) << 16);
  w.U32(static_cast<uint32_t>(p.height) << 16);
  w.Close(tkhd);

  size_t mdia = w.Open("mdia");
  size_t mdhd = w.Open("mdhd");
  w.FullBoxHeader(0, 0);
  w.U32(0);
  w.U32(0);
  w.U32(p.timeScale);
  w.U32(duration32);
  w.U16(0x55C4);            // 'und'
  w.U16(0);
  w.Close(mdhd);

  size_t hdlr = w.Open("hdlr");
  w.FullBoxHeader(0, 0);
  w.Type("mhlr");
  w.Type("vide");
  w.Zeros(12);
  const char name[] = "VideoHandler";
  w.Raw(std::vector<uint8_t>(name, name + sizeof name));
  w.Close(hdlr);

  size_t minf = w.Open("minf");
  size_t vmhd = w.Open("vmhd");
  w.FullBoxHeader(0, 1);
  w.Zeros(8);               // graphics mode, opcolor
  w.Close(vmhd);
  size_t dinf = w.Open("dinf");
  size_t dref = w.Open("dref");
  w.FullBoxHeader(0, 0);
  w.U32(1);
  size_t url = w.Open("url ");
  w.FullBoxHeader(0, 1);    // data in this file
  w.Close(url);
  w.Close(dref);
  w.Close(dinf);

  size_t stbl = w.Open("stbl");
  size_t stsd = w.Open("stsd");
  w.FullBoxHeader(0, 0);
  w.U32(1);
  WriteSampleEntry(w, p);
  w.Close(stsd);

  size_t stts = w.Open("stts");
  w.FullBoxHeader(0, 0);
  w.U32(p.timeRuns);
  uint8_t* runs = w.Reserve(static_cast<size_t>(p.timeRuns) * 8);
  for (uint32_t r = 0; r < p.timeRuns; ++r) {
    Store32(runs + 8 * static_cast<size_t>(r), RunLength(p, r));
    Store32(runs + 8 * static_cast<size_t>(r) + 4, SyntheticRunDelta(r, p.baseDelta));
  }
  w.Close(stts);

  size_t stss = w.Open("stss");
  w.FullBoxHeader(0, 0);
  w.U32(syncs);
  uint8_t* sync = w.Reserve(static_cast<size_t>(syncs) * 4);
  for (uint32_t i = 0; i < syncs; ++i) Store32(sync + 4 * static_cast<size_t>(i), 1 + i * p.syncInterval);
  w.Close(stss);

  size_t stsc = w.Open("stsc");
  w.FullBoxHeader(0, 0);
  w.U32(1);
  w.U32(1);                 // first chunk
  w.U32(p.samplesPerChunk);
  w.U32(1);                 // sample description index
  w.Close(stsc);

  size_t stsz = w.Open("stsz");
  w.FullBoxHeader(0, 0);
  w.U32(0);                 // sizes vary
  w.U32(n);
  uint8_t* sizes = w.Reserve(static_cast<size_t>(n) * 4);
  uint64_t total = 0;
  for (uint32_t s = 1; s <= n; ++s) {
    uint32_t size = SyntheticSampleSize(s, p.syncInterval);
    Store32(sizes + 4 * static_cast<size_t>(s - 1), size);
    total += size;
  }
  w.Close(stsz);

  // Chunks follow each other without gaps, so each offset is the previous
  // one plus the sizes of the previous chunk's samples.
  size_t co64 = w.Open("co64");
  w.FullBoxHeader(0, 0);
  w.U32(chunks);
  uint8_t* offsets = w.Reserve(static_cast<size_t>(chunks) * 8);
  uint64_t offset = firstSampleOffset;
  uint32_t s = 1;
  for (uint32_t c = 0; c < chunks; ++c) {
    Store64(offsets + 8 * static_cast<size_t>(c), offset);
    for (uint32_t k = 0; k < p.samplesPerChunk && s <= n; ++k, ++s) offset += SyntheticSampleSize(s, p.syncInterval);
  }
  w.Close(co64);

  w.Close(stbl);
  w.Close(minf);
  w.Close(mdia);
  w.Close(trak);
  w.Close(moov);

  if (layout) {
    layout->firstSampleOffset = firstSampleOffset;
    layout->mdatOffset = firstSampleOffset - 16;
    layout->totalSampleBytes = total;
    layout->mediaDuration = duration;
    layout->chunkCount = chunks;
    layout->syncCount = syncs;
    layout->fileSize = firstSampleOffset + total + w.Bytes().size();
  }
  return std::move(w.Bytes());
}

uint64_t TotalSampleBytes(const SyntheticMovieParameters& p) {
  uint64_t total = 0;
  for (uint32_t s = 1; s <= p.sampleCount; ++s) total += SyntheticSampleSize(s, p.syncInterval);
  return total;
}

bool WriteAll(int fd, const std::vector<uint8_t>& data, uint64_t at, std::string* error) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (error) *error = std::string("write failed: ") + std::strerror(errno);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

uint32_t SyntheticSampleSize(uint32_t n, uint32_t syncInterval) {
  // A cheap integer hash keeps sizes irregular but reproducible.
  uint32_t h = n * 2654435761u;
  h ^= h >> 15;
  h *= 2246822519u;
  h ^= h >> 13;
  bool sync = (n - 1) % syncInterval == 0;
  return sync ? 12000 + h % 8192 : 300 + h % 2500;
}

uint32_t SyntheticRunDelta(uint32_t run, uint32_t baseDelta) { return baseDelta - 1 + run % 3; }

SyntheticMovieLayout PlanSyntheticMovie(const SyntheticMovieParameters& parameters) {
  SyntheticMovieLayout layout;
  if (!CheckParameters(parameters, nullptr)) return layout;
  std::vector<uint8_t> head = BuildHead(TotalSampleBytes(parameters));
  BuildMoov(parameters, head.size(), &layout, nullptr);
  return layout;
}

bool WriteSyntheticMovie(const std::string& path, const SyntheticMovieParameters& parameters,
                         SyntheticMovieLayout* layout, std::string* error) {
  if (!CheckParameters(parameters, error)) return false;
  SyntheticMovieLayout planned;
  std::vector<uint8_t> head = BuildHead(TotalSampleBytes(parameters));
  std::vector<uint8_t> moov = BuildMoov(parameters, head.size(), &planned, error);
  if (moov.empty()) return false;

  std::string temporary = path + ".partial." + std::to_string(getpid());
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    if (error) *error = "cannot create " + temporary + ": " + std::strerror(errno);
    return false;
  }
  // The sample bytes are never written: the file keeps a hole there.
  bool ok = WriteAll(fd, head, 0, error) &&
            WriteAll(fd, moov, planned.firstSampleOffset + planned.totalSampleBytes, error);
  if (ok && ftruncate(fd, static_cast<off_t>(planned.fileSize)) != 0) {
    if (error) *error = std::string("ftruncate failed: ") + std::strerror(errno);
    ok = false;
  }
  if (close(fd) != 0 && ok) {
    if (error) *error = std::string("close failed: ") + std::strerror(errno);
    ok = false;
  }
  if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
    if (error) *error = "cannot rename to " + path + ": " + std::strerror(errno);
    ok = false;
  }
  if (!ok) {
    unlink(temporary.c_str());
    return false;
  }
  if (layout) *layout = planned;
  return true;
}

bool EnsureSyntheticMovie(const SyntheticMovieParameters& p, std::string* path,
                          SyntheticMovieLayout* layout, std::string* error) {
  std::string target;
  const char* fixed = std::getenv("HALVANE_BENCH_MOVIE");
  const bool chosen = fixed && *fixed;
  if (chosen) {
    target = fixed;
  } else {
    const char* dir = std::getenv("TMPDIR");
    target = std::string(dir && *dir ? dir : "/tmp") + "/halvane-bench-" + std::to_string(p.sampleCount) + "s-" +
             std::to_string(p.timeRuns) + "r-" + std::to_string(p.syncInterval) + "k-" +
             std::to_string(p.samplesPerChunk) + "c-" + std::to_string(p.timeScale) + "t-" +
             std::to_string(p.baseDelta) + "d-" + std::to_string(p.width) + "x" + std::to_string(p.height) + ".mov";
  }
  if (path) *path = target;

  SyntheticMovieLayout planned = PlanSyntheticMovie(p);
  if (planned.fileSize == 0) return WriteSyntheticMovie(target, p, layout, error);  // reports why
  struct stat st {};
  if (stat(target.c_str(), &st) == 0) {
    if (static_cast<uint64_t>(st.st_size) == planned.fileSize) {
      if (layout) *layout = planned;
      return true;
    }
    // A file someone named is never replaced: it may be theirs.
    if (chosen) {
      if (error) *error = target + " exists and is not the synthetic movie for these parameters";
      return false;
    }
  }
  return WriteSyntheticMovie(target, p, layout, error);
}
