// JSON: one scanner serves both the span-tree builder and raw-value compaction.
#include "sdk/support/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "sdk/support/utf8.h"

namespace orvane::json {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kFalse:
    case Kind::kTrue: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

namespace {

constexpr bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string QuoteChar(char c) {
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

Error SyntaxError(std::string_view text, std::size_t pos, std::string_view context) {
  if (pos >= text.size()) return Error("unexpected end of JSON input");
  return Errorf("invalid character {} {}", QuoteChar(text[pos]), context);
}

// What each byte means inside a string, for the scans' byte-at-a-time tails:
// kEndsPlainRun for '"', '\\', control characters and bytes >= 0x80, kWriterEscapes
// for the bytes that only the writer must escape (< > &), 0 for the rest.
constexpr std::uint8_t kEndsPlainRun = 1;
constexpr std::uint8_t kWriterEscapes = 2;
constexpr std::array<std::uint8_t, 256> kStringByteClass = [] {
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
  const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                 _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                                    _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  const __m128i escape = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                                   _mm_cmpeq_epi8(v, _mm_set1_epi8('>'))),
                                      _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  return {_mm_movemask_epi8(stop), _mm_movemask_epi8(escape)};
}
#endif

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

// The length of the two- or three-byte character at p[i] (a byte >= 0x80) when it is
// valid UTF-8 that needs no escape, else 0 for the full check. Shortest forms and
// surrogates are told apart by the lead byte alone except after E0, ED and E2, which
// take the full check (E2 80 A8/A9 are U+2028/U+2029).
inline std::size_t PlainSequence(const char* p, std::size_t i, std::size_t n) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(p[i + k]); };
  auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
  const unsigned char b0 = b(0);
  if (b0 >= 0xC2 && b0 <= 0xDF) return i + 1 < n && cont(1) ? 2 : 0;
  if (b0 >= 0xE1 && b0 <= 0xEF && b0 != 0xED && b0 != 0xE2) return i + 2 < n && cont(1) && cont(2) ? 3 : 0;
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

// Scans a string starting at its opening quote. On success sets `pos` one past the
// closing quote and returns its flags; on failure returns an error.
Error ScanString(std::string_view s, std::size_t& pos, std::uint8_t& flags) {
  const char* p = s.data();
  std::size_t n = s.size();
  std::size_t i = pos + 1;
  flags = 0;
  for (;;) {
    i = FindStringStop(p, i, n, flags);
    if (i >= n) return Error("unexpected end of JSON input");
    auto c = static_cast<unsigned char>(p[i]);
    if (c == '"') {
      pos = i + 1;
      return {};
    }
    if (c == '\\') {
      flags |= Node::kHasEscape;
      if (i + 1 >= n) return Error("unexpected end of JSON input");
      char e = p[i + 1];
      switch (e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          i += 2;
          break;
        case 'u':
          for (int k = 0; k < 4; ++k) {
            if (i + 2 + k >= n) return Error("unexpected end of JSON input");
            if (HexVal(p[i + 2 + k]) < 0)
              return SyntaxError(s, i + 2 + k, "in \\u hexadecimal character escape");
          }
          i += 6;
          break;
        default:
          return SyntaxError(s, i + 1, "in string escape code");
      }
      continue;
    }
    if (c < 0x20) return SyntaxError(s, i, "in string literal");
    // Non-ASCII: validate the run of multi-byte characters in one go.
    i = WalkMultiByteRun(s, i, n, [&](char32_t cp, std::size_t at, std::size_t len) {
      flags |= cp == utf8::kInvalid ? Node::kHasInvalidUtf8 : Node::kNeedsWriteEscape;
      return at + len;
    });
  }
}

Error ScanNumber(std::string_view s, std::size_t& pos) {
  std::size_t i = pos;
  std::size_t n = s.size();
  if (s[i] == '-') {
    ++i;
    if (i >= n) return Error("unexpected end of JSON input");
    if (!IsDigit(s[i])) return SyntaxError(s, i, "in numeric literal");
  }
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < n && IsDigit(s[i])) ++i;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i >= n) return Error("unexpected end of JSON input");
    if (!IsDigit(s[i])) return SyntaxError(s, i, "after decimal point in numeric literal");
    while (i < n && IsDigit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n) return Error("unexpected end of JSON input");
    if (!IsDigit(s[i])) return SyntaxError(s, i, "in exponent of numeric literal");
    while (i < n && IsDigit(s[i])) ++i;
  }
  pos = i;
  return {};
}

Error ScanLiteral(std::string_view s, std::size_t& pos, std::string_view lit) {
  for (std::size_t k = 0; k < lit.size(); ++k) {
    if (pos + k >= s.size()) return Error("unexpected end of JSON input");
    if (s[pos + k] != lit[k]) return SyntaxError(s, pos + k, "in literal " + std::string(lit) + " (expecting " + QuoteChar(lit[k]) + ")");
  }
  pos += lit.size();
  return {};
}

// Walks one JSON text and reports its tokens to `h`:
//   Scalar(Kind, pos, len, flags), Key(pos, len, flags),
//   Begin(Kind, pos), End(Kind, pos_after).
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
  for (;;) {
    if (state == kValue) {
      skip();
      if (pos >= n) return Error("unexpected end of JSON input");
      char c = s[pos];
      std::size_t start = pos;
      switch (c) {
        case '{':
        case '[': {
          if (stack.size() >= static_cast<std::size_t>(kMaxDepth)) return Error("exceeded max depth");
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
      skip();
      if (pos >= n) return Error("unexpected end of JSON input");
      if (s[pos] != '"') return SyntaxError(s, pos, "looking for beginning of object key string");
      std::size_t start = pos;
      std::uint8_t flags;
      if (Error e = ScanString(s, pos, flags)) return e;
      h.Key(start, pos - start, flags);
      skip();
      if (pos >= n) return Error("unexpected end of JSON input");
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
      if (pos >= n) return Error("unexpected end of JSON input");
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

}  // namespace

// Builds the span tree: nodes in document order, each container's `end` set when it closes.
struct TreeBuilder {
  std::vector<Node>& nodes;
  std::vector<std::uint32_t>& open;  // indexes of open containers

  static constexpr std::uint8_t kDirty = Node::kNeedsWriteEscape;

  // White space between tokens: the innermost open container is not compact.
  void Space() {
    if (!open.empty()) nodes[open.back()].flags |= kDirty;
  }
  void Count() {
    if (!open.empty()) ++nodes[open.back()].count;
  }
  void Scalar(Kind k, std::size_t pos, std::size_t len, std::uint8_t flags) {
    auto idx = static_cast<std::uint32_t>(nodes.size());
    nodes.push_back({k, flags, static_cast<std::uint32_t>(pos), static_cast<std::uint32_t>(len), idx + 1, 0});
    if ((flags & (Node::kHasInvalidUtf8 | Node::kNeedsWriteEscape)) && !open.empty())
      nodes[open.back()].flags |= kDirty;
    // a value directly after a key belongs to that member, which was counted already
    if (!open.empty() && nodes[open.back()].kind == Kind::kArray) Count();
  }
  void Key(std::size_t pos, std::size_t len, std::uint8_t flags) {
    auto idx = static_cast<std::uint32_t>(nodes.size());
    nodes.push_back({Kind::kString, flags, static_cast<std::uint32_t>(pos), static_cast<std::uint32_t>(len), idx + 1, 0});
    if (flags & (Node::kHasInvalidUtf8 | Node::kNeedsWriteEscape)) nodes[open.back()].flags |= kDirty;
    Count();
  }
  void Begin(Kind k, std::size_t pos) {
    if (!open.empty() && nodes[open.back()].kind == Kind::kArray) Count();
    auto idx = static_cast<std::uint32_t>(nodes.size());
    nodes.push_back({k, 0, static_cast<std::uint32_t>(pos), 0, 0, 0});
    open.push_back(idx);
  }
  void End(Kind, std::size_t pos_after) {
    Node& nd = nodes[open.back()];
    nd.len = static_cast<std::uint32_t>(pos_after - nd.pos);
    nd.end = static_cast<std::uint32_t>(nodes.size());
    std::uint8_t dirty = nd.flags & kDirty;
    open.pop_back();
    if (dirty && !open.empty()) nodes[open.back()].flags |= kDirty;
  }
};

Result<Document> Document::Parse(std::string_view text) {
  Document d;
  if (Error e = d.Reparse(text)) return Fail(std::move(e));
  return d;
}

Error Document::Reparse(std::string_view text) {
  nodes_.clear();
  open_.clear();
  text_ = {};
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return Error("json: document too large");
  nodes_.reserve(text.size() / 8 + 4);
  TreeBuilder b{nodes_, open_};
  if (Error e = Scan(text, b)) {
    nodes_.clear();
    return e;
  }
  text_ = text;
  return {};
}

const Node& Value::node() const { return doc_->nodes_[index_]; }

bool Value::IsCompact() const {
  const Node& n = node();
  return !(n.flags & (Node::kHasInvalidUtf8 | Node::kNeedsWriteEscape));
}

std::string_view Value::Raw() const {
  const Node& n = node();
  return doc_->text_.substr(n.pos, n.len);
}

Value::ElementIterator& Value::ElementIterator::operator++() {
  i_ = doc_->nodes_[i_].end;
  return *this;
}

Value::MemberIterator& Value::MemberIterator::operator++() {
  i_ = doc_->nodes_[i_ + 1].end;
  return *this;
}

Value::Elements Value::Items() const {
  const Node& n = node();
  if (n.kind != Kind::kArray) return {{doc_, 0}, {doc_, 0}};
  return {{doc_, index_ + 1}, {doc_, n.end}};
}

Value::Members Value::ObjectMembers() const {
  const Node& n = node();
  if (n.kind != Kind::kObject) return {{doc_, 0}, {doc_, 0}};
  return {{doc_, index_ + 1}, {doc_, n.end}};
}

Value Value::Find(std::string_view key) const {
  Value found;
  std::string scratch;
  for (auto m : ObjectMembers()) {
    if (m.key.StringView(scratch) == key) found = m.value;
  }
  return found;
}

namespace {

// Appends `run`, which holds no escape, turning each invalid UTF-8 byte into U+FFFD.
void AppendReplacingInvalid(std::string_view run, std::string& out) {
  std::size_t i = 0;
  while (i < run.size()) {
    std::size_t j = i;
    while (j < run.size() && static_cast<unsigned char>(run[j]) < 0x80) ++j;
    out.append(run.data() + i, j - i);
    i = j;
    while (i < run.size() && static_cast<unsigned char>(run[i]) >= 0x80) {
      std::size_t len;
      if (utf8::Decode(run, i, len) == utf8::kInvalid) {
        out += "\xEF\xBF\xBD";
        i += 1;
      } else {
        out.append(run.data() + i, len);
        i += len;
      }
    }
  }
}

char32_t Hex4(const char* p) {
  char32_t v = 0;
  for (int k = 0; k < 4; ++k) v = (v << 4) | static_cast<char32_t>(HexVal(p[k]));
  return v;
}

// Writes into room made up front: without invalid UTF-8 the decoded text is never
// longer than its escaped form.
struct RoomSink {
  char* w;
  void append(const char* p, std::size_t n) {
    std::memcpy(w, p, n);
    w += n;
  }
  void push_back(char c) { *w++ = c; }
};

// Appends to a string, replacing invalid UTF-8 in the runs between escapes.
struct FixingSink {
  std::string& s;
  void append(const char* p, std::size_t n) { AppendReplacingInvalid(std::string_view(p, n), s); }
  void push_back(char c) { s.push_back(c); }
};

// Index of the first '\\' at or after `i`, or `n`. Inline, as the runs between the
// escapes of real text are short: a library call per run costs more than the search.
inline std::size_t FindBackslash(const char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  const __m128i bslash = _mm_set1_epi8('\\');
  while (i + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if (int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(v, bslash)))
      return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (i < n && p[i] != '\\') ++i;
  return i;
}

// Decodes the inside of a string the scanner validated: runs between escapes are
// copied whole, and escapes resolved (a lone surrogate becomes U+FFFD).
template <class Sink>
void UnescapeTo(std::string_view body, Sink& out) {
  const char* p = body.data();
  const std::size_t n = body.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t j = FindBackslash(p, i, n);
    out.append(p + i, j - i);
    if (j == n) break;
    char e = p[j + 1];
    i = j + 2;
    switch (e) {
      case 'b': out.push_back('\b'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'r': out.push_back('\r'); continue;
      case 't': out.push_back('\t'); continue;
      case 'u': break;
      default: out.push_back(e); continue;  // " \ /
    }
    char32_t cp = Hex4(p + j + 2);
    i = j + 6;
    if (cp >= 0xD800 && cp < 0xDC00) {
      if (i + 6 <= n && p[i] == '\\' && p[i + 1] == 'u') {
        char32_t lo = Hex4(p + i + 2);
        if (lo >= 0xDC00 && lo < 0xE000) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          i += 6;
        } else {
          cp = 0xFFFD;
        }
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xDC00 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    utf8::Append(out, cp);
  }
}

void Unescape(std::string_view body, std::string& out, bool fix_utf8) {
  if (fix_utf8) {
    out.reserve(out.size() + body.size());
    FixingSink sink{out};
    UnescapeTo(body, sink);
    return;
  }
  // The room is not zeroed first: the decoding overwrites what it keeps.
  const std::size_t base = out.size();
  out.resize_and_overwrite(base + body.size(), [&](char* o, std::size_t) {
    RoomSink sink{o + base};
    UnescapeTo(body, sink);
    return static_cast<std::size_t>(sink.w - o);
  });
}

}  // namespace

void Value::AppendString(std::string& out) const {
  const Node& n = node();
  std::string_view body = doc_->text_.substr(n.pos + 1, n.len - 2);
  if (!(n.flags & (Node::kHasEscape | Node::kHasInvalidUtf8))) {
    out.append(body);
  } else {
    Unescape(body, out, n.flags & Node::kHasInvalidUtf8);
  }
}

std::string Value::String() const {
  std::string s;
  AppendString(s);
  return s;
}

std::string_view Value::StringView(std::string& scratch) const {
  const Node& n = node();
  std::string_view body = doc_->text_.substr(n.pos + 1, n.len - 2);
  if (!(n.flags & (Node::kHasEscape | Node::kHasInvalidUtf8))) return body;
  scratch.clear();
  Unescape(body, scratch, n.flags & Node::kHasInvalidUtf8);
  return scratch;
}

// ---------------------------------------------------------------------------
// Writer

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// What the writer puts for each ASCII byte it cannot copy as it is (length 0: copied).
struct AsciiEscape {
  char text[6];
  std::uint8_t len;
};
constexpr std::array<AsciiEscape, 128> kAsciiEscapes = [] {
  std::array<AsciiEscape, 128> t{};
  auto unicode = [&](int c) {
    t[c] = {{'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 15]}, 6};
  };
  for (int c = 0; c < 0x20; ++c) unicode(c);
  for (int c : {'<', '>', '&'}) unicode(c);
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

// Appends the body of a JSON string for `s`. With `raw_escapes` the input is the
// inside of an already valid JSON string: its escapes are kept as they are.
//
// Works block by block straight into room made for the worst case, six bytes out per
// byte in (an escaped '<', an invalid byte as \ufffd); a character that starts in a
// block may end up to three bytes past it. Bytes that need no escape, ASCII and valid
// multi-byte text alike, are copied in one piece up to the next escape.
void AppendStringBody(std::string& out, std::string_view s, bool raw_escapes) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t stop = std::min(n, i + kStringBlock);
    const std::size_t base = out.size();
    // The library may offer more room than asked for; only what was asked is used.
    out.resize_and_overwrite(base + 6 * (stop - i + 3), [&](char* o, std::size_t) {
      char* w = o + base;
      std::size_t run = i;  // the first byte not yet copied
      auto flush = [&] {
        std::memcpy(w, p + run, i - run);
        w += i - run;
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
      return static_cast<std::size_t>(w - o);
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

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  AppendStringBody(out, s, false);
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
    out_.append(digits, static_cast<std::size_t>(exp + 1));
    out_.push_back('.');
    out_.append(digits + exp + 1, nd - static_cast<std::size_t>(exp + 1));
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

void Writer::EndObject() { out_.push_back('}'); }

void Writer::BeginArray() {
  Sep();
  out_.push_back('[');
}

void Writer::EndArray() { out_.push_back(']'); }

// ---------------------------------------------------------------------------
// Binding helpers

void DecodeState::TypeError(const Value& v, std::string_view want) {
  if (first_) return;
  std::string what(KindName(v.kind()));
  if (v.kind() == Kind::kNumber) {
    what += " ";
    what += v.NumberText();
  }
  if (depth_ == 0) {
    first_ = Errorf("json: cannot unmarshal {} into value of type {}", what, want);
    return;
  }
  std::string path;
  for (std::size_t i = 0; i < depth_; ++i) {
    if (i > 0) path.push_back('.');
    path.append(i < kInlinePath ? inline_path_[i] : deep_path_[i - kInlinePath]);
  }
  first_ = Errorf("json: cannot unmarshal {} into field {} of type {}", what, path, want);
}

bool EqualFold(std::string_view a, std::string_view b) {
  // `b` is an ASCII key. Non-ASCII characters of `a` match only through the two
  // code points that fold to ASCII letters: U+017F (s) and U+212A (k).
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto ca = static_cast<unsigned char>(a[i]);
    char cb = b[j];
    char lb = (cb >= 'A' && cb <= 'Z') ? static_cast<char>(cb + 32) : cb;
    if (ca < 0x80) {
      char la = (ca >= 'A' && ca <= 'Z') ? static_cast<char>(ca + 32) : static_cast<char>(ca);
      if (la != lb) return false;
      ++i;
    } else {
      std::size_t len;
      char32_t cp = utf8::Decode(a, i, len);
      if (!((cp == 0x017F && lb == 's') || (cp == 0x212A && lb == 'k'))) return false;
      i += len;
    }
    ++j;
  }
  return i == a.size() && j == b.size();
}

namespace detail {

bool ParseInt64(std::string_view t, std::int64_t& out) {
  if (t.empty()) return false;
  for (std::size_t i = t[0] == '-' ? 1 : 0; i < t.size(); ++i) {
    if (!IsDigit(t[i])) return false;
  }
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  return r.ec == std::errc() && r.ptr == t.data() + t.size();
}

namespace {

// Whether the JSON number `t`, which is not zero, lies below 1 in magnitude: the
// power of ten of its first significant digit, with the exponent applied, is negative.
bool BelowOne(std::string_view t) {
  std::size_t i = t[0] == '-' ? 1 : 0;
  const std::size_t int_start = i;
  while (i < t.size() && IsDigit(t[i])) ++i;
  const std::string_view int_part = t.substr(int_start, i - int_start);
  std::string_view frac;
  if (i < t.size() && t[i] == '.') {
    const std::size_t frac_start = ++i;
    while (i < t.size() && IsDigit(t[i])) ++i;
    frac = t.substr(frac_start, i - frac_start);
  }
  std::int64_t lead;
  if (std::size_t nz = int_part.find_first_not_of('0'); nz != std::string_view::npos) {
    lead = static_cast<std::int64_t>(int_part.size() - nz) - 1;
  } else {
    lead = -static_cast<std::int64_t>(frac.find_first_not_of('0')) - 1;
  }
  std::int64_t exp = 0;
  if (i < t.size()) {  // 'e' or 'E'
    ++i;
    const bool neg = t[i] == '-';
    if (t[i] == '-' || t[i] == '+') ++i;
    // Saturates: an exponent this large is out of range either way.
    for (; i < t.size(); ++i) exp = std::min<std::int64_t>(exp * 10 + (t[i] - '0'), 1'000'000);
    if (neg) exp = -exp;
  }
  return lead + exp < 0;
}

}  // namespace

bool ParseDouble(std::string_view t, double& out) {
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  if (r.ec == std::errc::result_out_of_range && r.ptr == t.data() + t.size() && BelowOne(t)) {
    // Below the smallest subnormal: rounds to zero, keeping the sign. Overflow
    // stays an error.
    out = t[0] == '-' ? -0.0 : 0.0;
    return true;
  }
  return r.ec == std::errc() && r.ptr == t.data() + t.size();
}

}  // namespace detail

Error ReadAny(const Value& v, Any& out, DecodeState& st) {
  switch (v.kind()) {
    case Kind::kNull: out = Any(); return {};
    case Kind::kTrue: out = Any(true); return {};
    case Kind::kFalse: out = Any(false); return {};
    case Kind::kString: out = Any(v.String()); return {};
    case Kind::kNumber: {
      std::int64_t i;
      if (detail::ParseInt64(v.NumberText(), i)) {
        out = Any(i);
        return {};
      }
      double d;
      if (detail::ParseDouble(v.NumberText(), d)) out = Any(d);
      else st.TypeError(v, "float64");
      return {};
    }
    case Kind::kArray: {
      AnyList l;
      l.reserve(v.Size());
      for (Value e : v.Items()) {
        l.emplace_back();
        if (Error err = ReadAny(e, l.back(), st)) return err;
      }
      out = Any(std::move(l));
      return {};
    }
    case Kind::kObject: {
      AnyMap m;
      for (auto mem : v.ObjectMembers()) {
        Any val;
        if (Error err = ReadAny(mem.value, val, st)) return err;
        m.insert_or_assign(mem.key.String(), std::move(val));
      }
      out = Any(std::move(m));
      return {};
    }
  }
  return {};
}

void WriteAny(Writer& w, const Any& a) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::nullptr_t>) {
          w.Null();
        } else if constexpr (std::is_same_v<X, AnyList>) {
          w.BeginArray();
          for (const Any& e : x) WriteAny(w, e);
          w.EndArray();
        } else if constexpr (std::is_same_v<X, AnyMap>) {
          w.BeginObject();
          for (const auto& [k, e] : x) {
            w.Key(k);
            WriteAny(w, e);
          }
          w.EndObject();
        } else {
          WriteValue(w, x);
        }
      },
      a.v);
}

}  // namespace orvane::json
