// Messages client throughput: the event-stream reader over memory, and whole
// streams through the local fake service.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include <benchmark/benchmark.h>

#include "anthropic-compat-client/anthropic/client.h"
#include "anthropic-compat-client/anthropic/http_stream.h"
#include "anthropic-compat-client/anthropic/sse.h"
#include "sdk/support/json_direct.h"
#include "testing/fake_service.h"
#include "testing/test_certs.h"

namespace orvane::anthropic {
namespace {

// A body shaped like the service's: an event line, then a text delta, per event.
std::string Transcript(int events) {
  std::string out;
  out.reserve(static_cast<std::size_t>(events) * 140);
  for (int i = 0; i < events; ++i) {
    out += "event: content_block_delta\n";
    out += R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"token )";
    out += std::to_string(i);
    out += " of the answer\"}}\n\n";
  }
  return out;
}

// Lends a string in pieces of at most 16 KiB, as libcurl hands them over.
class MemoryBody final : public Body {
 public:
  explicit MemoryBody(std::string_view s) : s_(s) {}
  Result<std::span<const char>> Peek() override {
    if (s_.empty()) return Fail(EOFError());
    return std::span<const char>(s_.data(), std::min(s_.size(), std::size_t{16384}));
  }
  void Consume(std::size_t n) override { s_.remove_prefix(n); }
  void Close() override {}

 private:
  std::string_view s_;
};

// The reader's own cost: the events of a body in memory, taken one by one.
void BM_ReadEvents(benchmark::State& state) {
  const int events = static_cast<int>(state.range(0));
  const std::string body = Transcript(events);
  for (auto _ : state) {
    auto ch = detail::readEvents(Context::Background(), std::make_unique<MemoryBody>(body));
    std::int64_t n = 0;
    while (auto ev = ch->Take()) n += ev->Index + 1;
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * events);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_ReadEvents)->Arg(100000)->Unit(benchmark::kMillisecond);

// Decoding one event's payload into a fresh Event, as the reader does: the tree
// decode (scan into the span tree, then bind) against the direct one (arg 1). Args:
// 0 the bench's text delta, 1 a longer delta with escapes, 2 a message_start, 3 a delta
// of mixed text (quotes, backslashes, \u escapes, UTF-8 of two to four bytes, < and &).
void BM_DecodeEvent(benchmark::State& state) {
  static const std::string payloads[] = {
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hello"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta",)"
      R"("text":"    if (n > 0) {\n      return \"positive\";\n    }\n"}})",
      R"({"type":"message_start","message":{"id":"msg_01","type":"message","role":"assistant",)"
      R"("model":"k2","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":25,)"
      R"("output_tokens":1,"cache_creation_input_tokens":0,"cache_read_input_tokens":0}}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta",)"
      R"("text":"say \"caf\u00e9\" in C:\\tmp, naïve 日本 😀 a < b && c\n\t"}})"};
  const std::string& payload = payloads[state.range(0)];
  // 0: the tree decode, 1: the direct decode, 2: the stream's own, which takes a text
  // delta by its fixed bytes first.
  const auto path = state.range(1);
  json::Document doc;
  for (auto _ : state) {
    Event ev;
    Error err = path == 2   ? detail::DecodeEvent(payload, ev, doc)
                : path == 1 ? json::DecodeDirect(payload, ev, doc)
                            : json::Decode(payload, ev, doc);
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(ev);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeEvent)->ArgNames({"payload", "path"})->ArgsProduct({{0, 1, 2, 3}, {0, 1, 2}});

// One whole stream per iteration on one client, so the connection is reused.
void BM_StreamMessages(benchmark::State& state) {
  const int events = static_cast<int>(state.range(0));
  const bool tls = state.range(1) != 0;
  setenv("NO_PROXY", "*", 1);
  setenv("no_proxy", "*", 1);
  const std::string body = Transcript(events);
  testkit::FakeMessagesService fake;
  HttpOptions opt;
  Error started;
  if (tls) {
    static const auto certs = testkit::GenerateTestCerts();
    if (!certs) {
      state.SkipWithError(certs.error().Message().c_str());
      return;
    }
    started = fake.StartHttps(*certs);
    opt.ca_file = certs->ca_cert.string();
  } else {
    started = fake.StartHttp();
  }
  if (started) {
    state.SkipWithError(started.Message().c_str());
    return;
  }
  fake.SetRecordRequests(false);
  fake.SetDefault(testkit::ScriptedResponse::SseLargeWrite(body));
  auto cli = New(fake.BaseURL(), "sk-bench");
  cli->HTTP = HttpClient::Create(opt);
  MessagesRequest req;
  req.Model = "k2";
  req.MaxTokens = 1024;
  req.Messages = std::vector<Message>{{"user", BlockList{{{"type", "text"}, {"text", "hello"}}}}};

  for (auto _ : state) {
    auto ch = cli->StreamMessages(Context::Background(), req);
    if (!ch) {
      state.SkipWithError(ch.error().Message().c_str());
      break;
    }
    int n = 0;
    while (auto ev = (*ch)->Take()) ++n;
    if (n != events) {
      state.SkipWithError("lost events");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * events);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
  state.counters["connections"] = static_cast<double>(fake.AcceptedConnections());
}
BENCHMARK(BM_StreamMessages)
    ->ArgNames({"events", "tls"})
    ->Args({10, 0})
    ->Args({100000, 0})
    ->Args({10, 1})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvane::anthropic
