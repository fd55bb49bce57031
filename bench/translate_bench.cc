// Translation costs: one stream event on the relay's hot path, and a large turn
// request translated and encoded as the body that goes on the wire.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "anthropic-compat-client/translate/translate.h"
#include "sdk/canonical/turn.h"
#include "sdk/support/json.h"

namespace {

using orvane::anthropic::Event;
using orvane::translate::NewTranslator;
using orvane::translate::Translator;

// One answer's events in the service's shape: reasoning, a long run of text
// deltas, a tool call, the message end. Text deltas dominate real streams.
std::vector<Event> AnswerEvents() {
  std::vector<std::string> payloads = {
      R"({"type":"message_start","message":{"id":"msg_01","type":"message","role":"assistant","model":"kimi-for-coding","usage":{"input_tokens":1284,"output_tokens":1,"cache_read_input_tokens":1024}}})",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"The user wants a function that reverses words. "}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"EqQBCkYIBRgCKkD3mZ9xVh2Lr8sKdemo=="}})",
      R"({"type":"content_block_stop","index":0})",
      R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})",
  };
  for (int i = 0; i < 40; ++i) {
    payloads.push_back(
        R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"splits on any run of whitespace, so "}})");
  }
  payloads.push_back(R"({"type":"content_block_stop","index":1})");
  payloads.push_back(
      R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_01DemoRead","name":"read_file","input":{}}})");
  for (int i = 0; i < 8; ++i) {
    payloads.push_back(
        R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"\"src/text_utils.py\""}})");
  }
  payloads.push_back(R"({"type":"content_block_stop","index":2})");
  payloads.push_back(
      R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"input_tokens":1284,"output_tokens":187}})");
  payloads.push_back(R"({"type":"message_stop"})");

  std::vector<Event> events;
  for (const auto& p : payloads) {
    Event ev;
    if (orvane::json::Decode(p, ev)) std::abort();
    events.push_back(std::move(ev));
  }
  return events;
}

// Translate takes each event by value and owns it, as the pipeline does with what
// it takes off the client's queue. Each iteration copies one answer's events
// outside the timed region (a freshly decoded event is just as hot in cache) and
// times only their translation; the time is per answer, the items are events.
template <class Consume>
void RunTranslate(benchmark::State& state, Consume consume) {
  const std::vector<Event> answer = AnswerEvents();
  std::vector<Event> batch;
  Translator tr = NewTranslator();
  for (auto _ : state) {
    batch = answer;
    auto start = std::chrono::steady_clock::now();
    for (auto& ev : batch) consume(tr.Translate(std::move(ev)));
    auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
}

void BM_TranslateEvent(benchmark::State& state) {
  RunTranslate(state, [](std::optional<orvane::canonical::TurnEvent>&& out) { benchmark::DoNotOptimize(out); });
}
BENCHMARK(BM_TranslateEvent)->UseManualTime();

// The same with each result moved into a std::vector, as a list-returning
// interface would do: the price of the allocation that the inline result avoids.
void BM_TranslateEventIntoVector(benchmark::State& state) {
  RunTranslate(state, [](std::optional<orvane::canonical::TurnEvent>&& out) {
    std::vector<orvane::canonical::TurnEvent> v;
    if (out) v.push_back(std::move(*out));
    benchmark::DoNotOptimize(v);
  });
}
BENCHMARK(BM_TranslateEventIntoVector)->UseManualTime();

// A conversation of about `target` bytes as the host sends it: a cached system
// prompt, long user texts, tool calls and their results, reasoning, tools.
std::string MakeTurnRequest(std::size_t target) {
  std::string s =
      R"({"model":"k2p5","max_tokens":0,"temperature":0.7,"thinking":{"enabled":true,"budget_tokens":2048},)"
      R"("system":[{"type":"text","text":"You are a careful coding assistant.","cache_control":{"type":"ephemeral"}}],)"
      R"("tools":[{"name":"read_file","description":"Read a file","input_schema":{"type":"object","properties":{"path":{"type":"string"}}}}],)"
      R"("messages":[)";
  for (int i = 0; s.size() < target; ++i) {
    if (i) s += ',';
    std::string id = "toolu_" + std::to_string(i);
    s += R"({"role":"user","content":[{"type":"text","text":")";
    for (int k = 0; k < 20; ++k)
      s += "Please refactor the parser so it handles caf\xC3\xA9 \xE2\x9C\x93 and \\\"quotes\\\". ";
    s += R"("},{"type":"tool_result","tool_use_id":")" + id +
         R"(","content":[{"type":"text","text":"line 1\nline 2\ttabbed <tag> & more"}]}]},)";
    s +=
        R"({"role":"assistant","content":[{"type":"thinking","thinking":"Look at the file first.","signature":"EqQBCkYI"},)"
        R"({"type":"tool_use","id":")" +
        id +
        R"(","name":"read_file","input":{"path":"/src/main.cc","range":[1,200],"opts":{"follow":true,"depth":3.5}}}]})";
  }
  s += "]}";
  return s;
}

const orvane::canonical::TurnRequest& Request2MB() {
  static const orvane::canonical::TurnRequest req = [] {
    orvane::canonical::TurnRequest r;
    if (r.UnmarshalJSON(MakeTurnRequest(2 << 20))) std::abort();
    return r;
  }();
  return req;
}

void BM_CanonicalToAnthropic(benchmark::State& state) {
  const auto& req = Request2MB();
  for (auto _ : state) {
    auto out = orvane::translate::CanonicalToAnthropic(req, "kimi-for-coding", 32000);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CanonicalToAnthropic)->Unit(benchmark::kMillisecond);

// As the runtime translates a turn the relay gives it: the request taken, its
// blocks moved into the result. Each round takes a copy made outside the timing.
void BM_CanonicalToAnthropicTaken(benchmark::State& state) {
  const auto& req = Request2MB();
  for (auto _ : state) {
    state.PauseTiming();
    orvane::canonical::TurnRequest copy = req;
    state.ResumeTiming();
    auto out = orvane::translate::CanonicalToAnthropic(std::move(copy), "kimi-for-coding", 32000);
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    out = {};
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CanonicalToAnthropicTaken)->Unit(benchmark::kMillisecond);

// What the provider and the client do per stream: translate, then encode the body.
void BM_CanonicalToAnthropicAndEncode(benchmark::State& state) {
  const auto& req = Request2MB();
  std::size_t body_size = 0;
  for (auto _ : state) {
    auto out = orvane::translate::CanonicalToAnthropic(req, "kimi-for-coding", 32000);
    out->Stream = true;
    auto body = orvane::json::Marshal(*out);
    if (!body) std::abort();
    body_size = body->size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body_size));
}
BENCHMARK(BM_CanonicalToAnthropicAndEncode)->Unit(benchmark::kMillisecond);

// The yardstick: encoding the canonical request itself, with no translation.
void BM_EncodeCanonicalRequest(benchmark::State& state) {
  const auto& req = Request2MB();
  std::size_t body_size = 0;
  for (auto _ : state) {
    auto body = orvane::json::Marshal(req);
    if (!body) std::abort();
    body_size = body->size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body_size));
}
BENCHMARK(BM_EncodeCanonicalRequest)->Unit(benchmark::kMillisecond);

}  // namespace
