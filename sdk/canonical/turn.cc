// The turn request's decoder.
#include "sdk/canonical/turn.h"

#include <utility>

namespace orvane::canonical {

namespace {

// The request as read off the wire: messages go through their own decoder here,
// the system blocks are taken one by one afterwards.
struct turnRequestWire {
  std::string Model;
  // Raw views, so that decodeBlockList can pick each block's variant and put the failing index in
  // the error text.
  std::vector<json::Value> System;
  std::optional<std::vector<Message>> Messages;
  std::optional<std::vector<ToolDef>> Tools;
  std::int64_t MaxTokens = 0;
  double Temperature = 0;
  std::optional<ThinkingConfig> Thinking;
  std::optional<std::vector<std::string>> StopSequences;
  std::optional<canonical::ToolChoice> ToolChoice;
};
// These names must match the ones TurnRequest is written with, or a request would not read back as
// it was sent.
constexpr auto JsonFields(json::Type<turnRequestWire>) {
  return std::tuple{json::Field("model", &turnRequestWire::Model),
                    json::Field("system", &turnRequestWire::System),
                    json::Field("messages", &turnRequestWire::Messages),
                    json::Field("tools", &turnRequestWire::Tools),
                    json::Field("max_tokens", &turnRequestWire::MaxTokens),
                    json::Field("temperature", &turnRequestWire::Temperature),
                    json::Field("thinking", &turnRequestWire::Thinking),
                    json::Field("stop_sequences", &turnRequestWire::StopSequences),
                    json::Field("tool_choice", &turnRequestWire::ToolChoice)};
}

}  // namespace

Error TurnRequest::DecodeJSON(const json::Value& v) {
  turnRequestWire wire;
  // A fault in any member other than a system block returns here, before a single field of the
  // request has been assigned.
  if (Error err = json::DecodeValue(v, wire)) return err;
  Model = std::move(wire.Model);
  Messages = std::move(wire.Messages);
  Tools = std::move(wire.Tools);
  MaxTokens = wire.MaxTokens;
  Temperature = wire.Temperature;
  Thinking = wire.Thinking;
  StopSequences = std::move(wire.StopSequences);
  ToolChoice = std::move(wire.ToolChoice);
  // Runs last, when the other fields are already replaced. If the third element is bad, the error
  // starts with "turn_request.system[2]: " and System keeps the two blocks before it, so callers
  // must not use the request after an error.
  return detail::decodeBlockList(std::move(wire.System), "turn_request.system", System);
}

Error TurnRequest::UnmarshalJSON(std::string_view data) {
  auto doc = json::Document::Parse(data);
  if (!doc) return doc.error();
  return DecodeJSON(doc->Root());
}

}  // namespace orvane::canonical
