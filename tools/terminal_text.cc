// Masking and escaping of text the tools show but did not write.
#include "tools/terminal_text.h"

#include <fmt/format.h>

#include "sdk/support/utf8.h"

namespace orvane::chat {

// Turns foreign text into something fit to print in up to three steps: mask a secret, escape
// control and broken bytes, then cut to length. OneLine runs them in that order, because escaping
// or cutting first could alter or split the secret so that the search no longer finds it.
std::string MaskSecret(std::string text, std::string_view secret) {
  if (secret.size() < 4) return text;
  // Resumes after the three stars, so a replacement is not searched again.
  for (std::size_t p = 0; (p = text.find(secret, p)) != std::string::npos; p += 3)
    text.replace(p, secret.size(), "***");
  return text;
}

std::string Visible(std::string_view text, bool keep_layout) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const char32_t cp = utf8::Decode(text, i, len);
    if (cp == utf8::kInvalid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
    } else if (cp == '\n' || cp == '\t') {
      if (keep_layout) {
        out += static_cast<char>(cp);
      } else {
        out += cp == '\n' ? "\\n" : "\\t";
      }
    } else if (cp == 0x1b) {
      out += "\\e";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x20 || cp == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    } else if (cp >= 0x80 && cp <= 0x9f) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string OneLine(std::string_view text, std::size_t max, std::string_view secret) {
  std::string s = MaskSecret(std::string(text), secret);
  // Must precede Visible, which would otherwise write a newline as a backslash and an n.
  for (char& c : s) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  s = Visible(s, false);
  std::size_t chars = 0, i = 0;
  while (i < s.size() && chars < max) {
    std::size_t len = 1;
    utf8::Decode(s, i, len);  // Visible left only valid UTF-8
    i += len;
    ++chars;
  }
  // With max 3, "abcd" becomes "abc…" while "abc" stays whole.
  if (i < s.size()) {
    s.resize(i);
    s += "…";
  }
  return s;
}

}  // namespace orvane::chat
