// The Kimi provider: its vendor description on the shared Anthropic-compatible runtime,
// and the runtime's interface under the names this plugin's code and tests use.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "anthropic-compat-client/plugin/runtime.h"
#include "kimi-provider/cmd/orvane-kimi-provider-plugin/identity.h"

namespace orvane::kimi {

inline constexpr char kDefaultBaseURL[] = "https://api.kimi.com/coding";

inline constexpr compat::VendorSpec kSpec{
    .name = kPluginName,
    .version = kPluginVersion,
    .executable = kExecutable,
    .default_base_url = kDefaultBaseURL,
    .default_user_agent = kDefaultUserAgent,
    .models = kModels,
    .aliases = true,
    .configurable_models = false,
    .default_auth_header = "authorization",
    .trace_variable = "ORVANE_KIMI_TRACE",
    .prefix = "kimi",
};

using compat::HostConfig;
using compat::IsAuthHeader;
using compat::kDefaultMaxTokens;
using compat::kDefaultTimeoutSeconds;
using compat::kMaxConfigBytes;
using compat::kMaxTimeoutSeconds;
using compat::kMaxUnknownWarnings;
using compat::UnknownMember;
using compat::UnknownMemberText;

inline std::vector<std::string> SupportedModels() { return compat::SupportedModels(kSpec); }
inline std::string PluginDir() { return compat::PluginDir(kSpec); }
inline std::string ConfigPath() { return compat::ConfigPath(kSpec); }
[[nodiscard]] inline Result<HostConfig> LoadConfig(const std::string& path) { return compat::LoadConfig(kSpec, path); }
[[nodiscard]] inline Error DecodeConfig(std::string_view text, const std::string& path, HostConfig& cfg) {
  return compat::DecodeConfig(kSpec, text, path, cfg);
}
using compat::JSONTypeInWords;
[[nodiscard]] inline Error FillTimeout(HostConfig& cfg, const std::string& path) {
  return compat::FillTimeout(kSpec, cfg, path);
}
inline std::vector<UnknownMember> UnknownConfigMembers(std::string_view json_text) {
  return compat::UnknownConfigMembers(kSpec, json_text);
}
inline std::string ResolveModel(std::string_view model) { return compat::ResolveModel(kSpec, model); }

class kimiPlugin final : public compat::Plugin {
 public:
  kimiPlugin() : compat::Plugin(kSpec) {}
};

}  // namespace orvane::kimi
