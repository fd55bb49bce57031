// A check of a whole byte range for UTF-8 validity, many bytes at a time where the
// processor allows, for the JSON layer's string loops: a range that passes is copied
// as it stands, one that does not goes to the exact per-character code.
#pragma once

#include <cstddef>

namespace orvane::utf8 {

// What a range holds, as bits: kRangeInvalid when it is not valid UTF-8 (shortest
// forms, no surrogates, nothing past U+10FFFF, no sequence cut at the end);
// kRangeSeparator when it holds U+2028 or U+2029, which the JSON writer escapes.
// With kRangeInvalid set, kRangeSeparator says nothing.
inline constexpr unsigned kRangeInvalid = 1;
inline constexpr unsigned kRangeSeparator = 2;

// The check with the fastest kernel this processor runs, chosen once.
unsigned CheckRange(const char* p, std::size_t n);

// The kernels, for tests and benchmarks: the portable one, and where it is built, the
// one over 32-byte vectors (call it only when HasAvx2Kernel() says so).
unsigned CheckRangeScalar(const char* p, std::size_t n);
bool HasAvx2Kernel();
unsigned CheckRangeAvx2(const char* p, std::size_t n);

}  // namespace orvane::utf8
