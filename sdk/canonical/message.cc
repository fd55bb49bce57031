// The canonical message's decoder.
#include "sdk/canonical/message.h"

#include <utility>
#include <vector>

namespace orvane::canonical {

namespace {

struct messageWire {
  canonical::Role Role;
  detail::RawBlockList Content;
};
constexpr auto JsonFields(json::Type<messageWire>) {
  return std::tuple{json::Field("role", &messageWire::Role), json::Field("content", &messageWire::Content)};
}

}  // namespace

Error Message::DecodeJSON(const json::Value& v) {
  messageWire wire;
  if (Error err = json::DecodeValue(v, wire)) return err;
  Role = std::move(wire.Role);
  return detail::decodeBlockList(wire.Content, "message.content", Content);
}

Error Message::UnmarshalJSON(std::string_view data) {
  auto doc = json::Document::Parse(data);
  if (!doc) return doc.error();
  return DecodeJSON(doc->Root());
}

}  // namespace orvane::canonical
