// JSON binding: declarative record forms shared by decoding and encoding.
//
// A record declares its JSON form once, beside the struct, for ADL to find:
//
//   struct ToolChoice { std::string Type; std::string Name; };
//   constexpr auto JsonFields(json::Type<ToolChoice>) {
//     return std::tuple{json::Field("type", &ToolChoice::Type),
//                       json::Field("name", &ToolChoice::Name, json::kOmitEmpty)};
//   }
//
// Decoding matches members exact-first, then without regard to case; unknown members
// are ignored; a later duplicate wins; null leaves strings, numbers and booleans as
// they were, resets optionals, lists and maps, and gives Raw/Value the bytes null.
// A member of the wrong type is remembered and decoding goes on; an error returned by
// a nested custom decoder (DecodeJSON) stops decoding at once and wins.
//
// Field types: std::string, bool, integers (int64 range, integer literals only),
// double, Raw, Value (a view valid while the document lives), Any, records,
// std::optional<X>, std::vector<X>, std::map<std::string, X>, std::shared_ptr<X>
// (write only), and types with `Error DecodeJSON(const json::Value&)` and/or
// `void EncodeJSON(json::Writer&) const`.
//
// json_direct.h decodes the common shapes of a record straight from its text, with
// the same result and errors as Decode below.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "sdk/support/error.h"
#include "sdk/support/json_reader.h"
#include "sdk/support/json_scan.h"
#include "sdk/support/json_writer.h"

namespace orvane::json {

// Raw JSON: the bytes of one value, unparsed. Empty means absent; "null" is present.
struct Raw {
  std::string bytes;
  // Set by decoding when `bytes` is already valid and compact, so writing it again
  // needs no second pass. Whoever changes `bytes` afterwards must clear it.
  bool compact = false;

  Raw() = default;
  explicit Raw(std::string b) : bytes(std::move(b)) {}
  explicit Raw(std::string_view b) : bytes(b) {}
  explicit Raw(const char* b) : bytes(b) {}
  bool empty() const { return bytes.empty(); }
  std::string_view view() const { return bytes; }
  friend bool operator==(const Raw& a, const Raw& b) { return a.bytes == b.bytes; }
};

// A dynamic JSON value that owns its data (log attributes, generic objects).
struct Any;
using AnyList = std::vector<Any>;
using AnyMap = std::map<std::string, Any, std::less<>>;
struct Any {
  std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, AnyList, AnyMap, Raw> v;
  Any() : v(nullptr) {}
  Any(std::nullptr_t) : v(nullptr) {}
  Any(bool b) : v(b) {}
  Any(int i) : v(std::int64_t{i}) {}
  Any(std::int64_t i) : v(i) {}
  Any(double d) : v(d) {}
  Any(const char* s) : v(std::string(s)) {}
  Any(std::string s) : v(std::move(s)) {}
  Any(std::string_view s) : v(std::string(s)) {}
  Any(AnyList l) : v(std::move(l)) {}
  Any(AnyMap m) : v(std::move(m)) {}
  Any(Raw r) : v(std::move(r)) {}
  friend bool operator==(const Any&, const Any&) = default;
};

enum Omit : std::uint8_t { kAlways = 0, kOmitEmpty = 1 };

template <class T, class M>
struct FieldDef {
  std::string_view key;
  M T::* member;
  Omit omit;
};

template <class T, class M>
constexpr FieldDef<T, M> Field(std::string_view key, M T::* member, Omit omit = kAlways) {
  return {key, member, omit};
}

// Tag type through which ADL finds a record's JsonFields.
template <class T>
struct Type {};

template <class T>
concept Record = requires { JsonFields(Type<T>{}); };

template <class T>
concept CustomDecode = requires(T& t, const Value& v) {
  { t.DecodeJSON(v) } -> std::same_as<Error>;
};

template <class T>
concept CustomEncode = requires(const T& t, Writer& w) { t.EncodeJSON(w); };

// Further types may specialise Codec<T> with
//   static Error Read(const Value&, T&, DecodeState&);
//   static void Write(Writer&, const T&);
//   static bool IsEmpty(const T&);
template <class T>
struct Codec;

template <class T>
concept HasCodec = requires { sizeof(Codec<T>); };

// A type error from decoding carries what it is about, for callers that word it
// their own way: the member path (the fields' keys joined by '.', empty for the
// top value), the type wanted as the error names it ("string", "int64", "bool",
// "float64", "array", "object") and the kind found, with a number's literal.
struct TypeMismatch {
  std::string path;
  std::string want;
  Kind got = Kind::kNull;
  std::string number;  // empty unless `got` is a number
};

// The state of one decoding: the first remembered type error and the member path.
class DecodeState {
 public:
  void TypeError(const Value& v, std::string_view want);
  void Push(std::string_view key) {
    if (depth_ < kInlinePath) {
      inline_path_[depth_] = key;
    } else {
      deep_path_.push_back(key);
    }
    ++depth_;
  }
  void Pop() {
    --depth_;
    if (depth_ >= kInlinePath) deep_path_.pop_back();
  }
  Error TakeTypeError() { return std::move(first_); }

 private:
  // The usual paths are short: they are kept without allocating.
  static constexpr std::size_t kInlinePath = 16;
  Error first_;
  std::string_view inline_path_[kInlinePath];
  std::vector<std::string_view> deep_path_;
  std::size_t depth_ = 0;
};

// Compares `a` with the ASCII key `b` under Unicode simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class V, class C, class A>
struct IsMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

bool ParseInt64(std::string_view text, std::int64_t& out);
bool ParseDouble(std::string_view text, double& out);

template <class T>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_integral_v<T>) return "int64";
  else if constexpr (std::is_floating_point_v<T>) return "float64";
  else if constexpr (IsVector<T>::value) return "array";
  else return "object";
}

}  // namespace detail

template <class T>
Error ReadInto(const Value& v, T& out, DecodeState& st);
template <class T>
void WriteValue(Writer& w, const T& v);
template <class T>
bool IsEmptyValue(const T& v);

template <Record T>
Error ReadRecord(const Value& v, T& out, DecodeState& st) {
  if (v.IsNull()) return {};
  if (v.kind() != Kind::kObject) {
    st.TypeError(v, "object");
    return {};
  }
  static constexpr auto fields = JsonFields(Type<T>{});
  constexpr std::size_t n = std::tuple_size_v<std::remove_const_t<decltype(fields)>>;
  static constexpr auto keys =
      std::apply([](const auto&... f) { return std::array<std::string_view, n>{f.key...}; }, fields);
  std::string scratch;
  for (auto m : v.ObjectMembers()) {
    std::string_view name = m.key.StringView(scratch);
    std::size_t idx = n;
    // Unrolled over the fields, so each compare is against a key of known length and
    // bytes, which the compiler does inline.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((std::get<I>(fields).key == name ? (idx = I, true) : false) || ...);
    }(std::make_index_sequence<n>{});
    if (idx == n) {
      for (std::size_t i = 0; i < n; ++i) {
        if (EqualFold(name, keys[i])) {
          idx = i;
          break;
        }
      }
    }
    if (idx == n) continue;
    Error err;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((idx == I ? (st.Push(keys[I]), err = ReadInto(m.value, out.*(std::get<I>(fields).member), st), st.Pop(), 0)
                 : 0),
       ...);
    }(std::make_index_sequence<n>{});
    if (err) return err;
  }
  return {};
}

namespace detail {

// A record's fields, for compile-time use of their keys and omit flags.
template <class T>
inline constexpr auto kFields = JsonFields(Type<T>{});
template <class T>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<std::remove_const_t<decltype(kFields<T>)>>;
// Keys are fixed: when none needs an escape they are copied without the scan.
template <class T>
inline constexpr bool kPlainKeys = std::apply([](const auto&... f) { return (IsPlainKey(f.key) && ...); }, kFields<T>);

// `,"key":` as a fixed array; the comma is left off where the record's first member is.
template <class T, std::size_t I>
constexpr auto KeyBytes() {
  constexpr std::string_view key = std::get<I>(kFields<T>).key;
  std::array<char, key.size() + 4> a{};
  a[0] = ',';
  a[1] = '"';
  for (std::size_t k = 0; k < key.size(); ++k) a[2 + k] = key[k];
  a[key.size() + 2] = '"';
  a[key.size() + 3] = ':';
  return a;
}
template <class T, std::size_t I>
inline constexpr auto kKeyBytes = KeyBytes<T, I>();

// Whether the writer copies `s` between its quotes as it is (what AppendQuoted
// checks). A std::string's storage holds at least sixteen bytes at its data (the
// inline buffer, or a heap buffer for more than fifteen), so a short one takes one
// sixteen-byte look, the bytes past its end masked off, instead of a byte loop.
inline bool CopiedAsItIs(const std::string& s) {
  const std::size_t n = s.size();
#if defined(__SSE2__)
  if (n < 16 && s.capacity() >= 15) {
    const scan::StringMasks m = scan::ClassifyString16(s.data());
    return ((m.stop | m.escape) & ((1 << n) - 1)) == 0;
  }
#endif
  return scan::FindStringSpecial(s.data(), 0, n) == n;
}

// The longest string that a record written in one piece escapes in place: its room is
// made for the worst case, six bytes out per byte in, so a longer one goes the general
// way, which makes room block by block.
inline constexpr std::size_t kMaxOnePieceEscape = std::size_t{4} << 10;

// The usual record on the wire is a few strings and its other members left out: a
// stream event, a text delta. Such a record is written in one piece, keys as fixed
// bytes, each string copied as it is or escaped straight into the piece; false, with
// nothing written, when a member that is written is not a string or is a long string
// that needs an escape, for WriteRecord to take the general way.
template <Record T>
bool WriteStringMembers(Writer& w, const T& v) {
  constexpr std::size_t n = kFieldCount<T>;
  std::size_t size = 2;  // the braces
  // Bit I: member I needs escapes (a record of strings has few members).
  static_assert(n <= 32);
  std::uint32_t escaped = 0;
  const bool strings = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ([&] {
      constexpr auto& f = std::get<I>(kFields<T>);
      const auto& m = v.*(f.member);
      if constexpr (f.omit == kOmitEmpty) {
        if (IsEmptyValue(m)) return true;
      }
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(m)>, std::string>) {
        if (CopiedAsItIs(m)) {
          size += kKeyBytes<T, I>.size() + m.size() + 2;
          return true;
        }
        if (m.size() > kMaxOnePieceEscape) return false;
        escaped |= std::uint32_t{1} << I;
        size += kKeyBytes<T, I>.size() + StringBodyRoom(m.size()) + 2;
        return true;
      } else {
        return false;
      }
    }() && ...);
  }(std::make_index_sequence<n>{});
  if (!strings) return false;
  w.Append(size, [&](char* o) {
    char* p = o;
    *p++ = '{';
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            constexpr auto& f = std::get<I>(kFields<T>);
            const auto& m = v.*(f.member);
            if constexpr (f.omit == kOmitEmpty) {
              if (IsEmptyValue(m)) return;
            }
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(m)>, std::string>) {
              constexpr auto& key = kKeyBytes<T, I>;
              if (p == o + 1) {
                std::memcpy(p, key.data() + 1, key.size() - 1);
                p += key.size() - 1;
              } else {
                std::memcpy(p, key.data(), key.size());
                p += key.size();
              }
              *p++ = '"';
              if (escaped & (std::uint32_t{1} << I)) {
                p = WriteStringBody(p, m);
              } else {
                if (!m.empty()) std::memcpy(p, m.data(), m.size());
                p += m.size();
              }
              *p++ = '"';
            }
          }(),
          ...);
    }(std::make_index_sequence<n>{});
    *p++ = '}';
    return p;
  });
  return true;
}

// The general way: every member through its own writer.
template <Record T>
void WriteRecordMembers(Writer& w, const T& v) {
  w.BeginObject();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& m = v.*(f.member);
              if (f.omit == kOmitEmpty && IsEmptyValue(m)) return;
              if constexpr (kPlainKeys<T>) w.PlainKey(f.key);
              else w.Key(f.key);
              WriteValue(w, m);
            }(),
            ...);
      },
      kFields<T>);
  w.EndObject();
}

}  // namespace detail

template <Record T>
void WriteRecord(Writer& w, const T& v) {
  if constexpr (detail::kPlainKeys<T>) {
    if (detail::WriteStringMembers(w, v)) return;
  }
  detail::WriteRecordMembers(w, v);
}

Error ReadAny(const Value& v, Any& out, DecodeState& st);
void WriteAny(Writer& w, const Any& v);

template <class T>
Error ReadInto(const Value& v, T& out, DecodeState& st) {
  if constexpr (CustomDecode<T>) {
    return out.DecodeJSON(v);
  } else if constexpr (HasCodec<T>) {
    return Codec<T>::Read(v, out, st);
  } else if constexpr (Record<T>) {
    return ReadRecord(v, out, st);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.kind() == Kind::kString) {
      out.clear();
      v.AppendString(out);
    } else if (!v.IsNull()) {
      st.TypeError(v, "string");
    }
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.kind() == Kind::kTrue || v.kind() == Kind::kFalse) {
      out = v.kind() == Kind::kTrue;
    } else if (!v.IsNull()) {
      st.TypeError(v, "bool");
    }
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    if (v.kind() == Kind::kNumber) {
      std::int64_t i;
      if (detail::ParseInt64(v.NumberText(), i) && std::in_range<T>(i)) {
        out = static_cast<T>(i);
      } else {
        st.TypeError(v, "int64");
      }
    } else if (!v.IsNull()) {
      st.TypeError(v, "int64");
    }
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.kind() == Kind::kNumber) {
      double d;
      if (detail::ParseDouble(v.NumberText(), d)) out = static_cast<T>(d);
      else st.TypeError(v, "float64");
    } else if (!v.IsNull()) {
      st.TypeError(v, "float64");
    }
    return {};
  } else if constexpr (std::is_same_v<T, Raw>) {
    out.bytes.assign(v.Raw());
    out.compact = v.IsCompact();
    return {};
  } else if constexpr (std::is_same_v<T, Value>) {
    out = v;
    return {};
  } else if constexpr (std::is_same_v<T, Any>) {
    return ReadAny(v, out, st);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v.IsNull()) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return ReadInto(v, *out, st);
  } else if constexpr (detail::IsVector<T>::value) {
    if (v.IsNull()) {
      out.clear();
      return {};
    }
    if (v.kind() != Kind::kArray) {
      st.TypeError(v, "array");
      return {};
    }
    out.clear();
    out.reserve(v.Size());
    for (Value e : v.Items()) {
      out.emplace_back();
      if (Error err = ReadInto(e, out.back(), st)) return err;
    }
    return {};
  } else if constexpr (detail::IsMap<T>::value) {
    if (v.IsNull()) {
      out.clear();
      return {};
    }
    if (v.kind() != Kind::kObject) {
      st.TypeError(v, "object");
      return {};
    }
    out.clear();
    for (auto m : v.ObjectMembers()) {
      typename T::mapped_type val{};
      if (Error err = ReadInto(m.value, val, st)) return err;
      out.insert_or_assign(m.key.String(), std::move(val));
    }
    return {};
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON decoding");
  }
}

template <class T>
void WriteValue(Writer& w, const T& v) {
  if constexpr (CustomEncode<T>) {
    v.EncodeJSON(w);
  } else if constexpr (HasCodec<T>) {
    Codec<T>::Write(w, v);
  } else if constexpr (Record<T>) {
    WriteRecord(w, v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Int(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Raw>) {
    if (v.compact) w.RawCompact(v.bytes);
    else w.Raw(v.bytes);
  } else if constexpr (std::is_same_v<T, Value>) {
    if (v.present()) w.Raw(v.Raw());
    else w.Null();
  } else if constexpr (std::is_same_v<T, Any>) {
    WriteAny(w, v);
  } else if constexpr (detail::IsOptional<T>::value || detail::IsSharedPtr<T>::value) {
    if (v) WriteValue(w, *v);
    else w.Null();
  } else if constexpr (detail::IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) WriteValue(w, e);
    w.EndArray();
  } else if constexpr (detail::IsMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      WriteValue(w, e);
    }
    w.EndObject();
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON encoding");
  }
}

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (HasCodec<T>) {
    return Codec<T>::IsEmpty(v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Raw> || detail::IsVector<T>::value ||
                       detail::IsMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, Value>) {
    return !v.present();
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!v) return true;
    using U = typename T::value_type;
    if constexpr (detail::IsVector<U>::value || detail::IsMap<U>::value) return v->empty();
    else return false;
  } else if constexpr (detail::IsSharedPtr<T>::value) {
    return !v;
  } else {
    return false;  // records are never empty
  }
}

// Binds an already parsed value into `out`.
template <class T>
[[nodiscard]] Error DecodeValue(const Value& v, T& out) {
  DecodeState st;
  if (Error err = ReadInto(v, out, st)) return err;
  return st.TakeTypeError();
}

// Parses `text` and binds it into `out`.
template <class T>
[[nodiscard]] Error Decode(std::string_view text, T& out) {
  auto doc = Document::Parse(text);
  if (!doc) return doc.error();
  return DecodeValue(doc->Root(), out);
}

// As Decode, parsing into `scratch`, whose storage later calls reuse.
template <class T>
[[nodiscard]] Error Decode(std::string_view text, T& out, Document& scratch) {
  if (Error err = scratch.Reparse(text)) return err;
  return DecodeValue(scratch.Root(), out);
}

// Appends the JSON form of `v` to `out`. On failure `out` holds partial output.
template <class T>
[[nodiscard]] Error EncodeTo(std::string& out, const T& v) {
  Writer w(out);
  WriteValue(w, v);
  return w.error();
}

template <class T>
[[nodiscard]] Result<std::string> Marshal(const T& v) {
  std::string out;
  if (Error err = EncodeTo(out, v)) return Fail(std::move(err));
  return out;
}

// A value of any encodable type, or absent: handler results and notification params.
class Encodable {
 public:
  Encodable() = default;  // absent
  template <class T>
  static Encodable Of(T v) {
    Encodable e;
    e.impl_ = std::make_shared<Model<T>>(std::move(v));
    return e;
  }
  bool present() const { return impl_ != nullptr; }
  // Appends the value's JSON; absent writes null.
  [[nodiscard]] Error EncodeTo(std::string& out) const {
    if (!impl_) {
      out += "null";
      return {};
    }
    return impl_->Encode(out);
  }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual Error Encode(std::string& out) const = 0;
  };
  template <class T>
  struct Model final : Concept {
    explicit Model(T v) : value(std::move(v)) {}
    Error Encode(std::string& out) const override { return json::EncodeTo(out, value); }
    T value;
  };
  std::shared_ptr<const Concept> impl_;
};

}  // namespace orvane::json
