// What the tools print of text they did not write (the service's answers and errors,
// the model's text, the plugin's log lines): secrets masked, control bytes shown
// instead of obeyed, and cuts made only after both.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::chat {

// `text` with every copy of `secret` written as "***". A secret shorter than four
// bytes is left alone: masking it would garble ordinary words.
std::string MaskSecret(std::string text, std::string_view secret);

// `text` made safe for a terminal: ESC and the other C0 controls, DEL, the C1
// controls (U+0080..U+009F) and bytes that are not UTF-8 become visible escapes
// (\e, \r, \xNN, \u009b), so no escape sequence reaches the terminal. With
// `keep_layout` newlines and tabs stand as they are (model text); without it they
// are escaped too.
std::string Visible(std::string_view text, bool keep_layout);

// One line of at most `max` characters (code points) of `text`: the secret masked
// first, newlines, carriage returns and tabs turned to spaces, the rest made
// Visible, then cut with "…" on a character boundary.
std::string OneLine(std::string_view text, std::size_t max, std::string_view secret = {});

}  // namespace orvane::chat
