// The wire trace (ORVANE_KIMI_TRACE) and the fake service's --replay: the format
// reads back byte for byte, and a traced turn served again gives the same chunks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "anthropic-compat-client/anthropic/trace.h"
#include "testing/fake_service.h"
#include "testing/plugin_process.h"
#include "testing/test_certs.h"

namespace orvane::testkit {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kKey[] = "sk-trace-SECRET-0815";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(TraceFormat, EveryByteReadsBackAndTextStaysReadable) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  const std::string cases[] = {all,          "",         "data: {\"text\":\"日本語 ✓\"}\n\n",
                               "\r\n\t\\\"", "\xe6\x97", std::string{'a', '\x7f', 'b'}};
  for (const std::string& bytes : cases) {
    std::string line = "2024-05-01T12:00:00.123456Z 42.7 body " + anthropic::TraceEscape(bytes);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    auto l = anthropic::ParseTraceLine(line);
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    EXPECT_EQ(l->data, bytes);
    EXPECT_EQ(l->stream, "42.7");
    EXPECT_EQ(l->kind, "body");
    EXPECT_EQ(l->micros, 1714564800123456);
  }
  const struct {
    std::string bytes, escaped;
  } escapes[] = {
      {"日本語 \"ok\"\n", "\"日本語 \\\"ok\\\"\\n\""},
      {"\xe6\x97", "\"\\xe6\\x97\""},
      {"a\x7f" "b\x1b[0m", "\"a\\x7fb\\x1b[0m\""},  // DEL is a control byte too
  };
  for (const auto& e : escapes) EXPECT_EQ(anthropic::TraceEscape(e.bytes), e.escaped);

  for (const char* bad :
       {"2024-05-01T12:00:00.123456Z 1.1 body", "2024-05-01 12:00:00 1.1 body \"x\"",
        "2024-05-01T12:00:00.123456Z 1.1 body \"a\\q\"", "2024-05-01T12:00:00.123456Z 1.1 body \"a\"b\"",
        "2024-05-01T12:00:00.123456Z 1.1 body \"\\x4\""}) {
    EXPECT_FALSE(anthropic::ParseTraceLine(bad).has_value()) << bad;
  }
}

// An item above 64 KiB keeps its first and last 32 KiB, the count between them
// outside the quotes, so that no traced bytes can pass for it.
TEST(TraceFormat, ALongItemKeepsItsEndsAndTheCountBetween) {
  constexpr std::size_t kHalf = 32 * 1024;
  const std::string fake_marker = "\"\u2026[5 bytes omitted]\u2026\"";
  std::string head = "\"q\" " + fake_marker + std::string(kHalf, 'h');
  head.resize(kHalf - 1);
  head += '\xe6';  // the cut falls inside a character: it reads back as the bytes it was
  const std::string tail = "\x97\xa5" + std::string(kHalf - 3, 't') + "\x7f";
  const struct {
    std::string bytes;
    std::uint64_t omitted;
  } cases[] = {
      {std::string(2 * kHalf, 'w'), 0},
      {head + "!" + tail, 1},
      {head + std::string(5 << 20, 'm') + tail, 5 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.omitted);
    const std::string data = anthropic::TraceData(c.bytes);
    EXPECT_LT(data.size(), 4 * 2 * kHalf + 64);
    auto l = anthropic::ParseTraceLine("2024-05-01T12:00:00.123456Z 42.7 request-body " + data);
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    EXPECT_EQ(l->omitted, c.omitted);
    if (c.omitted == 0) {
      EXPECT_EQ(l->data, c.bytes);
      continue;
    }
    EXPECT_NE(data.find("\"\u2026[" + std::to_string(c.omitted) + " bytes omitted]\u2026\""), std::string::npos);
    EXPECT_EQ(l->omitted_at, kHalf);
    EXPECT_EQ(l->data, head + tail);
  }
  for (const char* bad : {"2024-05-01T12:00:00.123456Z 1.1 body \"a\"\u2026[x bytes omitted]\u2026\"b\"",
                          "2024-05-01T12:00:00.123456Z 1.1 body \"a\"\u2026[1 bytes omitted]\u2026\"b\"\u2026[1 bytes "
                          "omitted]\u2026\"c\""}) {
    auto l = anthropic::ParseTraceLine(bad);
    ASSERT_FALSE(l.has_value()) << bad;
    EXPECT_EQ(l.error().Message(), "unescaped double quote in data");
  }
}

TEST(TraceFormat, ReplayKeepsTheFinalAnswerItsTimingAndACut) {
  const std::string trace =
      "2024-05-01T12:00:00.000000Z 9.1 request \"POST http://x/v1/messages\"\n"
      "2024-05-01T12:00:00.000000Z 9.2 request \"POST http://x/v1/messages\"\n"
      "2024-05-01T12:00:00.010000Z 9.1 status \"HTTP/1.1 103 Early Hints\"\n"
      "2024-05-01T12:00:00.010000Z 9.1 header \"Link: </a>\"\n"
      "2024-05-01T12:00:00.020000Z 9.1 status \"HTTP/1.1 200 OK\"\n"
      "2024-05-01T12:00:00.020000Z 9.1 header \"Content-Type: text/event-stream\"\n"
      "2024-05-01T12:00:00.020000Z 9.1 header \"Transfer-Encoding: chunked\"\n"
      "2024-05-01T12:00:00.025000Z 9.2 status \"HTTP/1.1 429 Too Many Requests\"\n"
      "2024-05-01T12:00:00.025000Z 9.2 header \"Content-Length: 2\"\n"
      "2024-05-01T12:00:00.026000Z 9.2 body \"{}\"\n"
      "2024-05-01T12:00:00.026000Z 9.2 end \"\"\n"
      "2024-05-01T12:00:00.050000Z 9.1 body \"data: 1\\n\\n\"\n"
      "2024-05-01T12:00:00.170000Z 9.1 body \"data: 2\\n\\n\"\n"
      "2024-05-01T12:00:00.171000Z 9.1 end \"transfer closed with outstanding read data remaining\"\n"
      "2024-05-01T12:00:00.172000Z 9.3 request \"POST http://x/v1/messages\"\n"
      "2024-05-01T12:00:00.173000Z 9.3 end \"Failed to connect\"\n";
  auto r = ReplayFromTrace(trace);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(r->size(), 2u);  // the stream without an answer is left out
  const ScriptedResponse& a = (*r)[0];
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.chunked);
  EXPECT_EQ(a.headers, (HeaderList{{"Content-Type", "text/event-stream"}}));
  ASSERT_EQ(a.pieces.size(), 2u);
  EXPECT_EQ(a.pieces[0].delay, 30ms);
  EXPECT_EQ(a.pieces[0].bytes, "data: 1\n\n");
  EXPECT_EQ(a.pieces[1].delay, 120ms);
  EXPECT_EQ(a.end, BodyEnd::kDrop);
  const ScriptedResponse& b = (*r)[1];
  EXPECT_EQ(b.status, 429);
  EXPECT_FALSE(b.chunked);
  EXPECT_TRUE(b.headers.empty());
  EXPECT_EQ(b.end, BodyEnd::kComplete);

  auto bad = ReplayFromTrace("2024-05-01T12:00:00.000000Z 9.1 request \"POST x\"\nnot a trace line\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message().rfind("trace line 2: ", 0), 0u) << bad.error().Message();
}

// What a trace cannot hold whole is served as far as it goes, with a warning: a
// last line torn by a full disk, and a body read cut in the middle.
TEST(TraceFormat, ReplayServesWhatTheTraceHoldsWhole) {
  const std::string start =
      "2024-05-01T12:00:00.000000Z 9.1 request \"POST http://x/v1/messages\"\n"
      "2024-05-01T12:00:00.010000Z 9.1 status \"HTTP/1.1 200 OK\"\n"
      "2024-05-01T12:00:00.020000Z 9.1 body \"data: 1\\n\\n\"\n";
  const struct {
    const char* name;
    std::string rest;
    std::vector<std::string> pieces;
    BodyEnd end;
    std::string warning;
  } cases[] = {
      {"a torn last line", "2024-05-01T12:00:00.030000Z 9.1 body \"data: 2", {"data: 1\n\n"}, BodyEnd::kComplete,
       "trace line 4: no line feed at its end, the rest of a write that did not finish; the trace is read up to "
       "line 3"},
      {"a torn line that would parse", "2024-05-01T12:00:00.030000Z 9.1 body \"da\"", {"data: 1\n\n"},
       BodyEnd::kComplete,
       "trace line 4: no line feed at its end, the rest of a write that did not finish; the trace is read up to "
       "line 3"},
      {"a body read cut in the trace",
       "2024-05-01T12:00:00.030000Z 9.1 body \"data: 2\"\u2026[70000 bytes omitted]\u2026\"\\n\\n\"\n"
       "2024-05-01T12:00:00.040000Z 9.1 body \"data: 3\\n\\n\"\n"
       "2024-05-01T12:00:00.050000Z 9.1 end \"\"\n",
       {"data: 1\n\n", "data: 2"},
       BodyEnd::kDrop,
       "trace line 4: stream 9.1: a body read with 70000 bytes left out of the trace; its answer is served up to "
       "them and then cut"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> warnings;
    auto r = ReplayFromTrace(start + c.rest, &warnings);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_EQ(r->size(), 1u);
    std::vector<std::string> pieces;
    for (const Piece& p : (*r)[0].pieces) pieces.push_back(p.bytes);
    EXPECT_EQ(pieces, c.pieces);
    EXPECT_EQ((*r)[0].end, c.end);
    EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
  }
}

class TraceRoundTrip : public ::testing::Test {
 public:
  void SetUp() override {
    auto d = MakeTempDir("trace-rt");
    ASSERT_TRUE(d.has_value());
    dir_ = *d;
    fs::create_directories(dir_ / "plugins" / "orvane-kimi-provider");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void Configure(const std::string& base) {
    std::ofstream(dir_ / "plugins" / "orvane-kimi-provider" / "config.json")
        << R"({"api_key":")" << kKey << R"(","base_url":")" << base << "\"}";
  }

  struct Outcome {
    int status = -1;
    std::string out, err;
  };
  Outcome Chat(const std::string& trace) {
    PluginProcess p;
    PluginProcess::Options o;
    o.binary = ORVANE_CHAT_BINARY;
    o.args = {"--plugin", ORVANE_PLUGIN_BINARY, "Hello"};
    o.env = PluginProcess::ProfileEnv(dir_.string(), "");
    o.env.emplace_back("ORVANE_KIMI_TRACE", trace);
    Outcome r;
    EXPECT_FALSE(p.Start(o));
    p.CloseStdin();
    r.status = p.Wait(60s).value_or(-1);
    r.out = p.StdoutBytes();
    r.err = p.Stderr();
    return r;
  }

  fs::path dir_;
};

std::string BodyOf(const anthropic::TracedAnswer& a) {
  std::string s;
  for (const auto& c : a.chunks) s += c.bytes;
  return s;
}

TEST_F(TraceRoundTrip, ATracedTurnReplaysToTheSameChunks) {
  const std::vector<std::string> events = {
      R"({"type":"message_start","message":{"id":"m1","role":"assistant","usage":{"input_tokens":3}}})",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo \u65e5"}})",
      R"({"type":"content_block_stop","index":0})",
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":4}})",
      R"({"type":"message_stop"})"};
  FakeMessagesService svc;
  svc.SetDefault(ScriptedResponse::Sse(SsePieces(events, 20ms)));
  ASSERT_FALSE(svc.StartHttp());
  Configure(svc.BaseURL());
  const fs::path first = dir_ / "first.trace";
  Outcome a = Chat(first.string());
  ASSERT_EQ(a.status, 0) << a.err;
  svc.Stop();

  // Private to its owner, the key masked, and it reads back whole.
  struct stat st{};
  ASSERT_EQ(::stat(first.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = ReadFile(first);
  EXPECT_EQ(text.find(kKey), std::string::npos);
  EXPECT_NE(text.find(" request-header \"authorization: Bearer ***\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" request-body \"{\\\"model\\\":\\\"kimi-for-coding\\\""), std::string::npos) << text;
  auto traced = anthropic::ReadTrace(text);
  ASSERT_TRUE(traced.has_value()) << traced.error().Message();
  ASSERT_EQ(traced->size(), 1u);
  EXPECT_EQ((*traced)[0].status, 200);
  EXPECT_TRUE((*traced)[0].ended);
  EXPECT_EQ((*traced)[0].failure, "");
  EXPECT_EQ(BodyOf((*traced)[0]), SseBody(events));

  // The fake serves the trace again; the plugin sees the same bytes and the host the same chunks.
  PluginProcess fake;
  PluginProcess::Options fo;
  fo.binary = FAKE_SERVICE_BIN;
  fo.args = {"--replay", first.string(), "--exit-on-stdin-eof"};
  ASSERT_FALSE(fake.Start(fo));
  for (int i = 0; i < 1000 && fake.StdoutBytes().find('\n') == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  std::string base = fake.StdoutBytes();
  base = base.substr(0, base.find('\n'));
  ASSERT_FALSE(base.empty()) << fake.Stderr();
  Configure(base);
  const fs::path second = dir_ / "second.trace";
  Outcome b = Chat(second.string());
  fake.CloseStdin();
  fake.Wait();
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(b.out, a.out);
  auto again = anthropic::ReadTrace(ReadFile(second));
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ(BodyOf((*again)[0]), BodyOf((*traced)[0]));
}

TEST_F(TraceRoundTrip, AnUnwritableTraceIsDroppedWithOneLogLineAndTheTurnGoesOn) {
  FakeMessagesService svc;
  svc.SetDefault(ScriptedResponse::Sse(SsePieces({R"({"type":"message_stop"})"})));
  ASSERT_FALSE(svc.StartHttp());
  Configure(svc.BaseURL());
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A planted link must not send the conversation elsewhere.
  const fs::path link = dir_ / "link";
  fs::create_symlink(dir_ / "elsewhere", link);
  struct Case {
    fs::path path;
    std::string log;
  } cases[] = {
      {dir_ / "no-such-dir" / "t",
       "kimi trace: open " + (dir_ / "no-such-dir" / "t").string() + ": No such file or directory; tracing off"},
      // A FIFO nobody reads would block the open and every write.
      {fifo, "kimi trace: " + fifo.string() + ": not a regular file; tracing off"},
      {link, "kimi trace: " + link.string() + ": a symbolic link; tracing off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Outcome r = Chat(c.path.string());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("[plugin warn] " + c.log), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  // An existing file open to others is made private before anything is written.
  const fs::path open_file = dir_ / "open.trace";
  std::ofstream(open_file) << "";
  fs::permissions(open_file, static_cast<fs::perms>(0644));
  ASSERT_EQ(Chat(open_file.string()).status, 0);
  struct stat st{};
  ASSERT_EQ(::stat(open_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(ReadFile(open_file).find(" end \"\"\n"), std::string::npos);
}

}  // namespace
}  // namespace orvane::testkit
