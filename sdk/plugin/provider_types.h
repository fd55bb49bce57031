// Provider interfaces and the "orvane/provider/stream" relay.
#pragma once

#include <memory>

#include "sdk/plugin/plugin.h"

namespace orvane::mcp {
class Conn;
}

namespace orvane::plugin {

// Registers "orvane/provider/stream" on `conn` when `p` is a provider (the
// with-agent interface preferred). Does nothing for other plugins.
void RegisterProviderStream(const std::shared_ptr<mcp::Conn>& conn, const std::shared_ptr<Plugin>& p);

}  // namespace orvane::plugin
