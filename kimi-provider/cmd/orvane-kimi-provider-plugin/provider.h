// The Kimi provider: identity, configuration, and the per-stream pipeline that joins
// the Messages API client and the event translator.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "anthropic-compat-client/anthropic/client.h"
#include "sdk/canonical/turn.h"
#include "sdk/plugin/plugin.h"
#include "sdk/plugin/provider_types.h"
#include "sdk/support/chan.h"
#include "sdk/support/json.h"

namespace orvane::kimi {

inline constexpr std::int64_t kDefaultMaxTokens = 8192;
inline constexpr char kPluginName[] = "orvane-kimi-provider";
inline constexpr char kPluginVersion[] = "0.1.0";
inline constexpr char kExecutable[] = "orvane-kimi-provider-plugin";
inline constexpr char kDefaultBaseURL[] = "https://api.kimi.com/coding";
inline constexpr char kDefaultUserAgent[] = "orvane-kimi-provider/0.1.0";

// The models served, in manifest order; the last two are aliases of the first.
std::vector<std::string> SupportedModels();

// The configuration file's members; every one optional.
struct HostConfig {
  std::string APIKey;
  std::string BaseURL;
  std::string UserAgent;
  std::int64_t MaxTokensDefault = 0;
};
constexpr auto JsonFields(json::Type<HostConfig>) {
  return std::tuple{json::Field("api_key", &HostConfig::APIKey),
                    json::Field("base_url", &HostConfig::BaseURL),
                    json::Field("user_agent", &HostConfig::UserAgent),
                    json::Field("max_tokens_default", &HostConfig::MaxTokensDefault)};
}

// <profile root>/plugins/orvane-kimi-provider/config.json, the root being
// $ORVANE_PROFILE_ROOT when set and not empty, else $HOME/.orvane.
std::string ConfigPath();

// `url` with the password of its user information, if any, masked.
std::string RedactURL(std::string_view url);

// Maps the model aliases onto the model they stand for.
std::string ResolveModel(std::string_view model);

class kimiPlugin final : public plugin::ProviderPlugin {
 public:
  plugin::Manifest Manifest() override;
  Error Init(const Context& ctx, std::shared_ptr<plugin::HostAPI> host) override;
  Result<SourcePtr<canonical::TurnEvent>> Stream(const Context& ctx, const std::string& model,
                                                 const canonical::TurnRequest& request) override;

  // For tests: the HTTP client's whole-exchange timeout for streams started after Init.
  const HostConfig& Config() const { return cfg_; }

 private:
  std::shared_ptr<plugin::HostAPI> host_;
  HostConfig cfg_;
  std::shared_ptr<anthropic::Client> cli_;
};

}  // namespace orvane::kimi
