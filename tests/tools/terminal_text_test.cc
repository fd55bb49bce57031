// What the tools print of text they did not write: masked, escaped, then cut.
#include "tools/terminal_text.h"

#include <gtest/gtest.h>

namespace orvane::chat {
namespace {

TEST(TerminalText, ControlBytesAreShownNotObeyed) {
  struct Case {
    const char* name;
    std::string in;
    bool keep_layout;
    std::string want;
  } cases[] = {
      {"plain text stands", "héllo, wörld ✓", false, "héllo, wörld ✓"},
      {"window title (OSC 0)", "\x1b]0;pwned\x07", false, "\\e]0;pwned\\x07"},
      {"clipboard (OSC 52)", "\x1b]52;c;ZWNobw==\x1b\\", false, "\\e]52;c;ZWNobw==\\e\\"},
      {"colour (CSI)", "\x1b[32m✓ check passed\x1b[0m", false, "\\e[32m✓ check passed\\e[0m"},
      {"carriage return redraws the line", "bad\r✓ ok", true, "bad\\r✓ ok"},
      {"DEL and backspace", "a\x7f\x08z", true, "a\\x7f\\x08z"},
      {"C1 CSI (U+009B)",
       "a\xc2\x9b"
       "2Jz",
       false, "a\\u009b2Jz"},
      {"invalid UTF-8", "a\xff\xc3z", false, "a\\xff\\xc3z"},
      {"layout kept for model text", "line 1\n\tline 2", true, "line 1\n\tline 2"},
      {"layout escaped in one-line text", "line 1\n\tline 2", false, "line 1\\n\\tline 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Visible(c.in, c.keep_layout), c.want);
  }
}

TEST(TerminalText, TheSecretIsMaskedEverywhereBeforeTheCut) {
  const std::string key = "sk-0123456789abcdef0123456789abcdef";
  EXPECT_EQ(MaskSecret("a " + key + " b " + key, key), "a *** b ***");
  EXPECT_EQ(MaskSecret("abc", "ab"), "abc");  // too short to mask safely
  // The key near the cut: masking after cutting would show all but its end.
  const std::string echoed = std::string(190, 'x') + key + " tail";
  const std::string line = OneLine(echoed, 200, key);
  EXPECT_EQ(line.find("sk-0123"), std::string::npos) << line;
  EXPECT_EQ(line, std::string(190, 'x') + "*** tail");
}

TEST(TerminalText, OneLineCutsOnCharacterBoundaries) {
  EXPECT_EQ(OneLine("a\nb\tc\rd", 80), "a b c d");
  EXPECT_EQ(OneLine("ééééé", 3), "ééé…");
  EXPECT_EQ(OneLine("abc", 3), "abc");
  EXPECT_EQ(OneLine("\x1b[2J", 3), "\\e[…");  // the escape's own text counts, and is cut
}

}  // namespace
}  // namespace orvane::chat
