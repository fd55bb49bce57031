// The provider plugins the chat tool and --check know, chosen by --plugin-name: each
// one's vendor description gives its folder, executable, configuration rules and defaults.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "anthropic-compat-client/plugin/runtime.h"

namespace orvane::chat {

// Every known plugin, the default first.
std::span<const compat::VendorSpec* const> KnownPlugins();
// The one named `name` (its manifest name), or null.
const compat::VendorSpec* FindPlugin(std::string_view name);
// Their names, ", " between, for a usage or an error text.
std::string KnownPluginNames();

// The plugin the tool works with: the default until main sets another, which it
// does once, before anything reads it.
const compat::VendorSpec& CurrentPlugin();
void SetCurrentPlugin(const compat::VendorSpec& spec);

// auth_header as it takes effect: as configured, else "x-api-key" for a plugin
// that puts the key there by default ("" stays "" for one whose default is the
// Authorization header).
std::string EffectiveAuthHeader(const compat::VendorSpec& spec, const compat::HostConfig& cfg);

}  // namespace orvane::chat
