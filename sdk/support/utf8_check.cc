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

__attribute__((target("avx2"))) inline __m256i Table(const std::uint8_t (&t)[16]) {
  const __m128i half = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
  return _mm256_broadcastsi128_si256(half);
}

constexpr std::uint8_t kByte1High[16] = {
    kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
    kTwoConts, kTwoConts, kTwoConts, kTwoConts,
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
    kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooShort, kTooShort, kTooShort, kTooShort,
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

__attribute__((target("avx2"))) inline void Avx2Block(Avx2State& st, __m256i in) {
  if (_mm256_movemask_epi8(in) == 0) {
    // ASCII: only a sequence the block before left open can be wrong here.
    st.error = _mm256_or_si256(st.error, st.incomplete);
    st.prev = in;
    st.incomplete = _mm256_setzero_si256();
    return;
  }
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  const __m256i prev1 = Prev<1>(in, st.prev);
  const __m256i b1h = _mm256_shuffle_epi8(Table(kByte1High), _mm256_and_si256(_mm256_srli_epi16(prev1, 4), low4));
  const __m256i b1l = _mm256_shuffle_epi8(Table(kByte1Low), _mm256_and_si256(prev1, low4));
  const __m256i b2h = _mm256_shuffle_epi8(Table(kByte2High), _mm256_and_si256(_mm256_srli_epi16(in, 4), low4));
  const __m256i special = _mm256_and_si256(_mm256_and_si256(b1h, b1l), b2h);
  const __m256i prev2 = Prev<2>(in, st.prev);
  const __m256i prev3 = Prev<3>(in, st.prev);
  // The bytes two after a lead E0..FF or three after F0..FF must be continuations.
  const __m256i third = _mm256_subs_epu8(prev2, _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  const __m256i fourth = _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m256i must23 = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
  st.error = _mm256_or_si256(st.error, _mm256_xor_si256(must23, special));
  // E2 80 A8 and E2 80 A9: U+2028 and U+2029.
  const __m256i sep = _mm256_and_si256(
      _mm256_and_si256(_mm256_cmpeq_epi8(prev2, _mm256_set1_epi8(static_cast<char>(0xE2))),
                       _mm256_cmpeq_epi8(prev1, _mm256_set1_epi8(static_cast<char>(0x80)))),
      _mm256_cmpeq_epi8(_mm256_and_si256(in, _mm256_set1_epi8(static_cast<char>(0xFE))),
                        _mm256_set1_epi8(static_cast<char>(0xA8))));
  st.separator = _mm256_or_si256(st.separator, sep);
  // A lead in the last three bytes whose sequence does not fit in them.
  const __m256i max = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                       -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xF0 - 1),
                                       static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));
  st.incomplete = _mm256_subs_epu8(in, max);
  st.prev = in;
}

}  // namespace

bool HasAvx2Kernel() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

__attribute__((target("avx2"))) unsigned CheckRangeAvx2(const char* p, std::size_t n) {
  Avx2State st{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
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
    Avx2Block(st, a);
    Avx2Block(st, b);
  }
  for (; i + 32 <= n; i += 32) Avx2Block(st, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
  if (i < n) {
    // The tail, padded with ASCII: a sequence cut at the end meets a byte that is
    // not a continuation.
    alignas(32) char tail[32] = {};
    std::memcpy(tail, p + i, n - i);
    Avx2Block(st, _mm256_load_si256(reinterpret_cast<const __m256i*>(tail)));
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
