// Initialisation racing streams: "initialize" with many streams pipelined right
// behind it, served in-process so that ThreadSanitizer sees every access.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "anthropic-compat-client/anthropic/curl_api.h"
#include "kimi-provider/cmd/orvane-kimi-provider-plugin/provider.h"
#include "sdk/plugin/serve.h"
#include "sdk/support/io.h"
#include "testing/fake_service.h"
#include "testing/test_certs.h"
#include "tests/kimi/scoped_env.h"

namespace orvane::kimi {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string Framed(std::string_view body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Keeps every frame the server writes, split into bodies, and lets the test wait
// for a number of answers.
class FrameSink final : public Writer {
 public:
  Error Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    buf_.append(data);
    for (;;) {
      std::size_t end = buf_.find("\r\n\r\n");
      if (end == std::string::npos) break;
      std::size_t len = std::stoul(buf_.substr(buf_.find(':') + 1, end));
      if (buf_.size() < end + 4 + len) break;
      std::string body = buf_.substr(end + 4, len);
      buf_.erase(0, end + 4 + len);
      if (body.find(R"("id":)") != std::string::npos && body.find(R"("method")") == std::string::npos) ++answers_;
      frames_.push_back(std::move(body));
    }
    cv_.notify_all();
    return {};
  }

  // The frames so far once `n` answers are among them, or what came within the guard.
  std::vector<std::string> WaitForAnswers(std::size_t n, std::chrono::milliseconds guard) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, guard, [&] { return answers_ >= n; });
    return frames_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  std::vector<std::string> frames_;
  std::size_t answers_ = 0;
};

// The id's value of an answer frame, or -1.
int AnswerID(const std::string& frame) {
  const std::string key = R"({"jsonrpc":"2.0","id":)";
  if (frame.rfind(key, 0) != 0) return -1;
  return std::stoi(frame.substr(key.size()));
}

TEST(KimiInit, StreamsPipelinedBehindInitializeSeeNoProviderOrTheWholeOne) {
  constexpr int kStreams = 48;
  testkit::FakeMessagesService service;
  ASSERT_FALSE(service.StartHttp());
  service.SetDefault(testkit::ScriptedResponse::Sse(
      testkit::SsePieces({R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"ok"}})",
                          R"({"type":"message_stop"})"})));
  auto dir = testkit::MakeTempDir("kimi-init-race");
  ASSERT_TRUE(dir.has_value());
  fs::create_directories(*dir / "plugins" / "orvane-kimi-provider");
  std::ofstream(*dir / "plugins" / "orvane-kimi-provider" / "config.json")
      << R"({"api_key":"sk-race","base_url":")" << service.BaseURL() << R"(","max_tokens_default":1234})";
  ScopedEnv env{{"ORVANE_PROFILE_ROOT", dir->c_str()},
                {"NO_PROXY", "*"},
                {"http_proxy", nullptr},
                {"HTTP_PROXY", nullptr},
                {"ALL_PROXY", nullptr}};

  // All requests in one write: the read loop dispatches every stream while Init runs.
  std::string transcript = Framed(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  for (int i = 0; i < kStreams; ++i) {
    transcript += Framed(
        R"({"jsonrpc":"2.0","id":)" + std::to_string(100 + i) +
        R"(,"method":"orvane/provider/stream","params":{"stream_id":"s)" + std::to_string(i) +
        R"(","model":"k2p5","request":{"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]}}})");
  }
  Pipe in;
  ASSERT_FALSE(in.error());
  FrameSink out;
  Error served;
  std::thread server([&] {
    served = plugin::ServeOn(Context::Background(), std::make_shared<kimiPlugin>(), in.reader(), out,
                             plugin::ServeOptions{.inflight_grace = 30s});
  });
  std::thread writer([&] { ASSERT_FALSE(in.writer().Write(transcript)); });
  std::vector<std::string> frames = out.WaitForAnswers(kStreams + 1, 60s);
  writer.join();
  in.CloseWriter();
  server.join();
  EXPECT_FALSE(served) << served.Message();

  std::map<int, std::string> answers;
  std::map<std::string, int> chunks;
  for (const auto& f : frames) {
    if (int id = AnswerID(f); id >= 0) answers[id] = f;
    std::size_t at = f.find(R"("stream_id":")");
    if (f.find("orvane/provider/stream/chunk") != std::string::npos && at != std::string::npos) {
      ++chunks[f.substr(at + 13, f.find('"', at + 13) - at - 13)];
    }
  }
  ASSERT_EQ(answers.size(), kStreams + 1u);
  EXPECT_NE(answers[1].find(R"("result":{"capabilities")"), std::string::npos) << answers[1];
  int served_streams = 0;
  for (int i = 0; i < kStreams; ++i) {
    const std::string& a = answers[100 + i];
    const std::string sid = "s" + std::to_string(i);
    SCOPED_TRACE(a);
    if (a.find(R"("result":null)") != std::string::npos) {
      ++served_streams;
      EXPECT_EQ(chunks[sid], 2);  // the text delta and the final event
    } else {
      EXPECT_NE(a.find(R"x("message":"provider.Stream: kimi: provider not initialized (no successful initialize)")x"),
                std::string::npos);
      EXPECT_EQ(chunks[sid], 0);
    }
  }
  // Every stream that found the provider used all of its configuration.
  auto reqs = service.Requests();
  EXPECT_EQ(reqs.size(), static_cast<std::size_t>(served_streams));
  for (const auto& r : reqs) {
    EXPECT_NE(r.body.find(R"("model":"kimi-for-coding")"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(R"("max_tokens":1234)"), std::string::npos) << r.body;
    EXPECT_EQ(r.Header("authorization"), "Bearer sk-race");
  }
  // Init loads libcurl in the background; the test process must not end under it.
  (void)anthropic::LoadCurl();
  service.Stop();
  std::error_code ec;
  fs::remove_all(*dir, ec);
}

}  // namespace
}  // namespace orvane::kimi
