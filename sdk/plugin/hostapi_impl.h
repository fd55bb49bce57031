// The server's HostAPI: log lines and notifications sent over the served connection.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "sdk/mcp/conn.h"
#include "sdk/plugin/plugin.h"

namespace orvane::plugin {

// One per ServeOn. Holds the connection weakly: the connection's handlers hold this
// object, and a strong reference back would keep both alive for good. Once the
// connection is gone or closed, calls are dropped. Safe from any thread.
class hostAPIImpl final : public HostAPI {
 public:
  explicit hostAPIImpl(std::weak_ptr<mcp::Conn> conn) : conn_(std::move(conn)) {}

  // Sends `method` as a notification with `value` as its params; failures are dropped.
  void EmitNotification(std::string_view method, json::Encodable value) override;
  // Sends "orvane/host/log" with {"attrs":..,"level":..,"msg":..}; failures are dropped.
  void Log(std::string_view level, std::string_view msg, std::optional<json::AnyMap> attrs) override;

 private:
  std::weak_ptr<mcp::Conn> conn_;
};

}  // namespace orvane::plugin
