// The canonical message: who spoke and the blocks of what was said.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "sdk/canonical/block.h"
#include "sdk/support/error.h"
#include "sdk/support/json.h"

namespace orvane::canonical {

// Who spoke; decoding accepts any string.
using Role = std::string;
inline constexpr char kRoleUser[] = "user";
inline constexpr char kRoleAssistant[] = "assistant";

struct Message {
  canonical::Role Role{};
  // Always present after decoding (empty when the member was absent or null), so it
  // is written as [] rather than null.
  BlockList Content{};

  // Decodes one JSON value; a failing block is named "message.content[%d]: %w".
  [[nodiscard]] Error DecodeJSON(const json::Value& v);
  [[nodiscard]] Error UnmarshalJSON(std::string_view data);
};
constexpr auto JsonFields(json::Type<Message>) {
  return std::tuple{json::Field("role", &Message::Role), json::Field("content", &Message::Content)};
}

}  // namespace orvane::canonical
