// The request path of a 2 MB turn, stage by stage, over the end-to-end bench's own
// turn (the same bytes scenario 4 sends): the frame read and parsed, its params decoded
// into the turn, the turn translated, the Messages API body encoded; then all four in
// series. No system calls are timed. Before the first iteration the whole path's body
// is checked against the bytes the service must get, so a faster stage cannot be a
// wrong one.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "anthropic-compat-client/anthropic/client.h"
#include "anthropic-compat-client/translate/translate.h"
#include "bench/e2e/fixtures.h"
#include "bench/loop_reader.h"
#include "sdk/mcp/frame.h"
#include "sdk/plugin/provider_types.h"
#include "sdk/support/io.h"
#include "sdk/support/json.h"

namespace {

using namespace orvane;

constexpr std::size_t kTurnBytes = std::size_t{2} << 20;
constexpr std::int64_t kMaxTokens = 4096;

using bench::LoopReader;

struct Fixture {
  bench::TurnFixture turn = bench::BuildLargeTurn(kTurnBytes);
  std::string framed;
  Fixture() {
    std::string body = bench::StreamRequest(10, "req", turn.request_json);
    framed = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
};

const Fixture& TheFixture() {
  static const Fixture f;
  return f;
}

// Each stage as the plugin runs it; an error names the stage.
Result<mcp::Frame> Read(BufReader& br) { return mcp::ReadFrame(br, mcp::KeptParams::kInBodyOnly); }

Error DecodeParams(const mcp::Frame& f, plugin::ProviderStreamRequest& req) {
  return json::DecodeValue(f.ParamsValue, req);
}

// The turn is taken, as the relay gives it to the provider.
Result<anthropic::MessagesRequest> Translate(plugin::ProviderStreamRequest& req) {
  auto r = translate::CanonicalToAnthropic(std::move(req.Request), "kimi-for-coding", kMaxTokens);
  if (r) r->Stream = true;
  return r;
}

Error Encode(const anthropic::MessagesRequest& m, std::string& body) {
  body.clear();
  return json::EncodeTo(body, m);
}

// The whole path once; its body, or why it failed.
std::string RunOnce(BufReader& br, std::string& body) {
  auto f = Read(br);
  if (!f) return "read: " + f.error().Message();
  plugin::ProviderStreamRequest req;
  if (Error e = DecodeParams(*f, req)) return "decode: " + e.Message();
  auto m = Translate(req);
  if (!m) return "translate: " + m.error().Message();
  if (Error e = Encode(*m, body)) return "encode: " + e.Message();
  return {};
}

// Skips the benchmark unless the whole path gives the expected body.
bool CheckPath(benchmark::State& state) {
  const Fixture& fx = TheFixture();
  LoopReader src(fx.framed);
  BufReader br(src);
  std::string body;
  if (std::string why = RunOnce(br, body); !why.empty()) {
    state.SkipWithError(why.c_str());
    return false;
  }
  if (body != fx.turn.expected_body) {
    state.SkipWithError("the body differs from the bytes the service must get");
    return false;
  }
  return true;
}

void SetBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TheFixture().framed.size()));
}

void BM_Stage1_ReadFrame(benchmark::State& state) {
  if (!CheckPath(state)) return;
  LoopReader src(TheFixture().framed);
  BufReader br(src);
  for (auto _ : state) {
    auto f = Read(br);
    if (!f) state.SkipWithError(f.error().Message().c_str());
    benchmark::DoNotOptimize(f);
  }
  SetBytes(state);
}
BENCHMARK(BM_Stage1_ReadFrame)->Unit(benchmark::kMillisecond);

void BM_Stage2_DecodeParams(benchmark::State& state) {
  if (!CheckPath(state)) return;
  LoopReader src(TheFixture().framed);
  BufReader br(src);
  auto f = Read(br);
  for (auto _ : state) {
    plugin::ProviderStreamRequest req;
    if (Error e = DecodeParams(*f, req)) state.SkipWithError(e.Message().c_str());
    benchmark::DoNotOptimize(req);
  }
  SetBytes(state);
}
BENCHMARK(BM_Stage2_DecodeParams)->Unit(benchmark::kMillisecond);

void BM_Stage3_Translate(benchmark::State& state) {
  if (!CheckPath(state)) return;
  LoopReader src(TheFixture().framed);
  BufReader br(src);
  auto f = Read(br);
  for (auto _ : state) {
    state.PauseTiming();  // each translation takes a turn of its own
    plugin::ProviderStreamRequest req;
    (void)DecodeParams(*f, req);
    state.ResumeTiming();
    auto m = Translate(req);
    benchmark::DoNotOptimize(m);
    state.PauseTiming();  // the request and the turn it took are freed untimed
    m = Fail(Error("freed"));
    state.ResumeTiming();
  }
  SetBytes(state);
}
BENCHMARK(BM_Stage3_Translate)->Unit(benchmark::kMillisecond);

// Into a buffer kept from the last iteration, as the client's body is sized before
// it is written: the figure is the encoding, not the buffer's growth.
void BM_Stage4_EncodeBody(benchmark::State& state) {
  if (!CheckPath(state)) return;
  LoopReader src(TheFixture().framed);
  BufReader br(src);
  auto f = Read(br);
  plugin::ProviderStreamRequest req;
  (void)DecodeParams(*f, req);
  auto m = Translate(req);
  std::string body;
  for (auto _ : state) {
    if (Error e = Encode(*m, body)) state.SkipWithError(e.Message().c_str());
    benchmark::DoNotOptimize(body.data());
  }
  SetBytes(state);
}
BENCHMARK(BM_Stage4_EncodeBody)->Unit(benchmark::kMillisecond);

void BM_WholePath(benchmark::State& state) {
  if (!CheckPath(state)) return;
  LoopReader src(TheFixture().framed);
  BufReader br(src);
  std::string body;
  for (auto _ : state) {
    if (std::string why = RunOnce(br, body); !why.empty()) state.SkipWithError(why.c_str());
    benchmark::DoNotOptimize(body.data());
  }
  SetBytes(state);
}
BENCHMARK(BM_WholePath)->Unit(benchmark::kMillisecond);

}  // namespace
