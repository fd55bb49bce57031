// The runtime every Anthropic-compatible provider plugin shares: the configuration
// file and its checks, the HTTP client built once at Init, the published state,
// model aliases, the per-stream pipeline from the Messages API client through the
// event translator, and the process set-up of the entry point. A plugin is a
// VendorSpec and a main() that calls Main with it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "anthropic-compat-client/anthropic/client.h"
#include "sdk/canonical/turn.h"
#include "sdk/plugin/plugin.h"
#include "sdk/plugin/provider_types.h"
#include "sdk/support/chan.h"
#include "sdk/support/json.h"

namespace orvane::compat {

// What makes one plugin itself; everything else is shared.
struct VendorSpec {
  std::string_view name;        // the plugin's folder and manifest name
  std::string_view version;
  std::string_view executable;  // the binary's file name
  // Used when the file sets no base_url; empty makes base_url required.
  std::string_view default_base_url;
  std::string_view default_user_agent;
  // Listed in the manifest. When `aliases`, the first is the one sent to the
  // service and every other one resolves to it; else a model is sent as named.
  std::span<const std::string_view> models;
  bool aliases = true;
  // Whether the file may name the models ("models", a list of strings), which
  // then replace `models` in Init's log line. The manifest, written at build
  // time, lists `models` either way.
  bool configurable_models = false;
  // "authorization" or "x-api-key": where the key goes when auth_header is unset.
  std::string_view default_auth_header = "authorization";
  std::string_view trace_variable;  // names the wire trace's file
  // Begins every error and log text: "<prefix>: api_key missing in …",
  // "<prefix> provider initialized", "<prefix> trace: …".
  std::string_view prefix;
};

inline constexpr std::int64_t kDefaultMaxTokens = 8192;
// The HTTP timeout, the longest the service may stay silent, when the file sets
// none; and the most it may set (a day: anything longer is a mistake, not a wait).
inline constexpr std::int64_t kDefaultTimeoutSeconds = 300;
inline constexpr std::int64_t kMaxTimeoutSeconds = 86400;
// A configuration file larger than this is refused unread.
inline constexpr std::size_t kMaxConfigBytes = std::size_t{1} << 20;
// Init warns of this many unknown members one by one, then of the rest by count.
inline constexpr std::size_t kMaxUnknownWarnings = 16;

// The configuration file's members; every one optional unless the vendor says so.
struct HostConfig {
  std::string APIKey;
  std::string BaseURL;
  std::string UserAgent;
  std::int64_t MaxTokensDefault = 0;
  std::string AuthHeader;  // "authorization" or "x-api-key"; empty is the vendor's default
  // Seconds of silence from the service that fail a stream; 0 until LoadConfig
  // fills in the default.
  std::int64_t TimeoutSeconds = 0;
  // timeout_seconds as written: taken raw so that every wrong value, a fraction
  // or a string as much as zero, gets the same text from LoadConfig.
  json::Raw TimeoutSecondsJSON{};
  // The models served: the vendor's, or the file's when it may name them. Filled
  // by LoadConfig; not a member of the file's object binding (see below).
  std::vector<std::string> Models;
};
constexpr auto JsonFields(json::Type<HostConfig>) {
  return std::tuple{json::Field("api_key", &HostConfig::APIKey),
                    json::Field("base_url", &HostConfig::BaseURL),
                    json::Field("user_agent", &HostConfig::UserAgent),
                    json::Field("max_tokens_default", &HostConfig::MaxTokensDefault),
                    json::Field("auth_header", &HostConfig::AuthHeader),
                    json::Field("timeout_seconds", &HostConfig::TimeoutSecondsJSON)};
}

// The vendor's models, in manifest order.
std::vector<std::string> SupportedModels(const VendorSpec& vendor);

// <profile root>/plugins/<vendor.name>, the root being $ORVANE_PROFILE_ROOT when set
// and not empty, else $HOME/.orvane (the relative .orvane when HOME is unset or
// empty): where the host looks for the plugin.
std::string PluginDir(const VendorSpec& vendor);
// PluginDir()/config.json.
std::string ConfigPath(const VendorSpec& vendor);

// The configuration file at `path` as Init uses it: decoded, the API key (and
// base_url when the vendor has no default) required, and the built-in values
// filled in for an empty BaseURL or UserAgent and a MaxTokensDefault of zero or
// less, and TimeoutSeconds from timeout_seconds (a whole number from 1 to
// kMaxTimeoutSeconds) or kDefaultTimeoutSeconds. BaseURL keeps its trailing "/"s.
// A missing or empty file is no error of its own; it lacks the key. Anything
// but a regular file of at most kMaxConfigBytes is a read error.
[[nodiscard]] Result<HostConfig> LoadConfig(const VendorSpec& vendor, const std::string& path);

// Decodes the configuration text read from `path` into `cfg`, with texts a person
// can act on: a syntax error names its line and column and shows the line (cut
// around the column when long, control characters escaped, the API key's value
// masked), a member of the wrong type names the member and the type wanted. Both
// begin "parse <path>: ". The "models" member is decoded only when the vendor
// takes it.
[[nodiscard]] Error DecodeConfig(const VendorSpec& vendor, std::string_view text, const std::string& path,
                                 HostConfig& cfg);
// A JSON type as DecodeConfig's texts word it ("string" → "a string", "int64" →
// "a whole number"), for a fix that says what a member must be.
std::string_view JSONTypeInWords(std::string_view want);
// Sets cfg.TimeoutSeconds from the timeout_seconds member as decoded (absent or
// null: kDefaultTimeoutSeconds); any other value than a whole number from 1 to
// kMaxTimeoutSeconds is the error LoadConfig fails with.
[[nodiscard]] Error FillTimeout(const VendorSpec& vendor, HostConfig& cfg, const std::string& path);

// A member of the configuration file's top object that no setting reads, and the
// setting nearest to it by name ("" when none is near).
struct UnknownMember {
  std::string name;
  std::string nearest;
};
// The unknown members of a configuration text, matched as decoding matches them
// (exactly, then without regard to case), each name once, in the text's order.
// A text that does not parse, or whose top value is no object, has none.
std::vector<UnknownMember> UnknownConfigMembers(const VendorSpec& vendor, std::string_view json_text);
// The warning about one: `unknown member "base-url" ignored (did you mean
// "base_url"?)`, the names quoted so that any byte in them stays visible.
std::string UnknownMemberText(const UnknownMember& m);

// With aliases, maps every model of vendor.models after the first onto the first;
// any other name is returned as it is.
std::string ResolveModel(const VendorSpec& vendor, std::string_view model);

// Whether `value` is a valid auth_header: empty (the default), "authorization" or
// "x-api-key".
bool IsAuthHeader(std::string_view value);

class Plugin : public plugin::ProviderPlugin {
 public:
  // `vendor` must outlive the plugin (a constant, in practice).
  explicit Plugin(const VendorSpec& vendor) : spec_(vendor) {}

  plugin::Manifest Manifest() override;
  Error Init(const Context& ctx, std::shared_ptr<plugin::HostAPI> host) override;
  Result<SourcePtr<canonical::TurnEvent>> Stream(const Context& ctx, const std::string& model,
                                                 const canonical::TurnRequest& request) override;
  // Takes the request's blocks into the translated request instead of sharing them.
  Result<SourcePtr<canonical::TurnEvent>> StreamOwned(const Context& ctx, const std::string& model,
                                                      canonical::TurnRequest&& request) override;

  // What a successful Init leaves for the streams; never changed once published.
  struct State {
    HostConfig cfg;
    std::shared_ptr<anthropic::Client> cli;
  };
  // The published state, or null before a successful Init. Safe from any thread,
  // also while Init runs: a stream sees either nothing or the whole state. It
  // stays valid as long as this object.
  const State* Initialized() const { return state_.load(std::memory_order_acquire); }

  const VendorSpec& Spec() const { return spec_; }

 private:
  const VendorSpec& spec_;
  // A plain pointer published once: libstdc++ 12's atomic shared_ptr guards its
  // pointer with a lock bit that ThreadSanitizer cannot see, so every check
  // would report a race. What Init published is kept until this object goes,
  // since a stream may still use it; only Init, which the server runs once and
  // never concurrently with itself, adds to it.
  std::vector<std::unique_ptr<const State>> published_;
  std::atomic<const State*> state_{nullptr};
};

// The whole of a plugin's main(): sets the process up for many concurrent streams
// (SIGPIPE ignored, allocator arenas and thresholds, the descriptor limit raised
// to its hard limit), serves `p` over stdin/stdout, and ends the process without
// destructors: 0 when the host closed, 1 with "<vendor.executable>: <error>" on
// stderr otherwise.
[[noreturn]] void Main(const VendorSpec& vendor, const std::shared_ptr<plugin::ProviderPlugin>& p);
// The same with the runtime's own Plugin, made after the set-up, as every
// allocation of the plugin's should be.
[[noreturn]] void Main(const VendorSpec& vendor);

}  // namespace orvane::compat
