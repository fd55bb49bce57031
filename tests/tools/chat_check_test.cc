// orvane-kimi-chat --check and the hints of normal turns: the real chat tool and
// plugin binaries against the fake service on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_service.h"
#include "testing/plugin_process.h"
#include "kimi-provider/cmd/orvane-kimi-provider-plugin/identity.h"
#include "testing/profile_fixture.h"
#include "testing/test_certs.h"

namespace orvane::testkit {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kKey[] = "sk-check-SECRET-4711";

const std::vector<std::string> kAnswer = {
    R"({"type":"message_start","message":{"id":"m1","type":"message","role":"assistant","model":"kimi-for-coding","usage":{"input_tokens":5}}})",
    R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"OK"}})",
    R"({"type":"content_block_stop","index":0})",
    R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"input_tokens":5,"output_tokens":2}})",
    R"({"type":"message_stop"})"};

struct Outcome {
  int status = -1;
  std::string out, err;
};

class ChatTool : public ProfileFixture {
 public:
  ChatTool() : ProfileFixture("chat-check", kimi::kPluginName) {}

  void Install() {
    fs::create_symlink(ORVANE_PLUGIN_BINARY, PluginDir() / "orvane-kimi-provider-plugin");
    fs::copy_file(ORVANE_MANIFEST, PluginDir() / "manifest.json");
  }

  void WriteConfig(const std::string& base, const std::string& extra = "", mode_t mode = 0600) {
    std::ofstream(ConfigFile(), std::ios::binary)
        << R"({"api_key":")" << kKey << R"(","base_url":")" << base << "\"" << extra << "}";
    fs::permissions(ConfigFile(), static_cast<fs::perms>(mode));
  }

  std::string StartService(bool https = false) {
    Error e = https ? service_.StartHttps(*certs_) : service_.StartHttp();
    EXPECT_FALSE(e) << e.Message();
    return service_.BaseURL();
  }

  Outcome Chat(std::vector<std::string> args, const std::string& ca_file = "",
               std::vector<std::pair<std::string, std::optional<std::string>>> more_env = {}) {
    PluginProcess p;
    PluginProcess::Options o;
    o.binary = ORVANE_CHAT_BINARY;
    o.args = std::move(args);
    o.env = PluginProcess::ProfileEnv(profile_.string(), ca_file.empty() ? certs_->ca_cert.string() : ca_file);
    for (auto& kv : more_env) o.env.push_back(std::move(kv));
    Outcome r;
    if (Error e = p.Start(o)) {
      ADD_FAILURE() << e.Message();
      return r;
    }
    p.CloseStdin();
    r.status = p.Wait(60s).value_or(-1);
    r.out = p.StdoutBytes();
    r.err = p.Stderr();
    // The key never reaches the terminal, whatever happened.
    EXPECT_EQ(r.out.find(kKey), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(kKey), std::string::npos) << r.err;
    return r;
  }
};

TEST_F(ChatTool, CheckPassesWithARealTurnAndShowsItsTextAndUsage) {
  service_.SetDefault(ScriptedResponse::Sse(SsePieces(kAnswer)));
  const std::string base = StartService(true);
  Install();
  WriteConfig(base);
  Outcome r = Chat({"--check"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("✓ profile root: " + profile_.string() + " (from ORVANE_PROFILE_ROOT)"), std::string::npos)
      << r.out;
  EXPECT_NE(
      r.out.find("✓ plugin answers initialize: orvane-kimi-provider 0.1.0, protocol 2024-11-05, as its manifest says"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("✓ TLS: the certificate of 127.0.0.1 is verified, trusting CA file " +
                       certs_->ca_cert.string() + " (from SSL_CERT_FILE)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("✓ turn: kimi-for-coding answered \"OK\" · stop: end_turn · tokens in 5, out 2"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("✗"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("! "), std::string::npos) << r.out;
  // The smallest request there is, through the plugin itself.
  auto reqs = service_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find(R"("max_tokens":16)"), std::string::npos) << reqs[0].body;
  EXPECT_EQ(reqs[0].Header("authorization"), std::string("Bearer ") + kKey);
}

TEST_F(ChatTool, CheckNamesEachServiceAnswerInPlainWords) {
  struct Case {
    int status;
    std::string type;
    std::string want;  // the failing step's line
    std::string fix;
  } cases[] = {
      {401, "authentication_error", "✗ turn: the service refused the API key (401): the key is wrong or revoked",
       "fix: put a valid key into \"api_key\""},
      {403, "access_terminated_error", "✗ turn: the service accepts only some clients (403 access_terminated_error)",
       "\"user_agent\""},
      {404, "not_found_error",
       "✗ turn: the base URL's path is wrong (404): it must be the Anthropic-compatible base, without /v1",
       "fix: set \"base_url\""},
      {429, "rate_limit_error", "✗ turn: rate limit or quota reached (429)", "fix: wait and try again"},
      {503, "overloaded_error", "✗ turn: the service failed on its side (503)", "fix: try again later"},
  };
  const std::string base = StartService();
  Install();
  WriteConfig(base);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    service_.SetDefault(ScriptedResponse::ApiError(c.status, c.type, "refused by the test"));
    Outcome r = Chat({"--check"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(c.want + " (the service answered " + std::to_string(c.status) + ": refused by the test)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(c.fix), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("✓ TCP: connected to 127.0.0.1"), std::string::npos) << r.out;
  }
  // A 401 is tried once more with the key in x-api-key; refused again, the key is wrong.
  service_.SetDefault(ScriptedResponse::ApiError(401, "authentication_error", "bad key"));
  service_.ClearRequests();
  Outcome r = Chat({"--check"});
  EXPECT_NE(r.out.find("✗ x-api-key: the key in an x-api-key header is refused too"), std::string::npos) << r.out;
  auto reqs = service_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[1].Header("authorization"));
  EXPECT_EQ(reqs[1].Header("x-api-key"), kKey);
}

// The fake service as a process, demanding the key in x-api-key.
class FakeProcess {
 public:
  explicit FakeProcess(std::vector<std::string> args) {
    PluginProcess::Options o;
    o.binary = FAKE_SERVICE_BIN;
    o.args = std::move(args);
    o.args.push_back("--exit-on-stdin-eof");
    EXPECT_FALSE(p_.Start(o));
    for (int i = 0; i < 1000 && p_.StdoutBytes().find('\n') == std::string::npos; ++i)
      std::this_thread::sleep_for(10ms);
    std::string out = p_.StdoutBytes();
    base_ = out.substr(0, out.find('\n'));
  }
  ~FakeProcess() {
    p_.CloseStdin();
    p_.Wait();
  }
  const std::string& base() const { return base_; }
  std::string Stderr() { return p_.Stderr(); }

 private:
  PluginProcess p_;
  std::string base_;
};

TEST_F(ChatTool, CheckFindsThatTheGatewayWantsXAPIKeyAndTheFixWorks) {
  fs::path sse = profile_ / "answer.sse";
  std::ofstream(sse) << SseBody(kAnswer);
  FakeProcess fake({"--sse", sse.string(), "--delay-ms", "0", "--require-x-api-key", kKey});
  ASSERT_FALSE(fake.base().empty()) << fake.Stderr();
  Install();
  WriteConfig(fake.base());
  Outcome r = Chat({"--check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("✓ x-api-key: the same request succeeds with the key in an x-api-key header"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("fix: add \"auth_header\": \"x-api-key\" to " + ConfigFile().string()), std::string::npos)
      << r.out;

  WriteConfig(fake.base(), R"(,"auth_header":"x-api-key")");
  r = Chat({"--check"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("key sent as x-api-key"), std::string::npos) << r.out;
}

TEST_F(ChatTool, AuthHeaderChoosesTheHeaderAndRejectsOtherValues) {
  service_.SetDefault(ScriptedResponse::Sse(SsePieces(kAnswer)));
  const std::string base = StartService();
  Install();
  WriteConfig(base, R"(,"auth_header":"x-api-key")");
  Outcome r = Chat({"hello"});
  EXPECT_EQ(r.status, 0) << r.err;
  WriteConfig(base, R"(,"auth_header":"authorization")");
  r = Chat({"hello"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto reqs = service_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("x-api-key"), kKey);
  EXPECT_FALSE(reqs[0].Header("authorization"));
  EXPECT_EQ(reqs[1].Header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_FALSE(reqs[1].Header("x-api-key"));

  WriteConfig(base, R"(,"auth_header":"Bearer")");
  r = Chat({"hello"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("initialize failed: plugin init: kimi: auth_header \"Bearer\" in " + ConfigFile().string() +
                       " is not \"authorization\" or \"x-api-key\""),
            std::string::npos)
      << r.err;
}

TEST_F(ChatTool, CheckStopsAtAnUntrustedCertificateAndNamesTheCA) {
  service_.SetDefault(ScriptedResponse::Sse(SsePieces(kAnswer)));
  const std::string base = StartService(true);
  Install();
  WriteConfig(base);
  Outcome r = Chat({"--check"}, certs_->other_ca_cert.string());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("✗ TLS: the certificate of 127.0.0.1 is not trusted"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("trusted: CA file " + certs_->other_ca_cert.string() + " (from SSL_CERT_FILE)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("fix: set SSL_CERT_FILE"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("turn:"), std::string::npos) << r.out;
  EXPECT_EQ(service_.RequestCount(), 0u);
}

TEST_F(ChatTool, CheckStopsAtAMissingConfigAndWarnsOfAReadableOne) {
  service_.SetDefault(ScriptedResponse::Sse(SsePieces(kAnswer)));
  const std::string base = StartService();
  Install();
  Outcome r = Chat({"--check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("✗ config: " + ConfigFile().string() + ": No such file or directory"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("fix: echo '{\"api_key\": \"sk-...\"}' > " + ConfigFile().string()), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("plugin answers"), std::string::npos) << r.out;

  // Readable by the group: a warning, as ssh gives for key files, and the check goes on.
  WriteConfig(base, "", 0640);
  r = Chat({"--check"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("! config: " + ConfigFile().string() + " can be read by group or others (mode 0640)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  fix: chmod 600 " + ConfigFile().string()), std::string::npos) << r.out;
}

// A member no setting reads is named with the nearest setting, and the check goes
// on; for a misspelt key the warning comes before the failure it explains.
TEST_F(ChatTool, CheckWarnsOfUnknownConfigMembers) {
  service_.SetDefault(ScriptedResponse::Sse(SsePieces(kAnswer)));
  const std::string base = StartService();
  Install();
  WriteConfig(base, R"(,"base-url":"http://127.0.0.1:1","model":"k2")");
  Outcome r = Chat({"--check"});
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string config = "! config: " + ConfigFile().string() + ": unknown member ";
  EXPECT_NE(
      r.out.find(config + "\"base-url\" ignored (did you mean \"base_url\"?)\n  fix: rename it to \"base_url\"\n"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(config + "\"model\" ignored\n✓ config: "), std::string::npos) << r.out;

  // Another program's settings: sixteen named, the rest counted.
  std::string many;
  for (int i = 0; i < 20; ++i) many += ",\"m" + std::to_string(i) + "\":1";
  WriteConfig(base, many);
  r = Chat({"--check"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(config + "\"m15\" ignored\n! config: " + ConfigFile().string() +
                       ": 4 more unknown members ignored\n✓ config: "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("\"m16\""), std::string::npos) << r.out;

  std::ofstream(ConfigFile(), std::ios::binary) << R"({"api-key":"sk-1","base_url":")" << base << "\"}";
  r = Chat({"--check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(config +
                       "\"api-key\" ignored (did you mean \"api_key\"?)\n  fix: rename it to \"api_key\"\n✗ "
                       "config: " +
                       ConfigFile().string() + " has no \"api_key\""),
            std::string::npos)
      << r.out;
}

TEST_F(ChatTool, CheckStopsAtAMissingPluginWithTheInstallCommand) {
  const std::string base = StartService();
  WriteConfig(base);
  Outcome r = Chat({"--check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("✗ plugin: " + (PluginDir() / "orvane-kimi-provider-plugin").string() +
                       ": No such file or directory"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("cmake --install build/release --prefix " + profile_.string() + " --component plugin"),
            std::string::npos)
      << r.out;
}

TEST_F(ChatTool, NormalTurnsExplainA401AndA403) {
  const std::string base = StartService();
  Install();
  WriteConfig(base);
  service_.SetDefault(ScriptedResponse::ApiError(401, "authentication_error", "invalid key"));
  Outcome r = Chat({"hello"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("-> 401: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("orvane-kimi-chat: the service refused the API key (401): the key is wrong or revoked\n"
                       "orvane-kimi-chat: fix: put a valid key into \"api_key\" of " +
                       ConfigFile().string()),
            std::string::npos)
      << r.err;
  service_.SetDefault(ScriptedResponse::ApiError(403, "access_terminated_error", "not this client"));
  r = Chat({"hello"});
  EXPECT_NE(r.err.find("orvane-kimi-chat: the service accepts only some clients (403 access_terminated_error)"),
            std::string::npos)
      << r.err;
  // Other failures stay as they were.
  service_.SetDefault(ScriptedResponse::ApiError(429, "rate_limit_error", "slow down"));
  r = Chat({"hello"});
  EXPECT_EQ(r.err.find("fix:"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace orvane::testkit
