#include "host/Md5.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/HexText.h"

namespace {
// K[i] = floor(|sin(i + 1)| * 2^32).
constexpr uint32_t kK[64] = {
    0xD76AA478u, 0xE8C7B756u, 0x242070DBu, 0xC1BDCEEEu,
    0xF57C0FAFu, 0x4787C62Au, 0xA8304613u, 0xFD469501u,
    0x698098D8u, 0x8B44F7AFu, 0xFFFF5BB1u, 0x895CD7BEu,
    0x6B901122u, 0xFD987193u, 0xA679438Eu, 0x49B40821u,
    0xF61E2562u, 0xC040B340u, 0x265E5A51u, 0xE9B6C7AAu,
    0xD62F105Du, 0x02441453u, 0xD8A1E681u, 0xE7D3FBC8u,
    0x21E1CDE6u, 0xC33707D6u, 0xF4D50D87u, 0x455A14EDu,
    0xA9E3E905u, 0xFCEFA3F8u, 0x676F02D9u, 0x8D2A4C8Au,
    0xFFFA3942u, 0x8771F681u, 0x6D9D6122u, 0xFDE5380Cu,
    0xA4BEEA44u, 0x4BDECFA9u, 0xF6BB4B60u, 0xBEBFBC70u,
    0x289B7EC6u, 0xEAA127FAu, 0xD4EF3085u, 0x04881D05u,
    0xD9D4D039u, 0xE6DB99E5u, 0x1FA27CF8u, 0xC4AC5665u,
    0xF4292244u, 0x432AFF97u, 0xAB9423A7u, 0xFC93A039u,
    0x655B59C3u, 0x8F0CCC92u, 0xFFEFF47Du, 0x85845DD1u,
    0x6FA87E4Fu, 0xFE2CE6E0u, 0xA3014314u, 0x4E0811A1u,
    0xF7537E82u, 0xBD3AF235u, 0x2AD7D2BBu, 0xEB86D391u};

constexpr uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The four rounds' mixing functions, and one step: a = b + ((a + f + m + k) <<< s).
struct F { static uint32_t Mix(uint32_t b, uint32_t c, uint32_t d) { return d ^ (b & (c ^ d)); } };
struct G { static uint32_t Mix(uint32_t b, uint32_t c, uint32_t d) { return c ^ (d & (b ^ c)); } };
struct H { static uint32_t Mix(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; } };
struct I { static uint32_t Mix(uint32_t b, uint32_t c, uint32_t d) { return c ^ (b | ~d); } };

template <typename Round>
inline void Step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t m, uint32_t k, int s) {
  a = b + RotateLeft(a + Round::Mix(b, c, d) + m + k, s);
}

// Sixteen steps of one round: message word (first + i * stride) % 16 and
// the round's four shifts.
template <typename Round, int kFirst, int kStride>
inline void RunRound(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, const uint32_t* m, const uint32_t* k,
                     const int (&shift)[4]) {
  for (int i = 0; i < 16; i += 4) {
    Step<Round>(a, b, c, d, m[(kFirst + i * kStride) % 16], k[i], shift[0]);
    Step<Round>(d, a, b, c, m[(kFirst + (i + 1) * kStride) % 16], k[i + 1], shift[1]);
    Step<Round>(c, d, a, b, m[(kFirst + (i + 2) * kStride) % 16], k[i + 2], shift[2]);
    Step<Round>(b, c, d, a, m[(kFirst + (i + 3) * kStride) % 16], k[i + 3], shift[3]);
  }
}

constexpr int kShift1[4] = {7, 12, 17, 22};
constexpr int kShift2[4] = {5, 9, 14, 20};
constexpr int kShift3[4] = {4, 11, 16, 23};
constexpr int kShift4[4] = {6, 10, 15, 21};
}  // namespace

CMd5::CMd5() : state_{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u}, buffer_{} {}

void CMd5::Transform(const uint8_t block[64]) {
  uint32_t m[16];
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::memcpy(m, block, sizeof m);  // the words are little-endian, as this machine's
#else
  for (int i = 0; i < 16; ++i)
    m[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 |
           uint32_t(block[4 * i + 2]) << 16 | uint32_t(block[4 * i + 3]) << 24;
#endif
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  RunRound<F, 0, 1>(a, b, c, d, m, kK, kShift1);
  RunRound<G, 1, 5>(a, b, c, d, m, kK + 16, kShift2);
  RunRound<H, 5, 3>(a, b, c, d, m, kK + 32, kShift3);
  RunRound<I, 0, 7>(a, b, c, d, m, kK + 48, kShift4);
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

void CMd5::Update(const void* data, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t used = static_cast<size_t>(length_ % 64);
  length_ += length;
  if (used) {
    const size_t take = length < 64 - used ? length : 64 - used;
    std::memcpy(buffer_ + used, bytes, take);
    bytes += take;
    length -= take;
    used += take;
    if (used < 64) return;
    Transform(buffer_);
  }
  for (; length >= 64; bytes += 64, length -= 64) Transform(bytes);
  if (length) std::memcpy(buffer_, bytes, length);
}

std::array<uint8_t, 16> CMd5::Final() {
  const uint64_t bits = length_ * 8;
  static const uint8_t kPad[64] = {0x80};
  const size_t used = static_cast<size_t>(length_ % 64);
  Update(kPad, used < 56 ? 56 - used : 120 - used);
  uint8_t tail[8];
  for (int i = 0; i < 8; ++i) tail[i] = static_cast<uint8_t>(bits >> (8 * i));
  Update(tail, 8);
  std::array<uint8_t, 16> digest{};
  for (int i = 0; i < 16; ++i) digest[i] = static_cast<uint8_t>(state_[i / 4] >> (8 * (i % 4)));
  return digest;
}

std::string Md5Hex(const void* data, size_t length) {
  CMd5 md5;
  md5.Update(data, length);
  const auto digest = md5.Final();
  return HexText(digest.data(), digest.size());
}

namespace {

#if defined(__GNUC__)
// Four 32-bit words, one per lane; the operators work lane by lane.
typedef uint32_t Lanes __attribute__((vector_size(16)));

inline Lanes Splat(uint32_t x) { return Lanes{x, x, x, x}; }
inline Lanes RotateLanes(Lanes x, int n) { return (x << n) | (x >> (32 - n)); }

struct FLanes { static Lanes Mix(Lanes b, Lanes c, Lanes d) { return d ^ (b & (c ^ d)); } };
struct GLanes { static Lanes Mix(Lanes b, Lanes c, Lanes d) { return c ^ (d & (b ^ c)); } };
struct HLanes { static Lanes Mix(Lanes b, Lanes c, Lanes d) { return b ^ c ^ d; } };
struct ILanes { static Lanes Mix(Lanes b, Lanes c, Lanes d) { return c ^ (b | ~d); } };

template <typename Round>
inline void StepLanes(Lanes& a, Lanes b, Lanes c, Lanes d, Lanes m, uint32_t k, int s) {
  a = b + RotateLanes(a + Round::Mix(b, c, d) + m + Splat(k), s);
}

template <typename Round, int kFirst, int kStride>
inline void RunRoundLanes(Lanes& a, Lanes& b, Lanes& c, Lanes& d, const Lanes* m, const uint32_t* k,
                          const int (&shift)[4]) {
  for (int i = 0; i < 16; i += 4) {
    StepLanes<Round>(a, b, c, d, m[(kFirst + i * kStride) % 16], k[i], shift[0]);
    StepLanes<Round>(d, a, b, c, m[(kFirst + (i + 1) * kStride) % 16], k[i + 1], shift[1]);
    StepLanes<Round>(c, d, a, b, m[(kFirst + (i + 2) * kStride) % 16], k[i + 2], shift[2]);
    StepLanes<Round>(b, c, d, a, m[(kFirst + (i + 3) * kStride) % 16], k[i + 3], shift[3]);
  }
}

// One 64-byte block of each lane's string: word i of every block into m[i].
inline void LoadLanes(const uint8_t* const block[kMd5Lanes], Lanes m[16]) {
#if defined(__SSE2__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  for (int j = 0; j < 4; ++j) {
    // Words 4j to 4j + 3 of the four lanes, a 4 x 4 transpose.
    const __m128i w0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block[0] + 16 * j));
    const __m128i w1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block[1] + 16 * j));
    const __m128i w2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block[2] + 16 * j));
    const __m128i w3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block[3] + 16 * j));
    const __m128i low01 = _mm_unpacklo_epi32(w0, w1), high01 = _mm_unpackhi_epi32(w0, w1);
    const __m128i low23 = _mm_unpacklo_epi32(w2, w3), high23 = _mm_unpackhi_epi32(w2, w3);
    m[4 * j] = reinterpret_cast<Lanes>(_mm_unpacklo_epi64(low01, low23));
    m[4 * j + 1] = reinterpret_cast<Lanes>(_mm_unpackhi_epi64(low01, low23));
    m[4 * j + 2] = reinterpret_cast<Lanes>(_mm_unpacklo_epi64(high01, high23));
    m[4 * j + 3] = reinterpret_cast<Lanes>(_mm_unpackhi_epi64(high01, high23));
  }
#else
  for (int i = 0; i < 16; ++i) {
    uint32_t words[kMd5Lanes];
    for (size_t lane = 0; lane < kMd5Lanes; ++lane) {
      const uint8_t* p = block[lane] + 4 * i;
      words[lane] = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
    m[i] = Lanes{words[0], words[1], words[2], words[3]};
  }
#endif
}

void TransformLanes(Lanes state[4], const uint8_t* const block[kMd5Lanes]) {
  Lanes m[16];
  LoadLanes(block, m);
  Lanes a = state[0], b = state[1], c = state[2], d = state[3];
  RunRoundLanes<FLanes, 0, 1>(a, b, c, d, m, kK, kShift1);
  RunRoundLanes<GLanes, 1, 5>(a, b, c, d, m, kK + 16, kShift2);
  RunRoundLanes<HLanes, 5, 3>(a, b, c, d, m, kK + 32, kShift3);
  RunRoundLanes<ILanes, 0, 7>(a, b, c, d, m, kK + 48, kShift4);
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}
#endif

}  // namespace

void Md5Lanes(const uint8_t* const* strings, size_t count, size_t length, std::array<uint8_t, 16>* digests) {
  if (count == 0) return;
#if defined(__GNUC__)
  if (count > 1) {
    for (size_t first = 0; first < count; first += kMd5Lanes) {
      const size_t used = count - first < kMd5Lanes ? count - first : kMd5Lanes;
      // Lanes without a string of their own hash the first one again.
      const uint8_t* lane[kMd5Lanes];
      for (size_t i = 0; i < kMd5Lanes; ++i) lane[i] = strings[first + (i < used ? i : 0)];
      Lanes state[4] = {Splat(0x67452301u), Splat(0xEFCDAB89u), Splat(0x98BADCFEu), Splat(0x10325476u)};
      const size_t whole = length / 64;
      const uint8_t* block[kMd5Lanes];
      for (size_t n = 0; n < whole; ++n) {
        for (size_t i = 0; i < kMd5Lanes; ++i) block[i] = lane[i] + 64 * n;
        TransformLanes(state, block);
      }
      // The last bytes, the padding and the length in bits: one block or two,
      // the same for every lane.
      const size_t rest = length % 64;
      const size_t tailBlocks = rest < 56 ? 1 : 2;
      uint8_t tail[kMd5Lanes][128];
      const uint64_t bits = static_cast<uint64_t>(length) * 8;
      for (size_t i = 0; i < kMd5Lanes; ++i) {
        std::memset(tail[i], 0, sizeof tail[i]);
        if (rest) std::memcpy(tail[i], lane[i] + 64 * whole, rest);
        tail[i][rest] = 0x80;
        for (int b = 0; b < 8; ++b) tail[i][64 * tailBlocks - 8 + b] = static_cast<uint8_t>(bits >> (8 * b));
      }
      for (size_t n = 0; n < tailBlocks; ++n) {
        for (size_t i = 0; i < kMd5Lanes; ++i) block[i] = tail[i] + 64 * n;
        TransformLanes(state, block);
      }
      for (size_t i = 0; i < used; ++i) {
        std::array<uint8_t, 16>& digest = digests[first + i];
        for (int w = 0; w < 4; ++w) {
          for (int b = 0; b < 4; ++b) digest[4 * w + b] = static_cast<uint8_t>(state[w][i] >> (8 * b));
        }
      }
    }
    return;
  }
#endif
  for (size_t i = 0; i < count; ++i) {
    CMd5 md5;
    md5.Update(strings[i], length);
    digests[i] = md5.Final();
  }
}
