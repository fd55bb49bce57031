// JSON throughput: parsing into the span tree, with simdjson's DOM parser on the same
// bytes as the yardstick, compacting raw values, writing strings, and the UTF-8 range
// check's kernels (simdjson's validator the yardstick).
#include <benchmark/benchmark.h>

#include <iterator>
#include <string>
#include <vector>

#include "bench/documents.h"
#include "sdk/support/json.h"
#include "sdk/support/utf8_check.h"

#ifdef ORVANE_HAVE_SIMDJSON
#include <simdjson.h>
#endif

namespace {

// A conversation-shaped document of about `target` bytes: long texts, unicode, nested input.
std::string MakeDocument(std::size_t target) {
  std::string s = R"({"model":"kimi-for-coding","max_tokens":4096,"messages":[)";
  orvane::bench::AppendMessages(s, target);
  s += "]}";
  return s;
}

const std::string& Doc() {
  static const std::string d = MakeDocument(2 << 20);
  return d;
}

void BM_ParseSpanTree(benchmark::State& state) {
  const std::string& d = Doc();
  for (auto _ : state) {
    auto doc = orvane::json::Document::Parse(d);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_ParseSpanTree)->Unit(benchmark::kMillisecond);

void BM_CompactRaw(benchmark::State& state) {
  const std::string& d = Doc();
  std::string out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(orvane::json::AppendCompact(out, d));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_CompactRaw)->Unit(benchmark::kMillisecond);

// Writing strings of prose as conversations hold it: accented and CJK text, emoji,
// quotes, line ends, < > & and the odd U+2028, about 2 MB in all.
void BM_WriteStrings(benchmark::State& state) {
  static const char* const kProse[] = {
      "Please refactor the parser so it handles caf\xC3\xA9 and na\xC3\xAFve input \xE2\x9C\x93. ",
      "The build fails with \"error: no member named 'span'\" in <vector> & friends. ",
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x82\xB3\xE3\x83\xA1\xE3\x83\xB3\xE3\x83\x88. ",
      "Keep the emoji \xF0\x9F\x98\x80\xF0\x9F\x9A\x80 and the path C:\\Users\\dev\\src intact. ",
      "Line one\nline two\n\tindented with a tab; a separator\xE2\x80\xA8here. ",
      "Then run the tests again and report which ones still fail. ",
  };
  std::vector<std::string> texts;
  std::size_t total = 0;
  for (std::size_t r = 0; total < (2u << 20); ++r) {
    std::string t;
    for (std::size_t k = 0; k < 30; ++k) t += kProse[(r * 7 + k * 3) % std::size(kProse)];
    total += t.size();
    texts.push_back(std::move(t));
  }
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (const std::string& t : texts) orvane::json::AppendQuoted(out, t);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_WriteStrings)->Unit(benchmark::kMillisecond);

// The UTF-8 range check over the 2 MB document, with each kernel (arg 0: the one
// chosen at run time, 1: the portable one, 2: the AVX2 one where there is one).
void BM_CheckUtf8Range(benchmark::State& state) {
  const std::string& d = Doc();
  const auto which = state.range(0);
  if (which == 2 && !orvane::utf8::HasAvx2Kernel()) {
    state.SkipWithError("no AVX2 here");
    return;
  }
  for (auto _ : state) {
    unsigned r = which == 0   ? orvane::utf8::CheckRange(d.data(), d.size())
                 : which == 1 ? orvane::utf8::CheckRangeScalar(d.data(), d.size())
                              : orvane::utf8::CheckRangeAvx2(d.data(), d.size());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_CheckUtf8Range)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

#ifdef ORVANE_HAVE_SIMDJSON
void BM_CheckUtf8Simdjson(benchmark::State& state) {
  const std::string& d = Doc();
  for (auto _ : state) benchmark::DoNotOptimize(simdjson::validate_utf8(d.data(), d.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_CheckUtf8Simdjson)->Unit(benchmark::kMicrosecond);

void BM_ParseSimdjsonDom(benchmark::State& state) {
  const std::string& d = Doc();
  simdjson::dom::parser parser;
  simdjson::padded_string padded(d);
  for (auto _ : state) {
    auto doc = parser.parse(padded);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_ParseSimdjsonDom)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
