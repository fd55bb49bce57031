// Frame codec round trips: ReadFrame + decode, encode + WriteFrame, for a typical
// 1 KB frame and a 2 MB one, over in-memory streams (no system calls timed).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "bench/loop_reader.h"
#include "sdk/mcp/frame.h"
#include "sdk/support/io.h"

namespace {

using namespace orvane;

using bench::LoopReader;

// Times reading and writing Content-Length frames in memory. A looping reader feeds one framed
// body through a BufReader that lives across iterations, so the stream never ends, and written
// frames go to a sink that only counts their bytes.
class SinkWriter final : public Writer {
 public:
  Error Write(std::string_view d) override {
    bytes += d.size();
    return {};
  }
  std::size_t bytes = 0;
};

// The text is already JSON-escaped, so it is pasted between the quotes as is. Each repeat adds 65
// bytes: for a target of 1024 the loop stops at 975, and the envelope then takes the body somewhat
// past the target.
std::string Body(std::size_t target) {
  std::string text;
  while (text.size() + 80 < target)
    text += "Refactor the parser so it handles caf\xC3\xA9 and \\\"quotes\\\" properly. ";
  return R"({"jsonrpc":"2.0","id":17,"method":"orvane/provider/stream","params":{"stream_id":"s-1","model":"kimi-for-coding","request":{"messages":[{"role":"user","content":[{"type":"text","text":")" +
         text + R"("}]}]}}})";
}

std::string Framed(const std::string& body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void BM_ReadFrame(benchmark::State& state) {
  std::string body = Body(static_cast<std::size_t>(state.range(0)));
  LoopReader src(Framed(body));
  BufReader br(src);
  for (auto _ : state) {
    auto f = mcp::ReadFrame(br);
    if (!f) state.SkipWithError(f.error().Message().c_str());
    benchmark::DoNotOptimize(f);
  }
  // Counts body bytes only, leaving out the Content-Length header.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadFrame)->Arg(1 << 10)->Arg(2 << 20);

void BM_WriteFrame(benchmark::State& state) {
  std::string body = Body(static_cast<std::size_t>(state.range(0)));
  LoopReader src(Framed(body));
  BufReader br(src);
  // Read once before timing starts, so the loop measures WriteFrame alone on the same frame.
  mcp::Frame f = *mcp::ReadFrame(br);
  SinkWriter w;
  for (auto _ : state) {
    if (Error e = mcp::WriteFrame(w, f)) state.SkipWithError(e.Message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_WriteFrame)->Arg(1 << 10)->Arg(2 << 20);

void BM_RoundTrip(benchmark::State& state) {
  std::string body = Body(static_cast<std::size_t>(state.range(0)));
  LoopReader src(Framed(body));
  BufReader br(src);
  SinkWriter w;
  for (auto _ : state) {
    auto f = mcp::ReadFrame(br);
    // The frame is handed over as an rvalue, which works here because each iteration reads a new
    // one.
    if (Error e = mcp::WriteFrame(w, std::move(*f))) state.SkipWithError(e.Message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_RoundTrip)->Arg(1 << 10)->Arg(2 << 20);

}  // namespace
