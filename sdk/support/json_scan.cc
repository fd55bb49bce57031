// The reader's block scan of long strings: the stops of each 64-byte block are taken
// from its bit masks without going back to the bytes between them, and the body's
// UTF-8 is checked once at the end, so multi-byte text is never walked character by
// character.
#include "sdk/support/json_scan.h"

#include <atomic>

namespace orvane::json::scan {

bool BlockScansEnabled() { return utf8::HasAvx2Kernel(); }

namespace {
std::atomic<bool> sse2_blocks{false};
}  // namespace

void UseSse2Blocks(bool on) { sse2_blocks.store(on, std::memory_order_relaxed); }

bool Avx2BlocksChosen() {
#if defined(ORVANE_JSON_AVX2_BLOCKS)
  return utf8::HasAvx2Kernel() && !sse2_blocks.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

#if defined(__SSE2__)

namespace {

// The 64-byte classifiers the loop is built with: SSE2 everywhere, AVX2 where the
// processor has it.
struct Sse2Blocks {
  BlockMasks operator()(const char* p) const { return ClassifyBlock64(p); }
};

template <class Classify>
__attribute__((always_inline)) inline bool ScanBlocks(const char* p, std::size_t n, std::size_t i, std::size_t& pos,
                                                      std::uint8_t& flags, Classify classify) {
  std::uint8_t f = flags;
  std::uint64_t note = 0;  // the < > & of the blocks taken so far, before the end
  std::size_t end = 0;     // the closing quote
  while (i + 64 <= n && end == 0) {
    const BlockMasks m = classify(p + i);
    std::uint64_t stop = m.stop;
    std::size_t next = i + 64;  // where the next block starts
    std::uint64_t taken = m.note;
    while (stop) {
      const auto k = static_cast<std::size_t>(__builtin_ctzll(stop));
      const std::size_t at = i + k;
      const char c = p[at];
      if (c == '"') {
        end = at;
        taken &= (std::uint64_t{1} << k) - 1;
        break;
      }
      if (c != '\\') return false;  // a control character: the exact scan's error
      f |= Node::kHasEscape;
      if (at + 1 >= n) return false;
      std::size_t after = at + 2;
      if (const char e = p[at + 1]; e == 'u') {
        if (at + 6 > n) return false;
        for (std::size_t d = 2; d < 6; ++d) {
          if (HexVal(p[at + d]) < 0) return false;
        }
        after = at + 6;
      } else if (!IsOneLetterEscape(e)) {
        return false;
      }
      // The escape's bytes are not stops (an escaped quote or backslash is in the
      // mask); one that runs past the block moves the next block's start.
      if (after >= i + 64) {
        next = after;
        break;
      }
      stop &= ~((std::uint64_t{1} << (after - i)) - 1);
    }
    note |= taken;
    i = next;
  }
  if (end == 0) return false;  // near the text's end: left to the exact scan
  // U+2028 and U+2029 are noted as the exact scan notes them: they are common
  // enough in pasted text that a second scan would cost.
  const unsigned found = utf8::CheckRange(p + pos + 1, end - pos - 1);
  if (found & utf8::kRangeInvalid) return false;
  if (note || (found & utf8::kRangeSeparator)) f |= Node::kNeedsWriteEscape;
  flags = f;
  pos = end + 1;
  return true;
}

#if defined(ORVANE_JSON_AVX2_BLOCKS)
struct Avx2Blocks {
  __attribute__((target("avx2"))) BlockMasks operator()(const char* p) const { return ClassifyBlock64Avx2(p); }
};

__attribute__((target("avx2"))) bool ScanBlocksAvx2(const char* p, std::size_t n, std::size_t i, std::size_t& pos,
                                                    std::uint8_t& flags) {
  return ScanBlocks(p, n, i, pos, flags, Avx2Blocks{});
}
#endif

}  // namespace

bool ScanStringBlocks(const char* p, std::size_t n, std::size_t i, std::size_t& pos, std::uint8_t& flags) {
#if defined(ORVANE_JSON_AVX2_BLOCKS)
  if (Avx2BlocksChosen()) return ScanBlocksAvx2(p, n, i, pos, flags);
#endif
  return ScanBlocks(p, n, i, pos, flags, Sse2Blocks{});
}

#else

bool ScanStringBlocks(const char*, std::size_t, std::size_t, std::size_t&, std::uint8_t&) { return false; }

#endif

}  // namespace orvane::json::scan
