// A URL split into the parts the tools look at, by libcurl's own parser, so the
// tools see the URL as the transfer will.
#pragma once

#include <optional>
#include <string>

namespace orvane::chat {

struct ParsedURL {
  std::string scheme, host, port, path;  // host without an IPv6 address's brackets
};

// `url` split; nullopt with libcurl's reason in `why` when it does not parse.
std::optional<ParsedURL> ParseURL(const std::string& url, std::string& why);

}  // namespace orvane::chat
