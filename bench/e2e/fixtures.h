// What the scenarios send and expect: service answers as SSE text, the canonical events
// the host must get for them, and a large turn request with the exact body it must become.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace orvane::bench {

// Writes the text of delta `i` (plain ASCII that needs no JSON escape).
using TextFn = std::function<void(std::size_t i, std::string& out)>;

// Delta `i` of a mixed text, as the service writes it inside its JSON string
// (MixedTextSse) and as the host gets it from the plugin (MixedTextHost): quotes,
// backslashes, \n and \t, \u escapes of control and non-ASCII characters, UTF-8 of two
// to four bytes, and < > & (which the plugin writes as \u escapes).
void MixedTextSse(std::size_t i, std::string& out);
void MixedTextHost(std::size_t i, std::string& out);

// "event: <name>\ndata: <json>\n\n", as the service frames each event.
void AppendSseEvent(std::string& out, std::string_view name, std::string_view json);
// message_start and the text block's start.
std::string AnswerPrologueSse();
// One content_block_delta carrying `text`.
void AppendTextDeltaSse(std::string& out, std::string_view text);
// The block's stop, message_delta (end_turn, `deltas` output tokens) and message_stop.
std::string AnswerEpilogueSse(std::size_t deltas);
// A whole text answer of `deltas` text deltas.
std::string TextAnswerSse(std::size_t deltas, const TextFn& text);

// The canonical event the host gets at position `i` of that answer: 0 is message_start,
// 1..deltas the text deltas, deltas+1 message_end. Count: deltas + 2.
void TextAnswerEvent(std::size_t deltas, std::size_t i, const TextFn& text, std::string& out);

// An "orvane/provider/stream" request frame body.
std::string StreamRequest(std::int64_t id, std::string_view stream_id, std::string_view request_json,
                          std::string_view model = "kimi-for-coding");
// The smallest turn: one user message.
std::string SmallTurn();

struct TurnFixture {
  std::string request_json;   // the canonical turn request the host sends
  std::string expected_body;  // the Messages API body the service must receive for it
  std::size_t messages = 0;
};
// A long coding conversation of at least `target_bytes` of request JSON: system blocks with
// cache control, tools with schemas, and per round a user text, an assistant reasoning block,
// text and tool call, and the tool's result; texts carry unicode, quotes, escapes and <, >, &.
TurnFixture BuildLargeTurn(std::size_t target_bytes);

}  // namespace orvane::bench
