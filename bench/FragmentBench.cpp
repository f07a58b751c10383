// Opening a long fragmented movie: the movie model's open (every 'moof'
// read, the fragment sample tables built) against `ffprobe -show_streams`
// on the same file.
//
//   halvane_fragment_bench [--hours=H] [--runs=N]
//
// The movie is written once under $TMPDIR (or /tmp): 'ftyp', an empty 'moov'
// with 'mvex', and one-second fragments, each a 'moof' ('mfhd'; a 'traf' of
// 25 fps H.264 with sizes, composition offsets and the first sample's flags,
// and one of 48 kHz AAC with sizes) and its 'mdat', whose bytes are left as
// holes in a sparse file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "movie/MovieFile.h"

namespace {

class Box {
 public:
  std::vector<uint8_t> bytes;
  void U8(uint8_t v) { bytes.push_back(v); }
  void U16(uint16_t v) { U8(uint8_t(v >> 8)), U8(uint8_t(v)); }
  void U32(uint32_t v) { U16(uint16_t(v >> 16)), U16(uint16_t(v)); }
  void U64(uint64_t v) { U32(uint32_t(v >> 32)), U32(uint32_t(v)); }
  void Type(const char* t) { bytes.insert(bytes.end(), t, t + 4); }
  void Zeros(size_t n) { bytes.insert(bytes.end(), n, 0); }
  size_t Open(const char* type) {
    const size_t at = bytes.size();
    U32(0);
    Type(type);
    return at;
  }
  size_t OpenFull(const char* type, uint8_t version, uint32_t flags) {
    const size_t at = Open(type);
    U32(uint32_t(version) << 24 | flags);
    return at;
  }
  void Close(size_t at) { Patch(at, uint32_t(bytes.size() - at)); }
  void Patch(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
  }
};

constexpr uint32_t kVideoScale = 12800, kVideoDelta = 512, kFps = 25;
constexpr uint32_t kAudioScale = 48000, kAudioDelta = 1024;

void Track(Box& b, uint32_t id, bool video) {
  const size_t trak = b.Open("trak");
  size_t t = b.OpenFull("tkhd", 0, 3);
  b.Zeros(8), b.U32(id), b.Zeros(4 + 4 + 8 + 8 + 36);  // reserved, duration, reserved, layer to volume, matrix
  b.U32(video ? 64u << 16 : 0), b.U32(video ? 48u << 16 : 0);
  b.Close(t);
  const size_t mdia = b.Open("mdia");
  t = b.OpenFull("mdhd", 0, 0);
  b.Zeros(8), b.U32(video ? kVideoScale : kAudioScale), b.U32(0), b.U32(0x55C40000);
  b.Close(t);
  t = b.OpenFull("hdlr", 0, 0);
  b.U32(0), b.Type(video ? "vide" : "soun"), b.Zeros(13);
  b.Close(t);
  const size_t minf = b.Open("minf");
  const size_t stbl = b.Open("stbl");
  const size_t stsd = b.OpenFull("stsd", 0, 0);
  b.U32(1);
  if (video) {
    const size_t e = b.Open("avc1");
    b.Zeros(6), b.U16(1), b.Zeros(16), b.U16(64), b.U16(48), b.U32(0x00480000), b.U32(0x00480000), b.U32(0),
        b.U16(1), b.Zeros(32), b.U16(24), b.U16(0xFFFF);
    const size_t c = b.Open("avcC");
    // Baseline 3.0, 4-byte lengths, one SPS and one PPS.
    const uint8_t record[] = {1, 66, 0xC0, 30, 0xFF, 0xE1, 0, 9, 0x67, 66, 0xC0, 30, 0xD9, 0x01, 0x01, 0x01, 0x40,
                              1, 0, 4, 0x68, 0xCE, 0x3C, 0x80};
    b.bytes.insert(b.bytes.end(), record, record + sizeof record);
    b.Close(c);
    b.Close(e);
  } else {
    const size_t e = b.Open("mp4a");
    b.Zeros(6), b.U16(1), b.Zeros(8), b.U16(2), b.U16(16), b.Zeros(4), b.U32(kAudioScale << 16);
    const size_t d = b.OpenFull("esds", 0, 0);
    const uint8_t descriptor[] = {3, 25, 0, 2, 0, 4, 17, 0x40, 0x15, 0, 0, 0, 0, 1, 0xF4, 0, 0, 1, 0xF4, 0,
                                  5, 2, 0x11, 0x90, 6, 1, 2};
    b.bytes.insert(b.bytes.end(), descriptor, descriptor + sizeof descriptor);
    b.Close(d);
    b.Close(e);
  }
  b.Close(stsd);
  for (const char* table : {"stts", "stsc", "stco"}) {
    const size_t s = b.OpenFull(table, 0, 0);
    b.U32(0);
    b.Close(s);
  }
  const size_t stsz = b.OpenFull("stsz", 0, 0);
  b.U32(0), b.U32(0);
  b.Close(stsz);
  b.Close(stbl);
  b.Close(minf);
  b.Close(mdia);
  b.Close(trak);
}

uint32_t AudioSamplesBefore(uint64_t second) { return uint32_t(second * kAudioScale / kAudioDelta); }

bool WriteMovie(const std::string& path, uint32_t seconds, uint64_t* samples) {
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0) return false;
  Box head;
  size_t f = head.Open("ftyp");
  head.Type("isom"), head.U32(0x200), head.Type("isom"), head.Type("iso6"), head.Type("mp41");
  head.Close(f);
  const size_t moov = head.Open("moov");
  f = head.OpenFull("mvhd", 0, 0);
  head.Zeros(8), head.U32(1000), head.U32(0), head.U32(0x10000), head.U16(0x100), head.Zeros(10 + 36 + 24),
      head.U32(3);
  head.Close(f);
  Track(head, 1, true);
  Track(head, 2, false);
  const size_t mvex = head.Open("mvex");
  for (uint32_t id : {1u, 2u}) {
    const size_t t = head.OpenFull("trex", 0, 0);
    head.U32(id), head.U32(1), head.U32(0), head.U32(0), head.U32(0);
    head.Close(t);
  }
  head.Close(mvex);
  head.Close(moov);
  bool ok = ::write(fd, head.bytes.data(), head.bytes.size()) == ssize_t(head.bytes.size());
  uint64_t at = head.bytes.size();
  *samples = 0;
  for (uint32_t s = 0; s < seconds && ok; ++s) {
    Box b;
    const size_t moof = b.Open("moof");
    size_t t = b.OpenFull("mfhd", 0, 0);
    b.U32(s + 1);
    b.Close(t);
    std::vector<size_t> dataOffsets;
    uint32_t videoBytes = 0, audioBytes = 0;
    // Video: sizes and composition offsets per sample, the first a sync sample.
    size_t traf = b.Open("traf");
    t = b.OpenFull("tfhd", 0, 0x020000 | 0x8 | 0x20);
    b.U32(1), b.U32(kVideoDelta), b.U32(0x01010000);
    b.Close(t);
    t = b.OpenFull("tfdt", 1, 0);
    b.U64(uint64_t(s) * kFps * kVideoDelta);
    b.Close(t);
    t = b.OpenFull("trun", 0, 0x1 | 0x4 | 0x200 | 0x800);
    b.U32(kFps);
    dataOffsets.push_back(b.bytes.size());
    b.U32(0), b.U32(0x02000000);
    for (uint32_t i = 0; i < kFps; ++i) {
      const uint32_t size = i == 0 ? 6000 : 700 + (i * 37) % 300;
      videoBytes += size;
      b.U32(size), b.U32(i % 3 == 0 ? 2 * kVideoDelta : i % 3 == 1 ? 4 * kVideoDelta : 0);
    }
    b.Close(t);
    b.Close(traf);
    // Sound: sizes per sample, every one a sync sample.
    const uint32_t first = AudioSamplesBefore(s), count = AudioSamplesBefore(s + 1) - first;
    traf = b.Open("traf");
    t = b.OpenFull("tfhd", 0, 0x020000 | 0x8 | 0x20);
    b.U32(2), b.U32(kAudioDelta), b.U32(0x02000000);
    b.Close(t);
    t = b.OpenFull("tfdt", 1, 0);
    b.U64(uint64_t(first) * kAudioDelta);
    b.Close(t);
    t = b.OpenFull("trun", 0, 0x1 | 0x200);
    b.U32(count);
    dataOffsets.push_back(b.bytes.size());
    b.U32(0);
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t size = 180 + (first + i) % 60;
      audioBytes += size;
      b.U32(size);
    }
    b.Close(t);
    b.Close(traf);
    b.Close(moof);
    const uint32_t moofSize = uint32_t(b.bytes.size());
    b.Patch(dataOffsets[0], moofSize + 8);
    b.Patch(dataOffsets[1], moofSize + 8 + videoBytes);
    b.U32(8 + videoBytes + audioBytes), b.Type("mdat");
    ok = ::pwrite(fd, b.bytes.data(), b.bytes.size(), off_t(at)) == ssize_t(b.bytes.size());
    at += b.bytes.size() + videoBytes + audioBytes;
    *samples += kFps + count;
  }
  ok = ok && ::ftruncate(fd, off_t(at)) == 0;
  return ::close(fd) == 0 && ok;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t hours = 2, runs = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--hours=", 8) == 0) hours = uint32_t(std::atoi(argv[i] + 8));
    if (std::strncmp(argv[i], "--runs=", 7) == 0) runs = uint32_t(std::atoi(argv[i] + 7));
  }
  if (hours == 0 || runs == 0) return 2;
  const char* tmp = std::getenv("TMPDIR");
  const std::string path =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/halvane-fragmented-" + std::to_string(hours) + "h.mp4";
  uint64_t samples = 0;
  if (!WriteMovie(path, hours * 3600, &samples)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  std::u16string wide(path.begin(), path.end());
  std::printf("movie: %s, %u h in 1-second fragments (%u 'moof'), %llu samples\n", path.c_str(), hours,
              hours * 3600, static_cast<unsigned long long>(samples));

  double open = 1e9;
  uint64_t found = 0;
  for (uint32_t r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    int32_t status = 0;
    CMovieFile file(wide.c_str(), &status);
    const double took = Seconds(start);
    if (status < 0 || file.GetTrackCount() != 2) {
      std::fprintf(stderr, "the movie did not open\n");
      return 1;
    }
    found = uint64_t{file.GetTrack(0)->GetSampleCount()} + file.GetTrack(1)->GetSampleCount();
    if (took < open) open = took;
  }
  if (found != samples) {
    std::fprintf(stderr, "opened with %llu samples of %llu\n", static_cast<unsigned long long>(found),
                 static_cast<unsigned long long>(samples));
    return 1;
  }
  const std::string probe = "ffprobe -v error -show_streams '" + path + "' > /dev/null 2>&1";
  double ffprobe = 1e9;
  for (uint32_t r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(probe.c_str()) != 0) {
      std::fprintf(stderr, "ffprobe failed (or is not installed)\n");
      ffprobe = 0;
      break;
    }
    ffprobe = std::min(ffprobe, Seconds(start));
  }
  std::printf("  %-28s %9.1f ms (best of %u)\n", "movie model open", open * 1e3, runs);
  if (ffprobe > 0) {
    std::printf("  %-28s %9.1f ms (best of %u)\n", "ffprobe -show_streams", ffprobe * 1e3, runs);
    std::printf("  %-28s %9.1f %%\n", "open / ffprobe", 100.0 * open / ffprobe);
  }
  return 0;
}
