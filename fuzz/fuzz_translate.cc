// The stream event translator over arbitrary event sequences, against a direct
// model of its rules: per-index block state from start to stop, the stop reason
// and usage kept for "message_end", and error events passed on. Every result must
// also encode, since each one becomes a chunk on the host's wire.
//
// Input: one event per line, as JSON, optionally behind "data:" so recorded
// event streams serve as seeds; lines that do not decode are skipped.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "anthropic-compat-client/anthropic/client.h"
#include "anthropic-compat-client/translate/translate.h"
#include "fuzz/fuzz_util.h"
#include "sdk/canonical/turn.h"
#include "sdk/support/json.h"
#include "sdk/support/text.h"

namespace {

namespace anthropic = orvane::anthropic;
namespace canonical = orvane::canonical;

// Replays decoded service events through a plain state machine and holds the real translator to
// its answers, event by event. The entry point cuts the input into lines and gives each event that
// decodes first to Step and then to Translate, which must agree on whether there is a result and
// on its encoded bytes. Both sides keep state from one event to the next, so one translator and
// one model last for the whole input and must see the same events in the same order.
struct Model {
  struct Block {
    std::string kind, id, name;
  };
  std::map<std::int64_t, Block> blocks;
  std::string reason;
  canonical::Usage usage;

  // Builds a full replacement, never a merge: counts of 10 in and 1 out at "message_start", then 0
  // in and 5 out at "message_delta", end as 0 and 5.
  static canonical::Usage FromWire(const anthropic::Usage& u) {
    canonical::Usage c;
    c.InputTokens = u.InputTokens;
    c.OutputTokens = u.OutputTokens;
    c.CacheReadTokens = u.CacheReadInputTokens;
    c.CacheWriteTokens = u.CacheCreationInputTokens;
    return c;
  }

  std::optional<canonical::TurnEvent> Step(const anthropic::Event& ev) {
    canonical::TurnEvent out;
    const std::string& t = ev.Type;
    if (t == "message_start") {
      if (ev.Message && ev.Message->Usage) usage = FromWire(*ev.Message->Usage);
      out.Type = "message_start";
      return out;
    }
    if (t == "content_block_start") {
      if (!ev.ContentBlock) return std::nullopt;
      const anthropic::BlockStart& b = *ev.ContentBlock;
      // Recorded before the type is looked at, so a block whose start yields no event is still
      // found by its stop. A second start at the same index replaces the first.
      blocks[ev.Index] = Block{b.Type, b.ID, b.Name};
      if (b.Type == "text" && !b.Text.empty()) {
        out.Type = "text_delta";
        out.Text = b.Text;
        return out;
      }
      if (b.Type == "thinking" && !b.Thinking.empty()) {
        out.Type = "thinking_delta";
        out.Thinking = b.Thinking;
        return out;
      }
      if (b.Type == "tool_use") {
        out.Type = "tool_call_start";
        out.ToolCallID = b.ID;
        out.ToolName = b.Name;
        return out;
      }
      return std::nullopt;
    }
    if (t == "content_block_delta") {
      if (!ev.Delta) return std::nullopt;
      const anthropic::BlockDelta& d = *ev.Delta;
      // Only the JSON and signature deltas need an open block; text and thinking deltas pass
      // through at an index that never started.
      auto it = blocks.find(ev.Index);
      if (d.Type == "text_delta") {
        out.Type = "text_delta";
        out.Text = d.Text;
        return out;
      }
      if (d.Type == "thinking_delta") {
        out.Type = "thinking_delta";
        out.Thinking = d.Thinking;
        return out;
      }
      if (d.Type == "input_json_delta" && it != blocks.end()) {
        out.Type = "tool_call_delta";
        out.ToolCallID = it->second.id;
        out.ToolName = it->second.name;
        out.PartialJSON = d.PartialJSON;
        return out;
      }
      // The signature takes the place of the name, and a thinking block's stop reads it back from
      // there. A later signature_delta replaces the earlier one rather than extending it.
      if (d.Type == "signature_delta" && it != blocks.end()) it->second.name = d.Signature;
      return std::nullopt;
    }
    if (t == "content_block_stop") {
      auto it = blocks.find(ev.Index);
      if (it == blocks.end()) return std::nullopt;
      // Copied out because erase invalidates the iterator. After it, a second stop at this index
      // yields nothing.
      Block b = it->second;
      blocks.erase(it);
      if (b.kind == "thinking") {
        out.Type = "thinking_end";
        out.Signature = b.name;
        return out;
      }
      if (b.kind == "tool_use") {
        out.Type = "tool_call_end";
        out.ToolCallID = b.id;
        out.ToolName = b.name;
        return out;
      }
      return std::nullopt;
    }
    if (t == "message_delta") {
      if (ev.Delta && !ev.Delta->StopReason.empty()) reason = ev.Delta->StopReason;
      if (ev.Usage) usage = FromWire(*ev.Usage);
      return std::nullopt;
    }
    if (t == "message_stop") {
      out.Type = "message_end";
      // Neither value is cleared here, so a second "message_stop" would report the same ones.
      out.StopReason = reason;
      out.Usage = usage;
      return out;
    }
    if (t == "error") {
      out.Type = "error";
      out.Error = ev.Error ? canonical::ErrorInfo{ev.Error->Type, ev.Error->Message, false}
                           : canonical::ErrorInfo{"stream_error", "unknown", false};
      return out;
    }
    return std::nullopt;
  }
};

std::string Encode(const canonical::TurnEvent& ev) {
  auto s = orvane::json::Marshal(ev);
  FUZZ_CHECK(s.has_value(), s.error().Message());
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  orvane::translate::Translator tr = orvane::translate::NewTranslator();
  Model model;
  std::size_t start = 0;
  while (start < in.size()) {
    std::size_t lf = in.find('\n', start);
    // For "a\nb" the first pass takes "a" and moves start to 2; the second finds no LF, takes "b"
    // and sets start to 3, the size, which ends the loop.
    std::string_view line = in.substr(start, lf == std::string_view::npos ? in.npos : lf - start);
    start = lf == std::string_view::npos ? in.size() : lf + 1;
    if (line.starts_with("data:")) line = orvane::TrimSpace(line.substr(5));

    // Fresh for each line, so no member carries over from the event before.
    anthropic::Event ev;
    if (orvane::json::Decode(line, ev)) continue;
    // The model goes first because the event is moved into the translator on the next line.
    std::optional<canonical::TurnEvent> want = model.Step(ev);
    std::optional<canonical::TurnEvent> got = tr.Translate(std::move(ev));
    // Must come before the comparison, which dereferences got whenever want is set.
    FUZZ_CHECK(got.has_value() == want.has_value(), line);
    if (want) FUZZ_CHECK(Encode(*got) == Encode(*want), Encode(*got) + "\nwant " + Encode(*want));
  }
  return 0;
}
