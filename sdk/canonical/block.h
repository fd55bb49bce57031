// Content blocks of the canonical turn model: the four variants and their JSON forms.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "sdk/support/error.h"
#include "sdk/support/json.h"

namespace orvane::canonical {

// The kind of a content block; decoding accepts any string.
using BlockType = std::string;
inline constexpr char kBlockText[] = "text";
inline constexpr char kBlockThinking[] = "thinking";
inline constexpr char kBlockToolUse[] = "tool_use";
inline constexpr char kBlockToolResult[] = "tool_result";

// A prompt-cache marker, handed to the service unchanged.
struct CacheControl {
  std::string Type{};
  std::string TTL{};
};
constexpr auto JsonFields(json::Type<CacheControl>) {
  return std::tuple{json::Field("type", &CacheControl::Type),
                    json::Field("ttl", &CacheControl::TTL, json::kOmitEmpty)};
}

// A content block. Blocks are never changed after decoding, so lists hold them
// through shared references and copies of a request share them. Consumers tell the
// variants apart by their concrete type (dynamic_cast).
class Block {
 public:
  virtual ~Block() = default;
  virtual canonical::BlockType BlockType() const = 0;
  // Writes the members of the variant.
  virtual void EncodeJSON(json::Writer& w) const = 0;
};

using BlockPtr = std::shared_ptr<const Block>;
using BlockList = std::vector<BlockPtr>;

struct TextBlock final : Block {
  canonical::BlockType Type = kBlockText;
  std::string Text{};
  std::optional<canonical::CacheControl> CacheControl{};

  canonical::BlockType BlockType() const override { return Type; }
  void EncodeJSON(json::Writer& w) const override;
};
constexpr auto JsonFields(json::Type<TextBlock>) {
  return std::tuple{json::Field("type", &TextBlock::Type), json::Field("text", &TextBlock::Text),
                    json::Field("cache_control", &TextBlock::CacheControl, json::kOmitEmpty)};
}

struct ThinkingBlock final : Block {
  canonical::BlockType Type = kBlockThinking;
  std::string Thinking{};
  std::string Signature{};

  canonical::BlockType BlockType() const override { return Type; }
  void EncodeJSON(json::Writer& w) const override;
};
constexpr auto JsonFields(json::Type<ThinkingBlock>) {
  return std::tuple{json::Field("type", &ThinkingBlock::Type), json::Field("thinking", &ThinkingBlock::Thinking),
                    json::Field("signature", &ThinkingBlock::Signature)};
}

struct ToolUseBlock final : Block {
  canonical::BlockType Type = kBlockToolUse;
  std::string ID{};
  std::string Name{};
  json::Raw Input{};  // empty when the member was absent (written as null)

  canonical::BlockType BlockType() const override { return Type; }
  void EncodeJSON(json::Writer& w) const override;
};
constexpr auto JsonFields(json::Type<ToolUseBlock>) {
  return std::tuple{json::Field("type", &ToolUseBlock::Type), json::Field("id", &ToolUseBlock::ID),
                    json::Field("name", &ToolUseBlock::Name), json::Field("input", &ToolUseBlock::Input)};
}

struct ToolResultBlock final : Block {
  canonical::BlockType Type = kBlockToolResult;
  std::string ToolUseID{};
  BlockList Content{};  // any variant, nested to any depth
  bool IsError = false;

  ToolResultBlock() = default;
  ToolResultBlock(const ToolResultBlock&) = default;
  ToolResultBlock(ToolResultBlock&&) = default;
  ToolResultBlock& operator=(const ToolResultBlock&) = default;
  ToolResultBlock& operator=(ToolResultBlock&&) = default;
  // Decoding, encoding and freeing walk nested results with a heap stack rather than
  // by recursion: a chain thousands deep must not exhaust a thread's stack.
  ~ToolResultBlock() override;

  canonical::BlockType BlockType() const override { return Type; }
  // Members in the order type, tool_use_id, content, is_error (left out when false).
  void EncodeJSON(json::Writer& w) const override;

  // Decodes one JSON value; each content element goes through the block rules and
  // a failure names its index ("tool_result.content[%d]: %w").
  [[nodiscard]] Error DecodeJSON(const json::Value& v);
  [[nodiscard]] Error UnmarshalJSON(std::string_view data);
};

namespace detail {

// A block list as read off the wire: the array itself, its elements left in the tree
// until the block rules take them one by one. Absent when the member was absent or
// null; any other non-array is the type error a list member gives ("array").
struct RawBlockList {
  json::Value array;
};

// While one is open on a thread, the blocks decoded there are made in one arena,
// shared by them all and freed once the last of them is gone: a turn of a thousand
// blocks costs a few allocations for them instead of one each. Blocks so made may be
// kept, shared and freed anywhere, like any other; only their memory waits for the
// rest of the turn's. The outermost scope of a thread is the one that counts.
class BlockArenaScope {
 public:
  // `chunk_bytes`: the least room of each of the arena's chunks.
  explicit BlockArenaScope(std::size_t chunk_bytes);
  ~BlockArenaScope();
  BlockArenaScope(const BlockArenaScope&) = delete;
  BlockArenaScope& operator=(const BlockArenaScope&) = delete;

 private:
  bool installed_ = false;
};

// Decodes one block, choosing the variant by its "type" (compared case-sensitively).
[[nodiscard]] Result<BlockPtr> unmarshalBlock(const json::Value& v);

// Builds `out` from the elements of a block list, reserving exactly their number.
// The first failure is returned as `prefix[i]: <cause>` and later elements are not read.
[[nodiscard]] Error decodeBlockList(const RawBlockList& raw, std::string_view prefix, BlockList& out);

}  // namespace detail

}  // namespace orvane::canonical

template <>
struct orvane::json::Codec<orvane::canonical::detail::RawBlockList> {
  static Error Read(const Value& v, canonical::detail::RawBlockList& out, DecodeState& st) {
    if (v.IsNull()) {
      out.array = Value();
    } else if (v.kind() == Kind::kArray) {
      out.array = v;
    } else {
      st.TypeError(v, "array");
    }
    return {};
  }
};
