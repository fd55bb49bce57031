// The known provider plugins, from their vendor descriptions.
#include "tools/plugins.h"

#include "anthropic-provider/cmd/orvane-anthropic-provider-plugin/provider.h"
#include "kimi-provider/cmd/orvane-kimi-provider-plugin/provider.h"

namespace orvane::chat {

namespace {

// Holds a fixed table of vendor descriptions and a pointer to the one in use. Lookup by name and
// the joined name list both walk the table in order, and its first entry is the starting choice,
// so reordering the table changes the default.
constexpr const compat::VendorSpec* kPlugins[] = {&kimi::kSpec, &anthropic_provider::kSpec};
const compat::VendorSpec* g_current = kPlugins[0];

}  // namespace

std::span<const compat::VendorSpec* const> KnownPlugins() { return kPlugins; }

const compat::VendorSpec* FindPlugin(std::string_view name) {
  for (const compat::VendorSpec* spec : kPlugins)
    if (spec->name == name) return spec;
  return nullptr;
}

std::string KnownPluginNames() {
  std::string out;
  for (const compat::VendorSpec* spec : kPlugins) {
    if (!out.empty()) out += ", ";
    out += spec->name;
  }
  return out;
}

const compat::VendorSpec& CurrentPlugin() { return *g_current; }
// Stores the address, not a copy, so spec must outlive every later CurrentPlugin call.
void SetCurrentPlugin(const compat::VendorSpec& spec) { g_current = &spec; }

std::string EffectiveAuthHeader(const compat::VendorSpec& spec, const compat::HostConfig& cfg) {
  if (!cfg.AuthHeader.empty() || spec.default_auth_header != "x-api-key") return cfg.AuthHeader;
  return "x-api-key";
}

}  // namespace orvane::chat
