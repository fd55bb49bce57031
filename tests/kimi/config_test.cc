// Loading the configuration file: every member, the defaults, and each way the
// file can fail, with the exact texts that reach the host.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "anthropic-compat-client/anthropic/curl_api.h"
#include "anthropic-compat-client/anthropic/http_stream.h"
#include "kimi-provider/cmd/orvane-kimi-provider-plugin/provider.h"
#include "testing/test_certs.h"
#include "tests/kimi/scoped_env.h"

namespace orvane::kimi {
namespace {

namespace fs = std::filesystem;

// "{path}" in `text` replaced by `path`.
std::string WithPath(std::string text, const std::string& path) {
  for (std::size_t at; (at = text.find("{path}")) != std::string::npos;) text.replace(at, 6, path);
  return text;
}

class KimiConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = testkit::MakeTempDir("kimi-config");
    ASSERT_TRUE(d.has_value());
    dir_ = *d;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
};

// What a row puts at the path: the content of a regular file, or a setup of its own.
struct FileSetup {
  std::optional<std::string> content;             // nullopt with no make: nothing at the path
  std::function<void(const fs::path&)> make = {};  // makes something else there
};

FileSetup File(std::string content) { return {std::move(content)}; }
const FileSetup kMissing{};

// A valid configuration of exactly `size` bytes.
std::string Padded(std::size_t size) {
  std::string head = R"({"api_key":"sk-1","pad":")", tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

HostConfig Cfg(std::string key, std::string base = kDefaultBaseURL, std::string agent = kDefaultUserAgent,
               std::int64_t max_tokens = kDefaultMaxTokens, std::string auth_header = "",
               std::int64_t timeout_seconds = kDefaultTimeoutSeconds) {
  HostConfig c;
  c.APIKey = std::move(key);
  c.BaseURL = std::move(base);
  c.UserAgent = std::move(agent);
  c.MaxTokensDefault = max_tokens;
  c.AuthHeader = std::move(auth_header);
  c.TimeoutSeconds = timeout_seconds;
  return c;
}

HostConfig WithTimeout(std::int64_t seconds) {
  return Cfg("sk-1", kDefaultBaseURL, kDefaultUserAgent, kDefaultMaxTokens, "", seconds);
}

// The text for a timeout_seconds shown as `shown`.
std::string BadTimeout(std::string_view shown) {
  return "kimi: timeout_seconds " + std::string(shown) + " in {path} is not a whole number of seconds from 1 to 86400";
}

TEST_F(KimiConfig, LoadsMembersDefaultsAndFailures) {
  struct Case {
    const char* name;
    FileSetup file;
    std::optional<HostConfig> want;  // else the error below
    std::string error = "";
  };
  const Case cases[] = {
      // Without a key nothing else matters, and a missing file is no read error.
      {"missing file", kMissing, std::nullopt, "kimi: api_key missing in {path}"},
      {"empty file", File(""), std::nullopt, "kimi: api_key missing in {path}"},
      {"empty object", File("{}"), std::nullopt, "kimi: api_key missing in {path}"},
      {"null document", File("null"), std::nullopt, "kimi: api_key missing in {path}"},
      {"empty key", File(R"({"api_key":"","base_url":"http://127.0.0.1:9"})"), std::nullopt,
       "kimi: api_key missing in {path}"},
      {"null key", File(R"({"api_key":null})"), std::nullopt, "kimi: api_key missing in {path}"},

      {"key only: every default", File(R"({"api_key":"sk-1"})"), Cfg("sk-1")},
      {"every member",
       File(R"({"api_key":"sk-1","base_url":"http://127.0.0.1:9/v","user_agent":"ua/2",)"
            R"("max_tokens_default":1000})"),
       Cfg("sk-1", "http://127.0.0.1:9/v", "ua/2", 1000)},
      {"empty strings take the defaults", File(R"({"api_key":"sk-1","base_url":"","user_agent":""})"), Cfg("sk-1")},
      {"nulls leave the defaults",
       File(R"({"api_key":"sk-1","base_url":null,"user_agent":null,)"
            R"("max_tokens_default":null})"),
       Cfg("sk-1")},
      {"trailing slashes are kept here", File(R"({"api_key":"sk-1","base_url":"http://127.0.0.1:9/x//"})"),
       Cfg("sk-1", "http://127.0.0.1:9/x//")},
      {"max_tokens_default 0", File(R"({"api_key":"sk-1","max_tokens_default":0})"), Cfg("sk-1")},
      {"max_tokens_default negative", File(R"({"api_key":"sk-1","max_tokens_default":-5})"), Cfg("sk-1")},
      {"max_tokens_default 1", File(R"({"api_key":"sk-1","max_tokens_default":1})"),
       Cfg("sk-1", kDefaultBaseURL, kDefaultUserAgent, 1)},
      {"keys matched without regard to case", File(R"({"API_KEY":"sk-1","Max_Tokens_Default":7})"),
       Cfg("sk-1", kDefaultBaseURL, kDefaultUserAgent, 7)},
      {"key in x-api-key", File(R"({"api_key":"sk-1","auth_header":"x-api-key"})"),
       Cfg("sk-1", kDefaultBaseURL, kDefaultUserAgent, kDefaultMaxTokens, "x-api-key")},
      {"key in Authorization, named", File(R"({"api_key":"sk-1","auth_header":"authorization"})"),
       Cfg("sk-1", kDefaultBaseURL, kDefaultUserAgent, kDefaultMaxTokens, "authorization")},
      {"another auth_header", File(R"({"api_key":"sk-1","auth_header":"X-Api-Key"})"), std::nullopt,
       R"(kimi: auth_header "X-Api-Key" in {path} is not "authorization" or "x-api-key")"},
      {"timeout_seconds 1", File(R"({"api_key":"sk-1","timeout_seconds":1})"), WithTimeout(1)},
      {"timeout_seconds at the upper bound", File(R"({"api_key":"sk-1","timeout_seconds":86400})"),
       WithTimeout(86400)},
      {"timeout_seconds null", File(R"({"api_key":"sk-1","timeout_seconds":null})"), Cfg("sk-1")},
      {"timeout_seconds matched without regard to case", File(R"({"api_key":"sk-1","Timeout_Seconds":42})"),
       WithTimeout(42)},
      {"timeout_seconds 0", File(R"({"api_key":"sk-1","timeout_seconds":0})"), std::nullopt, BadTimeout("0")},
      {"timeout_seconds negative", File(R"({"api_key":"sk-1","timeout_seconds":-30})"), std::nullopt,
       BadTimeout("-30")},
      {"timeout_seconds over a day", File(R"({"api_key":"sk-1","timeout_seconds":86401})"), std::nullopt,
       BadTimeout("86401")},
      {"timeout_seconds beyond 64 bits", File(R"({"api_key":"sk-1","timeout_seconds":99999999999999999999})"),
       std::nullopt, BadTimeout("99999999999999999999")},
      {"timeout_seconds as a fraction", File(R"({"api_key":"sk-1","timeout_seconds":1.5})"), std::nullopt,
       BadTimeout("1.5")},
      {"timeout_seconds with an exponent", File(R"({"api_key":"sk-1","timeout_seconds":3e2})"), std::nullopt,
       BadTimeout("3e2")},
      {"timeout_seconds as a string", File(R"({"api_key":"sk-1","timeout_seconds":"300"})"), std::nullopt,
       BadTimeout(R"("300")")},
      {"timeout_seconds as a long array, cut short",
       File(R"({"api_key":"sk-1","timeout_seconds":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]})"), std::nullopt,
       BadTimeout("[1,2,3,4,5,6,7,8,9,10,11,12,13,1...")},
      {"unknown members ignored", File(R"({"api_key":"sk-1","model":"x","extra":{"a":[1]}})"), Cfg("sk-1")},
      {"white space around", File(" \n{\"api_key\":\"sk-1\"}\n\n"), Cfg("sk-1")},

      // Wrong types and malformed documents: the decoder's words behind "parse".
      {"key of the wrong type", File(R"({"api_key":5})"), std::nullopt,
       "parse {path}: json: cannot unmarshal number 5 into field api_key of type string"},
      {"base URL of the wrong type", File(R"({"api_key":"sk-1","base_url":["http://x"]})"), std::nullopt,
       "parse {path}: json: cannot unmarshal array into field base_url of type string"},
      {"user agent of the wrong type", File(R"({"api_key":"sk-1","user_agent":true})"), std::nullopt,
       "parse {path}: json: cannot unmarshal bool into field user_agent of type string"},
      {"token limit as a string", File(R"({"api_key":"sk-1","max_tokens_default":"1000"})"), std::nullopt,
       "parse {path}: json: cannot unmarshal string into field max_tokens_default of type int64"},
      {"token limit as a fraction", File(R"({"api_key":"sk-1","max_tokens_default":1.5})"), std::nullopt,
       "parse {path}: json: cannot unmarshal number 1.5 into field max_tokens_default of type int64"},
      {"not an object", File(R"(["sk-1"])"), std::nullopt,
       "parse {path}: json: cannot unmarshal array into value of type object"},
      {"cut short", File(R"({"api_key":"sk-1")"), std::nullopt, "parse {path}: unexpected end of JSON input"},
      {"trailing data", File(R"({"api_key":"sk-1"} {})"), std::nullopt,
       "parse {path}: invalid character '{' after top-level value"},

      // Not a file to read: refused at once, without waiting or reading.
      {"a directory",
       {std::nullopt, [](const fs::path& p) { fs::create_directory(p); }},
       std::nullopt,
       "read {path}: read {path}: is a directory"},
      {"a named pipe without a writer",
       {std::nullopt, [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }},
       std::nullopt,
       "read {path}: read {path}: not a regular file (named pipe)"},
      {"a link to an endless device",
       {std::nullopt, [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
       std::nullopt,
       "read {path}: read {path}: not a regular file (character device)"},
      {"a link to a regular file",
       {std::nullopt,
        [](const fs::path& p) {
          std::ofstream(p.string() + ".real") << R"({"api_key":"sk-link"})";
          fs::create_symlink(p.string() + ".real", p);
        }},
       Cfg("sk-link")},
      {"exactly the size limit", File(Padded(kMaxConfigBytes)), Cfg("sk-1")},
      {"one byte over the limit", File(Padded(kMaxConfigBytes + 1)), std::nullopt,
       "read {path}: read {path}: file too large (1048577 bytes, at most 1048576)"},
      {"a sparse 1 GiB file",
       {std::nullopt,
        [](const fs::path& p) {
          std::ofstream(p) << "{";
          fs::resize_file(p, std::uintmax_t{1} << 30);
        }},
       std::nullopt,
       "read {path}: read {path}: file too large (1073741824 bytes, at most 1048576)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / std::to_string(n++) / "config.json";
    fs::create_directories(path.parent_path());
    if (c.file.content) std::ofstream(path, std::ios::binary) << *c.file.content;
    if (c.file.make) c.file.make(path);
    auto got = LoadConfig(path.string());
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->APIKey, c.want->APIKey);
      EXPECT_EQ(got->BaseURL, c.want->BaseURL);
      EXPECT_EQ(got->UserAgent, c.want->UserAgent);
      EXPECT_EQ(got->MaxTokensDefault, c.want->MaxTokensDefault);
      EXPECT_EQ(got->AuthHeader, c.want->AuthHeader);
      EXPECT_EQ(got->TimeoutSeconds, c.want->TimeoutSeconds);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), WithPath(c.error, path.string()));
    }
  }
}

// Keeps the log lines that Init sends.
class LogSink final : public plugin::HostAPI {
 public:
  void EmitNotification(std::string_view, json::Encodable) override {}
  void Log(std::string_view level, std::string_view msg, std::optional<json::AnyMap> attrs) override {
    lines.push_back(std::string(level) + " " + std::string(msg) + " " +
                    (attrs ? json::Marshal(*attrs).value() : std::string("null")));
  }
  std::vector<std::string> lines;
};

// Init publishes what LoadConfig gave: the log line shows the base URL as
// configured (password masked), the client uses it without trailing slashes.
TEST_F(KimiConfig, InitLogsTheConfiguredBaseAndStripsItForTheClient) {
  fs::create_directories(dir_ / "plugins" / "orvane-kimi-provider");
  std::ofstream(dir_ / "plugins" / "orvane-kimi-provider" / "config.json")
      << R"({"api_key":"sk-secret","base_url":"http://u:pw@127.0.0.1:9/x//","max_tokens_default":-1})";
  ScopedEnv env{{"ORVANE_PROFILE_ROOT", dir_.c_str()}};
  kimiPlugin p;
  auto host = std::make_shared<LogSink>();
  ASSERT_FALSE(p.Init(Context::Background(), host));
  // Init loads libcurl in the background; the test process must not end under it.
  (void)anthropic::LoadCurl();
  ASSERT_EQ(host->lines.size(), 1u);
  EXPECT_EQ(host->lines[0], R"(info kimi provider initialized {"base":"http://u:xxxxx@127.0.0.1:9/x//",)"
                            R"("max_tokens_default":8192,"models":["kimi-for-coding","kimi-code","k2p5"],)"
                            R"("user_agent":"orvane-kimi-provider/0.1.0"})");
  const kimiPlugin::State* state = p.Initialized();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->cli->BaseURL, "http://u:pw@127.0.0.1:9/x");
  EXPECT_EQ(state->cli->APIKey, "sk-secret");
  EXPECT_EQ(state->cli->UserAgent, kDefaultUserAgent);
  EXPECT_EQ(state->cfg.MaxTokensDefault, kDefaultMaxTokens);
}

// The client's HTTP timeout is the configured one, and 300 s without it.
TEST_F(KimiConfig, InitGivesTheClientTheConfiguredTimeout) {
  struct Case {
    const char* name;
    const char* config;
    std::chrono::milliseconds want;
  };
  const Case cases[] = {
      {"default", R"({"api_key":"sk-1"})", std::chrono::seconds(300)},
      {"set", R"({"api_key":"sk-1","timeout_seconds":7})", std::chrono::seconds(7)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir_ / std::to_string(n++);
    fs::create_directories(root / "plugins" / "orvane-kimi-provider");
    std::ofstream(root / "plugins" / "orvane-kimi-provider" / "config.json") << c.config;
    ScopedEnv env{{"ORVANE_PROFILE_ROOT", root.c_str()}};
    kimiPlugin p;
    ASSERT_FALSE(p.Init(Context::Background(), std::make_shared<LogSink>()));
    (void)anthropic::LoadCurl();
    const kimiPlugin::State* state = p.Initialized();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->cfg.TimeoutSeconds, c.want.count() / 1000);
    ASSERT_NE(state->cli->HTTP, nullptr);
    EXPECT_EQ(state->cli->HTTP->Options().timeout, c.want);
  }
}

// A failed Init publishes nothing: streams keep getting the not-initialised error.
TEST_F(KimiConfig, FailedInitLeavesTheProviderUninitialised) {
  ScopedEnv env{{"ORVANE_PROFILE_ROOT", dir_.c_str()}};
  kimiPlugin p;
  auto host = std::make_shared<LogSink>();
  Error err = p.Init(Context::Background(), host);
  EXPECT_EQ(err.Message(), "kimi: api_key missing in " + (dir_ / "plugins/orvane-kimi-provider/config.json").string());
  EXPECT_TRUE(host->lines.empty());
  EXPECT_EQ(p.Initialized(), nullptr);
  auto r = p.Stream(Context::Background(), "kimi-for-coding", canonical::TurnRequest{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "kimi: provider not initialized (no successful initialize)");
}

}  // namespace
}  // namespace orvane::kimi
