// Compares decoded pictures or sound with a reference decode of the same
// movie (ffmpeg's), within a tolerance: two decoders and two colour
// conversions rarely agree to the bit.
//
//   MediaCompare video WIDTH HEIGHT OURS.bgr REFERENCE.bgr MIN_PSNR
//       Pictures of WIDTH x HEIGHT, 24-bit, rows unpadded, one after another.
//       The frame counts must be equal and every frame's PSNR (over all
//       bytes) at least MIN_PSNR dB.
//   MediaCompare audio CHANNELS OURS.pcm REFERENCE.pcm MIN_SNR MAX_LAG MAX_MISSING
//       16-bit little-endian interleaved PCM. The offset of ours against the
//       reference (within MAX_LAG frames either way) is the one that
//       correlates best; at that offset the signal-to-noise ratio over the
//       frames both have must be at least MIN_SNR dB, and ours may lack at
//       most MAX_MISSING frames of the reference's (or have that many more).
//
// Prints one line of figures and "ok" or "FAIL" with the reason; exit status
// 0 when the comparison holds.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool ReadFile(const char* path, std::vector<uint8_t>* out) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  uint8_t chunk[1 << 16];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out->insert(out->end(), chunk, chunk + n);
  std::fclose(f);
  return true;
}

int Video(int width, int height, const char* ours, const char* reference, double minPsnr) {
  std::vector<uint8_t> a, b;
  if (!ReadFile(ours, &a) || !ReadFile(reference, &b)) {
    std::printf("FAIL cannot read the pictures\n");
    return 1;
  }
  const size_t frameBytes = static_cast<size_t>(width) * height * 3;
  if (frameBytes == 0) return 1;
  const size_t frames = a.size() / frameBytes;
  const size_t referenceFrames = b.size() / frameBytes;
  double worst = 1e9, sum = 0;
  size_t worstFrame = 0;
  const size_t compared = frames < referenceFrames ? frames : referenceFrames;
  for (size_t f = 0; f < compared; ++f) {
    double squares = 0;
    const uint8_t* x = a.data() + f * frameBytes;
    const uint8_t* y = b.data() + f * frameBytes;
    for (size_t i = 0; i < frameBytes; ++i) {
      const double d = static_cast<double>(x[i]) - y[i];
      squares += d * d;
    }
    const double mse = squares / frameBytes;
    const double psnr = mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
    sum += psnr;
    if (psnr < worst) {
      worst = psnr;
      worstFrame = f;
    }
  }
  std::printf("frames %zu (reference %zu), PSNR mean %.2f dB, lowest %.2f dB (frame %zu)\n", frames, referenceFrames,
              compared ? sum / compared : 0.0, compared ? worst : 0.0, worstFrame);
  if (frames != referenceFrames || compared == 0) {
    std::printf("FAIL frame counts differ\n");
    return 1;
  }
  if (worst < minPsnr) {
    std::printf("FAIL a frame below %.1f dB\n", minPsnr);
    return 1;
  }
  std::printf("ok\n");
  return 0;
}

std::vector<int16_t> Samples(const std::vector<uint8_t>& bytes) {
  std::vector<int16_t> s(bytes.size() / 2);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return s;
}

int Audio(int channels, const char* ours, const char* reference, double minSnr, long maxLag, long maxMissing) {
  std::vector<uint8_t> a, b;
  if (!ReadFile(ours, &a) || !ReadFile(reference, &b) || channels < 1) {
    std::printf("FAIL cannot read the sound\n");
    return 1;
  }
  const std::vector<int16_t> x = Samples(a), y = Samples(b);
  const long frames = static_cast<long>(x.size() / channels), referenceFrames = static_cast<long>(y.size() / channels);
  // The best offset, by correlation over the first channel of a stretch of
  // at most ten thousand frames.
  const long start = maxLag, length = std::min<long>(10000, referenceFrames - 2 * maxLag);
  long bestLag = 0;
  double best = -1e300;
  for (long lag = -maxLag; length > 0 && lag <= maxLag; ++lag) {
    double c = 0;
    for (long i = start; i < start + length; ++i) {
      const long j = i + lag;
      if (j >= 0 && j < frames) c += static_cast<double>(y[i * channels]) * x[j * channels];
    }
    if (c > best) {
      best = c;
      bestLag = lag;
    }
  }
  double signal = 0, noise = 0;
  for (long i = 0; i < referenceFrames; ++i) {
    const long j = i + bestLag;
    if (j < 0 || j >= frames) continue;
    for (int c = 0; c < channels; ++c) {
      const double r = y[i * channels + c], d = static_cast<double>(x[j * channels + c]) - r;
      signal += r * r;
      noise += d * d;
    }
  }
  const double snr = noise == 0 ? 99.0 : signal == 0 ? 0.0 : 10.0 * std::log10(signal / noise);
  const long missing = std::labs(referenceFrames - frames);
  std::printf("frames %ld (reference %ld), offset %ld frames, SNR %.2f dB\n", frames, referenceFrames, bestLag, snr);
  if (missing > maxMissing) {
    std::printf("FAIL %ld frames more or fewer than the reference\n", missing);
    return 1;
  }
  if (snr < minSnr) {
    std::printf("FAIL SNR below %.1f dB\n", minSnr);
    return 1;
  }
  std::printf("ok\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "video" && argc == 7) {
    return Video(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], argv[5], std::atof(argv[6]));
  }
  if (mode == "audio" && argc == 8) {
    return Audio(std::atoi(argv[2]), argv[3], argv[4], std::atof(argv[5]), std::atol(argv[6]), std::atol(argv[7]));
  }
  std::fprintf(stderr,
               "usage: MediaCompare video WIDTH HEIGHT OURS.bgr REFERENCE.bgr MIN_PSNR\n"
               "       MediaCompare audio CHANNELS OURS.pcm REFERENCE.pcm MIN_SNR MAX_LAG MAX_MISSING\n");
  return 2;
}
