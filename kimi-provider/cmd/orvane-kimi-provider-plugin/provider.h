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
// The HTTP timeout, the longest the service may stay silent, when the file sets
// none; and the most it may set (a day: anything longer is a mistake, not a wait).
inline constexpr std::int64_t kDefaultTimeoutSeconds = 300;
inline constexpr std::int64_t kMaxTimeoutSeconds = 86400;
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
  // Seconds of silence from the service that fail a stream; 0 until LoadConfig
  // fills in the default.
  std::int64_t TimeoutSeconds = 0;
  // timeout_seconds as written: taken raw so that every wrong value, a fraction
  // or a string as much as zero, gets the same text from LoadConfig.
  json::Raw TimeoutSecondsJSON{};
};
constexpr auto JsonFields(json::Type<HostConfig>) {
  return std::tuple{json::Field("api_key", &HostConfig::APIKey),
                    json::Field("base_url", &HostConfig::BaseURL),
                    json::Field("user_agent", &HostConfig::UserAgent),
                    json::Field("max_tokens_default", &HostConfig::MaxTokensDefault),
                    json::Field("auth_header", &HostConfig::AuthHeader),
                    json::Field("timeout_seconds", &HostConfig::TimeoutSecondsJSON)};
}

// <profile root>/plugins/orvane-kimi-provider, the root being $ORVANE_PROFILE_ROOT
// when set and not empty, else $HOME/.orvane (the relative .orvane when HOME is
// unset or empty): where the host looks for the plugin.
std::string PluginDir();
// PluginDir()/config.json.
std::string ConfigPath();

// The configuration file at `path` as Init uses it: decoded, the API key
// required, and the built-in values filled in for an empty BaseURL or UserAgent
// and a MaxTokensDefault of zero or less, and TimeoutSeconds from timeout_seconds
// (a whole number from 1 to kMaxTimeoutSeconds) or kDefaultTimeoutSeconds.
// BaseURL keeps its trailing "/"s.
// A missing or empty file is no error of its own; it lacks the key. Anything
// but a regular file of at most kMaxConfigBytes is a read error.
[[nodiscard]] Result<HostConfig> LoadConfig(const std::string& path);

// Decodes the configuration text read from `path` into `cfg`, with texts a person
// can act on: a syntax error names its line and column and shows the line (cut
// around the column when long, control characters escaped, the API key's value
// masked), a member of the wrong type names the member and the type wanted. Both
// begin "parse <path>: ".
[[nodiscard]] Error DecodeConfig(std::string_view text, const std::string& path, HostConfig& cfg);
// A JSON type as DecodeConfig's texts word it ("string" → "a string", "int64" →
// "a whole number"), for a fix that says what a member must be.
std::string_view JSONTypeInWords(std::string_view want);
// Sets cfg.TimeoutSeconds from the timeout_seconds member as decoded (absent or
// null: kDefaultTimeoutSeconds); any other value than a whole number from 1 to
// kMaxTimeoutSeconds is the error LoadConfig fails with.
[[nodiscard]] Error FillTimeout(HostConfig& cfg, const std::string& path);

// A member of the configuration file's top object that no setting reads, and the
// setting nearest to it by name ("" when none is near).
struct UnknownMember {
  std::string name;
  std::string nearest;
};
// The unknown members of a configuration text, matched as decoding matches them
// (exactly, then without regard to case), each name once, in the text's order.
// A text that does not parse, or whose top value is no object, has none.
std::vector<UnknownMember> UnknownConfigMembers(std::string_view json_text);
// The warning about one: `unknown member "base-url" ignored (did you mean
// "base_url"?)`, the names quoted so that any byte in them stays visible.
std::string UnknownMemberText(const UnknownMember& m);
// Init warns of this many unknown members one by one, then of the rest by count.
inline constexpr std::size_t kMaxUnknownWarnings = 16;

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
