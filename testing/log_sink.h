// A host that keeps the log lines a plugin sends it, for tests of Init.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/plugin/plugin.h"
#include "sdk/support/json.h"

namespace orvane::testkit {

// Each line as "<level> <msg> <attrs as JSON, or null>".
class LogSink final : public plugin::HostAPI {
 public:
  void EmitNotification(std::string_view, json::Encodable) override {}
  void Log(std::string_view level, std::string_view msg, std::optional<json::AnyMap> attrs) override {
    lines.push_back(std::string(level) + " " + std::string(msg) + " " +
                    (attrs ? json::Marshal(*attrs).value() : std::string("null")));
  }
  std::vector<std::string> lines;
};

}  // namespace orvane::testkit
