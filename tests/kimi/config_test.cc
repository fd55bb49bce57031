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
#include <vector>

#include "anthropic-compat-client/anthropic/curl_api.h"
#include "anthropic-compat-client/anthropic/http_stream.h"
#include "kimi-provider/cmd/orvane-kimi-provider-plugin/provider.h"
#include "testing/log_sink.h"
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

      // Wrong types and malformed documents: the member and the type wanted, or the
      // place, behind "parse" (more in the table of texts below).
      {"key of the wrong type", File(R"({"api_key":5})"), std::nullopt,
       "parse {path}: api_key: want a string, got the number 5"},
      {"base URL of the wrong type", File(R"({"api_key":"sk-1","base_url":["http://x"]})"), std::nullopt,
       "parse {path}: base_url: want a string, got an array"},
      {"user agent of the wrong type", File(R"({"api_key":"sk-1","user_agent":true})"), std::nullopt,
       "parse {path}: user_agent: want a string, got true"},
      {"token limit as a string", File(R"({"api_key":"sk-1","max_tokens_default":"1000"})"), std::nullopt,
       "parse {path}: max_tokens_default: want a whole number, got a string"},
      {"token limit as a fraction", File(R"({"api_key":"sk-1","max_tokens_default":1.5})"), std::nullopt,
       "parse {path}: max_tokens_default: want a whole number, got the number 1.5"},
      {"not an object", File(R"(["sk-1"])"), std::nullopt, "parse {path}: want an object at the top, got an array"},
      {"cut short", File(R"({"api_key":"sk-1")"), std::nullopt,
       "parse {path}: line 1, column 18: unexpected end of JSON input\n"
       R"(  {"api_key":"***")"
       "\n                  ^"},
      {"trailing data", File(R"({"api_key":"sk-1"} {})"), std::nullopt,
       "parse {path}: line 1, column 20: invalid character '{' after top-level value\n"
       R"(  {"api_key":"***"} {})"
       "\n                    ^"},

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

// The texts a person reads for a file that does not decode: a syntax error names
// the line and column and shows the line with a caret under the column; a member
// of the wrong type names the member and what it must be.
TEST_F(KimiConfig, ErrorTextsNameThePlaceAndTheMember) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // after "parse {path}: "
  };
  const std::string a100(100, 'a');
  const Case cases[] = {
      // Syntax: where, the scanner's words, the line, the caret.
      {"a colon missing on the third line", "{\n  \"api_key\": \"sk-1\",\n  \"base_url\" \"http://127.0.0.1:9\"\n}\n",
       "line 3, column 14: invalid character '\"' after object key\n"
       "    \"base_url\" \"http://127.0.0.1:9\"\n"
       "               ^"},
      {"a comma missing between lines", "{\n  \"api_key\": \"sk-1\"\n  \"base_url\": \"http://127.0.0.1:9\"\n}",
       "line 3, column 3: invalid character '\"' after object key:value pair\n"
       "    \"base_url\": \"http://127.0.0.1:9\"\n"
       "    ^"},
      {"a comma before the closing brace", "{\n  \"api_key\": \"sk-1\",\n}\n",
       "line 3, column 1: invalid character '}' looking for beginning of object key string\n"
       "  }\n"
       "  ^"},
      {"cut short after several lines: the last line with content",
       "{\n  \"api_key\": \"sk-1\",\n  \"base_url\": \"http://127.0.0.1:9\"\n\n\n",
       "line 3, column 35: unexpected end of JSON input\n"
       "    \"base_url\": \"http://127.0.0.1:9\"\n"
       "                                    ^"},
      {"only white space", " \n ", "line 1, column 1: unexpected end of JSON input\n   \n  ^"},
      {"a comment", "{\"api_key\": \"sk-1\", // mine\n}",
       "line 1, column 21: invalid character '/' looking for beginning of object key string\n"
       "  {\"api_key\": \"***\", // mine\n"
       "                     ^"},
      {"a number cut at its point", "{\"api_key\": \"sk-1\",\n\"max_tokens_default\": 1.}",
       "line 2, column 25: invalid character '}' after decimal point in numeric literal\n"
       "  \"max_tokens_default\": 1.}\n"
       "                          ^"},
      {"CRLF line ends are not shown", "{\r\n  \"api_key\": \"sk-1\",\r\n}\r\n",
       "line 3, column 1: invalid character '}' looking for beginning of object key string\n"
       "  }\n"
       "  ^"},
      // Control characters and bytes that are not UTF-8 are shown escaped; a
      // character takes one column, the caret stands under its escape.
      {"a raw tab in a string", "{\"api_key\": \"sk-1\", \"user_agent\": \"a\tb\"}",
       "line 1, column 37: invalid character '\\t' in string literal\n"
       "  {\"api_key\": \"***\", \"user_agent\": \"a\\tb\"}\n"
       "                                     ^"},
      {"a terminal escape in a string", "{\"user_agent\": \"\x1b[31m\"}",
       "line 1, column 17: invalid character '\\x1b' in string literal\n"
       "  {\"user_agent\": \"\\x1b[31m\"}\n"
       "                  ^"},
      {"a multi-byte character and a stray byte before the place", "{\"user_agent\": \"\xc3\xa9\xff\", x}",
       "line 1, column 22: invalid character 'x' looking for beginning of object key string\n"
       "  {\"user_agent\": \"\xc3\xa9\\xff\", x}\n"
       "                          ^"},
      // The key's value never reaches the text, in double or single quotes, closed
      // or not.
      {"the key on the line is masked", "{\"api_key\": \"sk-secret-1\" \"base_url\": 1}",
       "line 1, column 27: invalid character '\"' after object key:value pair\n"
       "  {\"api_key\": \"***\" \"base_url\": 1}\n"
       "                    ^"},
      {"in single quotes", "{'api_key': 'sk-secret-1'}",
       "line 1, column 2: invalid character '\\'' looking for beginning of object key string\n"
       "  {'api_key': '***'}\n"
       "   ^"},
      {"cut short inside the key", "{\"API_KEY\" : \"sk-secret-1",
       "line 1, column 26: unexpected end of JSON input\n"
       "  {\"API_KEY\" : \"***\n"
       "                   ^"},
      // A long line is cut around the column, "..." where it is cut.
      {"a long line, the place in its middle",
       "{\"api_key\":\"sk-1\",\"user_agent\":\"" + a100 + "\" \"x\":1," + a100 + "}",
       "line 1, column 135: invalid character '\"' after object key:value pair\n"
       "  ..." +
           std::string(34, 'a') + "\" \"x\":1," + std::string(30, 'a') +
           "...\n"
           "                                         ^"},
      {"a long line, the place near its start", "{\"api_key\" \"" + a100 + "\"}",
       "line 1, column 12: invalid character '\"' after object key\n"
       "  {\"api_key\" \"" +
           std::string(60, 'a') +
           "...\n"
           "             ^"},
      {"a long line cut short", "{\"user_agent\":\"" + a100 + "\"",
       "line 1, column 117: unexpected end of JSON input\n"
       "  ..." +
           std::string(71, 'a') +
           "\"\n"
           "                                                                             ^"},

      // Types: the member, as the file's settings name it, and what it must be.
      {"a key that is no string", R"({"api_key":false})", "api_key: want a string, got false"},
      {"named in another case", R"({"API_KEY":5})", "api_key: want a string, got the number 5"},
      {"an auth header that is an object", R"({"api_key":"sk-1","auth_header":{}})",
       "auth_header: want a string, got an object"},
      {"a token limit with an exponent", R"({"api_key":"sk-1","max_tokens_default":1e3})",
       "max_tokens_default: want a whole number, got the number 1e3"},
      {"a token limit out of range", R"({"api_key":"sk-1","max_tokens_default":99999999999999999999})",
       "max_tokens_default: want a whole number, got the number 99999999999999999999, which is out of range"},
      {"a long number is cut", R"({"max_tokens_default":-)" + std::string(60, '9') + "}",
       "max_tokens_default: want a whole number, got the number -" + std::string(39, '9') +
           "..., which is out of range"},
      {"the first wrong member is named", R"({"base_url":1,"user_agent":2})",
       "base_url: want a string, got the number 1"},
      {"a string at the top", R"("sk-1")", "want an object at the top, got a string"},
      {"a number at the top", "5", "want an object at the top, got the number 5"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / std::to_string(n++) / "config.json";
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << c.text;
    auto got = LoadConfig(path.string());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "parse " + path.string() + ": " + c.error);
    EXPECT_EQ(got.error().Message().find("sk-secret"), std::string::npos);
  }
}

// The members no setting reads: each named once with the setting nearest to it,
// after folding case and "-" into "_", and no suggestion when none is near.
TEST(KimiConfigUnknownMembers, NamesEachWithTheNearestSetting) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"a dash for the underscore",
       R"({"api_key":"sk-1","base-url":"http://127.0.0.1:9"})",
       {R"(unknown member "base-url" ignored (did you mean "base_url"?))"}},
      {"the underscore left out",
       R"({"baseurl":"x"})",
       {R"(unknown member "baseurl" ignored (did you mean "base_url"?))"}},
      {"the key with a dash",
       R"({"api-key":"sk-1"})",
       {R"(unknown member "api-key" ignored (did you mean "api_key"?))"}},
      {"case and dashes folded",
       R"({"User-Agent":"x","MAX-TOKENS-DEFAULT":1})",
       {R"(unknown member "User-Agent" ignored (did you mean "user_agent"?))",
        R"(unknown member "MAX-TOKENS-DEFAULT" ignored (did you mean "max_tokens_default"?))"}},
      {"two letters off",
       R"({"auth_haeder":"x-api-key","max_token_defaults":5})",
       {R"(unknown member "auth_haeder" ignored (did you mean "auth_header"?))",
        R"(unknown member "max_token_defaults" ignored (did you mean "max_tokens_default"?))"}},
      {"nothing near",
       R"({"model":"x","key":"sk-1"})",
       {R"(unknown member "model" ignored)", R"(unknown member "key" ignored)"}},
      {"each name once, in the file's order",
       R"({"b":1,"a":2,"b":3})",
       {R"(unknown member "b" ignored)", R"(unknown member "a" ignored)"}},
      // Named as decoding reads them: a byte that is no UTF-8 is U+FFFD.
      {"hostile bytes stay visible",
       "{\"\\u001b[2Jbase_url\\u202e\":1,\"x\xff\":2}",
       {R"(unknown member "\x1b[2Jbase_url\u202e" ignored)", "unknown member \"x\xef\xbf\xbd\" ignored"}},
      {"the settings in any case are known", R"({"API_KEY":"sk-1","Base_URL":"x","user_agent":"u"})", {}},
      {"members inside a value are not the file's", R"({"api_key":"sk-1","base_url":{"x":1}})", {}},
      {"a text that does not parse has none", R"({"base-url":"x")", {}},
      {"nor one whose top is no object", R"([{"base-url":"x"}])", {}},
      {"nor an empty one", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const UnknownMember& m : UnknownConfigMembers(c.text)) got.push_back(UnknownMemberText(m));
    EXPECT_EQ(got, c.warnings);
  }
}

using testkit::LogSink;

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

// An unknown member does not fail the file; Init names it to the host in one
// warn line per member before the info line, and also when the file then fails
// for a key that is not where it is looked for.
TEST_F(KimiConfig, InitWarnsOfUnknownMembersThroughTheHostLog) {
  const fs::path path = dir_ / "plugins" / "orvane-kimi-provider" / "config.json";
  fs::create_directories(path.parent_path());
  std::ofstream(path)
      << R"({"api_key":"sk-secret","base_url":"http://127.0.0.1:9","base-url":"http://127.0.0.1:1","model":"k2"})";
  ScopedEnv env{{"ORVANE_PROFILE_ROOT", dir_.c_str()}};
  {
    kimiPlugin p;
    auto host = std::make_shared<LogSink>();
    ASSERT_FALSE(p.Init(Context::Background(), host));
    (void)anthropic::LoadCurl();
    ASSERT_EQ(host->lines.size(), 3u);
    EXPECT_EQ(host->lines[0], "warn kimi: config " + path.string() +
                                  R"(: unknown member "base-url" ignored (did you mean "base_url"?) null)");
    EXPECT_EQ(host->lines[1], "warn kimi: config " + path.string() + R"(: unknown member "model" ignored null)");
    EXPECT_EQ(host->lines[2].rfind("info kimi provider initialized ", 0), 0u) << host->lines[2];
    // Ignored otherwise.
    ASSERT_NE(p.Initialized(), nullptr);
    EXPECT_EQ(p.Initialized()->cli->BaseURL, "http://127.0.0.1:9");
  }
  std::ofstream(path) << R"({"api-key":"sk-secret","base_url":"http://127.0.0.1:9"})";
  kimiPlugin p;
  auto host = std::make_shared<LogSink>();
  Error err = p.Init(Context::Background(), host);
  EXPECT_EQ(err.Message(), "kimi: api_key missing in " + path.string());
  EXPECT_EQ(host->lines,
            std::vector<std::string>{"warn kimi: config " + path.string() +
                                     R"(: unknown member "api-key" ignored (did you mean "api_key"?) null)"});
  EXPECT_EQ(p.Initialized(), nullptr);
}

// A file that is mostly something else gets a few warn lines and a count.
TEST_F(KimiConfig, InitNamesAFewUnknownMembersAndCountsTheRest) {
  const fs::path path = dir_ / "plugins" / "orvane-kimi-provider" / "config.json";
  fs::create_directories(path.parent_path());
  std::string text = R"({"api_key":"sk-1","base_url":"http://127.0.0.1:9")";
  const std::size_t members = kMaxUnknownWarnings + 3;
  for (std::size_t i = 0; i < members; ++i) text += ",\"m" + std::to_string(i) + "\":1";
  std::ofstream(path) << text << "}";
  ScopedEnv env{{"ORVANE_PROFILE_ROOT", dir_.c_str()}};
  kimiPlugin p;
  auto host = std::make_shared<LogSink>();
  ASSERT_FALSE(p.Init(Context::Background(), host));
  (void)anthropic::LoadCurl();
  ASSERT_EQ(host->lines.size(), kMaxUnknownWarnings + 2);
  EXPECT_EQ(host->lines[0], "warn kimi: config " + path.string() + R"(: unknown member "m0" ignored null)");
  EXPECT_EQ(host->lines[kMaxUnknownWarnings - 1], "warn kimi: config " + path.string() + ": unknown member \"m" +
                                                      std::to_string(kMaxUnknownWarnings - 1) + "\" ignored null");
  EXPECT_EQ(host->lines[kMaxUnknownWarnings],
            "warn kimi: config " + path.string() + ": 3 more unknown members ignored null");
  EXPECT_EQ(host->lines.back().rfind("info kimi provider initialized ", 0), 0u) << host->lines.back();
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
