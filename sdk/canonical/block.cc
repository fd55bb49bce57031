// Content blocks: variant choice by "type", and the tool result's own decoder.
#include "sdk/canonical/block.h"

#include <utility>

#include "sdk/support/quote.h"

namespace orvane::canonical {

namespace {

// Reads only "type", so the variant can be chosen before the block is decoded.
struct blockProbe {
  canonical::BlockType Type;
};
constexpr auto JsonFields(json::Type<blockProbe>) {
  return std::tuple{json::Field("type", &blockProbe::Type)};
}

// The tool result as read off the wire: content elements stay undecoded views
// until the block rules take them one by one.
struct toolResultWire {
  canonical::BlockType Type;
  std::string ToolUseID;
  std::vector<json::Value> Content;
  bool IsError = false;
};
constexpr auto JsonFields(json::Type<toolResultWire>) {
  return std::tuple{json::Field("type", &toolResultWire::Type),
                    json::Field("tool_use_id", &toolResultWire::ToolUseID),
                    json::Field("content", &toolResultWire::Content),
                    json::Field("is_error", &toolResultWire::IsError)};
}

template <class B>
Result<BlockPtr> decodePlain(const json::Value& v) {
  auto b = std::make_shared<B>();
  if (Error err = json::DecodeValue(v, *b)) return Fail(std::move(err));
  return BlockPtr(std::move(b));
}

}  // namespace

void TextBlock::EncodeJSON(json::Writer& w) const { json::WriteRecord(w, *this); }
void ThinkingBlock::EncodeJSON(json::Writer& w) const { json::WriteRecord(w, *this); }
void ToolUseBlock::EncodeJSON(json::Writer& w) const { json::WriteRecord(w, *this); }
void ToolResultBlock::EncodeJSON(json::Writer& w) const { json::WriteRecord(w, *this); }

Error ToolResultBlock::DecodeJSON(const json::Value& v) {
  toolResultWire wire;
  if (Error err = json::DecodeValue(v, wire)) return err;
  Type = std::move(wire.Type);
  ToolUseID = std::move(wire.ToolUseID);
  IsError = wire.IsError;
  return detail::decodeBlockList(wire.Content, "tool_result.content", Content);
}

Error ToolResultBlock::UnmarshalJSON(std::string_view data) {
  auto doc = json::Document::Parse(data);
  if (!doc) return doc.error();
  return DecodeJSON(doc->Root());
}

namespace detail {

Result<BlockPtr> unmarshalBlock(const json::Value& v) {
  blockProbe probe;
  if (Error err = json::DecodeValue(v, probe)) return Fail(Wrapf(err, "probe block type: {}", err));
  if (probe.Type.empty()) return Fail(Error("block missing 'type' field"));
  if (probe.Type == kBlockText) return decodePlain<TextBlock>(v);
  if (probe.Type == kBlockThinking) return decodePlain<ThinkingBlock>(v);
  if (probe.Type == kBlockToolUse) return decodePlain<ToolUseBlock>(v);
  if (probe.Type == kBlockToolResult) {
    auto b = std::make_shared<ToolResultBlock>();
    if (Error err = b->DecodeJSON(v)) return Fail(std::move(err));
    return BlockPtr(std::move(b));
  }
  return Fail(Errorf("unknown block type: {}", Quote(probe.Type)));
}

Error decodeBlockList(const std::vector<json::Value>& raw, std::string_view prefix, BlockList& out) {
  out = BlockList();
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    auto b = unmarshalBlock(raw[i]);
    if (!b) return Wrapf(b.error(), "{}[{}]: {}", prefix, i, b.error());
    out.push_back(std::move(*b));
  }
  return {};
}

}  // namespace detail

}  // namespace orvane::canonical
