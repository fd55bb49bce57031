// JSON reader: the span tree built over one scan, and string decoding.
#include "sdk/support/json_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "sdk/support/json_binding.h"
#include "sdk/support/json_scan.h"
#include "sdk/support/utf8.h"
#include "sdk/support/utf8_check.h"

namespace orvane::json {

using scan::HexVal;
using scan::Scan;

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

// Builds the span tree: nodes in document order, each container's extent set when
// it closes. Stops the scan when the document holds more values than allowed.
struct TreeBuilder {
  std::vector<Node>& nodes;
  std::vector<std::uint32_t>& open;  // indexes of open containers
  std::size_t max_values;
  std::size_t text_size;

  static constexpr std::uint8_t kDirty = Node::kNeedsWriteEscape;

  // Room for the node of the value at `pos`. A tree that outgrows its first room is
  // given what the whole text looks to need at the density seen so far (at least
  // twice the room, never more than the limit lets fill): a dense text grows in one
  // or two steps, and the old and the new room are not both held for long texts.
  void Room(std::size_t pos) {
    const std::size_t have = nodes.size();
    if (have < nodes.capacity()) return;
    const std::size_t projected = have * text_size / std::max<std::size_t>(pos, 1);
    std::size_t want = std::max(2 * have, projected + projected / 8);
    want = std::min(want, std::max(max_values + 1, have + 1));
    nodes.reserve(want);
  }

  // Checked by the scanner before each value or key.
  Error Check() const {
    if (nodes.size() < max_values) return {};
    return Error::WithPayload(fmt::format("json: more than {} values", max_values), ValueLimit{max_values});
  }
  // White space between tokens: the innermost open container is not compact.
  void Space() {
    if (!open.empty()) nodes[open.back()].AddFlags(kDirty);
  }
  void Scalar(Kind k, std::size_t pos, std::size_t len, std::uint8_t flags) {
    Room(pos);
    nodes.push_back(Node::Make(k, flags, static_cast<std::uint32_t>(pos), static_cast<std::uint32_t>(len), 1));
    if ((flags & (Node::kHasInvalidUtf8 | Node::kNeedsWriteEscape)) && !open.empty())
      nodes[open.back()].AddFlags(kDirty);
  }
  void Key(std::size_t pos, std::size_t len, std::uint8_t flags) {
    Room(pos);
    nodes.push_back(
        Node::Make(Kind::kString, flags, static_cast<std::uint32_t>(pos), static_cast<std::uint32_t>(len), 1));
    if (flags & (Node::kHasInvalidUtf8 | Node::kNeedsWriteEscape)) nodes[open.back()].AddFlags(kDirty);
  }
  void Begin(Kind k, std::size_t pos) {
    Room(pos);
    auto idx = static_cast<std::uint32_t>(nodes.size());
    nodes.push_back(Node::Make(k, 0, static_cast<std::uint32_t>(pos), 0, 0));
    open.push_back(idx);
  }
  void End(Kind, std::size_t pos_after) {
    const std::uint32_t idx = open.back();
    Node& nd = nodes[idx];
    nd.len = static_cast<std::uint32_t>(pos_after - nd.pos);
    nd.SetExtent(static_cast<std::uint32_t>(nodes.size()) - idx);
    const bool dirty = nd.flags() & kDirty;
    open.pop_back();
    if (dirty && !open.empty()) nodes[open.back()].AddFlags(kDirty);
  }
};

namespace {

// Records the spans of the wanted top-level members while the scanner validates.
struct TopLevelFinder {
  std::string_view text;
  const std::string_view* keys;
  std::string_view* out;
  std::size_t count;
  std::vector<bool> exact = std::vector<bool>(count);  // out[i] came from an exact match
  std::size_t depth = 0;
  bool top_is_object = false;
  std::size_t want = SIZE_MAX;  // the key the next top-level value belongs to
  std::size_t value_start = 0;
  std::string scratch{};

  void Space() {}
  void Key(std::size_t pos, std::size_t len, std::uint8_t flags) {
    if (depth != 1 || !top_is_object) return;
    want = SIZE_MAX;
    std::string_view name = text.substr(pos + 1, len - 2);
    if (flags & (Node::kHasEscape | Node::kHasInvalidUtf8)) {
      scratch.clear();
      AppendDecodedString(name, flags, scratch);
      name = scratch;
    }
    for (std::size_t i = 0; i < count; ++i) {
      const bool is_exact = name == keys[i];
      if (is_exact || (!exact[i] && EqualFold(name, keys[i]))) {
        exact[i] = exact[i] || is_exact;
        want = i;
        return;
      }
    }
  }
  void Take(std::size_t pos, std::size_t len) {
    if (want != SIZE_MAX) out[want] = text.substr(pos, len);
    want = SIZE_MAX;
  }
  void Scalar(Kind, std::size_t pos, std::size_t len, std::uint8_t) {
    if (depth == 1) Take(pos, len);
  }
  void Begin(Kind k, std::size_t pos) {
    if (depth == 0) top_is_object = k == Kind::kObject;
    if (depth == 1) value_start = pos;
    ++depth;
  }
  void End(Kind, std::size_t pos_after) {
    --depth;
    if (depth == 1) Take(value_start, pos_after - value_start);
  }
};

}  // namespace

Error FindTopLevelMembers(std::string_view text, const std::string_view* keys, std::string_view* out,
                          std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = {};
  TopLevelFinder f{text, keys, out, count};
  Error e = Scan(text, f);
  if (e || !f.top_is_object) {
    for (std::size_t i = 0; i < count; ++i) out[i] = {};
  }
  return e;
}

Result<Document> Document::Parse(std::string_view text) {
  Document d;
  if (Error e = d.Reparse(text)) return Fail(std::move(e));
  return d;
}

namespace {

// The nodes a text of `n` bytes is first given room for: a value per 8 bytes for small
// texts (events, records, which are dense in values), and past 64 KiB a value per 32
// more bytes, since large texts are conversations whose values are mostly long
// strings. A denser text grows its tree as it goes.
std::size_t FirstNodes(std::size_t n) {
  constexpr std::size_t kLargeText = std::size_t{64} << 10;
  if (n < kLargeText) return n / 8 + 4;
  return kLargeText / 8 + 4 + (n - kLargeText) / 32;
}

}  // namespace

Error Document::Reparse(std::string_view text, std::size_t max_values) {
  nodes_.clear();
  open_.clear();
  text_ = {};
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return Error("json: document too large");
  const bool capped = max_values < kMaxValues;
  max_values = std::min(max_values, kMaxValues);
  // Room for a usual text in one piece, never more than the limit lets fill.
  nodes_.reserve(std::min(FirstNodes(text.size()), max_values + 1));
  TreeBuilder b{nodes_, open_, max_values, text.size()};
  Error e = Scan(text, b);
  if (e && !capped && As<ValueLimit>(e)) e = Error("json: document too large");
  if (e) {
    nodes_.clear();
    // A tree that grew large for a refused text gives its memory back.
    if (nodes_.capacity() > FirstNodes(text.size())) std::vector<Node>().swap(nodes_);
    return e;
  }
  text_ = text;
  return {};
}

const Node& Value::node() const { return doc_->nodes_[index_]; }

bool Value::IsCompact() const { return !(node().flags() & (Node::kHasInvalidUtf8 | Node::kNeedsWriteEscape)); }

std::size_t Value::Size() const {
  const Node& n = node();
  const std::uint32_t end = index_ + n.extent();
  // Objects: a key and a value per member.
  if (n.kind() != Kind::kArray && n.kind() != Kind::kObject) return 0;
  const std::uint32_t step = n.kind() == Kind::kObject ? 1 : 0;
  std::size_t count = 0;
  for (std::uint32_t i = index_ + 1; i < end; i += step + doc_->nodes_[i + step].extent()) ++count;
  return count;
}

std::string_view Value::Raw() const {
  const Node& n = node();
  return doc_->text_.substr(n.pos, n.len);
}

Value::ElementIterator& Value::ElementIterator::operator++() {
  i_ += doc_->nodes_[i_].extent();
  return *this;
}

Value::MemberIterator& Value::MemberIterator::operator++() {
  i_ += 1 + doc_->nodes_[i_ + 1].extent();
  return *this;
}

Value::Elements Value::Items() const {
  const Node& n = node();
  if (n.kind() != Kind::kArray) return {{doc_, 0}, {doc_, 0}};
  return {{doc_, index_ + 1}, {doc_, index_ + n.extent()}};
}

Value::Members Value::ObjectMembers() const {
  const Node& n = node();
  if (n.kind() != Kind::kObject) return {{doc_, 0}, {doc_, 0}};
  return {{doc_, index_ + 1}, {doc_, index_ + n.extent()}};
}

Value Value::Find(std::string_view key) const {
  Value found;
  std::string scratch{};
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
// longer than its escaped form, so the room left is never less than the input left.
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

// Copies the run from `i` up to the next '\\' (or `n`) into room that holds at least
// n - i bytes, sixteen at a time: each block is stored whole, then the cursor moves
// to the backslash, so a short run costs one load and store, not a copy call.
// Returns the backslash's index.
inline std::size_t CopyToBackslash(const char* p, std::size_t i, std::size_t n, char*& w) {
#if defined(__SSE2__)
  const __m128i bslash = _mm_set1_epi8('\\');
  while (i + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
    if (int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(v, bslash))) {
      const auto k = static_cast<std::size_t>(__builtin_ctz(mask));
      w += k;
      return i + k;
    }
    i += 16;
    w += 16;
  }
#endif
  while (i < n && p[i] != '\\') *w++ = p[i++];
  return i;
}

#if defined(ORVANE_JSON_AVX2_BLOCKS)
// As CopyToBackslash, 32 bytes at a time, for the decoding built for processors
// with AVX2.
__attribute__((target("avx2"))) inline std::size_t CopyToBackslashAvx2(const char* p, std::size_t i, std::size_t n,
                                                                       char*& w) {
  const __m256i bslash = _mm256_set1_epi8('\\');
  while (i + 32 <= n) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(w), v);
    if (const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, bslash)))) {
      const auto k = static_cast<std::size_t>(__builtin_ctz(mask));
      w += k;
      return i + k;
    }
    i += 32;
    w += 32;
  }
  return CopyToBackslash(p, i, n, w);
}

// RoomSink for the copy of the decoding built with AVX2.
struct Avx2RoomSink : RoomSink {
  static constexpr bool kAvx2 = true;
};
#endif

// Finds the next '\\' and appends the run before it: the sinks that write into
// reserved room copy and search in one pass.
template <class Sink>
__attribute__((always_inline)) inline std::size_t TakeRun(const char* p, std::size_t i, std::size_t n, Sink& out) {
#if defined(ORVANE_JSON_AVX2_BLOCKS)
  if constexpr (requires { Sink::kAvx2; }) return CopyToBackslashAvx2(p, i, n, out.w);
#endif
  if constexpr (requires { out.w; }) {
    return CopyToBackslash(p, i, n, out.w);
  } else {
    std::size_t j = FindBackslash(p, i, n);
    out.append(p + i, j - i);
    return j;
  }
}

// Decodes the inside of a string the scanner validated: runs between escapes are
// copied whole, and escapes resolved (a lone surrogate becomes U+FFFD).
template <class Sink>
__attribute__((always_inline)) inline void UnescapeTo(std::string_view body, Sink& out) {
  const char* p = body.data();
  const std::size_t n = body.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t j = TakeRun(p, i, n, out);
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

#if defined(ORVANE_JSON_AVX2_BLOCKS)
__attribute__((target("avx2"))) char* UnescapeAvx2(std::string_view body, char* w) {
  Avx2RoomSink sink{{w}};
  UnescapeTo(body, sink);
  return sink.w;
}
#endif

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
#if defined(ORVANE_JSON_AVX2_BLOCKS)
    if (scan::Avx2BlocksChosen()) return static_cast<std::size_t>(UnescapeAvx2(body, o + base) - o);
#endif
    RoomSink sink{o + base};
    UnescapeTo(body, sink);
    return static_cast<std::size_t>(sink.w - o);
  });
}

}  // namespace

void AppendDecodedString(std::string_view body, std::uint8_t flags, std::string& out) {
  if (!(flags & (Node::kHasEscape | Node::kHasInvalidUtf8))) {
    out.append(body);
  } else {
    Unescape(body, out, flags & Node::kHasInvalidUtf8);
  }
}

namespace {

// UTF-8 of `cp` at w; returns the end.
char* PutUtf8(char* w, char32_t cp) {
  if (cp < 0x80) {
    *w++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *w++ = static_cast<char>(0xC0 | (cp >> 6));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *w++ = static_cast<char>(0xE0 | (cp >> 12));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *w++ = static_cast<char>(0xF0 | (cp >> 18));
    *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return w;
}

// The four hex digits at p as a code unit; false when one is not a hex digit.
bool TakeHex4(const char* p, char32_t& v) {
  v = 0;
  for (int k = 0; k < 4; ++k) {
    const int d = HexVal(p[k]);
    if (d < 0) return false;
    v = (v << 4) | static_cast<char32_t>(d);
  }
  return true;
}

}  // namespace

StringBody DecodeStringBody(std::string_view body, std::string& out) {
  const char* p = body.data();
  const std::size_t n = body.size();
  StringBody result = StringBody::kDecoded;
  // A long body whose bytes are valid UTF-8 as a whole (checked in one go) stops only
  // at quotes, backslashes and control characters, never at multi-byte text.
  const bool checked = n >= 64 && scan::BlockScansEnabled() && !(utf8::CheckRange(p, n) & utf8::kRangeInvalid);
  // Valid UTF-8 never decodes longer than its escaped form, so n bytes of room hold the
  // text; sixteen more take the last whole-block store of a run.
  out.resize_and_overwrite(n + 16, [&](char* o, std::size_t) -> std::size_t {
    char* w = o;
    std::size_t i = 0;
    auto fail = [&](StringBody why) -> std::size_t {
      result = why;
      return 0;
    };
    for (;;) {
      // A run of plain bytes, copied while it is looked at: each block is stored
      // whole, then the cursors move to its first byte that is not plain.
#if defined(__SSE2__)
      while (i + 16 <= n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
        int stop = scan::ClassifyString16(p + i).stop;
        if (checked) stop &= ~_mm_movemask_epi8(v);  // bytes >= 0x80 are known good
        if (stop) {
          const auto k = static_cast<std::size_t>(__builtin_ctz(stop));
          w += k;
          i += k;
          break;
        }
        i += 16;
        w += 16;
      }
#endif
      while (i < n) {
        const auto b = static_cast<unsigned char>(p[i]);
        if ((scan::kStringByteClass[b] & scan::kEndsPlainRun) && !(checked && b >= 0x80)) break;
        *w++ = p[i++];
      }
      if (i == n) return static_cast<std::size_t>(w - o);
      const auto c = static_cast<unsigned char>(p[i]);
      if (c == '\\') {
        if (i + 1 >= n) return fail(StringBody::kNotAString);
        switch (p[i + 1]) {
          case '"': *w++ = '"'; break;
          case '\\': *w++ = '\\'; break;
          case '/': *w++ = '/'; break;
          case 'b': *w++ = '\b'; break;
          case 'f': *w++ = '\f'; break;
          case 'n': *w++ = '\n'; break;
          case 'r': *w++ = '\r'; break;
          case 't': *w++ = '\t'; break;
          case 'u': {
            char32_t cp;
            if (i + 6 > n || !TakeHex4(p + i + 2, cp)) return fail(StringBody::kNotAString);
            i += 6;
            if (cp >= 0xD800 && cp < 0xDC00) {
              // A high surrogate pairs with a low one in the escape right after it;
              // alone it is U+FFFD, and whatever follows is read on its own.
              char32_t lo;
              if (i + 6 <= n && p[i] == '\\' && p[i + 1] == 'u' && TakeHex4(p + i + 2, lo) && lo >= 0xDC00 &&
                  lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                i += 6;
              } else {
                cp = 0xFFFD;
              }
            } else if (cp >= 0xDC00 && cp < 0xE000) {
              cp = 0xFFFD;
            }
            w = PutUtf8(w, cp);
            continue;
          }
          default: return fail(StringBody::kNotAString);
        }
        i += 2;
        continue;
      }
      if (c < 0x80) return fail(StringBody::kNotAString);  // a bare quote or a control character
      // A run of multi-byte characters, each checked and copied.
      do {
        std::size_t len = scan::PlainSequence(p, i, n);
        if (len == 0 && utf8::Decode(body, i, len) == utf8::kInvalid) return fail(StringBody::kInvalidUtf8);
        std::memcpy(w, p + i, len);
        w += len;
        i += len;
      } while (i < n && static_cast<unsigned char>(p[i]) >= 0x80);
    }
  });
  return result;
}

void Value::AppendString(std::string& out) const {
  const Node& n = node();
  AppendDecodedString(doc_->text_.substr(n.pos + 1, n.len - 2), n.flags(), out);
}

std::string Value::String() const {
  std::string s;
  AppendString(s);
  return s;
}

std::string_view Value::StringView(std::string& scratch) const {
  const Node& n = node();
  std::string_view body = doc_->text_.substr(n.pos + 1, n.len - 2);
  if (!(n.flags() & (Node::kHasEscape | Node::kHasInvalidUtf8))) return body;
  scratch.clear();
  AppendDecodedString(body, n.flags(), scratch);
  return scratch;
}

}  // namespace orvane::json
