// Plain words for the failures a turn can meet: what the service's answer or the
// transport's error means, and what to change.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::chat {

// A status answer as the client reports it: "anthropic: <base> -> <status>: <body>".
struct StatusAnswer {
  int status = 0;
  std::string body;
  std::string error_type;  // "error"."type" of a JSON body, if any
  std::string message;     // "error"."message" of a JSON body, if any
};
std::optional<StatusAnswer> ParseStatusAnswer(std::string_view error_text);

struct Hint {
  std::string what;  // what went wrong, in plain words
  std::string fix;   // what to do about it
};
// A hint for a failed stream's error text; nullopt when the failure is not one
// of the known kinds. `config_path` is named in the fixes.
std::optional<Hint> HintFor(std::string_view error_text, std::string_view config_path);

}  // namespace orvane::chat
