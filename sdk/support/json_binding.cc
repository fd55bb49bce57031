// JSON binding: decoding state, case-insensitive member matching, number parsing
// and the dynamic Any value.
#include "sdk/support/json_binding.h"

#include <algorithm>
#include <charconv>

// libc++ has no from_chars for double yet: there the C library parses, in the "C"
// locale so that '.' is the decimal point whatever the process's locale is.
#if !defined(__cpp_lib_to_chars)
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>
#if defined(__APPLE__) || defined(__FreeBSD__)
#include <xlocale.h>
#endif
#endif

#include "sdk/support/json_scan.h"
#include "sdk/support/utf8.h"

namespace orvane::json {

using scan::IsDigit;

void DecodeState::TypeError(const Value& v, std::string_view want) {
  if (first_) return;
  std::string what(KindName(v.kind()));
  if (v.kind() == Kind::kNumber) {
    what += " ";
    what += v.NumberText();
  }
  TypeMismatch found{{}, std::string(want), v.kind(), {}};
  if (v.kind() == Kind::kNumber) found.number = v.NumberText();
  if (depth_ == 0) {
    first_ = Error::WithPayload(fmt::format("json: cannot unmarshal {} into value of type {}", what, want),
                                std::move(found));
    return;
  }
  std::string path;
  for (std::size_t i = 0; i < depth_; ++i) {
    if (i > 0) path.push_back('.');
    path.append(i < kInlinePath ? inline_path_[i] : deep_path_[i - kInlinePath]);
  }
  found.path = path;
  first_ = Error::WithPayload(fmt::format("json: cannot unmarshal {} into field {} of type {}", what, path, want),
                              std::move(found));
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

#if defined(__cpp_lib_to_chars)
using std::from_chars;
#else
// from_chars's contract for a JSON number's text: the whole text or a stop short
// of it, result_out_of_range (and out untouched) when the value overflows or
// underflows to zero.
std::from_chars_result from_chars(const char* first, const char* last, double& out) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  // from_chars takes no leading space, '+' or hex prefix; strtod would.
  const char* p = first;
  if (p != last && *p == '-') ++p;
  if (p == last || !(IsDigit(*p) || *p == '.') || (last - p > 1 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))) {
    return {first, std::errc::invalid_argument};
  }
  const std::string text(first, last);
  char* end = nullptr;
  errno = 0;
  const double v = strtod_l(text.c_str(), &end, c_locale);
  const char* ptr = first + (end - text.c_str());
  if (end == text.c_str()) return {first, std::errc::invalid_argument};
  if (errno == ERANGE && (v == 0 || std::isinf(v))) return {ptr, std::errc::result_out_of_range};
  out = v;
  return {ptr, std::errc()};
}
#endif

}  // namespace

bool ParseDouble(std::string_view t, double& out) {
  auto r = from_chars(t.data(), t.data() + t.size(), out);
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
