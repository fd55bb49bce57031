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

// The title of an HTML page (a gateway's or proxy's error page): empty for a page
// without one, nullopt when `body` is not a page.
std::optional<std::string> HtmlTitle(std::string_view body);

// " titled "<title>"" for a page with a title, else empty.
std::string TitledPart(const std::optional<std::string>& title, std::string_view secret);

struct Hint {
  std::string what;  // what went wrong, in plain words
  std::string fix;   // what to do about it
};

// What is known of the set-up when a failure is explained.
struct TurnSetup {
  std::string config_path;
  bool config_exists = true;
  std::string auth_header;  // as configured
  std::string scheme;       // of the base URL: "http", "https", or empty when unknown
  std::string proxy;        // the proxy a request goes through, empty for none
  std::string proxy_variable;
  bool in_check = false;  // --check itself explains: the fixes do not point to it
};

// A hint for a failed stream's error text; nullopt when the failure is not one
// of the known kinds.
std::optional<Hint> HintFor(std::string_view error_text, const TurnSetup& setup);
std::optional<Hint> HintFor(std::string_view error_text, std::string_view config_path);

// The chat tool's view of its set-up, read once: the configuration through the
// plugin's guarded read, only to explain failures and to mask the key.
const TurnSetup& ChatSetup();
const std::string& ChatSecret();

// An error text as the tools print it: the key masked, control bytes escaped, on
// one line, and an HTML page in a status answer told by its title and size.
std::string ShownError(std::string_view error_text, std::string_view secret);

// The chat tool's report of a failure on standard error:
// "orvane-kimi-chat: <what>: <error>", then the hint and its fix when one is known.
void ShowFailure(std::string_view what, std::string_view error_text, const char* red = "", const char* reset = "");

// The text of a stream's "[error] code: message" line, masked and escaped.
std::string ShownEventError(std::string_view code, std::string_view message);

}  // namespace orvane::chat
