// The plugin interfaces: what a plugin object offers the server, and the host API it gets.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/plugin/manifest.h"
#include "sdk/support/context.h"
#include "sdk/support/error.h"
#include "sdk/support/json.h"

namespace orvane::plugin {

struct ContentBlock {
  std::string Type;
  std::string Text;
};
constexpr auto JsonFields(json::Type<ContentBlock>) {
  return std::tuple{json::Field("type", &ContentBlock::Type),
                    json::Field("text", &ContentBlock::Text, json::kOmitEmpty)};
}

// The result of one tool call; an absent Content is written as null.
struct ToolResult {
  std::optional<std::vector<ContentBlock>> Content;
  bool IsError = false;
};
constexpr auto JsonFields(json::Type<ToolResult>) {
  return std::tuple{json::Field("content", &ToolResult::Content),
                    json::Field("isError", &ToolResult::IsError, json::kOmitEmpty)};
}

// What the host offers a plugin. Safe to call from any thread.
class HostAPI {
 public:
  virtual ~HostAPI() = default;
  virtual void EmitNotification(std::string_view method, json::Encodable value) = 0;
  // Sends one log line to the host; never fails (a lost line is dropped silently).
  // An absent attrs map is written as null.
  virtual void Log(std::string_view level, std::string_view msg, std::optional<json::AnyMap> attrs) = 0;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  // One-time initialisation, run on the first "initialize".
  virtual orvane::Error Init(const Context& ctx, std::shared_ptr<HostAPI> host) = 0;
  virtual plugin::Manifest Manifest() = 0;
};

class ToolPlugin : public virtual Plugin {
 public:
  virtual Result<ToolResult> CallTool(const Context& ctx, std::string_view name, const json::Raw& arguments) = 0;
};

}  // namespace orvane::plugin
