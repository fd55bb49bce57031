// Fault injection against the real plugin binary: a misbehaving service on
// loopback, a misbehaving host on the pipes, hostile sizes, and the API key.
//
// Every test ends the same way: the process exits by itself, with the status the
// failure calls for, within the timeouts involved (HangGuard), and without a crash.
// The HTTP timeout bounds 300 s of silence from the service, so a stalled service
// must be ended by the host ("shutdown" or the end of input), never by waiting for
// that timeout, unless a test sets a short timeout_seconds of its own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kimi-provider/cmd/orvane-kimi-provider-plugin/identity.h"
#include "testing/emulator.h"
#include "testing/fake_service.h"
#include "testing/plugin_process.h"
#include "testing/profile_fixture.h"
#include "testing/test_certs.h"

namespace orvane::testkit {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Long enough for a loaded 2-core machine (and valgrind), far below the default
// 300 s HTTP timeout: reaching it means the plugin hung.
constexpr auto kHangGuard = 30s;
constexpr char kApiKey[] = "sk-faults-7f3a9c-SECRET";

// Sanitizer runtimes hold freed memory back on purpose (ASan's quarantine) and
// add shadow memory, so resident-memory figures mean something only in a plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryFigures = false;
#else
constexpr bool kMemoryFigures = true;
#endif

const char kInitialize[] = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";

std::string StreamRequest(int id, const std::string& stream_id, const std::string& text = "hi") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"orvane/provider/stream","params":{"stream_id":")" + stream_id +
         R"(","model":"kimi-for-coding","request":{"messages":[{"role":"user","content":[{"type":"text","text":")" +
         text + R"("}]}]}}})";
}

std::string TextDelta(const std::string& text) {
  return R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + text + R"("}})";
}

std::string ChunkPrefix(const std::string& stream_id) {
  return R"({"jsonrpc":"2.0","method":"orvane/provider/stream/chunk","params":{"stream_id":")" + stream_id +
         R"(","event":)";
}

std::string Chunk(const std::string& stream_id, const std::string& event) {
  return ChunkPrefix(stream_id) + event + "}}";
}

std::string NullAnswer(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":null})"; }

std::string AnswerPrefix(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + ","; }

bool IsAnswerTo(const std::string& frame, int id) { return frame.rfind(AnswerPrefix(id), 0) == 0; }

bool IsChunk(const std::string& frame) {
  return frame.find(R"("method":"orvane/provider/stream/chunk")") != std::string::npos;
}

// The message of an error answer, or nullopt for any other frame.
std::optional<std::string> ErrorMessage(const std::string& frame) {
  const std::string key = R"("error":{"code":-32603,"message":")";
  std::size_t at = frame.find(key);
  if (at == std::string::npos) return std::nullopt;
  std::size_t start = at + key.size();
  return frame.substr(start, frame.rfind("\"}}") - start);
}

bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// A loopback port that nothing listens on: bound once, then released.
std::uint16_t ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Threads of a live process.
std::size_t ThreadCount(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// A "VmRSS"/"VmHWM" figure of a live process, in KiB.
long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// Waits until `done` holds or the guard runs out; the result says which.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds guard = kHangGuard) {
  auto deadline = std::chrono::steady_clock::now() + guard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Text deltas 0, 1, 2..., each padded with `pad` dots.
std::vector<std::string> NumberedDeltas(int n, std::size_t pad = 0) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(TextDelta(std::to_string(i) + std::string(pad, '.')));
  return out;
}

class Faults : public ProfileFixture {
 protected:
  Faults() : ProfileFixture("kimi-faults", kimi::kPluginName) {}

  void StartService(bool https = false) {
    Error e = https ? service_.StartHttps(*certs_) : service_.StartHttp();
    ASSERT_FALSE(e) << e.Message();
    base_ = service_.BaseURL();
  }

  // `extra` holds further members, each with its leading comma.
  void WriteConfig(const std::string& base, std::string_view extra = "") {
    std::ofstream(ConfigFile(), std::ios::binary)
        << R"({"api_key":")" << kApiKey << R"(","base_url":")" << base << '"' << extra << '}';
  }

  // `wrapper` runs the binary under another program (valgrind) when given.
  void StartPlugin(const fs::path& ca, std::vector<std::string> wrapper = {}) {
    PluginProcess::Options o;
    o.binary = ORVANE_PLUGIN_BINARY;
    if (!wrapper.empty()) {
      o.binary = wrapper.front();
      o.args.assign(wrapper.begin() + 1, wrapper.end());
      o.args.push_back(ORVANE_PLUGIN_BINARY);
    }
    o.env = PluginProcess::ProfileEnv(profile_.string(), ca.string());
    o.nonblocking_stdio = nonblocking_stdio_;
    Error e = plugin_->Start(o);
    ASSERT_FALSE(e) << e.Message();
  }

  void StartPlugin() { StartPlugin(certs_->ca_cert); }

  // initialize: the log line, then the answer.
  void Handshake() {
    ASSERT_FALSE(plugin_->Send(kInitialize));
    auto frames = plugin_->ReadUntil([](const std::string& f) { return IsAnswerTo(f, 1); }, kHangGuard);
    ASSERT_EQ(frames.size(), 2u);
    ASSERT_NE(frames[1].find(R"("result":{)"), std::string::npos) << frames[1];
  }

  std::vector<std::string> ReadUntilAnswer(int id) {
    return plugin_->ReadUntil([id](const std::string& f) { return IsAnswerTo(f, id); }, kHangGuard);
  }

  // Starts the service and a plugin warmed by one small stream, so that the HTTP and
  // TLS libraries are loaded before the baseline is taken; every later stream is
  // answered with `events` deltas of `pad` characters in one large write. Sets the
  // plugin's resident KiB after the warm-up.
  void StartWarmBehindLargeAnswers(int events, std::size_t pad, long* baseline_kib) {
    StartService();
    WriteConfig(base_);
    std::string body;
    for (const auto& e : NumberedDeltas(events, pad)) body += SseData(e);
    service_.Enqueue(ScriptedResponse::Sse(SsePieces({R"({"type":"message_stop"})"})));
    service_.SetDefault(ScriptedResponse::SseLargeWrite(std::move(body)));
    StartPlugin();
    Handshake();
    ASSERT_FALSE(plugin_->Send(StreamRequest(5, "warm-up")));
    ASSERT_FALSE(ReadUntilAnswer(5).empty());
    *baseline_kib = StatusKiB(plugin_->pid(), "VmRSS");
  }

  // What to print when the plugin's output ended before a frame the test waits for:
  // its exit status (a sanitizer's report ends it too) and its standard error.
  std::string WhyOutputEnded() {
    auto status = plugin_->Wait(5s);
    return "the plugin's output ended; exit status " + (status ? std::to_string(*status) : "none yet") +
           ", stderr: " + plugin_->Stderr().substr(0, 4000);
  }

  // "shutdown" while the streams `ids` may still relay. The shutdown is answered
  // with null; which stream answers reach the host before the end of input is a
  // race (each ends by its next chunk failing, by its provider ending its source, or
  // by its call failing when the service's headers had not come yet),
  // so nothing waits for them: each one that does arrive is one the shutdown
  // allows, once. The end of input then ends the process with status 0.
  void ShutdownWhileStreaming(const std::vector<int>& ids) {
    std::set<int> answered;
    auto check = [&](const std::string& f) {
      for (int id : ids) {
        if (!IsAnswerTo(f, id)) continue;
        // Cancelled before the service's headers came, the stream fails its call.
        auto msg = ErrorMessage(f);
        const bool before_headers =
            msg && msg->rfind("provider.Stream: anthropic: ", 0) == 0 && msg->ends_with(": context canceled");
        EXPECT_TRUE(f == NullAnswer(id) || msg == "notify chunk: conn closed" || before_headers) << f;
        EXPECT_TRUE(answered.insert(id).second) << "answered twice: " << f;
      }
    };
    ASSERT_FALSE(plugin_->Send(R"({"jsonrpc":"2.0","id":3,"method":"shutdown"})"));
    for (;;) {
      auto f = plugin_->ReadFrame(kHangGuard);
      ASSERT_TRUE(f.has_value()) << "no answer to shutdown: " << WhyOutputEnded();
      if (*f == NullAnswer(3)) break;
      check(*f);
    }
    ExpectCleanExit();
    while (auto f = plugin_->ReadFrame(1s)) check(*f);
  }

  // Defined with the tests that use it, at the end.
  void RunConcurrentStreams(int n);

  // The host ends the input; the process must exit 0 by itself.
  void ExpectCleanExit() {
    plugin_->CloseStdin();
    auto status = plugin_->Wait(kHangGuard);
    ASSERT_TRUE(status.has_value()) << "the plugin did not exit";
    EXPECT_EQ(*status, 0) << plugin_->Stderr();
    EXPECT_EQ(plugin_->Stderr(), "");
  }

  std::string base_;
  std::unique_ptr<PluginProcess> plugin_ = std::make_unique<PluginProcess>();
  bool nonblocking_stdio_ = false;
};

// ---------------------------------------------------------------------------
// The service misbehaves.

// A service that stalls holds a stream until the host ends it: by "shutdown",
// which cancels every stream, or by closing the input, which ends the process.
TEST_F(Faults, StalledServiceIsEndedByTheHost) {
  struct Case {
    const char* name;
    std::function<ScriptedResponse()> response;
    bool shutdown;  // else the host closes the input
  };
  const std::string start = R"({"type":"message_start"})";
  const Case cases[] = {
      {"accepts and never answers, shutdown", [] { return ScriptedResponse::StallBeforeHeaders(); }, true},
      {"accepts and never answers, end of input", [] { return ScriptedResponse::StallBeforeHeaders(); }, false},
      {"headers then stall, shutdown", [] { return ScriptedResponse::SseThenStall(); }, true},
      {"headers then stall, end of input", [] { return ScriptedResponse::SseThenStall(); }, false},
      {"one event then stall, shutdown", [&] { return ScriptedResponse::SseThenStall(SsePieces({start})); }, true},
      {"one event then stall, end of input", [&] { return ScriptedResponse::SseThenStall(SsePieces({start})); },
       false},
  };
  StartService();
  WriteConfig(base_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.ClearRequests();
    service_.Enqueue(c.response());
    plugin_ = std::make_unique<PluginProcess>();
    StartPlugin();
    Handshake();
    std::size_t before = service_.RequestCount();
    ASSERT_FALSE(plugin_->Send(StreamRequest(2, "s")));
    ASSERT_TRUE(service_.WaitForRequests(before + 1, kHangGuard));
    const bool has_event = std::string(c.name).rfind("one event", 0) == 0;
    if (has_event) {
      ASSERT_EQ(plugin_->ReadFrame(kHangGuard), Chunk("s", start));
    }
    if (c.shutdown) {
      ASSERT_FALSE(plugin_->Send(R"({"jsonrpc":"2.0","id":3,"method":"shutdown"})"));
    } else {
      plugin_->CloseStdin();
    }

    // After "shutdown" the stream request is answered. After the end of input it is
    // answered only if its handler ends within the process's grace period, which a
    // slow build may miss: then the output just ends. What came before is in order.
    auto frames = ReadUntilAnswer(2);
    const bool answered = !frames.empty() && IsAnswerTo(frames.back(), 2);
    if (c.shutdown) {
      ASSERT_TRUE(answered) << (frames.empty() ? WhyOutputEnded() : frames.back());
    }
    const std::string answer = answered ? frames.back() : std::string();
    auto msg = ErrorMessage(answer);
    // Cancelled before the answer's headers: the request's own error. After them
    // (certain only once an event came): the end of the stream or the failed chunk.
    const bool before_headers = msg && msg->rfind("provider.Stream: anthropic: ", 0) == 0 &&
                                msg->find("context canceled") != std::string::npos;
    const bool after_headers = answer == NullAnswer(2) || msg == "notify chunk: conn closed";
    if (!answered) {
      // Nothing to check but the frames before; the exit status is checked below.
    } else if (std::string(c.name).rfind("accepts", 0) == 0) {
      EXPECT_TRUE(before_headers) << answer;
    } else if (has_event) {
      EXPECT_TRUE(after_headers) << answer;
    } else {
      EXPECT_TRUE(before_headers || after_headers) << answer;
    }
    for (std::size_t i = 0; i + (answered ? 1 : 0) < frames.size(); ++i) {
      const std::string& f = frames[i];
      if (IsAnswerTo(f, 3)) continue;
      ASSERT_TRUE(IsChunk(f)) << f;
      // The first event, or the cancellation travelling as an error event.
      EXPECT_TRUE(f == Chunk("s", start) || f.find(R"("event":{"type":"error")") != std::string::npos) << f;
    }
    if (c.shutdown) {
      bool shutdown_answered = std::find(frames.begin(), frames.end(), NullAnswer(3)) != frames.end();
      if (!shutdown_answered) {
        EXPECT_EQ(plugin_->ReadFrame(kHangGuard), NullAnswer(3));
      }
      ExpectCleanExit();
    } else {
      auto status = plugin_->Wait(kHangGuard);
      ASSERT_TRUE(status.has_value()) << "the plugin did not exit";
      EXPECT_EQ(*status, 0);
      EXPECT_EQ(plugin_->Stderr(), "");
    }
  }
}

// A body that breaks off, or carries a line over the 1 MiB limit, ends the stream
// with one "stream_error" event after every event before the fault; the request
// is still answered with null and the process serves on.
TEST_F(Faults, BrokenBodiesEndTheStreamWithOneErrorEvent) {
  const std::string line_limit_text(1024 * 1024 - TextDelta("").size() - std::string("data: \n").size(), 'x');
  struct Case {
    const char* name;
    ScriptedResponse response;
    std::vector<std::string> events;  // delivered before the fault, in order
    bool stream_error;
  };
  std::vector<Case> cases;
  cases.push_back({"dropped in the middle of an event",
                   ScriptedResponse::SseThenDrop(
                       {{0ms, SseData(TextDelta("a"))}, {1ms, "data: {\"type\":\"content_block_delta\",\"ind"}}),
                   {R"({"type":"text_delta","text":"a"})"},
                   true});
  cases.push_back({"dropped between the data line and its blank line",
                   ScriptedResponse::SseThenDrop({{0ms, "data: " + TextDelta("b") + "\n"}}),
                   {},
                   true});
  cases.push_back(
      {"dropped between the CR and the LF of the closing empty line",
       ScriptedResponse::SseThenDrop({{0ms, SseData(TextDelta("a"))}, {1ms, "data: " + TextDelta("b") + "\r\n\r"}}),
       {R"({"type":"text_delta","text":"a"})"},
       true});
  cases.push_back(
      {"a line of exactly 1 MiB is read",
       ScriptedResponse::Sse({{0ms, SseData(TextDelta(line_limit_text))}, {0ms, SseData(TextDelta("after"))}}),
       {R"({"type":"text_delta","text":")" + line_limit_text + R"("})", R"({"type":"text_delta","text":"after"})"},
       false});
  cases.push_back({"a line of 1 MiB + 1 ends the stream",
                   ScriptedResponse::Sse({{0ms, SseData(TextDelta("before"))},
                                          {0ms, SseData(TextDelta(line_limit_text + "x"))},
                                          {0ms, SseData(TextDelta("never"))}}),
                   {R"({"type":"text_delta","text":"before"})"},
                   true});
  StartService();
  WriteConfig(base_);
  StartPlugin();
  Handshake();
  int id = 10;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.Enqueue(std::move(c.response));
    ASSERT_FALSE(plugin_->Send(StreamRequest(id, "s")));
    auto frames = ReadUntilAnswer(id);
    ASSERT_EQ(frames.size(), c.events.size() + (c.stream_error ? 2 : 1));
    for (std::size_t i = 0; i < c.events.size(); ++i) EXPECT_EQ(frames[i], Chunk("s", c.events[i])) << i;
    if (c.stream_error) {
      EXPECT_EQ(frames[c.events.size()].rfind(
                    ChunkPrefix("s") + R"({"type":"error","error":{"code":"stream_error","message":"sse scan: )", 0),
                0u)
          << frames[c.events.size()].substr(0, 300);
    }
    EXPECT_EQ(frames.back(), NullAnswer(id));
    ++id;
  }
  ExpectCleanExit();
}

// Invalid UTF-8 from either side never reaches the other side as such: it turns
// into U+FFFD inside strings, and a payload that is not JSON is skipped.
TEST_F(Faults, InvalidUtf8BecomesReplacementCharacters) {
  StartService();
  WriteConfig(base_);
  service_.Enqueue(ScriptedResponse::Sse({
      {0ms, SseData(TextDelta("bad \xff\xfe byte, cut \xe2\x82"))},
      {0ms, "data: {\"type\":\"content_block_delta\",\xff\"index\":0}\n\n"},  // not JSON: skipped
      {0ms, SseData(TextDelta("overlong \xc0\xaf, surrogate \xed\xa0\x80"))},
      {0ms, SseData(TextDelta("still here"))},
  }));
  StartPlugin();
  Handshake();
  ASSERT_FALSE(plugin_->Send(StreamRequest(2, "s\xff", "from host \xf0\x9f")));
  auto frames = ReadUntilAnswer(2);
  ASSERT_EQ(frames.size(), 4u);
  // The stream id is given back decoded, U+FFFD in place of the stray byte.
  const std::string id = "s\xef\xbf\xbd";
  EXPECT_EQ(frames[0].rfind(ChunkPrefix(id) + R"({"type":"text_delta","text":"bad )"
                                              "\xef\xbf\xbd",
                            0),
            0u)
      << frames[0];
  EXPECT_NE(frames[0].find(" byte, cut \xef\xbf\xbd"), std::string::npos) << frames[0];
  EXPECT_NE(frames[1].find("overlong \xef\xbf\xbd"), std::string::npos) << frames[1];
  EXPECT_NE(frames[1].find("surrogate \xef\xbf\xbd"), std::string::npos) << frames[1];
  EXPECT_EQ(frames[2], Chunk(id, R"({"type":"text_delta","text":"still here"})"));
  EXPECT_EQ(frames[3], NullAnswer(2));
  EXPECT_TRUE(ValidUtf8(plugin_->StdoutBytes()));
  auto reqs = service_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(ValidUtf8(reqs[0].body)) << reqs[0].body;
  EXPECT_TRUE(reqs[0].body.find("from host \xef\xbf\xbd") != std::string::npos ||
              reqs[0].body.find(R"(from host \ufffd)") != std::string::npos)
      << reqs[0].body;
  ExpectCleanExit();
}

// No answer at all (nothing listening, a certificate nobody trusts) is the
// request's error; the process serves on.
TEST_F(Faults, UnreachableServiceFailsTheRequest) {
  struct Case {
    const char* name;
    bool https;
    bool refused;
  };
  const Case cases[] = {{"connection refused", false, true}, {"untrusted certificate", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMessagesService other;
    fs::path ca = certs_->ca_cert;
    if (c.refused) {
      WriteConfig("http://127.0.0.1:" + std::to_string(ClosedPort()));
    } else {
      ASSERT_FALSE(other.StartHttps(*certs_));
      other.SetDefault(ScriptedResponse::Sse(SsePieces({R"({"type":"message_stop"})"})));
      WriteConfig(other.BaseURL());
      ca = certs_->other_ca_cert;
    }
    plugin_ = std::make_unique<PluginProcess>();
    StartPlugin(ca);
    Handshake();
    for (int id : {2, 3}) {  // the same again: nothing is left broken
      ASSERT_FALSE(plugin_->Send(StreamRequest(id, "s")));
      auto frames = ReadUntilAnswer(id);
      ASSERT_EQ(frames.size(), 1u);
      auto msg = ErrorMessage(frames[0]);
      ASSERT_TRUE(msg.has_value()) << frames[0];
      EXPECT_EQ(msg->rfind("provider.Stream: anthropic: ", 0), 0u) << *msg;
    }
    EXPECT_EQ(other.RequestCount(), 0u);  // no request crossed an untrusted connection
    ASSERT_FALSE(plugin_->Send(R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})"));
    EXPECT_EQ(plugin_->ReadFrame(kHangGuard), R"({"jsonrpc":"2.0","id":4,"result":{"tools":null}})");
    ExpectCleanExit();
    other.Stop();
  }
}

// ---------------------------------------------------------------------------
// The host misbehaves.

// The chunks of `stream_id` among `frames` are text deltas 0, 1, 2... with no
// gap and no reordering, optionally followed by error events. Returns how many.
int ExpectInOrder(const std::vector<std::string>& frames, const std::string& stream_id, std::size_t pad = 0) {
  int next = 0;
  bool errored = false;
  for (const auto& f : frames) {
    if (f.rfind(ChunkPrefix(stream_id), 0) != 0) continue;
    if (f.find(R"("event":{"type":"error")") != std::string::npos) {
      errored = true;
      continue;
    }
    EXPECT_FALSE(errored) << "an event after the error event: " << f.substr(0, 200);
    EXPECT_EQ(f, Chunk(stream_id,
                       R"({"type":"text_delta","text":")" + std::to_string(next) + std::string(pad, '.') + R"("})"))
        << "chunk " << next;
    ++next;
  }
  return next;
}

// With timeout_seconds 1, a stream that trickles for three seconds runs to its
// end; silence after the headers ends the stream with a "stream_error" event, and
// silence before them fails the request.
TEST_F(Faults, TimeoutEndsOnlyASilentService) {
  struct Case {
    const char* name;
    ScriptedResponse response;
    int deltas;               // text deltas delivered, in order
    std::string error_event;  // prefix of the error event's message after them; empty: none
    std::string answer;       // prefix of the error answer; empty: null
  };
  StartService();
  const std::string timed_out = "Operation timed out after ";
  const Case cases[] = {
      {"an event every 400 ms for 3.2 s", ScriptedResponse::Sse(SsePieces(NumberedDeltas(8), 400ms)), 8, "", ""},
      {"headers, one event, then silence", ScriptedResponse::SseThenStall(SsePieces(NumberedDeltas(1))), 1,
       "sse scan: " + timed_out, ""},
      {"no answer at all", ScriptedResponse::StallBeforeHeaders(), 0, "",
       "provider.Stream: anthropic: POST " + base_ + "/v1/messages: " + timed_out},
  };
  WriteConfig(base_, R"(,"timeout_seconds":1)");
  StartPlugin();
  Handshake();
  int id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.Enqueue(c.response);
    ASSERT_FALSE(plugin_->Send(StreamRequest(id, "s")));
    auto frames = ReadUntilAnswer(id);
    ASSERT_FALSE(frames.empty());
    ASSERT_TRUE(IsAnswerTo(frames.back(), id)) << frames.back();
    EXPECT_EQ(ExpectInOrder(frames, "s"), c.deltas);
    const std::string error_prefix =
        ChunkPrefix("s") + R"({"type":"error","error":{"code":"stream_error","message":")" + c.error_event;
    const bool has_error_event = frames.size() >= 2 && frames[frames.size() - 2].rfind(error_prefix, 0) == 0;
    EXPECT_EQ(has_error_event, !c.error_event.empty()) << frames.front().substr(0, 300);
    if (c.answer.empty()) {
      EXPECT_EQ(frames.back(), NullAnswer(id));
    } else {
      auto msg = ErrorMessage(frames.back());
      ASSERT_TRUE(msg.has_value()) << frames.back();
      EXPECT_EQ(msg->rfind(c.answer, 0), 0u) << *msg;
    }
    ++id;
  }
  ExpectCleanExit();
}

// The host closes the plugin's standard output mid-stream: writes fail (no
// SIGPIPE), the stream is given up, and the end of input still ends the process.
TEST_F(Faults, HostClosesStandardOutput) {
  StartService();
  WriteConfig(base_);
  service_.Enqueue(ScriptedResponse::Sse(SsePieces(NumberedDeltas(500), 2ms)));
  StartPlugin();
  Handshake();
  ASSERT_FALSE(plugin_->Send(StreamRequest(2, "s")));
  ASSERT_TRUE(plugin_->ReadFrame(kHangGuard).has_value());
  plugin_->CloseStdout();
  // Requests still arrive and are handled; their answers go nowhere.
  ASSERT_FALSE(plugin_->Send(StreamRequest(3, "t")));
  ASSERT_FALSE(plugin_->Send(R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})"));
  ASSERT_TRUE(service_.WaitForRequests(2, kHangGuard));
  ExpectCleanExit();
}

// The host closes the plugin's output but keeps its input open: the next chunk
// fails, and the stream's transfer ends at once instead of downloading the rest
// of an answer that nobody reads (and that the user pays for).
TEST_F(Faults, HostClosesStandardOutputAndTheTransferEnds) {
  StartService();
  WriteConfig(base_);
  // 20 s of answer: only a transfer that is cut ends it before the guard below.
  constexpr int kDeltas = 4000;
  service_.Enqueue(ScriptedResponse::Sse(SsePieces(NumberedDeltas(kDeltas), 5ms)));
  StartPlugin();
  Handshake();
  ASSERT_FALSE(plugin_->Send(StreamRequest(2, "s")));
  ASSERT_TRUE(plugin_->ReadFrame(kHangGuard).has_value());
  plugin_->CloseStdout();
  EXPECT_TRUE(Eventually([&] { return service_.ResponsesCutByClient() == 1; }, 10s))
      << "the answer was downloaded after the host went away";
  // The process is still serving: a request is read and handled.
  ASSERT_FALSE(plugin_->Send(StreamRequest(3, "t")));
  ASSERT_TRUE(service_.WaitForRequests(2, kHangGuard));
  ExpectCleanExit();
}

// The host closes the plugin's input while a stream runs: the stream is cancelled,
// what was sent is an unbroken prefix, it is answered, and the process exits 0.
TEST_F(Faults, HostClosesStandardInputMidStream) {
  StartService();
  WriteConfig(base_);
  service_.Enqueue(ScriptedResponse::Sse(SsePieces(NumberedDeltas(2000), 1ms)));
  StartPlugin();
  Handshake();
  ASSERT_FALSE(plugin_->Send(StreamRequest(2, "s")));
  auto first = plugin_->ReadUntil([n = 0](const std::string&) mutable { return ++n == 5; }, kHangGuard);
  ASSERT_EQ(first.size(), 5u);
  plugin_->CloseStdin();
  auto status = plugin_->Wait(kHangGuard);
  ASSERT_TRUE(status.has_value()) << "the plugin did not exit";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(plugin_->Stderr(), "");
  auto rest = plugin_->ReadUntil([](const std::string& f) { return IsAnswerTo(f, 2); }, 5s);
  first.insert(first.end(), rest.begin(), rest.end());
  int got = ExpectInOrder(first, "s");
  EXPECT_GE(got, 5);
  EXPECT_LT(got, 2000) << "the stream was not cancelled";
  // The answer comes only if the handler ended within the exit's grace period, which
  // a slow build may miss; if it came, it is the last frame and the only answer.
  for (std::size_t i = 0; i + 1 < first.size(); ++i) EXPECT_TRUE(IsChunk(first[i])) << first[i].substr(0, 200);
}

// A host that stops reading holds the whole pipeline back: the plugin's memory
// stays at its buffers while a 64 MiB answer waits on the service
// side, and once the host reads again every event arrives, in order.
TEST_F(Faults, HostThatStopsReadingLosesNothing) {
  // About 1 KiB per event: 64 MiB in all, or 16 MiB under a sanitizer, which makes
  // every event's work many times dearer; both are far more than the pipes and
  // sockets between the service and the host can hold.
  constexpr int kEvents = (kMemoryFigures ? 64 : 16) * 1024;
  constexpr std::size_t kPad = 1000;
  long baseline_kib = 0;
  ASSERT_NO_FATAL_FAILURE(StartWarmBehindLargeAnswers(kEvents, kPad, &baseline_kib));
  plugin_->PauseReading(true);
  ASSERT_FALSE(plugin_->Send(StreamRequest(2, "s")));
  ASSERT_TRUE(service_.WaitForRequests(2, kHangGuard));
  // Let the pipes and sockets fill; the plugin then waits on its output.
  std::this_thread::sleep_for(1500ms);
  const long paused_hwm_kib = StatusKiB(plugin_->pid(), "VmHWM");
  plugin_->PauseReading(false);
  // Read the bulk from the raw output in one pass: frame by frame through
  // ReadFrame would copy the backlog once per frame.
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while ((out = plugin_->StdoutBytes()).find(NullAnswer(2)) == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the stream did not finish";
    std::this_thread::sleep_for(250ms);
  }
  std::vector<std::string> frames;
  for (std::size_t at = 0; at < out.size();) {
    std::size_t head = out.find("\r\n\r\n", at);
    ASSERT_NE(head, std::string::npos);
    std::size_t len = std::strtoull(out.c_str() + at + 16, nullptr, 10);
    frames.push_back(out.substr(head + 4, len));
    at = head + 4 + len;
  }
  EXPECT_EQ(ExpectInOrder(frames, "s", kPad), kEvents);
  EXPECT_EQ(frames.back(), NullAnswer(2));
  // The line buffer and the transfer buffers, nothing queued: a few MiB.
  if (kMemoryFigures) {
    EXPECT_LT(paused_hwm_kib - baseline_kib, 24 * 1024) << "baseline " << baseline_kib << " KiB";
  }
  RecordProperty("paused_growth_kib", std::to_string(paused_hwm_kib - baseline_kib));
  std::printf("[ figures  ] peak memory growth while the host does not read: %ld KiB\n",
              paused_hwm_kib - baseline_kib);
  ExpectCleanExit();
}

// A stream whose host has stopped reading holds its line buffer and what one
// transfer step read (about a hundred 1 KiB reads at most), nothing queued.
TEST_F(Faults, MemoryPerStalledStreamStaysNearItsBuffers) {
  constexpr int kStreams = 8;
  long baseline_kib = 0;
  ASSERT_NO_FATAL_FAILURE(StartWarmBehindLargeAnswers(16 * 1024, 1000, &baseline_kib));  // 16 MiB each
  plugin_->PauseReading(true);
  for (int i = 0; i < kStreams; ++i) ASSERT_FALSE(plugin_->Send(StreamRequest(10 + i, "s" + std::to_string(i))));
  ASSERT_TRUE(service_.WaitForRequests(1 + kStreams, kHangGuard));
  std::this_thread::sleep_for(1500ms);
  const long per_stream_kib = (StatusKiB(plugin_->pid(), "VmHWM") - baseline_kib) / kStreams;
  std::printf("[ figures  ] peak memory per stream while the host does not read: %ld KiB\n", per_stream_kib);
  if (kMemoryFigures) {
    EXPECT_LT(per_stream_kib, 1024);
  }
  plugin_->PauseReading(false);
  std::vector<int> ids;
  for (int i = 0; i < kStreams; ++i) ids.push_back(10 + i);
  ShutdownWhileStreaming(ids);
}

// "shutdown" during 20 concurrent streams: each is answered (null, or the failed
// chunk), every chunk sent is in order, every stream's threads end, and the
// connection keeps answering until the end of input.
TEST_F(Faults, ShutdownDuringTwentyStreams) {
  constexpr int kStreams = 20;
  StartService();
  WriteConfig(base_);
  service_.SetDefault(ScriptedResponse::SseThenStall(SsePieces(NumberedDeltas(3))));
  StartPlugin();
  Handshake();
  const std::size_t idle_threads = ThreadCount(plugin_->pid());
  for (int i = 0; i < kStreams; ++i) ASSERT_FALSE(plugin_->Send(StreamRequest(100 + i, "s" + std::to_string(i))));
  // Wait until every stream has delivered its three events.
  std::vector<std::string> frames;
  std::map<std::string, int> seen;
  while (static_cast<int>(seen.size()) < kStreams ||
         std::any_of(seen.begin(), seen.end(), [](auto& kv) { return kv.second < 3; })) {
    auto f = plugin_->ReadFrame(kHangGuard);
    ASSERT_TRUE(f.has_value()) << "streams stalled before their events";
    frames.push_back(*f);
    std::size_t at = f->find(R"("stream_id":")");
    if (at != std::string::npos) ++seen[f->substr(at + 13, f->find('"', at + 13) - at - 13)];
  }
  EXPECT_GT(ThreadCount(plugin_->pid()), idle_threads);
  ASSERT_FALSE(plugin_->Send(R"({"jsonrpc":"2.0","id":3,"method":"shutdown"})"));
  std::set<int> answered;
  bool shutdown_answered = false;
  while (static_cast<int>(answered.size()) < kStreams || !shutdown_answered) {
    auto f = plugin_->ReadFrame(kHangGuard);
    // The connection keeps answering after "shutdown", so every stream is answered.
    ASSERT_TRUE(f.has_value()) << answered.size() << " streams answered; " << WhyOutputEnded();
    frames.push_back(*f);
    if (*f == NullAnswer(3)) {
      shutdown_answered = true;
      continue;
    }
    for (int i = 0; i < kStreams; ++i) {
      if (!IsAnswerTo(*f, 100 + i)) continue;
      EXPECT_TRUE(*f == NullAnswer(100 + i) || ErrorMessage(*f) == "notify chunk: conn closed") << *f;
      EXPECT_TRUE(answered.insert(i).second) << "answered twice: " << *f;
    }
  }
  for (int i = 0; i < kStreams; ++i) EXPECT_EQ(ExpectInOrder(frames, "s" + std::to_string(i)), 3) << i;
  // The readers and pipelines end by themselves once the context is cancelled.
  EXPECT_TRUE(Eventually([&] { return ThreadCount(plugin_->pid()) <= idle_threads; }))
      << ThreadCount(plugin_->pid()) << " threads, " << idle_threads << " before the streams";
  ASSERT_FALSE(plugin_->Send(R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})"));
  EXPECT_EQ(plugin_->ReadFrame(kHangGuard), R"({"jsonrpc":"2.0","id":4,"result":{"tools":null}})");
  ExpectCleanExit();
}

// ---------------------------------------------------------------------------
// Sizes no input may turn into unbounded memory.

// A frame that announces a huge body, or a header line that never ends, is
// refused without the memory it asks for.
TEST_F(Faults, HostFramesCannotExhaustMemory) {
  struct Case {
    const char* name;
    std::string bytes;  // written, then the plugin's memory is looked at
    std::string stderr_prefix;
  };
  const Case cases[] = {
      {"length over the limit", "Content-Length: 300000000000\r\n\r\n{",
       "orvane-kimi-provider-plugin: read frame: Content-Length 300000000000 exceeds limit"},
      {"200 MB announced, 1 MiB sent", "Content-Length: 200000000\r\n\r\n" + std::string(1 << 20, ' '),
       "orvane-kimi-provider-plugin: read frame: read body (200000000 bytes): unexpected EOF"},
      {"an endless header line", "Content-Length: 5\r\nX-Pad: " + std::string(3 << 20, 'a'),
       "orvane-kimi-provider-plugin: read frame: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plugin_ = std::make_unique<PluginProcess>();
    StartPlugin();
    const long baseline = StatusKiB(plugin_->pid(), "VmRSS");
    // The plugin may give up and exit before it has read everything.
    (void)plugin_->Write(c.bytes);
    // Still alive or already gone: either way its peak must stay small.
    const long hwm = StatusKiB(plugin_->pid(), "VmHWM");
    if (kMemoryFigures && hwm > 0) {
      EXPECT_LT(hwm - baseline, 32 * 1024) << "peak " << hwm << " KiB";
      std::printf("[ figures  ] peak memory growth, %s: %ld KiB\n", c.name, hwm - baseline);
    }
    plugin_->CloseStdin();
    auto status = plugin_->Wait(kHangGuard);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(plugin_->Stderr().rfind(c.stderr_prefix, 0), 0u) << plugin_->Stderr().substr(0, 300);
  }
}

// An error answer's body is shown up to 1 MiB; a service that never ends one
// cannot grow the plugin's memory.
TEST_F(Faults, ErrorBodiesCannotExhaustMemory) {
  StartService();
  WriteConfig(base_);
  ScriptedResponse r;
  r.status = 500;
  r.headers = {{"Content-Type", "application/json"}};
  for (int i = 0; i < 256; ++i) r.pieces.push_back({0ms, std::string(1 << 20, 'e')});  // 256 MiB
  service_.Enqueue(std::move(r));
  StartPlugin();
  Handshake();
  const long baseline = StatusKiB(plugin_->pid(), "VmRSS");
  ASSERT_FALSE(plugin_->Send(StreamRequest(2, "s")));
  auto frames = ReadUntilAnswer(2);
  ASSERT_EQ(frames.size(), 1u);
  auto msg = ErrorMessage(frames[0]);
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->rfind("provider.Stream: anthropic: " + base_ + R"( -\u003e 500: eee)", 0), 0u) << msg->substr(0, 200);
  if (kMemoryFigures) {
    EXPECT_LT(StatusKiB(plugin_->pid(), "VmHWM") - baseline, 64 * 1024);
  }
  ExpectCleanExit();
}

// 1,000 streams, ten at a time: memory does not grow with the number of streams
// run, and no thread outlives its stream. With ORVANE_FAULTS_VALGRIND set to
// valgrind's path, the plugin runs under it and must end with no leak and no error.
TEST_F(Faults, ThousandStreamsLeaveNothingBehind) {
  constexpr int kTotal = 1000, kBatch = 10;
  StartService();
  WriteConfig(base_);
  service_.SetRecordRequests(false);
  service_.SetDefault(ScriptedResponse::Sse(SsePieces(
      {R"({"type":"message_start","message":{"usage":{"input_tokens":3}}})", TextDelta("one"), TextDelta("two"),
       R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":2}})",
       R"({"type":"message_stop"})"})));
  fs::path vg_log = profile_ / "valgrind.log";
  std::vector<std::string> wrapper;
  if (const char* vg = std::getenv("ORVANE_FAULTS_VALGRIND"); vg && *vg) {
    wrapper = {vg, "--leak-check=full", "--show-leak-kinds=definite,indirect",
               "--errors-for-leak-kinds=definite,indirect", "--log-file=" + vg_log.string()};
  }
  StartPlugin(certs_->ca_cert, wrapper);
  Handshake();
  const std::size_t idle_threads = ThreadCount(plugin_->pid());
  const std::string end_event =
      R"({"type":"message_end","stop_reason":"end_turn","usage":{"input_tokens":0,"output_tokens":2}})";
  long rss_after_warmup = 0;
  for (int done = 0; done < kTotal; done += kBatch) {
    for (int i = 0; i < kBatch; ++i)
      ASSERT_FALSE(plugin_->Send(StreamRequest(1000 + done + i, "s" + std::to_string(i))));
    int answers = 0, ends = 0;
    while (answers < kBatch) {
      auto f = plugin_->ReadFrame(kHangGuard);
      ASSERT_TRUE(f.has_value()) << "streams from " << done << " did not finish";
      if (!IsChunk(*f)) {
        ASSERT_TRUE(f->ends_with(R"("result":null})")) << *f;
        ++answers;
      } else if (f->find(R"("type":"message_end")") != std::string::npos) {
        ASSERT_NE(f->find(end_event), std::string::npos) << *f;
        ++ends;
      }
    }
    ASSERT_EQ(ends, kBatch);
    if (done + kBatch == 100) rss_after_warmup = StatusKiB(plugin_->pid(), "VmRSS");
  }
  EXPECT_TRUE(Eventually([&] { return ThreadCount(plugin_->pid()) <= idle_threads; }))
      << ThreadCount(plugin_->pid()) << " threads, " << idle_threads << " before the first stream";
  const long growth = StatusKiB(plugin_->pid(), "VmRSS") - rss_after_warmup;
  RecordProperty("rss_growth_kib_900_streams", std::to_string(growth));
  std::printf("[ figures  ] resident memory growth over streams 101 to 1000: %ld KiB\n", growth);
  if (testkit::kUnderEmulator) {
    // The process measured is the emulator: its cache of translated code grows
    // with every path the plugin runs, hundreds of MiB over these streams.
    std::printf("[ skipped  ] the growth bound: under %s the figure is the emulator's own memory\n",
                testkit::kEmulator);
  } else if (kMemoryFigures && wrapper.empty()) {
    EXPECT_LT(growth, 4 * 1024) << "KiB grown over the last 900 streams";
  }
  ExpectCleanExit();
  if (!wrapper.empty()) {
    std::ifstream in(vg_log);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string log = ss.str();
    // Leaks of these kinds count as errors, so one summary line covers both.
    EXPECT_NE(log.find("ERROR SUMMARY: 0 errors"), std::string::npos) << log;
    for (const char* kind : {"definitely lost: ", "indirectly lost: "}) {
      std::size_t at = log.find(kind);
      if (at == std::string::npos) continue;  // "All heap blocks were freed"
      std::string line = log.substr(at, log.find('\n', at) - at);
      std::printf("[ figures  ] valgrind after 1,000 streams: %s\n", line.c_str());
      EXPECT_EQ(line.rfind(std::string(kind) + "0 bytes", 0), 0u) << log;
    }
  }
}

// ---------------------------------------------------------------------------
// The API key.

// The key goes to the service as the bearer token and nowhere else: not into the
// log line, an error answer, a chunk or standard error, whatever fails.
TEST_F(Faults, ApiKeyNeverLeaves) {
  StartService();
  service_.Enqueue(ScriptedResponse::ApiError(401, "authentication_error", "invalid x-api-key"));
  service_.Enqueue(ScriptedResponse::SseThenDrop(SsePieces({R"({"type":"message_start"})"})));
  service_.Enqueue(
      ScriptedResponse::Sse(SsePieces({R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})"})));
  service_.Enqueue(ScriptedResponse::SseThenStall());
  struct Case {
    const char* name;
    std::string base;
    int streams;
    int awaited;  // answers read before "shutdown" ends the rest
  };
  const Case cases[] = {
      {"service answers", base_, 4, 3},
      {"connection refused", "http://127.0.0.1:" + std::to_string(ClosedPort()), 1, 1},
      {"TLS to a plain server", "https" + base_.substr(4), 1, 0},
      {"base URL that does not parse", "http://[::1", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(c.base);
    plugin_ = std::make_unique<PluginProcess>();
    StartPlugin();
    Handshake();
    for (int i = 0; i < c.streams; ++i) {
      ASSERT_FALSE(plugin_->Send(StreamRequest(10 + i, "s")));
      if (i < c.awaited) {
        auto frames = ReadUntilAnswer(10 + i);
        ASSERT_FALSE(frames.empty());
        ASSERT_TRUE(IsAnswerTo(frames.back(), 10 + i)) << frames.back();
      }
    }
    // The stalled stream too has reached the service before "shutdown" ends it.
    if (c.base == base_) {
      ASSERT_TRUE(service_.WaitForRequests(c.streams, kHangGuard));
    }
    ASSERT_FALSE(plugin_->Send(R"({"jsonrpc":"2.0","id":3,"method":"shutdown"})"));
    auto frames = plugin_->ReadUntil([](const std::string& f) { return f == NullAnswer(3); }, kHangGuard);
    ASSERT_FALSE(frames.empty());
    ExpectCleanExit();
    // Every answer and chunk is in StdoutBytes, the one fatal line in Stderr.
    EXPECT_EQ(plugin_->StdoutBytes().find(kApiKey), std::string::npos) << plugin_->StdoutBytes();
    EXPECT_EQ(plugin_->Stderr().find(kApiKey), std::string::npos);
  }
  // The key was in use all along: every stream of the first case carried it.
  auto reqs = service_.Requests();
  EXPECT_GE(std::count_if(reqs.begin(), reqs.end(),
                          [](const RecordedRequest& r) {
                            return r.Header("authorization") == std::string("Bearer ") + kApiKey;
                          }),
            4);
}

// ---------------------------------------------------------------------------
// Standard input and output handed over non-blocking, resources running out.

// A host that hands over its pipes with O_NONBLOCK, writes its frames in pieces and
// reads slowly: the plugin waits on both descriptors instead of failing, and every
// frame, small ones that share the pipe and large ones written in parts, arrives
// whole and in the order of its stream.
TEST_F(Faults, NonBlockingStandardStreamsLoseNothing) {
  constexpr int kStreams = 3, kEvents = 60;
  // The host reads every 32 ms, so a frame comes far more often than this; silence
  // this long means the plugin's reads or writes failed, and the test ends at once
  // instead of sitting out the hang guard on every wait.
  constexpr auto kSilence = 10s;
  auto pad = [](int i) -> std::size_t { return i % 10 == 0 ? 100000 : 10; };
  std::string body;
  for (int i = 0; i < kEvents; ++i) body += SseData(TextDelta(std::to_string(i) + std::string(pad(i), '.')));
  StartService();
  WriteConfig(base_);
  service_.SetDefault(ScriptedResponse::SseLargeWrite(std::move(body)));
  nonblocking_stdio_ = true;
  StartPlugin();
  // The initialize frame in pieces, with pauses in which the plugin's input is empty.
  const std::string frame = "Content-Length: " + std::to_string(std::strlen(kInitialize)) + "\r\n\r\n" + kInitialize;
  for (std::size_t at = 0; at < frame.size(); at += 17) {
    ASSERT_FALSE(plugin_->Write(frame.substr(at, 17)));
    std::this_thread::sleep_for(10ms);
  }
  auto hello = plugin_->ReadUntil([](const std::string& f) { return IsAnswerTo(f, 1); }, kSilence);
  ASSERT_EQ(hello.size(), 2u) << WhyOutputEnded();

  // Reads in short bursts between long pauses, so the plugin's output pipe is full
  // most of the time.
  std::atomic<bool> reading{true};
  std::thread slow([&] {
    while (reading) {
      plugin_->PauseReading(true);
      std::this_thread::sleep_for(30ms);
      plugin_->PauseReading(false);
      std::this_thread::sleep_for(2ms);
    }
  });
  for (int s = 0; s < kStreams; ++s) ASSERT_FALSE(plugin_->Send(StreamRequest(10 + s, "s" + std::to_string(s))));
  std::vector<std::string> frames;
  std::set<int> answered;
  while (answered.size() < static_cast<std::size_t>(kStreams)) {
    auto f = plugin_->ReadFrame(kSilence);
    if (!f) break;
    frames.push_back(*f);
    for (int s = 0; s < kStreams; ++s)
      if (IsAnswerTo(*f, 10 + s)) answered.insert(s);
  }
  reading = false;
  slow.join();
  plugin_->PauseReading(false);
  ASSERT_EQ(answered.size(), static_cast<std::size_t>(kStreams)) << WhyOutputEnded();
  for (int s = 0; s < kStreams; ++s) {
    SCOPED_TRACE(s);
    const std::string id = "s" + std::to_string(s);
    int next = 0;
    for (const auto& f : frames) {
      if (IsAnswerTo(f, 10 + s)) {
        EXPECT_EQ(f, NullAnswer(10 + s));
        EXPECT_EQ(next, kEvents) << "answered before its last chunk";
      }
      if (f.rfind(ChunkPrefix(id), 0) != 0) continue;
      ASSERT_LT(next, kEvents);
      EXPECT_EQ(f, Chunk(id, R"({"type":"text_delta","text":")" + std::to_string(next) + std::string(pad(next), '.') +
                                 R"("})"))
          << "chunk " << next;
      ++next;
    }
    EXPECT_EQ(next, kEvents);
  }
  ExpectCleanExit();
}

// The deepest requests the reader takes: tool results nested to its limit of 10,000
// levels (two per result, seven around them), and a tool input nested as deep. They
// are decoded, translated and encoded on the handler's own small stack, so nothing
// on that path may recurse once per level; each reaches the service whole and is
// answered.
TEST_F(Faults, DeepestRequestFitsTheHandlerStack) {
  constexpr int kLimit = 10000, kAround = 7, kResults = (kLimit - kAround) / 2;
  std::string open, close;
  for (int i = 0; i < kResults; ++i) {
    open += R"({"type":"tool_result","tool_use_id":"t","content":[)";
    close += "]}";
  }
  const std::string content = open + R"({"type":"text","text":"leaf"})" + close;
  const std::string request =
      R"({"jsonrpc":"2.0","id":2,"method":"orvane/provider/stream","params":{"stream_id":"s","model":"kimi-for-coding",)"
      R"("request":{"messages":[{"role":"user","content":[)" +
      content + "]}]}}}";
  StartService();
  WriteConfig(base_);
  service_.Enqueue(ScriptedResponse::Sse(SsePieces({R"({"type":"message_stop"})"})));
  StartPlugin();
  Handshake();
  ASSERT_FALSE(plugin_->Send(request));
  auto frames = ReadUntilAnswer(2);
  ASSERT_FALSE(frames.empty()) << WhyOutputEnded();
  EXPECT_EQ(frames.back(), NullAnswer(2));
  auto reqs = service_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find(R"("text":"leaf")"), std::string::npos);
  EXPECT_EQ(std::count(reqs[0].body.begin(), reqs[0].body.end(), '['), kResults + 2);

  // A tool input as deep: raw JSON, compacted into the request as it came.
  constexpr int kInputDepth = kLimit - 9;
  const std::string input = std::string(kInputDepth, '[') + std::string(kInputDepth, ']');
  service_.Enqueue(ScriptedResponse::Sse(SsePieces({R"({"type":"message_stop"})"})));
  ASSERT_FALSE(plugin_->Send(
      R"({"jsonrpc":"2.0","id":3,"method":"orvane/provider/stream","params":{"stream_id":"s2","model":"kimi-for-coding",)"
      R"("request":{"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"n","input":)" +
      input + "}]}]}}}"));
  frames = ReadUntilAnswer(3);
  ASSERT_FALSE(frames.empty()) << WhyOutputEnded();
  EXPECT_EQ(frames.back(), NullAnswer(3));
  reqs = service_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[1].body.find(R"("input":)" + input), std::string::npos);
  ExpectCleanExit();
}

// `n` streams at once, each held open by the service for a while, so that all of
// them run together: every one is answered with null after its end event. Then the
// process still answers and ends cleanly.
void Faults::RunConcurrentStreams(int n) {
  PluginProcess& plugin = *plugin_;
  auto descriptors = [&] {
    std::error_code ec;
    std::size_t k = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(plugin.pid()) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
      ++k;
    return k;
  };
  const std::size_t idle_fds = descriptors();
  std::size_t peak_fds = idle_fds, peak_threads = 0, frames = 0;
  for (int i = 0; i < n; ++i) ASSERT_FALSE(plugin.Send(StreamRequest(1000 + i, "s" + std::to_string(i))));
  std::set<int> answered;
  std::map<std::string, int> errors;
  int ends = 0;
  while (static_cast<int>(answered.size()) < n) {
    auto f = plugin.ReadFrame(kHangGuard);
    ASSERT_TRUE(f.has_value()) << answered.size() << " answered; " << WhyOutputEnded();
    if (++frames % 200 == 0) {
      peak_fds = std::max(peak_fds, descriptors());
      peak_threads = std::max(peak_threads, ThreadCount(plugin.pid()));
    }
    if (IsChunk(*f)) {
      if (f->find(R"("type":"message_end")") != std::string::npos) ++ends;
      if (f->find(R"("type":"error")") != std::string::npos) ++errors[f->substr(f->find(R"("event":)"), 200)];
      continue;
    }
    for (int i = 0; i < n; ++i) {
      if (!IsAnswerTo(*f, 1000 + i)) continue;
      answered.insert(i);
      if (*f != NullAnswer(1000 + i)) ++errors[f->substr(AnswerPrefix(1000 + i).size(), 200)];
    }
  }
  std::printf("[ figures  ] %d streams: peak %zu threads, %zu descriptors (%zu before)\n", n, peak_threads, peak_fds,
              idle_fds);
  for (const auto& [text, count] : errors) ADD_FAILURE() << count << " times: " << text;
  EXPECT_EQ(ends, n);
  ASSERT_FALSE(plugin.Send(R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})"));
  EXPECT_EQ(plugin.ReadFrame(kHangGuard), R"({"jsonrpc":"2.0","id":4,"result":{"tools":null}})");
}

const std::vector<std::string> kHeldStream = {
    R"({"type":"message_start","message":{"usage":{"input_tokens":3}}})", TextDelta("one"), TextDelta("two"),
    R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":2}})",
    R"({"type":"message_stop"})"};

// Under an address-space limit (ulimit -v 3000000) a thousand streams at once fit:
// each handler's stack is small, so none fails for want of memory or a thread.
TEST_F(Faults, ThousandConcurrentStreamsUnderAnAddressSpaceLimit) {
  if (!kMemoryFigures) {
    GTEST_SKIP() << "the sanitizer runtimes reserve terabytes of shadow address space, so no "
                    "address-space limit can be set on a sanitized plugin";
  }
  constexpr int kStreams = 1000;
  constexpr rlim_t kLimitBytes = rlim_t{3000000} * 1024;  // ulimit -v counts KiB
  StartService();
  WriteConfig(base_);
  service_.SetRecordRequests(false);
  service_.SetDefault(ScriptedResponse::Sse(SsePieces(kHeldStream, 100ms)));
  StartPlugin();
  const rlimit as{kLimitBytes, kLimitBytes};
  ASSERT_EQ(::prlimit(plugin_->pid(), RLIMIT_AS, &as, nullptr), 0) << std::strerror(errno);
  Handshake();
  ASSERT_NO_FATAL_FAILURE(RunConcurrentStreams(kStreams));
  std::printf("[ figures  ] %d concurrent streams under ulimit -v 3000000: peak resident %ld KiB\n", kStreams,
              StatusKiB(plugin_->pid(), "VmHWM"));
  ExpectCleanExit();
}

// With a soft descriptor limit of 1,024 (the usual default) 600 streams at once
// still connect: the plugin raises the soft limit to the hard one at start.
TEST_F(Faults, SixHundredConcurrentStreamsUnderTheDefaultDescriptorLimit) {
  constexpr int kStreams = 600;
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max < 4096) GTEST_SKIP() << "the hard descriptor limit " << mine.rlim_max << " is below 3 per stream";
  StartService();
  WriteConfig(base_);
  service_.SetRecordRequests(false);
  service_.SetDefault(ScriptedResponse::Sse(SsePieces(kHeldStream, 100ms)));
  // Inherited by the plugin; this process gets its own limit back at once, since its
  // fake service needs a descriptor per stream too.
  const rlimit low{1024, mine.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  StartPlugin();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
  Handshake();
  ASSERT_NO_FATAL_FAILURE(RunConcurrentStreams(kStreams));
  ExpectCleanExit();
}

}  // namespace
}  // namespace orvane::testkit

// ---------------------------------------------------------------------------
// The configuration file is no file to read.

namespace orvane::testkit {
namespace {

// A named pipe would block "initialize" forever, a link to an endless device or a
// huge file would fill memory: each is refused at once with its path and reason,
// and the process serves on.
TEST_F(Faults, ConfigThatIsNoFileFailsInitialisationAtOnce) {
  const fs::path path = ConfigFile();
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string reason;
  };
  const Case cases[] = {
      {"named pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file (named pipe)"},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", path); }, "not a regular file (character device)"},
      {"sparse 1 GiB file",
       [&] {
         std::ofstream(path) << R"({"api_key":")";
         fs::resize_file(path, std::uintmax_t{1} << 30);
       },
       "file too large (1073741824 bytes, at most 1048576)"},
      {"2 MiB file", [&] { std::ofstream(path) << std::string(2 << 20, ' '); },
       "file too large (2097152 bytes, at most 1048576)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(path, ec);
    c.make();
    plugin_ = std::make_unique<PluginProcess>();
    StartPlugin();
    for (int id : {1, 2}) {  // the stored failure answers every "initialize"
      ASSERT_FALSE(plugin_->Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"initialize"})"));
      auto answer = plugin_->ReadFrame(kHangGuard);
      ASSERT_TRUE(answer.has_value()) << "initialize was not answered";
      EXPECT_EQ(ErrorMessage(*answer),
                "plugin init: read " + path.string() + ": read " + path.string() + ": " + c.reason);
    }
    if (kMemoryFigures) {
      long hwm = StatusKiB(plugin_->pid(), "VmHWM");
      std::printf("[ figures  ] config %s: peak resident %ld KiB\n", c.name, hwm);
      EXPECT_LT(hwm, 64 * 1024);
    }
    ASSERT_FALSE(plugin_->Send(R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})"));
    EXPECT_EQ(plugin_->ReadFrame(kHangGuard), R"({"jsonrpc":"2.0","id":4,"result":{"tools":null}})");
    ExpectCleanExit();
  }
}

}  // namespace
}  // namespace orvane::testkit

// ---------------------------------------------------------------------------
// A password in the base URL.

namespace orvane::testkit {
namespace {

// The host shows and keeps the plugin's texts: the base URL's password is masked
// in the log line, in error answers and on standard error, whatever fails.
TEST_F(Faults, BaseURLPasswordNeverShows) {
  constexpr char kPassword[] = "pa55w0rd";
  StartService();
  const std::string hostport = base_.substr(std::string("http://").size());
  struct Case {
    const char* name;
    ScriptedResponse response;
    std::string base;
    std::string want;  // the start of the stream's error answer, as the frame holds it
  };
  const std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
  const Case cases[] = {
      {"403", ScriptedResponse::ApiError(403, "permission_error", "not this client"),
       "http://user:" + std::string(kPassword) + "@" + hostport + "/",
       "provider.Stream: anthropic: http://user:xxxxx@" + hostport + R"( -\u003e 403: )"},
      {"500", ScriptedResponse::ApiError(500, "api_error", "internal"),
       "http://user:" + std::string(kPassword) + "@" + hostport,
       "provider.Stream: anthropic: http://user:xxxxx@" + hostport + R"( -\u003e 500: )"},
      {"connection refused", ScriptedResponse::ApiError(500, "api_error", "unused"),
       "http://user:" + std::string(kPassword) + "@" + closed,
       "provider.Stream: anthropic: POST http://user:xxxxx@" + closed + "/v1/messages: "},
      {"URL that libcurl refuses", ScriptedResponse::ApiError(500, "api_error", "unused"),
       "http://user:" + std::string(kPassword) + "/x@" + hostport,
       R"(provider.Stream: parse \"http://user:xxxxx@)" + hostport + R"(/v1/messages\": )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.Enqueue(c.response);
    WriteConfig(c.base);
    plugin_ = std::make_unique<PluginProcess>();
    StartPlugin();
    ASSERT_FALSE(plugin_->Send(kInitialize));
    auto init = plugin_->ReadUntil([](const std::string& f) { return IsAnswerTo(f, 1); }, kHangGuard);
    ASSERT_EQ(init.size(), 2u);
    EXPECT_NE(init[0].find(R"("base":"http://user:xxxxx@)"), std::string::npos) << init[0];
    ASSERT_FALSE(plugin_->Send(StreamRequest(2, "s")));
    auto frames = ReadUntilAnswer(2);
    ASSERT_EQ(frames.size(), 1u);
    auto msg = ErrorMessage(frames[0]);
    ASSERT_TRUE(msg.has_value()) << frames[0];
    EXPECT_EQ(msg->rfind(c.want, 0), 0u) << *msg;
    ExpectCleanExit();
    EXPECT_EQ(plugin_->StdoutBytes().find(kPassword), std::string::npos) << plugin_->StdoutBytes();
    EXPECT_EQ(plugin_->Stderr().find(kPassword), std::string::npos) << plugin_->Stderr();
  }
}

// An event without an end.

// A service that sends data lines and never the empty line that ends the event:
// the plugin ends the stream itself once the event's data passes 16 MiB, with one
// "stream_error" event, and its memory stays near that bound, however much is sent.
TEST_F(Faults, EventWithoutAnEndCannotExhaustMemory) {
  StartService();
  WriteConfig(base_);
  std::string mib;  // 1 MiB of data lines
  while (mib.size() < (1 << 20)) mib += "data: " + std::string((1 << 16) - 7, 'd') + "\n";
  std::vector<Piece> pieces{{0ms, SseData(TextDelta("before"))}};
  for (int i = 0; i < 64; ++i) pieces.push_back({0ms, mib});
  service_.Enqueue(ScriptedResponse::Sse(SsePieces({R"({"type":"message_stop"})"})));
  service_.Enqueue(ScriptedResponse::SseThenStall(std::move(pieces)));  // 64 MiB, then nothing
  StartPlugin();
  Handshake();
  // A first stream loads the HTTP and TLS libraries, so the baseline leaves them out.
  ASSERT_FALSE(plugin_->Send(StreamRequest(5, "warm-up")));
  ASSERT_FALSE(ReadUntilAnswer(5).empty());
  const long baseline = StatusKiB(plugin_->pid(), "VmRSS");
  ASSERT_FALSE(plugin_->Send(StreamRequest(2, "s")));
  auto frames = ReadUntilAnswer(2);
  if (kMemoryFigures) {
    const long grown = StatusKiB(plugin_->pid(), "VmHWM") - baseline;
    std::printf("event without an end: peak resident memory grew by %ld KiB\n", grown);
    // The 16 MiB of data, and at most as much again left behind by its growth.
    EXPECT_LT(grown, 48 * 1024);
  }
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], Chunk("s", R"({"type":"text_delta","text":"before"})"));
  EXPECT_EQ(
      frames[1].rfind(
          ChunkPrefix("s") +
              R"({"type":"error","error":{"code":"stream_error","message":"sse scan: event data longer than 16777216 bytes"})",
          0),
      0u)
      << frames[1];
  EXPECT_EQ(frames[2], NullAnswer(2));
  ExpectCleanExit();
}

}  // namespace
}  // namespace orvane::testkit
