// The Kimi provider: configuration loading and the stream pipeline.
#include "kimi-provider/cmd/orvane-kimi-provider-plugin/provider.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "anthropic-compat-client/anthropic/curl_api.h"
#include "anthropic-compat-client/anthropic/redact.h"
#include "anthropic-compat-client/anthropic/trace.h"
#include "anthropic-compat-client/translate/translate.h"
#include "sdk/support/file.h"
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
  auto data = ReadRegularFile(path, kMaxConfigBytes);
  if (!data) {
    if (!Is(data.error(), ErrorKind::kNotExist)) return Fail(Wrap(data.error(), "read {}", path));
  } else if (!data->empty()) {
    if (Error err = json::Decode(*data, cfg)) return Fail(Wrap(err, "parse {}", path));
  }
  if (cfg.APIKey.empty()) return Fail(Errorf("kimi: api_key missing in {}", path));
  if (!IsAuthHeader(cfg.AuthHeader))
    return Fail(
        Errorf("kimi: auth_header {} in {} is not \"authorization\" or \"x-api-key\"", Quote(cfg.AuthHeader), path));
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
