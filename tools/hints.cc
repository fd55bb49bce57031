// The known failures of a turn, told apart by the error texts of the client.
#include "tools/hints.h"

#include <charconv>
#include <cstdio>

#include "anthropic-compat-client/anthropic/redact.h"
#include "sdk/support/file.h"
#include "sdk/support/json.h"
#include "tools/no_proxy.h"
#include "tools/plugins.h"
#include "tools/terminal_text.h"
#include "tools/url.h"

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

bool ContainsFold(std::string_view hay, std::string_view needle) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && lower(hay[i + k]) == lower(needle[k])) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

// The service's own error answers are JSON {"type":"error","error":{...}}; a
// proxy's refusal is not.
bool FromTheService(const StatusAnswer& a) { return !a.error_type.empty() || !a.message.empty(); }

// How to run the check for the plugin in use (the default one needs no name).
std::string RunCheckText() {
  if (&CurrentPlugin() == KnownPlugins().front()) return "run `orvane-kimi-chat --check`";
  return "run `orvane-kimi-chat --plugin-name " + std::string(CurrentPlugin().name) + " --check`";
}

std::string Fix(const TurnSetup& s, std::string fix) {
  if (s.in_check) return fix;
  return fix + "; then " + RunCheckText();
}

std::string& Secret() {
  static std::string secret;
  return secret;
}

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

std::optional<std::string> HtmlTitle(std::string_view body) {
  std::size_t i = 0;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\n' || body[i] == '\r' || body[i] == '\t')) ++i;
  if (i >= body.size() || body[i] != '<') return std::nullopt;
  const std::string_view head = body.substr(0, 64 * 1024);
  if (!ContainsFold(head.substr(0, 512), "<html") && !ContainsFold(head.substr(0, 512), "<!doctype html"))
    return std::nullopt;
  std::string lower(head);
  for (char& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  const std::size_t tag = lower.find("<title");
  const std::size_t open = tag == std::string::npos ? tag : lower.find('>', tag);
  std::string title;
  if (open != std::string::npos) {
    std::size_t close = lower.find("</title", open);
    if (close != std::string::npos) title = std::string(head.substr(open + 1, close - open - 1));
  }
  while (!title.empty() && (title.back() == ' ' || title.back() == '\n' || title.back() == '\r')) title.pop_back();
  while (!title.empty() && (title.front() == ' ' || title.front() == '\n' || title.front() == '\r')) title.erase(0, 1);
  return title;
}

std::string TitledPart(const std::optional<std::string>& title, std::string_view secret) {
  if (!title || title->empty()) return {};
  return " titled \"" + OneLine(*title, 100, secret) + "\"";
}

std::optional<Hint> HintFor(std::string_view text, std::string_view config_path) {
  TurnSetup s;
  s.config_path = std::string(config_path);
  s.in_check = true;
  return HintFor(text, s);
}

std::optional<Hint> HintFor(std::string_view text, const TurnSetup& s) {
  const std::string& cfg = s.config_path;
  const std::string proxy = s.proxy.empty() ? "" : OneLine(anthropic::RedactURL(s.proxy), 200);
  if (!s.config_exists && Contains(text, "api_key missing in")) {
    return Hint{
        "there is no configuration: " + cfg + " does not exist",
        Fix(s, "echo '" +
                   std::string(CurrentPlugin().default_base_url.empty()
                                   ? R"({"api_key": "sk-...", "base_url": "https://gateway.example/anthropic"})"
                                   : R"({"api_key": "sk-..."})") +
                   "' > " + cfg + " && chmod 600 " + cfg)};
  }
  if (auto a = ParseStatusAnswer(text)) {
    if (a->status == 407) {
      return Hint{"the proxy " + proxy + " asks for a login (407), before anything reaches the service",
                  Fix(s, "put the proxy's user and password into " +
                             (s.proxy_variable.empty() ? std::string("the proxy variable") : s.proxy_variable) +
                             " (http://user:password@host:port)")};
    }
    if (!s.proxy.empty() && !FromTheService(*a) && (a->status == 403 || a->status == 502 || a->status == 503)) {
      auto title = HtmlTitle(a->body);
      return Hint{"the proxy " + proxy + " answered " + std::to_string(a->status) + " itself" +
                      (title && !title->empty() ? " (\"" + OneLine(*title, 80) + "\")" : "") +
                      ": the request did not reach the service, so the key is not the cause",
                  Fix(s, "check the proxy's rules for the service's host, or exempt it in NO_PROXY")};
    }
    switch (a->status) {
      case 401:
        if (s.in_check || s.auth_header == "x-api-key") {
          return Hint{"the service refused the API key (401): the key is wrong or revoked",
                      Fix(s, "put a valid key into \"api_key\" of " + cfg)};
        }
        return Hint{"the service refused the API key (401): the key is wrong or revoked",
                    "put a valid key into \"api_key\" of " + cfg +
                        "; if the key is right, the gateway may read it only from x-api-key: " + RunCheckText()};
      case 403:
        if (a->error_type == "access_terminated_error" || Contains(a->body, "access_terminated_error")) {
          return Hint{
              "the service accepts only some clients (403 access_terminated_error)",
              Fix(s,
                  "set \"user_agent\" in " + cfg +
                      " to the client your account is meant for (README: \"When the service refuses the client\")")};
        }
        return Hint{"the service refused access (403): the key may not be allowed to use this model or endpoint",
                    Fix(s, "check the key's rights with the service, or see \"user_agent\" in the README")};
      case 404:
        return Hint{
            "the base URL's path is wrong (404): it must be the Anthropic-compatible base, without /v1",
            Fix(s, "set \"base_url\" in " + cfg + " to the base only (requests go to <base_url>/v1/messages)")};
      case 429:
        return Hint{"rate limit or quota reached (429)", Fix(s, "wait and try again, or check the account's quota")};
      default:
        if (a->status >= 500) {
          return Hint{"the service failed on its side (" + std::to_string(a->status) + ")",
                      Fix(s, "try again later; nothing in the set-up needs to change")};
        }
        return std::nullopt;
    }
  }
  if (Contains(text, "subject name") && (Contains(text, "does not match") || Contains(text, "matches target host"))) {
    return Hint{"the service's TLS certificate is not made out to the host name in \"base_url\"",
                s.in_check ? "use a name the certificate holds in \"base_url\" of " + cfg
                           : "use a name the certificate holds in \"base_url\" of " + cfg + "; " + RunCheckText() +
                                 " to see the names it holds"};
  }
  if (Contains(text, "SSL certificate problem") || Contains(text, "certificate verify failed") ||
      Contains(text, "SSL peer certificate")) {
    return Hint{"the service's TLS certificate is not trusted",
                Fix(s,
                    "set SSL_CERT_FILE (a PEM file) or SSL_CERT_DIR (a folder of CA certificates) to the CA that "
                    "signed it")};
  }
  if (Contains(text, "proxy") || Contains(text, "Proxy") || Contains(text, "CONNECT tunnel failed")) {
    return Hint{"the proxy failed",
                Fix(s, "check https_proxy/HTTPS_PROXY/ALL_PROXY (and NO_PROXY), or unset them to connect directly")};
  }
  if (s.scheme == "http" && (Contains(text, "Empty reply from server") || Contains(text, "Recv failure") ||
                             Contains(text, "HTTP/0.9") || Contains(text, "Connection reset"))) {
    return Hint{"the server did not answer plain HTTP: it may speak only TLS (did you mean https://?)",
                Fix(s, "write \"base_url\" in " + cfg + " with https://")};
  }
  const bool refused = Contains(text, "Couldn't connect to server") || Contains(text, "Connection refused");
  if (refused && !s.proxy.empty()) {
    return Hint{"the proxy " + proxy + " does not accept connections (connection refused)",
                Fix(s, "check that the proxy in " + s.proxy_variable +
                           " is running, or unset it (or exempt the host in NO_PROXY) to connect directly")};
  }
  if (refused) {
    return Hint{"nothing accepts connections at the base URL's host and port (connection refused)",
                Fix(s, "check the host and port in \"base_url\" of " + cfg + ", and that the service is up")};
  }
  if (ContainsFold(text, "timed out") || Contains(text, "Timeout was reached")) {
    return Hint{"the service did not answer in time",
                Fix(s, "check the network path to the service; \"timeout_seconds\" in " + cfg +
                           " sets how long a silent service is waited for")};
  }
  return std::nullopt;
}

const TurnSetup& ChatSetup() {
  static const TurnSetup setup = [] {
    TurnSetup s;
    s.config_path = compat::ConfigPath(CurrentPlugin());
    compat::HostConfig cfg;
    auto data = ReadRegularFile(s.config_path, compat::kMaxConfigBytes);
    if (!data) {
      s.config_exists = !Is(data.error(), ErrorKind::kNotExist);
    } else if (json::Decode(*data, cfg)) {
      cfg = {};  // the plugin reports a broken file itself
    }
    s.auth_header = EffectiveAuthHeader(CurrentPlugin(), cfg);
    const std::string base = cfg.BaseURL.empty() ? std::string(CurrentPlugin().default_base_url) : cfg.BaseURL;
    std::string why;
    if (auto url = ParseURL(base, why)) {
      s.scheme = url->scheme;
      const std::string& host = url->host;
      ProxyChoice p = ProxyFor(s.scheme, host);
      s.proxy = p.proxy;
      s.proxy_variable = p.variable;
    }
    Secret() = cfg.APIKey;
    return s;
  }();
  return setup;
}

const std::string& ChatSecret() {
  (void)ChatSetup();
  return Secret();
}

std::string ShownError(std::string_view text, std::string_view secret) {
  std::string t(text);
  if (auto a = ParseStatusAnswer(text)) {
    if (auto title = HtmlTitle(a->body)) {
      t.resize(t.size() - a->body.size());
      t += "an HTML page of " + std::to_string(a->body.size()) + " bytes" + TitledPart(title, secret);
    }
  }
  return OneLine(t, 2000, secret);
}

void ShowFailure(std::string_view what, std::string_view text, const char* red, const char* reset) {
  const TurnSetup& s = ChatSetup();
  std::fprintf(stderr, "%sorvane-kimi-chat: %.*s: %s%s\n", red, static_cast<int>(what.size()), what.data(),
               ShownError(text, ChatSecret()).c_str(), reset);
  if (auto hint = HintFor(text, s)) {
    std::fprintf(stderr, "orvane-kimi-chat: %s\norvane-kimi-chat: fix: %s\n",
                 Visible(MaskSecret(hint->what, ChatSecret()), false).c_str(),
                 Visible(MaskSecret(hint->fix, ChatSecret()), false).c_str());
  }
}

std::string ShownEventError(std::string_view code, std::string_view message) {
  std::string t(code);
  t += ": ";
  t += message;
  return OneLine(t, 2000, ChatSecret());
}

}  // namespace orvane::chat
