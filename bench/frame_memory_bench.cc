// Peak heap while one frame is read and parsed, against the body's size: a body of
// small values (the parse tree's worst case) and an ordinary turn. Each run counts
// the bytes live on the heap through replaced allocation functions; the input
// itself is made before the count starts.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "bench/documents.h"
#include "sdk/mcp/frame.h"
#include "sdk/support/json.h"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void Note(std::size_t n) {
  std::size_t now = g_live.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

// Each block carries its size ahead of it, so that delete can take it off. The
// compiler cannot see that the pointer freed is the one malloc gave.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  Note(n);
  return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  char* base = static_cast<char*>(p) - 16;
  g_live.fetch_sub(*reinterpret_cast<std::size_t*>(base));
  std::free(base);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

namespace {

using namespace orvane;

class StringReader final : public Reader {
 public:
  explicit StringReader(const std::string& data) : data_(data) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (pos_ == data_.size()) return Fail(EOFError());
    std::size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  const std::string& data_;
  std::size_t pos_ = 0;
};

std::string Framed(const std::string& body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// {"jsonrpc":"2.0","id":1,"method":"m","params":[0,0,...]} of about `target` bytes.
std::string SmallValues(std::size_t target) {
  std::string s = R"({"jsonrpc":"2.0","id":1,"method":"m","params":[0)";
  while (s.size() + 4 < target) s += ",0";
  return s + "]}";
}

// An orvane/provider/stream request of about `target` bytes, conversation-shaped.
std::string Turn(std::size_t target) {
  std::string s =
      R"({"jsonrpc":"2.0","id":7,"method":"orvane/provider/stream","params":{"stream_id":"s-1","model":"kimi-for-coding","request":{"messages":[)";
  orvane::bench::AppendMessages(s, target);
  return s + "]}}}";
}

void Report(benchmark::State& state, std::size_t body, std::size_t base) {
  const double peak = static_cast<double>(g_peak.load() - base);
  state.counters["body_MB"] = static_cast<double>(body) / 1e6;
  state.counters["peak_MB"] = peak / 1e6;
  state.counters["peak_per_body_byte"] = peak / static_cast<double>(body);
}

// ReadFrame on the whole frame: the body, its tree, the params' bytes (or, as the
// connection reads requests, the params left in the body alone).
void PeakReadFrame(benchmark::State& state, const std::string& body,
                   mcp::KeptParams kept = mcp::KeptParams::kAlsoCopied) {
  const std::string wire = Framed(body);
  bool ok = false;
  std::size_t base = 0;
  for (auto _ : state) {
    base = g_live.load();
    g_peak.store(base);
    StringReader src(wire);
    BufReader br(src);
    auto f = mcp::ReadFrame(br, kept);
    ok = f.has_value();
    benchmark::DoNotOptimize(f);
  }
  Report(state, body.size(), base);
  state.counters["accepted"] = ok ? 1 : 0;
}

// The span tree alone, with no value limit.
void PeakParse(benchmark::State& state, const std::string& body) {
  std::size_t base = 0;
  for (auto _ : state) {
    base = g_live.load();
    g_peak.store(base);
    auto doc = json::Document::Parse(body);
    benchmark::DoNotOptimize(doc);
  }
  Report(state, body.size(), base);
}

const std::string& Small50MB() {
  static const std::string s = SmallValues(50'000'000);
  return s;
}
const std::string& AtLimit() {  // the most small values a frame may hold
  static const std::string s = SmallValues(2 * (mcp::kMaxFrameValues - 6));
  return s;
}
const std::string& Turn2MB() {
  static const std::string s = Turn(2 << 20);
  return s;
}

void BM_PeakReadFrame_SmallValues50MB(benchmark::State& s) { PeakReadFrame(s, Small50MB()); }
void BM_PeakReadFrame_SmallValuesAtLimit(benchmark::State& s) { PeakReadFrame(s, AtLimit()); }
void BM_PeakReadFrame_Turn2MB(benchmark::State& s) { PeakReadFrame(s, Turn2MB()); }
void BM_PeakReadFrame_Turn2MBInBodyOnly(benchmark::State& s) {
  PeakReadFrame(s, Turn2MB(), mcp::KeptParams::kInBodyOnly);
}
void BM_PeakParse_SmallValues50MB(benchmark::State& s) { PeakParse(s, Small50MB()); }
void BM_PeakParse_Turn2MB(benchmark::State& s) { PeakParse(s, Turn2MB()); }

BENCHMARK(BM_PeakReadFrame_SmallValues50MB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PeakReadFrame_SmallValuesAtLimit)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PeakReadFrame_Turn2MB)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_PeakReadFrame_Turn2MBInBodyOnly)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_PeakParse_SmallValues50MB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PeakParse_Turn2MB)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
