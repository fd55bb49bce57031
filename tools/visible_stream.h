// Streamed model text made safe for a terminal piece by piece: a piece may end
// inside a UTF-8 sequence, whose bytes then wait for the next piece instead of
// being shown as broken bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "tools/terminal_text.h"

namespace orvane::chat {

class VisibleStream {
 public:
  // What to show of `piece`: Visible (layout kept) up to the last whole character.
  std::string Take(std::string_view piece) {
    std::string s = std::move(carry_);
    carry_.clear();
    s += piece;
    const std::size_t tail = IncompleteTail(s);
    carry_.assign(s, s.size() - tail, tail);
    s.resize(s.size() - tail);
    return Visible(s, true);
  }

  // At the end of a block: what is held back, shown as the broken bytes it is.
  std::string Flush() {
    std::string s = Visible(carry_, true);
    carry_.clear();
    return s;
  }

  void Clear() { carry_.clear(); }

 private:
  // How many bytes at the end of `s` start a UTF-8 sequence that has not ended.
  static std::size_t IncompleteTail(std::string_view s) {
    for (std::size_t i = 1; i <= std::min<std::size_t>(3, s.size()); ++i) {
      const auto c = static_cast<unsigned char>(s[s.size() - i]);
      if ((c & 0xc0) == 0x80) continue;
      const std::size_t need = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
      return need > i ? i : 0;
    }
    return 0;
  }

  std::string carry_;
};

}  // namespace orvane::chat
