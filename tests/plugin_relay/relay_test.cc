// The provider stream relay over a real connection on OS pipes, with fake providers.
#include <pthread.h>

#include <csignal>

#include <atomic>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/canonical/turn.h"
#include "sdk/mcp/conn.h"
#include "sdk/mcp/frame.h"
#include "sdk/plugin/provider_types.h"
#include "sdk/support/chan.h"
#include "sdk/support/io.h"
#include "sdk/support/json.h"
#include "sdk/support/source.h"
#include "sdk/support/thread.h"
#include "testing/thread_stack.h"

namespace orvane::plugin {
namespace {

using canonical::TurnEvent;
using EventChan = ChanPtr<TurnEvent>;

// What a fake provider was asked for.
struct StreamCall {
  std::string method;  // "Stream" or "StreamWithAgent"
  // The model argument of the call, kept apart from request.Model because the two may differ.
  std::string model;
  // Stays nullopt for a call through Stream, so a test can tell "no agent context was passed" from
  // "a context with empty strings was passed".
  std::optional<AgentContext> agent;
  // A copy, so tests can inspect the request after the provider call has returned and the relay
  // has dropped its own.
  canonical::TurnRequest request;
};

// How a fake provider answers one call: a queue, or an error.
using Script = std::function<Result<EventChan>(const Context& ctx, const StreamCall& call)>;

// Records calls and runs each through the script. Producer tasks started by scripts
// are joined when the provider goes away.
class FakeBase {
 public:
  explicit FakeBase(Script script) : script_(std::move(script)) {}

  // Returns a copy taken under the lock, so a test may look at the calls while a handler is still
  // recording another.
  std::vector<StreamCall> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 protected:
  // The call is recorded before the script runs, so it shows up in Calls() even when the script
  // fails. The lock covers just the push: a slow script holds up neither Calls() nor another
  // stream's call. Scripts may therefore overlap, and must guard whatever state they share.
  Result<EventChan> Record(const StreamCall& call, const Context& ctx) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
    }
    return script_(ctx, call);
  }

 private:
  Script script_;
  std::mutex mu_;
  std::vector<StreamCall> calls_;
};

// Offers the Stream entry point alone. Record yields a queue, which converts to the source pointer
// the interface asks for.
class PlainProvider : public ProviderPlugin, public FakeBase {
 public:
  using FakeBase::FakeBase;
  orvane::Error Init(const Context&, std::shared_ptr<HostAPI>) override { return {}; }
  plugin::Manifest Manifest() override { return {}; }
  Result<SourcePtr<TurnEvent>> Stream(const Context& ctx, const std::string& model,
                                      const canonical::TurnRequest& request) override {
    return Record({"Stream", model, std::nullopt, request}, ctx);
  }
};

// Offers StreamWithAgent alone, so the agent context in a recorded call is always set, if perhaps
// with empty strings.
class AgentProvider : public ProviderPluginWithAgent, public FakeBase {
 public:
  using FakeBase::FakeBase;
  orvane::Error Init(const Context&, std::shared_ptr<HostAPI>) override { return {}; }
  plugin::Manifest Manifest() override { return {}; }
  Result<SourcePtr<TurnEvent>> StreamWithAgent(const Context& ctx, const std::string& model, const AgentContext& agent,
                                               const canonical::TurnRequest& request) override {
    return Record({"StreamWithAgent", model, agent, request}, ctx);
  }
};

// Implements both entry points. The method name stored with the call shows which of the two the
// relay picked.
class BothProvider : public ProviderPlugin, public ProviderPluginWithAgent, public FakeBase {
 public:
  using FakeBase::FakeBase;
  orvane::Error Init(const Context&, std::shared_ptr<HostAPI>) override { return {}; }
  plugin::Manifest Manifest() override { return {}; }
  Result<SourcePtr<TurnEvent>> Stream(const Context& ctx, const std::string& model,
                                      const canonical::TurnRequest& request) override {
    return Record({"Stream", model, std::nullopt, request}, ctx);
  }
  Result<SourcePtr<TurnEvent>> StreamWithAgent(const Context& ctx, const std::string& model, const AgentContext& agent,
                                               const canonical::TurnRequest& request) override {
    return Record({"StreamWithAgent", model, agent, request}, ctx);
  }
};

// Derives from Plugin without either provider interface, so registration finds nothing to stream
// from.
class NotAProvider : public Plugin {
 public:
  orvane::Error Init(const Context&, std::shared_ptr<HostAPI>) override { return {}; }
  plugin::Manifest Manifest() override { return {}; }
};

// Producer tasks of the scripts below; each test joins them before it ends.
class Producers {
 public:
  // Tests declare their Producers before the provider and the Wire, so this join runs after those
  // two are gone. By then the relay has emptied the queues, and no producer is left waiting in Put
  // on a full one.
  ~Producers() { Join(); }
  void Start(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    threads_.emplace_back(std::move(fn));
  }
  // Takes the threads out under the lock and joins them outside it, so a Start from another thread
  // is not blocked meanwhile. A second call finds an empty vector and returns at once, which lets
  // a test join by hand and leave the destructor to do it again.
  void Join() {
    std::vector<std::thread> ts;
    {
      std::lock_guard lock(mu_);
      ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

TurnEvent Text(std::string text) {
  TurnEvent e;
  e.Type = canonical::kEventTextDelta;
  e.Text = std::move(text);
  return e;
}

// A script whose producer puts `events` on a queue of `capacity` and closes it.
Script PutAll(Producers& producers, std::vector<TurnEvent> events, std::size_t capacity = 4) {
  // The script holds `producers` by reference, so that object must outlive the provider. Events
  // are held by value and copied again for each call, so one script can answer several calls, each
  // with its own queue.
  return [&producers, events = std::move(events), capacity](const Context&, const StreamCall&) -> Result<EventChan> {
    EventChan ch = MakeChan<TurnEvent>(capacity);
    // The puts need a thread of their own: with more events than `capacity`, filling the queue
    // before returning it would wait for a reader that does not have the queue yet. The captured
    // `ch` keeps the queue alive until it is closed.
    producers.Start([ch, events] {
      for (const auto& e : events) ch->Put(e);
      ch->Close();
    });
    return ch;
  };
}

// Encodes a JSON-RPC request body; an empty `params` leaves the member out.
std::string RequestBody(int id, std::string_view params) {
  // With id 1 and params {} the result is
  // {"jsonrpc":"2.0","id":1,"method":"orvane/provider/stream","params":{}}. The params are pasted
  // in as they are, so a test can send malformed shapes.
  std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"orvane/provider/stream")";
  // An empty view and the text null are different requests: the first has no params member, the
  // second has one holding JSON null.
  if (!params.empty()) {
    body += R"(,"params":)";
    body += params;
  }
  body += "}";
  return body;
}

// StreamParams("s1") gives {"stream_id":"s1","model":"k2p5","request":{"model":"inner"}}. The
// outer and inner model differ on purpose of telling them apart in what the provider receives.
// `extra` lands after the request object, so it must begin with a comma, and `stream_id` is not
// escaped, so it must not hold quotes or backslashes.
std::string StreamParams(std::string_view stream_id, std::string_view extra = "") {
  return R"({"stream_id":")" + std::string(stream_id) + R"(","model":"k2p5","request":{"model":"inner"})" +
         std::string(extra) + "}";
}

// A plugin-side connection served over two pipes; the test plays the host.
class Wire {
 public:
  explicit Wire(const std::shared_ptr<Plugin>& p) {
    // Writing to a pipe whose read end is closed raises SIGPIPE, which by default kills the
    // process. Ignored, the write fails with an error instead. The setting is process-wide and
    // stays in place after the Wire is gone.
    std::signal(SIGPIPE, SIG_IGN);
    EXPECT_TRUE(to_plugin_.error().ok());
    EXPECT_TRUE(from_plugin_.error().ok());
    conn_ = mcp::NewConn(to_plugin_.reader(), from_plugin_.writer());
    // The method is registered before the serving thread starts, so the first request already
    // finds its handler.
    RegisterProviderStream(conn_, p);
    serve_ = std::thread([this] { (void)conn_->Serve(Context::Background()); });
  }

  // The order matters. Closing the write end gives Serve its end of input, so the join can finish;
  // after that no new request can arrive, and the wait covers the handlers still running. They
  // write to pipes that are members of this object, so they have to end before the members are
  // destroyed.
  ~Wire() {
    to_plugin_.CloseWriter();
    serve_.join();
    EXPECT_TRUE(conn_->WaitInflightHandlers(std::chrono::seconds(30)));
  }

  // Lets the shutdown tests close the connection from the plugin's side while it is being served.
  mcp::Conn& conn() { return *conn_; }

  // An Error converts to true when it holds a failure. ASSERT returns from Send alone, so the
  // calling test goes on after a failed write.
  void Send(const std::string& body) { ASSERT_FALSE(mcp::WriteFrameBody(to_plugin_.writer(), body)); }

  // Blocks until a whole frame has arrived. A failed read is recorded as a test failure and yields
  // a default frame, so callers need not check for a missing value.
  mcp::Frame Next() {
    auto f = mcp::ReadFrame(reader_);
    EXPECT_TRUE(f.has_value()) << f.error().Message();
    return f.value_or(mcp::Frame{});
  }

  // The chunks (their params) read before the answer to `id`, and that answer.
  struct Outcome {
    // The raw params bytes rather than parsed JSON, so comparisons also pin member order and
    // escaping.
    std::vector<std::string> chunks;
    mcp::Frame answer;
  };
  // Collects notifications until the first frame that is not one, and takes that as the answer
  // whatever its id. It therefore fits a single outstanding request; with several streams in
  // flight, chunks of different streams would be mixed in one list.
  Outcome Await(int id) {
    Outcome out;
    for (;;) {
      mcp::Frame f = Next();
      if (f.IsNotification()) {
        EXPECT_EQ(f.Method, kProviderStreamChunkMethod);
        out.chunks.push_back(f.Params.bytes);
        continue;
      }
      // Ids are compared as JSON text, so the number 1 matches "1" without quotes, while a string
      // id would not match.
      EXPECT_EQ(f.ID.view(), std::to_string(id)) << "an answer to another request";
      out.answer = std::move(f);
      return out;
    }
  }

  Outcome Call(int id, std::string_view params) {
    Send(RequestBody(id, params));
    return Await(id);
  }

 private:
  Pipe to_plugin_;
  Pipe from_plugin_;
  // Initialised from from_plugin_, so it must be declared after it. One buffered reader serves the
  // whole connection, as bytes it has read ahead would be lost to a second one.
  BufReader reader_{from_plugin_.reader()};
  std::shared_ptr<mcp::Conn> conn_;
  std::thread serve_;
};

// An answer without an error is recorded as a failure, showing the result that came instead, and
// gives an empty string, so the caller's own comparison fails too rather than reading a missing
// value.
std::string ErrorMessage(const mcp::Frame& answer) {
  EXPECT_TRUE(answer.Error.has_value()) << "answered with " << answer.Result.view();
  return answer.Error ? answer.Error->Message : "";
}

TEST(RelayParams, FaultsBeforeTheStreamAreAnswered) {
  struct Case {
    const char* name;
    const char* params;  // "" leaves params out
    const char* want;
  };
  // The rows also pin the order of the checks: parsing comes first, then stream_id, then model. {}
  // lacks both names and is answered for stream_id, and null parses like an object with nothing
  // set. Faults deep in the request carry the path to the bad block, with indexes counted from 0:
  // the third content entry is content[2].
  const Case cases[] = {
      {"absent params", "", "parse orvane/provider/stream params: unexpected end of JSON input"},
      {"null params", "null", "orvane/provider/stream: stream_id is required"},
      {"neither stream_id nor model", "{}", "orvane/provider/stream: stream_id is required"},
      {"empty stream_id", R"({"stream_id":"","model":"k2p5"})", "orvane/provider/stream: stream_id is required"},
      {"model absent", R"({"stream_id":"s1"})", "orvane/provider/stream: model is required"},
      {"model empty", R"({"stream_id":"s1","model":""})", "orvane/provider/stream: model is required"},
      {"params not an object", "[1]",
       "parse orvane/provider/stream params: json: cannot unmarshal array into value of type object"},
      {"stream_id of wrong type", R"({"stream_id":7,"model":"k2p5"})",
       "parse orvane/provider/stream params: json: cannot unmarshal number 7 into field stream_id of type string"},
      {"bad block deep in the request",
       R"({"stream_id":"s1","model":"k2p5","request":{"messages":[{"role":"user","content":[)"
       R"({"type":"tool_result","content":[{"type":"text"},{"type":"text"},{"type":"Text"}]}]}]}})",
       R"(parse orvane/provider/stream params: message.content[0]: tool_result.content[2]: unknown block type: "Text")"},
      {"bad system block", R"({"stream_id":"s1","model":"k2p5","request":{"system":[5]}})",
       "parse orvane/provider/stream params: turn_request.system[0]: probe block type: "
       "json: cannot unmarshal number 5 into value of type object"},
  };
  Producers producers;
  // One provider and one connection serve all rows, so a faulty request must also leave the
  // connection able to answer the next.
  auto provider = std::make_shared<PlainProvider>(PutAll(producers, {}));
  Wire wire(provider);
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = wire.Call(++id, c.params);
    EXPECT_TRUE(out.chunks.empty());
    EXPECT_EQ(ErrorMessage(out.answer), c.want);
    // Faults in the params get the internal error code too, not the invalid-params one.
    EXPECT_EQ(out.answer.Error->Code, mcp::CodeInternalError);
  }
  EXPECT_TRUE(provider->Calls().empty()) << "the provider was called for a faulty request";
}

TEST(RelayParams, ProviderFailuresAreWrapped) {
  // The two providers fail with the same text, so the prefix in the answer can come only from the
  // relay and names the entry point it used.
  auto plain = std::make_shared<PlainProvider>([](const Context&, const StreamCall&) -> Result<EventChan> {
    return Fail(orvane::Error("no api key configured"));
  });
  auto agent = std::make_shared<AgentProvider>([](const Context&, const StreamCall&) -> Result<EventChan> {
    return Fail(orvane::Error("no api key configured"));
  });
  {
    Wire wire(plain);
    EXPECT_EQ(ErrorMessage(wire.Call(1, StreamParams("s1")).answer), "provider.Stream: no api key configured");
  }
  {
    Wire wire(agent);
    EXPECT_EQ(ErrorMessage(wire.Call(1, StreamParams("s1")).answer),
              "provider.StreamWithAgent: no api key configured");
  }
}

TEST(RelayParams, AWrappedRpcErrorIsAnsweredAsItself) {
  auto provider = std::make_shared<PlainProvider>([](const Context&, const StreamCall&) -> Result<EventChan> {
    // The RPC error is turned into a plain error and wrapped once more, so the relay has to look
    // through the chain to find it. The answer then carries its code, message and data, with
    // neither the "resolve" prefix nor the "provider.Stream" one.
    mcp::Error rpc{mcp::CodeInvalidParams, "unknown model", json::Raw(R"({"model":"k2p5"})")};
    orvane::Error inner = rpc.ToError();
    return Fail(Wrap(inner, "resolve"));
  });
  Wire wire(provider);
  auto out = wire.Call(1, StreamParams("s1"));
  ASSERT_TRUE(out.answer.Error.has_value());
  EXPECT_EQ(out.answer.Error->Code, mcp::CodeInvalidParams);
  EXPECT_EQ(out.answer.Error->Message, "unknown model");
  EXPECT_EQ(out.answer.Error->Data.view(), R"({"model":"k2p5"})");
}

TEST(RelayHandoff, ProviderGetsTheTopLevelModelAndTheRequestUnchanged) {
  Producers producers;
  auto provider = std::make_shared<PlainProvider>(PutAll(producers, {}));
  Wire wire(provider);
  // An agent_id is sent although this provider has no use for one: the call must still go to
  // Stream. The outer model becomes the model argument, and the inner one stays in the request.
  auto out = wire.Call(1, R"({"stream_id":"s1","model":"kimi-for-coding","agent_id":"a1",)"
                          R"("request":{"model":"something-else","max_tokens":99,)"
                          R"("messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]}})");
  EXPECT_EQ(out.answer.Result.view(), "null");
  auto calls = provider->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "Stream");
  EXPECT_EQ(calls[0].model, "kimi-for-coding");
  EXPECT_EQ(calls[0].request.Model, "something-else");
  EXPECT_EQ(calls[0].request.MaxTokens, 99);
  ASSERT_TRUE(calls[0].request.Messages.has_value());
  ASSERT_EQ(calls[0].request.Messages->size(), 1u);
}

// A provider that takes the request it is given, and keeps it past the call.
class TakingProvider : public ProviderPlugin {
 public:
  orvane::Error Init(const Context&, std::shared_ptr<HostAPI>) override { return {}; }
  plugin::Manifest Manifest() override { return {}; }
  // Lending is counted and refused. If the relay came this way, the count would leave 0 and the
  // answer would be an error instead of null.
  Result<SourcePtr<TurnEvent>> Stream(const Context&, const std::string&, const canonical::TurnRequest&) override {
    ++lent;
    return Fail(orvane::Error("lent"));
  }
  // Takes the request by rvalue and moves it into `kept`, so its blocks live on in the provider
  // after the relay has finished the call.
  Result<SourcePtr<TurnEvent>> StreamOwned(const Context&, const std::string& model,
                                           canonical::TurnRequest&& request) override {
    this->model = model;
    kept = std::move(request);
    // The queue is closed before it is handed over, so the relay sees the end at once and answers
    // null.
    EventChan ch = MakeChan<TurnEvent>(1);
    ch->Close();
    return SourcePtr<TurnEvent>(ch);
  }
  int lent = 0;
  std::string model;
  canonical::TurnRequest kept;
};

TEST(RelayHandoff, TheRequestIsGivenToAProviderThatTakesIt) {
  auto provider = std::make_shared<TakingProvider>();
  {
    // The inner scope ends the Wire first, and its destructor waits for the handler. The
    // provider's plain, unlocked fields are read after that.
    Wire wire(provider);
    auto out =
        wire.Call(1, R"({"stream_id":"s1","model":"kimi-for-coding",)"
                     R"("request":{"model":"something-else","max_tokens":99,"system":[{"type":"text","text":"s"}],)"
                     R"("messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]}})");
    EXPECT_EQ(out.answer.Result.view(), "null");
  }
  EXPECT_EQ(provider->lent, 0);
  EXPECT_EQ(provider->model, "kimi-for-coding");
  const canonical::TurnRequest& kept = provider->kept;
  EXPECT_EQ(kept.Model, "something-else");
  EXPECT_EQ(kept.MaxTokens, 99);
  ASSERT_EQ(kept.System.size(), 1u);
  // A count of 1 means the provider is the sole owner: the relay kept no reference of its own to
  // the block.
  EXPECT_EQ(kept.System[0].use_count(), 1);  // the relay's release left the provider's alone
  ASSERT_TRUE(kept.Messages.has_value());
  ASSERT_EQ(kept.Messages->size(), 1u);
  ASSERT_EQ((*kept.Messages)[0].Content.size(), 1u);
  // The cast is unchecked and relies on the request above, whose one content entry has type text.
  EXPECT_EQ(static_cast<const canonical::TextBlock&>(*(*kept.Messages)[0].Content[0]).Text, "hi");
}

TEST(RelayHandoff, AgentDetailsReachAWithAgentProviderWhichIsPreferred) {
  struct Case {
    const char* name;
    std::string params;
    AgentContext want;
  };
  // The agent fields are optional in the params. Missing ones arrive as empty strings inside a
  // context that is still passed, so `want` never stands for "no context".
  const Case cases[] = {
      {"both given",
       StreamParams("s1", R"(,"agent_id":"agent-7","agent_workspace":"/src/app")"),
       {"agent-7", "/src/app"}},
      {"both absent", StreamParams("s1"), {"", ""}},
      {"workspace only", StreamParams("s1", R"(,"agent_workspace":"/w")"), {"", "/w"}},
  };
  Producers producers;
  auto provider = std::make_shared<BothProvider>(PutAll(producers, {}));
  Wire wire(provider);
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = wire.Call(++id, c.params);
    EXPECT_EQ(out.answer.Result.view(), "null");
    auto calls = provider->Calls();
    // The provider is shared by the rows, so its list grows by one per row: after the call with id
    // 2 it holds 2 entries, and back() is this row's.
    ASSERT_EQ(calls.size(), static_cast<std::size_t>(id));
    EXPECT_EQ(calls.back().method, "StreamWithAgent");
    EXPECT_EQ(calls.back().model, "k2p5");
    ASSERT_TRUE(calls.back().agent.has_value());
    EXPECT_EQ(calls.back().agent->AgentID, c.want.AgentID);
    EXPECT_EQ(calls.back().agent->Workspace, c.want.Workspace);
  }
}

// The turn is the provider's for its call only: when its first event is taken the
// relay has let go of every block of it, for both kinds of provider.
TEST(RelayHandoff, TheTurnIsLetGoBeforeTheFirstEventIsTaken) {
  // Keeps a weak hold on the first system block and looks at it when the first event
  // is taken: 1 while the block is still alive, 0 once it is gone.
  struct Watch {
    // Starts at -1, so the expected 0 proves that the block was looked at and found gone, not
    // merely that nobody looked. Shared with the source's function, which may outlive the Watch.
    std::shared_ptr<std::atomic<int>> alive = std::make_shared<std::atomic<int>>(-1);
    Result<SourcePtr<TurnEvent>> Start(const canonical::TurnRequest& request) const {
      if (request.System.empty()) return Fail(Error("no system block"));
      // The weak pointer leaves the block's lifetime to its owners, so expired() turns true when
      // the relay drops the last one. The function runs when an event is taken, not when the
      // source is made: the first take stores the finding and gives one event, the second ends the
      // stream.
      return MakeSerialSource<TurnEvent>([block = std::weak_ptr(request.System[0]), alive = alive,
                                          taken = false]() mutable -> std::optional<TurnEvent> {
        if (taken) return std::nullopt;
        taken = true;
        alive->store(block.expired() ? 0 : 1);
        return Text("x");
      });
    }
  };
  struct Plain : ProviderPlugin, Watch {
    orvane::Error Init(const Context&, std::shared_ptr<HostAPI>) override { return {}; }
    plugin::Manifest Manifest() override { return {}; }
    Result<SourcePtr<TurnEvent>> Stream(const Context&, const std::string&,
                                        const canonical::TurnRequest& request) override {
      return Start(request);
    }
  };
  struct WithAgent : ProviderPluginWithAgent, Watch {
    orvane::Error Init(const Context&, std::shared_ptr<HostAPI>) override { return {}; }
    plugin::Manifest Manifest() override { return {}; }
    Result<SourcePtr<TurnEvent>> StreamWithAgent(const Context&, const std::string&, const AgentContext&,
                                                 const canonical::TurnRequest& request) override {
      return Start(request);
    }
  };
  const std::string params =
      R"({"stream_id":"s1","model":"k2p5","request":{"model":"m","system":[{"type":"text","text":"be brief"}]}})";
  // The same object is passed twice, once as the plugin to serve and once as its Watch, because
  // the two provider structs share no single base that offers both.
  auto check = [&](const std::shared_ptr<Plugin>& provider, const Watch& watch) {
    Wire wire(provider);
    auto out = wire.Call(1, params);
    // The ErrorMessage operand is evaluated only if the comparison fails, so it adds no failure of
    // its own to a good answer.
    EXPECT_EQ(out.answer.Result.view(), "null") << ErrorMessage(out.answer);
    EXPECT_EQ(out.chunks.size(), 1u);
    EXPECT_EQ(watch.alive->load(), 0);
  };
  {
    SCOPED_TRACE("Stream");
    auto p = std::make_shared<Plain>();
    check(p, *p);
  }
  {
    SCOPED_TRACE("StreamWithAgent");
    auto p = std::make_shared<WithAgent>();
    check(p, *p);
  }
}

TEST(RelayHandoff, APluginThatIsNoProviderGetsNoStreamMethod) {
  Wire wire(std::make_shared<NotAProvider>());
  // The request is still answered, with method-not-found, since registration added no handler for
  // this plugin.
  auto out = wire.Call(1, StreamParams("s1"));
  ASSERT_TRUE(out.answer.Error.has_value());
  EXPECT_EQ(out.answer.Error->Code, mcp::CodeMethodNotFound);
}

TEST(RelayStream, AQueueClosedAtOnceSendsNoChunkAndANullAnswer) {
  auto provider = std::make_shared<PlainProvider>([](const Context&, const StreamCall&) -> Result<EventChan> {
    // No producer is needed here: the queue has reached its end before the relay first takes from
    // it.
    EventChan ch = MakeChan<TurnEvent>(1);
    ch->Close();
    return ch;
  });
  Wire wire(provider);
  auto out = wire.Call(1, StreamParams("s1"));
  EXPECT_TRUE(out.chunks.empty());
  EXPECT_FALSE(out.answer.Error.has_value());
  EXPECT_EQ(out.answer.Result.view(), "null");
}

TEST(RelayStream, EveryEventIsOneChunkInQueueOrderBeforeTheAnswer) {
  std::vector<TurnEvent> events;
  std::vector<std::string> want;
  // Keeps the event and its exact encoding side by side, so both lists have the same length and
  // order.
  auto add = [&](TurnEvent e, const std::string& event_json) {
    events.push_back(std::move(e));
    want.push_back(R"({"stream_id":"stream-\u003c1\u003e","event":)" + event_json + "}");
  };
  TurnEvent start;
  start.Type = canonical::kEventMessageStart;
  add(start, R"({"type":"message_start"})");
  for (int i = 0; i < 500; ++i)
    add(Text("piece " + std::to_string(i)), R"({"type":"text_delta","text":"piece )" + std::to_string(i) + R"("})");
  TurnEvent thinking_end;
  thinking_end.Type = canonical::kEventThinkingEnd;
  add(thinking_end, R"({"type":"thinking_end"})");
  TurnEvent end;
  end.Type = canonical::kEventMessageEnd;
  end.StopReason = canonical::kStopEndTurn;
  // A usage that is set but all zero must still be written with both counts, while the members an
  // event does not set are left out of the other chunks.
  end.Usage = canonical::Usage{};
  add(end, R"({"type":"message_end","stop_reason":"end_turn","usage":{"input_tokens":0,"output_tokens":0}})");

  Producers producers;
  // 503 events (one start, 500 texts, a thinking end and a message end) pass through a queue of 2,
  // so the producer has to wait for the relay again and again, and order must survive that.
  auto provider = std::make_shared<PlainProvider>(PutAll(producers, events, 2));
  Wire wire(provider);
  auto out = wire.Call(1, StreamParams("stream-<1>"));
  EXPECT_EQ(out.chunks, want);
  EXPECT_EQ(out.answer.Result.view(), "null");
}

TEST(RelayStream, ErrorEventsDoNotEndTheRelay) {
  TurnEvent err;
  err.Type = canonical::kEventError;
  // The last member is false and does not appear in the encoded chunk, which carries just code and
  // message.
  err.Error = canonical::ErrorInfo{"stream_error", "connection reset", false};
  Producers producers;
  // The same error appears twice between the texts, so stopping at the first one, or folding equal
  // events together, would change the list of five chunks.
  auto provider = std::make_shared<PlainProvider>(PutAll(producers, {Text("a"), err, Text("b"), err, Text("c")}));
  Wire wire(provider);
  auto out = wire.Call(1, StreamParams("s1"));
  const std::string error_chunk =
      R"({"stream_id":"s1","event":{"type":"error","error":{"code":"stream_error","message":"connection reset"}}})";
  EXPECT_EQ(out.chunks,
            (std::vector<std::string>{R"({"stream_id":"s1","event":{"type":"text_delta","text":"a"}})", error_chunk,
                                      R"({"stream_id":"s1","event":{"type":"text_delta","text":"b"}})", error_chunk,
                                      R"({"stream_id":"s1","event":{"type":"text_delta","text":"c"}})"}));
  EXPECT_EQ(out.answer.Result.view(), "null");
}

TEST(RelayStream, ConcurrentStreamsKeepTheirOwnIdsAndOrder) {
  constexpr int kStreams = 3;
  constexpr int kEvents = 200;
  // Declared before `producers`, so it is destroyed after the threads that wait on it have been
  // joined.
  std::latch all_started(kStreams);
  Producers producers;
  // Each provider call tags its events with the request's inner model, which the
  // test sets to the stream's id.
  auto provider = std::make_shared<PlainProvider>([&](const Context&, const StreamCall& call) -> Result<EventChan> {
    EventChan ch = MakeChan<TurnEvent>(2);
    // The tag is copied, as the call record ends with the provider call while the thread runs on.
    // If the relay handled requests one after another, the first stream would wait at the latch
    // for providers that are never called, and the test would hang.
    producers.Start([ch, tag = call.request.Model, &all_started] {
      all_started.arrive_and_wait();  // no stream finishes before the others have begun
      for (int i = 0; i < kEvents; ++i) ch->Put(Text(tag + ":" + std::to_string(i)));
      ch->Close();
    });
    return ch;
  });
  Wire wire(provider);
  const std::vector<std::string> ids = {"alpha", "beta", "gamma"};
  for (int i = 0; i < kStreams; ++i) {
    // All three requests go out before anything is read, so the streams overlap. That is why this
    // test uses Send and Next rather than Call.
    wire.Send(RequestBody(
        i + 1, R"({"stream_id":")" + ids[i] + R"(","model":"k2p5","request":{"model":")" + ids[i] + R"("}})"));
  }

  std::map<std::string, std::vector<std::string>> texts;  // per stream id, in arrival order
  std::set<std::string> answered;
  // Chunks of the streams may interleave freely, so the loop runs until three different ids have
  // been answered and does not count frames.
  while (answered.size() < ids.size()) {
    mcp::Frame f = wire.Next();
    if (f.IsNotification()) {
      auto doc = json::Document::Parse(f.Params.view());
      ASSERT_TRUE(doc.has_value());
      std::string stream_id = doc->Root().Find("stream_id").String();
      EXPECT_FALSE(answered.contains(stream_id)) << "a chunk after its stream's answer";
      texts[stream_id].push_back(doc->Root().Find("event").Find("text").String());
      continue;
    }
    EXPECT_EQ(f.Result.view(), "null");
    // Request ids start at 1 and the list at 0: answer 2 belongs to ids[1], "beta". at() throws
    // for an id outside the list instead of reading past it.
    answered.insert(ids.at(std::stoi(std::string(f.ID.view())) - 1));
  }
  ASSERT_EQ(texts.size(), ids.size());
  for (const auto& [stream_id, seq] : texts) {
    SCOPED_TRACE(stream_id);
    // The length is asserted first, as the loop below indexes up to kEvents - 1. Comparing
    // position by position shows lost, repeated, swapped or foreign events alike.
    ASSERT_EQ(seq.size(), static_cast<std::size_t>(kEvents));
    for (int i = 0; i < kEvents; ++i) EXPECT_EQ(seq[i], stream_id + ":" + std::to_string(i));
  }
}

// The shutdown cases close the connection while the relay waits on the queue; the
// provider reacts to its cancelled context in one of the two ways a provider may.
TEST(RelayShutdown, AChunkTriedAfterCloseFailsAndTheRestIsDrained) {
  // Both promises are declared before `producers`, so they outlive the threads that set them even
  // if the test returns early.
  std::promise<void> streaming;
  std::promise<int> producer_done;  // how many puts the queue took
  Producers producers;
  auto provider = std::make_shared<PlainProvider>([&](const Context& ctx, const StreamCall&) -> Result<EventChan> {
    EventChan ch = MakeChan<TurnEvent>(1);
    // The context is copied into the thread, which goes on using it after the provider call has
    // returned.
    producers.Start([ch, ctx, &streaming, &producer_done] {
      ch->Put(Text("before"));
      streaming.set_value();
      ctx.Wait();  // cancelled once the connection is closed
      int taken = 0;
      // These puts ignore the cancelled context on purpose, like a provider that finishes what it
      // was doing. Of the 50, the relay takes one and fails to send it, which leaves 49 for the
      // drain.
      for (int i = 0; i < 50; ++i) taken += ch->Put(Text("after")) ? 1 : 0;
      ch->Close();
      producer_done.set_value(taken);
    });
    return ch;
  });
  Wire wire(provider);
  wire.Send(RequestBody(1, StreamParams("s1")));
  mcp::Frame first = wire.Next();
  EXPECT_EQ(first.Params.view(), R"({"stream_id":"s1","event":{"type":"text_delta","text":"before"}})");
  // Together with the chunk read above, this means the queue is empty and the producer will put
  // nothing more until it is cancelled, so the close meets a relay with nothing left to send.
  streaming.get_future().wait();
  (void)wire.conn().Close();

  // Closing the connection stops chunks but not the answer to a running request, which still comes
  // through the pipe.
  auto out = wire.Await(1);
  EXPECT_TRUE(out.chunks.empty());
  EXPECT_EQ(ErrorMessage(out.answer), "notify chunk: conn closed");
  // Only the drain can take 49 further events off a queue of one.
  EXPECT_EQ(producer_done.get_future().get(), 50);
  producers.Join();
}

TEST(RelayShutdown, AQueueClosedAfterCloseWithoutAnotherEventIsAnsweredWithNull) {
  std::promise<void> streaming;
  Producers producers;
  auto provider = std::make_shared<PlainProvider>([&](const Context& ctx, const StreamCall&) -> Result<EventChan> {
    EventChan ch = MakeChan<TurnEvent>(1);
    producers.Start([ch, ctx, &streaming] {
      ch->Put(Text("before"));
      streaming.set_value();
      // This provider reacts to the cancellation by closing its queue and adding nothing. The
      // relay then has no chunk to fail on, and a plain end of the queue is answered as success
      // although the connection was closed.
      ctx.Wait();
      ch->Close();
    });
    return ch;
  });
  Wire wire(provider);
  wire.Send(RequestBody(1, StreamParams("s1")));
  EXPECT_TRUE(wire.Next().IsNotification());  // relayed before the close
  streaming.get_future().wait();
  (void)wire.conn().Close();
  auto out = wire.Await(1);
  EXPECT_TRUE(out.chunks.empty());
  EXPECT_FALSE(out.answer.Error.has_value());
  EXPECT_EQ(out.answer.Result.view(), "null");
  producers.Join();
}

// Counts the writes that reach a real pipe's write end.
class CountingWriter final : public Writer {
 public:
  // Keeps a reference to the wrapped writer, which must therefore outlive this object.
  explicit CountingWriter(Writer& w) : w_(w) {}
  orvane::Error Write(std::string_view data) override {
    ++writes;
    return w_.Write(data);
  }
  // Counted like Write, so the tests need not know by which of the two the connection sends a
  // frame.
  WriteResult WriteV(std::string_view a, std::string_view b) override {
    ++writes;
    return w_.WriteV(a, b);
  }
  // Atomic, so a test can read it whichever thread did the writing.
  std::atomic<int> writes{0};

 private:
  Writer& w_;
};

TEST(RelayNotifyFailure, AFailedChunkEndsTheRelayAndTheQueueIsDrained) {
  std::signal(SIGPIPE, SIG_IGN);
  Pipe to_plugin, from_plugin;
  ASSERT_TRUE(from_plugin.error().ok());
  // Stands between the connection and the pipe, so attempted writes are counted even though they
  // fail.
  CountingWriter out(from_plugin.writer());
  auto conn = mcp::NewConn(to_plugin.reader(), out);
  from_plugin.CloseReader();  // the host went away: every write fails

  std::promise<int> producer_done;
  Producers producers;
  auto provider = std::make_shared<PlainProvider>([&](const Context&, const StreamCall&) -> Result<EventChan> {
    EventChan ch = MakeChan<TurnEvent>(2);
    // The producer never looks at a context, so all 100 puts have to be accepted before it can
    // finish. With a queue of 2 that takes someone reading to the end.
    producers.Start([ch, &producer_done] {
      int taken = 0;
      for (int i = 0; i < 100; ++i) taken += ch->Put(Text("x")) ? 1 : 0;
      ch->Close();
      producer_done.set_value(taken);
    });
    return ch;
  });
  // The handler is called directly, without a serving loop: its answer could not cross the broken
  // pipe, but its returned error can be checked here.
  mcp::Handler handler = makeProviderStreamHandler(provider, conn);
  auto res = handler(Context::Background(), json::Raw(StreamParams("s1")));
  ASSERT_FALSE(res.has_value());
  // rfind with position 0 matches at the start only, so this tests a prefix. What follows it is
  // the system's error text, which is not pinned.
  EXPECT_EQ(res.error().Message().rfind("notify chunk: write", 0), 0u) << res.error().Message();
  // One event was taken for the failed chunk and 99 by the drain. get() waits until the producer
  // has reported.
  EXPECT_EQ(producer_done.get_future().get(), 100);
  producers.Join();
  EXPECT_EQ(out.writes.load(), 1) << "a chunk was tried after the failed one";
}

// After a failed chunk nobody reads the stream: the provider's context is cancelled
// before the drain, so a provider that watches it stops making events at once
// instead of being drained to the end of its answer.
TEST(RelayNotifyFailure, AFailedChunkCancelsTheProvidersContext) {
  std::signal(SIGPIPE, SIG_IGN);
  Pipe to_plugin, from_plugin;
  ASSERT_TRUE(from_plugin.error().ok());
  auto conn = mcp::NewConn(to_plugin.reader(), from_plugin.writer());
  from_plugin.CloseReader();  // the host went away: every write fails

  constexpr int kAnswer = 1000000;  // events the provider would make uncancelled
  struct Outcome {
    int made;
    bool cancelled;
  };
  std::promise<Outcome> producer_done;
  Producers producers;
  // A background context that the test never cancels, so a cancellation seen by the provider must
  // come from the relay itself.
  Context handler_ctx = Context::Background();
  auto provider = std::make_shared<PlainProvider>([&](const Context& ctx, const StreamCall&) -> Result<EventChan> {
    EventChan ch = MakeChan<TurnEvent>(2);
    producers.Start([ch, ctx, &producer_done] {
      // The put below takes the context and returns false once it is cancelled, even when the
      // queue is full, so the loop ends early without waiting for room.
      int made = 0;
      while (made < kAnswer && ch->Put(ctx, Text("x"))) ++made;
      ch->Close();
      producer_done.set_value({made, ctx.Done()});
    });
    return ch;
  });
  mcp::Handler handler = makeProviderStreamHandler(provider, conn);
  auto res = handler(handler_ctx, json::Raw(StreamParams("s1")));
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Message().rfind("notify chunk: write", 0), 0u) << res.error().Message();
  const Outcome got = producer_done.get_future().get();
  EXPECT_TRUE(got.cancelled) << "the drain took the whole answer";
  // The exact count depends on timing. Reaching kAnswer would mean that the stream was read to its
  // end instead of being stopped.
  EXPECT_LT(got.made, kAnswer);
  producers.Join();
}

// A provider whose events are made when they are taken, on the taking thread.
class PullProvider : public ProviderPlugin {
 public:
  explicit PullProvider(PullSource<TurnEvent>::Next next) : next_(std::move(next)) {}
  orvane::Error Init(const Context&, std::shared_ptr<HostAPI>) override { return {}; }
  plugin::Manifest Manifest() override { return {}; }
  // The function is moved out of the provider, so an object of this class can answer one call and
  // no more.
  Result<SourcePtr<TurnEvent>> Stream(const Context&, const std::string&, const canonical::TurnRequest&) override {
    return MakePullSource<TurnEvent>(std::move(next_));
  }

 private:
  PullSource<TurnEvent>::Next next_;
};

// The drain takes the rest of a pull chain, which makes each event on the taking
// thread: it runs with a task's bounded stack, as the handler did, not the process
// default.
TEST(RelayDrain, RunsOnATaskStack) {
  std::signal(SIGPIPE, SIG_IGN);
  Pipe to_plugin, from_plugin;
  ASSERT_TRUE(from_plugin.error().ok());
  auto conn = mcp::NewConn(to_plugin.reader(), from_plugin.writer());
  from_plugin.CloseReader();  // the host went away: the first chunk fails

  // Owned by the source's function, so it lives as long as the drain uses it.
  auto drain_stack = std::make_shared<std::promise<std::size_t>>();
  // The future is fetched before the promise is handed to the source, and the test keeps just this
  // end.
  std::future<std::size_t> got = drain_stack->get_future();
  // The first take serves the relay. The second comes from the drain, notes the stack size of the
  // thread it runs on and ends the source. A third take would throw, as a promise can be set just
  // once.
  auto provider = std::make_shared<PullProvider>([drain_stack, taken = 0]() mutable -> std::optional<TurnEvent> {
    if (taken++ == 0) return Text("x");  // made for the relay, whose chunk fails
    drain_stack->set_value(testkit::CurrentStackBytes());
    return std::nullopt;
  });
  mcp::Handler handler = makeProviderStreamHandler(provider, conn);
  auto res = handler(Context::Background(), json::Raw(StreamParams("s1")));
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Message().rfind("notify chunk: write", 0), 0u) << res.error().Message();
  // get() blocks until the drain has made the second take, so the result does not depend on
  // whether the handler returned before that.
  EXPECT_EQ(got.get(), kTaskStackBytes);
}

TEST(RelayDrain, TakesEverythingUntilTheEnd) {
  EventChan ch = MakeChan<TurnEvent>(3);
  std::thread producer([ch] {
    for (int i = 0; i < 20; ++i) ch->Put(Text("x"));
    ch->Close();
  });
  // Called on the test's thread and returns once the queue is closed and empty. The producer is
  // joined after it: with room for 3 of its 20 events, it could not finish before someone reads.
  drainEvents(ch);
  producer.join();
  EXPECT_TRUE(ch->Drained());
}

// ---------------------------------------------------------------------------
// A source that pushes its events from a thread of its own, as the transport's
// loop does, instead of being taken from.

class FakePushSource final : public PushSource<TurnEvent> {
 public:
  FakePushSource(Context ctx, int events, bool can_push, Producers& producers)
      : ctx_(std::move(ctx)), events_(events), can_push_(can_push), producers_(producers) {}

  // The path for a relay that pulls: gives e1 up to the last event, then nullopt. It leaves `made`
  // alone, which counts pushed events. Taking after Push is a failure, as a stream must be
  // consumed in one way or the other.
  std::optional<TurnEvent> Take() override {
    EXPECT_FALSE(pushed_) << "taken after it was pushed";
    if (taken_ == events_) return std::nullopt;
    return Text("e" + std::to_string(++taken_));
  }
  bool CanPush() const override { return can_push_; }
  // Returns at once and calls the sink from a producer thread. Done is called exactly once, after
  // the last call to the sink, also when there are no events or the stream is cancelled. The
  // thread uses `this`, so the source has to stay alive until it is joined.
  void Push(Sink sink, Done done) override {
    pushed_ = true;
    // Shared, as the producer's function must be copyable.
    auto ends = std::make_shared<std::pair<Sink, Done>>(std::move(sink), std::move(done));
    producers_.Start([this, ends] {
      bool refused = false;
      // A refusal does not end the loop: the source goes on making events without handing them
      // over until its context is cancelled. A relay that refused but forgot to cancel would thus
      // show up as a full count in `made`.
      for (int i = 1; i <= events_ && !ctx_.Done(); ++i) {
        ++made;
        TurnEvent ev = Text("e" + std::to_string(i));
        if (!refused && ends->first(ev)) refused = true;
      }
      // Stored before Done is called, since Done is what lets the handler return and the test read
      // this value.
      cancelled = ctx_.Done();
      ends->second();
    });
  }

  // Atomic, as the producer thread writes it while the test's thread may read it.
  std::atomic<int> made{0};
  std::atomic<bool> cancelled{false};

 private:
  Context ctx_;
  int events_;
  bool can_push_;
  Producers& producers_;
  int taken_ = 0;
  bool pushed_ = false;
};

class PushProvider : public ProviderPlugin {
 public:
  PushProvider(int events, bool can_push) : events_(events), can_push_(can_push) {}
  // Joins by hand because members are destroyed in reverse order: `source` would be released
  // before the destructor of `producers` joins the threads that still use it.
  ~PushProvider() override { producers.Join(); }
  orvane::Error Init(const Context&, std::shared_ptr<HostAPI>) override { return {}; }
  plugin::Manifest Manifest() override { return {}; }
  Result<SourcePtr<TurnEvent>> Stream(const Context& ctx, const std::string&, const canonical::TurnRequest&) override {
    // Kept in the provider as well as returned, so the test can read its counters after the relay
    // has dropped its own pointer.
    source = std::make_shared<FakePushSource>(ctx, events_, can_push_, producers);
    return source;
  }
  Producers producers;
  std::shared_ptr<FakePushSource> source;

 private:
  int events_;
  bool can_push_;
};

// Pushed or, where the source cannot push, taken: the same chunks in order, then
// the null answer, which waits for the push's end.
TEST(RelayPushed, EveryEventIsOneChunkInOrderBeforeTheAnswer) {
  constexpr int kEvents = 300;
  std::vector<std::string> want;
  for (int i = 1; i <= kEvents; ++i)
    want.push_back(R"({"stream_id":"p","event":{"type":"text_delta","text":"e)" + std::to_string(i) + R"("}})");
  // The same expectations hold for both ways of consuming a source, so the way is visible in the
  // trace and in the final count alone.
  for (bool can_push : {true, false}) {
    SCOPED_TRACE(can_push ? "pushed" : "taken");
    auto provider = std::make_shared<PushProvider>(kEvents, can_push);
    {
      Wire wire(provider);
      auto out = wire.Call(1, StreamParams("p"));
      EXPECT_EQ(out.chunks, want);
      EXPECT_EQ(out.answer.Result.view(), "null");
    }
    provider->producers.Join();
    // Shows which way the relay went: 300 if the source pushed, 0 if it was taken from, as Take
    // does not touch this counter.
    EXPECT_EQ(provider->source->made.load(), can_push ? kEvents : 0);
  }
}

// A chunk that cannot be written: the stream's context is cancelled, the source
// hands it nothing more, and the answer is the write's error once the source ended.
TEST(RelayPushed, AFailedChunkCancelsTheStreamAndIsAnswered) {
  std::signal(SIGPIPE, SIG_IGN);
  Pipe to_plugin, from_plugin;
  ASSERT_TRUE(from_plugin.error().ok());
  CountingWriter out(from_plugin.writer());
  auto conn = mcp::NewConn(to_plugin.reader(), out);
  from_plugin.CloseReader();  // the host went away: every write fails

  constexpr int kAnswer = 1000000;  // events the source would make uncancelled
  // The provider joins its producers when destroyed, so the pushing thread is waited for even if
  // an assertion below ends the test early.
  auto provider = std::make_shared<PushProvider>(kAnswer, true);
  mcp::Handler handler = makeProviderStreamHandler(provider, conn);
  auto res = handler(Context::Background(), json::Raw(StreamParams("s1")));
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Message().rfind("notify chunk: write", 0), 0u) << res.error().Message();
  FakePushSource& src = *provider->source;
  // Read after the handler has returned, which happens once the source called Done, so the flag
  // already has its final value.
  EXPECT_TRUE(src.cancelled.load()) << "the source was not told to stop";
  EXPECT_LT(src.made.load(), kAnswer);
  // The source makes further events until it sees the cancellation, but after the sink's first
  // refusal none of them leads to another write.
  EXPECT_EQ(out.writes.load(), 1) << "a chunk was tried after the failed one";
  provider->producers.Join();
}

}  // namespace
}  // namespace orvane::plugin
