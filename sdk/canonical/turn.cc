// The turn request's decoder.
#include "sdk/canonical/turn.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace orvane::canonical {

namespace {

// The request as read off the wire: messages go through their own decoder here,
// the system blocks are taken one by one afterwards.
struct turnRequestWire {
  std::string Model;
  detail::RawBlockList System;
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

// The member `key` of an object as the decoder picks it: the exact name first, else
// the last that differs in letter case only; absent when none.
json::Value MemberFold(const json::Value& obj, std::string_view key) {
  if (!obj.present() || obj.kind() != json::Kind::kObject) return {};
  if (json::Value exact = obj.Find(key); exact.present()) return exact;
  json::Value found;
  std::string scratch;
  for (const auto& m : obj.ObjectMembers()) {
    if (json::EqualFold(m.key.StringView(scratch), key)) found = m.value;
  }
  return found;
}

// The content blocks a turn's tree holds: the system list, each message's content
// and every tool result's content, nested to any depth (walked with a heap stack).
std::size_t CountBlocks(const json::Value& turn) {
  std::vector<json::Value> lists;
  auto push_list = [&lists](const json::Value& list) {
    if (list.present() && list.kind() == json::Kind::kArray) lists.push_back(list);
  };
  push_list(MemberFold(turn, "system"));
  if (json::Value messages = MemberFold(turn, "messages");
      messages.present() && messages.kind() == json::Kind::kArray) {
    for (const json::Value& m : messages.Items()) push_list(MemberFold(m, "content"));
  }
  std::size_t blocks = 0;
  std::string scratch;
  while (!lists.empty()) {
    const json::Value list = lists.back();
    lists.pop_back();
    for (const json::Value& b : list.Items()) {
      ++blocks;
      json::Value type = MemberFold(b, "type");
      if (type.present() && type.kind() == json::Kind::kString && type.StringView(scratch) == kBlockToolResult) {
        push_list(MemberFold(b, "content"));
      }
    }
  }
  return blocks;
}

}  // namespace

Error TurnRequest::DecodeJSON(const json::Value& v) {
  // Each decoded block costs a few hundred bytes here and again in the request made
  // of it, whatever its JSON held: a turn of tiny blocks would take twenty times its
  // frame. A real turn has far more bytes per block than this bound asks for.
  if (v.present()) {
    const std::size_t allowed = std::max(kMaxDenseBlocks, v.Raw().size() / kMinBytesPerBlock);
    // Each block is a value of the tree, so a tree of no more values than that holds
    // no more blocks either: the usual turn is not walked for the count.
    const std::size_t blocks = v.ValueCount() > allowed ? CountBlocks(v) : 0;
    if (blocks > allowed) {
      return Errorf("turn_request: {} content blocks in {} bytes, more than one per {} bytes", blocks, v.Raw().size(),
                    kMinBytesPerBlock);
    }
  }
  // The blocks of the turn in one arena, in chunks of a sixteenth of the turn's JSON
  // (a conversation of texts takes about an eighth for its blocks, their texts apart).
  detail::BlockArenaScope arena(v.present() ? v.Raw().size() / 16 : 0);
  turnRequestWire wire;
  if (Error err = json::DecodeValue(v, wire)) return err;
  Model = std::move(wire.Model);
  Messages = std::move(wire.Messages);
  Tools = std::move(wire.Tools);
  MaxTokens = wire.MaxTokens;
  Temperature = wire.Temperature;
  Thinking = wire.Thinking;
  StopSequences = std::move(wire.StopSequences);
  ToolChoice = std::move(wire.ToolChoice);
  return detail::decodeBlockList(wire.System, "turn_request.system", System);
}

Error TurnRequest::UnmarshalJSON(std::string_view data) {
  auto doc = json::Document::Parse(data);
  if (!doc) return doc.error();
  return DecodeJSON(doc->Root());
}

}  // namespace orvane::canonical
