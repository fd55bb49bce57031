// The direct decoding of a stream event, and the deltas by their fixed bytes,
// against the tree decode, on any payload: the same Event and the same error, from a
// fresh Event and from one whose every member is set, and a payload either fast path
// refuses leaves the Event untouched.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "anthropic-compat-client/anthropic/client.h"
#include "anthropic-compat-client/anthropic/sse.h"
#include "fuzz/fuzz_util.h"
#include "sdk/support/json.h"
#include "sdk/support/json_direct.h"
#include "tests/support/record_diff.h"

namespace {

namespace anthropic = orvane::anthropic;
namespace json = orvane::json;
using anthropic::Event;

Event FullEvent() {
  Event ev;
  ev.Type = "seed";
  ev.Message =
      anthropic::MessageEnvelope{"m0", "message", "assistant", "k2", "max_tokens", anthropic::Usage{1, 2, 3, 4}};
  ev.Index = 7;
  ev.ContentBlock = anthropic::BlockStart{"text", "t0", "th0", "id0", "n0", json::Raw("[1]")};
  ev.ContentBlock->Input.compact = true;
  ev.Delta = anthropic::BlockDelta{"text_delta", "d0", "th0", "{", "sig0", "end_turn", "stop0"};
  ev.Usage = anthropic::Usage{5, 6, 7, 8};
  ev.Error = anthropic::ErrorBody{"e0", "boom"};
  return ev;
}

void Check(std::string_view payload, const Event& start) {
  Event tree = start, direct = start, tried = start, event = start, delta = start;
  json::Document tree_doc, direct_doc;
  orvane::Error tree_err = json::Decode(payload, tree, tree_doc);
  orvane::Error direct_err = json::DecodeDirect(payload, direct, direct_doc);
  FUZZ_CHECK(tree_err.Message() == direct_err.Message(), tree_err.Message() + " | " + direct_err.Message());
  const std::string diff = orvane::testing::RecordDiff(tree, direct);
  FUZZ_CHECK(diff.empty(), diff);
  if (!json::TryDecodeDirect(payload, tried)) {
    const std::string changed = orvane::testing::RecordDiff(start, tried);
    FUZZ_CHECK(changed.empty(), changed);
  }
  orvane::Error event_err = anthropic::detail::DecodeEvent(payload, event, direct_doc);
  FUZZ_CHECK(tree_err.Message() == event_err.Message(), tree_err.Message() + " | " + event_err.Message());
  const std::string event_diff = orvane::testing::RecordDiff(tree, event);
  FUZZ_CHECK(event_diff.empty(), event_diff);
  if (!anthropic::detail::TryDecodeDelta(payload, delta)) {
    const std::string changed = orvane::testing::RecordDiff(start, delta);
    FUZZ_CHECK(changed.empty(), changed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  Check(payload, Event());
  Check(payload, FullEvent());
  return 0;
}
