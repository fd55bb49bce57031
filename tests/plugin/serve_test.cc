// The plugin server over real OS pipes: the handshake's exact bytes, the lifecycle
// and tool methods, initialisation once, shutdown, and an invalid manifest.
#include "sdk/plugin/serve.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "sdk/mcp/frame.h"
#include "tests/mcp/pipe_peer.h"

namespace orvane::plugin {
namespace {

using namespace std::chrono_literals;
using testing::Framed;
using testing::PipePeer;

// Long enough never to be reached by a working server; only a hang hits it.
constexpr ServeOptions kOptions{.inflight_grace = 30s};

plugin::Manifest DemoManifest() {
  plugin::Manifest m;
  m.Name = "demo";
  m.Version = "1.2.3";
  m.Executable = "demo-plugin";
  m.Contracts.Tools = {{"echo", "Echoes <text>", json::Raw(R"({ "type" : "object" })")}, {"fail", "", {}}};
  return m;
}

// A plugin without tools.
class BarePlugin : public Plugin {
 public:
  // The manifest comes from the test, which passes one with tools, one without, and one without a
  // name. The type is written `plugin::Manifest` because inside the class the plain name means the
  // method.
  explicit BarePlugin(plugin::Manifest m) : manifest_(std::move(m)) {}
  orvane::Error Init(const Context&, std::shared_ptr<HostAPI>) override { return {}; }
  plugin::Manifest Manifest() override { return manifest_; }

 private:
  plugin::Manifest manifest_;
};

// A tool plugin whose Init and tools the test scripts.
class DemoPlugin : public ToolPlugin {
 public:
  // Runs inside Init and succeeds by default. Tests set it before they build the Server, so the
  // serving thread never sees it change.
  std::function<orvane::Error(HostAPI&)> init = [](HostAPI&) { return orvane::Error(); };
  // Counts failed runs too, which lets a test tell a remembered Init error from a second run of
  // Init.
  std::atomic<int> init_calls{0};

  // Stores the host before the scripted `init` runs, so the tools have it whatever `init` returns.
  orvane::Error Init(const Context&, std::shared_ptr<HostAPI> host) override {
    ++init_calls;
    std::atomic_store(&host_, host);
    return init(*host);
  }
  plugin::Manifest Manifest() override { return DemoManifest(); }

  // Picks the behaviour by tool name. Only "echo" and "fail" are in the manifest; the other names
  // get here as well, so the server does not check a name against the manifest first, and an
  // unknown one is refused by the plugin itself.
  Result<ToolResult> CallTool(const Context& ctx, std::string_view name, const json::Raw& arguments) override {
    // Takes a reference of its own, since a call can still be running while the server handles
    // other frames. It is null until Init has run.
    std::shared_ptr<HostAPI> host = std::atomic_load(&host_);
    if (name == "echo") {
      return ToolResult{std::vector<ContentBlock>{{"text", "args=" + arguments.bytes}}, false};
    }
    // A default result has no content at all and goes out as `"content":null`. That differs from
    // "fail", whose single block with empty text goes out as `{"type":"text"}`.
    if (name == "empty") return ToolResult{};
    if (name == "fail") return ToolResult{std::vector<ContentBlock>{{"text", ""}}, true};
    if (name == "rpc-error") return Fail(mcp::Error{-32602, "no such tool", json::Raw("[1]")}.ToError());
    if (name == "log-when-canceled") {
      // Blocks until the call's context is cancelled, so a test that uses this tool has to send
      // something that cancels it, such as a shutdown. The call still returns a normal result
      // afterwards.
      ctx.Wait();
      if (host) host->Log("info", "too late", std::nullopt);
      return ToolResult{std::vector<ContentBlock>{{"text", "done"}}, false};
    }
    if (name == "log") {
      if (!host) return Fail(orvane::Error("not initialised"));
      host->Log("warn", "bare", std::nullopt);
      return ToolResult{};
    }
    return Fail(Errorf("unknown tool {}", name));
  }

 private:
  // Shared by Init and the tool calls, which may be on different threads, so it is only touched
  // through `std::atomic_store` and `std::atomic_load`.
  std::shared_ptr<HostAPI> host_;
};

// ServeOn on a task of its own, with the test on the other end of the pipes.
class Server {
 public:
  // The thread starts in the body, when `peer_` and `err_` already exist; it uses both through
  // `this`. It holds its own copy of `p`, so the plugin lives as long as the serving does.
  explicit Server(const std::shared_ptr<Plugin>& p) {
    task_ = std::thread(
        [this, p] { err_ = ServeOn(Context::Background(), p, peer_.ConnReader(), peer_.ConnWriter(), kOptions); });
  }
  // Covers a test that leaves early without calling Finish: destroying a thread that is still
  // joinable would terminate the whole test binary.
  ~Server() {
    if (task_.joinable()) (void)Finish();
  }

  // Sends one frame body and returns the next frame that comes back.
  std::string Call(std::string_view body) {
    // The frame returned is simply the next one out, not matched by id. When the request makes the
    // plugin log, that is the log line, and the answer has to be fetched with Next.
    peer_.Send(Framed(body));
    return peer_.NextFrame();
  }
  void Send(std::string_view body) { peer_.Send(Framed(body)); }
  std::string Next() { return peer_.NextFrame(); }

  // Ends the input and returns what ServeOn returned.
  [[nodiscard]] orvane::Error Finish() {
    // Closing the input is what lets ServeOn return, so it must come before the join. Call Finish
    // once at most, as a second join would throw.
    peer_.CloseInput();
    task_.join();
    // Needs no lock: the serving thread wrote `err_` before it ended, and the join above makes
    // that write visible here.
    return err_;
  }

 private:
  PipePeer peer_;
  std::thread task_;
  orvane::Error err_;
};

constexpr std::string_view kToolsList =
    R"({"tools":[{"name":"echo","description":"Echoes \u003ctext\u003e","inputSchema":{"type":"object"}},)"
    R"({"name":"fail","description":""}]})";

// Fits only a request with id 1. Answers are compared byte for byte, so the order of the keys is
// part of what is expected.
constexpr std::string_view kInitializeAnswer =
    R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
    R"("serverInfo":{"name":"demo","version":"1.2.3"}}})";

TEST(Serve, InitializeRunsInitOnceAndItsLogComesFirst) {
  auto p = std::make_shared<DemoPlugin>();
  p->init = [](HostAPI& host) {
    // The attributes are given as n, then k, and are expected back as k, then n, with "<" escaped:
    // the order they are written in here does not reach the wire.
    host.Log("info", "ready", json::AnyMap{{"n", 2}, {"k", "v<"}});
    return orvane::Error();
  };
  Server s(p);
  // The host asks for protocol version "1999" and is still answered with the server's own version.
  EXPECT_EQ(s.Call(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999"}})"),
            Framed(R"({"jsonrpc":"2.0","method":"orvane/host/log",)"
                   R"("params":{"attrs":{"k":"v\u003c","n":2},"level":"info","msg":"ready"}})"));
  EXPECT_EQ(s.Next(), Framed(kInitializeAnswer));
  // Another Init would have logged again, and Call would have returned that log line instead of
  // this answer.
  EXPECT_EQ(s.Call(R"({"jsonrpc":"2.0","id":2,"method":"initialize"})"),
            Framed(R"({"jsonrpc":"2.0","id":2,"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
                   R"("serverInfo":{"name":"demo","version":"1.2.3"}}})"));
  EXPECT_TRUE(s.Finish().ok());
  EXPECT_EQ(p->init_calls, 1);
}

TEST(Serve, FailedInitAnswersEveryInitializeWithItsError) {
  struct Case {
    const char* name;
    orvane::Error err;
    std::string answer;
  };
  // Wrapping must not hide the record: the case below wraps it with "read config", yet only the
  // record's own code and message are sent. A plain error instead gets code -32603 and the prefix
  // "plugin init: ".
  orvane::Error record = mcp::Error{-32001, "no api key", {}}.ToError();
  const Case cases[] = {
      {"plain error, wrapped", orvane::Error("no config"), R"({"code":-32603,"message":"plugin init: no config"})"},
      {"error record, sent as it is", Wrap(record, "read config"), R"({"code":-32001,"message":"no api key"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = std::make_shared<DemoPlugin>();
    p->init = [err = c.err](HostAPI&) { return err; };
    Server s(p);
    // The second initialize gets the same error under its own id, while `init_calls` stays at 1:
    // the first outcome is kept and Init is not tried again.
    for (int id : {1, 2}) {
      EXPECT_EQ(s.Call(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"initialize"})"),
                Framed(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"error":)" + c.answer + "}"));
    }
    // Everything else stays served.
    EXPECT_EQ(s.Call(R"({"jsonrpc":"2.0","id":3,"method":"exit"})"),
              Framed(R"({"jsonrpc":"2.0","id":3,"result":null})"));
    EXPECT_TRUE(s.Finish().ok());
    EXPECT_EQ(p->init_calls, 1);
  }
}

TEST(Serve, MethodsOfAToolPlugin) {
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
  };
  // The cases share one session, so their order matters: "initialize" comes first because the
  // "log" tool needs the host that Init stores. Arguments reach the tool with their spacing
  // intact, as the echoed `{ "a" : 1 }` shows, and the key "NAME" is accepted for "name".
  const Case cases[] = {
      {"initialize", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", std::string(kInitializeAnswer)},
      {"initialized as a request", R"({"jsonrpc":"2.0","id":1,"method":"initialized"})",
       R"({"jsonrpc":"2.0","id":1,"result":null})"},
      {"exit", R"({"jsonrpc":"2.0","id":2,"method":"exit"})", R"({"jsonrpc":"2.0","id":2,"result":null})"},
      {"tools/list in manifest order", R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"cursor":"x"}})",
       R"({"jsonrpc":"2.0","id":3,"result":)" + std::string(kToolsList) + "}"},
      {"tools/call",
       R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo","arguments":{ "a" : 1 }}})",
       R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"args={ \"a\" : 1 }"}]}})"},
      {"tools/call without arguments", R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo"}})",
       R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"args="}]}})"},
      {"tool failure is a result", R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"fail"}})",
       R"({"jsonrpc":"2.0","id":6,"result":{"content":[{"type":"text"}],"isError":true}})"},
      {"no content is null", R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"NAME":"empty"}})",
       R"({"jsonrpc":"2.0","id":7,"result":{"content":null}})"},
      {"name missing", R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"arguments":{}}})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32603,"message":"tools/call: name is required"}})"},
      {"params absent", R"({"jsonrpc":"2.0","id":9,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32603,"message":"parse tools/call params: unexpected end of JSON input"}})"},
      {"params of the wrong shape", R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":5}})",
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32603,"message":"parse tools/call params: json: cannot unmarshal number 5 into field name of type string"}})"},
      {"tool's error record unchanged",
       R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"rpc-error"}})",
       R"({"jsonrpc":"2.0","id":11,"error":{"code":-32602,"message":"no such tool","data":[1]}})"},
      {"tool's plain error unwrapped", R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"nope"}})",
       R"({"jsonrpc":"2.0","id":12,"error":{"code":-32603,"message":"unknown tool nope"}})"},
      {"log without attrs", R"({"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"name":"log"}})",
       R"({"jsonrpc":"2.0","method":"orvane/host/log","params":{"attrs":null,"level":"warn","msg":"bare"}})"},
      {"its answer", "", R"({"jsonrpc":"2.0","id":13,"result":{"content":null}})"},
      {"not a provider", R"({"jsonrpc":"2.0","id":14,"method":"orvane/provider/stream","params":{}})",
       R"({"jsonrpc":"2.0","id":14,"error":{"code":-32601,"message":"method not found: \"orvane/provider/stream\""}})"},
      {"malformed frame", R"({"jsonrpc":"2.0","id":15})",
       R"({"jsonrpc":"2.0","id":15,"error":{"code":-32600,"message":"malformed frame"}})"},
  };
  Server s(std::make_shared<DemoPlugin>());
  // A notification gets no answer: the next frame out is the first case's answer.
  s.Send(R"({"jsonrpc":"2.0","method":"initialized"})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty request sends nothing and only reads one more frame. The "log" call needs this, as
    // it produces two: the log line, then the answer with id 13.
    if (!c.request.empty()) s.Send(c.request);
    EXPECT_EQ(s.Next(), Framed(c.answer));
  }
  EXPECT_TRUE(s.Finish().ok());
}

TEST(Serve, PluginWithoutTools) {
  // Two servers, each lacking something different: `s` lists tools in its manifest but its class
  // is no ToolPlugin, while `bare` has an empty tool list as well.
  Server s(std::make_shared<BarePlugin>(DemoManifest()));
  plugin::Manifest none = DemoManifest();
  none.Contracts.Tools.clear();
  Server bare(std::make_shared<BarePlugin>(none));
  // An empty tool list is sent as null, not as `[]`.
  EXPECT_EQ(bare.Call(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"),
            Framed(R"({"jsonrpc":"2.0","id":1,"result":{"tools":null}})"));
  // Tools in the manifest do not make a tool plugin.
  EXPECT_EQ(
      s.Call(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo"}})"),
      Framed(R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"method not found: \"tools/call\""}})"));
  EXPECT_TRUE(bare.Finish().ok());
  EXPECT_TRUE(s.Finish().ok());
}

TEST(Serve, ShutdownClosesButKeepsAnswering) {
  Server s(std::make_shared<DemoPlugin>());
  EXPECT_EQ(s.Call(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"), Framed(kInitializeAnswer));
  // This tool logs once its context is cancelled, which the close does; by then the
  // connection is closed and the line is dropped.
  s.Send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"log-when-canceled"}})");
  // Sent while call 2 is still waiting. The server must go on reading during a tool call, or it
  // would never see the shutdown that releases that call.
  s.Send(R"({"jsonrpc":"2.0","id":3,"method":"shutdown"})");
  // The two answers may come either way round.
  std::multiset<std::string> answers{s.Next(), s.Next()};
  // Also shows that the "too late" line was dropped, since a log frame would have taken the place
  // of one of the two answers.
  EXPECT_EQ(answers, (std::multiset<std::string>{
                         Framed(R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"done"}]}})"),
                         Framed(R"({"jsonrpc":"2.0","id":3,"result":null})")}));
  // After the shutdown a tool can still be called and may still log. The first frame back is the
  // answer, so the log line was dropped without failing the call.
  EXPECT_EQ(s.Call(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"log"}})"),
            Framed(R"({"jsonrpc":"2.0","id":4,"result":{"content":null}})"));
  EXPECT_EQ(s.Call(R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})"),
            Framed(R"({"jsonrpc":"2.0","id":5,"result":)" + std::string(kToolsList) + "}"));
  EXPECT_EQ(s.Call(R"({"jsonrpc":"2.0","id":6,"method":"exit"})"),
            Framed(R"({"jsonrpc":"2.0","id":6,"result":null})"));
  // The shutdown and exit requests did not end ServeOn, as the answers above show; the end of the
  // input does, and it counts as success.
  EXPECT_TRUE(s.Finish().ok());
}

TEST(Serve, InvalidManifestServesNothing) {
  plugin::Manifest m = DemoManifest();
  m.Name.clear();
  PipePeer peer;
  peer.Send(Framed(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"));
  // The request is small enough to fit in the pipe, so the sending thread finishes although nobody
  // has read yet, and ServeOn can then run on the test's own thread.
  peer.CloseInput();
  orvane::Error err =
      ServeOn(Context::Background(), std::make_shared<BarePlugin>(m), peer.ConnReader(), peer.ConnWriter(), kOptions);
  EXPECT_EQ(err.Message(), "manifest invalid: manifest.name is required");
  EXPECT_EQ(err.Cause().Message(), "manifest.name is required");
  // The request is still unread in the input, and nothing was written.
  BufReader left(peer.ConnReader());
  // Succeeds only if ServeOn took no bytes from the pipe, not even into a buffer of its own.
  Result<mcp::Frame> f = mcp::ReadFrame(left);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Method, "initialize");
  // ReadRest reads until the end of the output, so without this close it would wait for good.
  peer.CloseOutput();
  EXPECT_EQ(peer.ReadRest(), "");
}

TEST(Serve, EndsWithTheReadError) {
  Server s(std::make_shared<DemoPlugin>());
  s.Send(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  EXPECT_EQ(s.Next(), Framed(kInitializeAnswer));
  // The frame around it is well formed, with a correct length, so it is the JSON parser that
  // fails. Unlike a frame that is valid JSON but malformed, this ends the session.
  s.Send("{oops");
  EXPECT_EQ(
      s.Finish().Message(),
      R"(read frame: parse json: invalid character 'o' looking for beginning of object key string (body="{oops"))");
}

// A frame of too many JSON values does not end the session: one without an id is
// reported to the host as a warning, a request is answered with the reader's error.
TEST(Serve, FrameOfTooManyValuesIsLoggedOrAnsweredAndTheSessionGoesOn) {
  // Builds an array of `kMaxFrameValues` + 1 zeros: one here and one per turn of the loop. With
  // the limit of 4194304 that is 8388611 bytes, far more than a pipe holds, so sending relies on
  // the peer's own thread.
  std::string dense = "[0";
  for (std::size_t i = 0; i < mcp::kMaxFrameValues; ++i) dense += ",0";
  dense += "]";
  Server s(std::make_shared<DemoPlugin>());
  s.Send(R"({"jsonrpc":"2.0","method":"initialized","params":)" + dense + "}");
  s.Send(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":)" + dense + "}");
  // Answered by the read loop itself, so every frame comes in this order.
  s.Send(R"({"jsonrpc":"2.0","id":8})");
  s.Send(R"({"jsonrpc":"2.0","id":9})");
  // No initialize was sent in this session, so the warning does not depend on Init having run.
  EXPECT_EQ(s.Next(), Framed(R"({"jsonrpc":"2.0","method":"orvane/host/log","params":{"attrs":null,"level":"warn",)"
                             R"("msg":"read frame: body exceeds limit of 4194304 JSON values; the frame has no id )"
                             R"(to answer and was skipped"}})"));
  EXPECT_EQ(s.Next(), Framed(R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,)"
                             R"("message":"body exceeds limit of 4194304 JSON values"}})"));
  EXPECT_EQ(s.Next(), Framed(R"({"jsonrpc":"2.0","id":8,"error":{"code":-32600,"message":"malformed frame"}})"));
  EXPECT_TRUE(s.Finish().ok());
}

// The whole handshake of a host session, as one transcript.
TEST(Serve, EndToEndSession) {
  auto p = std::make_shared<DemoPlugin>();
  p->init = [](HostAPI& host) {
    host.Log("debug", "init", std::nullopt);
    return orvane::Error();
  };
  Server s(p);
  std::string transcript;
  transcript += s.Call(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
                       R"("capabilities":{},"clientInfo":{"name":"host","version":"9"}}})");
  // The Call above returned the line logged by Init, so the initialize answer is still to be read
  // here. Skipping this would shift every later frame by one.
  transcript += s.Next();
  s.Send(R"({"jsonrpc":"2.0","method":"initialized"})");
  transcript += s.Call(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  transcript +=
      s.Call(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":[true]}})");
  transcript += s.Call(R"({"jsonrpc":"2.0","id":4,"method":"shutdown"})");
  transcript += s.Call(R"({"jsonrpc":"2.0","id":5,"method":"exit"})");
  EXPECT_TRUE(s.Finish().ok());
  // Each request is sent only after the previous answer was read, which fixes the order of the
  // frames. The notification adds nothing to the transcript.
  EXPECT_EQ(
      transcript,
      Framed(R"({"jsonrpc":"2.0","method":"orvane/host/log","params":{"attrs":null,"level":"debug","msg":"init"}})") +
          Framed(kInitializeAnswer) + Framed(R"({"jsonrpc":"2.0","id":2,"result":)" + std::string(kToolsList) + "}") +
          Framed(R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"args=[true]"}]}})") +
          Framed(R"({"jsonrpc":"2.0","id":4,"result":null})") + Framed(R"({"jsonrpc":"2.0","id":5,"result":null})"));
  EXPECT_EQ(p->init_calls, 1);
}

}  // namespace
}  // namespace orvane::plugin
