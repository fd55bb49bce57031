// The canonical turn: the request the host sends and the events streamed back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "sdk/canonical/block.h"
#include "sdk/canonical/message.h"
#include "sdk/support/error.h"
#include "sdk/support/json.h"

namespace orvane::canonical {

// The kind of a stream event.
using EventType = std::string;
// These strings travel as the "type" member of TurnEvent, so changing one changes the stream
// format for its readers.
inline constexpr char kEventMessageStart[] = "message_start";
inline constexpr char kEventTextDelta[] = "text_delta";
inline constexpr char kEventThinkingDelta[] = "thinking_delta";
inline constexpr char kEventThinkingEnd[] = "thinking_end";
inline constexpr char kEventToolCallStart[] = "tool_call_start";
inline constexpr char kEventToolCallDelta[] = "tool_call_delta";
inline constexpr char kEventToolCallEnd[] = "tool_call_end";
inline constexpr char kEventMessageEnd[] = "message_end";
inline constexpr char kEventError[] = "error";

// Why the model stopped; other non-empty reasons of the service pass through.
using StopReason = std::string;
inline constexpr char kStopEndTurn[] = "end_turn";
// Same text as kBlockToolUse, but this one is compared with a stop reason and that one with a
// block's type.
inline constexpr char kStopToolUse[] = "tool_use";
inline constexpr char kStopMaxTokens[] = "max_tokens";
inline constexpr char kStopStopSequence[] = "stop_sequence";

struct ToolDef {
  std::string Name{};
  std::string Description{};
  // Kept as raw JSON, so the schema needs no C++ type of its own. Its field has no omit flag, so
  // the member is written even when nothing was given.
  json::Raw InputSchema{};
};
constexpr auto JsonFields(json::Type<ToolDef>) {
  return std::tuple{json::Field("name", &ToolDef::Name), json::Field("description", &ToolDef::Description),
                    json::Field("input_schema", &ToolDef::InputSchema)};
}

// Neither field has an omit flag, so a disabled config still writes both "enabled" and
// "budget_tokens".
struct ThinkingConfig {
  bool Enabled = false;
  std::int64_t Budget = 0;
};
constexpr auto JsonFields(json::Type<ThinkingConfig>) {
  return std::tuple{json::Field("enabled", &ThinkingConfig::Enabled),
                    json::Field("budget_tokens", &ThinkingConfig::Budget)};
}

// Name is left out when empty: a choice with only Type "auto" is written as {"type":"auto"}.
struct ToolChoice {
  std::string Type{};
  std::string Name{};
};
constexpr auto JsonFields(json::Type<ToolChoice>) {
  return std::tuple{json::Field("type", &ToolChoice::Type), json::Field("name", &ToolChoice::Name, json::kOmitEmpty)};
}

// A turn of more content blocks than one per kMinBytesPerBlock bytes of its JSON,
// and more than kMaxDenseBlocks in all, is refused before any block is decoded: a
// block's decoded form costs a fixed few hundred bytes, so such a turn would take
// many times its size in memory.
inline constexpr std::size_t kMinBytesPerBlock = 128;
inline constexpr std::size_t kMaxDenseBlocks = std::size_t{1} << 16;

struct TurnRequest {
  std::string Model{};  // carried, not used for routing
  BlockList System{};   // always present after decoding
  // Unlike Tools, written even when unset, since its field carries no omit flag.
  std::optional<std::vector<Message>> Messages{};
  std::optional<std::vector<ToolDef>> Tools{};
  std::int64_t MaxTokens = 0;  // zero or less: the provider's default
  // An explicit 0 in the input reads the same as an absent member, and is left out again on
  // writing.
  double Temperature = 0;      // zero: none given
  std::optional<ThinkingConfig> Thinking{};
  std::optional<std::vector<std::string>> StopSequences{};
  // The type is qualified because the member of the same name hides it inside the struct.
  std::optional<canonical::ToolChoice> ToolChoice{};

  // Decodes one JSON value. Messages are decoded before the system blocks, so a
  // fault in a message wins over one in "system" ("turn_request.system[%d]: %w").
  [[nodiscard]] Error DecodeJSON(const json::Value& v);
  // Text that does not parse is reported before any field changes; after that the path is the same
  // as for DecodeJSON.
  [[nodiscard]] Error UnmarshalJSON(std::string_view data);
};
// Reading does not use this list but goes through turnRequestWire. A new member therefore has to
// be added here, to the wire record and its list, and to the assignments in DecodeJSON; if one of
// the last three is forgotten, the value is silently lost on decoding.
constexpr auto JsonFields(json::Type<TurnRequest>) {
  return std::tuple{json::Field("model", &TurnRequest::Model),
                    json::Field("system", &TurnRequest::System),
                    json::Field("messages", &TurnRequest::Messages),
                    json::Field("tools", &TurnRequest::Tools, json::kOmitEmpty),
                    json::Field("max_tokens", &TurnRequest::MaxTokens),
                    json::Field("temperature", &TurnRequest::Temperature, json::kOmitEmpty),
                    json::Field("thinking", &TurnRequest::Thinking, json::kOmitEmpty),
                    json::Field("stop_sequences", &TurnRequest::StopSequences, json::kOmitEmpty),
                    json::Field("tool_choice", &TurnRequest::ToolChoice, json::kOmitEmpty)};
}

// Input and output counts are written even when zero, the other three only when nonzero, so a
// reader must take a missing count as zero.
struct Usage {
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  std::int64_t CacheReadTokens = 0;
  std::int64_t CacheWriteTokens = 0;
  std::int64_t ThinkingTokens = 0;
};
constexpr auto JsonFields(json::Type<Usage>) {
  return std::tuple{json::Field("input_tokens", &Usage::InputTokens),
                    json::Field("output_tokens", &Usage::OutputTokens),
                    json::Field("cache_read_tokens", &Usage::CacheReadTokens, json::kOmitEmpty),
                    json::Field("cache_write_tokens", &Usage::CacheWriteTokens, json::kOmitEmpty),
                    json::Field("thinking_tokens", &Usage::ThinkingTokens, json::kOmitEmpty)};
}

// Just "message" is written in every case. A missing "retryable" means false, so an error counts
// as final unless it says otherwise.
struct ErrorInfo {
  std::string Code{};
  std::string Message{};
  bool Retryable = false;
};
constexpr auto JsonFields(json::Type<ErrorInfo>) {
  return std::tuple{json::Field("code", &ErrorInfo::Code, json::kOmitEmpty),
                    json::Field("message", &ErrorInfo::Message),
                    json::Field("retryable", &ErrorInfo::Retryable, json::kOmitEmpty)};
}

// One event of the answer stream; only the members of its type are set.
struct TurnEvent {
  EventType Type{};
  std::string Text{};
  std::string Thinking{};
  std::string Signature{};
  std::string ToolCallID{};
  std::string ToolName{};
  // A string rather than json::Raw, because a fragment such as {"path":"/t is not valid JSON until
  // the later pieces are joined to it.
  std::string PartialJSON{};
  canonical::StopReason StopReason{};
  // Optional, so that an event without counts differs from one whose counts are all zero.
  std::optional<canonical::Usage> Usage{};  // always present on "message_end"
  // Within this struct the plain name Error means this member, so the error class has to be
  // written as orvane::Error here.
  std::optional<ErrorInfo> Error{};
};
// Apart from "type", each member is dropped when empty: a text_delta with Text "Hi" becomes
// {"type":"text_delta","text":"Hi"}. An empty delta loses its "text" altogether, so readers must
// treat a missing member as empty.
constexpr auto JsonFields(json::Type<TurnEvent>) {
  return std::tuple{json::Field("type", &TurnEvent::Type),
                    json::Field("text", &TurnEvent::Text, json::kOmitEmpty),
                    json::Field("thinking", &TurnEvent::Thinking, json::kOmitEmpty),
                    json::Field("signature", &TurnEvent::Signature, json::kOmitEmpty),
                    json::Field("tool_call_id", &TurnEvent::ToolCallID, json::kOmitEmpty),
                    json::Field("tool_name", &TurnEvent::ToolName, json::kOmitEmpty),
                    json::Field("partial_json", &TurnEvent::PartialJSON, json::kOmitEmpty),
                    json::Field("stop_reason", &TurnEvent::StopReason, json::kOmitEmpty),
                    json::Field("usage", &TurnEvent::Usage, json::kOmitEmpty),
                    json::Field("error", &TurnEvent::Error, json::kOmitEmpty)};
}

}  // namespace orvane::canonical
