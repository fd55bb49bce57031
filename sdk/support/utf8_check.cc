// The range check: a portable kernel, and on x86-64 one over 32-byte vectors chosen at
// run time, so that builds for the baseline processor still use it where it runs.
#include "sdk/support/utf8_check.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "sdk/support/utf8.h"

#if defined(__x86_64__) && defined(__SSE2__) && defined(__GNUC__)
#define ORVANE_UTF8_AVX2 1
#include <immintrin.h>
#endif

namespace orvane::utf8 {

unsigned CheckRangeScalar(const char* p, std::size_t n) {
  const std::string_view s(p, n);
  unsigned found = 0;
  std::size_t i = 0;
  while (i < n) {
    // ASCII eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(p[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    const char32_t cp = Decode(s, i, len);
    if (cp == kInvalid) return kRangeInvalid;
    if (cp == 0x2028 || cp == 0x2029) found |= kRangeSeparator;
    i += len;
  }
  return found;
}

#if defined(ORVANE_UTF8_AVX2)

namespace {

// The three lookups of the method that checks each pair of adjacent bytes by their
// nibbles (the first byte's high and low nibble, the second byte's high nibble):
// each table entry holds the errors a nibble allows, and a pair is wrong when all
// three agree on one. Two continuation bytes in a row are right only after a three-
// or four-byte lead, checked apart.
constexpr std::uint8_t kTooShort = 1 << 0;   // a lead, then no continuation
constexpr std::uint8_t kTooLong = 1 << 1;    // ASCII, then a continuation
constexpr std::uint8_t kOverlong3 = 1 << 2;  // E0 80..9F
constexpr std::uint8_t kTooLarge = 1 << 3;   // F4 90..BF, F5..FF
constexpr std::uint8_t kSurrogate = 1 << 4;  // ED A0..BF
constexpr std::uint8_t kOverlong2 = 1 << 5;  // C0, C1
constexpr std::uint8_t kTooLarge1000 = 1 << 6;
constexpr std::uint8_t kOverlong4 = 1 << 6;  // F0 80..8F
constexpr std::uint8_t kTwoConts = 1 << 7;   // a continuation after a continuation
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

constexpr std::uint8_t kByte1High[16] = {
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTwoConts,
    kTwoConts,
    kTwoConts,
    kTwoConts,
    kTooShort | kOverlong2,
    kTooShort,
    kTooShort | kOverlong3 | kSurrogate,
    kTooShort | kTooLarge | kTooLarge1000 | kOverlong4,
};
constexpr std::uint8_t kByte1Low[16] = {
    kCarry | kOverlong3 | kOverlong2 | kOverlong4,
    kCarry | kOverlong2,
    kCarry,
    kCarry,
    kCarry | kTooLarge,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000 | kSurrogate,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
};
constexpr std::uint8_t kByte2High[16] = {
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
};

// The kernel's byte constants, read from memory as operands: as set1 values the
// compiler rebuilds them in each block for want of registers.
struct alignas(32) Splat {
  std::uint8_t b[32];
};
constexpr Splat SplatOf(std::uint8_t v) {
  Splat s{};
  for (auto& x : s.b) x = v;
  return s;
}
constexpr Splat kLow4 = SplatOf(0x0F);
constexpr Splat kHigh = SplatOf(0x80);
constexpr Splat kThird = SplatOf(0xE0 - 0x80);
constexpr Splat kFourth = SplatOf(0xF0 - 0x80);
constexpr Splat kE2 = SplatOf(0xE2);
constexpr Splat kFE = SplatOf(0xFE);
constexpr Splat kA8 = SplatOf(0xA8);
// A lead in the last three bytes whose sequence does not fit in them.
constexpr Splat kIncomplete = [] {
  Splat s = SplatOf(0xFF);
  s.b[29] = 0xF0 - 1;
  s.b[30] = 0xE0 - 1;
  s.b[31] = 0xC0 - 1;
  return s;
}();

// A table in both halves of a vector, as the byte shuffle looks up each half apart.
constexpr Splat Table(const std::uint8_t (&t)[16]) {
  Splat s{};
  for (int k = 0; k < 32; ++k) s.b[k] = t[k % 16];
  return s;
}
constexpr Splat kByte1HighTable = Table(kByte1High);
constexpr Splat kByte1LowTable = Table(kByte1Low);
constexpr Splat kByte2HighTable = Table(kByte2High);

// A constant the compiler may not rebuild from its value: it stays a register or a
// memory operand instead of several instructions per block.
__attribute__((target("avx2"))) inline __m256i Load(const Splat& s) {
  __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(s.b));
  __asm__("" : "+x"(v));
  return v;
}

struct Avx2Constants {
  __m256i byte1_high, byte1_low, byte2_high, low4, high, third, fourth, e2, fe, a8, incomplete;
};

struct Avx2State {
  __m256i error;
  __m256i separator;
  __m256i prev;        // the block before
  __m256i incomplete;  // the block before ends inside a sequence
};

// The 32 bytes that end `n` bytes before the end of `cur`, the ones before coming
// from `prev`.
template <int N>
__attribute__((target("avx2"))) inline __m256i Prev(__m256i cur, __m256i prev) {
  return _mm256_alignr_epi8(cur, _mm256_permute2x128_si256(prev, cur, 0x21), 16 - N);
}

__attribute__((target("avx2"))) inline void Avx2Block(Avx2State& st, const Avx2Constants& c, __m256i in) {
  if (_mm256_movemask_epi8(in) == 0) {
    // ASCII: only a sequence the block before left open can be wrong here.
    st.error = _mm256_or_si256(st.error, st.incomplete);
    st.prev = in;
    st.incomplete = _mm256_setzero_si256();
    return;
  }
  const __m256i low4 = c.low4;
  const __m256i prev1 = Prev<1>(in, st.prev);
  const __m256i b1h = _mm256_shuffle_epi8(c.byte1_high, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), low4));
  const __m256i b1l = _mm256_shuffle_epi8(c.byte1_low, _mm256_and_si256(prev1, low4));
  const __m256i b2h = _mm256_shuffle_epi8(c.byte2_high, _mm256_and_si256(_mm256_srli_epi16(in, 4), low4));
  const __m256i special = _mm256_and_si256(_mm256_and_si256(b1h, b1l), b2h);
  const __m256i prev2 = Prev<2>(in, st.prev);
  const __m256i prev3 = Prev<3>(in, st.prev);
  // The bytes two after a lead E0..FF or three after F0..FF must be continuations.
  const __m256i third = _mm256_subs_epu8(prev2, c.third);
  const __m256i fourth = _mm256_subs_epu8(prev3, c.fourth);
  const __m256i must23 = _mm256_and_si256(_mm256_or_si256(third, fourth), c.high);
  st.error = _mm256_or_si256(st.error, _mm256_xor_si256(must23, special));
  // E2 80 A8 and E2 80 A9: U+2028 and U+2029.
  const __m256i sep =
      _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(prev2, c.e2), _mm256_cmpeq_epi8(prev1, c.high)),
                       _mm256_cmpeq_epi8(_mm256_and_si256(in, c.fe), c.a8));
  st.separator = _mm256_or_si256(st.separator, sep);
  st.incomplete = _mm256_subs_epu8(in, c.incomplete);
  st.prev = in;
}

}  // namespace

bool HasAvx2Kernel() {
  // The processor's features are read here even when this first runs before the
  // library's own constructor has.
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

__attribute__((target("avx2"))) unsigned CheckRangeAvx2(const char* p, std::size_t n) {
  Avx2State st{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
  const Avx2Constants c{Load(kByte1HighTable),
                        Load(kByte1LowTable),
                        Load(kByte2HighTable),
                        Load(kLow4),
                        Load(kHigh),
                        Load(kThird),
                        Load(kFourth),
                        Load(kE2),
                        Load(kFE),
                        Load(kA8),
                        Load(kIncomplete)};
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
    if (_mm256_movemask_epi8(_mm256_or_si256(a, b)) == 0) {
      st.error = _mm256_or_si256(st.error, st.incomplete);
      st.incomplete = _mm256_setzero_si256();
      st.prev = b;
      continue;
    }
    Avx2Block(st, c, a);
    Avx2Block(st, c, b);
  }
  for (; i + 32 <= n; i += 32) Avx2Block(st, c, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
  if (i < n) {
    // The tail, padded with ASCII: a sequence cut at the end meets a byte that is
    // not a continuation.
    alignas(32) char tail[32] = {};
    std::memcpy(tail, p + i, n - i);
    Avx2Block(st, c, _mm256_load_si256(reinterpret_cast<const __m256i*>(tail)));
  }
  st.error = _mm256_or_si256(st.error, st.incomplete);
  if (!_mm256_testz_si256(st.error, st.error)) return kRangeInvalid;
  return _mm256_testz_si256(st.separator, st.separator) ? 0 : kRangeSeparator;
}

#else

bool HasAvx2Kernel() { return false; }
unsigned CheckRangeAvx2(const char* p, std::size_t n) { return CheckRangeScalar(p, n); }

#endif

namespace {

using Kernel = unsigned (*)(const char*, std::size_t);

Kernel PickKernel() {
  if (HasAvx2Kernel()) return &CheckRangeAvx2;
  return &CheckRangeScalar;
}

}  // namespace

unsigned CheckRange(const char* p, std::size_t n) {
  static const Kernel kernel = PickKernel();
  return kernel(p, n);
}

}  // namespace orvane::utf8
