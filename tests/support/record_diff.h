// The first difference between two bound records, member by member, with its path:
// what the decoding checks compare the direct and the tree decode by. Empty when
// the two are equal; a Raw differs by its bytes or its compact flag.
#pragma once

#include <cstddef>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>

#include "sdk/support/json_binding.h"

namespace orvane::testing {

namespace detail {

template <class T>
std::string Show(const T& v) {
  std::ostringstream os;
  if constexpr (std::is_same_v<T, bool>) os << (v ? "true" : "false");
  else if constexpr (std::is_integral_v<T>) os << v;
  else os << '"' << v << '"';
  return os.str();
}

}  // namespace detail

template <class T>
std::string RecordDiff(const T& a, const T& b, const std::string& path = "$") {
  if constexpr (json::Record<T>) {
    std::string diff;
    std::apply(
        [&](const auto&... f) {
          (void)((diff = RecordDiff(a.*(f.member), b.*(f.member), path + "." + std::string(f.key)), diff.empty()) &&
                 ...);
        },
        JsonFields(json::Type<T>{}));
    return diff;
  } else if constexpr (json::detail::IsOptional<T>::value) {
    if (a.has_value() != b.has_value())
      return path + ": " + (a ? "present" : "absent") + " vs " + (b ? "present" : "absent");
    return a ? RecordDiff(*a, *b, path) : std::string();
  } else if constexpr (std::is_same_v<T, json::Raw>) {
    if (a.bytes != b.bytes) return path + ": raw " + detail::Show(a.bytes) + " vs " + detail::Show(b.bytes);
    if (a.compact != b.compact)
      return path + ": compact " + detail::Show(a.compact) + " vs " + detail::Show(b.compact);
    return {};
  } else {
    if (a == b) return {};
    return path + ": " + detail::Show(a) + " vs " + detail::Show(b);
  }
}

}  // namespace orvane::testing
