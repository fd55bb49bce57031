// Small text helpers shared by the protocol readers: trimming white space and
// comparing names without regard to ASCII case.
#pragma once

#include <string_view>

namespace orvane {

// `s` without the white space at both of its ends, Unicode white space included:
// \t \n \v \f \r and space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000. Bytes that are not valid UTF-8 are not white space.
// Frame header names and values and event-stream data lines are trimmed with it.
std::string_view TrimSpace(std::string_view s);

// Whether `a` and `b` are the same once ASCII letters are compared without regard to
// case; every other byte must match exactly. For protocol names such as HTTP header
// names; JSON member names are matched with json::EqualFold, which folds Unicode.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace orvane
