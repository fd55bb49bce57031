// Both translations between the canonical turn model and the Messages API: the
// request (canonical -> wire) and the stream events (wire -> canonical).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "anthropic-compat-client/anthropic/client.h"
#include "sdk/canonical/block.h"
#include "sdk/canonical/turn.h"
#include "sdk/support/error.h"

namespace orvane::translate {

// ---------------------------------------------------------------------------
// Request translation

// Builds the Messages API request for `req`, sending `modelID` (the request's own
// Model is ignored) and `defaultMaxTokens` when the request asks for none. Never
// fails. The result borrows the request's strings, raw values and cache markers
// instead of copying them: it keeps the request's blocks alive through KeepAlive,
// but the message roles, tools and other scalar members are copied, so `req` may
// go away once this returns. Stream is left false for StreamMessages to set.
[[nodiscard]] Result<anthropic::MessagesRequest> CanonicalToAnthropic(const canonical::TurnRequest& req,
                                                                      std::string_view modelID,
                                                                      std::int64_t defaultMaxTokens);
// As above, taking the request: its blocks are moved into KeepAlive rather than
// shared, and its roles, tools, stop sequences and tool choice are moved rather than
// copied. The result is the same request; `req` is left valid but unspecified.
[[nodiscard]] Result<anthropic::MessagesRequest> CanonicalToAnthropic(canonical::TurnRequest&& req,
                                                                      std::string_view modelID,
                                                                      std::int64_t defaultMaxTokens);

namespace detail {

// The wire object for one block; borrows from `b`, so `b` must outlive the result
// (CanonicalToAnthropic keeps the top-level blocks alive). An absent block gives
// the absent object. Its members and nested lists are stored in `arena`, which must
// outlive the result too.
anthropic::BlockObject blockToAnthropic(const canonical::BlockPtr& b,
                                        std::pmr::memory_resource* arena = std::pmr::get_default_resource());

// The role string to send: every role, known or not, passes through unchanged.
std::string_view roleToAnthropic(std::string_view r);

}  // namespace detail

// ---------------------------------------------------------------------------
// Stream event translation

// Turns one stream's Messages API events into canonical events. One per stream,
// used by one thread at a time (whoever takes the stream's next event); it has no
// lock. The events it returns share nothing with it and may be handed to another
// thread at once.
class Translator {
 public:
  Translator() = default;

  // Translates one event in arrival order, taking its strings: each Messages API
  // event gives at most one canonical event, or none. Never fails: events that do
  // not fit the usual order are absorbed and yield none.
  std::optional<canonical::TurnEvent> Translate(anthropic::Event&& ev);
  // As above, the result built in `out` (emptied first), which lets a caller that
  // returns one optional of its own build the event where its caller gets it.
  void Translate(anthropic::Event& ev, std::optional<canonical::TurnEvent>& out);
  // As above into `slot`, which may hold the last event made into it and is reused:
  // true with the event there, exactly as Translate makes it; false when `ev` gives
  // none, the slot then holding nothing of use.
  bool TranslateInto(anthropic::Event& ev, std::optional<canonical::TurnEvent>& slot);

 private:
  // What is remembered of one open content block.
  struct blockState {
    std::string Kind;
    std::string ID;
    // One slot for two things: the tool's name for a tool-use block, the latest
    // signature for a reasoning block. Every "signature_delta" replaces it, whatever
    // the kind, so a signature on a tool-use block names the call from then on.
    std::string NameOrSignature;
  };

  // Every row: fills `out_` through emit when it makes an event.
  void translate(anthropic::Event& ev);
  void contentBlockStart(anthropic::Event& ev);
  void contentBlockDelta(anthropic::Event& ev);
  void contentBlockStop(const anthropic::Event& ev);
  // Makes `*out_` a fresh event of `type` (a used one reset) and returns it for filling.
  canonical::TurnEvent& emit(std::string_view type);

  std::unordered_map<std::int64_t, blockState> blocks_;
  canonical::StopReason finalReason_;
  canonical::Usage finalUsage_;
  std::optional<canonical::TurnEvent>* out_ = nullptr;  // during one translate
  bool made_ = false;
};

// A translator with no open blocks, no stop reason and all-zero usage.
Translator NewTranslator();

namespace detail {

// The canonical stop reason: the service's text unchanged, known or not.
canonical::StopReason canonicalStopReason(std::string s);

// A fresh canonical usage from the service's counts; ThinkingTokens stays zero.
canonical::Usage toCanonicalUsage(const anthropic::Usage& u);

}  // namespace detail

}  // namespace orvane::translate
