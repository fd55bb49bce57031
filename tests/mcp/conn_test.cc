// Connection: answers to each kind of frame, the end of the read loop, close
// semantics and notifications, as transcripts over real OS pipes.
#include "sdk/mcp/conn.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <climits>

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sdk/support/thread.h"
#include "tests/mcp/pipe_peer.h"

// Counts the thread-exit destructors that C++ thread_locals file as a thread first
// touches them, then files each with the C library. The C library ends the whole
// process when it cannot allocate the record for one, so nothing that a handler or
// stream thread runs may file any.
namespace {
std::atomic<int> thread_exit_destructors{0};
}  // namespace
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the C library's own name
extern "C" int __cxa_thread_atexit_impl(void (*dtor)(void*), void* obj, void* dso) {
  thread_exit_destructors.fetch_add(1);
  using Impl = int (*)(void (*)(void*), void*, void*);
  static const auto next = reinterpret_cast<Impl>(dlsym(RTLD_NEXT, "__cxa_thread_atexit_impl"));
  return next(dtor, obj, dso);
}

namespace orvane::mcp {
namespace {

using namespace std::chrono_literals;
using testing::Framed;
using testing::PipePeer;
using testing::StringReader;

// Long enough never to be reached by a working connection; only a hang hits it.
constexpr auto kHandlerBound = 30s;

// A connection over pipes with a set of test handlers.
class Harness {
 public:
  Harness() : conn_(NewConn(peer_.ConnReader(), peer_.ConnWriter())) {
    conn_->Register("echo", [](const Context&, const json::Raw& params) -> Result<json::Encodable> {
      return json::Encodable::Of(params);
    });
    conn_->Register("nothing",
                    [](const Context&, const json::Raw&) -> Result<json::Encodable> { return json::Encodable(); });
    conn_->Register("fail", [](const Context&, const json::Raw&) -> Result<json::Encodable> {
      return Fail(orvane::Error("disk on fire"));
    });
    conn_->Register("fail/rpc", [](const Context&, const json::Raw&) -> Result<json::Encodable> {
      return Fail(mcp::Error{CodeInvalidParams, "bad params", json::Raw(R"({ "field" : "x" })")}.ToError());
    });
    conn_->Register("fail/wrapped", [](const Context&, const json::Raw&) -> Result<json::Encodable> {
      orvane::Error inner = mcp::Error{-32001, "quota", {}}.ToError();
      orvane::Error mid = Wrap(inner, "call service");
      return Fail(Wrap(mid, "stream"));
    });
    conn_->Register("unencodable", [](const Context&, const json::Raw&) -> Result<json::Encodable> {
      return json::Encodable::Of(std::numeric_limits<double>::quiet_NaN());
    });
    conn_->Register("ctx/done", [](const Context& ctx, const json::Raw&) -> Result<json::Encodable> {
      return json::Encodable::Of(ctx.Done());
    });
    conn_->Register("ctx/wait", [](const Context& ctx, const json::Raw&) -> Result<json::Encodable> {
      ctx.Wait();
      return json::Encodable::Of(ctx.Err().Message());
    });
    conn_->Register("oom",
                    [](const Context&, const json::Raw&) -> Result<json::Encodable> { throw std::bad_alloc(); });
    // The size of the stack the handler runs on.
    conn_->Register("stack", [](const Context&, const json::Raw&) -> Result<json::Encodable> {
      pthread_attr_t attr;
      std::size_t size = 0;
      if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
      }
      return json::Encodable::Of(static_cast<std::int64_t>(size));
    });
    conn_->Register("record", [this](const Context&, const json::Raw& params) -> Result<json::Encodable> {
      std::lock_guard lock(mu_);
      calls_.push_back(params.bytes);
      return json::Encodable();
    });
  }

  // Serves `input` to its end and returns everything written, once every handler
  // task has finished.
  std::string Transcript(std::string input, orvane::Error* serve_err = nullptr) {
    peer_.Send(std::move(input));
    // Closed once all of it went in, while Serve reads: more input than the pipe
    // holds would otherwise wait for a reader that has not started.
    std::thread close_input([&] { peer_.CloseInput(); });
    std::string out;
    std::thread drain([&] { out = peer_.ReadRest(); });
    orvane::Error err = conn_->Serve(Context::Background());
    peer_.CloseConnReader();
    close_input.join();
    EXPECT_TRUE(conn_->WaitInflightHandlers(kHandlerBound));
    peer_.CloseOutput();
    drain.join();
    if (serve_err) *serve_err = err;
    else EXPECT_TRUE(err.ok()) << err.Message();
    return out;
  }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // Members are built in this order and destroyed in reverse, so peer_ must stay ahead of conn_,
  // which is constructed from its reader and writer.
  PipePeer peer_;
  std::shared_ptr<Conn> conn_;
  std::mutex mu_;  // guards calls_
  std::vector<std::string> calls_;
};

class ConnTest : public ::testing::Test, public Harness {};

// The input is stored bare and framed by the test, while the expected output already has its
// header, since it may be empty, meaning no answer.
struct AnswerCase {
  const char* name;
  std::string in;   // one frame's body
  std::string out;  // the whole output
};

TEST(Conn, AnswersEachKindOfFrame) {
  // A request is answered even when its handler fails, and a null id counts as an id. A frame with
  // a method and no id is a notification, so failure there stays silent. An id with neither method
  // nor result, or with method and result together, fits no kind and gets -32600 under its own id.
  const AnswerCase cases[] = {
      {"result, params compacted", R"({"jsonrpc":"2.0","id":1,"method":"echo","params":{ "a" : [1, 2] }})",
       Framed(R"({"jsonrpc":"2.0","id":1,"result":{"a":[1,2]}})")},
      {"string id carried back", R"({"jsonrpc":"2.0","id":"req-7","method":"echo","params":3})",
       Framed(R"({"jsonrpc":"2.0","id":"req-7","result":3})")},
      {"null id carried back", R"({"jsonrpc":"2.0","id":null,"method":"echo","params":true})",
       Framed(R"({"jsonrpc":"2.0","id":null,"result":true})")},
      {"id kept exactly", R"({"jsonrpc":"2.0","id":1.0e0,"method":"echo","params":[]})",
       Framed(R"({"jsonrpc":"2.0","id":1.0e0,"result":[]})")},
      {"no result is null", R"({"jsonrpc":"2.0","id":2,"method":"nothing"})",
       Framed(R"({"jsonrpc":"2.0","id":2,"result":null})")},
      {"absent params reach the handler as empty", R"({"jsonrpc":"2.0","id":2,"method":"echo"})",
       Framed(R"({"jsonrpc":"2.0","id":2,"result":null})")},
      {"unknown method", R"({"jsonrpc":"2.0","id":3,"method":"no/such"})",
       Framed(R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found: \"no/such\""}})")},
      {"plain error", R"({"jsonrpc":"2.0","id":4,"method":"fail"})",
       Framed(R"({"jsonrpc":"2.0","id":4,"error":{"code":-32603,"message":"disk on fire"}})")},
      {"error record sent unchanged", R"({"jsonrpc":"2.0","id":5,"method":"fail/rpc"})",
       Framed(R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"bad params","data":{"field":"x"}}})")},
      {"error record deep in the chain", R"({"jsonrpc":"2.0","id":6,"method":"fail/wrapped"})",
       Framed(R"({"jsonrpc":"2.0","id":6,"error":{"code":-32001,"message":"quota"}})")},
      {"result that cannot be encoded", R"({"jsonrpc":"2.0","id":7,"method":"unencodable"})",
       Framed(
           R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"marshal result: json: unsupported value: nan"}})")},
      {"id alone", R"({"jsonrpc":"2.0","id":8})",
       Framed(R"({"jsonrpc":"2.0","id":8,"error":{"code":-32600,"message":"malformed frame"}})")},
      {"id, method and result", R"({"jsonrpc":"2.0","id":{"k":[ 1 ]},"method":"echo","result":1})",
       Framed(R"({"jsonrpc":"2.0","id":{"k":[1]},"error":{"code":-32600,"message":"malformed frame"}})")},
      {"handler out of memory", R"({"jsonrpc":"2.0","id":"m","method":"oom"})",
       Framed(R"({"jsonrpc":"2.0","id":"m","error":{"code":-32603,"message":"out of memory"}})")},
      {"notification handler out of memory", R"({"jsonrpc":"2.0","method":"oom"})", ""},
      {"neither id nor method", R"({"jsonrpc":"2.0","params":{}})", ""},
      {"notification of an unknown method", R"({"jsonrpc":"2.0","method":"no/such"})", ""},
      {"notification of a request method", R"({"jsonrpc":"2.0","method":"fail"})", ""},
      {"response from the peer", R"({"jsonrpc":"2.0","id":1,"result":{"x":1}})", ""},
      {"error response from the peer", R"({"jsonrpc":"2.0","id":"z","error":{"code":1,"message":"m"}})", ""},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;  // a transcript ends the input, so each case gets its own connection
    EXPECT_EQ(h.Transcript(Framed(c.in)), c.out);
  }
}

TEST_F(ConnTest, NotificationsReachHandlersAndResponsesDoNot) {
  // The third frame has an id, an error and an empty method. The empty method counts as none,
  // which makes it a response; with a real name the frame would be malformed and answered.
  std::string out = Transcript(Framed(R"({"jsonrpc":"2.0","method":"record","params":[1]})") +
                               Framed(R"({"jsonrpc":"2.0","id":1,"result":[2]})") +
                               Framed(R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":""},"method":""})"));
  EXPECT_EQ(out, "");
  EXPECT_EQ(Calls(), std::vector<std::string>{"[1]"});
}

TEST_F(ConnTest, SyncNotificationRunsBeforeTheNextFrameIsRead) {
  // Takes the place of the record handler the harness registered; the "sync " prefix proves which
  // of the two ran.
  conn_->RegisterSync("record", [this](const Context&, const json::Raw& params) -> Result<json::Encodable> {
    std::lock_guard lock(mu_);
    calls_.push_back("sync " + params.bytes);
    return json::Encodable();
  });
  conn_->Register("count", [this](const Context&, const json::Raw&) -> Result<json::Encodable> {
    std::lock_guard lock(mu_);
    return json::Encodable::Of(calls_.size());
  });
  std::string out = Transcript(Framed(R"({"jsonrpc":"2.0","method":"record","params":1})") +
                               Framed(R"({"jsonrpc":"2.0","id":1,"method":"count"})"));
  // A result of 1 means the notification's handler had finished before the count request was
  // handled. On a task of its own it could lose that race and give 0.
  EXPECT_EQ(out, Framed(R"({"jsonrpc":"2.0","id":1,"result":1})"));
  EXPECT_EQ(Calls(), std::vector<std::string>{"sync 1"});
}

TEST(Conn, HowTheReadLoopEnds) {
  struct Case {
    const char* name;
    std::string in;
    std::string err;  // "" for a clean end
  };
  const std::string version = R"({"jsonrpc":"1.0","id":1,"method":"echo"})";
  // An error with the plain end of input in its chain counts as a clean end, even inside a header.
  // Once a body byte has arrived, a missing rest is an unexpected EOF and Serve reports it.
  const Case cases[] = {
      {"between frames", Framed(R"({"jsonrpc":"2.0","method":"record"})"), ""},
      {"inside a header line", "Content-Len", ""},
      {"right after a header block", "Content-Length: 40\r\n\r\n", ""},
      {"inside a body", "Content-Length: 40\r\n\r\n{\"jsonrpc\"", "read frame: read body (40 bytes): unexpected EOF"},
      {"wrong version", Framed(version), R"(read frame: jsonrpc field = "1.0", want "2.0")"},
      {"body that is no JSON", Framed("{]"),
       R"(read frame: parse json: invalid character ']' looking for beginning of object key string (body="{]"))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    orvane::Error err;
    EXPECT_EQ(h.Transcript(c.in, &err), "");
    EXPECT_EQ(err.Message(), c.err);
    // Serve marks the connection closed on its way out.
    EXPECT_EQ(h.conn_->Notify(Context::Background(), "late", json::Encodable()).Message(), "conn closed");
  }
}

TEST_F(ConnTest, RequestBeforeAFatalFrameIsStillAnswered) {
  orvane::Error err;
  std::string out = Transcript(
      Framed(R"({"jsonrpc":"2.0","id":1,"method":"echo","params":"hi"})") + Framed(R"({"jsonrpc":"2.1"})"), &err);
  EXPECT_EQ(out, Framed(R"({"jsonrpc":"2.0","id":1,"result":"hi"})"));
  EXPECT_EQ(err.Message(), R"(read frame: jsonrpc field = "2.1", want "2.0")");
}

TEST_F(ConnTest, CloseCancelsHandlersButKeepsAnswering) {
  std::thread serve([&] { EXPECT_TRUE(conn_->Serve(Context::Background()).ok()); });

  peer_.Send(Framed(R"({"jsonrpc":"2.0","id":1,"method":"ctx/done"})"));
  EXPECT_EQ(peer_.NextFrame(), Framed(R"({"jsonrpc":"2.0","id":1,"result":false})"));
  ASSERT_TRUE(conn_->Notify(Context::Background(), "open", json::Encodable()).ok());
  EXPECT_EQ(peer_.NextFrame(), Framed(R"({"jsonrpc":"2.0","method":"open"})"));

  // A running handler sees the cancellation; later ones start cancelled.
  peer_.Send(Framed(R"({"jsonrpc":"2.0","id":2,"method":"ctx/wait"})"));
  peer_.Send(Framed(R"({"jsonrpc":"2.0","id":3,"method":"echo","params":"before close"})"));
  // The answer to 3 arrives while 2 is unanswered, so the read loop has passed request 2 and a
  // blocked handler does not hold it up.
  EXPECT_EQ(peer_.NextFrame(), Framed(R"({"jsonrpc":"2.0","id":3,"result":"before close"})"));
  // Close cancels the handlers' context and refuses new notifications. It leaves the pipes open
  // and the loop running, as the answers to 2, 4 and 5 show.
  EXPECT_TRUE(conn_->Close().ok());
  EXPECT_EQ(peer_.NextFrame(), Framed(R"({"jsonrpc":"2.0","id":2,"result":"context canceled"})"));

  EXPECT_EQ(conn_->Notify(Context::Background(), "closed", json::Encodable()).Message(), "conn closed");
  EXPECT_TRUE(conn_->Close().ok());
  peer_.Send(Framed(R"({"jsonrpc":"2.0","id":4,"method":"ctx/done"})"));
  EXPECT_EQ(peer_.NextFrame(), Framed(R"({"jsonrpc":"2.0","id":4,"result":true})"));
  peer_.Send(Framed(R"({"jsonrpc":"2.0","id":5,"method":"no/such"})"));
  EXPECT_EQ(peer_.NextFrame(),
            Framed(R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"method not found: \"no/such\""}})"));

  // Close did not stop the read loop; the end of input does, so this has to come before the join.
  peer_.CloseInput();
  serve.join();
  EXPECT_TRUE(conn_->WaitInflightHandlers(kHandlerBound));
}

TEST_F(ConnTest, ParentContextCancelsHandlers) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // A structured binding cannot be captured by reference before C++20, so ctx goes in as a copy,
  // which still follows the same cancel.
  std::thread serve([&, ctx = ctx] { EXPECT_TRUE(conn_->Serve(ctx).ok()); });
  peer_.Send(Framed(R"({"jsonrpc":"2.0","id":1,"method":"ctx/wait"})"));
  peer_.Send(Framed(R"({"jsonrpc":"2.0","id":2,"method":"echo","params":0})"));
  EXPECT_EQ(peer_.NextFrame(), Framed(R"({"jsonrpc":"2.0","id":2,"result":0})"));
  cancel();
  EXPECT_EQ(peer_.NextFrame(), Framed(R"({"jsonrpc":"2.0","id":1,"result":"context canceled"})"));
  // Only the handlers' context ends: the connection stays open for notifications.
  EXPECT_TRUE(conn_->Notify(ctx, "still/open", json::Encodable()).ok());
  EXPECT_EQ(peer_.NextFrame(), Framed(R"({"jsonrpc":"2.0","method":"still/open"})"));
  peer_.CloseInput();
  serve.join();
}

struct point {
  std::int64_t X = 0;
  std::string Label;
};
// Members are written in this order. kOmitEmpty drops an empty label: point{-2, ""} becomes
// {"x":-2}.
constexpr auto JsonFields(json::Type<point>) {
  return std::tuple{json::Field("x", &point::X), json::Field("label", &point::Label, json::kOmitEmpty)};
}

TEST_F(ConnTest, NotifyParams) {
  const Context bg = Context::Background();
  // An empty Encodable leaves out params altogether, while one that holds an empty Any writes
  // params as null.
  ASSERT_TRUE(conn_->Notify(bg, "none", json::Encodable()).ok());
  ASSERT_TRUE(conn_->Notify(bg, "null", json::Encodable::Of(json::Any())).ok());
  ASSERT_TRUE(conn_->Notify(bg, "erased", json::Encodable::Of(point{1, "<a>"})).ok());
  ASSERT_TRUE(conn_->Notify(bg, "typed", point{-2, ""}).ok());
  ASSERT_TRUE(conn_->Notify(bg, "raw", json::Raw(R"({ "k" : null })")).ok());
  // Params are encoded before anything is written, so these two failures leave no bytes in the
  // output compared below.
  EXPECT_EQ(conn_->Notify(bg, "nan", std::nan("")).Message(), "marshal params: json: unsupported value: nan");
  EXPECT_EQ(conn_->Notify(bg, "bad raw", json::Raw("[1,")).Message(), "marshal params: unexpected end of JSON input");
  // A cancelled context does not stop a notification.
  auto [done, cancel] = WithCancel(bg);
  cancel();
  ASSERT_TRUE(conn_->Notify(done, "after cancel", 1).ok());
  peer_.CloseOutput();
  EXPECT_EQ(peer_.ReadRest(),
            Framed(R"({"jsonrpc":"2.0","method":"none"})") +
                Framed(R"({"jsonrpc":"2.0","method":"null","params":null})") +
                Framed(R"({"jsonrpc":"2.0","method":"erased","params":{"x":1,"label":"\u003ca\u003e"}})") +
                Framed(R"({"jsonrpc":"2.0","method":"typed","params":{"x":-2}})") +
                Framed(R"({"jsonrpc":"2.0","method":"raw","params":{"k":null}})") +
                Framed(R"({"jsonrpc":"2.0","method":"after cancel","params":1})"));
}

TEST(Conn, NotifyReportsAWriteFailure) {
  Pipe in, out;
  out.CloseReader();  // the host went away
  auto conn = NewConn(in.reader(), out.writer());
  EXPECT_EQ(conn->Notify(Context::Background(), "m", 1).Message(), "write header: write: Broken pipe");
}

TEST_F(ConnTest, ConcurrentWritersNeverInterleaveFrames) {
  constexpr int kRequests = 40;
  constexpr int kNotesPerRequest = 25;
  // Small notes go to the pipe as one atomic write each, under the shared lock; every
  // fifth one is larger than the pipe keeps whole and takes the lock alone.
  auto label_size = [](std::int64_t i) -> std::size_t { return i % 5 == 4 ? 9000 + i : 100 + i; };
  ASSERT_EQ(peer_.ConnWriter().AtomicWriteLimit(), static_cast<std::size_t>(PIPE_BUF));
  conn_->Register("burst", [&, this](const Context&, const json::Raw& params) -> Result<json::Encodable> {
    for (int i = 0; i < kNotesPerRequest; ++i) {
      EXPECT_TRUE(conn_->Notify(Context::Background(), "note", point{i, std::string(label_size(i), 'n')}).ok());
    }
    // The answer is written after the 25 notes of its request, so once an id has been seen its
    // notes have been read too.
    return json::Encodable::Of(params);
  });
  std::thread serve([&] { EXPECT_TRUE(conn_->Serve(Context::Background()).ok()); });
  std::string in;
  for (int i = 0; i < kRequests; ++i)
    in += Framed(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"burst"})");
  peer_.Send(in);

  // Every frame must parse whole; the input stays open until the last answer is in,
  // since the end of input closes the connection for notifications.
  int notes = 0;
  std::set<std::string> ids;
  while (ids.size() < static_cast<std::size_t>(kRequests)) {
    std::string raw = peer_.NextFrame();
    testing::StringReader src(raw);
    BufReader br(src);
    Result<Frame> f = ReadFrame(br);
    if (!f) {
      // Leaves the loop instead of the test, so that the serve thread is still joined; destroying
      // a joinable std::thread ends the process.
      ADD_FAILURE() << f.error().Message() << " in " << raw;
      break;
    }
    if (f->IsNotification()) {
      ++notes;
      point p;
      ASSERT_FALSE(json::Decode(f->Params.view(), p));
      EXPECT_EQ(p.Label.size(), label_size(p.X));
    } else {
      ids.insert(f->ID.bytes);
    }
  }
  EXPECT_EQ(notes, kRequests * kNotesPerRequest);
  peer_.CloseInput();
  serve.join();
}

// A handler that runs out of memory fails its own request; the next is served.
TEST_F(ConnTest, OutOfMemoryFailsOneRequest) {
  std::string out = Transcript(Framed(R"({"jsonrpc":"2.0","id":1,"method":"oom"})") +
                               Framed(R"({"jsonrpc":"2.0","id":2,"method":"echo","params":"still here"})"));
  // The two handlers may answer in either order, so each answer is searched for instead of
  // comparing the whole output.
  EXPECT_NE(out.find(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"out of memory"}})"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"({"jsonrpc":"2.0","id":2,"result":"still here"})"), std::string::npos) << out;
}

// A frame of too many JSON values fails that frame alone: a request is answered with
// the reader's error, one without an id is reported and skipped, an answer is
// dropped, and the frames after them are served.
TEST(Conn, FrameOfTooManyValuesFailsThatFrameAlone) {
  std::string dense = "[0";
  for (std::size_t i = 0; i < kMaxFrameValues; ++i) dense += ",0";
  dense += "]";
  Harness h;
  std::vector<std::string> skipped;  // written by the read loop, read after it ended
  h.conn_->OnSkippedFrame([&skipped](std::string_view why) { skipped.emplace_back(why); });
  const std::string out =
      h.Transcript(Framed(R"({"jsonrpc":"2.0","method":"echo","params":)" + dense + R"(,"id":"big"})") +
                   Framed(R"({"jsonrpc":"2.0","method":"record","params":)" + dense + "}") +
                   Framed(R"({"jsonrpc":"2.0","id":"ans","result":)" + dense + "}") +
                   Framed(R"({"jsonrpc":"2.0","id":2,"method":"echo","params":"still here"})"));
  EXPECT_NE(
      out.find(Framed(
          R"({"jsonrpc":"2.0","id":"big","error":{"code":-32600,"message":"body exceeds limit of 4194304 JSON values"}})")),
      std::string::npos)
      << out.substr(0, 500);
  EXPECT_NE(out.find(Framed(R"({"jsonrpc":"2.0","id":2,"result":"still here"})")), std::string::npos) << out;
  EXPECT_EQ(out.find("ans"), std::string::npos) << out;
  EXPECT_TRUE(h.Calls().empty());
  EXPECT_EQ(skipped, std::vector<std::string>{"read frame: body exceeds limit of 4194304 JSON values; the frame has "
                                              "no id to answer and was skipped"});
}

// Handlers run on a stack of the chosen size, whatever their params.
TEST(Conn, HandlerStackIsTheChosenSize) {
  Harness h;
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  std::string out = h.Transcript(Framed(R"({"jsonrpc":"2.0","id":1,"method":"stack","params":)" + deep + "}"));
  EXPECT_NE(out.find(R"("result":)" + std::to_string(detail::kHandlerStackBytes)), std::string::npos) << out;
}

// A handler's thread parks for the next request once it answered, but lets go of
// the connection it served: a served connection is freed, its threads still parked.
TEST(Conn, ParkedHandlerThreadsLetTheConnectionGo) {
  std::weak_ptr<Conn> served;
  {
    Harness h;
    served = h.conn_;
    std::string out = h.Transcript(Framed(R"({"jsonrpc":"2.0","id":1,"method":"echo","params":1})") +
                                   Framed(R"({"jsonrpc":"2.0","id":2,"method":"nothing"})"));
    EXPECT_NE(out.find(Framed(R"({"jsonrpc":"2.0","id":1,"result":1})")), std::string::npos) << out;
  }
  // The last handler lets go of its connection just after it is counted done, and
  // parks just after that.
  auto parked = [] { return orvane::detail::ParkedTaskThreads(detail::kHandlerStackBytes); };
  const auto deadline = std::chrono::steady_clock::now() + kHandlerBound;
  while ((parked() == 0 || !served.expired()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_GE(parked(), 1u);
  EXPECT_TRUE(served.expired()) << "a parked handler thread still holds the connection";
}

// A new thread's first answer, error answer, notification and frame file no
// thread-exit destructor, so none can end the process when memory is short. The
// interposer itself is checked first: a thread_local with a destructor is counted.
TEST(Conn, NewThreadsFileNoThreadExitDestructor) {
  const int start = thread_exit_destructors.load();
  std::thread([] {
    thread_local std::string probe;
    probe = "touched";
  }).join();
  ASSERT_EQ(thread_exit_destructors.load() - start, 1) << "the counting interposer is not in use";

  Harness h;
  const int before = thread_exit_destructors.load();
  std::thread([&h] {
    EXPECT_TRUE(h.conn_->Notify(Context::Background(), "noted", 1).ok());
    testing::LimitWriter w;
    EXPECT_TRUE(WriteFrame(w, Frame{"", json::Raw("1"), "m", {}, {}, {}}).ok());
  }).join();
  std::string out = h.Transcript(Framed(R"({"jsonrpc":"2.0","id":1,"method":"echo","params":1})") +
                                 Framed(R"({"jsonrpc":"2.0","id":2,"method":"fail"})"));
  // The two answers come in the order their handlers finish.
  for (const char* frame :
       {R"({"jsonrpc":"2.0","method":"noted","params":1})", R"({"jsonrpc":"2.0","id":1,"result":1})",
        R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"disk on fire"}})"}) {
    EXPECT_NE(out.find(Framed(frame)), std::string::npos) << out;
  }
  EXPECT_EQ(thread_exit_destructors.load() - before, 0);
}

// Params that stand only in the frame's tree give the bytes as they stand there,
// copied into the frame when first asked for, so they outlive the Params; once the
// tree was let go only bytes asked for before remain.
TEST(ConnInternals, ParamsKeptInTheBodyOnly) {
  constexpr std::string_view kParams = R"({ "a" : [1, "<x>"] })";
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"m","params":)" + std::string(kParams) + "}";
  // The reader and its source end with this lambda, so the returned frame must hold its own bytes.
  // Params is expected empty because kInBodyOnly makes no copy of them.
  auto read = [&] {
    StringReader src(Framed(body));
    BufReader br(src);
    Result<Frame> f = ReadFrame(br, KeptParams::kInBodyOnly);
    EXPECT_TRUE(f.has_value()) << f.error().Message();
    EXPECT_TRUE(f->Params.empty());
    // ASSERT cannot be used in a lambda that returns a value, so a failed read goes on with an
    // empty frame.
    return std::move(f).value_or(Frame{});
  };

  Frame asked_frame = read();
  {
    // Params::InBody works on asked_frame.Params itself: raw() fills it on the first call. The
    // copy is taken before that call and still finds the bytes after both trees are released,
    // because both look into the same frame.
    Params asked = Params::InBody(asked_frame.Params, asked_frame.Body, asked_frame.ParamsValue);
    Params copy = asked;
    EXPECT_EQ(asked.raw().view(), kParams);
    EXPECT_FALSE(asked.raw().compact);
    EXPECT_EQ(asked.value().Raw(), kParams);
    asked.ReleaseTree();
    copy.ReleaseTree();
    EXPECT_EQ(asked.raw().view(), kParams);
    EXPECT_EQ(copy.raw().view(), kParams);
  }
  EXPECT_EQ(asked_frame.Params.view(), kParams);

  Frame unasked_frame = read();
  // The body is moved in, so the frame keeps no hold on the tree. Nobody called raw() before the
  // release, hence no bytes are left to give.
  Params unasked = Params::InBody(unasked_frame.Params, std::move(unasked_frame.Body), unasked_frame.ParamsValue);
  unasked.ReleaseTree();
  EXPECT_TRUE(unasked.raw().empty());
}

// The start of a notification is kept per thread for the last method: a method that
// follows another, the empty name, escapes and a name too long to keep all come out
// as the writer quotes them.
TEST(ConnInternals, NotificationStartFollowsEachMethod) {
  const std::string long_name = std::string(300, 'm') + "\"";
  // The order matters: a repeat of "a" can use the kept start, each change must replace it, and
  // "a" after long_name shows that a name too long to keep leaves nothing stale.
  const std::vector<std::string> methods = {"", "a", "a", "b", "", "q\"\n<", long_name, "a", long_name, "b"};
  for (const std::string& m : methods) {
    SCOPED_TRACE(m.substr(0, 20));
    std::string want = R"({"jsonrpc":"2.0","method":)";
    json::AppendQuoted(want, m);
    // The leading x shows that beginNotification appends to the buffer and keeps what is there.
    std::string got = "x";
    detail::beginNotification(got, m);
    EXPECT_EQ(got, "x" + want);
  }
}

}  // namespace
}  // namespace orvane::mcp
