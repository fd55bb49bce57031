// The known failures of a turn, told apart by the error texts of the client.
#include "tools/hints.h"

#include <charconv>

#include "sdk/support/json.h"

namespace orvane::chat {

namespace {

// The inner object of an error answer, {"error": {"type": ..., "message": ...}}; the struct below
// is the outer one.
struct ErrorBodyJSON {
  std::string Type;
  std::string Message;
};
constexpr auto JsonFields(json::Type<ErrorBodyJSON>) {
  return std::tuple{json::Field("type", &ErrorBodyJSON::Type), json::Field("message", &ErrorBodyJSON::Message)};
}
struct ErrorAnswerJSON {
  // Optional, so that a body which is valid JSON but has no "error" can be told from one with an
  // empty error.
  std::optional<ErrorBodyJSON> Error;
};
constexpr auto JsonFields(json::Type<ErrorAnswerJSON>) {
  return std::tuple{json::Field("error", &ErrorAnswerJSON::Error)};
}

bool Contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

std::optional<StatusAnswer> ParseStatusAnswer(std::string_view text) {
  // The base URL may hold " -> " itself; the status is the last such mark
  // followed by three digits and ": " before the body.
  std::size_t at = text.find("anthropic: ");
  if (at == std::string_view::npos) return std::nullopt;
  // Marks are tried from left to right, starting after "anthropic: ", and one that fails the test
  // below is passed over.
  for (std::size_t pos = text.find(" -> ", at); pos != std::string_view::npos; pos = text.find(" -> ", pos + 1)) {
    std::string_view rest = text.substr(pos + 4);
    int code = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
    // In "... -> 401: {...}" the number takes exactly three characters and ": " follows, so the
    // body starts at offset 5 of `rest`. A mark inside a URL fails one of these tests.
    if (ec != std::errc() || p - rest.data() != 3 ||
        !std::string_view(p, rest.data() + rest.size() - p).starts_with(": "))
      continue;
    StatusAnswer a;
    a.status = code;
    a.body = std::string(rest.substr(5));
    ErrorAnswerJSON body;
    // Decode's error converts to false on success. A body that is not JSON, such as an HTML page,
    // still returns the status and raw body, with type and message left empty.
    if (!json::Decode(a.body, body) && body.Error) {
      a.error_type = body.Error->Type;
      a.message = body.Error->Message;
    }
    return a;
  }
  return std::nullopt;
}

std::optional<Hint> HintFor(std::string_view text, std::string_view config_path) {
  const std::string cfg(config_path);
  // Once a status is found it alone decides, and the text tests below are not reached. A 400 whose
  // body happens to mention a proxy therefore gets no hint instead of a wrong one.
  if (auto a = ParseStatusAnswer(text)) {
    switch (a->status) {
      case 401:
        return Hint{"the service refused the API key (401): the key is wrong or revoked",
                    "put a valid key into \"api_key\" of " + cfg};
      case 403:
        // The raw body is searched too, since error_type is empty when the body could not be
        // decoded.
        if (a->error_type == "access_terminated_error" || Contains(a->body, "access_terminated_error")) {
          return Hint{
              "the service accepts only some clients (403 access_terminated_error)",
              "set \"user_agent\" in " + cfg +
                  " to the client your account is meant for (README: \"When the service refuses the client\")"};
        }
        return Hint{"the service refused access (403): the key may not be allowed to use this model or endpoint",
                    "check the key's rights with the service, or see \"user_agent\" in the README"};
      case 404:
        return Hint{"the base URL's path is wrong (404): it must be the Anthropic-compatible base, without /v1",
                    "set \"base_url\" in " + cfg + " to the base only (requests go to <base_url>/v1/messages)"};
      case 429: return Hint{"rate limit or quota reached (429)", "wait and try again, or check the account's quota"};
      default:
        // 503 lands here and gets a hint; other codes without a case, such as 400, return none,
        // and the caller shows the error text itself.
        if (a->status >= 500) {
          return Hint{"the service failed on its side (" + std::to_string(a->status) + ")",
                      "try again later; nothing in the set-up needs to change"};
        }
        return std::nullopt;
    }
  }
  // Tested before the proxy, so a text that mentions both counts as a certificate problem.
  if (Contains(text, "SSL certificate problem") || Contains(text, "certificate verify failed") ||
      Contains(text, "SSL peer certificate")) {
    return Hint{
        "the service's TLS certificate is not trusted",
        "set SSL_CERT_FILE (a PEM file) or SSL_CERT_DIR (a folder of CA certificates) to the CA that signed it"};
  }
  // Matching is case-sensitive, hence both spellings.
  if (Contains(text, "proxy") || Contains(text, "Proxy") || Contains(text, "CONNECT tunnel failed")) {
    return Hint{"the proxy failed",
                "check https_proxy/HTTPS_PROXY/ALL_PROXY (and NO_PROXY), or unset them to connect directly"};
  }
  return std::nullopt;
}

}  // namespace orvane::chat
