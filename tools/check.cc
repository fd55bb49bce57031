// The steps of --check, in the order a turn meets them: profile, plugin,
// configuration, name resolution, connection, TLS, and one real turn.
#include "tools/check.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "anthropic-compat-client/anthropic/client.h"
#include "anthropic-compat-client/anthropic/redact.h"
#include "kimi-provider/cmd/orvane-kimi-provider-plugin/provider.h"
#include "sdk/plugin/manifest.h"
#include "tools/chat_session.h"
#include "tools/hints.h"

namespace orvane::chat {

namespace {

namespace fs = std::filesystem;

constexpr char kPrompt[] = "Reply with the single word OK.";
constexpr int kMaxTokens = 16;
constexpr int kConnectTimeoutMs = 10000;

// Every line goes through here, so the key cannot reach the terminal even when a
// service echoes it back.
class Out {
 public:
  explicit Out(bool tty) : tty_(tty) {}
  void SetSecret(std::string s) { secret_ = std::move(s); }

  void Ok(const std::string& what) { Line(tty_ ? "\033[32m✓\033[0m " : "✓ ", what); }
  void Warn(const std::string& what, const std::string& fix) {
    Line(tty_ ? "\033[33m!\033[0m " : "! ", what);
    if (!fix.empty()) Line("  fix: ", fix);
  }
  int Fail(const std::string& what, const std::string& fix) {
    Line(tty_ ? "\033[31m✗\033[0m " : "✗ ", what);
    if (!fix.empty()) Line("  fix: ", fix);
    std::fflush(stdout);
    return 1;
  }

 private:
  void Line(const char* mark, std::string text) {
    if (secret_.size() >= 4) {
      for (std::size_t p = 0; (p = text.find(secret_, p)) != std::string::npos; p += 3)
        text.replace(p, secret_.size(), "***");
    }
    std::printf("%s%s\n", mark, text.c_str());
    std::fflush(stdout);
  }
  bool tty_;
  std::string secret_;
};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string OneLine(std::string s, std::size_t max) {
  for (char& c : s) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  if (s.size() > max) s = s.substr(0, max) + "…";
  return s;
}

struct ParsedURL {
  std::string scheme, host, port, path;
};

std::optional<ParsedURL> ParseURL(const std::string& url, std::string& why) {
  CURLU* h = curl_url();
  if (h == nullptr) {
    why = "out of memory";
    return std::nullopt;
  }
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    why = curl_url_strerror(rc);
    curl_url_cleanup(h);
    return std::nullopt;
  }
  ParsedURL out;
  auto part = [&](CURLUPart what, std::string& into, unsigned flags) {
    char* v = nullptr;
    if (curl_url_get(h, what, &v, flags) == CURLUE_OK && v != nullptr) into = v;
    curl_free(v);
  };
  part(CURLUPART_SCHEME, out.scheme, 0);
  part(CURLUPART_HOST, out.host, 0);
  part(CURLUPART_PORT, out.port, CURLU_DEFAULT_PORT);
  part(CURLUPART_PATH, out.path, 0);
  curl_url_cleanup(h);
  if (!out.host.empty() && out.host.front() == '[') out.host = out.host.substr(1, out.host.size() - 2);
  return out;
}

// The proxy libcurl takes from the environment for this URL, and the variable
// it came from; both empty for a direct connection.
std::pair<std::string, std::string> ProxyFor(const ParsedURL& u) {
  std::string no = Env("no_proxy");
  if (no.empty()) no = Env("NO_PROXY");
  std::stringstream ss(no);
  for (std::string entry; std::getline(ss, entry, ',');) {
    while (!entry.empty() && entry.front() == ' ') entry.erase(0, 1);
    while (!entry.empty() && entry.back() == ' ') entry.pop_back();
    if (entry == "*") return {};
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (u.host == entry || (u.host.size() > entry.size() && u.host.ends_with("." + entry))) return {};
  }
  std::vector<const char*> vars;
  if (u.scheme == "https") vars = {"https_proxy", "HTTPS_PROXY"};
  if (u.scheme == "http") vars = {"http_proxy"};  // libcurl ignores HTTP_PROXY
  vars.push_back("all_proxy");
  vars.push_back("ALL_PROXY");
  for (const char* v : vars) {
    if (std::string p = Env(v); !p.empty()) return {p, v};
  }
  return {};
}

std::string CaInUse() {
  std::string file = Env("SSL_CERT_FILE"), dir = Env("SSL_CERT_DIR");
  std::string out;
  if (!file.empty()) out = "CA file " + file + " (from SSL_CERT_FILE)";
  if (!dir.empty()) out += (out.empty() ? "" : ", ") + std::string("CA folder ") + dir + " (from SSL_CERT_DIR)";
  if (!out.empty()) return out;
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  if (v->cainfo != nullptr) out = std::string("the system's CA file ") + v->cainfo;
  if (v->capath != nullptr) out += (out.empty() ? "the system's " : ", ") + std::string("CA folder ") + v->capath;
  return out.empty() ? "the TLS library's built-in CA store" : out;
}

// Connects to one of `addrs` within the time-out; the address or the last error.
bool Connect(addrinfo* addrs, std::string& result) {
  for (addrinfo* a = addrs; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      result = std::strerror(errno);
      continue;
    }
    char ip[INET6_ADDRSTRLEN] = {};
    const void* sa = a->ai_family == AF_INET
                         ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                         : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    ::inet_ntop(a->ai_family, sa, ip, sizeof ip);
    int err = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, kConnectTimeoutMs);
        socklen_t len = sizeof err;
        if (n == 0) {
          err = ETIMEDOUT;
        } else if (n < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
          err = errno;
        }
      }
    }
    ::close(fd);
    if (err == 0) {
      result = ip;
      return true;
    }
    result = std::string(ip) + ": " + std::strerror(err);
  }
  return false;
}

struct ManifestFile {
  std::string Name, Version, Executable;
};
constexpr auto JsonFields(json::Type<ManifestFile>) {
  return std::tuple{json::Field("name", &ManifestFile::Name), json::Field("version", &ManifestFile::Version),
                    json::Field("executable", &ManifestFile::Executable)};
}

struct ServerInfo {
  std::string Name, Version;
};
constexpr auto JsonFields(json::Type<ServerInfo>) {
  return std::tuple{json::Field("name", &ServerInfo::Name), json::Field("version", &ServerInfo::Version)};
}
struct InitializeResult {
  std::string ProtocolVersion;
  ServerInfo Info;
};
constexpr auto JsonFields(json::Type<InitializeResult>) {
  return std::tuple{json::Field("protocolVersion", &InitializeResult::ProtocolVersion),
                    json::Field("serverInfo", &InitializeResult::Info)};
}

// The minimal request once more, from this process, with the key in x-api-key.
bool RetryWithXAPIKey(const std::string& base, const kimi::HostConfig& cfg, const std::string& model,
                      const std::string& agent, std::string& outcome) {
  auto cli = anthropic::New(base, cfg.APIKey);
  cli->UserAgent = agent;
  cli->KeyInXAPIKey = true;
  anthropic::MessagesRequest req;
  req.Model = kimi::ResolveModel(model);
  req.MaxTokens = kMaxTokens;
  anthropic::BlockList content;
  content.push_back(anthropic::BlockObject{{"text", anthropic::BlockValue(std::string(kPrompt))},
                                           {"type", anthropic::BlockValue(std::string("text"))}});
  req.Messages = std::vector<anthropic::Message>{anthropic::Message{"user", std::move(content)}};
  auto events = cli->StreamMessages(Context::Background(), std::move(req));
  if (!events) {
    outcome = events.error().Message();
    return false;
  }
  while (auto ev = (*events)->Take()) {
    if (ev->Type == "error") {
      outcome = ev->Error ? ev->Error->Type + ": " + ev->Error->Message : "error event";
      return false;
    }
  }
  return true;
}

std::string InstallFix(const std::string& root) {
  return "cmake --preset release && cmake --build --preset release && cmake --install build/release --prefix " + root +
         " --component plugin";
}

}  // namespace

int RunCheck(const CheckOptions& opt) {
  Out out(opt.tty);

  // Profile root and configuration path, as the plugin computes them.
  const std::string config_path = kimi::ConfigPath();
  const fs::path plugin_dir = kimi::PluginDir();
  const std::string root = plugin_dir.parent_path().parent_path().string();
  if (std::string r = Env("ORVANE_PROFILE_ROOT"); !r.empty()) {
    out.Ok("profile root: " + root + " (from ORVANE_PROFILE_ROOT)");
  } else if (!Env("HOME").empty()) {
    out.Ok("profile root: " + root + " (from HOME; ORVANE_PROFILE_ROOT is not set)");
  } else {
    out.Ok("profile root: " + root + " (the relative .orvane: neither ORVANE_PROFILE_ROOT nor HOME is set)");
  }

  // The plugin and its manifest.
  const bool given = !opt.plugin.empty();
  const fs::path plugin = given ? fs::path(opt.plugin) : plugin_dir / kimi::kExecutable;
  struct stat st{};
  if (::stat(plugin.c_str(), &st) != 0) {
    return out.Fail("plugin: " + plugin.string() + ": " + std::strerror(errno), given ? "" : InstallFix(root));
  }
  if (!S_ISREG(st.st_mode) || ::access(plugin.c_str(), X_OK) != 0) {
    return out.Fail("plugin: " + plugin.string() + " is not an executable file",
                    given ? "chmod +x " + plugin.string() : InstallFix(root));
  }
  out.Ok("plugin: " + plugin.string() + (given ? " (given with --plugin)" : " (installed)"));

  const fs::path manifest_path = plugin.parent_path() / "manifest.json";
  std::optional<ManifestFile> manifest;
  if (!fs::exists(manifest_path)) {
    if (!given) return out.Fail("manifest: " + manifest_path.string() + " is missing", InstallFix(root));
    out.Warn("manifest: none beside the plugin, so the host would not list it", "");
  } else {
    ManifestFile m;
    if (Error e = json::Decode(ReadFile(manifest_path), m)) {
      return out.Fail("manifest: " + manifest_path.string() + ": " + e.Message(), InstallFix(root));
    }
    if (m.Executable != plugin.filename().string()) {
      return out.Fail("manifest: " + manifest_path.string() + " names the executable \"" + m.Executable + "\", not " +
                          plugin.filename().string(),
                      InstallFix(root));
    }
    manifest = m;
    out.Ok("manifest: " + manifest_path.string() + " (" + m.Name + " " + m.Version + ")");
  }

  // The configuration.
  if (::lstat(config_path.c_str(), &st) != 0) {
    return out.Fail("config: " + config_path + ": " + std::strerror(errno),
                    "echo '{\"api_key\": \"sk-...\"}' > " + config_path + " && chmod 600 " + config_path);
  }
  if (S_ISLNK(st.st_mode) && ::stat(config_path.c_str(), &st) != 0) {
    return out.Fail("config: " + config_path + " is a link to nothing", "point it to the real file or replace it");
  }
  if (!S_ISREG(st.st_mode)) {
    return out.Fail("config: " + config_path + " is not a regular file", "replace it with a JSON file");
  }
  kimi::HostConfig cfg;
  std::string text = ReadFile(config_path);
  if (Error e = json::Decode(text, cfg)) {
    return out.Fail("config: " + config_path + " does not parse: " + e.Message(),
                    "make it one JSON object, e.g. {\"api_key\": \"sk-...\"}");
  }
  const std::vector<kimi::UnknownMember> unknown = kimi::UnknownConfigMembers(text);
  for (std::size_t i = 0; i < unknown.size() && i < kimi::kMaxUnknownWarnings; ++i) {
    out.Warn("config: " + config_path + ": " + kimi::UnknownMemberText(unknown[i]),
             unknown[i].nearest.empty() ? "" : "rename it to \"" + unknown[i].nearest + "\"");
  }
  if (unknown.size() > kimi::kMaxUnknownWarnings) {
    out.Warn(fmt::format("config: {}: {} more unknown members ignored", config_path,
                         unknown.size() - kimi::kMaxUnknownWarnings),
             "");
  }
  out.SetSecret(cfg.APIKey);
  if (cfg.APIKey.empty()) {
    return out.Fail("config: " + config_path + " has no \"api_key\"", "add \"api_key\": \"sk-...\" to it");
  }
  if (!kimi::IsAuthHeader(cfg.AuthHeader)) {
    return out.Fail("config: \"auth_header\" is \"" + cfg.AuthHeader + "\"",
                    "use \"authorization\" (the default) or \"x-api-key\"");
  }
  const std::string base = cfg.BaseURL.empty() ? std::string(kimi::kDefaultBaseURL) : cfg.BaseURL;
  const std::string agent = cfg.UserAgent.empty() ? std::string(kimi::kDefaultUserAgent) : cfg.UserAgent;
  out.Ok("config: " + config_path + " (api_key set; base_url " + anthropic::RedactURL(base) +
         (cfg.BaseURL.empty() ? " (built in)" : "") + "; user_agent " + agent + "; key sent as " +
         (cfg.AuthHeader == "x-api-key" ? "x-api-key" : "Authorization: Bearer") + ")");
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    out.Warn(fmt::format("config: {} can be read by group or others (mode {:04o}), and it holds the API key",
                         config_path, st.st_mode & 07777),
             "chmod 600 " + config_path);
  }

  // The plugin's own start-up.
  Session s(Style{}, /*quiet=*/true);
  if (Error e = s.Start(plugin.string())) return out.Fail("plugin: " + e.Message(), "");
  auto finish = [&](int rc) {
    (void)s.Call("shutdown", "");
    s.Finish();
    return rc;
  };
  auto init =
      s.Call("initialize", R"({"protocolVersion":"2024-11-05","clientInfo":{"name":"orvane-kimi-chat --check"}})");
  if (!init) return finish(out.Fail("plugin: initialize failed: " + init.error().Message(), ""));
  InitializeResult ir;
  (void)json::Decode(*init, ir);
  if (manifest && (manifest->Name != ir.Info.Name || manifest->Version != ir.Info.Version)) {
    return finish(out.Fail("manifest: says " + manifest->Name + " " + manifest->Version + ", the plugin answers " +
                               ir.Info.Name + " " + ir.Info.Version,
                           InstallFix(root)));
  }
  out.Ok("plugin answers initialize: " + ir.Info.Name + " " + ir.Info.Version + ", protocol " + ir.ProtocolVersion +
         (manifest ? ", as its manifest says" : ""));
  (void)s.Notify("initialized");

  // The base URL and the network path to it.
  std::string trimmed = base;
  while (trimmed.ends_with('/')) trimmed.pop_back();
  std::string why;
  auto url = ParseURL(trimmed + "/v1/messages", why);
  if (!url || (url->scheme != "https" && url->scheme != "http") || url->host.empty()) {
    return finish(out.Fail("base URL: " + anthropic::RedactURL(base) + " does not parse as an http(s) URL" +
                               (why.empty() ? "" : ": " + why),
                           "set \"base_url\" in " + config_path + " to e.g. " + kimi::kDefaultBaseURL));
  }
  out.Ok("base URL: requests go to " + anthropic::RedactURL(trimmed) + "/v1/messages");
  if (trimmed.ends_with("/v1")) {
    out.Warn("base URL: it ends in /v1, so requests go to …/v1/v1/messages",
             "drop the /v1 from \"base_url\" in " + config_path);
  }

  auto [proxy, proxy_var] = ProxyFor(*url);
  std::string dial_host = url->host, dial_port = url->port;
  if (!proxy.empty()) {
    std::string pwhy;
    auto p = ParseURL(proxy.find("://") == std::string::npos ? "http://" + proxy : proxy, pwhy);
    if (!p)
      return finish(
          out.Fail("proxy: " + anthropic::RedactURL(proxy) + " (from " + proxy_var + ") does not parse: " + pwhy,
                   "fix or unset " + proxy_var));
    out.Ok("proxy: " + anthropic::RedactURL(proxy) + " (from " + proxy_var + "); the proxy resolves " + url->host);
    dial_host = p->host;
    dial_port = p->port;
  } else {
    out.Ok("proxy: none");
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addrs = nullptr;
  if (int rc = ::getaddrinfo(dial_host.c_str(), dial_port.c_str(), &hints, &addrs); rc != 0) {
    return finish(out.Fail("DNS: " + dial_host + ": " + gai_strerror(rc),
                           proxy.empty() ? "check the host name in \"base_url\" and the machine's DNS"
                                         : "check the proxy's host name in " + proxy_var));
  }
  std::string names;
  for (addrinfo* a = addrs; a != nullptr; a = a->ai_next) {
    char ip[INET6_ADDRSTRLEN] = {};
    const void* sa = a->ai_family == AF_INET
                         ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                         : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    ::inet_ntop(a->ai_family, sa, ip, sizeof ip);
    if (names.find(ip) == std::string::npos) names += (names.empty() ? "" : ", ") + std::string(ip);
  }
  out.Ok("DNS: " + dial_host + " → " + names);
  std::string connected;
  bool tcp_ok = Connect(addrs, connected);
  ::freeaddrinfo(addrs);
  if (!tcp_ok) {
    return finish(out.Fail("TCP: cannot connect to " + dial_host + " port " + dial_port + ": " + connected,
                           proxy.empty() ? "check the port in \"base_url\" and any firewall on the way"
                                         : "check that the proxy in " + proxy_var + " is running"));
  }
  out.Ok("TCP: connected to " + connected + " port " + dial_port + (proxy.empty() ? "" : " (the proxy)"));

  if (url->scheme == "https") {
    CURL* h = curl_easy_init();
    char err[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, (trimmed + "/v1/messages").c_str());
    curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 20000L);
    if (std::string f = Env("SSL_CERT_FILE"); !f.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, f.c_str());
    if (std::string d = Env("SSL_CERT_DIR"); !d.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, d.c_str());
    CURLcode rc = curl_easy_perform(h);
    long connect_code = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    curl_easy_cleanup(h);
    std::string text = err[0] != '\0' ? std::string(err) : std::string(curl_easy_strerror(rc));
    if (rc != CURLE_OK) {
      if (!proxy.empty() && (rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_COULDNT_CONNECT ||
                             (connect_code != 0 && connect_code != 200) || text.find("proxy") != std::string::npos ||
                             text.find("CONNECT") != std::string::npos)) {
        return finish(out.Fail("proxy: " + anthropic::RedactURL(proxy) + " failed: " + text,
                               "check " + proxy_var + " (and NO_PROXY), or unset it to connect directly"));
      }
      if (rc == CURLE_PEER_FAILED_VERIFICATION) {
        return finish(
            out.Fail("TLS: the certificate of " + url->host + " is not trusted (" + text + "); trusted: " + CaInUse(),
                     "set SSL_CERT_FILE (a PEM file) or SSL_CERT_DIR (a folder) to the CA that signed it"));
      }
      if (rc == CURLE_SSL_CACERT_BADFILE) {
        return finish(out.Fail("TLS: the CA certificates cannot be read (" + text + "): " + CaInUse(),
                               "point SSL_CERT_FILE or SSL_CERT_DIR to readable CA certificates, or unset them"));
      }
      return finish(out.Fail("TLS: handshake with " + url->host + " failed: " + text, ""));
    }
    out.Ok("TLS: the certificate of " + url->host + " is verified, trusting " + CaInUse());
  } else {
    out.Ok("TLS: not used (plain http base URL)");
  }

  // One real turn through the plugin: the smallest request there is.
  std::string params = R"({"stream_id":"check-1","model":)";
  json::AppendQuoted(params, opt.model);
  params += R"(,"request":{"model":)";
  json::AppendQuoted(params, opt.model);
  params += R"(,"messages":[{"role":"user","content":[{"type":"text","text":)";
  json::AppendQuoted(params, kPrompt);
  params += "}]}],\"max_tokens\":" + std::to_string(kMaxTokens) + "}}";
  Answer answer;
  auto r = s.Call("orvane/provider/stream", params, &answer);
  if (!r) {
    const std::string& e = r.error().Message();
    auto hint = HintFor(e, config_path);
    auto status = ParseStatusAnswer(e);
    std::string seen = status ? fmt::format("the service answered {}{}", status->status,
                                            status->message.empty() ? "" : ": " + OneLine(status->message, 200))
                              : OneLine(e, 300);
    if (!hint) return finish(out.Fail("turn: " + seen, ""));
    if (status && status->status == 401 && cfg.AuthHeader != "x-api-key") {
      out.Fail("turn: " + hint->what + " (" + seen + ")", "");
      std::string outcome;
      if (RetryWithXAPIKey(base, cfg, opt.model, agent, outcome)) {
        out.Ok(
            "x-api-key: the same request succeeds with the key in an x-api-key header: this gateway reads the key only there");
        return finish(out.Fail("turn: the set-up as configured does not work yet",
                               "add \"auth_header\": \"x-api-key\" to " + config_path));
      }
      return finish(out.Fail(
          "x-api-key: the key in an x-api-key header is refused too (" + OneLine(outcome, 200) + ")", hint->fix));
    }
    return finish(out.Fail("turn: " + hint->what + " (" + seen + ")", hint->fix));
  }
  if (answer.failed) return finish(out.Fail("turn: the stream broke off: " + OneLine(answer.error, 300), ""));
  std::string usage = answer.usage
                          ? fmt::format("tokens in {}, out {}", answer.usage->InputTokens, answer.usage->OutputTokens)
                          : "no usage reported";
  out.Ok("turn: " + opt.model + " answered \"" + OneLine(answer.text, 80) +
         "\" · stop: " + (answer.stop_reason.empty() ? "(none)" : answer.stop_reason) + " · " + usage);
  std::printf("check passed: a real turn went through the plugin\n");
  return finish(0);
}

}  // namespace orvane::chat
