// The wire trace (ORVANE_KIMI_TRACE) and the fake service's --replay: the format
// reads back byte for byte, and a traced turn served again gives the same chunks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "anthropic-compat-client/anthropic/trace.h"
#include "testing/fake_service.h"
#include "testing/plugin_process.h"
#include "testing/profile_fixture.h"
#include "testing/test_certs.h"

namespace orvane::testkit {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Configure writes this key into the plugin's config, and the tests then search the trace for it.
// It has to be a string that nothing else in a trace would contain, or the searches that expect no
// match would fail for another reason.
constexpr char kKey[] = "sk-trace-SECRET-0815";

TEST(TraceFormat, EveryByteReadsBackAndTextStaysReadable) {
  std::string all;
  // The counter is an int because a char could not reach 256 to end the loop. The string holds NUL
  // and line feed among the rest, so a reader that stopped at either would lose bytes here.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Beside the full byte range stand the empty item, text with multi-byte characters, the
  // characters that need a backslash, a character cut after two of its three bytes, and DEL
  // between two letters.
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
    // The stamp is read as UTC: 12:00:00 on 2024-05-01 is 1714564800 seconds after the epoch, and
    // the fraction .123456 supplies the last six digits.
    EXPECT_EQ(l->micros, 1714564800123456);
  }
  // Whole UTF-8 characters stay as they are, while bytes that form no whole character and control
  // bytes become \x and two hex digits. The third input is split after \x7f because a hex escape
  // in C++ takes in every hex digit that follows, and the letter b is one.
  const struct {
    std::string bytes, escaped;
  } escapes[] = {
      {"日本語 \"ok\"\n", "\"日本語 \\\"ok\\\"\\n\""},
      {"\xe6\x97", "\"\\xe6\\x97\""},
      {"a\x7f"
       "b\x1b[0m",
       "\"a\\x7fb\\x1b[0m\""},  // DEL is a control byte too
  };
  for (const auto& e : escapes) EXPECT_EQ(anthropic::TraceEscape(e.bytes), e.escaped);

  // Each line breaks one part of the format: no data at all, a stamp without its T, fraction and
  // Z, an unknown escape \q, a bare quote inside the data, and a \x with a single hex digit.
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
  // The head imitates both a closing quote and an omission marker within the traced bytes.
  // Escaping must keep them data, so that the only marker the parser honours is the one outside
  // the quotes.
  std::string head = "\"q\" " + fake_marker + std::string(kHalf, 'h');
  // Cut to 32767 bytes, the head comes to exactly kHalf once \xe6 is added. The tail is 2 + 32765
  // + 1 bytes, also kHalf, so whatever a case puts between them is exactly what must be left out.
  head.resize(kHalf - 1);
  head += '\xe6';  // the cut falls inside a character: it reads back as the bytes it was
  const std::string tail = "\x97\xa5" + std::string(kHalf - 3, 't') + "\x7f";
  // The cases sit on the boundary: 65536 bytes are kept whole, 65537 lose one byte, and the last
  // loses 5 MiB from its middle.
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
    // An escaped byte takes at most four characters, as in \x7f, so the 65536 kept bytes need at
    // most 262144; the 64 more leave room for the quotes and the marker.
    EXPECT_LT(data.size(), 4 * 2 * kHalf + 64);
    auto l = anthropic::ParseTraceLine("2024-05-01T12:00:00.123456Z 42.7 request-body " + data);
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    EXPECT_EQ(l->omitted, c.omitted);
    if (c.omitted == 0) {
      EXPECT_EQ(l->data, c.bytes);
      continue;
    }
    EXPECT_NE(data.find("\"\u2026[" + std::to_string(c.omitted) + " bytes omitted]\u2026\""), std::string::npos);
    // The parser joins the two kept ends without a marker between them, so omitted_at is the only
    // sign of where in the data the gap lies, here after the first 32768 bytes.
    EXPECT_EQ(l->omitted_at, kHalf);
    EXPECT_EQ(l->data, head + tail);
  }
  // A count that is no number and a second marker on one line are both refused. Neither is taken
  // as a marker, so the quote before it counts as one that should have been escaped, which is why
  // both give the same message.
  for (const char* bad : {"2024-05-01T12:00:00.123456Z 1.1 body \"a\"\u2026[x bytes omitted]\u2026\"b\"",
                          "2024-05-01T12:00:00.123456Z 1.1 body \"a\"\u2026[1 bytes omitted]\u2026\"b\"\u2026[1 bytes "
                          "omitted]\u2026\"c\""}) {
    auto l = anthropic::ParseTraceLine(bad);
    ASSERT_FALSE(l.has_value()) << bad;
    EXPECT_EQ(l.error().Message(), "unescaped double quote in data");
  }
}

TEST(TraceFormat, ReplayKeepsTheFinalAnswerItsTimingAndACut) {
  // Streams 9.1 and 9.2 overlap, so lines have to be sorted by stream id and not by their
  // neighbours. 9.1 gets an interim 103 before its 200 and ends with a transfer error, 9.2 is a
  // plain short answer, and 9.3 fails before any status.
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
  // Answers come in the order of their requests, though 9.2 ended first. The 103 and its Link
  // header are gone, and Transfer-Encoding has turned into the chunked flag instead of staying in
  // the header list.
  const ScriptedResponse& a = (*r)[0];
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.chunked);
  EXPECT_EQ(a.headers, (HeaderList{{"Content-Type", "text/event-stream"}}));
  ASSERT_EQ(a.pieces.size(), 2u);
  // The first delay counts from the final answer's head, 50 - 20 = 30 ms, and each later one from
  // the piece before it, 170 - 50 = 120 ms.
  EXPECT_EQ(a.pieces[0].delay, 30ms);
  EXPECT_EQ(a.pieces[0].bytes, "data: 1\n\n");
  EXPECT_EQ(a.pieces[1].delay, 120ms);
  // An end line with text in it means the transfer broke off, so the replay drops the connection
  // after the last piece. The empty end of 9.2 gives kComplete.
  EXPECT_EQ(a.end, BodyEnd::kDrop);
  const ScriptedResponse& b = (*r)[1];
  EXPECT_EQ(b.status, 429);
  EXPECT_FALSE(b.chunked);
  // The recorded Content-Length is not carried over as a header of the scripted answer.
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
  // A missing line feed alone marks a line as torn, even if its text would parse: the second case
  // could otherwise pass off a shortened body as the real one. In the third case the part before
  // the gap is still sent, but "data: 3" after it is not, and the clean end line gives way to
  // kDrop because the answer is no longer whole.
  const struct {
    const char* name;
    std::string rest;
    std::vector<std::string> pieces;
    BodyEnd end;
    std::string warning;
  } cases[] = {
      {"a torn last line",
       "2024-05-01T12:00:00.030000Z 9.1 body \"data: 2",
       {"data: 1\n\n"},
       BodyEnd::kComplete,
       "trace line 4: no line feed at its end, the rest of a write that did not finish; the trace is read up to "
       "line 3"},
      {"a torn line that would parse",
       "2024-05-01T12:00:00.030000Z 9.1 body \"da\"",
       {"data: 1\n\n"},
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

// Each test gets a temporary profile folder of its own, which also holds its trace files. A test
// starts a service, calls Configure with its address, then runs a turn with Chat and reads the
// trace the plugin left behind.
class TraceRoundTrip : public ::testing::Test {
 public:
  void SetUp() override {
    auto d = MakeTempDir("trace-rt");
    ASSERT_TRUE(d.has_value());
    dir_ = *d;
    // Configure opens its file with an ofstream, which creates no folders, so the plugin's folder
    // must exist before the first call.
    fs::create_directories(dir_ / "plugins" / "orvane-kimi-provider");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Replaces the whole config, so a test can point the next turn at another service. The text in
  // `more` goes in unescaped just before the closing brace and must therefore begin with a comma,
  // as in ,"auth_header":"x-api-key". The stream is a temporary, so the file is closed when the
  // statement ends and a process started next reads all of it.
  void Configure(const std::string& base, const std::string& more = "") {
    std::ofstream(dir_ / "plugins" / "orvane-kimi-provider" / "config.json")
        << R"({"api_key":")" << kKey << R"(","base_url":")" << base << "\"" << more << "}";
  }

  struct Outcome {
    // Stays -1 when the process gave no exit status within the wait, so a hang fails a check for
    // status 0.
    int status = -1;
    std::string out, err;
  };
  // Runs one whole turn: the chat binary loads the plugin, gets the prompt as an argument and
  // inherits the trace path through its environment. It checks with EXPECT_ because the ASSERT_
  // macros return no value and cannot stand in a function that returns an Outcome.
  Outcome Chat(const std::string& trace, const std::vector<std::pair<std::string, std::string>>& env = {},
               const std::string& prompt = "Hello") {
    PluginProcess p;
    PluginProcess::Options o;
    o.binary = ORVANE_CHAT_BINARY;
    o.args = {"--plugin", ORVANE_PLUGIN_BINARY, prompt};
    o.env = PluginProcess::ProfileEnv(dir_.string(), "");
    o.env.emplace_back("ORVANE_KIMI_TRACE", trace);
    for (const auto& [k, v] : env) o.env.emplace_back(k, v);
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

// Joins the chunks, so that comparing two bodies does not depend on how the network reads happened
// to split them.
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
  // With the live service stopped before the replay, it cannot be the one that answers the second
  // turn.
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
  // Waits up to 1000 x 10 ms for the first line on stdout, which is the address the fake listens
  // on. The line feed is awaited so that half an address is not used.
  for (int i = 0; i < 1000 && fake.StdoutBytes().find('\n') == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  std::string base = fake.StdoutBytes();
  base = base.substr(0, base.find('\n'));
  ASSERT_FALSE(base.empty()) << fake.Stderr();
  Configure(base);
  const fs::path second = dir_ / "second.trace";
  Outcome b = Chat(second.string());
  // Under --exit-on-stdin-eof the closed stdin is what ends the fake; a Wait without it would have
  // nothing to wait for.
  fake.CloseStdin();
  fake.Wait();
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(b.out, a.out);
  auto again = anthropic::ReadTrace(ReadFile(second));
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ(BodyOf((*again)[0]), BodyOf((*traced)[0]));

  // A trace whose last line was torn (a full disk) is served up to the line before.
  const fs::path torn = dir_ / "torn.trace";
  // Takes off the final line feed and the two bytes before it. The torn line keeps its number, the
  // count of line feeds in the full text, so the last line read is the one numbered lines - 1.
  std::ofstream(torn, std::ios::binary) << text.substr(0, text.size() - 3);
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  PluginProcess tf;
  fo.args = {"--replay", torn.string(), "--exit-on-stdin-eof"};
  ASSERT_FALSE(tf.Start(fo));
  for (int i = 0; i < 1000 && tf.StdoutBytes().find('\n') == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_NE(tf.StdoutBytes().find("http://"), std::string::npos) << tf.Stderr();
  tf.CloseStdin();
  tf.Wait();
  // The whole of stderr is compared, so a second warning would fail as well. The address printed
  // above shows that the torn line did not keep the fake from serving.
  EXPECT_EQ(tf.Stderr(), fmt::format("orvane-fake-messages-service: {}: warning: trace line {}: no line feed at its "
                                     "end, the rest of a write that did not finish; the trace is read up to line {}\n",
                                     torn.string(), lines, lines - 1));
}

// The credentials of every kind are masked where the trace shows them.
TEST_F(TraceRoundTrip, CredentialsAreMaskedInTheTrace) {
  constexpr char kPassword[] = "pa55w0rd";
  FakeMessagesService svc;
  svc.SetDefault(ScriptedResponse::Sse(SsePieces({R"({"type":"message_stop"})"})));
  ASSERT_FALSE(svc.StartHttp());
  // The scheme is taken off so that user and password can be put between it and the host.
  const std::string hostport = svc.BaseURL().substr(std::string("http://").size());
  const struct {
    const char* name;
    std::string base, more, want;
  } cases[] = {
      {"the key in x-api-key", svc.BaseURL(), R"(,"auth_header":"x-api-key")", " request-header \"x-api-key: ***\"\n"},
      {"a password in the base URL", "http://user:" + std::string(kPassword) + "@" + hostport, "",
       " request \"POST http://user:xxxxx@" + hostport + "/v1/messages\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.base, c.more);
    const fs::path trace = dir_ / "credentials.trace";
    // Starts each case without a trace, so that lines from the case before cannot satisfy the
    // search.
    fs::remove(trace);
    Outcome r = Chat(trace.string());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = ReadFile(trace);
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
    EXPECT_EQ(text.find(kKey), std::string::npos) << text;
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
  }
}

// Every line of a trace is whole, and parses.
void ExpectWholeLines(const std::string& text) {
  // ASSERT_ leaves only this helper, not the test that called it, but it does keep back() from
  // being called on an empty string.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::vector<std::string> warnings;
  EXPECT_TRUE(anthropic::ReadTrace(text, &warnings).has_value());
  // ReadTrace reports a torn last line as a warning and still returns a value, so success alone
  // does not prove whole lines. The message reads warnings[0] only when the check fails, that is,
  // when there is one.
  EXPECT_TRUE(warnings.empty()) << warnings[0];
}

// The trace cannot grow without bound: a cap per process, and long items cut.
TEST_F(TraceRoundTrip, TheTraceIsBounded) {
  FakeMessagesService svc;
  svc.SetDefault(ScriptedResponse::Sse(SsePieces({R"({"type":"message_stop"})"})));
  ASSERT_FALSE(svc.StartHttp());
  Configure(svc.BaseURL());
  const fs::path trace = dir_ / "bounded.trace";
  const std::string prompt(100000, 'p');
  // A cap of 1000 stops the trace before the stream's end, on a line boundary. A cap that does not
  // parse falls back to the default of 268435456 bytes (256 MiB) with a warning, while an empty
  // one brings no warning. The long prompt fits in 80000 bytes because only 65536 of its body are
  // kept.
  const struct {
    const char* name;
    std::string cap, prompt;
    std::string log;        // a warn line, or empty for none
    std::uint64_t max_size;  // of the file
    bool ended;              // the stream's end is in the trace
  } cases[] = {
      {"the cap reached", "1000", "Hello",
       "kimi trace: " + trace.string() +
           ": the cap of 1000 bytes (ORVANE_KIMI_TRACE_MAX_BYTES) is reached; tracing stopped for this process",
       1000, false},
      {"a cap that is no number", "12k", "Hello",
       "kimi trace: ORVANE_KIMI_TRACE_MAX_BYTES=\"12k\" is not a positive number of bytes; the cap is 268435456",
       1 << 20, true},
      {"a prompt of 100,000 bytes", "", prompt, "", 80000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(trace);
    Outcome r = Chat(trace.string(), {{"ORVANE_KIMI_TRACE_MAX_BYTES", c.cap}}, c.prompt);
    ASSERT_EQ(r.status, 0) << r.err;
    if (c.log.empty()) {
      EXPECT_EQ(r.err.find("kimi trace:"), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.err.find("[plugin warn] " + c.log), std::string::npos) << r.err;
    }
    const std::string text = ReadFile(trace);
    EXPECT_LE(text.size(), c.max_size);
    ExpectWholeLines(text);
    EXPECT_EQ(text.find(" end \"\"\n") != std::string::npos, c.ended) << text;
  }
  // The long prompt's body kept its ends and the count between.
  const std::string text = ReadFile(trace);
  // The file left over is that of the last case, so the long prompt has to stay last in the table.
  const std::size_t at = text.find(" request-body ");
  ASSERT_NE(at, std::string::npos);
  // If the line is the first of the file, rfind returns npos, and adding 1 wraps it to 0, the
  // right start.
  const std::size_t from = text.rfind('\n', at) + 1;
  auto body = anthropic::ParseTraceLine(std::string_view(text).substr(from, text.find('\n', at) - from));
  ASSERT_TRUE(body.has_value()) << body.error().Message();
  // The body is longer than its prompt and keeps 65536 bytes, so more than 100000 - 65536 = 34464
  // must be missing.
  EXPECT_GT(body->omitted, prompt.size() - 65536);
  EXPECT_EQ(body->data.size(), 65536u);
  EXPECT_NE(body->data.find("{\"model\":"), std::string::npos);
}

// A trace file that could not be opened is tried again at the next stream, its
// failure told once; a file refused for what it is stays refused.
TEST_F(TraceRoundTrip, AFailedOpenIsTriedAgainAndARefusedFileIsNot) {
  FakeMessagesService svc;
  svc.SetDefault(ScriptedResponse::Sse(SsePieces({R"({"type":"message_stop"})"})));
  ASSERT_FALSE(svc.StartHttp());
  Configure(svc.BaseURL());
  const fs::path later = dir_ / "later" / "t";
  const fs::path link = dir_ / "link.trace";
  fs::create_symlink(dir_ / "elsewhere", link);
  // Both paths could be opened after mending. The first failed for want of a folder, so stream 4
  // is traced; the second was refused as a link, so the regular file that replaces it stays empty.
  const struct {
    const char* name;
    fs::path path;
    std::function<void()> mend;
    std::string log;
    std::size_t traced;  // streams in the trace once mended
  } cases[] = {
      {"a folder made later", later, [&] { fs::create_directory(later.parent_path()); },
       "kimi trace: open " + later.string() + ": No such file or directory; tracing off", 1},
      {"a link replaced by a file", link,
       [&] {
         fs::remove(link);
         std::ofstream(link) << "";
       },
       "kimi trace: " + link.string() + ": a symbolic link; tracing off", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PluginProcess p;
    PluginProcess::Options o;
    o.binary = ORVANE_PLUGIN_BINARY;
    o.env = PluginProcess::ProfileEnv(dir_.string(), "");
    o.env.emplace_back("ORVANE_KIMI_TRACE", c.path.string());
    ASSERT_FALSE(p.Start(o));
    // The comma at the end of the prefix keeps id 1 from matching 10. The last frame is tested
    // again, so a read that ended without the answer does not count as one.
    auto answered = [&p](int id) {
      const std::string prefix = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + ",";
      auto frames = p.ReadUntil([&](const std::string& f) { return f.rfind(prefix, 0) == 0; }, 30s);
      return !frames.empty() && frames.back().rfind(prefix, 0) == 0;
    };
    auto stream = [&](int id) {
      return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
             R"(,"method":"orvane/provider/stream","params":{"stream_id":"s)" + std::to_string(id) +
             R"(","model":"kimi-for-coding","request":{"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]}}})";
    };
    ASSERT_FALSE(p.Send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"));
    ASSERT_TRUE(answered(1));
    // Two streams fail before the mend, in one process: with a single one, a log line repeated for
    // every stream would go unnoticed.
    for (int id : {2, 3}) {
      ASSERT_FALSE(p.Send(stream(id)));
      ASSERT_TRUE(answered(id));
    }
    c.mend();
    ASSERT_FALSE(p.Send(stream(4)));
    ASSERT_TRUE(answered(4));
    p.CloseStdin();
    ASSERT_EQ(p.Wait(30s).value_or(-1), 0);
    const std::string out = p.StdoutBytes();
    std::size_t told = 0;
    // The plugin runs without a host here, so its log line is looked for in the raw frames on its
    // stdout.
    for (std::size_t at = out.find(c.log); at != std::string::npos; at = out.find(c.log, at + 1)) ++told;
    EXPECT_EQ(told, 1u) << out;
    auto traced = anthropic::ReadTrace(ReadFile(c.path));
    ASSERT_TRUE(traced.has_value()) << traced.error().Message();
    EXPECT_EQ(traced->size(), c.traced);
  }
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

// A write that the file-size limit cuts short is taken back and stops the trace,
// so the file ends with a whole line (as on a full disk); the process lives on.
TEST_F(TraceRoundTrip, AWriteCutShortLeavesNoPartOfALine) {
  FakeMessagesService svc;
  svc.SetDefault(ScriptedResponse::Sse(SsePieces({R"({"type":"message_stop"})"})));
  ASSERT_FALSE(svc.StartHttp());
  Configure(svc.BaseURL());
  const fs::path whole = dir_ / "whole.trace";
  // A first turn without a limit shows where the request body's line begins; both limits are set
  // from that offset.
  ASSERT_EQ(Chat(whole.string()).status, 0);
  const std::string text = ReadFile(whole);
  const std::size_t body = text.find(" request-body ");
  ASSERT_NE(body, std::string::npos);
  const std::size_t body_line = text.rfind('\n', body) + 1;
  const fs::path trace = dir_ / "limited.trace";
  const struct {
    const char* name;
    std::size_t limit;
    std::string log;
  } cases[] = {
      // Inside the request body's line, well clear of its ends.
      {"a write cut short", body + 40, " bytes written, taken back; tracing stopped"},
      // At a line's end: the next write cannot start, which raises SIGXFSZ too.
      {"a write that cannot start", body_line,
       "kimi trace: write " + trace.string() + ": File too large; tracing stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(trace);
    // SIGXFSZ left at its default: the plugin must not die of it.
    struct sigaction dfl{}, old{};
    // A child started by exec inherits an ignored signal but not a handler. Setting the default
    // here makes sure the plugin does not survive merely because the test's own process ignored
    // SIGXFSZ.
    dfl.sa_handler = SIG_DFL;
    ASSERT_EQ(::sigaction(SIGXFSZ, &dfl, &old), 0);
    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
    rlimit lim = was;
    // Only the soft limit is lowered, since an unprivileged process could not raise the hard one
    // again.
    lim.rlim_cur = c.limit;
    PluginProcess p;
    PluginProcess::Options o;
    o.binary = ORVANE_CHAT_BINARY;
    o.args = {"--plugin", ORVANE_PLUGIN_BINARY, "Hello"};
    o.env = PluginProcess::ProfileEnv(dir_.string(), "");
    o.env.emplace_back("ORVANE_KIMI_TRACE", trace.string());
    // The child inherits the limit at its start, so it holds in this process only around Start.
    // Limit and signal are put back before the result is checked, as a failed ASSERT would
    // otherwise leave the later tests under them.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
    Error started = p.Start(o);
    ::setrlimit(RLIMIT_FSIZE, &was);
    ::sigaction(SIGXFSZ, &old, nullptr);
    ASSERT_FALSE(started) << started.Message();
    p.CloseStdin();
    ASSERT_EQ(p.Wait(60s).value_or(-1), 0) << p.Stderr();
    const std::string err = p.Stderr();
    EXPECT_NE(err.find("[plugin warn] kimi trace: write " + trace.string() + ": "), std::string::npos) << err;
    EXPECT_NE(err.find(c.log), std::string::npos) << err;
    const std::string cut = ReadFile(trace);
    // Both cases end at the same size: in the first the part of the body's line that did fit is
    // removed again, in the second none of it was written.
    EXPECT_EQ(cut.size(), body_line);
    ExpectWholeLines(cut);
  }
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
  // Copied into a vector because the case below can be added only when the test runs as root,
  // which chown to another user needs.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // A file planted by another user would hand them the conversations.
  const fs::path planted = dir_ / "planted.trace";
  std::ofstream(planted) << "";
  fs::permissions(planted, static_cast<fs::perms>(0666));
  if (::geteuid() == 0 && ::chown(planted.c_str(), 65534, 65534) == 0) {
    all.push_back({planted, "kimi trace: " + planted.string() +
                                ": owned by uid 65534, not by this process's user (uid 0); tracing off"});
  }
  for (const Case& c : all) {
    SCOPED_TRACE(c.path);
    Outcome r = Chat(c.path.string());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("[plugin warn] " + c.log), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  // Holds for every user: without root no case uses this file, and with root the plugin must
  // refuse it unwritten.
  EXPECT_EQ(ReadFile(planted), "");
  // An existing file open to others or its group is made private before anything is written.
  for (auto mode : {0644, 0640, 0604}) {
    SCOPED_TRACE(mode);
    // The number in the name is decimal, so mode 0644 gives open420.trace; what matters is that
    // each mode has a file of its own.
    const fs::path open_file = dir_ / ("open" + std::to_string(mode) + ".trace");
    std::ofstream(open_file) << "";
    fs::permissions(open_file, static_cast<fs::perms>(mode));
    ASSERT_EQ(Chat(open_file.string()).status, 0);
    struct stat st{};
    ASSERT_EQ(::stat(open_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The end line proves that the file was used after its mode changed, and not refused like the
    // ones above.
    EXPECT_NE(ReadFile(open_file).find(" end \"\"\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace orvane::testkit
