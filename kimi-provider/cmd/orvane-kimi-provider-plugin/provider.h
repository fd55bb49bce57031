// The Kimi provider: identity, configuration, and the per-stream pipeline that joins
// the Messages API client and the event translator.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "anthropic-compat-client/anthropic/client.h"
#include "kimi-provider/cmd/orvane-kimi-provider-plugin/identity.h"
#include "sdk/canonical/turn.h"
#include "sdk/plugin/plugin.h"
#include "sdk/plugin/provider_types.h"
#include "sdk/support/chan.h"
#include "sdk/support/json.h"

namespace orvane::kimi {

inline constexpr std::int64_t kDefaultMaxTokens = 8192;
inline constexpr char kDefaultBaseURL[] = "https://api.kimi.com/coding";
// A configuration file larger than this is refused unread.
inline constexpr std::size_t kMaxConfigBytes = std::size_t{1} << 20;

// The models served (kModels), in manifest order.
std::vector<std::string> SupportedModels();

// The configuration file's members; every one optional.
struct HostConfig {
  std::string APIKey;
  std::string BaseURL;
  std::string UserAgent;
  std::int64_t MaxTokensDefault = 0;
  std::string AuthHeader;  // "authorization" (also when empty) or "x-api-key"
  std::int64_t TimeoutSeconds = 0;
};
constexpr auto JsonFields(json::Type<HostConfig>) {
  return std::tuple{json::Field("api_key", &HostConfig::APIKey),
                    json::Field("base_url", &HostConfig::BaseURL),
                    json::Field("user_agent", &HostConfig::UserAgent),
                    json::Field("max_tokens_default", &HostConfig::MaxTokensDefault),
                    json::Field("auth_header", &HostConfig::AuthHeader),
                    json::Field("timeout_seconds", &HostConfig::TimeoutSeconds)};
}

// <profile root>/plugins/orvane-kimi-provider, the root being $ORVANE_PROFILE_ROOT
// when set and not empty, else $HOME/.orvane (the relative .orvane when HOME is
// unset or empty): where the host looks for the plugin.
std::string PluginDir();
// PluginDir()/config.json.
std::string ConfigPath();

// The configuration file at `path` as Init uses it: decoded, the API key
// required, and the built-in values filled in for an empty BaseURL or UserAgent
// and a MaxTokensDefault of zero or less. BaseURL keeps its trailing "/"s.
// A missing or empty file is no error of its own; it lacks the key. Anything
// but a regular file of at most kMaxConfigBytes is a read error.
[[nodiscard]] Result<HostConfig> LoadConfig(const std::string& path);

// Maps the model aliases (every model of kModels after the first) onto the first;
// any other name is returned as it is.
std::string ResolveModel(std::string_view model);

// Whether `value` is a valid auth_header: empty (the default), "authorization" or
// "x-api-key".
bool IsAuthHeader(std::string_view value);

class kimiPlugin final : public plugin::ProviderPlugin {
 public:
  plugin::Manifest Manifest() override;
  Error Init(const Context& ctx, std::shared_ptr<plugin::HostAPI> host) override;
  Result<SourcePtr<canonical::TurnEvent>> Stream(const Context& ctx, const std::string& model,
                                                 const canonical::TurnRequest& request) override;

  // What a successful Init leaves for the streams; never changed once published.
  struct State {
    HostConfig cfg;
    std::shared_ptr<anthropic::Client> cli;
  };
  // The published state, or null before a successful Init. Safe from any thread,
  // also while Init runs: a stream sees either nothing or the whole state. It
  // stays valid as long as this object.
  const State* Initialized() const { return state_.load(std::memory_order_acquire); }

 private:
  // A plain pointer published once: libstdc++ 12's atomic shared_ptr guards its
  // pointer with a lock bit that ThreadSanitizer cannot see, so every check
  // would report a race. What Init published is kept until this object goes,
  // since a stream may still use it; only Init, which the server runs once and
  // never concurrently with itself, adds to it.
  std::vector<std::unique_ptr<const State>> published_;
  std::atomic<const State*> state_{nullptr};
};

}  // namespace orvane::kimi
