// Provider stream relay.
#include "sdk/plugin/provider_types.h"

namespace orvane::plugin {

void RegisterProviderStream(const std::shared_ptr<mcp::Conn>&, const std::shared_ptr<Plugin>&) {}

}  // namespace orvane::plugin
