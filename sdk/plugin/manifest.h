// The plugin manifest: the plugin's description of itself, and its validation.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sdk/support/error.h"
#include "sdk/support/json.h"

namespace orvane::plugin {

// "lazy", "eager" or "sidecar"; empty stands for "lazy".
using Activation = std::string;

// Describes a plugin's manifest as nested plain structs, each paired with a JsonFields overload
// that ties its members to their JSON keys. A Manifest holds one Contracts, which groups the
// tools, the optional provider and the channels. The structs enforce nothing themselves: the rules
// live in Validate, which has to run before the values are relied on. ServeOn does that, then
// copies the tool list into its "tools/list" answer.
struct ToolContract {
  std::string Name;
  std::string Description;
  // Carried as raw JSON; Validate does not look inside it.
  json::Raw InputSchema;
};
constexpr auto JsonFields(json::Type<ToolContract>) {
  return std::tuple{json::Field("name", &ToolContract::Name), json::Field("description", &ToolContract::Description),
                    json::Field("inputSchema", &ToolContract::InputSchema, json::kOmitEmpty)};
}

struct ProviderContract {
  std::vector<std::string> Models;
};
constexpr auto JsonFields(json::Type<ProviderContract>) {
  return std::tuple{json::Field("models", &ProviderContract::Models)};
}

struct ChannelContract {
  std::string Name;
  std::string OutboundTool;
};
constexpr auto JsonFields(json::Type<ChannelContract>) {
  return std::tuple{json::Field("name", &ChannelContract::Name),
                    json::Field("outboundTool", &ChannelContract::OutboundTool)};
}

struct Contracts {
  std::vector<ToolContract> Tools;
  // Optional, so that no provider (accepted) stays distinct from a provider with an empty model
  // list (refused by Validate).
  std::optional<ProviderContract> Provider;
  std::vector<ChannelContract> Channels;
  // Validate puts no rule on these.
  std::vector<std::string> PreservedKeywords;
};
constexpr auto JsonFields(json::Type<Contracts>) {
  return std::tuple{json::Field("tools", &Contracts::Tools, json::kOmitEmpty),
                    json::Field("provider", &Contracts::Provider, json::kOmitEmpty),
                    json::Field("channels", &Contracts::Channels, json::kOmitEmpty),
                    json::Field("preservedKeywords", &Contracts::PreservedKeywords, json::kOmitEmpty)};
}

struct Manifest {
  std::string Name;
  std::string Version;
  // The type is qualified because the member has the same name.
  plugin::Activation Activation;
  std::string Executable;
  plugin::Contracts Contracts;

  // The first rule the manifest breaks, or success; fills in an empty activation.
  [[nodiscard]] orvane::Error Validate();
};
constexpr auto JsonFields(json::Type<Manifest>) {
  return std::tuple{json::Field("name", &Manifest::Name), json::Field("version", &Manifest::Version),
                    json::Field("activation", &Manifest::Activation), json::Field("executable", &Manifest::Executable),
                    json::Field("contracts", &Manifest::Contracts)};
}

}  // namespace orvane::plugin
