// Quote: Go-style quoting of byte strings for error texts.
#include "sdk/support/quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "sdk/support/utf8.h"

namespace orvane {

namespace {

#include "sdk/support/unicode_printable.inc"

// Printable as "%q" sees it: categories L, M, N, P, S and the ASCII space. Latin-1
// is decided without the table; the rest by binary search over its ranges.
bool IsPrintable(char32_t c) {
  if (c <= 0xFF) return (c >= 0x20 && c <= 0x7E) || (c >= 0xA1 && c != 0xAD);
  auto search = [c](const auto& table) {
    // The first range whose upper end is at or past c.
    const auto* it =
        std::lower_bound(std::begin(table), std::end(table), c, [](const auto& r, char32_t v) { return r[1] < v; });
    return it != std::end(table) && (*it)[0] <= c;
  };
  return c < 0x10000 ? search(kPrintable16) : search(kPrintable32);
}

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, char32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    char32_t c = utf8::Decode(s, i, len);
    if (c == utf8::kInvalid) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (IsPrintable(c)) {
          out.append(s.substr(i, len));
        } else if (c < 0x80) {
          out += "\\x";
          AppendHex(out, c, 2);
        } else if (c < 0x10000) {
          out += "\\u";
          AppendHex(out, c, 4);
        } else {
          out += "\\U";
          AppendHex(out, c, 8);
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace orvane
