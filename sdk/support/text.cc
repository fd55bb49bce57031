// White space trimming and ASCII case-insensitive comparison.
#include "sdk/support/text.h"

#include <algorithm>

namespace orvane {

namespace {

bool IsASCIISpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The UTF-8 forms of the non-ASCII white space characters. Matching their bytes
// needs no decoding, and invalid UTF-8 never matches.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",                                               // U+0085, U+00A0
    "\xE1\x9A\x80",                                                       // U+1680
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",       // U+2000..
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
    "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",                       // ..U+200A
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",       // U+2028 U+2029 U+202F U+205F
    "\xE3\x80\x80",                                                       // U+3000
};

std::size_t WideSpacePrefix(std::string_view s) {
  for (std::string_view w : kWideSpaces) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

std::size_t WideSpaceSuffix(std::string_view s) {
  for (std::string_view w : kWideSpaces) {
    if (s.ends_with(w)) return w.size();
  }
  return 0;
}

char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s.front());
    std::size_t n = IsASCIISpace(c) ? 1 : c >= 0x80 ? WideSpacePrefix(s) : 0;
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s.back());
    std::size_t n = IsASCIISpace(c) ? 1 : c >= 0x80 ? WideSpaceSuffix(s) : 0;
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerASCII(x) == LowerASCII(y); });
}

}  // namespace orvane
