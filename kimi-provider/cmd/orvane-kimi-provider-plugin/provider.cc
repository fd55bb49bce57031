// The Kimi provider: configuration loading and the stream pipeline.
#include "kimi-provider/cmd/orvane-kimi-provider-plugin/provider.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "anthropic-compat-client/anthropic/curl_api.h"
#include "anthropic-compat-client/anthropic/http_stream.h"
#include "anthropic-compat-client/anthropic/redact.h"
#include "anthropic-compat-client/anthropic/trace.h"
#include "anthropic-compat-client/translate/translate.h"
#include "sdk/support/quote.h"

namespace orvane::kimi {

std::vector<std::string> SupportedModels() { return {kModels.begin(), kModels.end()}; }

std::string PluginDir() {
  std::string root;
  if (const char* r = std::getenv("ORVANE_PROFILE_ROOT"); r && *r) {
    root = r;
  } else {
    // No home directory gives the relative ".orvane": the host locates plugins by
    // the same rule, so the configuration is read from where the host looks.
    const char* home = std::getenv("HOME");
    root = (std::filesystem::path(home ? home : "") / ".orvane").string();
  }
  return (std::filesystem::path(root) / "plugins" / kPluginName).lexically_normal().string();
}

std::string ConfigPath() { return (std::filesystem::path(PluginDir()) / "config.json").string(); }

bool IsAuthHeader(std::string_view value) { return value.empty() || value == "authorization" || value == "x-api-key"; }

std::string ResolveModel(std::string_view model) {
  for (std::size_t i = 1; i < kModels.size(); ++i)
    if (model == kModels[i]) return std::string(kModels[0]);
  return std::string(model);
}

namespace {

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// What a special file is, for the error that refuses it.
const char* SpecialKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISSOCK(mode)) return "socket";
  return "special file";
}

// Reads a whole regular file of at most `limit` bytes; "file does not exist" is
// told apart from other failures. Anything else at the path (a named pipe that
// would block, a device that never ends) is refused instead of read.
Result<std::string> ReadWholeFile(const std::string& path, std::size_t limit) {
  // Without O_NONBLOCK, opening a named pipe waits for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    int e = errno;
    std::string text = fmt::format("open {}: {}", path, LowerFirst(std::strerror(e)));
    if (e == ENOENT) return Fail(Error(std::move(text), ErrorKind::kNotExist));
    return Fail(Error(std::move(text)));
  }
  auto fail = [&](Error err) {
    ::close(fd);
    return Fail(std::move(err));
  };
  // The descriptor, not the path: what is read is what was checked, even when
  // the path is swapped in between.
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(Errorf("stat {}: {}", path, LowerFirst(std::strerror(errno))));
  if (S_ISDIR(st.st_mode)) return fail(Errorf("read {}: is a directory", path));
  if (!S_ISREG(st.st_mode)) return fail(Errorf("read {}: not a regular file ({})", path, SpecialKind(st.st_mode)));
  if (static_cast<std::uintmax_t>(st.st_size) > limit) {
    return fail(Errorf("read {}: file too large ({} bytes, at most {})", path, st.st_size, limit));
  }
  if (int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  // One byte past the limit tells a file that grew since fstat.
  while (data.size() <= limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit + 1 - data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Errorf("read {}: {}", path, LowerFirst(std::strerror(errno))));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (data.size() > limit) return Fail(Errorf("read {}: file too large (more than {} bytes)", path, limit));
  return data;
}

// timeout_seconds as written: absent and null leave the default.
Error ParseTimeout(HostConfig& cfg, const std::string& path) {
  std::string_view raw = cfg.TimeoutSecondsJSON.view();
  if (raw.empty() || raw == "null") {
    cfg.TimeoutSeconds = kDefaultTimeoutSeconds;
    return {};
  }
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
  if (ec == std::errc() && end == raw.data() + raw.size() && n >= 1 && n <= kMaxTimeoutSeconds) {
    cfg.TimeoutSeconds = n;
    return {};
  }
  // The value as written, cut short: it may be a whole document.
  constexpr std::size_t kShown = 32;
  std::string shown(raw.substr(0, kShown));
  if (raw.size() > kShown) shown += "...";
  return Errorf("kimi: timeout_seconds {} in {} is not a whole number of seconds from 1 to {}", shown, path,
                kMaxTimeoutSeconds);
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

Result<HostConfig> LoadConfig(const std::string& path) {
  HostConfig cfg;
  auto data = ReadWholeFile(path, kMaxConfigBytes);
  if (!data) {
    if (!Is(data.error(), ErrorKind::kNotExist)) return Fail(Wrap(data.error(), "read {}", path));
  } else if (!data->empty()) {
    if (Error err = json::Decode(*data, cfg)) return Fail(Wrap(err, "parse {}", path));
  }
  if (cfg.APIKey.empty()) return Fail(Errorf("kimi: api_key missing in {}", path));
  if (!IsAuthHeader(cfg.AuthHeader))
    return Fail(
        Errorf("kimi: auth_header {} in {} is not \"authorization\" or \"x-api-key\"", Quote(cfg.AuthHeader), path));
  if (Error err = ParseTimeout(cfg, path)) return Fail(std::move(err));
  if (cfg.MaxTokensDefault <= 0) cfg.MaxTokensDefault = kDefaultMaxTokens;
  if (cfg.BaseURL.empty()) cfg.BaseURL = kDefaultBaseURL;
  if (cfg.UserAgent.empty()) cfg.UserAgent = kDefaultUserAgent;
  return cfg;
}

Error kimiPlugin::Init(const Context&, std::shared_ptr<plugin::HostAPI> host) {
  auto cfg = LoadConfig(ConfigPath());
  if (!cfg) return cfg.error();
  // The first stream should not wait for the HTTP library to load.
  anthropic::PreloadCurl();
  auto state = std::make_unique<State>();
  state->cli = anthropic::New(cfg->BaseURL, cfg->APIKey);
  anthropic::HttpOptions http;
  http.timeout = std::chrono::seconds(cfg->TimeoutSeconds);
  state->cli->HTTP = anthropic::HttpClient::Create(std::move(http));
  state->cli->UserAgent = cfg->UserAgent;
  state->cli->KeyInXAPIKey = cfg->AuthHeader == "x-api-key";
  anthropic::SetTraceLog([host](std::string_view msg) { host->Log("warn", msg, std::nullopt); });
  state->cfg = std::move(*cfg);
  const HostConfig& c = state->cfg;

  json::AnyList models;
  for (auto& m : SupportedModels()) models.emplace_back(std::move(m));
  json::AnyMap attrs{{"base", json::Any(anthropic::RedactURL(c.BaseURL))},
                     {"user_agent", json::Any(c.UserAgent)},
                     {"models", json::Any(std::move(models))},
                     {"max_tokens_default", json::Any(c.MaxTokensDefault)}};
  // Streams may already be arriving: they see the state only once it is whole.
  const State* ready = state.get();
  published_.push_back(std::move(state));
  state_.store(ready, std::memory_order_release);
  host->Log("info", "kimi provider initialized", std::move(attrs));
  return {};
}

Result<SourcePtr<canonical::TurnEvent>> kimiPlugin::Stream(const Context& ctx, const std::string& model,
                                                           const canonical::TurnRequest& request) {
  // Streams may arrive before "initialize" or after a failed one; they get an error
  // answer and the process lives on.
  const State* state = state_.load(std::memory_order_acquire);
  if (!state) return Fail(Error("kimi: provider not initialized (no successful initialize)"));
  auto req = translate::CanonicalToAnthropic(request, ResolveModel(model), state->cfg.MaxTokensDefault);
  if (!req) return Fail(req.error());
  auto events = state->cli->StreamMessages(ctx, std::move(*req));
  if (!events) return Fail(events.error());

  // Translated on demand by the relay's own thread as it takes each event, so an
  // event goes from the socket to the host without waiting on another thread. The
  // relay, and after it a drain task, take one at a time: no lock on the way.
  struct Translation {
    SourcePtr<anthropic::Event> in;
    translate::Translator tr = translate::NewTranslator();
    std::optional<anthropic::Event> ev{};  // each service event is decoded into this one record

    // One result for every way out, so the event is built where the relay gets it.
    std::optional<canonical::TurnEvent> operator()() {
      std::optional<canonical::TurnEvent> out;
      while (!out && in->TakeInto(ev)) tr.Translate(*ev, out);
      return out;
    }
    // The same events into the relay's one record.
    bool Into(std::optional<canonical::TurnEvent>& slot) {
      while (in->TakeInto(ev)) {
        if (tr.TranslateInto(*ev, slot)) return true;
      }
      return false;
    }
  };
  return MakeSerialSource<canonical::TurnEvent>(Translation{std::move(*events)});
}

}  // namespace orvane::kimi
