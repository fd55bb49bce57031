// JSON writer: compact output, string escapes, and compaction of raw values.
#include "sdk/support/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "sdk/support/json_scan.h"
#include "sdk/support/utf8.h"
#include "sdk/support/utf8_check.h"

namespace orvane::json {

using scan::FindStringSpecial;
using scan::Scan;
using scan::WalkMultiByteRun;

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// What the writer puts for each ASCII byte it cannot copy as it is (length 0: copied).
struct AsciiEscape {
  char text[6];
  std::uint8_t len;
};
constexpr std::array<AsciiEscape, 128> kAsciiEscapes = [] {
  std::array<AsciiEscape, 128> t{};
  auto unicode = [&](int c) { t[c] = {{'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 15]}, 6}; };
  for (int c = 0; c < 0x20; ++c) unicode(c);
  for (unsigned char c : {'<', '>', '&'}) unicode(c);
  t['"'] = {{'\\', '"'}, 2};
  t['\\'] = {{'\\', '\\'}, 2};
  t['\b'] = {{'\\', 'b'}, 2};
  t['\f'] = {{'\\', 'f'}, 2};
  t['\n'] = {{'\\', 'n'}, 2};
  t['\r'] = {{'\\', 'r'}, 2};
  t['\t'] = {{'\\', 't'}, 2};
  return t;
}();

// Input bytes written per reservation of room for their worst case.
constexpr std::size_t kStringBlock = std::size_t{16} << 10;

// Writes the string body for s[i, stop) at `w`, which has room for StringBodyRoom(stop - i)
// bytes, and returns the end; `i` ends past the last byte taken. With `raw_escapes` the
// input is the inside of an already valid JSON string: its escapes are kept as they
// are. Bytes that need no escape, ASCII and valid multi-byte text alike, are copied in
// one piece up to the next escape; a character (or kept escape) that starts before
// `stop` may end up to three bytes past it.
#if defined(__SSE2__)
// As EscapeBlock for s[i, end), which holds valid UTF-8 and ends at a character's
// end: the bytes to escape are found from the masks of each 64-byte block, and the
// text between them is copied as it stands. With `separators` the range holds U+2028
// or U+2029, whose lead byte E2 is then a stop too. The text holds at least 64 bytes.
struct Sse2Blocks {
  scan::BlockMasks operator()(const char* p) const { return scan::ClassifyBlock64(p); }
  std::uint64_t Byte(const char* p, char c) const { return scan::ByteMask64(p, c); }
};

template <class Blocks>
__attribute__((always_inline)) inline char* EscapeChecked(char* w, std::string_view s, std::size_t& i, std::size_t end,
                                                          bool raw_escapes, bool separators, Blocks blocks) {
  const char* p = s.data();
  std::size_t run = i;  // the first byte not yet copied
  // The run up to `to`: sixteen bytes a store while the stores stay inside the text
  // (the room holds the bytes stored past the run), else one copy call.
  auto copy = [&](std::size_t to) {
    const std::size_t len = to - run;
    if (len <= 64 && run + 64 <= s.size()) {
      for (std::size_t k = 0; k < len; k += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w + k),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + run + k)));
    } else if (len) {
      std::memcpy(w, p + run, len);
    }
    w += len;
  };
  std::size_t b = i;  // the block's start
  while (b < end) {
    const std::size_t span = std::min<std::size_t>(64, end - b);
    // Near the text's end the block is the last 64 bytes, its mask moved down to b
    // (the range is at least 64 bytes long).
    const std::size_t load = std::min(b, s.size() - 64);
    const scan::BlockMasks bm = blocks(p + load);
    std::uint64_t m = bm.stop | bm.note;
    if (separators) m |= blocks.Byte(p + load, '\xE2');
    m >>= b - load;
    if (span < 64) m &= (std::uint64_t{1} << span) - 1;
    std::size_t next = b + span;
    while (m) {
      const auto k = static_cast<std::size_t>(__builtin_ctzll(m));
      const std::size_t at = b + k;
      const auto c = static_cast<unsigned char>(p[at]);
      if (c == '\\' && raw_escapes) {
        // Kept with the byte after it, which may be a quote or a backslash.
        const std::size_t after = at + 2;
        next = std::max(next, after);
        if (after >= b + 64) break;
        m &= ~((std::uint64_t{1} << (after - b)) - 1);
        continue;
      }
      if (c >= 0x80) {
        // E2: U+2028 (E2 80 A8) and U+2029 (E2 80 A9) are escaped, the rest copied.
        // The range is valid UTF-8, so both bytes after it are there.
        if (static_cast<unsigned char>(p[at + 1]) == 0x80 && (static_cast<unsigned char>(p[at + 2]) & 0xFE) == 0xA8) {
          copy(at);
          std::memcpy(w, p[at + 2] == '\xA8' ? "\\u2028" : "\\u2029", 6);
          w += 6;
          run = at + 3;
        }
        m &= m - 1;
        continue;
      }
      copy(at);
      const AsciiEscape& e = kAsciiEscapes[c];
      std::memcpy(w, e.text, 6);  // every escape text has six bytes to copy
      w += e.len;
      run = at + 1;
      m &= m - 1;
    }
    b = next;
  }
  copy(b);
  i = b;
  return w;
}

#if defined(ORVANE_JSON_AVX2_BLOCKS)
struct Avx2Blocks {
  __attribute__((target("avx2"))) scan::BlockMasks operator()(const char* p) const {
    return scan::ClassifyBlock64Avx2(p);
  }
  __attribute__((target("avx2"))) std::uint64_t Byte(const char* p, char c) const {
    return scan::ByteMask64Avx2(p, c);
  }
};

__attribute__((target("avx2"))) char* EscapeCheckedAvx2(char* w, std::string_view s, std::size_t& i, std::size_t end,
                                                        bool raw_escapes, bool separators) {
  return EscapeChecked(w, s, i, end, raw_escapes, separators, Avx2Blocks{});
}
#endif

char* EscapeCheckedText(char* w, std::string_view s, std::size_t& i, std::size_t end, bool raw_escapes,
                        bool separators) {
#if defined(ORVANE_JSON_AVX2_BLOCKS)
  if (scan::Avx2BlocksChosen()) return EscapeCheckedAvx2(w, s, i, end, raw_escapes, separators);
#endif
  return EscapeChecked(w, s, i, end, raw_escapes, separators, Sse2Blocks{});
}
#endif

char* EscapeBlock(char* w, std::string_view s, std::size_t& i, std::size_t stop, bool raw_escapes) {
  const char* p = s.data();
#if defined(__SSE2__)
  if (stop - i >= 64 && scan::BlockScansEnabled()) {  // also: s holds at least 64 bytes
    // The range is taken to the end of the character it cuts: up to three more bytes.
    std::size_t end = stop;
    while (end < s.size() && end < stop + 3 && (static_cast<unsigned char>(p[end]) & 0xC0) == 0x80) ++end;
    const unsigned found = utf8::CheckRange(p + i, end - i);
    if (!(found & utf8::kRangeInvalid))
      return EscapeCheckedText(w, s, i, end, raw_escapes, found & utf8::kRangeSeparator);
  }
#endif
  std::size_t run = i;  // the first byte not yet copied
  // Runs between escapes are mostly short: up to sixteen bytes go in one load and
  // store (the room holds the bytes stored past the run) instead of a copy call.
  auto flush = [&] {
    const std::size_t len = i - run;
    if (len == 0) return;
#if defined(__SSE2__)
    if (len <= 16 && run + 16 <= s.size()) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + run)));
      w += len;
      return;
    }
#endif
    std::memcpy(w, p + run, len);
    w += len;
  };
  auto escape = [&](const char* text, std::size_t len, std::size_t skip) {
    flush();
    std::memcpy(w, text, 6);  // every escape text has six bytes to copy
    w += len;
    i += skip;
    run = i;
  };
  while (i < stop) {
    i = FindStringSpecial(p, i, stop);  // the bytes a string body cannot copy as they are
    if (i >= stop) break;
    auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      if (c == '\\' && raw_escapes) {
        i += 2;  // keep the escape; \uXXXX's digits are plain bytes
        continue;
      }
      const AsciiEscape& e = kAsciiEscapes[c];
      escape(e.text, e.len, 1);
      continue;
    }
    i = WalkMultiByteRun(s, i, stop, [&](char32_t cp, std::size_t at, std::size_t len) {
      i = at;
      if (cp == utf8::kInvalid) escape("\\ufffd", 6, 1);
      else if (cp == 0x2028) escape("\\u2028", 6, len);
      else escape("\\u2029", 6, len);
      return i;
    });
  }
  flush();
  return w;
}

// Appends the body of a JSON string for `s`, block by block straight into room made
// for each block's worst case.
void AppendStringBody(std::string& out, std::string_view s, bool raw_escapes) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t stop = std::min(n, i + kStringBlock);
    const std::size_t base = out.size();
    // The library may offer more room than asked for; only what was asked is used.
    out.resize_and_overwrite(base + StringBodyRoom(stop - i), [&](char* o, std::size_t) {
      return static_cast<std::size_t>(EscapeBlock(o + base, s, i, stop, raw_escapes) - o);
    });
  }
}

// Compaction sink: re-emits tokens of a validated text with the writer's escapes.
struct CompactSink {
  std::string_view s;
  std::string& out;
  void Sep() {
    if (!out.empty()) {
      char c = out.back();
      if (c != '{' && c != '[' && c != ':') out.push_back(',');
    }
  }
  void Space() {}
  void Str(std::size_t pos, std::size_t len, std::uint8_t flags) {
    if (!(flags & (Node::kHasInvalidUtf8 | Node::kNeedsWriteEscape))) {
      out.append(s.substr(pos, len));
      return;
    }
    out.push_back('"');
    AppendStringBody(out, s.substr(pos + 1, len - 2), true);
    out.push_back('"');
  }
  void Scalar(Kind k, std::size_t pos, std::size_t len, std::uint8_t flags) {
    Sep();
    if (k == Kind::kString) Str(pos, len, flags);
    else out.append(s.substr(pos, len));
  }
  void Key(std::size_t pos, std::size_t len, std::uint8_t flags) {
    Sep();
    Str(pos, len, flags);
    out.push_back(':');
  }
  void Begin(Kind k, std::size_t) {
    Sep();
    out.push_back(k == Kind::kObject ? '{' : '[');
  }
  void End(Kind k, std::size_t) { out.push_back(k == Kind::kObject ? '}' : ']'); }
};

}  // namespace

char* WriteStringBody(char* w, std::string_view s) {
  std::size_t i = 0;
  return EscapeBlock(w, s, i, s.size(), false);
}

void AppendQuoted(std::string& out, std::string_view s) {
  // Most strings (keys, event types, short texts) need no escape at all: one look at
  // their bytes and one append, where the block loop's setup would cost more than the
  // bytes themselves. Otherwise the plain start is copied and the rest escaped.
  const std::size_t plain = FindStringSpecial(s.data(), 0, s.size());
  if (plain == s.size()) {
    const std::size_t base = out.size();
    out.resize_and_overwrite(base + s.size() + 2, [&](char* o, std::size_t) {
      o[base] = '"';
      if (!s.empty()) std::memcpy(o + base + 1, s.data(), s.size());
      o[base + 1 + s.size()] = '"';
      return base + s.size() + 2;
    });
    return;
  }
  out.push_back('"');
  out.append(s.data(), plain);
  AppendStringBody(out, s.substr(plain), false);
  out.push_back('"');
}

// Validation only: notes whether the text is already in the writer's form (no white
// space between tokens, no string that needs another escape).
struct CheckSink {
  bool clean = true;
  void Space() { clean = false; }
  void Scalar(Kind k, std::size_t, std::size_t, std::uint8_t flags) {
    if (k == Kind::kString) Key(0, 0, flags);
  }
  void Key(std::size_t, std::size_t, std::uint8_t flags) {
    if (flags & (Node::kHasInvalidUtf8 | Node::kNeedsWriteEscape)) clean = false;
  }
  void Begin(Kind, std::size_t) {}
  void End(Kind, std::size_t) {}
};

Error AppendCompact(std::string& out, std::string_view raw) {
  CheckSink check;
  if (Error e = Scan(raw, check)) return e;
  if (check.clean) {
    out.append(raw);
    return {};
  }
  // Compact into a scratch buffer, so the separator logic sees only this value.
  std::string tmp;
  tmp.reserve(raw.size());
  CompactSink sink{raw, tmp};
  if (Error e = Scan(raw, sink)) return e;
  out += tmp;
  return {};
}

void Writer::Null() {
  Sep();
  out_ += "null";
}

void Writer::Bool(bool b) {
  Sep();
  out_ += b ? "true" : "false";
}

void Writer::Int(std::int64_t i) {
  Sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
}

void Writer::Double(double d) {
  if (!std::isfinite(d)) {
    Fail(Errorf("json: unsupported value: {}", d));
    return;
  }
  Sep();
  // The shortest digits that read back as `d`, then laid out plain or with an
  // exponent.
  char buf[64];
  std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view t(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = t.find('e');
  double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // "1e-07" -> "1e-7": exponents without leading zeros.
    out_.append(t.substr(0, e + 2));
    std::size_t k = e + 2;
    while (k + 1 < t.size() && t[k] == '0') ++k;
    out_.append(t.substr(k));
    return;
  }
  // Plain: the digits, padded with zeros past the last significant one.
  int exp = 0;
  const bool neg_exp = t[e + 1] == '-';
  std::from_chars(t.data() + e + 2, t.data() + t.size(), exp);
  if (neg_exp) exp = -exp;
  std::string_view mant = t.substr(0, e);
  if (mant.front() == '-') {
    out_.push_back('-');
    mant.remove_prefix(1);
  }
  char digits[24];
  std::size_t nd = 0;
  for (char c : mant) {
    if (c != '.') digits[nd++] = c;
  }
  const auto n = static_cast<int>(nd);
  if (exp < 0) {
    out_.append("0.");
    out_.append(static_cast<std::size_t>(-exp - 1), '0');
    out_.append(digits, nd);
  } else if (exp >= n - 1) {
    out_.append(digits, nd);
    out_.append(static_cast<std::size_t>(exp - (n - 1)), '0');
  } else {
    const std::size_t whole = static_cast<std::size_t>(exp) + 1;  // digits before the point
    out_.append(digits, whole);
    out_.push_back('.');
    out_.append(digits + whole, nd - whole);
  }
}

void Writer::String(std::string_view s) {
  Sep();
  AppendQuoted(out_, s);
}

void Writer::Raw(std::string_view raw) {
  if (raw.empty()) {
    Null();
    return;
  }
  Sep();
  if (Error e = AppendCompact(out_, raw)) Fail(std::move(e));
}

void Writer::BeginObject() {
  Sep();
  out_.push_back('{');
}

void Writer::Key(std::string_view key) {
  Sep();
  AppendQuoted(out_, key);
  out_.push_back(':');
}

void Writer::BeginArray() {
  Sep();
  out_.push_back('[');
}

void Writer::EndArray() { out_.push_back(']'); }

}  // namespace orvane::json
