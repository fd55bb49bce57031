// The fake must behave like a real HTTP service to a real client, so these
// tests drive it with libcurl (and raw sockets where the wire bytes matter).
#include "testing/fake_service.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/test_certs.h"

// Drives FakeMessagesService from outside, through a libcurl wrapper, a raw socket and the spawned
// executable, and compares what the client received with what was scripted or recorded. The
// parameterised tests run over both HTTP and HTTPS; their fixture starts a new service for each
// test and shares one set of certificates across the suite. The usual path is to script a
// response, build a Call with At, run it through Perform or a kept Client, and then look at the
// Reply and the recorded requests. Some scripted responses stay open on purpose, and there the
// test has to end the exchange itself, by aborting the transfer or by calling Stop.
extern char** environ;

namespace orvane::testkit {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// libcurl's global setup runs once, before any test starts a thread, and its cleanup after the
// last test.
class CurlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { curl_global_init(CURL_GLOBAL_DEFAULT); }
  void TearDown() override { curl_global_cleanup(); }
};
// The initializer registers the environment before main runs. The framework takes ownership of the
// pointer, so nothing here deletes it.
[[maybe_unused]] const auto* const kCurlEnv = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

// Describes one request. Do keeps a pointer to it and lends its body to curl, so it must stay
// alive and unchanged until Do returns.
struct Call {
  std::string url;
  std::string body = R"({"model":"m","stream":true})";
  std::vector<std::string> headers;
  std::string ca;               // CURLOPT_CAINFO when set
  std::string resolve;          // CURLOPT_RESOLVE entry when set
  bool chunked_upload = false;  // send the body with Transfer-Encoding: chunked
  std::string get;              // when set, a GET instead of a POST
  // Return true to abort the transfer once the body received so far suffices.
  std::function<bool(const std::string&)> stop_when;
  // Runs on the thread doing the transfer, once for each status line, an interim 100 Continue
  // included.
  std::function<void()> on_status_line;
};

// After a failed transfer body still holds what arrived before the failure, and status stays 0 if
// no status line came.
struct Reply {
  CURLcode code = CURLE_OK;
  std::string error;
  long status = 0;
  std::string body;
};

// One easy handle, so consecutive calls may reuse a connection.
class Client {
 public:
  Client() : h_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(h_); }
  // A copy would clean up the same handle twice.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs one request to its end and reports failures in the Reply. Options are rebuilt from the
  // Call on each run, while the handle and its open connections carry over.
  Reply Do(const Call& c) {
    Reply r;
    State st{&c, &r, 0};
    char err[CURL_ERROR_SIZE] = {};
    // Clears the options of the previous call but keeps live connections. Without it, a CA or an
    // upload callback from an earlier Call would leak into this one.
    curl_easy_reset(h_);
    curl_easy_setopt(h_, CURLOPT_URL, c.get.empty() ? c.url.c_str() : (c.url + c.get).c_str());
    // Calls also run on other threads, where curl's use of signals for timeouts would be a
    // problem.
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, err);
    curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, 30000L);  // a broken fake fails instead of hanging
    curl_easy_setopt(h_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &Client::OnBody);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &st);
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, &Client::OnHeader);
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, &st);
    curl_slist* hdrs = nullptr;
    for (const auto& h : c.headers) hdrs = curl_slist_append(hdrs, h.c_str());
    if (c.get.empty()) {
      curl_easy_setopt(h_, CURLOPT_POST, 1L);
      if (c.chunked_upload) {
        hdrs = curl_slist_append(hdrs, "Transfer-Encoding: chunked");
        // No size is given for this upload, so curl keeps asking OnUpload for data until it
        // returns 0.
        curl_easy_setopt(h_, CURLOPT_READFUNCTION, &Client::OnUpload);
        curl_easy_setopt(h_, CURLOPT_READDATA, &st);
      } else {
        // curl does not copy these bytes. The explicit size on the next line matters because a
        // body may contain NUL bytes, where a length taken from the string would stop short.
        curl_easy_setopt(h_, CURLOPT_POSTFIELDS, c.body.data());
        curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c.body.size()));
      }
    }
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, hdrs);
    if (!c.ca.empty()) curl_easy_setopt(h_, CURLOPT_CAINFO, c.ca.c_str());
    curl_slist* resolve = nullptr;
    if (!c.resolve.empty()) {
      resolve = curl_slist_append(resolve, c.resolve.c_str());
      curl_easy_setopt(h_, CURLOPT_RESOLVE, resolve);
    }
    r.code = curl_easy_perform(h_);
    // curl fills the buffer only when it has details; the zeroed first byte shows that it did not,
    // and the general text for the code is used instead.
    r.error = err[0] != '\0' ? err : curl_easy_strerror(r.code);
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
    // curl borrows both lists during the transfer, so they are freed after it. The reset at the
    // start of the next Do drops the handle's pointers to them.
    curl_slist_free_all(hdrs);
    curl_slist_free_all(resolve);
    return r;
  }

 private:
  // Shared by the three callbacks through their user pointer. It lives on the stack of Do, which
  // is long enough because the callbacks run inside curl_easy_perform.
  struct State {
    const Call* call;
    Reply* reply;
    std::size_t uploaded;
  };

  // Appends before asking stop_when, so the Reply includes the bytes that met the condition.
  // Returning 0 for a non-empty block makes curl abort with CURLE_WRITE_ERROR.
  static size_t OnBody(char* p, size_t sz, size_t n, void* ud) {
    auto* st = static_cast<State*>(ud);
    st->reply->body.append(p, sz * n);
    if (st->call->stop_when && st->call->stop_when(st->reply->body)) return 0;
    return sz * n;
  }

  static size_t OnHeader(char* p, size_t sz, size_t n, void* ud) {
    auto* st = static_cast<State*>(ud);
    if (std::string_view(p, sz * n).starts_with("HTTP/") && st->call->on_status_line) {
      st->call->on_status_line();
    }
    return sz * n;
  }

  // Feeds the body in small slices so it really goes out as several chunks.
  static size_t OnUpload(char* p, size_t sz, size_t n, void* ud) {
    auto* st = static_cast<State*>(ud);
    const std::string& b = st->call->body;
    // The smallest of curl's buffer, what is left and 7. The 52-byte body of the chunked case goes
    // out as seven slices of 7 and one of 3; the next call finds nothing left and returns 0, which
    // ends the upload.
    size_t len = std::min({sz * n, b.size() - st->uploaded, size_t{7}});
    std::memcpy(p, b.data() + st->uploaded, len);
    st->uploaded += len;
    return len;
  }

  CURL* h_;
};

// Uses a new handle, so the request opens its own connection and closes it on return. Tests about
// reuse keep a Client instead.
Reply Perform(const Call& c) {
  Client client;
  return client.Do(c);
}

const std::vector<std::string> kPayloads = {
    R"({"type":"message_start","message":{"id":"msg_1"}})",
    R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"Hel"}})",
    R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"lo"}})",
    R"({"type":"message_stop"})",
};

enum class Scheme { kHttp, kHttps };

// Gives the suffix of the test name, which may hold only letters, digits and underscores.
std::string SchemeName(const ::testing::TestParamInfo<Scheme>& p) {
  return p.param == Scheme::kHttp ? "Http" : "Https";
}

class FakeServiceTest : public ::testing::TestWithParam<Scheme> {
 protected:
  // Runs once for the whole suite, so both schemes and all their tests share one certificate
  // directory, which TearDownTestSuite removes.
  static void SetUpTestSuite() {
    auto c = GenerateTestCerts();
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    certs_ = new TestCerts(*c);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(certs_->dir, ec);
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    // An Error that converts to true means the service did not start.
    Error e = GetParam() == Scheme::kHttp ? svc_.StartHttp() : svc_.StartHttps(*certs_);
    ASSERT_FALSE(e) << e.Message();
  }

  // Over HTTPS the call must name the test CA, since curl's default store does not know it. Over
  // HTTP ca stays empty and the option is not set.
  Call At(const std::string& path = "/v1/messages") const {
    Call c;
    c.url = svc_.BaseURL() + path;
    if (GetParam() == Scheme::kHttps) c.ca = certs_->ca_cert.string();
    return c;
  }

  static TestCerts* certs_;
  FakeMessagesService svc_;
};

TestCerts* FakeServiceTest::certs_ = nullptr;

INSTANTIATE_TEST_SUITE_P(Schemes, FakeServiceTest, ::testing::Values(Scheme::kHttp, Scheme::kHttps), SchemeName);

TEST_P(FakeServiceTest, RecordsRequestsAsReceived) {
  svc_.SetDefault(ScriptedResponse::Whole(200, "{}"));
  struct Case {
    const char* name;
    std::string body;
    bool chunked_upload;
  };
  // The large body is 3145728 filler bytes plus 6 that include 0xff and NUL, so it also shows that
  // the body is recorded by length and not as text.
  const std::vector<Case> cases = {
      {"small json", R"({"model":"m","messages":[{"role":"user","content":"hi"}]})", false},
      // Large enough that curl asks with Expect: 100-continue first.
      {"large body", std::string(3 << 20, 'x') + std::string("\xff\x00tail", 6), false},
      {"chunked upload", R"({"model":"m","stream":true,"pad":"0123456789abcdef"})", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Leaves exactly one recorded request per case, which the size check below depends on.
    svc_.ClearRequests();
    Call c = At("/v1/messages?beta=true");
    c.body = tc.body;
    c.chunked_upload = tc.chunked_upload;
    c.headers = {"content-type: application/json",
                 "authorization: Bearer sk-test",
                 "anthropic-version: 2023-06-01",
                 "accept: text/event-stream",
                 "User-Agent: orvane-test/1",
                 "X-Dup: one",
                 "X-Dup: two"};
    Reply r = Perform(c);
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    ASSERT_EQ(r.status, 200);

    auto reqs = svc_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    const RecordedRequest& q = reqs[0];
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.path, "/v1/messages");
    // target keeps the query that path leaves out.
    EXPECT_EQ(q.target, "/v1/messages?beta=true");
    EXPECT_EQ(q.version, "HTTP/1.1");
    EXPECT_EQ(q.body, tc.body);
    EXPECT_EQ(q.remote_addr, "127.0.0.1");
    EXPECT_EQ(q.Header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(q.Header("ANTHROPIC-VERSION"), "2023-06-01");
    EXPECT_EQ(q.Header("user-agent"), "orvane-test/1");
    EXPECT_THAT(q.HeaderValues("x-dup"), ElementsAre("one", "two"));
    EXPECT_FALSE(q.Header("x-absent").has_value());
    // Wire order and spelling are kept.
    std::vector<std::string> names;
    // curl adds headers of its own, so a few of those set above are picked out. The exact
    // comparison is what checks their spelling.
    for (const auto& [k, v] : q.headers) {
      if (k == "content-type" || k == "authorization" || k == "accept" || k == "User-Agent") names.push_back(k);
    }
    EXPECT_THAT(names, ElementsAre("content-type", "authorization", "accept", "User-Agent"));
  }
}

TEST_P(FakeServiceTest, ScriptQueueThenRepeatingDefaultAndConnectionCount) {
  // Queued responses are used up one per request, in order, before the default starts to repeat.
  // The quotes in the message check that it is escaped inside the JSON body.
  svc_.Enqueue(ScriptedResponse::ApiError(529, "overloaded_error", "busy \"now\""));
  svc_.Enqueue(ScriptedResponse::Whole(201, "second", "text/plain"));
  svc_.SetDefault(ScriptedResponse::Whole(200, "default"));

  struct Want {
    long status;
    std::string body;
  };
  const std::vector<Want> want = {
      {529, R"({"type":"error","error":{"type":"overloaded_error","message":"busy \"now\""}})"},
      {201, "second"},
      {200, "default"},
      {200, "default"},
  };
  // All four calls go through one handle, so they must share a connection, even after the 529.
  Client reused;
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    Reply r = reused.Do(At());
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.status, want[i].status);
    EXPECT_EQ(r.body, want[i].body);
  }
  EXPECT_EQ(svc_.AcceptedConnections(), 1u);
  Client fresh;
  ASSERT_EQ(fresh.Do(At()).code, CURLE_OK);
  EXPECT_EQ(svc_.AcceptedConnections(), 2u);

  auto reqs = svc_.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].connection, 1u);
  EXPECT_EQ(reqs[3].connection, 1u);
  // The fifth request comes from the second client; connection numbers start at 1.
  EXPECT_EQ(reqs[4].connection, 2u);
  // Both clients still hold idle keep-alive connections: Stop must not wait on them.
  svc_.Stop();
}

TEST_P(FakeServiceTest, HandlerAnswersWhenQueueIsEmpty) {
  svc_.SetDefault(ScriptedResponse::Whole(200, "default"));
  svc_.SetHandler([](const RecordedRequest& r) -> std::optional<ScriptedResponse> {
    if (r.path == "/special") return ScriptedResponse::Whole(418, "handled");
    return std::nullopt;
  });
  // Queued last but served first: the queue goes before the handler, and the handler's nullopt
  // falls through to the default.
  svc_.Enqueue(ScriptedResponse::Whole(202, "queued"));
  EXPECT_EQ(Perform(At("/special")).body, "queued");
  EXPECT_EQ(Perform(At("/special")).body, "handled");
  EXPECT_EQ(Perform(At("/other")).body, "default");
}

TEST_P(FakeServiceTest, StreamsSsePiecesThatCurlDecodes) {
  svc_.SetDefault(ScriptedResponse::Sse(SsePieces(kPayloads, 5ms)));
  Reply r = Perform(At());
  ASSERT_EQ(r.code, CURLE_OK) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, SseBody(kPayloads));
}

TEST_P(FakeServiceTest, LargeWriteServesWholeBody) {
  std::string big;
  // Cycles through the four payloads to build a body of 20000 events, far more than one client
  // read can take.
  for (int i = 0; i < 20000; ++i) big += SseData(kPayloads[static_cast<std::size_t>(i) % kPayloads.size()]);
  svc_.SetDefault(ScriptedResponse::SseLargeWrite(big));
  Reply r = Perform(At());
  ASSERT_EQ(r.code, CURLE_OK) << r.error;
  EXPECT_EQ(r.body, big);
}

// Pieces must reach the client while the response is still open, not when it ends.
TEST_P(FakeServiceTest, PiecesAreFlushedBeforeTheBodyEnds) {
  svc_.SetDefault(ScriptedResponse::SseThenStall(SsePieces(kPayloads)));
  Call c = At();
  const std::string want = SseBody(kPayloads);
  // Compares with >= because curl may hand over several pieces in one block. If the service held
  // pieces back, this would not be met and the call would end in a timeout, not a write error.
  c.stop_when = [&](const std::string& got) { return got.size() >= want.size(); };
  Reply r = Perform(c);
  EXPECT_EQ(r.code, CURLE_WRITE_ERROR) << r.error;  // our own abort, not a server end
  EXPECT_EQ(r.body, want);
}

TEST_P(FakeServiceTest, TruncatedBodiesAreClientErrors) {
  struct Case {
    const char* name;
    ScriptedResponse resp;
    std::string http_error;  // curl's text over plain HTTP
  };
  ScriptedResponse short_length;
  short_length.chunked = false;
  // Promises 100 bytes while the single piece has 3, which is where the 97 in the expected error
  // text comes from.
  short_length.headers = {{"Content-Length", "100"}};
  short_length.pieces = {Piece{{}, "abc"}};
  short_length.end = BodyEnd::kDrop;
  const std::vector<Case> cases = {
      {"chunked", ScriptedResponse::SseThenDrop(SsePieces(kPayloads, 2ms)),
       "transfer closed with outstanding read data remaining"},
      {"content-length", short_length, "transfer closed with 97 bytes remaining to read"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    svc_.Enqueue(tc.resp);
    Reply r = Perform(At());
    // Rebuilds what was sent before the cut, since the client must still receive all of it.
    std::string sent;
    for (const auto& p : tc.resp.pieces) sent += p.bytes;
    EXPECT_EQ(r.body, sent);
    if (GetParam() == Scheme::kHttp) {
      EXPECT_EQ(r.code, CURLE_PARTIAL_FILE) << r.error;
      EXPECT_THAT(r.error, HasSubstr(tc.http_error));
    } else {
      // Over TLS the cut shows as a missing close_notify or a short body.
      EXPECT_THAT(r.code, ::testing::AnyOf(CURLE_PARTIAL_FILE, CURLE_RECV_ERROR)) << r.error;
    }
  }
}

TEST_P(FakeServiceTest, StopReleasesStalledResponses) {
  struct Case {
    const char* name;
    ScriptedResponse resp;
    CURLcode want_code;
    long want_status;
  };
  const std::vector<Case> cases = {
      {"before headers", ScriptedResponse::StallBeforeHeaders(), CURLE_GOT_NOTHING, 0},
      {"after headers", ScriptedResponse::SseThenStall(), CURLE_PARTIAL_FILE, 200},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case stops its service, so it gets one of its own and leaves the fixture's alone.
    FakeMessagesService svc;
    ASSERT_FALSE(GetParam() == Scheme::kHttp ? svc.StartHttp() : svc.StartHttps(*certs_));
    svc.SetDefault(tc.resp);
    // Taken from At for the CA setting; the URL is then pointed at the local service.
    Call c = At();
    c.url = svc.BaseURL() + "/v1/messages";
    std::promise<void> saw_status;
    c.on_status_line = [&] { saw_status.set_value(); };
    // The client needs its own thread because it blocks until Stop. If an assertion returns early,
    // the future is destroyed first and waits for that thread, so the locals it refers to outlive
    // it.
    auto reply = std::async(std::launch::async, [&] { return Perform(c); });

    ASSERT_TRUE(svc.WaitForRequests(1, 20s));
    // A recorded request does not prove that the client has read the headers. Stopping before it
    // has would give status 0 where 200 is expected.
    if (tc.want_status != 0) {
      ASSERT_EQ(saw_status.get_future().wait_for(20s), std::future_status::ready);
    }
    // The client is still waiting: only Stop can end this exchange.
    ASSERT_EQ(reply.wait_for(0s), std::future_status::timeout);
    svc.Stop();
    Reply r = reply.get();
    // A cut in the middle of a TLS body can surface under different codes, so there any failure
    // will do.
    if (GetParam() == Scheme::kHttp || tc.want_status == 0) {
      EXPECT_EQ(r.code, tc.want_code) << r.error;
    } else {
      EXPECT_NE(r.code, CURLE_OK) << r.error;
    }
    EXPECT_EQ(r.status, tc.want_status);
  }
}

// The exact bytes on the wire: one chunk per piece, then the terminal chunk.
TEST(FakeServiceWire, EachPieceIsOneChunk) {
  FakeMessagesService svc;
  ASSERT_FALSE(svc.StartHttp());
  // The first piece is 9 bytes and the last 11, so their chunk sizes read 9 and b in hexadecimal.
  // A zero-size chunk would mean the end of the body, hence the empty piece between them.
  svc.SetDefault(ScriptedResponse::Sse({Piece{{}, "data: a\n\n"}, Piece{1ms, ""}, Piece{1ms, "data: bcd\n\n"}}));

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(svc.Port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Connection: close makes the service end the connection after the response, and that is what
  // ends the receive loop below.
  const std::string req = "POST /v1/messages HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);

  auto split = got.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos) << got;
  // Keeps the line break of the last header, so the checks below can match a full line wherever it
  // stands. The body starts at split + 4.
  std::string head = got.substr(0, split + 2);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_THAT(head, HasSubstr("\r\nContent-Type: text/event-stream; charset=utf-8\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nTransfer-Encoding: chunked\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nConnection: close\r\n"));
  // The empty piece must not become a premature terminal chunk.
  EXPECT_EQ(got.substr(split + 4), "9\r\ndata: a\n\n\r\nb\r\ndata: bcd\n\n\r\n0\r\n\r\n");
}

TEST(FakeServiceTls, VerifiesOnlyAgainstItsOwnCA) {
  auto certs = GenerateTestCerts();
  ASSERT_TRUE(certs.has_value()) << certs.error().Message();
  FakeMessagesService svc;
  ASSERT_FALSE(svc.StartHttps(*certs));
  svc.SetDefault(ScriptedResponse::Whole(200, "ok"));
  const std::string port = std::to_string(svc.Port());

  struct Case {
    const char* name;
    std::string url;
    std::string ca;
    CURLcode want;
  };
  const std::vector<Case> cases = {
      {"ip with own CA", svc.BaseURL(), certs->ca_cert.string(), CURLE_OK},
      {"localhost with own CA", "https://localhost:" + port, certs->ca_cert.string(), CURLE_OK},
      {"unrelated CA", svc.BaseURL(), certs->other_ca_cert.string(), CURLE_PEER_FAILED_VERIFICATION},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Call c;
    c.url = tc.url + "/v1/messages";
    c.ca = tc.ca;
    // The entry maps host and port to an address, so the localhost case tests that name in the
    // certificate without asking the system resolver.
    c.resolve = "localhost:" + port + ":127.0.0.1";  // never leave loopback
    Reply r = Perform(c);
    EXPECT_EQ(r.code, tc.want) << r.error;
    if (tc.want == CURLE_OK) {
      EXPECT_EQ(r.body, "ok");
    }
  }
  // Three calls but two requests: the client with the unrelated CA gives up during the handshake,
  // before it sends any HTTP.
  EXPECT_EQ(svc.RequestCount(), 2u);
  svc.Stop();
  std::filesystem::remove_all(certs->dir);
}

TEST(SseHelpers, SplitEventsKeepsEveryByte) {
  struct Case {
    std::string body;
    std::vector<std::string> want;
  };
  // A blank line ends an event and stays with it. Leading blank lines join the event after them,
  // and a rest without an ending is returned as the last entry, so joining the results gives the
  // body back.
  const std::vector<Case> cases = {
      {"", {}},
      {"data: a\n\ndata: b\n\n", {"data: a\n\n", "data: b\n\n"}},
      {"event: x\ndata: {}\n\n: ping\n\n", {"event: x\ndata: {}\n\n", ": ping\n\n"}},
      {"data: a\r\n\r\ndata: b\r\n\r\n", {"data: a\r\n\r\n", "data: b\r\n\r\n"}},
      {"\n\ndata: a\n\n", {"\n\ndata: a\n\n"}},
      {"data: a\n\ndata: partial", {"data: a\n\n", "data: partial"}},
      {"data: a\n\n\n", {"data: a\n\n", "\n"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    EXPECT_EQ(SplitSseEvents(tc.body), tc.want);
  }
  EXPECT_EQ(SplitSseEvents(SseBody(kPayloads)).size(), kPayloads.size());
}

// ---- the standalone executable ----

class Child {
 public:
  // Starts the executable with its stdin and stdout on pipes. The parent keeps the write end of
  // the first and the read end of the second, and closes its copies of the other two.
  explicit Child(std::vector<std::string> args) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    // If the child kept the write end of its own stdin, it would not see the end of input when the
    // parent closes its side.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    // The program name goes in before the pointers are collected, because an insertion can move
    // the strings. posix_spawn needs the null pointer at the end of the list.
    args.insert(args.begin(), FAKE_SERVICE_BIN);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, FAKE_SERVICE_BIN, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = ::fdopen(out[0], "r");
  }
  // Cleans up even when an assertion left the test early: a child that has not been waited for is
  // killed and reaped.
  ~Child() {
    CloseStdin();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_ != nullptr) std::fclose(stdout_);
  }

  // Blocks until the child prints a line or closes its stdout, and returns an empty string in the
  // second case. The line break is removed.
  std::string FirstLine() {
    char buf[256] = {};
    if (std::fgets(buf, sizeof buf, stdout_) == nullptr) return "";
    std::string s = buf;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // May be called again, as the destructor does: -1 marks the end as closed, so a reused
  // descriptor is not closed by mistake.
  void CloseStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // Exit status after it ends by itself.
  int Wait() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    // The process is reaped and its id may be given to another, so the destructor must not signal
    // it any more.
    pid_ = -1;
    // A death by signal gives -1, so the SIGTERM case passes only if the executable catches the
    // signal and exits with 0.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* stdout_ = nullptr;
};

std::string WriteTemp(const std::filesystem::path& dir, const char* name, const std::string& content) {
  auto p = dir / name;
  // The temporary stream is destroyed at the end of this statement, so the content is flushed and
  // the file closed before its path is returned.
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

TEST(FakeServiceExecutable, ServesFilesUntilToldToStop) {
  auto dir = MakeTempDir("orvane-fake-main-");
  ASSERT_TRUE(dir.has_value());
  // Mixes a named event, a comment and a plain data event, which the executable has to pass on
  // byte for byte.
  const std::string sse = SseEvent("message_start", kPayloads[0]) + ": keepalive\n\n" + SseData(kPayloads[3]);
  const std::string err = R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})";
  const std::string sse_file = WriteTemp(*dir, "stream.sse", sse);
  const std::string err_file = WriteTemp(*dir, "error.json", err);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    long status;
    std::string body;
    bool by_signal;
  };
  // by_signal is set for the case without --exit-on-stdin-eof, because closing stdin is not asked
  // to stop that one.
  const std::vector<Case> cases = {
      {"sse", {"--sse", sse_file, "--delay-ms", "1", "--exit-on-stdin-eof"}, 200, sse, false},
      {"large write", {"--sse", sse_file, "--large-write"}, 200, sse, true},
      {"error", {"--status", "429", "--body", err_file, "--exit-on-stdin-eof"}, 429, err, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Child child(tc.args);
    // Waiting for this line takes the place of a sleep: it brings the address, port included, that
    // the request below uses.
    std::string base = child.FirstLine();
    ASSERT_TRUE(base.starts_with("http://127.0.0.1:")) << base;

    Call c;
    c.url = base + "/v1/messages";
    Reply r = Perform(c);
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.body);
    c.get = "/other";
    // Do joins url and get, so the path used for the POST has to go first.
    c.url = base;
    EXPECT_EQ(Perform(c).status, 404);

    if (tc.by_signal) {
      ::kill(child.pid(), SIGTERM);
    } else {
      child.CloseStdin();
    }
    EXPECT_EQ(child.Wait(), 0);
  }
  std::filesystem::remove_all(*dir);
}

}  // namespace
}  // namespace orvane::testkit
