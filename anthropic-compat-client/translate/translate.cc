// Request translation (canonical -> Messages API) and stream event translation
// (Messages API -> canonical).
#include "anthropic-compat-client/translate/translate.h"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sdk/support/arena.h"
#include "sdk/support/json.h"

namespace orvane::translate {

namespace {

using anthropic::BlockList;
using anthropic::BlockObject;
using anthropic::BlockValue;

// Value strings with static storage, so block objects borrow them for free.
constexpr std::string_view kTypeText = "text";
constexpr std::string_view kTypeThinking = "thinking";
constexpr std::string_view kTypeToolUse = "tool_use";
constexpr std::string_view kTypeToolResult = "tool_result";

// The C++ type's own name without its namespaces ("%T" of the error texts).
std::string shortTypeName(const std::type_info& t) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status),
                                                   std::free);
  std::string_view full = status == 0 && demangled ? std::string_view(demangled.get()) : t.name();
  // Cut at the last "::" outside template arguments.
  std::size_t cut = 0;
  int depth = 0;
  for (std::size_t i = 0; i < full.size(); ++i) {
    char c = full[i];
    if (c == '<' || c == '(') ++depth;
    else if (c == '>' || c == ')') --depth;
    else if (depth == 0 && c == ':' && i + 1 < full.size() && full[i + 1] == ':') cut = i + 2;
  }
  return std::string(full.substr(cut));
}

// Every object and list below is made in `arena`, the request's (see the storage
// rule of BlockObject), or the default resource for a block translated on its own.
using Storage = std::pmr::memory_resource*;

BlockObject textObject(std::string text, Storage arena) {
  BlockObject o(arena);
  o.reserve(2);
  o.Set("text", BlockValue(std::move(text)));
  o.Set("type", BlockValue(kTypeText));
  return o;
}

// A block of a kind other than the four: its own JSON form, as an object when it
// is one, else as text.
BlockObject foreignBlock(const canonical::Block& b, Storage arena) {
  std::string encoded;
  json::Writer w(encoded);
  b.EncodeJSON(w);
  if (w.failed()) return textObject(fmt::format("[unsupported block: {}]", shortTypeName(typeid(b))), arena);

  auto doc = json::Document::Parse(encoded);
  if (!doc) return textObject(std::move(encoded), arena);
  json::Value root = doc->Root();
  if (root.IsNull()) return BlockObject::Absent(arena);
  if (root.kind() != json::Kind::kObject) return textObject(std::move(encoded), arena);

  BlockObject o(arena);
  o.reserve(root.Size());
  json::DecodeState st;
  for (auto m : root.ObjectMembers()) {
    // Read in place; a later duplicate key replaces the earlier value. Any reads
    // every well-formed value, so nothing here can fail.
    auto& value = o[m.key.String()].v.emplace<json::Any>();
    (void)json::ReadAny(m.value, value, st);
  }
  return o;
}

const canonical::ToolResultBlock* asToolResult(const canonical::BlockPtr& b) {
  // The variants are final, so comparing the exact type is enough (and cheaper
  // than dynamic_cast on the hot path of a large request).
  if (!b) return nullptr;
  const canonical::Block& block = *b;
  return typeid(block) == typeid(canonical::ToolResultBlock) ? static_cast<const canonical::ToolResultBlock*>(&block)
                                                             : nullptr;
}

BlockObject toolResultObject(const canonical::ToolResultBlock& tb, BlockList content, Storage arena) {
  BlockObject o(arena);
  o.reserve(4);
  o.Set("content", BlockValue(std::move(content)));
  if (tb.IsError) o.Set("is_error", BlockValue(true));
  o.Set("tool_use_id", BlockValue(std::string_view(tb.ToolUseID)));
  o.Set("type", BlockValue(kTypeToolResult));
  return o;
}

// Any block but a tool result: nothing nested.
BlockObject flatBlockToAnthropic(const canonical::BlockPtr& b, Storage arena) {
  if (!b) return BlockObject::Absent(arena);
  const canonical::Block& block = *b;
  const std::type_info& t = typeid(block);
  if (t == typeid(canonical::TextBlock)) {
    const auto& tb = static_cast<const canonical::TextBlock&>(*b);
    BlockObject o(arena);
    o.reserve(tb.CacheControl ? 3 : 2);
    if (tb.CacheControl) {
      o.Set("cache_control", BlockValue(anthropic::CacheControlView{tb.CacheControl->Type, tb.CacheControl->TTL}));
    }
    o.Set("text", BlockValue(std::string_view(tb.Text)));
    o.Set("type", BlockValue(kTypeText));
    return o;
  }
  if (t == typeid(canonical::ThinkingBlock)) {
    const auto& tb = static_cast<const canonical::ThinkingBlock&>(*b);
    BlockObject o(arena);
    o.reserve(3);
    o.Set("signature", BlockValue(std::string_view(tb.Signature)));
    o.Set("thinking", BlockValue(std::string_view(tb.Thinking)));
    o.Set("type", BlockValue(kTypeThinking));
    return o;
  }
  if (t == typeid(canonical::ToolUseBlock)) {
    const auto& tb = static_cast<const canonical::ToolUseBlock&>(*b);
    BlockObject o(arena);
    o.reserve(4);
    o.Set("id", BlockValue(std::string_view(tb.ID)));
    if (tb.Input.empty()) o.Set("input", BlockValue(anthropic::EmptyObject{}));
    else o.Set("input", BlockValue(anthropic::RawView{tb.Input.view(), tb.Input.compact}));
    o.Set("name", BlockValue(std::string_view(tb.Name)));
    o.Set("type", BlockValue(kTypeToolUse));
    return o;
  }
  return foreignBlock(*b, arena);
}

// What the objects and lists made for `blocks` take in an arena, nested results
// included (walked with a heap stack), as the functions above reserve them; a block
// of another kind is counted as four members.
std::size_t arenaBytes(const canonical::BlockList& blocks) {
  constexpr std::size_t kMember = sizeof(BlockObject::Member);
  std::size_t n = 0;
  std::vector<const canonical::BlockList*> nested;  // allocated only for tool results
  const canonical::BlockList* list = &blocks;
  for (;;) {
    n += list->size() * sizeof(BlockObject);
    for (const auto& b : *list) {
      if (!b) continue;
      const canonical::Block& block = *b;
      const std::type_info& t = typeid(block);
      if (t == typeid(canonical::TextBlock)) {
        n += (static_cast<const canonical::TextBlock&>(block).CacheControl ? 3 : 2) * kMember;
      } else if (t == typeid(canonical::ThinkingBlock)) {
        n += 3 * kMember;
      } else {
        n += 4 * kMember;
        if (const canonical::ToolResultBlock* r = asToolResult(b)) nested.push_back(&r->Content);
      }
    }
    if (nested.empty()) return n;
    list = nested.back();
    nested.pop_back();
  }
}

BlockList blocksToAnthropic(const canonical::BlockList& blocks, Storage arena) {
  BlockList out(arena);
  out.reserve(blocks.size());
  for (const auto& b : blocks) out.push_back(detail::blockToAnthropic(b, arena));
  return out;
}

}  // namespace

namespace detail {

BlockObject blockToAnthropic(const canonical::BlockPtr& b, std::pmr::memory_resource* arena) {
  const canonical::ToolResultBlock* root = asToolResult(b);
  if (!root) return flatBlockToAnthropic(b, arena);

  // Tool results nest as deep as the reader allows, so they are walked with a heap
  // stack of the results still open, innermost last, not by recursion.
  struct openResult {
    const canonical::ToolResultBlock* block;
    std::size_t next;
    BlockList content;
  };
  // The usual result holds no other: its frame lives on this stack.
  std::array<std::byte, 8 * sizeof(openResult)> room;
  std::pmr::monotonic_buffer_resource frames(room.data(), room.size());
  std::pmr::vector<openResult> open(&frames);
  open.reserve(8);
  open.push_back({root, 0, BlockList(arena)});
  open.back().content.reserve(root->Content.size());
  for (;;) {
    openResult& top = open.back();
    if (top.next < top.block->Content.size()) {
      // Points into the canonical request, which the pushes below do not move.
      const canonical::BlockPtr& e = top.block->Content[top.next++];
      if (const canonical::ToolResultBlock* nested = asToolResult(e)) {
        open.push_back({nested, 0, BlockList(arena)});  // `top` is stale from here on
        open.back().content.reserve(nested->Content.size());
      } else {
        top.content.push_back(flatBlockToAnthropic(e, arena));
      }
      continue;
    }
    BlockObject done = toolResultObject(*top.block, std::move(top.content), arena);
    open.pop_back();
    if (open.empty()) return done;
    open.back().content.push_back(std::move(done));
  }
}

std::string_view roleToAnthropic(std::string_view r) {
  if (r == canonical::kRoleUser) return canonical::kRoleUser;
  if (r == canonical::kRoleAssistant) return canonical::kRoleAssistant;
  return r;
}

canonical::StopReason canonicalStopReason(std::string s) {
  // The four known reasons have the same text on both sides, and unknown ones pass
  // through, so the text is kept as it came.
  return s;
}

canonical::Usage toCanonicalUsage(const anthropic::Usage& u) {
  canonical::Usage c;
  c.InputTokens = u.InputTokens;
  c.OutputTokens = u.OutputTokens;
  c.CacheReadTokens = u.CacheReadInputTokens;
  c.CacheWriteTokens = u.CacheCreationInputTokens;
  return c;
}

}  // namespace detail

namespace {

// Both translations of a request: `Req` is `const TurnRequest` when it is lent and
// `TurnRequest` when it is given, whose members are then moved instead of copied.
template <class Req>
anthropic::MessagesRequest toAnthropic(Req& req, std::string_view modelID, std::int64_t defaultMaxTokens) {
  constexpr bool kTake = !std::is_const_v<Req>;
  auto take = [](auto& member) -> decltype(auto) {
    if constexpr (kTake) return std::move(member);
    else return static_cast<const std::remove_reference_t<decltype(member)>&>(member);
  };
  // The block pointers of a list onto the end of KeepAlive, moved when given.
  auto keep = [](std::vector<std::shared_ptr<const void>>& keep_alive, auto& blocks) {
    if constexpr (kTake) {
      keep_alive.insert(keep_alive.end(), std::make_move_iterator(blocks.begin()),
                        std::make_move_iterator(blocks.end()));
    } else {
      keep_alive.insert(keep_alive.end(), blocks.begin(), blocks.end());
    }
  };

  anthropic::MessagesRequest out;
  out.Model = std::string(modelID);
  out.MaxTokens = req.MaxTokens > 0 ? req.MaxTokens : defaultMaxTokens;
  // A NaN is not equal to zero either and is passed on, for the writer to refuse.
  if (req.Temperature != 0) out.Temperature = req.Temperature;
  if (req.StopSequences && !req.StopSequences->empty()) out.StopSequences = take(*req.StopSequences);

  // Borrowed block values point into the top-level blocks (nested ones are owned
  // by their tool result), so those are what the request keeps alive.
  std::size_t top_level = req.System.size();
  if (req.Messages) {
    for (const auto& m : *req.Messages) top_level += m.Content.size();
  }
  out.KeepAlive.reserve(top_level);
  // The objects and lists of the blocks in one arena, in one piece of just their size:
  // one allocation for the whole request rather than two or three a block.
  std::size_t arena_bytes = arenaBytes(req.System);
  if (req.Messages) {
    for (const auto& m : *req.Messages) arena_bytes += arenaBytes(m.Content);
  }
  auto arena = std::make_shared<orvane::Arena>(std::size_t{4} << 10);
  arena->Reserve(arena_bytes);
  out.Arenas.Add(arena);

  if (!req.System.empty()) {
    out.System = BlockValue(blocksToAnthropic(req.System, arena.get()));
    keep(out.KeepAlive, req.System);
  }

  if (req.Messages && !req.Messages->empty()) {
    auto& messages = out.Messages.emplace();
    messages.reserve(req.Messages->size());
    for (auto& m : *req.Messages) {
      anthropic::Message& am = messages.emplace_back();
      // Every role passes through as it is, so a given one is moved.
      const std::string_view role = detail::roleToAnthropic(m.Role);
      if (role == m.Role) am.Role = take(m.Role);
      else am.Role = std::string(role);
      // Left absent for a message without blocks, which is then sent as null.
      if (!m.Content.empty()) {
        am.Content = blocksToAnthropic(m.Content, arena.get());
        keep(out.KeepAlive, m.Content);
      }
    }
  }

  if (req.Tools) {
    out.Tools.reserve(req.Tools->size());
    for (auto& t : *req.Tools) out.Tools.push_back({take(t.Name), take(t.Description), take(t.InputSchema)});
  }
  if (req.ToolChoice) out.ToolChoice = anthropic::ToolChoice{take(req.ToolChoice->Type), take(req.ToolChoice->Name)};
  if (req.Thinking) {
    out.Thinking = anthropic::ThinkingConfig{req.Thinking->Enabled ? "enabled" : "disabled", req.Thinking->Budget};
  }
  return out;
}

}  // namespace

Result<anthropic::MessagesRequest> CanonicalToAnthropic(const canonical::TurnRequest& req, std::string_view modelID,
                                                        std::int64_t defaultMaxTokens) {
  return toAnthropic(req, modelID, defaultMaxTokens);
}

Result<anthropic::MessagesRequest> CanonicalToAnthropic(canonical::TurnRequest&& req, std::string_view modelID,
                                                        std::int64_t defaultMaxTokens) {
  return toAnthropic(req, modelID, defaultMaxTokens);
}

// ---------------------------------------------------------------------------
// Stream events
//
// Every row builds its event in place in the one optional that Translate returns
// (named, so it is returned without a move), so an event is never moved before the
// caller takes it.

namespace {

// Empties a member of a used event. A heap buffer is given back, so the text of a
// large event is not held for the rest of the stream.
void Empty(std::string& s) {
  if (s.empty()) return;  // most members of most events
  if (s.capacity() > std::string().capacity()) {  // past the inline storage
    std::string().swap(s);
  } else {
    s.clear();
  }
}

}  // namespace

Translator NewTranslator() { return Translator(); }

canonical::TurnEvent& Translator::emit(std::string_view type) {
  made_ = true;
  std::optional<canonical::TurnEvent>& out = *out_;
  if (!out) {
    out.emplace().Type.assign(type);
    return *out;
  }
  // A used event made fresh: cheaper than a new one, which is zeroed whole first.
  static_assert(std::tuple_size_v<decltype(JsonFields(json::Type<canonical::TurnEvent>{}))> == 10,
                "a member added to TurnEvent is reset here too");
  canonical::TurnEvent& e = *out;
  e.Type.assign(type);
  Empty(e.Text);
  Empty(e.Thinking);
  Empty(e.Signature);
  Empty(e.ToolCallID);
  Empty(e.ToolName);
  Empty(e.PartialJSON);
  Empty(e.StopReason);
  e.Usage.reset();
  e.Error.reset();
  return e;
}

std::optional<canonical::TurnEvent> Translator::Translate(anthropic::Event&& ev) {
  std::optional<canonical::TurnEvent> out;
  Translate(ev, out);
  return out;
}

void Translator::Translate(anthropic::Event& ev, std::optional<canonical::TurnEvent>& out) {
  out.reset();
  TranslateInto(ev, out);
}

bool Translator::TranslateInto(anthropic::Event& ev, std::optional<canonical::TurnEvent>& slot) {
  out_ = &slot;
  made_ = false;
  translate(ev);
  out_ = nullptr;
  return made_;
}

void Translator::translate(anthropic::Event& ev) {
  const std::string_view type = ev.Type.view();
  if (type == "content_block_delta") {
    contentBlockDelta(ev);
  } else if (type == "content_block_start") {
    contentBlockStart(ev);
  } else if (type == "content_block_stop") {
    contentBlockStop(ev);
  } else if (type == "message_start") {
    if (ev.Message && ev.Message->Usage) finalUsage_ = detail::toCanonicalUsage(*ev.Message->Usage);
    emit(canonical::kEventMessageStart);
  } else if (type == "message_delta") {
    // An empty reason leaves the recorded one in place.
    if (ev.Delta && !ev.Delta->StopReason.empty()) {
      finalReason_ = detail::canonicalStopReason(std::move(ev.Delta->StopReason));
    }
    if (ev.Usage) finalUsage_ = detail::toCanonicalUsage(*ev.Usage);
  } else if (type == "message_stop") {
    // Reported, not consumed: a repeated "message_stop" gives the same end again.
    canonical::TurnEvent& e = emit(canonical::kEventMessageEnd);
    e.StopReason = finalReason_;
    e.Usage = finalUsage_;
  } else if (type == "error") {
    auto& info = emit(canonical::kEventError).Error.emplace();
    if (ev.Error) {
      info.Code = std::move(ev.Error->Type);
      info.Message = std::move(ev.Error->Message);
    } else {
      info.Code = "stream_error";
      info.Message = "unknown";
    }
  }
  // "ping" and kinds this translator does not act on yield nothing.
}

void Translator::contentBlockStart(anthropic::Event& ev) {
  if (!ev.ContentBlock) return;
  anthropic::BlockStart& cb = *ev.ContentBlock;
  // A second start for an open index replaces its state without an end event.
  blockState& st = blocks_[ev.Index];
  st.Kind = cb.Type;
  st.ID = cb.ID;
  st.NameOrSignature = cb.Name;

  if (cb.Type == "text") {
    if (!cb.Text.empty()) emit(canonical::kEventTextDelta).Text = std::move(cb.Text);
  } else if (cb.Type == "thinking") {
    if (!cb.Thinking.empty()) emit(canonical::kEventThinkingDelta).Thinking = std::move(cb.Thinking);
  } else if (cb.Type == "tool_use") {
    canonical::TurnEvent& e = emit(canonical::kEventToolCallStart);
    e.ToolCallID = std::move(cb.ID);
    e.ToolName = std::move(cb.Name);
  }
}

void Translator::contentBlockDelta(anthropic::Event& ev) {
  if (!ev.Delta) return;
  anthropic::BlockDelta& d = *ev.Delta;
  // Text and reasoning pass on whether or not the block was started.
  if (d.Type == "text_delta") {
    emit(canonical::kEventTextDelta).Text = std::move(d.Text);
  } else if (d.Type == "thinking_delta") {
    emit(canonical::kEventThinkingDelta).Thinking = std::move(d.Thinking);
  } else if (d.Type == "input_json_delta") {
    // Any open block names the call, whatever its kind.
    auto it = blocks_.find(ev.Index);
    if (it == blocks_.end()) return;
    canonical::TurnEvent& e = emit(canonical::kEventToolCallDelta);
    e.ToolCallID = it->second.ID;
    e.ToolName = it->second.NameOrSignature;
    e.PartialJSON = std::move(d.PartialJSON);
  } else if (d.Type == "signature_delta") {
    auto it = blocks_.find(ev.Index);
    if (it != blocks_.end()) it->second.NameOrSignature = std::move(d.Signature);
  }
}

void Translator::contentBlockStop(const anthropic::Event& ev) {
  auto it = blocks_.find(ev.Index);
  if (it == blocks_.end()) return;
  blockState& st = it->second;
  if (st.Kind == "thinking") {
    emit(canonical::kEventThinkingEnd).Signature = std::move(st.NameOrSignature);
  } else if (st.Kind == "tool_use") {
    canonical::TurnEvent& e = emit(canonical::kEventToolCallEnd);
    e.ToolCallID = std::move(st.ID);
    e.ToolName = std::move(st.NameOrSignature);
  }
  blocks_.erase(it);
}

}  // namespace orvane::translate
