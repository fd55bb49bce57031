// orvane-kimi-chat --check and the hints of normal turns: the real chat tool and
// plugin binaries against the fake service on loopback.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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

// Runs the real chat tool in a temporary profile and reads its exit status, stdout and stderr to
// check the --check report and the hints after failed turns. A test scripts the service's answer,
// starts the service, installs the plugin and writes a config; the tool then starts the plugin,
// which calls the service. The service has to be started before the config is written, since the
// config holds its base URL. Tests that leave out the plugin or the config do so to see where the
// check stops.
constexpr char kKey[] = "sk-check-SECRET-4711";

const std::vector<std::string> kAnswer = OkAnswer("kimi-for-coding");

using Outcome = PluginProcess::Outcome;

class ChatTool : public ProfileFixture {
 public:
  ChatTool() : ProfileFixture("chat-check", kimi::kPluginName) {}

  // Puts the plugin where the tool looks for it in the profile. Both calls throw if their target
  // exists, so a test may call this only once.
  void Install() {
    fs::create_symlink(ORVANE_PLUGIN_BINARY, PluginDir() / "orvane-kimi-provider-plugin");
    fs::copy_file(ORVANE_MANIFEST, PluginDir() / "manifest.json");
  }

  // Replaces the config and then sets its mode, so the umask has no say. The extra text goes in
  // raw before the closing brace and must start with a comma, as in ,"auth_header":"x-api-key".
  // The default mode 0600 keeps the warning about readable files out of the report.
  void WriteConfig(const std::string& base, const std::string& extra = "", mode_t mode = 0600) {
    std::ofstream(ConfigFile(), std::ios::binary)
        << R"({"api_key":")" << kKey << R"(","base_url":")" << base << "\"" << extra << "}";
    fs::permissions(ConfigFile(), static_cast<fs::perms>(mode));
  }

  // Returns the base URL, known only once the service runs. With https the service presents a
  // certificate from the fixture's set, which the default CA file of Chat verifies.
  std::string StartService(bool https = false) {
    Error e = https ? service_.StartHttps(*certs_) : service_.StartHttp();
    EXPECT_FALSE(e) << e.Message();
    return service_.BaseURL();
  }

  Outcome Chat(std::vector<std::string> args, const std::string& ca_file = "",
               std::vector<std::pair<std::string, std::optional<std::string>>> more_env = {}) {
    PluginProcess::Options o;
    o.binary = chat_binary_;
    o.args = std::move(args);
    if (!wrapper_.empty()) {
      o.args.insert(o.args.begin(), o.binary);
      o.args.insert(o.args.begin(), wrapper_.begin() + 1, wrapper_.end());
      o.binary = wrapper_.front();
    }
    o.env = PluginProcess::ProfileEnv(profile_.string(), ca_file.empty() ? certs_->ca_cert.string() : ca_file);
    for (auto& kv : more_env) o.env.push_back(std::move(kv));
    auto run = PluginProcess::RunToEnd(o, wait_);
    if (!run) {
      ADD_FAILURE() << run.error().Message();
      return {};
    }
    Outcome r = std::move(*run);
    // The key never reaches the terminal, whatever happened.
    EXPECT_EQ(r.out.find(kKey), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(kKey), std::string::npos) << r.err;
    return r;
  }

  std::string chat_binary_ = ORVANE_CHAT_BINARY;
  std::vector<std::string> wrapper_;  // a program the tool runs under, e.g. unshare
  std::chrono::seconds wait_ = 60s;   // a hang guard, not a timing assertion
};

TEST_F(ChatTool, CheckPassesWithARealTurnAndShowsItsTextAndUsage) {
  service_.SetDefault(ScriptedResponse::Sse(SsePieces(kAnswer)));
  // Over HTTPS, so that the TLS step has a certificate to verify and a CA source to name.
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
  // Neither the failure mark nor the warning mark may appear, so a step not named above cannot
  // have gone wrong unnoticed.
  EXPECT_EQ(r.out.find("✗"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("! "), std::string::npos) << r.out;
  // The smallest request there is, through the plugin itself.
  auto reqs = service_.Requests();
  // The whole check may cost only one request; a separate probe beside the turn would raise the
  // count.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find(R"("max_tokens":16)"), std::string::npos) << reqs[0].body;
  EXPECT_EQ(reqs[0].Header("authorization"), std::string("Bearer ") + kKey);
}

TEST_F(ChatTool, CheckNamesEachServiceAnswerInPlainWords) {
  // The status and type script the service's error, want is the start of the line expected for it,
  // and fix is a fragment of the advice that must appear in the same report.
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
    // Only the scripted answer changes between rounds; the service, the plugin and the config
    // stay, so a difference in the report comes from the answer alone.
    service_.SetDefault(ScriptedResponse::ApiError(c.status, c.type, "refused by the test"));
    Outcome r = Chat({"--check"});
    EXPECT_EQ(r.status, 1);
    // The service's own message follows the plain words. For 429 the line reads "✗ turn: rate
    // limit or quota reached (429) (the service answered 429: refused by the test)".
    EXPECT_NE(r.out.find(c.want + " (the service answered " + std::to_string(c.status) + ": refused by the test)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(c.fix), std::string::npos) << r.out;
    // The connection step still passes, which places the fault in the answer and not in the
    // network.
    EXPECT_NE(r.out.find("✓ TCP: connected to 127.0.0.1"), std::string::npos) << r.out;
  }
  // A 401 is tried once more with the key in x-api-key; refused again, the key is wrong.
  service_.SetDefault(ScriptedResponse::ApiError(401, "authentication_error", "bad key"));
  // Drops the requests of the loop above, so the count of two below covers this run alone.
  service_.ClearRequests();
  Outcome r = Chat({"--check"});
  EXPECT_NE(r.out.find("✗ x-api-key: the key in an x-api-key header is refused too"), std::string::npos) << r.out;
  auto reqs = service_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The second attempt moves the key instead of sending it in both headers; otherwise a success
  // would not tell which header the service reads.
  EXPECT_FALSE(reqs[1].Header("authorization"));
  EXPECT_EQ(reqs[1].Header("x-api-key"), kKey);
}

// The fake service as a process, demanding the key in x-api-key.
class FakeProcess {
 public:
  // Starts the process and takes its first output line as the base URL, polling for up to 1000 *
  // 10 ms = 10 seconds. A constructor cannot return a failure, so base() may be empty afterwards
  // and the caller has to check it before use.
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
  // The order matters: the process runs until its stdin ends, so waiting first would wait for a
  // process that has no reason to stop.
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
  // The fake serves the recorded answer without pauses, but only to requests that carry the key in
  // x-api-key; the plugin's default authorization header is refused.
  FakeProcess fake({"--sse", sse.string(), "--delay-ms", "0", "--require-x-api-key", kKey});
  ASSERT_FALSE(fake.base().empty()) << fake.Stderr();
  Install();
  WriteConfig(fake.base());
  Outcome r = Chat({"--check"});
  // The check still fails although the second request succeeds, because normal turns with this
  // config would go on being refused.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("✓ x-api-key: the same request succeeds with the key in an x-api-key header"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("fix: add \"auth_header\": \"x-api-key\" to " + ConfigFile().string()), std::string::npos)
      << r.out;

  // Applies the advice just printed and checks again, which proves that the suggested setting is
  // one the plugin accepts.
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
  // The service keeps its requests across both runs, in order: the first came with x-api-key
  // configured, the second with authorization.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("x-api-key"), kKey);
  // The unused header must be missing, so the key travels in one place only.
  EXPECT_FALSE(reqs[0].Header("authorization"));
  EXPECT_EQ(reqs[1].Header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_FALSE(reqs[1].Header("x-api-key"));

  WriteConfig(base, R"(,"auth_header":"Bearer")");
  r = Chat({"hello"});
  EXPECT_EQ(r.status, 1);
  // A value that is neither of the two header names fails at initialize, before a turn is tried,
  // and the message names both the value and the file to edit.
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
  // The service's certificate is not signed by this other CA, so the file is readable but does not
  // vouch for the server.
  Outcome r = Chat({"--check"}, certs_->other_ca_cert.string());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("✗ TLS: the certificate of 127.0.0.1 is not trusted"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("trusted: CA file " + certs_->other_ca_cert.string() + " (from SSL_CERT_FILE)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("fix: set SSL_CERT_FILE"), std::string::npos) << r.out;
  // The check ends at the failed TLS step. No turn line is printed and the service has counted no
  // request, so the key was not sent over the untrusted connection.
  EXPECT_EQ(r.out.find("turn:"), std::string::npos) << r.out;
  EXPECT_EQ(service_.RequestCount(), 0u);
}

TEST_F(ChatTool, CheckStopsAtAMissingConfigAndWarnsOfAReadableOne) {
  service_.SetDefault(ScriptedResponse::Sse(SsePieces(kAnswer)));
  const std::string base = StartService();
  Install();
  // No config has been written yet. The report must give a command that creates one, and stop
  // before the plugin is started.
  Outcome r = Chat({"--check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("✗ config: " + ConfigFile().string() + ": No such file or directory"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("fix: echo '{\"api_key\": \"sk-...\"}' > " + ConfigFile().string()), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("plugin answers"), std::string::npos) << r.out;

  // Readable by the group: a warning, as ssh gives for key files, and the check goes on.
  WriteConfig(base, "", 0640);
  // Mode 0640 adds read access for the group, which earns a "! " line and a chmod command but
  // leaves the exit status at 0.
  r = Chat({"--check"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("! config: " + ConfigFile().string() + " can be read by group or others (mode 0640)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  fix: chmod 600 " + ConfigFile().string()), std::string::npos) << r.out;
}

// A config that parses but holds a wrong value: the line says which member and
// what it must be, and so does the fix; a syntax error names its line and column.
TEST_F(ChatTool, CheckNamesTheMemberAndTheValueItWants) {
  service_.SetDefault(ScriptedResponse::Sse(SsePieces(kAnswer)));
  const std::string base = StartService();
  Install();
  struct Case {
    const char* name;
    std::string extra;
    std::string want_line, want_fix;
  } cases[] = {
      {"wrong type", R"(,"max_tokens_default":"many")",
       "✗ config: parse " + ConfigFile().string() + ": max_tokens_default: want a whole number, got a string",
       "  fix: make max_tokens_default a whole number"},
      {"timeout not a whole number", R"(,"timeout_seconds":0.5)",
       "✗ config: kimi: timeout_seconds 0.5 in " + ConfigFile().string() +
           " is not a whole number of seconds from 1 to 86400",
       "  fix: make timeout_seconds a whole number of seconds from 1 to 86400, or leave it out for 300"},
      {"syntax error", R"(,
  "user_agent" "x")",
       "✗ config: parse " + ConfigFile().string() +
           ": line 2, column 16: invalid character '\"' after object key\n      \"user_agent\" \"x\"}\n"
           "                   ^\n",
       "  fix: make it one JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(base, c.extra);
    Outcome r = Chat({"--check"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(c.want_line), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.want_fix), std::string::npos) << r.out;
  }
}

// A base URL that does not parse: the line gives libcurl's reason (its
// curl_url_strerror is looked up at run time, as older libcurls lack it).
TEST_F(ChatTool, CheckSaysWhyTheBaseURLDoesNotParse) {
  Install();
  const struct {
    std::string base, reason;
  } cases[] = {
      {"http://[::1", "Bad IPv6 address"},
      {"http://127.0.0.1:99999", "Port number was not a decimal number between 0 and 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    WriteConfig(c.base);
    Outcome r = Chat({"--check"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("✗ base URL: " + c.base + " does not parse as an http(s) URL: " + c.reason), std::string::npos)
        << r.out;
  }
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
  // Here the config is in place and the plugin is not; the printed install command must carry this
  // profile as its prefix.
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
}

// A 200 answer of `bytes` of text in deltas of 1000 characters, as one write.
std::string LongAnswer(std::size_t bytes) {
  std::string body = SseData(kAnswer[0]) + SseData(kAnswer[1]);
  const std::string delta =
      SseData(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
              std::string(1000, 'x') + "\"}}");
  for (std::size_t n = 0; n < bytes; n += 1000) body += delta;
  for (std::size_t i = 3; i < kAnswer.size(); ++i) body += SseData(kAnswer[i]);
  return body;
}

// What --check keeps of a long answer is what it shows: the peak memory of the
// tool (and of the plugin it runs) stays small however long the model writes,
// in the turn through the plugin and in the tool's own retry with x-api-key.
// GNU time measures it: a child of this process would count this process's own
// pages, the 100 MB answer among them.
TEST_F(ChatTool, CheckKeepsOnlyTheStartOfALongAnswer) {
  Install();
  const fs::path peak = profile_ / "peak-kib";
  wrapper_ = {"/usr/bin/time", "-f", "%M", "-o", peak.string()};
  struct Case {
    const char* name;
    bool refuse_first;
    std::string want;
  } cases[] = {
      {"the turn", false,
       "✓ turn: kimi-for-coding answered \"" + std::string(80, 'x') + "…\" · stop: end_turn · tokens in 5, out 2"},
      {"the x-api-key retry", true, "✓ x-api-key: the same request succeeds with the key in an x-api-key header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMessagesService svc;
    ASSERT_FALSE(svc.StartHttp());
    if (c.refuse_first) svc.Enqueue(ScriptedResponse::ApiError(401, "authentication_error", "bad key"));
    svc.SetDefault(ScriptedResponse::SseLargeWrite(LongAnswer(100u << 20)));
    WriteConfig(svc.BaseURL());
    Outcome r = Chat({"--check"});
    EXPECT_EQ(r.status, c.refuse_first ? 1 : 0) << r.out << r.err;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
    // The figure is the last word ("Command exited with non-zero status 1" may come first).
    std::ifstream in(peak);
    long kib = -1;
    for (std::string word; in >> word;) kib = std::atol(word.c_str());
    ASSERT_GT(kib, 0) << "no figure from /usr/bin/time";
    RecordProperty(std::string("peak_rss_kib ") + c.name, static_cast<int>(kib));
    // About 12 MiB here; keeping the whole answer took more than twice its size.
    // A sanitizer's own quarantine and shadow memory would make the figure its own.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(kib, 100L * 1024) << "peak RSS in KiB";
#endif
  }
}

// The retry with the key in x-api-key reads no more of an accepted answer than
// its first event: an answer that never ends cannot hold --check.
TEST_F(ChatTool, CheckReadsOnlyTheStartOfTheRetrysAnswer) {
  Install();
  const std::string base = StartService();
  WriteConfig(base);
  service_.Enqueue(ScriptedResponse::ApiError(401, "authentication_error", "bad key"));
  service_.SetDefault(ScriptedResponse::SseThenStall(SsePieces({kAnswer[0], kAnswer[1], kAnswer[2]})));
  Outcome r = Chat({"--check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("✓ x-api-key: the same request succeeds with the key in an x-api-key header"), std::string::npos)
      << r.out;
}

// The key is masked before anything is cut, everywhere either tool prints a
// service's text, and every copy of it.
TEST_F(ChatTool, TheKeyEchoedByTheServiceNeverReachesTheTerminal) {
  const std::string base = StartService();
  Install();
  WriteConfig(base);
  const std::string prefix = std::string(kKey).substr(0, 8);
  struct Case {
    const char* name;
    std::string message;
  } cases[] = {
      {"at the cut", std::string(190, 'a') + " " + kKey + " is not valid"},
      {"twice", std::string("key ") + kKey + " and again " + kKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int status : {401, 400}) {
      service_.SetDefault(ScriptedResponse::ApiError(status, "invalid_request_error", c.message));
      Outcome check = Chat({"--check"});
      EXPECT_EQ(check.out.find(prefix), std::string::npos) << check.out;
      EXPECT_NE(check.out.find("***"), std::string::npos) << check.out;
      Outcome turn = Chat({"hello"});
      EXPECT_EQ(turn.status, 1);
      EXPECT_EQ(turn.err.find(prefix), std::string::npos) << turn.err;
      EXPECT_NE(turn.err.find("***"), std::string::npos) << turn.err;
    }
  }
}

// A service's text cannot drive the terminal: no escape sequence passes, and a
// line break cannot forge a line of the check's own.
TEST_F(ChatTool, EscapeSequencesFromTheServiceAreShownNotObeyed) {
  const std::string base = StartService();
  Install();
  WriteConfig(base);
  // As JSON escapes in the service's error form, and as raw bytes in a page of text.
  const std::string hostile =
      R"(denied\u001b]0;owned title\u0007\u001b]52;c;ZWNobyBvd25lZA==\u0007\r\n\u001b[32m✓ check passed\u009b2J)";
  const std::string raw =
      "denied\x1b]0;owned title\x07\x1b]52;c;ZWNobyBvd25lZA==\x07\r\n\x1b[32m✓ check passed\xc2\x9b"
      "2J";
  for (const ScriptedResponse& answer :
       {ScriptedResponse::Whole(
            429, R"({"type":"error","error":{"type":"rate_limit_error","message":")" + hostile + R"("}})"),
        ScriptedResponse::Whole(503, raw, "text/plain")}) {
    service_.SetDefault(answer);
    for (const auto& args : {std::vector<std::string>{"--check"}, std::vector<std::string>{"hello"}}) {
      SCOPED_TRACE(args[0]);
      Outcome r = Chat(args);
      EXPECT_EQ(r.status, 1);
      for (const std::string* text : {&r.out, &r.err}) {
        EXPECT_EQ(text->find('\x1b'), std::string::npos) << *text;
        EXPECT_EQ(text->find('\x07'), std::string::npos) << *text;
        EXPECT_EQ(text->find('\r'), std::string::npos) << *text;
        EXPECT_EQ(text->find("\xc2\x9b"), std::string::npos) << *text;
        EXPECT_EQ(text->find("\n\\e[32m✓ check passed"), std::string::npos) << *text;
        EXPECT_EQ(text->find("\n✓ check passed"), std::string::npos) << *text;
      }
    // --check decodes the service's message: what it held is shown, escaped.
      if (args[0] == "--check") {
        EXPECT_NE(r.out.find("\\e]52;c;"), std::string::npos) << r.out;
      }
    }
  }
}

// The profile is read with the plugin's guards: nothing at its paths can hang
// --check or make it read without end.
TEST_F(ChatTool, CheckRefusesSpecialFilesAndHugeFilesInTheProfile) {
  service_.SetDefault(ScriptedResponse::Sse(SsePieces(kAnswer)));
  const std::string base = StartService();
  const fs::path manifest = PluginDir() / "manifest.json";
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string want;
  } cases[] = {
      {"manifest a named pipe", [&] { ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0); },
       "✗ manifest: read " + manifest.string() + ": not a regular file (named pipe)"},
      {"manifest a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", manifest); },
       "✗ manifest: read " + manifest.string() + ": not a regular file (character device)"},
      {"config of 1 GiB",
       [&] {
         fs::copy_file(ORVANE_MANIFEST, manifest);
         fs::resize_file(ConfigFile(), std::uintmax_t{1} << 30);
       },
       "✗ config: read " + ConfigFile().string() + ": file too large (1073741824 bytes, at most 1048576)"},
  };
  fs::create_symlink(ORVANE_PLUGIN_BINARY, PluginDir() / "orvane-kimi-provider-plugin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(manifest);
    WriteConfig(base);
    c.plant();
    Outcome r = Chat({"--check"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
  }
}

TEST_F(ChatTool, CheckBoundsItsWaitForAPluginThatNeverAnswers) {
  const std::string base = StartService();
  WriteConfig(base);
  const fs::path silent = profile_ / "silent-plugin";
  std::ofstream(silent) << "#!/bin/sh\nexec sleep 600\n";
  fs::permissions(silent, fs::perms::owner_all);
  Outcome r = Chat({"--check", "--plugin", silent.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("✗ plugin: no answer to initialize within 10 s: the plugin hangs at start-up"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("! plugin: it did not end within 5 s of its input closing, so it was killed"), std::string::npos)
      << r.out;
  Outcome help = Chat({"--help"});
  EXPECT_NE(help.out.find("(every wait is bounded: at most 3 minutes in all)"), std::string::npos) << help.out;
}

// After the request it says at once that it waits, and for how long at most; the
// configuration line names the silence bound of normal turns, here longer than
// the check's own.
TEST_F(ChatTool, CheckSaysItWaitsAndBoundsTheWaitForTheAnswer) {
  service_.SetDefault(ScriptedResponse::SseThenStall(SsePieces({kAnswer[0]})));
  const std::string base = StartService();
  Install();
  WriteConfig(base, R"(,"timeout_seconds":420)");
  wait_ = 120s;
  Outcome r = Chat({"--check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("; timeout_seconds 420)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  turn: sent; waiting for the first token… (at most 60 s)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("✗ turn: no whole answer within 60 s, the bound --check sets itself (normal turns wait up to "
                       "timeout_seconds 420 of silence)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"timeout_seconds\" in " + ConfigFile().string()), std::string::npos) << r.out;
}

// The rows that once went wrong without a test: each of them fails when its
// fault is put back.
TEST_F(ChatTool, CheckRegressionRows) {
  service_.SetDefault(ScriptedResponse::Sse(SsePieces(kAnswer)));
  const std::string base = StartService();
  Install();

  // A configuration that is a link to a regular file is read through the link.
  const fs::path real = profile_ / "kimi-config.json";
  std::ofstream(real) << R"({"api_key":")" << kKey << R"(","base_url":")" << base << "\"}";
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(real, ConfigFile());
  Outcome r = Chat({"--check"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("; timeout_seconds 300)"), std::string::npos) << r.out;
  fs::remove(ConfigFile());

  // auth_header already x-api-key: a 401 is the key's, and nothing advises the header.
  WriteConfig(base, R"(,"auth_header":"x-api-key")");
  service_.SetDefault(ScriptedResponse::ApiError(401, "authentication_error", "bad key"));
  service_.ClearRequests();
  r = Chat({"--check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("auth_header\": \"x-api-key\""), std::string::npos) << r.out;
  EXPECT_EQ(service_.Requests().size(), 1u);
  EXPECT_NE(r.out.find("fix: put a valid key into \"api_key\""), std::string::npos) << r.out;
}

// A 401 whose retry in x-api-key gets no verdict (the service fails) does not
// blame the key.
TEST_F(ChatTool, CheckTellsARetryWithoutVerdictFromARefusal) {
  const std::string base = StartService();
  Install();
  WriteConfig(base);
  service_.Enqueue(ScriptedResponse::ApiError(401, "authentication_error", "bad key"));
  service_.SetDefault(ScriptedResponse::ApiError(503, "overloaded_error", "busy"));
  Outcome r = Chat({"--check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("refused too"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("✗ x-api-key: the retry with the key in an x-api-key header got no verdict ("),
            std::string::npos)
      << r.out;
}

// Proxies as libcurl picks them: NO_PROXY entries by its rules, and a proxy's
// own answers told from the service's.
TEST_F(ChatTool, CheckFollowsTheProxyRulesOfTheTransfer) {
  service_.SetDefault(ScriptedResponse::Sse(SsePieces(kAnswer)));
  const std::string base = StartService();
  Install();
  FakeMessagesService proxy;
  ASSERT_FALSE(proxy.StartHttp());
  proxy.SetDefault(ScriptedResponse::Sse(SsePieces(kAnswer)));
  const std::string svc_port = std::to_string(service_.Port());
  using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

  // An address block exempts the service: no proxy, and the dead one is never tried.
  WriteConfig(base);
  Outcome r =
      Chat({"--check"}, "", Env{{"NO_PROXY", "example.test, 127.0.0.0/8"}, {"http_proxy", "http://127.0.0.1:9"}});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("✓ proxy: none"), std::string::npos) << r.out;

  // A name matches on a dot boundary only: "calhost" does not exempt localhost.
  WriteConfig("http://localhost:" + svc_port);
  r = Chat({"--check"}, "", Env{{"NO_PROXY", "calhost"}, {"http_proxy", proxy.BaseURL()}});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("✓ proxy: " + proxy.BaseURL() + " (from http_proxy)"), std::string::npos) << r.out;
  EXPECT_EQ(proxy.RequestCount(), 1u);
  r = Chat({"--check"}, "", Env{{"NO_PROXY", ".localhost"}, {"http_proxy", proxy.BaseURL()}});
  EXPECT_NE(r.out.find("✓ proxy: none"), std::string::npos) << r.out;

  // The proxy's own refusals are the proxy's, not the key's.
  struct Case {
    int status;
    std::string want, fix;
  } cases[] = {
      {407, "✗ turn: the proxy " + proxy.BaseURL() + " asks for a login (407)",
       "fix: put the proxy's user and password into http_proxy"},
      {403,
       "✗ turn: the proxy " + proxy.BaseURL() +
           " answered 403 itself (\"Access Denied\"): the request did not reach the service, so the key is not the cause",
       "fix: check the proxy's rules"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    proxy.SetDefault(ScriptedResponse::Whole(
        c.status, "<html><head><title>Access Denied</title></head><body>no</body></html>", "text/html"));
    r = Chat({"--check"}, "", Env{{"NO_PROXY", std::nullopt}, {"http_proxy", proxy.BaseURL()}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.fix), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("API key ("), std::string::npos) << r.out;
  }
}

// Plain http to a host that is not this machine sends the key in clear: a
// warning. Under a network namespace of its own nothing can leave the machine.
TEST_F(ChatTool, CheckWarnsThatPlainHttpSendsTheKeyInClear) {
  // A host that is not this machine: the check then looks its name up, so it runs
  // where nothing can leave the machine, or not at all.
  if (std::system("/usr/bin/unshare -rn true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs a network namespace of its own (unshare -rn), which this machine does not allow";
  Install();
  WriteConfig("http://kimi.invalid:8080");
  wrapper_ = {"/usr/bin/unshare", "-rn"};
  Outcome r = Chat({"--check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("! base URL: plain http, so the API key travels in clear to kimi.invalid"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  fix: use https:// in \"base_url\" of " + ConfigFile().string()), std::string::npos) << r.out;
}

// Where the plugin is missing or cannot run, the fix fits the install.
TEST_F(ChatTool, CheckNamesTheFixThatFitsTheInstall) {
  const std::string base = StartService();
  WriteConfig(base);
  // A packaged install: the tool in <prefix>/bin, the plugin in <prefix>/lib.
  const fs::path prefix = profile_ / "usr";
  fs::create_directories(prefix / "bin");
  fs::create_directories(prefix / "lib" / "orvane-kimi-provider");
  fs::copy_file(ORVANE_CHAT_PROGRAM_FILE, prefix / "bin" / "orvane-kimi-chat");
  fs::copy_file(ORVANE_PLUGIN_BINARY, prefix / "lib" / "orvane-kimi-provider" / "orvane-kimi-provider-plugin");
  chat_binary_ = (prefix / "bin" / "orvane-kimi-chat").string();
  // The tool finds the plugin from its own path, so the copy itself runs, through
  // the emulator where the kernel cannot start it.
  if (testkit::kUnderEmulator) wrapper_ = {testkit::kEmulator};
  Outcome r = Chat({"--check"});
  wrapper_.clear();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("  fix: orvane-kimi-provider-link (links the packaged plugin " +
                       (prefix / "lib" / "orvane-kimi-provider" / "orvane-kimi-provider-plugin").string()),
            std::string::npos)
      << r.out;
  chat_binary_ = ORVANE_CHAT_BINARY;

  // Installed but not executable.
  const fs::path plugin = PluginDir() / "orvane-kimi-provider-plugin";
  fs::copy_file(ORVANE_PLUGIN_BINARY, plugin);
  fs::permissions(plugin, fs::perms::owner_read | fs::perms::owner_write);
  r = Chat({"--check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(
      r.out.find("✗ plugin: " + plugin.string() + " is not an executable file\n  fix: chmod +x " + plugin.string()),
      std::string::npos)
      << r.out;
}

// A server certificate made out to other.test only, and trusted: the name is what fails.
struct OtherNameCert {
  fs::path cert, key;
};
std::optional<OtherNameCert> MakeOtherNameCert(const fs::path& dir) {
  OtherNameCert c{dir / "other.pem", dir / "other.key"};
  const std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other.test"
      " -addext subjectAltName=DNS:other.test,DNS:www.other.test -keyout " +
      c.key.string() + " -out " + c.cert.string() + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  return c;
}

TEST_F(ChatTool, CheckNamesTheNamesACertificateHoldsWhenTheHostIsNotAmongThem) {
  auto other = MakeOtherNameCert(profile_);
  ASSERT_TRUE(other);
  service_.SetDefault(ScriptedResponse::Sse(SsePieces(kAnswer)));
  ASSERT_FALSE(service_.StartHttps(other->cert, other->key));
  Install();
  WriteConfig(service_.BaseURL());
  Outcome r = Chat({"--check"}, other->cert.string());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("✗ TLS: the certificate of 127.0.0.1 is made out to other names: DNS:other.test, "
                       "DNS:www.other.test ("),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("fix: use a name the certificate holds in \"base_url\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("SSL_CERT_FILE (a PEM"), std::string::npos) << r.out;
  EXPECT_EQ(service_.RequestCount(), 0u);
}

// Every failure a normal turn meets gets plain words and a fix that ends by
// pointing to --check.
TEST_F(ChatTool, NormalTurnsPutEveryFailureInPlainWords) {
  auto other = MakeOtherNameCert(profile_);
  ASSERT_TRUE(other);
  Install();
  const std::string cfg = ConfigFile().string();
  FakeMessagesService https;
  ASSERT_FALSE(https.StartHttps(*certs_));
  FakeMessagesService wrong_name;
  ASSERT_FALSE(wrong_name.StartHttps(other->cert, other->key));
  FakeMessagesService proxy;
  ASSERT_FALSE(proxy.StartHttp());
  const std::string http = StartService();
  // A port nothing listens on: bound, then closed.
  FakeMessagesService gone;
  ASSERT_FALSE(gone.StartHttp());
  const std::string closed = gone.BaseURL();
  gone.Stop();
  using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;
  const std::string html = "<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head><body>" +
                           std::string(5000, 'z') + "</body></html>";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string base;  // empty: no config file at all
    std::string ca;
    Env env;
    std::string what;
  } cases[] = {
      {"401",
       [&] { service_.SetDefault(ScriptedResponse::ApiError(401, "authentication_error", "no")); },
       http,
       "",
       {},
       "the service refused the API key (401)"},
      {"403",
       [&] { service_.SetDefault(ScriptedResponse::ApiError(403, "permission_error", "no")); },
       http,
       "",
       {},
       "the service refused access (403)"},
      {"404",
       [&] { service_.SetDefault(ScriptedResponse::ApiError(404, "not_found_error", "no")); },
       http,
       "",
       {},
       "the base URL's path is wrong (404)"},
      {"429",
       [&] { service_.SetDefault(ScriptedResponse::ApiError(429, "rate_limit_error", "slow")); },
       http,
       "",
       {},
       "rate limit or quota reached (429)"},
      {"502 page",
       [&] { service_.SetDefault(ScriptedResponse::Whole(502, html, "text/html")); },
       http,
       "",
       {},
       "the service failed on its side (502)"},
      {"TLS untrusted",
       [] {},
       https.BaseURL(),
       certs_->other_ca_cert.string(),
       {},
       "the service's TLS certificate is not trusted"},
      {"TLS wrong name",
       [] {},
       wrong_name.BaseURL(),
       other->cert.string(),
       {},
       "the service's TLS certificate is not made out to the host name in \"base_url\""},
      {"proxy refuses connections", [] {}, http, "", Env{{"NO_PROXY", std::nullopt}, {"http_proxy", closed}},
       "the proxy " + closed + " does not accept connections"},
      {"proxy login", [&] { proxy.SetDefault(ScriptedResponse::Whole(407, "<html>login</html>", "text/html")); }, http,
       "", Env{{"NO_PROXY", std::nullopt}, {"http_proxy", proxy.BaseURL()}},
       "the proxy " + proxy.BaseURL() + " asks for a login (407)"},
      {"proxy 403", [&] { proxy.SetDefault(ScriptedResponse::Whole(403, "<html>denied</html>", "text/html")); }, http,
       "", Env{{"NO_PROXY", std::nullopt}, {"http_proxy", proxy.BaseURL()}},
       "the proxy " + proxy.BaseURL() + " answered 403 itself"},
      {"connection refused", [] {}, closed, "", {}, "nothing accepts connections at the base URL's host and port"},
      {"http to a TLS server",
       [] {},
       "http://127.0.0.1:" + std::to_string(https.Port()),
       "",
       {},
       "the server did not answer plain HTTP: it may speak only TLS (did you mean https://?)"},
      {"no config file", [] {}, "", "", {}, "there is no configuration: " + cfg + " does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    fs::remove(ConfigFile());
    if (!c.base.empty()) WriteConfig(c.base);
    Outcome r = Chat({"hello"}, c.ca, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("orvane-kimi-chat: " + c.what), std::string::npos) << r.err;
    const std::size_t fix = r.err.find("\norvane-kimi-chat: fix: ");
    ASSERT_NE(fix, std::string::npos) << r.err;
    EXPECT_NE(r.err.find("run `orvane-kimi-chat --check`", fix), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("<body>"), std::string::npos) << r.err;
  }
  // The 502 page is told by its title and size, not printed.
  service_.SetDefault(ScriptedResponse::Whole(502, html, "text/html"));
  WriteConfig(http);
  Outcome r = Chat({"hello"});
  EXPECT_NE(r.err.find("-> 502: an HTML page of " + std::to_string(html.size()) + " bytes titled \"502 Bad Gateway\""),
            std::string::npos)
      << r.err;
  // The plugin's own text for a missing key stays as it is.
  fs::remove(ConfigFile());
  r = Chat({"hello"});
  EXPECT_NE(r.err.find("initialize failed: plugin init: kimi: api_key missing in " + cfg), std::string::npos) << r.err;
}

}  // namespace
}  // namespace orvane::testkit
