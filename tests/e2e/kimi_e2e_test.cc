// The real plugin binary over real pipes, against the fake Messages API on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kimi-provider/cmd/orvane-kimi-provider-plugin/identity.h"
#include "testing/fake_service.h"
#include "testing/plugin_process.h"
#include "testing/profile_fixture.h"
#include "testing/test_certs.h"

namespace orvane::testkit {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the built Kimi plugin as a child process, feeds it JSON-RPC frames through stdin and
// compares what comes back, mostly as exact text. A fake service on loopback plays the upstream
// API, answers with scripted responses and records each request for later checks. The usual order
// is service, config file, process, handshake, then stream requests, because the config needs the
// service's base URL. Responses are scripted before the stream request that consumes them. The
// string helpers build the expected frames, so a change in the plugin's wire text shows up as a
// mismatch here.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string l; std::getline(ss, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

const char kInitialize[] = R"~({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})~";
// Compared byte for byte, so member order counts as well as values. The version also appears in
// LogLine's default agent and in the user-agent check of the HTTPS test, and these must change
// together.
const char kInitializeAnswer[] =
    R"~({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"orvane-kimi-provider","version":"0.1.0"}}})~";

// The defaults describe a config that sets neither user_agent nor max_tokens_default. `base` is
// pasted in without escaping or tidying, so slashes at its end are expected in the log as well.
std::string LogLine(const std::string& base, const std::string& agent = "orvane-kimi-provider/0.1.0",
                    int max_tokens = 8192) {
  return R"~({"jsonrpc":"2.0","method":"orvane/host/log","params":{"attrs":{"base":")~" + base +
         R"~(","max_tokens_default":)~" + std::to_string(max_tokens) +
         R"~(,"models":["kimi-for-coding","kimi-code","k2p5"],"user_agent":")~" + agent +
         R"~("},"level":"info","msg":"kimi provider initialized"}})~";
}

// `event` is raw JSON and goes in unquoted, while `stream_id` gets quotes. The two closing braces
// end params and the frame; the event brings its own.
std::string Chunk(const std::string& stream_id, const std::string& event) {
  return R"~({"jsonrpc":"2.0","method":"orvane/provider/stream/chunk","params":{"stream_id":")~" + stream_id +
         R"~(","event":)~" + event + "}}";
}

// `request` is pasted in as raw JSON, which lets a test send unusual spacing or characters exactly
// as written. The default is a single user message, "hi".
std::string StreamRequest(
    int id, const std::string& stream_id, const std::string& model,
    const std::string& request = R"~({"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})~") {
  return R"~({"jsonrpc":"2.0","id":)~" + std::to_string(id) +
         R"~(,"method":"orvane/provider/stream","params":{"stream_id":")~" + stream_id + R"~(","model":")~" + model +
         R"~(","request":)~" + request + "}}";
}

// Tells an answer from a notification by a text search, not by parsing. The error text `method not
// found` does not trip it, because the search includes the quotes right around the word.
bool IsAnswer(const std::string& f) { return f.find(R"~("method")~") == std::string::npos; }

class KimiE2E : public ProfileFixture {
 public:
  KimiE2E() : ProfileFixture("kimi-e2e", kimi::kPluginName) {}

  // Opening truncates what an earlier case wrote, and the temporary stream closes at the end of
  // the statement, so the text is flushed before the next step runs. Binary mode keeps the bytes
  // free of newline translation.
  void WriteConfig(const std::string& text) { std::ofstream(ConfigFile(), std::ios::binary) << text; }

  // Call this before ConfigureForService or Handshake, since both read the base_ set here. A
  // failed ASSERT leaves only this helper, not the test that called it.
  void StartService(bool https) {
    Error e = https ? service_.StartHttps(*certs_) : service_.StartHttp();
    ASSERT_FALSE(e) << e.Message();
    base_ = service_.BaseURL();
  }

  // `extra` lands directly before the closing brace, so text passed in must start with its own
  // comma.
  void ConfigureForService(const std::string& extra = "") {
    WriteConfig(R"~({"api_key":"sk-test-123","base_url":")~" + base_ + "\"" + extra + "}");
  }

  void StartPlugin() {
    PluginProcess::Options o;
    o.binary = ORVANE_PLUGIN_BINARY;
    o.env = PluginProcess::ProfileEnv(profile_.string(), certs_->ca_cert.string());
    Error e = plugin_->Start(o);
    ASSERT_FALSE(e) << e.Message();
  }

  // initialize: the log line comes before the answer.
  void Handshake() {
    ASSERT_FALSE(plugin_->Send(kInitialize));
    // LogLine is called with its defaults, so Handshake fits only a config whose base URL is
    // exactly base_ and which overrides no user agent or token limit. The test with configured
    // values does this exchange itself.
    EXPECT_EQ(plugin_->ReadFrame(), LogLine(base_));
    EXPECT_EQ(plugin_->ReadFrame(), kInitializeAnswer);
  }

  std::string base_;
  // Held by pointer so that tests looping over cases can swap in a new process object for each
  // one.
  std::unique_ptr<PluginProcess> plugin_ = std::make_unique<PluginProcess>();
};

TEST_F(KimiE2E, HandshakeListsNoToolsAndEndsCleanly) {
  StartService(false);
  ConfigureForService();
  StartPlugin();
  Handshake();
  // A notification without an id gets no answer. The next frame read must therefore belong to
  // tools/list, and a stray reply would fail that comparison.
  ASSERT_FALSE(plugin_->Send(R"~({"jsonrpc":"2.0","method":"initialized"})~"));
  // The id is a string here and a number elsewhere; the answer must return it in the same type.
  ASSERT_FALSE(plugin_->Send(R"~({"jsonrpc":"2.0","id":"t","method":"tools/list"})~"));
  EXPECT_EQ(plugin_->ReadFrame(), R"~({"jsonrpc":"2.0","id":"t","result":{"tools":null}})~");
  ASSERT_FALSE(plugin_->Send(R"~({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"x"}})~"));
  EXPECT_EQ(plugin_->ReadFrame(),
            R"~({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found: \"tools/call\""}})~");
  // A request written just before the input closes still gets its answer.
  ASSERT_FALSE(plugin_->Send(R"~({"jsonrpc":"2.0","id":4,"method":"exit"})~"));
  plugin_->CloseStdin();
  EXPECT_EQ(plugin_->ReadFrame(), R"~({"jsonrpc":"2.0","id":4,"result":null})~");
  EXPECT_EQ(plugin_->Wait(), 0);
  EXPECT_EQ(plugin_->Stderr(), "");
}

// Each case breaks the configuration in another way and expects an error answer rather than an
// exit. The message prefix tells a missing key from a parse failure and a read failure, and the
// config path must appear in all of them.
TEST_F(KimiE2E, InitFailuresAreAnsweredAndTheProcessLivesOn) {
  struct Case {
    const char* name;
    std::function<void(KimiE2E&)> setup;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"no file", [](KimiE2E&) {}, "plugin init: kimi: api_key missing in "},
      {"empty file", [](KimiE2E& t) { t.WriteConfig(""); }, "plugin init: kimi: api_key missing in "},
      {"empty object", [](KimiE2E& t) { t.WriteConfig("{}"); }, "plugin init: kimi: api_key missing in "},
      {"malformed", [](KimiE2E& t) { t.WriteConfig("{\"api_key\":"); }, "plugin init: parse "},
      {"wrong type", [](KimiE2E& t) { t.WriteConfig(R"~({"api_key":7})~"); }, "plugin init: parse "},
      {"unreadable",
       [](KimiE2E& t) {
         // A directory in place of the file makes the read fail even for a user whose rights
         // override file permissions.
         fs::remove(t.ConfigFile());
         fs::create_directories(t.ConfigFile());
       },
       "plugin init: read "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes recursively because a case may leave a directory here, and does nothing when the
    // path is absent. Each case thus starts with no config.
    fs::remove_all(ConfigFile());
    c.setup(*this);
    plugin_ = std::make_unique<PluginProcess>();
    StartPlugin();
    std::string path = ConfigFile().string();
    ASSERT_FALSE(plugin_->Send(kInitialize));
    auto answer = plugin_->ReadFrame();
    ASSERT_TRUE(answer.has_value());
    // Ends just after the message's opening quote, so cutting it off leaves text that starts with
    // the message itself.
    std::string head = R"~({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":")~";
    ASSERT_EQ(answer->substr(0, head.size()), head) << *answer;
    std::string msg = answer->substr(head.size());
    EXPECT_EQ(msg.substr(0, c.want_prefix.size()), c.want_prefix) << msg;
    EXPECT_NE(msg.find(path), std::string::npos) << msg;
    // The same failure again, and a stream is refused without bringing the process down.
    ASSERT_FALSE(plugin_->Send(kInitialize));
    EXPECT_EQ(plugin_->ReadFrame(), answer);
    ASSERT_FALSE(plugin_->Send(StreamRequest(2, "s", "kimi-for-coding")));
    auto refused = plugin_->ReadFrame();
    ASSERT_TRUE(refused.has_value());
    EXPECT_NE(refused->find(R"~("id":2,"error":{"code":-32603,"message":"provider.Stream: )~"), std::string::npos)
        << *refused;
    plugin_->CloseStdin();
    EXPECT_EQ(plugin_->Wait(), 0);
  }
}

TEST_F(KimiE2E, StreamsARealisticTurnOverHttps) {
  StartService(true);
  ConfigureForService();
  service_.Enqueue(ScriptedResponse::Sse(PiecesFromEvents(SplitSseEvents(ReadFile(ORVANE_DEMO_SSE)), 1ms)));
  StartPlugin();
  Handshake();

  // The input differs on purpose from what goes upstream: an inner model name, spaces inside the
  // tool input, bare `<`, `>` and `&`, and a max_tokens of 0. The body check at the end shows what
  // becomes of each.
  const std::string turn =
      R"~({"model":"ignored","system":[{"type":"text","text":"You are a careful coding assistant.","cache_control":{"type":"ephemeral"}}],)~"
      R"~("messages":[{"role":"user","content":[{"type":"text","text":"Fix the <bug> & tell me"}]},)~"
      R"~({"role":"assistant","content":[{"type":"thinking","thinking":"Look at the file.","signature":"sig1"},)~"
      R"~({"type":"tool_use","id":"toolu_1","name":"read_file","input":{ "path" : "a.py" }}]},)~"
      R"~({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":[{"type":"text","text":"print('hi')"}]}]}],)~"
      R"~("tools":[{"name":"read_file","description":"Read a file","input_schema":{"type":"object","properties":{"path":{"type":"string"}}}}],)~"
      R"~("max_tokens":0,"temperature":0.7,"thinking":{"enabled":true,"budget_tokens":2048},"stop_sequences":["\n\nHuman:"],"tool_choice":{"type":"auto"}})~";
  ASSERT_FALSE(plugin_->Send(StreamRequest(2, "s-1", "k2p5", turn)));
  auto frames = plugin_->ReadUntil(IsAnswer);

  std::vector<std::string> want;
  // Each non-empty line of the events file is one expected event, in order. Lines drops blank
  // lines, so a trailing newline adds no frame.
  for (const auto& ev : Lines(ReadFile(ORVANE_DEMO_EVENTS))) want.push_back(Chunk("s-1", ev));
  want.push_back(R"~({"jsonrpc":"2.0","id":2,"result":null})~");
  EXPECT_EQ(frames, want);

  auto reqs = service_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const RecordedRequest& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/messages");
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.Header("authorization"), "Bearer sk-test-123");
  EXPECT_EQ(r.Header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(r.Header("accept"), "text/event-stream");
  EXPECT_EQ(r.Header("user-agent"), "orvane-kimi-provider/0.1.0");
  EXPECT_EQ(
      r.body,
      R"~({"model":"kimi-for-coding","system":[{"cache_control":{"type":"ephemeral"},"text":"You are a careful coding assistant.","type":"text"}],)~"
      R"~("messages":[{"role":"user","content":[{"text":"Fix the \u003cbug\u003e \u0026 tell me","type":"text"}]},)~"
      R"~({"role":"assistant","content":[{"signature":"sig1","thinking":"Look at the file.","type":"thinking"},{"id":"toolu_1","input":{"path":"a.py"},"name":"read_file","type":"tool_use"}]},)~"
      R"~({"role":"user","content":[{"content":[{"text":"print('hi')","type":"text"}],"tool_use_id":"toolu_1","type":"tool_result"}]}],)~"
      R"~("max_tokens":8192,"temperature":0.7,"stop_sequences":["\n\nHuman:"],)~"
      R"~("tools":[{"name":"read_file","description":"Read a file","input_schema":{"type":"object","properties":{"path":{"type":"string"}}}}],)~"
      R"~("tool_choice":{"type":"auto"},"thinking":{"type":"enabled","budget_tokens":2048},"stream":true})~");
}

TEST_F(KimiE2E, ModelAliasesAndConfiguredValues) {
  StartService(false);
  // The base URL gets two extra slashes. The log must repeat them, yet the recorded path must
  // still be /v1/messages.
  WriteConfig(R"~({"api_key":"k","base_url":")~" + base_ +
              R"~(//","user_agent":"my-agent/2.0","max_tokens_default":1000})~");
  service_.SetDefault(ScriptedResponse::Sse(SsePieces({R"~({"type":"message_stop"})~"})));
  StartPlugin();
  ASSERT_FALSE(plugin_->Send(kInitialize));
  EXPECT_EQ(plugin_->ReadFrame(), LogLine(base_ + "//", "my-agent/2.0", 1000));
  EXPECT_EQ(plugin_->ReadFrame(), kInitializeAnswer);
  // Pairs of the model asked for and the model sent upstream. Aliases match by exact case, so K2P5
  // passes through unchanged, as does an unknown name.
  const char* models[][2] = {{"k2p5", "kimi-for-coding"},
                             {"kimi-code", "kimi-for-coding"},
                             {"kimi-for-coding", "kimi-for-coding"},
                             {"K2P5", "K2P5"},
                             {"other-model", "other-model"}};
  int id = 10;
  for (auto& m : models) {
    SCOPED_TRACE(m[0]);
    // Without this, the check for exactly one request would fail from the second model on.
    service_.ClearRequests();
    ASSERT_FALSE(plugin_->Send(StreamRequest(id, "s", m[0])));
    auto frames = plugin_->ReadUntil(IsAnswer);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back(), R"~({"jsonrpc":"2.0","id":)~" + std::to_string(id) + R"~(,"result":null})~");
    auto reqs = service_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/v1/messages");
    EXPECT_EQ(reqs[0].Header("user-agent"), "my-agent/2.0");
    // The text up to the first comma is the model member only because model comes first in the
    // body.
    EXPECT_EQ(reqs[0].body.substr(0, reqs[0].body.find(',')), std::string(R"~({"model":")~") + m[1] + "\"");
    EXPECT_NE(reqs[0].body.find(R"~("max_tokens":1000)~"), std::string::npos);
    ++id;
  }
}

TEST_F(KimiE2E, ServiceErrorsBeforeAndDuringTheStream) {
  StartService(false);
  ConfigureForService();
  StartPlugin();
  Handshake();

  const std::string body = R"~({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})~";
  service_.Enqueue(ScriptedResponse::Whole(429, body));
  ASSERT_FALSE(plugin_->Send(StreamRequest(2, "s-429", "kimi-for-coding")));
  EXPECT_EQ(
      plugin_->ReadFrame(),
      R"~({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"provider.Stream: anthropic: )~" + base_ +
          R"~( -\u003e 429: {\"type\":\"error\",\"error\":{\"type\":\"rate_limit_error\",\"message\":\"slow down\"}}"}})~");

  // A body cut mid-stream: the events so far, one stream_error event, then the answer.
  service_.Enqueue(ScriptedResponse::SseThenDrop(
      SsePieces({R"~({"type":"message_start","message":{}})~",
                 R"~({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"par"}})~"})));
  ASSERT_FALSE(plugin_->Send(StreamRequest(3, "s-cut", "kimi-for-coding")));
  auto frames = plugin_->ReadUntil(IsAnswer);
  // Once events have flowed, a failure travels as an error event and the request itself still ends
  // with a null result: two events, the error, the answer.
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0], Chunk("s-cut", R"~({"type":"message_start"})~"));
  EXPECT_EQ(frames[1], Chunk("s-cut", R"~({"type":"text_delta","text":"par"})~"));
  EXPECT_NE(frames[2].find(R"~("event":{"type":"error","error":{"code":"stream_error","message":"sse scan: )~"),
            std::string::npos)
      << frames[2];
  EXPECT_EQ(frames[3], R"~({"jsonrpc":"2.0","id":3,"result":null})~");
  // The API key never shows in what the host receives.
  EXPECT_EQ(plugin_->StdoutBytes().find("sk-test-123"), std::string::npos);
}

TEST_F(KimiE2E, ConcurrentStreamsKeepTheirIdsAndOrder) {
  StartService(false);
  ConfigureForService();
  std::vector<std::string> payloads;
  for (int i = 0; i < 50; ++i)
    payloads.push_back(R"~({"type":"content_block_delta","delta":{"type":"text_delta","text":")~" + std::to_string(i) +
                       R"~("}})~");
  service_.SetDefault(ScriptedResponse::Sse(SsePieces(payloads, 1ms)));
  StartPlugin();
  Handshake();
  ASSERT_FALSE(plugin_->Send(StreamRequest(2, "a", "kimi-for-coding")));
  ASSERT_FALSE(plugin_->Send(StreamRequest(3, "b", "kimi-for-coding")));
  int answers = 0;
  // The number expected next for each stream, starting at 0 on first use. Chunks of the two
  // streams may interleave freely, but within one stream each number must follow the last.
  std::map<std::string, int> next;
  while (answers < 2) {
    auto f = plugin_->ReadFrame();
    ASSERT_TRUE(f.has_value());
    if (IsAnswer(*f)) {
      ++answers;
      continue;
    }
    for (std::string id : {"a", "b"}) {
      std::string prefix =
          R"~({"jsonrpc":"2.0","method":"orvane/provider/stream/chunk","params":{"stream_id":")~" + id + "\"";
      if (f->rfind(prefix, 0) == 0) {
        EXPECT_EQ(*f, Chunk(id, R"~({"type":"text_delta","text":")~" + std::to_string(next[id]++) + "\"}"));
      }
    }
  }
  // Reaching 50 shows that no chunk was lost and that none trailed behind the second answer, where
  // the loop stops reading.
  EXPECT_EQ(next["a"], 50);
  EXPECT_EQ(next["b"], 50);
}

TEST_F(KimiE2E, ShutdownEndsARunningStream) {
  StartService(false);
  ConfigureForService();
  // The service sends one event and then stalls, so the stream is still open when shutdown
  // arrives.
  service_.Enqueue(ScriptedResponse::SseThenStall(SsePieces({R"~({"type":"message_start"})~"})));
  StartPlugin();
  Handshake();
  ASSERT_FALSE(plugin_->Send(StreamRequest(2, "s", "kimi-for-coding")));
  EXPECT_EQ(plugin_->ReadFrame(), Chunk("s", R"~({"type":"message_start"})~"));
  ASSERT_FALSE(plugin_->Send(R"~({"jsonrpc":"2.0","id":3,"method":"shutdown"})~"));
  // Counts two frames instead of looking for one answer, since the stream's end and the shutdown
  // answer may come in either order.
  auto frames = plugin_->ReadUntil([n = 0](const std::string&) mutable { return ++n == 2; });
  ASSERT_EQ(frames.size(), 2u);
  // Both frames share their text up to the id, so sorting puts id 2 before id 3.
  std::sort(frames.begin(), frames.end());
  // The stream ends either way the relay allows; the shutdown answer is null.
  EXPECT_EQ(frames[1], R"~({"jsonrpc":"2.0","id":3,"result":null})~");
  EXPECT_TRUE(frames[0] == R"~({"jsonrpc":"2.0","id":2,"result":null})~" ||
              frames[0] ==
                  R"~({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"notify chunk: conn closed"}})~")
      << frames[0];
  // The read loop still answers until the input ends.
  ASSERT_FALSE(plugin_->Send(R"~({"jsonrpc":"2.0","id":4,"method":"tools/list"})~"));
  EXPECT_EQ(plugin_->ReadFrame(), R"~({"jsonrpc":"2.0","id":4,"result":{"tools":null}})~");
  plugin_->CloseStdin();
  EXPECT_EQ(plugin_->Wait(), 0);
}

TEST_F(KimiE2E, ProcessExitStatus) {
  struct Case {
    const char* name;
    std::string input;
    int status;
    std::string stderr_text;
  };
  // Inputs are raw bytes with their own headers. Input that ends inside a header counts as a clean
  // end, but one that ends inside a body does not: the last case promises 10 bytes and delivers 4.
  // The wrong-version body is exactly 17 bytes, so it is read whole and rejected for its content.
  const Case cases[] = {
      {"clean end", "", 0, ""},
      {"end inside a header", "Content-Len", 0, ""},
      {"wrong version", "Content-Length: 17\r\n\r\n{\"jsonrpc\":\"1.0\"}", 1,
       "orvane-kimi-provider-plugin: read frame: jsonrpc field = \"1.0\", want \"2.0\"\n"},
      {"no length", "X: y\r\n\r\n", 1, "orvane-kimi-provider-plugin: read frame: missing Content-Length header\n"},
      {"cut body", "Content-Length: 10\r\n\r\n{\"a\"", 1,
       "orvane-kimi-provider-plugin: read frame: read body (10 bytes): unexpected EOF\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plugin_ = std::make_unique<PluginProcess>();
    StartPlugin();
    ASSERT_FALSE(plugin_->Write(c.input));
    // Closing the input gives the plugin its end of file; with the cut body it would otherwise
    // keep waiting for the remaining bytes.
    plugin_->CloseStdin();
    EXPECT_EQ(plugin_->Wait(), c.status);
    EXPECT_EQ(plugin_->Stderr(), c.stderr_text);
  }
}

}  // namespace
}  // namespace orvane::testkit
