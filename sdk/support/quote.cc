// Quote: Go-style quoting of byte strings for error texts.
#include "sdk/support/quote.h"

#include "sdk/support/utf8.h"

namespace orvane {

namespace {

// Characters shown escaped although they are valid: controls, separators other
// than the space, format characters, private use and noncharacters.
bool IsPrintable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return false;
  if (c >= 0x2000 && c <= 0x200F) return false;
  if (c >= 0x2028 && c <= 0x202F) return false;
  if (c >= 0x205F && c <= 0x206F) return false;
  if (c == 0x3000 || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;
  if ((c & 0xFFFE) == 0xFFFE) return false;
  if (c >= 0xE0000 && c <= 0xE007F) return false;  // tag characters
  if (c >= 0xF0000) return false;
  return true;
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
