// Manifest validation: the first broken rule wins.
#include "sdk/plugin/manifest.h"

#include "sdk/support/quote.h"

namespace orvane::plugin {

// Checks the fields in a fixed order and returns at the first failure, so a manifest with several
// broken rules reports one per call. The scalar fields come first, then the tools, the provider
// and the channels. It may also write to the manifest, so use the object it ran on, not an earlier
// copy.
orvane::Error Manifest::Validate() {
  if (Name.empty()) return orvane::Error("manifest.name is required");
  if (Version.empty()) return orvane::Error("manifest.version is required");
  if (Executable.empty()) return orvane::Error("manifest.executable is required");
  // Only a leading separator is refused: the host joins the path to the plugin dir.
  if (Executable.front() == '/' || Executable.front() == '\\')
    return Errorf("manifest.executable must be relative to plugin dir, got {}", Quote(Executable));
  // Filled in before the check below, so an empty value passes as "lazy"; in the other order it
  // would be refused.
  if (Activation.empty()) Activation = "lazy";
  if (Activation != "lazy" && Activation != "eager" && Activation != "sidecar")
    return Errorf("manifest.activation {} not one of lazy/eager/sidecar", Quote(Activation));
  for (std::size_t i = 0; i < Contracts.Tools.size(); ++i) {
    // The index counts from zero: a nameless second tool is reported as tools[1].
    if (Contracts.Tools[i].Name.empty()) return Errorf("manifest.contracts.tools[{}].name is required", i);
  }
  // A manifest without a provider contract passes; one that is present but lists no models does
  // not.
  if (Contracts.Provider && Contracts.Provider->Models.empty())
    return orvane::Error("manifest.contracts.provider.models cannot be empty when provider contract is set");
  for (std::size_t i = 0; i < Contracts.Channels.size(); ++i) {
    const ChannelContract& ch = Contracts.Channels[i];
    if (ch.Name.empty()) return Errorf("manifest.contracts.channels[{}].name is required", i);
    if (ch.OutboundTool.empty()) return Errorf("manifest.contracts.channels[{}].outboundTool is required", i);
  }
  return {};
}

}  // namespace orvane::plugin
