// The provider for any Anthropic-compatible endpoint or gateway: the shared runtime
// with no built-in service. The configuration names the base URL (required) and
// may name the models; the key goes in x-api-key unless auth_header says otherwise.
#pragma once

#include "anthropic-compat-client/plugin/runtime.h"
#include "anthropic-provider/cmd/orvane-anthropic-provider-plugin/identity.h"

namespace orvane::anthropic_provider {

inline constexpr compat::VendorSpec kSpec{
    .name = kPluginName,
    .version = kPluginVersion,
    .executable = kExecutable,
    .default_base_url = "",
    .default_user_agent = kDefaultUserAgent,
    .models = kModels,
    .aliases = false,
    .configurable_models = true,
    .default_auth_header = "x-api-key",
    .trace_variable = "ORVANE_ANTHROPIC_TRACE",
    .prefix = "anthropic",
};

}  // namespace orvane::anthropic_provider
