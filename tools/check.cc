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
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "anthropic-compat-client/anthropic/client.h"
#include "anthropic-compat-client/anthropic/curl_api.h"
#include "anthropic-compat-client/anthropic/http_stream.h"
#include "anthropic-compat-client/anthropic/redact.h"
#include "sdk/plugin/manifest.h"
#include "sdk/support/file.h"
#include "sdk/support/sys.h"
#include "tools/chat_session.h"
#include "tools/hints.h"
#include "tools/no_proxy.h"
#include "tools/plugins.h"
#include "tools/terminal_text.h"
#include "tools/url.h"

namespace orvane::chat {

namespace {

namespace fs = std::filesystem;

constexpr char kPrompt[] = "Reply with the single word OK.";
constexpr int kMaxTokens = 16;
// Every wait has its bound, so --check always ends with a verdict; their sum is
// the worst case its --help states (3 minutes).
constexpr auto kInitializeTimeout = std::chrono::seconds(10);
constexpr auto kResolveTimeout = std::chrono::seconds(10);
constexpr int kConnectTimeoutMs = 10000;  // the whole TCP step, over every address
constexpr long kTlsTimeoutMs = 20000;
constexpr long kCertNamesTimeoutMs = 10000;
constexpr auto kTurnTimeout = std::chrono::seconds(60);
constexpr auto kRetryTimeout = std::chrono::seconds(30);
constexpr auto kShutdownTimeout = std::chrono::seconds(5);
constexpr auto kExitTimeout = std::chrono::seconds(5);
constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;

// Every line goes through here, so neither the key nor a control byte reaches the
// terminal, even when a service echoes it back.
class Out {
 public:
  explicit Out(bool tty) : tty_(tty) {}
  void SetSecret(std::string s) { secret_ = std::move(s); }
  const std::string& Secret() const { return secret_; }

  void Ok(const std::string& what) { Line(tty_ ? "\033[32m✓\033[0m " : "✓ ", what); }
  void Note(const std::string& what) { Line("  ", what); }
  void Warn(const std::string& what, const std::string& fix) {
    Line(tty_ ? "\033[33m!\033[0m " : "! ", what);
    if (!fix.empty()) Line("  fix: ", fix);
  }
  // A `what` of several lines (a config line shown with a caret under the fault)
  // keeps them: each is escaped on its own.
  int Fail(const std::string& what, const std::string& fix) {
    std::string_view rest = what;
    const char* mark = tty_ ? "\033[31m✗\033[0m " : "✗ ";
    for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
      Line(mark, std::string(rest.substr(0, nl)));
      mark = "  ";
    }
    Line(mark, std::string(rest));
    if (!fix.empty()) Line("  fix: ", fix);
    std::fflush(stdout);
    return 1;
  }

 private:
  void Line(const char* mark, const std::string& text) {
    std::printf("%s%s\n", mark, Visible(MaskSecret(text, secret_), false).c_str());
    std::fflush(stdout);
  }
  bool tty_;
  std::string secret_;
};

// Unset and empty variables give the same empty string, so callers treat an empty
// ORVANE_PROFILE_ROOT or proxy variable as not set.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Describes the trust store for the TLS messages. Either environment variable replaces the whole
// description; only when both are empty are libcurl's built-in paths named. It has to stay in step
// with the CA options RunCheck sets on its handle.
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
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
  for (addrinfo* a = addrs; a != nullptr; a = a->ai_next) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (result.empty()) result = std::strerror(ETIMEDOUT);
      break;
    }
    int fd = sys::SocketCloexec(a->ai_family, a->ai_socktype, a->ai_protocol, /*nonblocking=*/true);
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
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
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

// getaddrinfo has no time-out of its own: it runs on a task of its own, which is
// left to finish alone when the bound passes.
struct Resolution {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false, abandoned = false;
  int rc = 0;
  addrinfo* addrs = nullptr;
};
// getaddrinfo's result, or kResolveTimedOut.
constexpr int kResolveTimedOut = 1 << 20;
int Resolve(const std::string& host, const std::string& port, addrinfo** out) {
  auto r = std::make_shared<Resolution>();
  std::thread([r, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addrs = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &addrs);
    std::lock_guard lock(r->mu);
    if (r->abandoned) {
      if (rc == 0) ::freeaddrinfo(addrs);
      return;
    }
    r->rc = rc;
    r->addrs = addrs;
    r->done = true;
    r->cv.notify_all();
  }).detach();
  std::unique_lock lock(r->mu);
  if (!r->cv.wait_for(lock, kResolveTimeout, [&] { return r->done; })) {
    r->abandoned = true;
    return kResolveTimedOut;
  }
  *out = r->addrs;
  return r->rc;
}

bool IsLoopback(const std::string& host) {
  return host == "localhost" || host.ends_with(".localhost") || NoProxyMatches(host, "127.0.0.0/8,::1/128");
}

// The names a server's certificate is made out to, read over a probe connection
// that does not verify (only to name them; nothing is sent over it).
std::string CertificateNames(const std::string& url) {
  CURL* h = curl_easy_init();
  if (h == nullptr) return {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(h, CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kCertNamesTimeoutMs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kCertNamesTimeoutMs);
  std::string names, subject;
  if (curl_easy_perform(h) == CURLE_OK) {
    curl_certinfo* ci = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CERTINFO, &ci) == CURLE_OK && ci != nullptr && ci->num_of_certs > 0) {
      for (curl_slist* l = ci->certinfo[0]; l != nullptr; l = l->next) {
        std::string_view d = l->data;
        if (d.starts_with("X509v3 Subject Alternative Name:")) names = d.substr(d.find(':') + 1);
        if (d.starts_with("Subject:")) subject = d.substr(8);
      }
    }
  }
  curl_easy_cleanup(h);
  if (names.empty() && !subject.empty()) names = "subject " + subject;
  while (names.starts_with(' ')) names.erase(0, 1);
  return names;
}

// The manifest fields the check compares: the executable with the plugin's file name, the name and
// version with the plugin's answer to initialize.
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
// Filled from the plugin's answer to initialize. The members' names differ from the JSON keys, so
// the table below has to pair them, as with "serverInfo" and Info.
struct InitializeResult {
  std::string ProtocolVersion;
  ServerInfo Info;
};
constexpr auto JsonFields(json::Type<InitializeResult>) {
  return std::tuple{json::Field("protocolVersion", &InitializeResult::ProtocolVersion),
                    json::Field("serverInfo", &InitializeResult::Info)};
}

enum class Retry { kAccepted, kRefused, kNoAnswer };

// The minimal request once more, from this process, with the key in x-api-key.
// An accepted answer is told by its first event: the rest is not read.
Retry RetryWithXAPIKey(const std::string& base, const compat::HostConfig& cfg, const std::string& model,
                       const std::string& agent, std::string& outcome) {
  auto cli = anthropic::New(base, cfg.APIKey);
  cli->UserAgent = agent;
  cli->KeyInXAPIKey = true;
  anthropic::HttpOptions http;
  http.timeout = kRetryTimeout;
  cli->HTTP = anthropic::HttpClient::Create(http);
  anthropic::MessagesRequest req;
  req.Model = compat::ResolveModel(CurrentPlugin(), model);
  req.MaxTokens = kMaxTokens;
  anthropic::BlockList content;
  content.push_back(anthropic::BlockObject{{"text", anthropic::BlockValue(std::string(kPrompt))},
                                           {"type", anthropic::BlockValue(std::string("text"))}});
  req.Messages = std::vector<anthropic::Message>{anthropic::Message{"user", std::move(content)}};
  auto events = cli->StreamMessages(Context::Background(), std::move(req));
  if (!events) {
    outcome = events.error().Message();
    auto status = ParseStatusAnswer(outcome);
    return status && (status->status == 401 || status->status == 403) ? Retry::kRefused : Retry::kNoAnswer;
  }
  auto ev = (*events)->Take();
  if (!ev) {
    outcome = "the answer ended before its first event";
    return Retry::kNoAnswer;
  }
  if (ev->Type == "error") {
    outcome = ev->Error ? ev->Error->Type + ": " + ev->Error->Message : "error event";
    return ev->Error && ev->Error->Type == "authentication_error" ? Retry::kRefused : Retry::kNoAnswer;
  }
  return Retry::kAccepted;
}

// The packaged plugin a .deb installs, next to this program or in /usr/lib.
std::optional<std::string> PackagedPlugin() {
  std::error_code ec;
  const fs::path self = sys::ExecutablePath(ec);
  std::vector<fs::path> where;
  if (!ec)
    where.push_back(self.parent_path().parent_path() / "lib" / CurrentPlugin().name / CurrentPlugin().executable);
  where.push_back(fs::path("/usr/lib") / CurrentPlugin().name / CurrentPlugin().executable);
  for (const fs::path& p : where) {
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

// The smallest configuration that works, to show in a fix.
std::string ExampleConfig(const compat::VendorSpec& spec) {
  if (!spec.default_base_url.empty()) return "{\"api_key\": \"sk-...\"}";
  return "{\"api_key\": \"sk-...\", \"base_url\": \"https://gateway.example/anthropic\"}";
}

// A base URL to show in a fix: the built-in one, or a made-up one for a plugin
// without.
std::string ExampleBaseURL(const compat::VendorSpec& spec) {
  return spec.default_base_url.empty() ? "https://gateway.example/anthropic" : std::string(spec.default_base_url);
}

// The project's own plugin installs as the component "plugin", every other one as
// "plugin-<name>" (cmake/ProviderPlugin.cmake).
std::string InstallFix(const std::string& root) {
  const compat::VendorSpec& spec = CurrentPlugin();
  const std::string component =
      &spec == KnownPlugins().front() ? std::string("plugin") : "plugin-" + std::string(spec.name);
  return "cmake --preset release && cmake --build --preset release && cmake --install build/release --prefix " + root +
         " --component " + component;
}

}  // namespace

int RunCheck(const CheckOptions& opt) {
  Out out(opt.tty);

  // Profile root and configuration path, as the plugin computes them.
  const compat::VendorSpec& spec = CurrentPlugin();
  const std::string config_path = compat::ConfigPath(spec);
  const fs::path plugin_dir = compat::PluginDir(spec);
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
  const fs::path plugin = given ? fs::path(opt.plugin) : plugin_dir / spec.executable;
  struct stat st{};
  if (::stat(plugin.c_str(), &st) != 0) {
    const int err = errno;
    std::string fix = given ? "" : InstallFix(root);
    if (!given) {
      if (auto packaged = PackagedPlugin()) {
        fix = std::string(spec.name) + "-link (links the packaged plugin " + *packaged + " into " + root + ")";
      }
    }
    return out.Fail("plugin: " + plugin.string() + ": " + std::strerror(err), fix);
  }
  if (!S_ISREG(st.st_mode) || ::access(plugin.c_str(), X_OK) != 0) {
    return out.Fail("plugin: " + plugin.string() + " is not an executable file",
                    given || S_ISREG(st.st_mode) ? "chmod +x " + plugin.string() : InstallFix(root));
  }
  out.Ok("plugin: " + plugin.string() + (given ? " (given with --plugin)" : " (installed)"));

  const fs::path manifest_path = plugin.parent_path() / "manifest.json";
  std::optional<ManifestFile> manifest;
  std::error_code exists_ec;
  if (!fs::exists(fs::symlink_status(manifest_path, exists_ec)) && !fs::exists(manifest_path, exists_ec)) {
    if (!given) return out.Fail("manifest: " + manifest_path.string() + " is missing", InstallFix(root));
    out.Warn("manifest: none beside the plugin, so the host would not list it", "");
  } else {
    ManifestFile m;
    auto data = ReadRegularFile(manifest_path.string(), kMaxManifestBytes);
    if (!data) return out.Fail("manifest: " + data.error().Message(), InstallFix(root));
    if (Error e = json::Decode(*data, m)) {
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
                    "echo '" + ExampleConfig(spec) + "' > " + config_path + " && chmod 600 " + config_path);
  }
  // A link to a regular file is read as the plugin reads it: through the link.
  if (S_ISLNK(st.st_mode) && ::stat(config_path.c_str(), &st) != 0) {
    return out.Fail("config: " + config_path + " is a link to nothing", "point it to the real file or replace it");
  }
  if (!S_ISREG(st.st_mode)) {
    return out.Fail("config: " + config_path + " is not a regular file", "replace it with a JSON file");
  }
  compat::HostConfig cfg;
  auto text = ReadRegularFile(config_path, compat::kMaxConfigBytes);
  if (!text)
    return out.Fail("config: " + text.error().Message(), "make it a small JSON file, e.g. " + ExampleConfig(spec));
  if (Error e = compat::DecodeConfig(spec, *text, config_path, cfg)) {
    // A member of the wrong type is fixed by giving it the type wanted; the file
    // as a whole is fine.
    if (const auto* m = As<json::TypeMismatch>(e); m && !m->path.empty()) {
      return out.Fail("config: " + e.Message(), fmt::format("make {} {}", m->path, compat::JSONTypeInWords(m->want)));
    }
    return out.Fail("config: " + e.Message(), "make it one JSON object, e.g. " + ExampleConfig(spec));
  }
  const std::vector<compat::UnknownMember> unknown = compat::UnknownConfigMembers(spec, *text);
  for (std::size_t i = 0; i < unknown.size() && i < compat::kMaxUnknownWarnings; ++i) {
    out.Warn("config: " + config_path + ": " + compat::UnknownMemberText(unknown[i]),
             unknown[i].nearest.empty() ? "" : "rename it to \"" + unknown[i].nearest + "\"");
  }
  if (unknown.size() > compat::kMaxUnknownWarnings) {
    out.Warn(fmt::format("config: {}: {} more unknown members ignored", config_path,
                         unknown.size() - compat::kMaxUnknownWarnings),
             "");
  }
  out.SetSecret(cfg.APIKey);
  if (cfg.APIKey.empty()) {
    return out.Fail("config: " + config_path + " has no \"api_key\"", "add \"api_key\": \"sk-...\" to it");
  }
  if (!compat::IsAuthHeader(cfg.AuthHeader)) {
    return out.Fail("config: \"auth_header\" is \"" + cfg.AuthHeader + "\"",
                    "use \"authorization\" (the default) or \"x-api-key\"");
  }
  if (cfg.BaseURL.empty() && spec.default_base_url.empty()) {
    return out.Fail("config: " + config_path + " has no \"base_url\"",
                    "add \"base_url\": \"" + ExampleBaseURL(spec) + "\" (the endpoint's address) to it");
  }
  const std::string base = cfg.BaseURL.empty() ? std::string(spec.default_base_url) : cfg.BaseURL;
  const std::string agent = cfg.UserAgent.empty() ? std::string(spec.default_user_agent) : cfg.UserAgent;
  if (Error e = compat::FillTimeout(spec, cfg, config_path)) {
    return out.Fail("config: " + e.Message(),
                    fmt::format("make timeout_seconds a whole number of seconds from 1 to {}, "
                                "or leave it out for {}",
                                compat::kMaxTimeoutSeconds, compat::kDefaultTimeoutSeconds));
  }
  const std::int64_t timeout_seconds = cfg.TimeoutSeconds;
  out.Ok("config: " + config_path + " (api_key set; base_url " + anthropic::RedactURL(base) +
         (cfg.BaseURL.empty() ? " (built in)" : "") + "; user_agent " + agent + "; key sent as " +
         (EffectiveAuthHeader(spec, cfg) == "x-api-key" ? "x-api-key" : "Authorization: Bearer") +
         "; timeout_seconds " + std::to_string(timeout_seconds) + ")");
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    out.Warn(fmt::format("config: {} can be read by group or others (mode {:04o}), and it holds the API key",
                         config_path, st.st_mode & 07777),
             "chmod 600 " + config_path);
  }

  // The plugin's own start-up.
  Session s(Style{}, /*quiet=*/true);
  if (Error e = s.Start(plugin.string())) return out.Fail("plugin: " + e.Message(), "");
  auto finish = [&](int rc) {
    if (auto r = s.Call("shutdown", "", nullptr, kShutdownTimeout);
        !r && r.error().Message().starts_with("no answer")) {
      out.Warn(fmt::format("plugin: no answer to shutdown within {} s", kShutdownTimeout.count()), "");
    }
    if (!s.FinishWithin(kExitTimeout)) {
      out.Warn(fmt::format("plugin: it did not end within {} s of its input closing, so it was killed",
                           kExitTimeout.count()),
               "");
    }
    return rc;
  };
  auto init =
      s.Call("initialize", R"({"protocolVersion":"2024-11-05","clientInfo":{"name":"orvane-kimi-chat --check"}})",
             nullptr, kInitializeTimeout);
  if (!init) {
    if (init.error().Message().starts_with("no answer to initialize within")) {
      return finish(out.Fail(
          fmt::format("plugin: no answer to initialize within {} s: the plugin hangs at start-up",
                      kInitializeTimeout.count()),
          given ? "check the program given with --plugin: it must be the provider plugin" : InstallFix(root)));
    }
    return finish(out.Fail("plugin: initialize failed: " + init.error().Message(), ""));
  }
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
                           "set \"base_url\" in " + config_path + " to e.g. " + ExampleBaseURL(spec)));
  }
  out.Ok("base URL: requests go to " + anthropic::RedactURL(trimmed) + "/v1/messages");
  const bool in_clear = url->scheme == "http" && !IsLoopback(url->host);
  if (in_clear) {
    out.Warn("base URL: plain http, so the API key travels in clear to " + url->host,
             "use https:// in \"base_url\" of " + config_path);
  }
  if (trimmed.ends_with("/v1")) {
    out.Warn("base URL: it ends in /v1, so requests go to …/v1/v1/messages",
             "drop the /v1 from \"base_url\" in " + config_path);
  }

  auto [proxy, proxy_var] = ProxyFor(url->scheme, url->host);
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

  addrinfo* addrs = nullptr;
  if (int rc = Resolve(dial_host, dial_port, &addrs); rc != 0) {
    const std::string reason = rc == kResolveTimedOut
                                   ? fmt::format("no answer from the resolver within {} s", kResolveTimeout.count())
                                   : std::string(gai_strerror(rc));
    return finish(out.Fail("DNS: " + dial_host + ": " + reason,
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
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kTlsTimeoutMs);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kTlsTimeoutMs);
    if (std::string f = Env("SSL_CERT_FILE"); !f.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, f.c_str());
    if (std::string d = Env("SSL_CERT_DIR"); !d.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, d.c_str());
    CURLcode rc = curl_easy_perform(h);
    long connect_code = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    curl_easy_cleanup(h);
    std::string text = err[0] != '\0' ? std::string(err) : std::string(curl_easy_strerror(rc));
    if (rc != CURLE_OK) {
      if (!proxy.empty() && connect_code == 407) {
        return finish(
            out.Fail("proxy: " + anthropic::RedactURL(proxy) + " asks for a login (407): " + text,
                     "put the proxy's user and password into " + proxy_var + " (http://user:password@host:port)"));
      }
      if (!proxy.empty() && (rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_COULDNT_CONNECT ||
                             (connect_code != 0 && connect_code != 200) || text.find("proxy") != std::string::npos ||
                             text.find("CONNECT") != std::string::npos)) {
        return finish(out.Fail("proxy: " + anthropic::RedactURL(proxy) + " failed: " + text,
                               "check " + proxy_var + " (and NO_PROXY), or unset it to connect directly"));
      }
      if (rc == CURLE_OPERATION_TIMEDOUT) {
        return finish(
            out.Fail(fmt::format("TLS: no handshake with {} within {} s ({})", url->host, kTlsTimeoutMs / 1000, text),
                     "check that \"base_url\" names a TLS server, and the network path to it"));
      }
      if (rc == CURLE_PEER_FAILED_VERIFICATION && text.find("subject name") != std::string::npos) {
        const std::string held = CertificateNames(trimmed + "/v1/messages");
        return finish(out.Fail("TLS: the certificate of " + url->host + " is made out to other names" +
                                   (held.empty() ? "" : ": " + OneLine(held, 300)) + " (" + text + ")",
                               "use a name the certificate holds in \"base_url\" of " + config_path +
                                   ", or give the server a certificate for " + url->host));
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
  } else if (!in_clear) {
    out.Ok("TLS: not used (plain http base URL)");
  } else {
    out.Warn("TLS: not used (plain http base URL)", "");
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
  out.Note(fmt::format("turn: sent; waiting for the first token… (at most {} s)", kTurnTimeout.count()));
  auto r = s.Call("orvane/provider/stream", params, &answer, kTurnTimeout);
  if (!r) {
    const std::string& e = r.error().Message();
    if (e.starts_with("no answer to orvane/provider/stream within")) {
      return finish(out.Fail(
          fmt::format("turn: no whole answer within {} s, the bound --check sets itself (normal turns wait up to "
                      "timeout_seconds {} of silence)",
                      kTurnTimeout.count(), timeout_seconds),
          "the service is slow or stalled: try again later; \"timeout_seconds\" in " + config_path +
              " sets how long a normal turn waits"));
    }
    TurnSetup setup;
    setup.config_path = config_path;
    setup.auth_header = EffectiveAuthHeader(spec, cfg);
    setup.scheme = url->scheme;
    setup.proxy = proxy;
    setup.proxy_variable = proxy_var;
    setup.in_check = true;
    auto hint = HintFor(e, setup);
    auto status = ParseStatusAnswer(e);
    std::string seen;
    if (status) {
      const auto title = status->message.empty() ? HtmlTitle(status->body) : std::nullopt;
      // The service's message, else a page and its title, else the start of the body.
      seen = fmt::format("the service answered {}{}", status->status,
                         !status->message.empty() ? ": " + OneLine(status->message, 200, out.Secret())
                         : title                  ? ": an HTML page" + TitledPart(title, out.Secret())
                         : !status->body.empty()  ? ": " + OneLine(status->body, 200, out.Secret())
                                                  : "");
      if (!proxy.empty() && status->message.empty() && status->error_type.empty()) {
        seen = fmt::format("status {}, not in the service's JSON form{}", status->status,
                           title ? ", an HTML page" + TitledPart(title, out.Secret()) : "");
      }
    } else {
      seen = ShownError(e, out.Secret());
      seen = OneLine(seen, 300);
    }
    if (!hint) return finish(out.Fail("turn: " + seen, ""));
    if (status && status->status == 401 && EffectiveAuthHeader(spec, cfg) != "x-api-key") {
      out.Fail("turn: " + hint->what + " (" + seen + ")", "");
      std::string outcome;
      switch (RetryWithXAPIKey(base, cfg, opt.model, agent, outcome)) {
        case Retry::kAccepted:
          out.Ok(
              "x-api-key: the same request succeeds with the key in an x-api-key header: this gateway reads the key only there");
          return finish(out.Fail("turn: the set-up as configured does not work yet",
                                 "add \"auth_header\": \"x-api-key\" to " + config_path));
        case Retry::kRefused:
          return finish(out.Fail(
              "x-api-key: the key in an x-api-key header is refused too (" + OneLine(outcome, 200, out.Secret()) + ")",
              hint->fix));
        case Retry::kNoAnswer:
          return finish(out.Fail("x-api-key: the retry with the key in an x-api-key header got no verdict (" +
                                     OneLine(outcome, 200, out.Secret()) +
                                     "), so it is not known whether the key is wrong",
                                 "run the check again; if it persists, " + hint->fix));
      }
    }
    return finish(out.Fail("turn: " + hint->what + " (" + seen + ")", hint->fix));
  }
  if (answer.failed)
    return finish(out.Fail("turn: the stream broke off: " + OneLine(answer.error, 300, out.Secret()), ""));
  std::string usage = answer.usage
                          ? fmt::format("tokens in {}, out {}", answer.usage->InputTokens, answer.usage->OutputTokens)
                          : "no usage reported";
  out.Ok("turn: " + opt.model + " answered \"" + OneLine(answer.text, 80, out.Secret()) +
         "\" · stop: " + (answer.stop_reason.empty() ? "(none)" : answer.stop_reason) + " · " + usage);
  std::printf("check passed: a real turn went through the plugin\n");
  return finish(0);
}

}  // namespace orvane::chat
