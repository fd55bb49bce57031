// Direct JSON binding: a record decoded straight from its text in one scan, with no
// span tree, for the shapes that are common and cheap to get exactly right.
//
// The direct path takes a text only when it can give exactly what the tree decode
// (Decode in json_binding.h) gives: a valid document whose top value is an object,
// no member bound twice (by any spelling), every bound member of its field's type,
// member names without escapes or invalid UTF-8, unknown values nested at most
// kMaxDirectDepth deep. Anything else, every text that does not decode among it,
// goes to the tree decode, so the results and the error texts are the tree's.
//
// It scans the whole text into slots first and binds only after the scan
// succeeded, so a text that goes to the tree decode finds `out` as it was.
//
// Field types: std::string, bool, integers, Raw, records and std::optional of a
// record, and types whose Codec has `static void AssignString(T&, std::string_view)`
// (bound as a std::string is). Names are matched as ReadRecord matches them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "sdk/support/error.h"
#include "sdk/support/json_binding.h"
#include "sdk/support/json_reader.h"
#include "sdk/support/json_scan.h"

namespace orvane::json {

// Unknown values nested deeper than this go to the tree decode.
inline constexpr int kMaxDirectDepth = 64;

namespace direct {

template <class T>
concept StringCodec = HasCodec<T> && requires(T& t, std::string_view s) { Codec<T>::AssignString(t, s); };

// A string member: its quoted text in the input and the scanner's flags, or null.
struct StringSlot {
  std::uint32_t pos;
  std::uint32_t len;
  std::uint8_t flags;
  bool null;
};
template <class T>
struct IntSlot {
  T value;
  bool null;
};
struct BoolSlot {
  bool value;
  bool null;
};
struct RawSlot {
  std::uint32_t pos;
  std::uint32_t len;
  bool compact;
};

template <class R>
struct RecordSlots;
template <class R>
struct RecordSlot {
  bool null;
  RecordSlots<R> fields;
};

template <class M>
struct SlotFor {
  static_assert(sizeof(M) == 0, "field type has no direct decoding");
};
template <>
struct SlotFor<std::string> {
  using type = StringSlot;
};
template <StringCodec M>
struct SlotFor<M> {
  using type = StringSlot;
};
template <>
struct SlotFor<bool> {
  using type = BoolSlot;
};
template <class M>
  requires(std::is_integral_v<M> && !std::is_same_v<M, bool>)
struct SlotFor<M> {
  using type = IntSlot<M>;
};
template <>
struct SlotFor<Raw> {
  using type = RawSlot;
};
template <Record M>
struct SlotFor<M> {
  using type = RecordSlot<M>;
};
template <Record M>
struct SlotFor<std::optional<M>> {
  using type = RecordSlot<M>;
};

using json::detail::kFieldCount;
using json::detail::kFields;
template <Record R, std::size_t I>
using MemberType = std::remove_cvref_t<decltype(std::declval<R&>().*(std::get<I>(kFields<R>).member))>;

// The slots of a record's fields. Not zeroed: only the slots of the fields marked
// seen are ever read, so a record's slots cost nothing to set up.
template <std::size_t I, class T>
struct SlotLeaf {
  T slot;
};
template <class Seq, class... T>
struct SlotStore;
template <std::size_t... I, class... T>
struct SlotStore<std::index_sequence<I...>, T...> : SlotLeaf<I, T>... {};
template <std::size_t I, class T>
T& Get(SlotLeaf<I, T>& leaf) {
  return leaf.slot;
}
template <std::size_t I, class T>
const T& Get(const SlotLeaf<I, T>& leaf) {
  return leaf.slot;
}

template <class R, class Seq>
struct SlotStoreFor;
template <class R, std::size_t... I>
struct SlotStoreFor<R, std::index_sequence<I...>> {
  using type = SlotStore<std::index_sequence<I...>, typename SlotFor<MemberType<R, I>>::type...>;
};

template <class R>
struct RecordSlots {
  static_assert(kFieldCount<R> <= 32, "the direct decoding keeps one bit per field");
  std::uint32_t seen;  // a bit per field bound
  typename SlotStoreFor<R, std::make_index_sequence<kFieldCount<R>>>::type slots;
};

// The field `name` binds to, as ReadRecord finds it (exact first, then without regard
// to case, the first such field); kFieldCount<R> when none.
template <Record R>
std::size_t MatchField(std::string_view name) {
  constexpr std::size_t n = kFieldCount<R>;
  std::size_t idx = n;
  // Length and first byte first, so a miss costs no compare of the bytes.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)(([&] {
             constexpr std::string_view key = std::get<I>(kFields<R>).key;
             if (key.size() != name.size()) return false;
             if constexpr (!key.empty()) {
               if (key[0] != name[0] || __builtin_memcmp(key.data(), name.data(), key.size()) != 0) return false;
             }
             idx = I;
             return true;
           }()) ||
           ...);
  }(std::make_index_sequence<n>{});
  if (idx != n || name.empty()) return idx;
  // A key's character matches one to three bytes of the name (U+017F and U+212A are
  // two and three), and a first byte that is ASCII must match without regard to case.
  const auto first = static_cast<unsigned char>(name[0]);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)(([&] {
             constexpr std::string_view key = std::get<I>(kFields<R>).key;
             if (key.empty() || name.size() < key.size() || name.size() > 3 * key.size()) return false;
             if (first < 0x80 && (first | 0x20) != (static_cast<unsigned char>(key[0]) | 0x20)) return false;
             if (!EqualFold(name, key)) return false;
             idx = I;
             return true;
           }()) ||
           ...);
  }(std::make_index_sequence<n>{});
  return idx;
}

// The scan: validates as scan::Scan does and fills the slots; false for a text the
// direct path leaves to the tree decode.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  template <Record R>
  bool Top(RecordSlots<R>& slots) {
    Ws();
    if (!At('{')) return false;
    if (!Object<R>(slots, 1)) return false;
    Ws();
    return pos_ == s_.size();
  }

 private:
  static constexpr std::uint8_t kNotCompact = Node::kHasInvalidUtf8 | Node::kNeedsWriteEscape;

  bool At(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  // White space between tokens; true when there was some. Compact text has none, so
  // the usual cost is one compare.
  [[gnu::always_inline]] bool Ws() {
    if (pos_ >= s_.size() || static_cast<unsigned char>(s_[pos_]) > ' ' || !scan::IsSpace(s_[pos_])) return false;
    do ++pos_;
    while (pos_ < s_.size() && scan::IsSpace(s_[pos_]));
    return true;
  }
  bool Literal(std::string_view lit) {
    if (s_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }
  // At '"': the string, with the scanner's flags. Its first run is looked at here,
  // as ScanString's first step does, and a string that ends there (the usual one) is
  // done; anything else is scanned by ScanString from the quote.
  bool String(std::uint8_t& flags) {
    flags = 0;
    const std::size_t i = scan::FindStringStop(s_.data(), pos_ + 1, s_.size(), flags);
    if (i < s_.size() && s_[i] == '"') {
      pos_ = i + 1;
      return true;
    }
    return !scan::ScanString(s_, pos_, flags);
  }
  bool Number() {
    if (pos_ >= s_.size() || !(s_[pos_] == '-' || scan::IsDigit(s_[pos_]))) return false;
    return !scan::ScanNumber(s_, pos_);
  }

  // At '{': the members of one record.
  template <Record R>
  bool Object(RecordSlots<R>& slots, int depth) {
    constexpr std::size_t n = kFieldCount<R>;
    slots.seen = 0;
    ++pos_;
    Ws();
    if (At('}')) {
      ++pos_;
      return true;
    }
    for (;;) {
      if (!At('"')) return false;
      const std::size_t start = pos_;
      std::uint8_t flags;
      if (!String(flags) || (flags & (Node::kHasEscape | Node::kHasInvalidUtf8))) return false;
      const std::size_t idx = MatchField<R>(s_.substr(start + 1, pos_ - start - 2));
      Ws();
      if (!At(':')) return false;
      ++pos_;
      Ws();
      if (pos_ >= s_.size()) return false;
      if (idx == n) {
        bool dirty = false;
        if (!Skip(depth, dirty)) return false;
      } else {
        const std::uint32_t bit = std::uint32_t{1} << idx;
        if (slots.seen & bit) return false;  // a later duplicate merges or overwrites: the tree's work
        slots.seen |= bit;
        bool ok = false;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
          (void)((idx == I ? (ok = Read(Get<I>(slots.slots), depth), true) : false) || ...);
        }(std::make_index_sequence<n>{});
        if (!ok) return false;
      }
      Ws();
      if (At(',')) {
        ++pos_;
        Ws();
        continue;
      }
      if (!At('}')) return false;
      ++pos_;
      return true;
    }
  }

  bool Read(StringSlot& slot, int) {
    const std::size_t start = pos_;
    slot.null = s_[pos_] == 'n';
    if (slot.null) return Literal("null");
    if (s_[pos_] != '"' || !String(slot.flags)) return false;
    slot.pos = static_cast<std::uint32_t>(start);
    slot.len = static_cast<std::uint32_t>(pos_ - start);
    return true;
  }
  template <class T>
  bool Read(IntSlot<T>& slot, int) {
    slot.null = s_[pos_] == 'n';
    if (slot.null) return Literal("null");
    std::int64_t i;
    if (!Int(i) || !std::in_range<T>(i)) return false;
    slot.value = static_cast<T>(i);
    return true;
  }
  // An integer literal as ParseInt64 reads it; false for any other number.
  bool Int(std::int64_t& out) {
    const std::size_t n = s_.size();
    const std::size_t start = pos_;
    const std::size_t digits = start + (s_[start] == '-' ? 1 : 0);
    std::int64_t v;
    // A long number, a leading zero, a fraction or an exponent takes the full scan.
    const std::size_t i = scan::ShortDigits(s_, digits, v);
    if (i != digits && (i == n || !(s_[i] == '.' || s_[i] == 'e' || s_[i] == 'E'))) {
      pos_ = i;
      out = s_[start] == '-' ? -v : v;
      return true;
    }
    return Number() && detail::ParseInt64(s_.substr(start, pos_ - start), out);
  }
  bool Read(BoolSlot& slot, int) {
    slot.null = false;
    switch (s_[pos_]) {
      case 'n': slot.null = true; return Literal("null");
      case 't': slot.value = true; return Literal("true");
      case 'f': slot.value = false; return Literal("false");
      default: return false;
    }
  }
  bool Read(RawSlot& slot, int depth) {
    const std::size_t start = pos_;
    bool dirty = false;
    if (!Skip(depth, dirty)) return false;
    slot.pos = static_cast<std::uint32_t>(start);
    slot.len = static_cast<std::uint32_t>(pos_ - start);
    slot.compact = !dirty;
    return true;
  }
  template <class R>
  bool Read(RecordSlot<R>& slot, int depth) {
    slot.null = s_[pos_] == 'n';
    if (slot.null) return Literal("null");
    if (s_[pos_] != '{') return false;
    return Object<R>(slot.fields, depth + 1);
  }

  // Validates one value of any kind; `dirty` as the tree's compact flag: white space
  // inside a container, or a string the writer would escape or that is not UTF-8.
  bool Skip(int depth, bool& dirty) {
    std::uint8_t flags;
    switch (s_[pos_]) {
      case '"':
        if (!String(flags)) return false;
        if (flags & kNotCompact) dirty = true;
        return true;
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      case '{':
      case '[': break;
      default: return Number();
    }
    if (depth >= kMaxDirectDepth) return false;
    const bool object = s_[pos_] == '{';
    const char close = object ? '}' : ']';
    ++pos_;
    if (Ws()) dirty = true;
    if (At(close)) {
      ++pos_;
      return true;
    }
    for (;;) {
      if (object) {
        if (!At('"') || !String(flags)) return false;
        if (flags & kNotCompact) dirty = true;
        if (Ws()) dirty = true;
        if (!At(':')) return false;
        ++pos_;
        if (Ws()) dirty = true;
      }
      if (pos_ >= s_.size() || !Skip(depth + 1, dirty)) return false;
      if (Ws()) dirty = true;
      if (At(',')) {
        ++pos_;
        if (Ws()) dirty = true;
        continue;
      }
      if (!At(close)) return false;
      ++pos_;
      return true;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// The binding, after a scan that succeeded: each member as ReadInto binds it.
class Binder {
 public:
  explicit Binder(std::string_view s) : s_(s) {}

  template <Record R>
  void Bind(const RecordSlots<R>& slots, R& out) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((slots.seen & (std::uint32_t{1} << I) ? Bind(Get<I>(slots.slots), out.*(std::get<I>(kFields<R>).member))
                                             : void()),
       ...);
    }(std::make_index_sequence<kFieldCount<R>>{});
  }

 private:
  std::string_view Plain(const StringSlot& slot) const { return s_.substr(slot.pos + 1, slot.len - 2); }
  static bool NeedsDecoding(const StringSlot& slot) { return slot.flags & (Node::kHasEscape | Node::kHasInvalidUtf8); }

  // A string with escapes or invalid UTF-8 is decoded by the reader's own decoding,
  // with the flags the scan found, so its text is exactly the tree's.
  void Bind(const StringSlot& slot, std::string& out) {
    if (slot.null) return;
    if (!NeedsDecoding(slot)) {
      out.assign(Plain(slot));
      return;
    }
    out.clear();
    AppendDecodedString(Plain(slot), slot.flags, out);
  }
  template <StringCodec T>
  void Bind(const StringSlot& slot, T& out) {
    if (slot.null) return;
    if (!NeedsDecoding(slot)) {
      Codec<T>::AssignString(out, Plain(slot));
      return;
    }
    std::string text;
    AppendDecodedString(Plain(slot), slot.flags, text);
    Codec<T>::AssignString(out, text);
  }
  template <class T>
  void Bind(const IntSlot<T>& slot, T& out) {
    if (!slot.null) out = slot.value;
  }
  void Bind(const BoolSlot& slot, bool& out) {
    if (!slot.null) out = slot.value;
  }
  void Bind(const RawSlot& slot, Raw& out) {
    out.bytes.assign(s_.substr(slot.pos, slot.len));
    out.compact = slot.compact;
  }
  template <class R>
  void Bind(const RecordSlot<R>& slot, R& out) {
    if (!slot.null) Bind(slot.fields, out);
  }
  template <class R>
  void Bind(const RecordSlot<R>& slot, std::optional<R>& out) {
    if (slot.null) {
      out.reset();
      return;
    }
    if (!out) out.emplace();
    Bind(slot.fields, *out);
  }

  std::string_view s_;
};

}  // namespace direct

// Binds `text` into `out` in one scan when the direct path takes it (see the top of
// this file) and says whether it did; otherwise leaves `out` untouched.
template <Record T>
[[nodiscard]] bool TryDecodeDirect(std::string_view text, T& out) {
  if (text.size() >= Document::kMaxValues) return false;
  direct::RecordSlots<T> slots;
  direct::Parser parser(text);
  if (!parser.Top<T>(slots)) return false;
  direct::Binder(text).Bind(slots, out);
  return true;
}

// Decode(text, out, scratch) with the same result and error for every text, taking
// the direct path where it can; only the tree decode uses `scratch`.
template <Record T>
[[nodiscard]] Error DecodeDirect(std::string_view text, T& out, Document& scratch) {
  if (TryDecodeDirect(text, out)) return {};
  return Decode(text, out, scratch);
}

}  // namespace orvane::json
