// JSON scanning shared by the reader and the writer: the byte classes of string
// text, the token scanner that validates a text and reports its tokens to a handler,
// and the walk over multi-byte runs. Internal to the JSON module.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__SSE2__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "sdk/support/error.h"
#include "sdk/support/json_reader.h"
#include "sdk/support/utf8.h"
#include "sdk/support/utf8_check.h"

namespace orvane::json::scan {

constexpr bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The digits at s[i] read as a short integer: up to 17 digits, which cannot overflow,
// and no leading zero. Sets `v` and returns the index after them, or returns `i` when
// there are none, more or a leading zero (the full number scan's case).
inline std::size_t ShortDigits(std::string_view s, std::size_t i, std::int64_t& v) {
  const std::size_t start = i;
  v = 0;
  while (i < s.size() && IsDigit(s[i]) && i - start < 18) v = v * 10 + (s[i++] - '0');
  const std::size_t count = i - start;
  if (count == 0 || count > 17 || (count > 1 && s[start] == '0')) return start;
  return i;
}

// Whether `e` after a backslash makes a one-letter escape: \" \\ \/ \b \f \n \r \t.
constexpr bool IsOneLetterEscape(char e) {
  switch (e) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't': return true;
    default: return false;
  }
}

inline int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline std::string QuoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    default: break;
  }
  return std::string("'\\x") + kHex[u >> 4] + kHex[u & 15] + "'";
}

// The text ended inside a value: the error names no character, and says where.
inline Error EndOfInput(std::string_view text) {
  return Error::WithPayload("unexpected end of JSON input", SyntaxOffset{text.size()});
}

inline Error SyntaxError(std::string_view text, std::size_t pos, std::string_view context) {
  if (pos >= text.size()) return EndOfInput(text);
  return Error::WithPayload(fmt::format("invalid character {} {}", QuoteChar(text[pos]), context), SyntaxOffset{pos});
}

// What each byte means inside a string, for the scans' byte-at-a-time tails:
// kEndsPlainRun for '"', '\\', control characters and bytes >= 0x80, kWriterEscapes
// for the bytes that only the writer must escape (< > &), 0 for the rest.
inline constexpr std::uint8_t kEndsPlainRun = 1;
inline constexpr std::uint8_t kWriterEscapes = 2;
inline constexpr std::array<std::uint8_t, 256> kStringByteClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) t[c] = kEndsPlainRun;
    else if (c == '<' || c == '>' || c == '&') t[c] = kWriterEscapes;
  }
  return t;
}();

#if defined(__SSE2__)
// The sixteen bytes at p, as two bit masks: the bytes that end a plain run of string
// text ('"', '\\', control characters and, compared as signed, bytes >= 0x80), and
// the bytes that only the writer must escape (< > &).
struct StringMasks {
  int stop;
  int escape;
};

inline StringMasks ClassifyString16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i stop =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                   _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  const __m128i escape =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')), _mm_cmpeq_epi8(v, _mm_set1_epi8('>'))),
                   _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  return {_mm_movemask_epi8(stop), _mm_movemask_epi8(escape)};
}
#endif

#if defined(__SSE2__)
// The 64 bytes at p as bit masks, bit k for p[k]: `stop` for '"', '\\' and control
// characters, `note` for < > &. Bytes >= 0x80 are in neither: the scans that use these
// masks have the whole range's UTF-8 checked apart.
struct BlockMasks {
  std::uint64_t stop;
  std::uint64_t note;
};

inline BlockMasks ClassifyBlock64(const char* p) {
  BlockMasks m{0, 0};
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i bslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    // Control characters: the bytes whose unsigned maximum with 0x1F is 0x1F.
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, bslash)),
                                      _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max));
    const __m128i note =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')), _mm_cmpeq_epi8(v, _mm_set1_epi8('>'))),
                     _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
    m.stop |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(stop))) << (16 * k);
    m.note |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(note))) << (16 * k);
  }
  return m;
}

// The bit mask of the bytes equal to `c` among the 64 at p.
inline std::uint64_t ByteMask64(const char* p, char c) {
  const __m128i want = _mm_set1_epi8(c);
  std::uint64_t m = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    m |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, want))))
         << (16 * k);
  }
  return m;
}
#endif

#if defined(__x86_64__) && defined(__SSE2__) && defined(__GNUC__)
#define ORVANE_JSON_AVX2_BLOCKS 1
// As ClassifyBlock64 and ByteMask64 over two 32-byte vectors, for the block loops'
// copies built for processors that have them (chosen at run time).
__attribute__((target("avx2"))) inline BlockMasks ClassifyBlock64Avx2(const char* p) {
  BlockMasks m{0, 0};
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i bslash = _mm256_set1_epi8('\\');
  const __m256i control_max = _mm256_set1_epi8(0x1F);
  for (int k = 0; k < 2; ++k) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
    const __m256i stop = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, bslash)),
                                         _mm256_cmpeq_epi8(_mm256_max_epu8(v, control_max), control_max));
    const __m256i note = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('<')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('>'))),
        _mm256_cmpeq_epi8(v, _mm256_set1_epi8('&')));
    m.stop |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(stop))) << (32 * k);
    m.note |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(note))) << (32 * k);
  }
  return m;
}

__attribute__((target("avx2"))) inline std::uint64_t ByteMask64Avx2(const char* p, char c) {
  const __m256i want = _mm256_set1_epi8(c);
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, want))) |
         static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, want))))
             << 32;
}
#endif

// Which copy of the block loops runs: the fastest the processor has, or for tests the
// SSE2 one where a faster one would be chosen.
void UseSse2Blocks(bool on);
bool Avx2BlocksChosen();

// Whether the block scans below run here: they pay only where the range check has a
// vector kernel; elsewhere the per-character scans are as fast.
bool BlockScansEnabled();

// The string whose opening quote is at p[pos], from `i` (the first stop after the
// quote; `flags` holds what was noted before it), by 64-byte blocks whose masks are
// walked, and its body's UTF-8 checked in one go. True, with `pos` one past the
// closing quote and `flags` set, for a string the exact scan accepts whose body is
// valid UTF-8; false leaves all to the exact scan (an error, invalid UTF-8, or a
// string that reaches the text's last 64 bytes).
bool ScanStringBlocks(const char* p, std::size_t n, std::size_t i, std::size_t& pos, std::uint8_t& flags);

// Index of the first byte at or after `i` that is '"', '\\', a control character,
// >= 0x80 or one of < > & (or `n` when none), sixteen bytes at a time where SSE2 is
// available. The last three only matter to the writer, which must escape them.
inline std::size_t FindStringSpecial(const char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  while (i + 16 <= n) {
    StringMasks m = ClassifyString16(p + i);
    if (int any = m.stop | m.escape) return i + static_cast<std::size_t>(__builtin_ctz(any));
    i += 16;
  }
#endif
  while (i < n && kStringByteClass[static_cast<unsigned char>(p[i])] == 0) ++i;
  return i;
}

// Four bytes read from memory as a little-endian number, first byte lowest.
inline std::uint32_t LittleEndian(std::uint32_t x) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return __builtin_bswap32(x);
#else
  return x;
#endif
}

// The length of the character at p[i] (a byte >= 0x80) when it is valid UTF-8 that
// needs no escape, else 0 for the full check. The lead byte gives the length and the
// range of the second byte (shortest forms, no surrogates, nothing past U+10FFFF);
// E2 80 A8/A9 are U+2028/U+2029, which the writer escapes.
inline std::size_t PlainSequence(const char* p, std::size_t i, std::size_t n) {
  if (i + 4 <= n) {
    // Conversation text is mostly two- and three-byte characters: their form is
    // checked in one load of four bytes, and only the lead bytes whose second byte
    // has a narrower range (E0, ED) go on below, as do U+2028 and U+2029 (E2 80 A8/A9).
    std::uint32_t x;
    std::memcpy(&x, p + i, 4);
    x = LittleEndian(x);
    const std::uint32_t b0 = x & 0xFF;
    if ((x & 0xC0E0) == 0x80C0) return b0 >= 0xC2 ? 2 : 0;
    if ((x & 0xC0C0F0) == 0x8080E0 && b0 != 0xE0 && b0 != 0xED && (x & 0xFEFFFF) != 0xA880E2) return 3;
  }
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(p[i + k]); };
  auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
  const unsigned char b0 = b(0);
  if (b0 < 0xC2) return 0;
  if (b0 <= 0xDF) return i + 1 < n && cont(1) ? 2 : 0;
  if (b0 <= 0xEF) {
    if (i + 2 >= n || !cont(2)) return 0;
    const unsigned char b1 = b(1);
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (b1 < lo || b1 > hi) return 0;
    if (b0 == 0xE2 && b1 == 0x80 && (b(2) & 0xFE) == 0xA8) return 0;
    return 3;
  }
  if (b0 <= 0xF4) {
    if (i + 3 >= n || !cont(2) || !cont(3)) return 0;
    const unsigned char b1 = b(1);
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return b1 >= lo && b1 <= hi ? 4 : 0;
  }
  return 0;
}

// Walks the run of bytes >= 0x80 that starts at `i`, up to `end`: characters that
// need no escape are passed over; at an invalid byte and at U+2028 or U+2029,
// `special(cp, at, len)` is called and says where to go on. Returns the index after
// the run. Shared by the reader, which notes such characters, and the writer, which
// escapes them.
template <class Special>
std::size_t WalkMultiByteRun(std::string_view s, std::size_t i, std::size_t end, Special&& special) {
  const char* p = s.data();
  do {
    if (std::size_t len = PlainSequence(p, i, s.size())) {
      i += len;
      continue;
    }
    std::size_t len;
    char32_t cp = utf8::Decode(s, i, len);
    if (cp == utf8::kInvalid || cp == 0x2028 || cp == 0x2029) {
      i = special(cp, i, len);
    } else {
      i += len;
    }
  } while (i < end && static_cast<unsigned char>(p[i]) >= 0x80);
  return i;
}

// As FindStringSpecial for the reader, which needs to stop only at '"', '\\', control
// characters and bytes >= 0x80: < > & before the stop are only noted in `flags`, so
// text full of them is scanned without stopping at each.
inline std::size_t FindStringStop(const char* p, std::size_t i, std::size_t n, std::uint8_t& flags) {
#if defined(__SSE2__)
  while (i + 16 <= n) {
    StringMasks m = ClassifyString16(p + i);
    if (m.stop) {
      int k = __builtin_ctz(m.stop);
      if (m.escape & ((1 << k) - 1)) flags |= Node::kNeedsWriteEscape;
      return i + static_cast<std::size_t>(k);
    }
    if (m.escape) flags |= Node::kNeedsWriteEscape;
    i += 16;
  }
#endif
  while (i < n) {
    std::uint8_t k = kStringByteClass[static_cast<unsigned char>(p[i])];
    if (k & kEndsPlainRun) return i;
    if (k) flags |= Node::kNeedsWriteEscape;
    ++i;
  }
  return n;
}

// Whether p[i, n) holds no byte that ends a plain run (see FindStringStop), so that
// the bytes between a string's quotes are its text as they stand. All of p[0, n) must
// be readable: a short tail is looked at in one load that ends at n.
inline bool IsPlainRun(const char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  while (i + 16 <= n) {
    if (ClassifyString16(p + i).stop) return false;
    i += 16;
  }
  if (i < n && n >= 16) return (ClassifyString16(p + n - 16).stop >> (16 - (n - i))) == 0;
#endif
  for (; i < n; ++i) {
    if (kStringByteClass[static_cast<unsigned char>(p[i])] & kEndsPlainRun) return false;
  }
  return true;
}

// The exact scan of a string from `i`, its first stop after the opening quote at
// `pos`, with `flags` as noted before it: one character at a time past the stops.
inline Error ScanStringExact(std::string_view s, std::size_t& pos, std::size_t i, std::uint8_t& flags) {
  const char* p = s.data();
  std::size_t n = s.size();
  for (;;) {
    if (i >= n) return EndOfInput(s);
    auto c = static_cast<unsigned char>(p[i]);
    if (c == '"') {
      pos = i + 1;
      return {};
    }
    if (c == '\\') {
      flags |= Node::kHasEscape;
      if (i + 1 >= n) return EndOfInput(s);
      const char e = p[i + 1];
      if (IsOneLetterEscape(e)) {
        i += 2;
      } else if (e == 'u') {
        for (int k = 0; k < 4; ++k) {
          if (i + 2 + k >= n) return EndOfInput(s);
          if (HexVal(p[i + 2 + k]) < 0) return SyntaxError(s, i + 2 + k, "in \\u hexadecimal character escape");
        }
        i += 6;
      } else {
        return SyntaxError(s, i + 1, "in string escape code");
      }
      i = FindStringStop(p, i, n, flags);
      continue;
    }
    if (c < 0x20) return SyntaxError(s, i, "in string literal");
    // Non-ASCII: validate the run of multi-byte characters in one go.
    i = WalkMultiByteRun(s, i, n, [&](char32_t cp, std::size_t at, std::size_t len) {
      flags |= cp == utf8::kInvalid ? Node::kHasInvalidUtf8 : Node::kNeedsWriteEscape;
      return at + len;
    });
    i = FindStringStop(p, i, n, flags);
  }
}

// Scans a string starting at its opening quote. On success sets `pos` one past the
// closing quote and returns its flags; on failure returns an error.
inline Error ScanString(std::string_view s, std::size_t& pos, std::uint8_t& flags) {
  const char* p = s.data();
  const std::size_t n = s.size();
  flags = 0;
  // Most strings (keys, names, short texts) end at their first stop.
  const std::size_t i = FindStringStop(p, pos + 1, n, flags);
  if (i < n && p[i] == '"') {
    pos = i + 1;
    return {};
  }
  if (n - i >= 64 && BlockScansEnabled() && ScanStringBlocks(p, n, i, pos, flags)) return {};
  return ScanStringExact(s, pos, i, flags);
}

inline Error ScanNumber(std::string_view s, std::size_t& pos) {
  std::size_t i = pos;
  std::size_t n = s.size();
  if (s[i] == '-') {
    ++i;
    if (i >= n) return EndOfInput(s);
    if (!IsDigit(s[i])) return SyntaxError(s, i, "in numeric literal");
  }
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < n && IsDigit(s[i])) ++i;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i >= n) return EndOfInput(s);
    if (!IsDigit(s[i])) return SyntaxError(s, i, "after decimal point in numeric literal");
    while (i < n && IsDigit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n) return EndOfInput(s);
    if (!IsDigit(s[i])) return SyntaxError(s, i, "in exponent of numeric literal");
    while (i < n && IsDigit(s[i])) ++i;
  }
  pos = i;
  return {};
}

inline Error ScanLiteral(std::string_view s, std::size_t& pos, std::string_view lit) {
  for (std::size_t k = 0; k < lit.size(); ++k) {
    if (pos + k >= s.size()) return EndOfInput(s);
    if (s[pos + k] != lit[k])
      return SyntaxError(s, pos + k, "in literal " + std::string(lit) + " (expecting " + QuoteChar(lit[k]) + ")");
  }
  pos += lit.size();
  return {};
}

// Walks one JSON text and reports its tokens to `h`:
//   Scalar(Kind, pos, len, flags), Key(pos, len, flags),
//   Begin(Kind, pos), End(Kind, pos_after), and optionally Error Check(), whose
//   error stops the walk.
// The open containers, '[' or '{', a bit each: the depth limit bounds it, so it
// lives on the stack and a scan allocates nothing.
class OpenStack {
 public:
  bool empty() const { return depth_ == 0; }
  std::size_t size() const { return depth_; }
  void push_back(char c) {
    const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
    if (c == '[') {
      bits_[depth_ / 64] |= bit;
    } else {
      bits_[depth_ / 64] &= ~bit;
    }
    ++depth_;
  }
  void pop_back() { --depth_; }
  char back() const { return (bits_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64)) & 1 ? '[' : '{'; }

 private:
  std::uint64_t bits_[(kMaxDepth + 63) / 64];
  std::size_t depth_ = 0;
};

template <class H>
Error Scan(std::string_view s, H& h) {
  OpenStack stack;
  std::size_t pos = 0;
  const std::size_t n = s.size();
  auto skip = [&] {
    if (pos < n && IsSpace(s[pos])) {
      h.Space();
      do ++pos;
      while (pos < n && IsSpace(s[pos]));
    }
  };
  enum { kValue, kAfter, kKey } state = kValue;
  // A handler may stop the walk before each value or key.
  auto check = [&]() -> Error {
    if constexpr (requires { h.Check(); }) return h.Check();
    else return {};
  };
  for (;;) {
    if (state == kValue) {
      if (Error e = check()) return e;
      skip();
      if (pos >= n) return EndOfInput(s);
      char c = s[pos];
      std::size_t start = pos;
      switch (c) {
        case '{':
        case '[': {
          if (stack.size() >= static_cast<std::size_t>(kMaxDepth))
            return Error::WithPayload("exceeded max depth", SyntaxOffset{pos});
          Kind k = c == '{' ? Kind::kObject : Kind::kArray;
          h.Begin(k, pos);
          stack.push_back(c);
          ++pos;
          skip();
          char close = c == '{' ? '}' : ']';
          if (pos < n && s[pos] == close) {
            ++pos;
            stack.pop_back();
            h.End(k, pos);
            state = kAfter;
          } else {
            state = c == '{' ? kKey : kValue;
          }
          continue;
        }
        case '"': {
          std::uint8_t flags;
          if (Error e = ScanString(s, pos, flags)) return e;
          h.Scalar(Kind::kString, start, pos - start, flags);
          break;
        }
        case 't':
          if (Error e = ScanLiteral(s, pos, "true")) return e;
          h.Scalar(Kind::kTrue, start, 4, 0);
          break;
        case 'f':
          if (Error e = ScanLiteral(s, pos, "false")) return e;
          h.Scalar(Kind::kFalse, start, 5, 0);
          break;
        case 'n':
          if (Error e = ScanLiteral(s, pos, "null")) return e;
          h.Scalar(Kind::kNull, start, 4, 0);
          break;
        default:
          if (c == '-' || IsDigit(c)) {
            if (Error e = ScanNumber(s, pos)) return e;
            h.Scalar(Kind::kNumber, start, pos - start, 0);
            break;
          }
          return SyntaxError(s, pos, "looking for beginning of value");
      }
      state = kAfter;
    } else if (state == kKey) {
      if (Error e = check()) return e;
      skip();
      if (pos >= n) return EndOfInput(s);
      if (s[pos] != '"') return SyntaxError(s, pos, "looking for beginning of object key string");
      std::size_t start = pos;
      std::uint8_t flags;
      if (Error e = ScanString(s, pos, flags)) return e;
      h.Key(start, pos - start, flags);
      skip();
      if (pos >= n) return EndOfInput(s);
      if (s[pos] != ':') return SyntaxError(s, pos, "after object key");
      ++pos;
      state = kValue;
    } else {  // kAfter
      if (stack.empty()) {
        skip();
        if (pos != n) return SyntaxError(s, pos, "after top-level value");
        return {};
      }
      skip();
      if (pos >= n) return EndOfInput(s);
      char c = s[pos];
      if (stack.back() == '[') {
        if (c == ',') {
          ++pos;
          state = kValue;
        } else if (c == ']') {
          ++pos;
          stack.pop_back();
          h.End(Kind::kArray, pos);
        } else {
          return SyntaxError(s, pos, "after array element");
        }
      } else {
        if (c == ',') {
          ++pos;
          state = kKey;
        } else if (c == '}') {
          ++pos;
          stack.pop_back();
          h.End(Kind::kObject, pos);
        } else {
          return SyntaxError(s, pos, "after object key:value pair");
        }
      }
    }
  }
}
}  // namespace orvane::json::scan
