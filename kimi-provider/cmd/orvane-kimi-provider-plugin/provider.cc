// The Kimi provider: configuration loading and the stream pipeline.
#include "kimi-provider/cmd/orvane-kimi-provider-plugin/provider.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "anthropic-compat-client/anthropic/curl_api.h"
#include "anthropic-compat-client/translate/translate.h"

namespace orvane::kimi {

std::vector<std::string> SupportedModels() { return {"kimi-for-coding", "kimi-code", "k2p5"}; }

std::string ConfigPath() {
  std::string root;
  if (const char* r = std::getenv("ORVANE_PROFILE_ROOT"); r && *r) {
    root = r;
  } else {
    std::string home;
    if (const char* h = std::getenv("HOME"); h && *h) {
      home = h;
    } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
      home = pw->pw_dir;
    }
    root = (std::filesystem::path(home) / ".orvane").string();
  }
  auto p = (std::filesystem::path(root) / "plugins" / kPluginName / "config.json").lexically_normal();
  return p.string();
}

std::string RedactURL(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  std::size_t start = scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

std::string ResolveModel(std::string_view model) {
  if (model == "kimi-code" || model == "k2p5") return "kimi-for-coding";
  return std::string(model);
}

namespace {

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Reads a whole file; "file does not exist" is told apart from other failures.
Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    std::string text = fmt::format("open {}: {}", path, LowerFirst(std::strerror(e)));
    if (e == ENOENT) return Fail(Error(std::move(text), ErrorKind::kNotExist));
    return Fail(Error(std::move(text)));
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(Errorf("read {}: {}", path, LowerFirst(std::strerror(e))));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

plugin::Manifest kimiPlugin::Manifest() {
  plugin::Manifest m;
  m.Name = kPluginName;
  m.Version = kPluginVersion;
  m.Activation = "lazy";
  m.Executable = kExecutable;
  m.Contracts.Provider = plugin::ProviderContract{SupportedModels()};
  return m;
}

Error kimiPlugin::Init(const Context&, std::shared_ptr<plugin::HostAPI> host) {
  host_ = std::move(host);
  const std::string path = ConfigPath();
  HostConfig cfg;
  auto data = ReadWholeFile(path);
  if (!data) {
    if (!Is(data.error(), ErrorKind::kNotExist)) return Wrapf(data.error(), "read {}: {}", path, data.error());
  } else if (!data->empty()) {
    if (Error err = json::Decode(*data, cfg)) return Wrapf(err, "parse {}: {}", path, err);
  }
  if (cfg.APIKey.empty()) return Errorf("kimi: api_key missing in {}", path);
  if (cfg.MaxTokensDefault <= 0) cfg.MaxTokensDefault = kDefaultMaxTokens;
  const std::string base = cfg.BaseURL.empty() ? std::string(kDefaultBaseURL) : cfg.BaseURL;
  const std::string agent = cfg.UserAgent.empty() ? std::string(kDefaultUserAgent) : cfg.UserAgent;
  // The first stream should not wait for the HTTP library to load.
  anthropic::PreloadCurl();
  auto cli = anthropic::New(base, cfg.APIKey);
  cli->UserAgent = agent;
  cfg_ = std::move(cfg);
  cli_ = std::move(cli);

  json::AnyList models;
  for (auto& m : SupportedModels()) models.emplace_back(std::move(m));
  host_->Log("info", "kimi provider initialized",
             json::AnyMap{{"base", json::Any(RedactURL(base))},
                          {"user_agent", json::Any(agent)},
                          {"models", json::Any(std::move(models))},
                          {"max_tokens_default", json::Any(cfg_.MaxTokensDefault)}});
  return {};
}

Result<SourcePtr<canonical::TurnEvent>> kimiPlugin::Stream(const Context& ctx, const std::string& model,
                                                           const canonical::TurnRequest& request) {
  // Streams may arrive before "initialize" or after a failed one; they get an error
  // answer and the process lives on.
  std::shared_ptr<anthropic::Client> cli = cli_;
  if (!cli) return Fail(Error("kimi: provider not initialized (no successful initialize)"));
  auto req = translate::CanonicalToAnthropic(request, ResolveModel(model), cfg_.MaxTokensDefault);
  if (!req) return Fail(req.error());
  auto events = cli->StreamMessages(ctx, std::move(*req));
  if (!events) return Fail(events.error());

  // Translated on demand by the relay's own thread as it takes each event, so an
  // event goes from the socket to the host without waiting on another thread.
  struct Translation {
    SourcePtr<anthropic::Event> in;
    translate::Translator tr = translate::NewTranslator();

    std::optional<canonical::TurnEvent> operator()() {
      for (;;) {
        std::optional<anthropic::Event> ev = in->Take();
        if (!ev) return std::nullopt;
        translate::Events out = tr.Translate(std::move(*ev));
        if (!out.empty()) return std::move(out[0]);
      }
    }
  };
  return MakePullSource<canonical::TurnEvent>(Translation{std::move(*events)});
}

}  // namespace orvane::kimi
