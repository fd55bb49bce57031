// Content blocks: variant choice by "type", the tool result's own decoder, and the
// walks over nested tool results.
#include "sdk/canonical/block.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <memory_resource>
#include <utility>
#include <vector>

#include "sdk/support/arena.h"
#include "sdk/support/quote.h"

namespace orvane::canonical {

namespace {

// The arena of the scope open on this thread, if any, and the room of its chunks;
// made at the first block.
struct openArena {
  std::shared_ptr<Arena> arena;
  std::size_t chunk_bytes = 0;
};
thread_local openArena* t_arena = nullptr;

// Hands out the arena's memory; each block's allocator keeps the arena alive. Nothing
// is given back one block at a time: the arena goes when the last block does.
template <class T>
struct arenaAllocator {
  using value_type = T;
  std::shared_ptr<Arena> arena;

  explicit arenaAllocator(std::shared_ptr<Arena> a) : arena(std::move(a)) {}
  template <class U>
  arenaAllocator(const arenaAllocator<U>& o) : arena(o.arena) {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t n) { return static_cast<T*>(arena->allocate(n * sizeof(T), alignof(T))); }
  void deallocate(T*, std::size_t) noexcept {}
  template <class U>
  bool operator==(const arenaAllocator<U>& o) const {
    return arena == o.arena;
  }
};

// The most a block takes in the arena: the variant, its counts and its allocator.
constexpr std::size_t kBlockRoom =
    std::max({sizeof(TextBlock), sizeof(ThinkingBlock), sizeof(ToolUseBlock), sizeof(ToolResultBlock)}) + 48;

// The open arena, made at its first use; null when no scope is open.
Arena* openedArena() {
  if (t_arena == nullptr) return nullptr;
  if (!t_arena->arena) t_arena->arena = std::make_shared<Arena>(t_arena->chunk_bytes);
  return t_arena->arena.get();
}

// A fresh block, in the open arena when there is one.
template <class B>
std::shared_ptr<B> makeBlock() {
  if (openedArena() == nullptr) return std::make_shared<B>();
  return std::allocate_shared<B>(arenaAllocator<B>(t_arena->arena));
}

// Reads only "type", so the variant can be chosen before the block is decoded.
struct blockProbe {
  canonical::BlockType Type{};
};
constexpr auto JsonFields(json::Type<blockProbe>) { return std::tuple{json::Field("type", &blockProbe::Type)}; }

// The tool result as read off the wire: content elements stay undecoded views
// until the block rules take them one by one.
struct toolResultWire {
  canonical::BlockType Type{};
  std::string ToolUseID{};
  detail::RawBlockList Content{};
  bool IsError = false;
};
constexpr auto JsonFields(json::Type<toolResultWire>) {
  return std::tuple{json::Field("type", &toolResultWire::Type), json::Field("tool_use_id", &toolResultWire::ToolUseID),
                    json::Field("content", &toolResultWire::Content),
                    json::Field("is_error", &toolResultWire::IsError)};
}

// One block list being built: the elements still to decode, the index of the next
// one, and where the blocks go.
struct listFrame {
  json::Value::ElementIterator it;
  json::Value::ElementIterator end;
  std::size_t next = 0;
  BlockList* out;
  std::string_view prefix;
};

// The lists still open, outermost first. Nested tool results push a frame instead of
// recursing, so nesting costs heap, not stack. A decoder runs for each message, so
// the frames of the usual shallow content live in the decoder itself.
class blockDecoder {
 public:
  blockDecoder() { stack_.reserve(kInlineFrames); }
  blockDecoder(const blockDecoder&) = delete;
  blockDecoder& operator=(const blockDecoder&) = delete;

  void Open(const detail::RawBlockList& raw, std::string_view prefix, BlockList& out) {
    out = BlockList();
    if (!raw.array.present()) return;  // absent or null: no blocks
    const json::Value::Elements items = raw.array.Items();
    if (!(items.begin() != items.end())) return;
    const std::size_t n = raw.array.Size();
    out.reserve(n);
    // The list's blocks side by side, not one of them left over at a chunk's end.
    if (Arena* arena = openedArena()) arena->Reserve(n * kBlockRoom);
    stack_.push_back({items.begin(), items.end(), 0, &out, prefix});
  }

  // Decodes one block; a tool result's content becomes a new open list.
  Result<BlockPtr> DecodeBlock(const json::Value& v) {
    blockProbe probe;
    if (Error err = json::DecodeValue(v, probe)) return Fail(Wrap(err, "probe block type"));
    if (probe.Type.empty()) return Fail(Error("block missing 'type' field"));
    if (probe.Type == kBlockText) return Plain<TextBlock>(v);
    if (probe.Type == kBlockThinking) return Plain<ThinkingBlock>(v);
    if (probe.Type == kBlockToolUse) return Plain<ToolUseBlock>(v);
    if (probe.Type == kBlockToolResult) {
      auto b = makeBlock<ToolResultBlock>();
      if (Error err = ToolResult(v, *b)) return Fail(std::move(err));
      return BlockPtr(std::move(b));
    }
    return Fail(Errorf("unknown block type: {}", Quote(probe.Type)));
  }

  Error ToolResult(const json::Value& v, ToolResultBlock& b) {
    toolResultWire wire;
    if (Error err = json::DecodeValue(v, wire)) return err;
    b.Type = std::move(wire.Type);
    b.ToolUseID = std::move(wire.ToolUseID);
    b.IsError = wire.IsError;
    Open(wire.Content, "tool_result.content", b.Content);
    return {};
  }

  // Decodes the open lists depth first, in element order. The first fault stops
  // everything; its text names the element of every open list on its way in.
  Error Run() {
    while (!stack_.empty()) {
      listFrame& f = stack_.back();
      if (!(f.it != f.end)) {
        stack_.pop_back();
        continue;
      }
      // Copies, not references into the frame: decoding a tool result pushes a frame,
      // which may move every frame. The lists that `out` points at are not moved.
      BlockList* out = f.out;
      const json::Value element = *f.it;
      ++f.it;
      ++f.next;
      auto b = DecodeBlock(element);
      if (!b) return WithPositions(std::move(b.error()));
      out->push_back(std::move(*b));
    }
    return {};
  }

 private:
  template <class B>
  static Result<BlockPtr> Plain(const json::Value& v) {
    auto b = makeBlock<B>();
    if (Error err = json::DecodeValue(v, *b)) return Fail(std::move(err));
    return BlockPtr(std::move(b));
  }

  // The "prefix[i]: " of every open list, outermost first, built once: wrapping level
  // by level would copy the growing text once per level.
  Error WithPositions(Error innermost) const {
    std::string text;
    for (const listFrame& f : stack_) {
      fmt::format_to(std::back_inserter(text), "{}[{}]: ", f.prefix, f.next - 1);
    }
    text += innermost.Message();
    return Error(std::move(text), std::move(innermost));
  }

  static constexpr std::size_t kInlineFrames = 8;
  std::array<std::byte, kInlineFrames * sizeof(listFrame)> room_;
  std::pmr::monotonic_buffer_resource arena_{room_.data(), room_.size()};
  std::pmr::vector<listFrame> stack_{&arena_};
};

}  // namespace

void TextBlock::EncodeJSON(json::Writer& w) const { json::WriteRecord(w, *this); }
void ThinkingBlock::EncodeJSON(json::Writer& w) const { json::WriteRecord(w, *this); }
void ToolUseBlock::EncodeJSON(json::Writer& w) const { json::WriteRecord(w, *this); }

void ToolResultBlock::EncodeJSON(json::Writer& w) const {
  struct Frame {
    const ToolResultBlock* block;
    std::size_t next;
  };
  std::vector<Frame> stack;
  auto open = [&](const ToolResultBlock& b) {
    w.BeginObject();
    w.Key("type");
    w.String(b.Type);
    w.Key("tool_use_id");
    w.String(b.ToolUseID);
    w.Key("content");
    w.BeginArray();
    stack.push_back({&b, 0});
  };
  open(*this);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.block->Content.size()) {
      w.EndArray();
      if (f.block->IsError) {
        w.Key("is_error");
        w.Bool(true);
      }
      w.EndObject();
      stack.pop_back();
      continue;
    }
    const BlockPtr& e = f.block->Content[f.next++];
    if (!e) {
      w.Null();
    } else if (auto* nested = dynamic_cast<const ToolResultBlock*>(e.get())) {
      open(*nested);
    } else {
      e->EncodeJSON(w);
    }
  }
}

ToolResultBlock::~ToolResultBlock() {
  if (Content.empty()) return;
  // Take the content of nested results that only this tree owns before they die,
  // so each of them is freed with an empty list. Shared ones are left to their other
  // owners. The blocks were made mutable and only handed out as const.
  // The usual result holds a block or two: they wait here without an allocation.
  std::array<std::byte, 8 * sizeof(BlockPtr)> room;
  std::pmr::monotonic_buffer_resource arena(room.data(), room.size());
  std::pmr::vector<BlockPtr> doomed(&arena);
  doomed.reserve(std::max<std::size_t>(Content.size(), 8));
  doomed.insert(doomed.end(), std::make_move_iterator(Content.begin()), std::make_move_iterator(Content.end()));
  Content.clear();
  while (!doomed.empty()) {
    BlockPtr b = std::move(doomed.back());
    doomed.pop_back();
    if (b.use_count() != 1) continue;
    if (auto* nested = dynamic_cast<const ToolResultBlock*>(b.get()); nested && !nested->Content.empty()) {
      // `b` alone owns `nested`, so its list stays put while `doomed` grows.
      BlockList& c = const_cast<ToolResultBlock*>(nested)->Content;
      doomed.insert(doomed.end(), std::make_move_iterator(c.begin()), std::make_move_iterator(c.end()));
      c.clear();
    }
  }
}

Error ToolResultBlock::DecodeJSON(const json::Value& v) {
  blockDecoder d;
  if (Error err = d.ToolResult(v, *this)) return err;
  return d.Run();
}

Error ToolResultBlock::UnmarshalJSON(std::string_view data) {
  auto doc = json::Document::Parse(data);
  if (!doc) return doc.error();
  return DecodeJSON(doc->Root());
}

namespace detail {

BlockArenaScope::BlockArenaScope(std::size_t chunk_bytes) {
  if (t_arena != nullptr) return;
  t_arena = new openArena{nullptr, std::max<std::size_t>(chunk_bytes, 4096)};
  installed_ = true;
}

BlockArenaScope::~BlockArenaScope() {
  if (!installed_) return;
  delete t_arena;  // the blocks made keep the arena itself
  t_arena = nullptr;
}

Result<BlockPtr> unmarshalBlock(const json::Value& v) {
  blockDecoder d;
  auto b = d.DecodeBlock(v);
  if (!b) return b;
  if (Error err = d.Run()) return Fail(std::move(err));
  return b;
}

Error decodeBlockList(const RawBlockList& raw, std::string_view prefix, BlockList& out) {
  blockDecoder d;
  d.Open(raw, prefix, out);
  return d.Run();
}

}  // namespace detail

}  // namespace orvane::canonical
