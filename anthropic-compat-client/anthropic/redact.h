// URLs shown in texts with the password of their user information masked.
#pragma once

#include <string>
#include <string_view>

namespace orvane::anthropic {

// `url` with its password, if any, replaced by "xxxxx" and every other byte kept.
//
// The user information is found exactly where libcurl finds it: the authority
// runs from the scheme's slashes to the first "/", "?" or "#" (a backslash is an
// ordinary byte), the user information ends at the authority's first "@", and
// the password begins after its first ":". So the text shows the user, host and
// port that a request to `url` goes to. For a URL that libcurl would refuse
// because of its authority (no scheme, a bad port, a second "@") no request is
// made, and everything from the first ":" of the authority (or of the URL, when
// it has none) to the last "@" is masked, wherever a password was meant to end.
//
// Needs no library: it runs before libcurl is loaded, and for URLs that libcurl
// never accepted.
std::string RedactURL(std::string_view url);

}  // namespace orvane::anthropic
