// StreamMessages against the local fake service over real HTTP and HTTPS.
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "anthropic-compat-client/anthropic/client.h"
#include "anthropic-compat-client/anthropic/curl_api.h"
#include "anthropic-compat-client/anthropic/http_stream.h"
#include "anthropic-compat-client/anthropic/sse.h"
#include "anthropic-compat-client/anthropic/trace.h"
#include "sdk/support/context.h"
#include "testing/emulator.h"
#include "testing/fake_service.h"
#include "testing/test_certs.h"

namespace orvane::anthropic {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testkit::FakeMessagesService;
using testkit::Piece;
using testkit::ScriptedResponse;
using namespace std::chrono_literals;

// Loopback traffic must never go through a proxy from the environment, and trust
// anchors come only from what a test sets.
class LoopbackEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // HTTP libraries differ in which spelling they read, so both cases of each proxy variable are
    // removed.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      unsetenv(v);
    }
    setenv("NO_PROXY", "*", 1);
    setenv("no_proxy", "*", 1);
  }
};
// The initializer runs before main, so the environment is registered by the time the tests start.
// googletest takes ownership of the object and deletes it.
[[maybe_unused]] const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new LoopbackEnvironment);

const testkit::TestCerts& Certs() {
  // Generated on first use and shared by the whole test binary. A failure is recorded against the
  // test that asked first; later callers get the same empty paths, with no second attempt.
  static const testkit::TestCerts certs = [] {
    auto c = testkit::GenerateTestCerts();
    if (!c) {
      ADD_FAILURE() << c.error().Message();
      return testkit::TestCerts{};
    }
    return *c;
  }();
  return certs;
}

// The smallest request the tests need. RequestOnTheWire compares its JSON byte for byte, so a
// change here must be made there too.
MessagesRequest SimpleRequest() {
  MessagesRequest r;
  r.Model = "k2";
  r.MaxTokens = 16;
  r.Messages = std::vector<Message>{{"user", BlockList{{{"type", "text"}, {"text", "hi"}}}}};
  return r;
}

// An index of 0 is left out: Payload("e") gives {"type":"e"} and Payload("e", 3) gives
// {"type":"e","index":3}. The doubled braces are how fmt writes a literal one.
std::string Payload(std::string_view type, int index = 0) {
  return index ? fmt::format(R"({{"type":"{}","index":{}}})", type, index) : fmt::format(R"({{"type":"{}"}})", type);
}

// Counting starts at 1 because Payload drops a zero index, so each event carries its position and
// a reader can check the order.
std::vector<std::string> Numbered(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(Payload("e", i));
  return out;
}

HttpOptions WithTimeout(std::chrono::milliseconds t) {
  HttpOptions o;
  o.timeout = t;
  return o;
}

HttpOptions Trusting(const std::filesystem::path& ca) {
  HttpOptions o;
  o.ca_file = ca.string();
  return o;
}

// New sets up an HTTP client of its own; it is replaced here so that the test's options apply.
std::shared_ptr<Client> ClientFor(const std::string& base, HttpOptions opt = {}) {
  auto c = New(base, "sk-test");
  c->HTTP = HttpClient::Create(std::move(opt));
  return c;
}

struct Drained {
  std::vector<Event> events;
  std::vector<std::string> types;
  bool body_closed_first = false;  // no slot of the client was busy when the end came
  std::size_t busy_at_last_event = 0;  // slots in use when the last event was handed out
};

// Takes every event; only meaningful while this is the client's one stream.
Drained Drain(Source<Event>& ch, const Client& c) {
  Drained d;
  while (auto ev = ch.Take()) {
    d.types.push_back(ev->Type);
    d.events.push_back(std::move(*ev));
    // Sampled between two takes, so it shows whether the slot was already free when this event was
    // handed out, before the reader asked for the end of the queue.
    d.busy_at_last_event = c.HTTP->BusySlots();
  }
  // Reached once Take has returned nothing, so this tells whether the end of the queue came with
  // the connection already given back.
  d.body_closed_first = c.HTTP->BusySlots() == 0;
  return d;
}

// A port that refuses connections: bound once, then closed.
std::uint16_t ClosedPort() {
  // The port in the address stays 0, which makes the kernel choose a free one; getsockname then
  // tells which. The socket never listens, and after the close nothing of this test holds the
  // port.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A listener that never accepts: the kernel completes the TCP handshake, and a TLS
// client then waits for a server hello that never comes.
class SilentListener {
 public:
  // Binding to port 0 lets the kernel pick a port, so parallel test runs don't collide. The
  // backlog of 8 is where finished handshakes wait, as accept is never called.
  SilentListener() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { close(fd_); }
  std::uint16_t port() const { return port_; }
  // Whether a connection is waiting to be accepted.
  bool WaitForConnection(std::chrono::milliseconds timeout) const {
    // A listening socket polls as readable when a connection is queued. A timeout gives 0 and an
    // error -1, and both count as no connection.
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

class ClientTest : public ::testing::Test {
 protected:
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the service started.
  // googletest builds a new fixture for each test, so queued answers and request counts don't
  // carry over.
  void SetUp() override { ASSERT_FALSE(fake_.StartHttp()); }
  FakeMessagesService fake_;
};

TEST_F(ClientTest, RequestOnTheWire) {
  fake_.Enqueue(ScriptedResponse::Sse(testkit::SsePieces({Payload("message_start"), Payload("message_stop")})));
  // The extra slashes must be trimmed from BaseURL, or the target checked below would not be
  // exactly /v1/messages.
  auto cli = ClientFor(fake_.BaseURL() + "//");
  cli->UserAgent = "orvane-test/1";
  EXPECT_EQ(cli->BaseURL, fake_.BaseURL());
  EXPECT_EQ(cli->APIVersion, "2023-06-01");

  const MessagesRequest req = SimpleRequest();
  auto ch = cli->StreamMessages(Context::Background(), req);
  ASSERT_TRUE(ch) << ch.error().Message();
  Drained d = Drain(**ch, *cli);
  EXPECT_THAT(d.types, ElementsAre("message_start", "message_stop"));
  EXPECT_TRUE(d.body_closed_first);
  // The client turns streaming on in what it sends, as the body below shows, but the caller's
  // request must stay as it was.
  EXPECT_FALSE(req.Stream);

  auto got = fake_.Requests();
  ASSERT_EQ(got.size(), 1u);
  const auto& r = got[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/messages");
  EXPECT_EQ(r.version, "HTTP/1.1");
  // The keys of the content block come out sorted, "text" before "type", although SimpleRequest
  // names them the other way round. The members of the request itself keep a fixed order.
  EXPECT_EQ(r.body, R"({"model":"k2","messages":[{"role":"user","content":[{"text":"hi","type":"text"}]}],)"
                    R"("max_tokens":16,"stream":true})");
  EXPECT_EQ(r.Header("content-length"), std::to_string(r.body.size()));
  const std::pair<const char*, const char*> want[] = {{"content-type", "application/json"},
                                                      {"authorization", "Bearer sk-test"},
                                                      {"anthropic-version", "2023-06-01"},
                                                      {"accept", "text/event-stream"},
                                                      {"User-Agent", "orvane-test/1"}};
  std::vector<std::string> order;
  for (const auto& h : r.headers) order.push_back(h.first);
  // `last` holds the position of the previous wanted header. The listed headers must appear in
  // this order, but others may stand between them. The search through `order` is exact, so a name
  // in different letter case fails.
  std::size_t last = 0;
  for (const auto& [name, value] : want) {
    SCOPED_TRACE(name);
    EXPECT_THAT(r.HeaderValues(name), ElementsAre(value));
    auto at = std::find(order.begin(), order.end(), name);
    ASSERT_NE(at, order.end()) << "sent under another spelling";
    EXPECT_GE(static_cast<std::size_t>(at - order.begin()), last) << "out of order";
    last = static_cast<std::size_t>(at - order.begin());
  }
  // An Expect header would have the client hold back the body until the server gives an interim
  // answer.
  EXPECT_THAT(r.HeaderValues("expect"), IsEmpty());
}

TEST_F(ClientTest, HeadersAreSetNotAdded) {
  // The client sends the request with streaming on, so the same form is marshalled here to learn
  // the Content-Length it must announce.
  MessagesRequest streamed = SimpleRequest();
  streamed.Stream = true;
  const std::string sent_body = json::Marshal(streamed).value_or("");
  struct Case {
    const char* name;
    std::string user_agent;
    std::map<std::string, std::string> extra;
    // An empty list of values means the header must not be sent at all.
    std::vector<std::pair<std::string, std::vector<std::string>>> want;
  };
  const Case cases[] = {
      {"authorization replaced whatever its case",
       "",
       {{"AuThOrIzAtIoN", "Bearer other"}},
       {{"authorization", {"Bearer other"}}}},
      {"user-agent replaces UserAgent", "mine/1", {{"user-agent", "theirs/2"}}, {{"user-agent", {"theirs/2"}}}},
      {"no User-Agent when empty", "", {}, {{"user-agent", {}}}},
      {"further headers are added",
       "",
       {{"anthropic-beta", "tools-1"}, {"Accept", "*/*"}},
       {{"anthropic-beta", {"tools-1"}}, {"accept", {"*/*"}}, {"anthropic-version", {"2023-06-01"}}}},
      {"framing and routing stay with the transport",
       "",
       {{"Content-Length", "1"}, {"host", "elsewhere.invalid"}, {"Transfer-Encoding", "chunked"}},
       {{"content-length", {std::to_string(sent_body.size())}},
        {"host", {fake_.BaseURL().substr(std::string_view("http://").size())}},
        {"transfer-encoding", {}}}},
  };
  fake_.SetDefault(ScriptedResponse::Sse(testkit::SsePieces({Payload("message_stop")})));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so that got[0] is the request this case sent.
    fake_.ClearRequests();
    auto cli = ClientFor(fake_.BaseURL());
    cli->UserAgent = c.user_agent;
    cli->ExtraHeaders = c.extra;
    auto ch = cli->StreamMessages(Context::Background(), SimpleRequest());
    ASSERT_TRUE(ch) << ch.error().Message();
    Drain(**ch, *cli);
    auto got = fake_.Requests();
    ASSERT_EQ(got.size(), 1u);
    for (const auto& [name, values] : c.want) EXPECT_EQ(got[0].HeaderValues(name), values) << name;
  }

  // Two spellings of one name set one header; which value wins is not fixed.
  fake_.ClearRequests();
  auto cli = ClientFor(fake_.BaseURL());
  // The map compares names by case, so both spellings are present as separate entries and the
  // client has to merge them. Each matcher below accepts exactly one value, so two headers would
  // fail.
  cli->ExtraHeaders = {{"X-Trace", "1"}, {"x-trace", "2"}};
  auto ch = cli->StreamMessages(Context::Background(), SimpleRequest());
  ASSERT_TRUE(ch);
  Drain(**ch, *cli);
  auto got = fake_.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0].HeaderValues("x-trace"), testing::AnyOf(ElementsAre("1"), ElementsAre("2")));
}

TEST_F(ClientTest, EveryTwoHundredStatusStreams) {
  struct Case {
    int status;
    std::vector<int> interim;  // answers before the final one, which are not it
  };
  // 200 and 299 are the two ends of the success range. The 103 comes ahead of a 200 and must be
  // skipped rather than taken as the final status.
  for (const Case& c : {Case{200, {}}, Case{201, {}}, Case{299, {}}, Case{200, {103}}}) {
    SCOPED_TRACE(fmt::format("{} after {} interim answers", c.status, c.interim.size()));
    ScriptedResponse r = ScriptedResponse::Sse(testkit::SsePieces({Payload("message_start")}));
    r.status = c.status;
    r.interim = c.interim;
    r.headers = {{"Content-Type", "application/json"}};  // the content type plays no part
    fake_.Enqueue(std::move(r));
    auto cli = ClientFor(fake_.BaseURL());
    auto ch = cli->StreamMessages(Context::Background(), SimpleRequest());
    ASSERT_TRUE(ch) << ch.error().Message();
    EXPECT_THAT(Drain(**ch, *cli).types, ElementsAre("message_start"));
  }
}

// Here StreamMessages itself returns the error, so there is no queue to drain. The cases cover a
// request that can't be built, a connection that can't be made, and an answer outside 2xx.
TEST_F(ClientTest, FailuresBeforeTheAnswer) {
  // A separate service for the certificate case; its requests don't enter the counts, which are
  // taken from fake_ alone.
  FakeMessagesService tls;
  ASSERT_FALSE(tls.StartHttps(Certs()));
  const std::string base = fake_.BaseURL();
  const std::string refused = fmt::format("http://127.0.0.1:{}", ClosedPort());
  const std::string json_body = R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})";
  const std::string html_body = "<html><body>Internal error</body></html>\n";
  // The bytes ff and fe never occur in UTF-8, and c3 opens a two-byte sequence that the string
  // ends before completing.
  const std::string bad_utf8 = "bad \xff\xfe bytes \xc3";

  struct Case {
    const char* name;
    // Held as a function so that nothing is sent or queued until the loop below has noted the
    // request count.
    std::function<Result<SourcePtr<Event>>()> call;
    Matcher<std::string> want;
    // Zero shows that the failure came before a request reached the service, not merely that an
    // error was reported.
    std::size_t sent;  // requests that reach the plain fake
  };
  auto stream = [](const std::shared_ptr<Client>& c, MessagesRequest req = SimpleRequest()) {
    return c->StreamMessages(Context::Background(), std::move(req));
  };
  // Queues the answer right before the call that uses it. The base gets a trailing slash here
  // while the expected messages have none, so these cases also check that it is trimmed.
  auto answered = [&](ScriptedResponse r) {
    fake_.Enqueue(std::move(r));
    return stream(ClientFor(base + "/"));
  };
  // The last two cases sit on either side of the limit. A body of exactly 1048576 bytes is quoted
  // without a note, while one of 1048580 loses its four trailing f characters and gains the
  // truncation note.
  const Case cases[] = {
      {"non-finite temperature",
       [&] {
         MessagesRequest r = SimpleRequest();
         // JSON has no form for infinity, so marshalling fails before a connection is opened.
         r.Temperature = std::numeric_limits<double>::infinity();
         return stream(ClientFor(base), r);
       },
       StartsWith("anthropic: marshal: json: unsupported value"), 0},
      {"invalid raw JSON",
       [&] {
         MessagesRequest r = SimpleRequest();
         r.Tools = {{"t", "", json::Raw("{nope")}};
         return stream(ClientFor(base), r);
       },
       StartsWith("anthropic: marshal: "), 0},
      {"base URL that does not parse", [&] { return stream(ClientFor("http://[::1")); },
       Eq(R"(parse "http://[::1/v1/messages": Bad IPv6 address)"), 0},
      {"header value that would split the request",
       [&] {
         auto c = ClientFor(base);
         // Sent as it is, the line break would end the authorization header and start a second
         // one. The message names the header but doesn't repeat the key.
         c->APIKey = "sk\r\nX-Injected: 1";
         return stream(c);
       },
       Eq("anthropic: POST " + base + R"(/v1/messages: invalid header field value for "authorization")"), 0},
      {"connection refused", [&] { return stream(ClientFor(refused)); },
       AllOf(StartsWith("anthropic: POST " + refused + "/v1/messages: "), HasSubstr("onnect")), 0},
      {"unsupported scheme", [&] { return stream(ClientFor("ftp://127.0.0.1:1")); },
       AllOf(StartsWith("anthropic: POST ftp://"), HasSubstr("ftp")), 0},
      {"untrusted certificate", [&] { return stream(ClientFor(tls.BaseURL(), Trusting(Certs().other_ca_cert))); },
       AllOf(StartsWith("anthropic: POST https://"), HasSubstr("certificate")), 0},
      {"timeout before the answer",
       [&] {
         // The service takes the request and then sends nothing, so the 300 ms limit is what ends
         // the call, and the request still counts as sent.
         fake_.Enqueue(ScriptedResponse::StallBeforeHeaders());
         return stream(ClientFor(base, WithTimeout(300ms)));
       },
       AllOf(StartsWith("anthropic: POST "), HasSubstr("timed out")), 1},
      {"429 with a JSON body", [&] { return answered(ScriptedResponse::Whole(429, json_body)); },
       Eq("anthropic: " + base + " -> 429: " + json_body), 1},
      {"500 with an HTML body", [&] { return answered(ScriptedResponse::Whole(500, html_body, "text/html")); },
       Eq("anthropic: " + base + " -> 500: " + html_body), 1},
      {"invalid UTF-8 kept as it came", [&] { return answered(ScriptedResponse::Whole(400, bad_utf8, "text/plain")); },
       Eq("anthropic: " + base + " -> 400: " + bad_utf8), 1},
      {"redirect is an answer", [&] { return answered(ScriptedResponse::Whole(307, "", "text/plain")); },
       Eq("anthropic: " + base + " -> 307: "), 1},
      {"a body of 1 MiB is shown whole",
       [&] { return answered(ScriptedResponse::Whole(500, std::string(kMaxErrorBody, 'e'), "text/plain")); },
       Eq("anthropic: " + base + " -> 500: " + std::string(kMaxErrorBody, 'e')), 1},
      {"a longer body is cut after 1 MiB",
       [&] { return answered(ScriptedResponse::Whole(500, std::string(kMaxErrorBody, 'e') + "ffff", "text/plain")); },
       Eq("anthropic: " + base + " -> 500: " + std::string(kMaxErrorBody, 'e') + " [truncated after 1048576 bytes]"),
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts are compared with this starting value because the service keeps its total across the
    // cases.
    const std::size_t before = fake_.RequestCount();
    auto got = c.call();
    ASSERT_FALSE(got) << "no error";
    EXPECT_THAT(got.error().Message(), c.want);
    // The count of a stalled request is taken once it is fully read.
    if (c.sent) {
      EXPECT_TRUE(fake_.WaitForRequests(before + c.sent, 5s));
    }
    // Checked after the wait as well, so that a repeated request would show up as one too many.
    EXPECT_EQ(fake_.RequestCount(), before + c.sent);
  }
}

TEST_F(ClientTest, FailuresAfterTheAnswerEndTheQueueWithOneErrorEvent) {
  // The padding alone is as long as a line may be, so the field name and the JSON around it push
  // the line over the limit.
  const std::string huge = "data: {\"type\":\"big\",\"pad\":\"" + std::string(detail::kMaxLine, 'x') + "\"}\n\n";
  struct Case {
    const char* name;
    ScriptedResponse response;
    std::chrono::milliseconds timeout;
    std::vector<std::string> types;  // before the error event
    Matcher<std::string> message;
  };
  // The unfinished line in the first case must yield no event, and "b" after the overlong line
  // must not be delivered, because the error ends the stream. The 300 s limit is far longer than
  // those cases need, so the timeout can act in the last one alone.
  const Case cases[] = {
      {"body cut mid-stream",
       ScriptedResponse::SseThenDrop({{0ms, testkit::SseBody({Payload("a"), Payload("b")}) + "data: {\"ty"}}),
       300s,
       {"a", "b"},
       StartsWith("sse scan: ")},
      {"line over 1 MiB",
       ScriptedResponse::Sse(
           {{0ms, testkit::SseData(Payload("a"))}, {0ms, huge}, {0ms, testkit::SseData(Payload("b"))}}),
       300s,
       {"a"},
       Eq("sse scan: line longer than 1048576 bytes")},
      {"timeout while reading",
       ScriptedResponse::SseThenStall(testkit::SsePieces({Payload("a")})),
       500ms,
       {"a"},
       AllOf(StartsWith("sse scan: "), HasSubstr("timed out"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Enqueue(c.response);
    auto cli = ClientFor(fake_.BaseURL(), WithTimeout(c.timeout));
    auto ch = cli->StreamMessages(Context::Background(), SimpleRequest());
    // The headers arrived in order, so the call succeeds and the failure can reach the caller only
    // through the queue.
    ASSERT_TRUE(ch) << ch.error().Message();
    Drained d = Drain(**ch, *cli);
    EXPECT_TRUE(d.body_closed_first);
    EXPECT_EQ(d.busy_at_last_event, 0u) << "the slot is given back with the error event, not a take later";
    ASSERT_EQ(d.events.size(), c.types.size() + 1);
    // The size check above guarantees an element to remove. Dropping the error's type leaves just
    // the events that came before the failure.
    d.types.pop_back();
    EXPECT_EQ(d.types, c.types);
    const Event& e = d.events.back();
    EXPECT_EQ(e.Type, "error");
    ASSERT_TRUE(e.Error);
    EXPECT_EQ(e.Error->Type, "stream_error");
    EXPECT_THAT(e.Error->Message, c.message);
  }
}

// The timeout bounds the service's silence, not the exchange: a stream that keeps
// delivering, or one whose reader pauses for longer than the bound, runs to its
// end; silence while connecting, before the answer or inside the body ends it in
// libcurl's words.
TEST_F(ClientTest, TimeoutBoundsSilenceNotTheStream) {
  constexpr auto kBound = 400ms;
  SilentListener silent;
  const std::string tls_base = fmt::format("https://127.0.0.1:{}", silent.port());
  // Over 64 KiB of events, so that the transfer pauses while its reader sleeps.
  std::vector<std::string> bulk;
  for (int i = 1; i <= 200; ++i) bulk.push_back(fmt::format(R"({{"type":"e","pad":"{}"}})", std::string(1000, 'p')));
  const std::string bulk_body = testkit::SseBody(bulk);
  struct Case {
    const char* name;
    std::string base;
    std::function<void()> script;
    std::chrono::milliseconds reader_pause;  // after the first event
    std::size_t events;                      // events before the end (an error event included)
    Matcher<std::string> failure;            // of the call, or of the last event; empty: a clean end
  };
  const std::string base = fake_.BaseURL();
  const Case cases[] = {
      {"an event every 150 ms for 1.2 s", base,
       [&] { fake_.Enqueue(ScriptedResponse::Sse(testkit::SsePieces(Numbered(8), 150ms))); }, 0ms, 8, IsEmpty()},
      {"a reader that pauses for three bounds", base,
       [&] { fake_.Enqueue(ScriptedResponse::Sse({{0ms, bulk_body}})); }, 3 * kBound, 200, IsEmpty()},
      {"silence after the headers", base, [&] { fake_.Enqueue(ScriptedResponse::SseThenStall()); }, 0ms, 1,
       MatchesRegex("sse scan: Operation timed out after [0-9]+ milliseconds with 0 bytes received")},
      {"silence after two events", base,
       [&] { fake_.Enqueue(ScriptedResponse::SseThenStall(testkit::SsePieces(Numbered(2)))); }, 0ms, 3,
       MatchesRegex("sse scan: Operation timed out after [0-9]+ milliseconds with [0-9]+ bytes received")},
      {"no answer", base, [&] { fake_.Enqueue(ScriptedResponse::StallBeforeHeaders()); }, 0ms, 0,
       MatchesRegex("anthropic: POST " + base +
                    "/v1/messages: Operation timed out after [0-9]+ milliseconds with 0 bytes received")},
      {"a TLS handshake that never ends", tls_base, [] {}, 0ms, 0,
       AllOf(StartsWith("anthropic: POST " + tls_base + "/v1/messages: "), HasSubstr("time"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    auto cli = ClientFor(c.base, WithTimeout(kBound));
    auto ch = cli->StreamMessages(Context::Background(), SimpleRequest());
    if (!ch) {
      EXPECT_EQ(c.events, 0u);
      EXPECT_THAT(ch.error().Message(), c.failure);
      continue;
    }
    std::vector<Event> events;
    while (auto ev = (*ch)->Take()) {
      events.push_back(std::move(*ev));
      if (events.size() == 1 && c.reader_pause > 0ms) std::this_thread::sleep_for(c.reader_pause);
    }
    ASSERT_EQ(events.size(), c.events);
    const Event& last = events.back();
    if (last.Type == "error") {
      ASSERT_TRUE(last.Error);
      EXPECT_THAT(last.Error->Message, c.failure);
    } else {
      EXPECT_THAT(std::string(), c.failure) << "the stream ended cleanly";
    }
  }
}

// Makes every later write to the open file `path` fail (ENOSPC), as a full disk
// would: the descriptor is pointed at /dev/full.
void FillUpOpenFile(const std::string& path) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code ec2;
    if (std::filesystem::read_symlink(e.path(), ec2) != path) continue;
    int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ::dup2(full, std::stoi(e.path().filename().string()));
    ::close(full);
  }
}

// A trace whose file fails mid-stream calls its log sink from inside libcurl's
// header or body callback; a sink that throws there must not unwind through
// libcurl. The stream goes on untraced. Each case runs in a fresh process, since
// the trace file is opened once per process and given up for good.
TEST(ClientTrace, ASinkThatThrowsInsideACallbackLeavesTheStreamWhole) {
  // A fresh process by re-executing this program; under an emulator the kernel
  // cannot start it by path, and a fork is as fresh here: no case ran in this
  // process before (each test runs in a process of its own), nor any thread.
  GTEST_FLAG_SET(death_test_style, testkit::kUnderEmulator ? "fast" : "threadsafe");
  struct Case {
    const char* name;
    bool fail_at_headers;  // else once the headers are in, before the body
  };
  const Case cases[] = {{"in the header callback", true}, {"in the body callback", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = [&] {
      auto dir = testkit::MakeTempDir("client-trace");
      if (!dir) std::_Exit(10);
      const std::string path = (*dir / "trace.log").string();
      setenv("ORVANE_TEST_TRACE", path.c_str(), 1);
      SetTraceNames({"ORVANE_TEST_TRACE", "", "test trace"});
      static std::atomic<int> sink_calls{0};
      SetTraceLog([](std::string_view) {
        ++sink_calls;
        throw std::bad_alloc();
      });
      FakeMessagesService fake;
      if (fake.StartHttp()) std::_Exit(11);
      // The body comes a little after the headers, so that a test that breaks the
      // file once the call returned does so before the first body callback.
      ScriptedResponse r = ScriptedResponse::Sse(
          {{200ms, testkit::SseData(Payload("message_start"))}, {0ms, testkit::SseData(Payload("message_stop"))}});
      if (c.fail_at_headers) {
        fake.SetHandler([&](const testkit::RecordedRequest&) {
          FillUpOpenFile(path);  // the request lines are written, the answer's are not
          return std::optional<ScriptedResponse>(r);
        });
      } else {
        fake.Enqueue(r);
      }
      auto cli = ClientFor(fake.BaseURL());
      auto ch = cli->StreamMessages(Context::Background(), SimpleRequest());
      if (!ch) std::_Exit(12);
      if (!c.fail_at_headers) FillUpOpenFile(path);
      std::vector<std::string> types;
      while (auto ev = (**ch).Take()) types.push_back(ev->Type);
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);
      if (sink_calls == 0) std::_Exit(13);  // the fault was never injected
      std::_Exit(types == std::vector<std::string>{"message_start", "message_stop"} ? 0 : 14);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
  }
}

// Without a usable libcurl the error says what to install; the library the
// plugin loads opens.
TEST(CurlLoading, AMissingOrWrongLibraryNamesThePackage) {
  const std::string hint = ": install the libcurl4 package (Debian, Ubuntu) or your system's libcurl";
  struct Case {
    const char* name;
    const char* soname;
    Matcher<std::string> want;  // empty: loads
  };
  const Case cases[] = {
      {"not installed", "libcurl-orvane-missing.so.4",
       Eq("load libcurl: libcurl-orvane-missing.so.4: cannot open shared object file: No such file or directory" +
          hint)},
      {"a library that is no libcurl", "libm.so.6",
       AllOf(StartsWith("load libcurl: "), HasSubstr("curl_global_init"), ::testing::EndsWith(hint))},
      {"the real one", kCurlSoname, IsEmpty()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurlApi api{};
    EXPECT_THAT(detail::OpenCurl(c.soname, api).Message(), c.want);
  }
}

// A libcurl older than 7.80 lacks curl_url_strerror: it loads all the same, and
// its URL errors read as they do with the function.
TEST(CurlLoading, ALibcurlWithoutTheNewerFunctionsLoads) {
  const detail::SymbolLookup without = +[](void* lib, const char* name) -> void* {
    return std::string_view(name) == "curl_url_strerror" ? nullptr : dlsym(lib, name);
  };
  CurlApi old{};
  ASSERT_THAT(detail::OpenCurl(kCurlSoname, old, without).Message(), IsEmpty());
  EXPECT_EQ(old.url_strerror, &UrlErrorText);
  CurlApi real{};
  ASSERT_THAT(detail::OpenCurl(kCurlSoname, real).Message(), IsEmpty());
  // CURLUE_LAST itself is one past the known codes.
  for (int code = CURLUE_OK; code <= CURLUE_LAST; ++code) {
    EXPECT_STREQ(old.url_strerror(static_cast<CURLUcode>(code)), real.url_strerror(static_cast<CURLUcode>(code)))
        << "code " << code;
  }
}

// Stands in for curl_easy_setopt and refuses the options named, as a libcurl too
// old for them does; every other option reaches libcurl.
class RefusingSetopt {
 public:
  explicit RefusingSetopt(std::vector<CURLoption> refused) : real_(Curl().easy_setopt) {
    refused_ = std::move(refused);
    real_setopt_ = real_;
    detail::MutableCurl().easy_setopt = &Setopt;
  }
  ~RefusingSetopt() {
    detail::MutableCurl().easy_setopt = real_;
    refused_.clear();
  }
  RefusingSetopt(const RefusingSetopt&) = delete;
  RefusingSetopt& operator=(const RefusingSetopt&) = delete;

 private:
  // The argument's type follows from the option's number range, as in libcurl.
  static CURLcode Setopt(CURL* h, CURLoption opt, ...) {
    if (std::ranges::find(refused_, opt) != refused_.end()) return CURLE_UNKNOWN_OPTION;
    va_list ap;
    // The signature is libcurl's own: an enum before the arguments. Its values fit
    // an int, which is what the promotion clang warns of would make of it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wvarargs"
    va_start(ap, opt);
#pragma GCC diagnostic pop
    CURLcode rc;
    // curl_off_t is long on LP64 systems only, so the branches differ elsewhere.
    if (opt < CURLOPTTYPE_OBJECTPOINT) {  // NOLINT(bugprone-branch-clone)
      rc = real_setopt_(h, opt, va_arg(ap, long));
    } else if (opt >= CURLOPTTYPE_OFF_T && opt < CURLOPTTYPE_BLOB) {
      rc = real_setopt_(h, opt, va_arg(ap, curl_off_t));
    } else {
      rc = real_setopt_(h, opt, va_arg(ap, void*));  // data and function pointers alike
    }
    va_end(ap);
    return rc;
  }

  static inline std::vector<CURLoption> refused_;
  static inline decltype(&::curl_easy_setopt) real_setopt_ = nullptr;
  decltype(&::curl_easy_setopt) real_;
};

// Only http and https are ever spoken: a libcurl without the named protocol
// options takes the bit masks, and one that takes neither sends nothing.
TEST_F(ClientTest, ProtocolsStayRestrictedOnAnOlderLibcurl) {
  ASSERT_THAT(LoadCurl().Message(), IsEmpty());
  const std::string base = fake_.BaseURL();
  const std::string unknown = Curl().easy_strerror(CURLE_UNKNOWN_OPTION);
  // A loopback port that nobody listens on: unrestricted, ftp would try to connect.
  const std::string ftp = fmt::format("ftp://127.0.0.1:{}", ClosedPort());
  struct Case {
    const char* name;
    std::vector<CURLoption> refused;
    std::string base;
    Matcher<std::string> want;  // empty: the stream is served
  };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const Case cases[] = {
      {"named options missing: another scheme is still refused",
       {CURLOPT_PROTOCOLS_STR, CURLOPT_REDIR_PROTOCOLS_STR},
       ftp,
       AllOf(StartsWith("anthropic: POST " + ftp + "/v1/messages: "), HasSubstr(R"(Protocol "ftp" not supported)"))},
      {"named options missing: http is served", {CURLOPT_PROTOCOLS_STR, CURLOPT_REDIR_PROTOCOLS_STR}, base, IsEmpty()},
      {"neither form for the request",
       {CURLOPT_PROTOCOLS_STR, CURLOPT_PROTOCOLS},
       base,
       Eq("anthropic: POST " + base +
          "/v1/messages: restrict to http and https: libcurl takes neither CURLOPT_PROTOCOLS_STR nor "
          "CURLOPT_PROTOCOLS: " +
          unknown)},
      {"neither form for redirects",
       {CURLOPT_REDIR_PROTOCOLS_STR, CURLOPT_REDIR_PROTOCOLS},
       base,
       Eq("anthropic: POST " + base +
          "/v1/messages: restrict to http and https: libcurl takes neither CURLOPT_REDIR_PROTOCOLS_STR nor "
          "CURLOPT_REDIR_PROTOCOLS: " +
          unknown)},
  };
#pragma GCC diagnostic pop
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = fake_.RequestCount();
    const bool served = c.want.Matches("");
    if (served) fake_.Enqueue(ScriptedResponse::Sse(testkit::SsePieces({Payload("message_start")})));
    RefusingSetopt refusing(c.refused);
    auto cli = ClientFor(c.base);
    auto ch = cli->StreamMessages(Context::Background(), SimpleRequest());
    if (served) {
      ASSERT_TRUE(ch) << ch.error().Message();
      EXPECT_THAT(Drain(**ch, *cli).types, ElementsAre("message_start"));
      EXPECT_EQ(fake_.RequestCount(), before + 1);
    } else {
      ASSERT_FALSE(ch) << "no error";
      EXPECT_THAT(ch.error().Message(), c.want);
      EXPECT_EQ(fake_.RequestCount(), before);
    }
  }
}

// An error the service sends as an event keeps its own type and message. It is not rewritten as
// "stream_error", the type used for failures in reading, and no second error event follows it.
TEST_F(ClientTest, ServiceErrorEventIsPassedOn) {
  const std::string err = R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})";
  fake_.Enqueue(ScriptedResponse::Sse(testkit::SsePieces({Payload("message_start"), err})));
  auto cli = ClientFor(fake_.BaseURL());
  auto ch = cli->StreamMessages(Context::Background(), SimpleRequest());
  ASSERT_TRUE(ch);
  Drained d = Drain(**ch, *cli);
  ASSERT_THAT(d.types, ElementsAre("message_start", "error"));
  ASSERT_TRUE(d.events[1].Error);
  EXPECT_EQ(d.events[1].Error->Type, "overloaded_error");
  EXPECT_EQ(d.events[1].Error->Message, "busy");
}

TEST(ClientTLS, TrustsTheCertificateFileFromTheEnvironment) {
  FakeMessagesService tls;
  ASSERT_FALSE(tls.StartHttps(Certs()));
  tls.Enqueue(ScriptedResponse::Sse(testkit::SsePieces({Payload("message_start")})));
  setenv("SSL_CERT_FILE", Certs().ca_cert.c_str(), 1);
  // The HTTP client that New made is kept here, because ClientFor would replace it with one built
  // later.
  auto cli = New(tls.BaseURL(), "k");  // reads the variable now
  // Unset before the request goes out, which shows that the path was taken when the client was
  // built and leaves nothing behind for later tests.
  unsetenv("SSL_CERT_FILE");
  auto ch = cli->StreamMessages(Context::Background(), SimpleRequest());
  ASSERT_TRUE(ch) << ch.error().Message();
  EXPECT_THAT(Drain(**ch, *cli).types, ElementsAre("message_start"));
}

TEST_F(ClientTest, CancelBeforeTheAnswer) {
  SilentListener silent;
  std::size_t requests_before = 0;
  struct Case {
    const char* name;
    std::string base;
    std::function<void()> prepare;           // before the call starts
    std::function<bool()> wait_until_stuck;  // empty: cancelled before the call
  };
  // The three cases stop the call at different depths: before it begins, in the TLS handshake with
  // a listener that never answers, and after the whole request has been read. All must end with
  // the same message and error kind.
  const Case cases[] = {
      {"already cancelled", fake_.BaseURL(), [] {}, nullptr},
      {"while connecting", fmt::format("https://127.0.0.1:{}", silent.port()), [] {},
       [&] { return silent.WaitForConnection(10s); }},
      {"while waiting for the answer", fake_.BaseURL(),
       [&] {
         fake_.Enqueue(ScriptedResponse::StallBeforeHeaders());
         // Noted before the call starts, so that waiting for one more request can't be satisfied
         // by an earlier one.
         requests_before = fake_.RequestCount();
       },
       [&] { return fake_.WaitForRequests(requests_before + 1, 10s); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cli = ClientFor(c.base);
    auto [ctx, cancel] = WithCancel(Context::Background());
    if (!c.wait_until_stuck) cancel();
    c.prepare();
    // The call blocks, so it runs on its own thread while this one waits for it to get stuck and
    // cancels it. The init capture gives the task its own copy of the context.
    auto call = std::async(std::launch::async, [&, ctx = ctx] { return cli->StreamMessages(ctx, SimpleRequest()); });
    if (c.wait_until_stuck) {
      // Cancel first, so a failed wait cannot leave the call running for ever.
      const bool stuck = c.wait_until_stuck();
      cancel();
      ASSERT_TRUE(stuck);
    }
    // Blocks until the call returns, so a cancel that had no effect would show up as a hang here.
    auto got = call.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "anthropic: POST " + c.base + "/v1/messages: context canceled");
    EXPECT_TRUE(Is(got.error(), ErrorKind::kCanceled));
    EXPECT_EQ(cli->HTTP->BusySlots(), 0u);
    EXPECT_EQ(cli->HTTP->IdleSlots(), 0u) << "an interrupted connection is not kept";
  }
}

TEST_F(ClientTest, CancelEndsATakeWaitingOnAStalledService) {
  constexpr int kSent = 40;
  fake_.Enqueue(ScriptedResponse::SseThenStall(testkit::SsePieces(Numbered(kSent))));
  auto cli = ClientFor(fake_.BaseURL());
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto ch = cli->StreamMessages(ctx, SimpleRequest());
  ASSERT_TRUE(ch) << ch.error().Message();
  // Takes everything the service sent, so that the next take has nothing buffered to return and
  // must wait on the stalled connection.
  for (int i = 1; i <= kSent; ++i) {
    auto ev = (*ch)->Take();
    ASSERT_TRUE(ev);
    ASSERT_EQ(ev->Index, i);
  }
  // The next take waits on the socket until the cancel, whenever it comes.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  Drained d = Drain(**ch, *cli);
  // Joined before the assertions, since a failing ASSERT returns at once and destroying a joinable
  // thread ends the process.
  canceller.join();
  // All 40 events are already taken, so the error is the sole event left.
  ASSERT_EQ(d.events.size(), 1u);
  EXPECT_EQ(d.events[0].Type, "error");
  ASSERT_TRUE(d.events[0].Error);
  EXPECT_THAT(d.events[0].Error->Message, HasSubstr("context canceled"));
  EXPECT_EQ(cli->HTTP->BusySlots(), 0u);
  EXPECT_EQ(cli->HTTP->IdleSlots(), 0u) << "an unfinished answer's connection is not kept";
}

TEST_F(ClientTest, ACutAnswerEndsWithAScanErrorEvent) {
  constexpr std::size_t kSent = 32;
  fake_.Enqueue(ScriptedResponse::SseThenDrop(testkit::SsePieces(Numbered(kSent))));
  auto cli = ClientFor(fake_.BaseURL());
  auto ch = cli->StreamMessages(Context::Background(), SimpleRequest());
  ASSERT_TRUE(ch);
  Drained d = Drain(**ch, *cli);
  // The 32 events that arrived before the cut are still delivered, and the error makes 33.
  ASSERT_EQ(d.events.size(), kSent + 1);
  EXPECT_EQ(d.events.back().Type, "error");
  ASSERT_TRUE(d.events.back().Error);
  EXPECT_THAT(d.events.back().Error->Message, StartsWith("sse scan: "));
}

TEST(ClientReuse, SuccessiveStreamsShareOneConnection) {
  struct Case {
    const char* name;
    bool tls;
    bool error_first;
  };
  const Case cases[] = {{"http", false, false}, {"https", true, false}, {"error answer, then a stream", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMessagesService fake;
    ASSERT_FALSE(c.tls ? fake.StartHttps(Certs()) : fake.StartHttp());
    fake.SetDefault(ScriptedResponse::Sse(testkit::SsePieces({Payload("message_start"), Payload("message_stop")})));
    // The queued answer goes to the first request and the default serves the second, so the two
    // differ within one case.
    if (c.error_first) fake.Enqueue(ScriptedResponse::ApiError(429, "rate_limit_error", "later"));
    auto cli = ClientFor(fake.BaseURL(), Trusting(Certs().ca_cert));
    for (int i = 0; i < 2; ++i) {
      auto ch = cli->StreamMessages(Context::Background(), SimpleRequest());
      if (c.error_first && i == 0) {
        // The client must have read the error body to its end for the connection to be fit for the
        // next request, which the count of one connection below confirms.
        EXPECT_FALSE(ch);
        continue;
      }
      ASSERT_TRUE(ch) << ch.error().Message();
      EXPECT_THAT(Drain(**ch, *cli).types, ElementsAre("message_start", "message_stop"));
    }
    // Two requests over one accepted connection prove the reuse from the server's side; the idle
    // slot below shows it from the client's.
    EXPECT_EQ(fake.AcceptedConnections(), 1u);
    for (const auto& r : fake.Requests()) EXPECT_EQ(r.connection, 1u);
    EXPECT_EQ(cli->HTTP->IdleSlots(), 1u);
  }
}

// A service far ahead of its reader: the transport buffers a bounded amount ahead of
// the reads, however much the socket holds, and every byte still arrives in order.
TEST_F(ClientTest, TransportBuffersABoundedAmountAheadOfTheReader) {
  // 131072 bytes, a small fraction of the 4 MiB body, so a transport that read ahead freely would
  // go well past it.
  constexpr std::size_t kBound = 128 * 1024;
  std::string body;
  for (int i = 0; body.size() < (4u << 20); ++i) body += "data: " + Payload("e", i) + "\n\n";
  std::vector<std::string> pieces;
  // The cuts fall every 700 bytes whatever the event boundaries are, giving about 6000 small
  // chunks against the single large one of the other case.
  for (std::size_t at = 0; at < body.size(); at += 700) pieces.push_back(body.substr(at, 700));
  struct Case {
    const char* name;
    ScriptedResponse answer;
  };
  const Case cases[] = {{"one chunk of 4 MiB", ScriptedResponse::SseLargeWrite(body)},
                        {"chunks of 700 bytes", ScriptedResponse::Sse(testkit::PiecesFromEvents(pieces))}};
  // One client serves all four passes, which is why a single idle slot is expected at the end.
  auto http = HttpClient::Create();
  // Copied out 1000 bytes at a time, or lent and taken in lines of up to 300 bytes
  // as the event reader does, each lent piece taken whole before the next Peek.
  for (bool lent : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (lent ? ", lent" : ", copied"));
      fake_.Enqueue(c.answer);
      HttpRequest req;
      req.url = fake_.BaseURL() + "/v1/messages";
      req.body = "{}";
      auto resp = http->Post(Context::Background(), std::move(req));
      ASSERT_TRUE(resp) << resp.error().Message();
      std::string got;
      std::size_t most = 0;
      char buf[1000];
      Error end;
      for (;;) {
        if (!lent) {
          // Both ways of reading report the end of the body as an error, so the loop leaves on
          // that and the kind is checked afterwards.
          auto r = (*resp)->Read(buf, sizeof buf);
          if (!r) {
            end = r.error();
            break;
          }
          got.append(buf, *r);
          most = std::max(most, (*resp)->Buffered());
          continue;
        }
        auto r = (*resp)->Peek();
        if (!r) {
          end = r.error();
          break;
        }
        // Measured before anything is consumed, when the buffer is at its fullest for this round.
        most = std::max(most, (*resp)->Buffered());
        // The size is fixed up front because the piece is given back in steps while it is still
        // being walked. A piece of 700 bytes is taken as 300, 300 and 100.
        const std::size_t size = r->size();
        for (std::size_t at = 0; at < size;) {
          const std::size_t k = std::min<std::size_t>(300, size - at);
          got.append(r->data() + at, k);
          at += k;
          (*resp)->Consume(k);
        }
      }
      EXPECT_TRUE(Is(end, ErrorKind::kEOF)) << end.Message();
      // Compared with EXPECT_TRUE so that a mismatch prints two sizes rather than two strings of 4
      // MiB.
      EXPECT_TRUE(got == body) << "got " << got.size() << " of " << body.size() << " bytes";
      EXPECT_LE(most, kBound);
      (*resp)->Close();
    }
  }
  EXPECT_EQ(http->IdleSlots(), 1u) << "each paused transfer ended cleanly";
}

TEST_F(ClientTest, ConcurrentStreamsOnOneClient) {
  constexpr int kThreads = 8, kStreams = 4, kEvents = 50;
  fake_.SetDefault(ScriptedResponse::Sse(testkit::SsePieces(Numbered(kEvents))));
  auto cli = ClientFor(fake_.BaseURL());
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int s = 0; s < kStreams; ++s) {
        auto ch = cli->StreamMessages(Context::Background(), SimpleRequest());
        // A failed call just isn't counted, and the total below then falls short of 32.
        if (!ch) continue;
        int n = 0;
        // The && stops before ++n once an event is out of order, so n stays put and the stream
        // can't be counted as good.
        bool in_order = true;
        while (auto ev = (*ch)->Take()) in_order = in_order && ev->Index == ++n;
        if (in_order && n == kEvents) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * kStreams);
  EXPECT_EQ(cli->HTTP->BusySlots(), 0u);
  // Each thread has one stream open at a time, so 8 connections are enough for the 32 streams if
  // finished ones are taken up again.
  EXPECT_LE(fake_.AcceptedConnections(), static_cast<std::uint64_t>(kThreads)) << "idle connections are reused";
}

// More streams in flight than idle connections are kept: each stream that ends while the
// others still run keeps its connection for the next, so rounds of them open no more.
TEST_F(ClientTest, StreamsBeyondTheIdleBoundKeepTheirConnections) {
  constexpr int kThreads = 16, kRounds = 3;
  fake_.SetDefault(ScriptedResponse::Sse(testkit::SsePieces(Numbered(5))));
  auto cli = ClientFor(fake_.BaseURL());
  std::barrier all_open(kThreads), all_done(kThreads);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        {
          auto ch = cli->StreamMessages(Context::Background(), SimpleRequest());
          all_open.arrive_and_wait();  // every stream in flight before any ends
          if (ch) {
            int n = 0;
            while ((*ch)->Take()) ++n;
            if (n == 5) ++good;
          }
        }  // the stream let go before the round ends
        all_done.arrive_and_wait();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * kRounds);
  EXPECT_LE(fake_.AcceptedConnections(), static_cast<std::uint64_t>(kThreads))
      << "a connection freed while others were in use was closed";
}

// ---------------------------------------------------------------------------
// Pushed streams: each event handed to a sink on the transport's loop thread.

// What one pushed stream delivered; `done` is set (and `ended` signalled) last.
struct Pushed {
  std::mutex mu;
  std::condition_variable ended;
  std::vector<Event> events;
  std::vector<std::thread::id> threads;
  int calls_after_refusal = 0;
  bool refused = false;
  bool done = false;
};

// Pushes `ch` into `into`; the sink refuses event number `refuse_at` (1-based; 0:
// none), calling `on_refuse` first.
void PushInto(Source<Event>& ch, const std::shared_ptr<Pushed>& into, int refuse_at = 0,
              std::function<void()> on_refuse = {}) {
  auto* push = dynamic_cast<PushSource<Event>*>(&ch);
  ASSERT_NE(push, nullptr);
  ASSERT_TRUE(push->CanPush());
  push->Push(
      [into, refuse_at, on_refuse = std::move(on_refuse)](Event& ev) -> Error {
        std::lock_guard lock(into->mu);
        if (into->refused) ++into->calls_after_refusal;
        into->events.push_back(ev);
        into->threads.push_back(std::this_thread::get_id());
        if (refuse_at != 0 && static_cast<int>(into->events.size()) == refuse_at) {
          into->refused = true;
          if (on_refuse) on_refuse();
          return Error("host gone");
        }
        return {};
      },
      [into] {
        std::lock_guard lock(into->mu);
        into->done = true;
        into->ended.notify_all();
      });
}

bool WaitDone(Pushed& p, std::chrono::seconds limit = 20s) {
  std::unique_lock lock(p.mu);
  return p.ended.wait_for(lock, limit, [&] { return p.done; });
}

TEST_F(ClientTest, PushedStreamsComeInOrderOnTheTransportsLoopThreads) {
  constexpr int kStreams = 24, kEvents = 300;
  fake_.SetDefault(ScriptedResponse::Sse(testkit::SsePieces(Numbered(kEvents))));
  for (std::size_t loops : {std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE(loops);
    HttpOptions opt;
    opt.loop_threads = loops;
    auto cli = ClientFor(fake_.BaseURL(), opt);
    std::vector<std::shared_ptr<Pushed>> got;
    std::vector<SourcePtr<Event>> sources;
    for (int i = 0; i < kStreams; ++i) {
      auto ch = cli->StreamMessages(Context::Background(), SimpleRequest());
      ASSERT_TRUE(ch) << ch.error().Message();
      got.push_back(std::make_shared<Pushed>());
      PushInto(**ch, got.back());
      sources.push_back(std::move(*ch));
    }
    std::set<std::thread::id> threads;
    for (int i = 0; i < kStreams; ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(WaitDone(*got[i]));
      std::lock_guard lock(got[i]->mu);
      ASSERT_EQ(got[i]->events.size(), static_cast<std::size_t>(kEvents));
      for (int k = 0; k < kEvents; ++k) ASSERT_EQ(got[i]->events[k].Index, k + 1);
      threads.insert(got[i]->threads.begin(), got[i]->threads.end());
    }
    EXPECT_EQ(threads.size(), loops) << "every stream's events are made on a loop thread, each loop used";
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    sources.clear();
    EXPECT_EQ(cli->HTTP->BusySlots(), 0u);
    EXPECT_GE(cli->HTTP->IdleSlots(), 1u) << "a stream that ended cleanly keeps its connection";
  }
}

// A sink that fails cancels its stream's context, as the relay does: that stream
// ends at once, unsent, without its connection; the others run on.
TEST_F(ClientTest, APushedStreamWhoseSinkFailsEndsAloneAndAtOnce) {
  constexpr int kSent = 20;
  fake_.Enqueue(ScriptedResponse::SseThenStall(testkit::SsePieces(Numbered(kSent))));
  fake_.Enqueue(ScriptedResponse::Sse(testkit::SsePieces(Numbered(kSent))));
  auto cli = ClientFor(fake_.BaseURL());
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto failing = cli->StreamMessages(ctx, SimpleRequest());
  ASSERT_TRUE(failing) << failing.error().Message();
  auto fine = cli->StreamMessages(Context::Background(), SimpleRequest());
  ASSERT_TRUE(fine) << fine.error().Message();
  auto refused = std::make_shared<Pushed>();
  auto whole = std::make_shared<Pushed>();
  PushInto(**failing, refused, 3, cancel);
  PushInto(**fine, whole);
  // The refused stream's service stalls for ever: only the cancel can end it.
  ASSERT_TRUE(WaitDone(*refused));
  ASSERT_TRUE(WaitDone(*whole));
  {
    std::lock_guard lock(refused->mu);
    EXPECT_EQ(refused->events.size(), 3u);
    EXPECT_EQ(refused->calls_after_refusal, 0);
  }
  {
    std::lock_guard lock(whole->mu);
    EXPECT_EQ(whole->events.size(), static_cast<std::size_t>(kSent));
  }
  EXPECT_EQ(cli->HTTP->BusySlots(), 0u);
  EXPECT_EQ(cli->HTTP->IdleSlots(), 1u) << "only the finished answer's connection is kept";
}

// Cancelling the context every stream runs under ends all of them at once, each
// with the context's error as its last event.
TEST_F(ClientTest, CancelEndsEveryPushedStreamAtOnce) {
  constexpr int kStreams = 8;
  fake_.SetDefault(ScriptedResponse::SseThenStall(testkit::SsePieces(Numbered(2))));
  auto cli = ClientFor(fake_.BaseURL());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<std::shared_ptr<Pushed>> got;
  std::vector<SourcePtr<Event>> sources;
  for (int i = 0; i < kStreams; ++i) {
    auto ch = cli->StreamMessages(ctx, SimpleRequest());
    ASSERT_TRUE(ch) << ch.error().Message();
    got.push_back(std::make_shared<Pushed>());
    PushInto(**ch, got.back());
    sources.push_back(std::move(*ch));
  }
  cancel();
  for (auto& p : got) {
    ASSERT_TRUE(WaitDone(*p));
    std::lock_guard lock(p->mu);
    ASSERT_FALSE(p->events.empty());
    EXPECT_EQ(p->events.back().Type, "error");
    ASSERT_TRUE(p->events.back().Error);
    EXPECT_THAT(p->events.back().Error->Message, HasSubstr("context canceled"));
  }
  EXPECT_EQ(cli->HTTP->BusySlots(), 0u);
}

// The silence limit holds for a pushed stream, and the time its sink takes does
// not count as the service's silence.
TEST_F(ClientTest, APushedStreamTimesOutOnlyOnTheServicesSilence) {
  constexpr auto kLimit = 300ms;
  struct Case {
    const char* name;
    ScriptedResponse answer;
    std::chrono::milliseconds sink_takes;
    bool timed_out;
  };
  const Case cases[] = {
      {"a silent service", ScriptedResponse::SseThenStall(testkit::SsePieces(Numbered(2))), 0ms, true},
      {"a slow sink", ScriptedResponse::Sse(testkit::SsePieces(Numbered(3))), 2 * kLimit, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Enqueue(c.answer);
    auto cli = ClientFor(fake_.BaseURL(), WithTimeout(kLimit));
    auto ch = cli->StreamMessages(Context::Background(), SimpleRequest());
    ASSERT_TRUE(ch) << ch.error().Message();
    auto got = std::make_shared<Pushed>();
    auto* push = dynamic_cast<PushSource<Event>*>(ch->get());
    ASSERT_NE(push, nullptr);
    push->Push(
        [got, takes = c.sink_takes](Event& ev) -> Error {
          std::this_thread::sleep_for(takes);
          std::lock_guard lock(got->mu);
          got->events.push_back(ev);
          return {};
        },
        [got] {
          std::lock_guard lock(got->mu);
          got->done = true;
          got->ended.notify_all();
        });
    ASSERT_TRUE(WaitDone(*got));
    std::lock_guard lock(got->mu);
    ASSERT_FALSE(got->events.empty());
    const Event& last = got->events.back();
    if (c.timed_out) {
      ASSERT_TRUE(last.Error);
      EXPECT_THAT(last.Error->Message,
                  MatchesRegex("sse scan: Operation timed out after [0-9]+ milliseconds with [0-9]+ bytes received"));
    } else {
      EXPECT_EQ(last.Type, "e");
      EXPECT_EQ(got->events.size(), 3u);
    }
  }
}

}  // namespace
}  // namespace orvane::anthropic
