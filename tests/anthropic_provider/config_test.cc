// The gateway plugin's configuration: base_url required, models configurable, the
// key in x-api-key by default, its own names everywhere; and what of that stays
// the Kimi plugin's own on the same runtime.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "anthropic-compat-client/anthropic/curl_api.h"
#include "anthropic-provider/cmd/orvane-anthropic-provider-plugin/provider.h"
#include "kimi-provider/cmd/orvane-kimi-provider-plugin/provider.h"
#include "sdk/support/json.h"
#include "testing/fake_service.h"
#include "testing/log_sink.h"
#include "testing/scoped_env.h"

namespace orvane::anthropic_provider {
namespace {

namespace fs = std::filesystem;
using testkit::ScopedEnv;

using Host = testkit::LogSink;

// Each test gets its own temporary directory holding one config file under plugins/<kPluginName>/,
// the layout Init expects below ORVANE_PROFILE_ROOT. Tests that call LoadConfig pass path_
// directly, while the Init test only sets that variable, so the layout built here must match what
// the plugin looks up.
class GatewayConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = testkit::MakeTempDir("gateway-config");
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an empty
    // path_.
    ASSERT_TRUE(d.has_value());
    dir_ = *d;
    path_ = (dir_ / "plugins" / kPluginName / "config.json").string();
    // An ofstream does not create missing directories, and Write does not check its stream, so the
    // parents must exist before the first Write.
    fs::create_directories(fs::path(path_).parent_path());
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload does not throw on a filesystem error, so a failed cleanup does not
    // turn into a test failure.
    fs::remove_all(dir_, ec);
  }
  // Opening truncates the file, so a loop can write one case over the last. The stream is a
  // temporary, closed and flushed at the end of the statement, before any loader reads the file.
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

  fs::path dir_;
  std::string path_;
};

TEST_F(GatewayConfig, BaseURLIsRequiredAndModelsAreTheFilesOrTheDefault) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> models;  // when it loads
    std::string error = "";           // "{path}" stands for the file's path
  };
  // The first row writes a zero-length file. Both api_key and base_url are absent there and the
  // error names api_key, which fixes the order of the two checks. Rows with an error leave models
  // empty, since it is compared only when the load succeeds.
  const Case cases[] = {
      {"no file at all: the key is missing first", "", {}, "anthropic: api_key missing in {path}"},
      {"no base_url", R"({"api_key":"k"})", {}, "anthropic: base_url missing in {path}"},
      {"an empty base_url", R"({"api_key":"k","base_url":""})", {}, "anthropic: base_url missing in {path}"},
      {"the default model", R"({"api_key":"k","base_url":"http://127.0.0.1:9"})", {"claude-sonnet-4-5"}},
      {"an empty list takes the default",
       R"({"api_key":"k","base_url":"http://127.0.0.1:9","models":[]})",
       {"claude-sonnet-4-5"}},
      {"the file's models, in order",
       R"({"api_key":"k","base_url":"http://127.0.0.1:9","models":["b","a"]})",
       {"b", "a"}},
      {"not a list",
       R"({"api_key":"k","base_url":"http://127.0.0.1:9","models":"a"})",
       {},
       "parse {path}: models: want an array, got a string"},
      {"not a list of strings",
       R"({"api_key":"k","base_url":"http://127.0.0.1:9","models":["a",2]})",
       {},
       "parse {path}: models: want a string, got the number 2"},
      {"an empty name",
       R"({"api_key":"k","base_url":"http://127.0.0.1:9","models":["a",""]})",
       {},
       "anthropic: models in {path} holds an empty name"},
      {"a bad auth_header names this plugin",
       R"({"api_key":"k","base_url":"http://127.0.0.1:9","auth_header":"bearer"})",
       {},
       R"(anthropic: auth_header "bearer" in {path} is not "authorization" or "x-api-key")"},
      {"a bad timeout names this plugin",
       R"({"api_key":"k","base_url":"http://127.0.0.1:9","timeout_seconds":0})",
       {},
       "anthropic: timeout_seconds 0 in {path} is not a whole number of seconds from 1 to 86400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.text);
    auto cfg = compat::LoadConfig(kSpec, path_);
    if (c.error.empty()) {
      ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
      EXPECT_EQ(cfg->Models, c.models);
      EXPECT_EQ(cfg->BaseURL, "http://127.0.0.1:9");
      EXPECT_EQ(cfg->UserAgent, "orvane-anthropic-provider/0.1.0");
      continue;
    }
    ASSERT_FALSE(cfg.has_value());
    std::string want = c.error;
    // The 6 is the length of "{path}". Each expected error has to hold the placeholder: without it
    // find returns npos and replace throws out_of_range. Only the first one is replaced.
    want.replace(want.find("{path}"), 6, path_);
    EXPECT_EQ(cfg.error().Message(), want);
  }
}

// "models" is a setting of this plugin only: Kimi's file warns of it as of any
// member it does not read, and does not fail on a value of any type there.
TEST_F(GatewayConfig, ModelsIsAMemberOfThisPluginOnly) {
  // The value 7 would be a type fault for this plugin's loader, yet UnknownConfigMembers reports
  // names only, so the gateway's list holds just the misspelt "modles".
  const std::string text = R"({"api_key":"k","base_url":"http://127.0.0.1:9","models":7,"modles":["a"]})";
  auto names = [](const std::vector<compat::UnknownMember>& unknown) {
    std::vector<std::string> out;
    for (const auto& m : unknown) out.push_back(compat::UnknownMemberText(m));
    return out;
  };
  EXPECT_EQ(names(compat::UnknownConfigMembers(kSpec, text)),
            std::vector<std::string>{R"(unknown member "modles" ignored (did you mean "models"?))"});
  // Kimi gives no "did you mean" for "modles", because "models" is not a member it knows. The
  // extra parentheses keep the macro from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(names(kimi::UnknownConfigMembers(text)),
            (std::vector<std::string>{R"(unknown member "models" ignored)", R"(unknown member "modles" ignored)"}));
  Write(text);
  auto kimi_cfg = kimi::LoadConfig(path_);
  ASSERT_TRUE(kimi_cfg.has_value()) << kimi_cfg.error().Message();
  // The 7 is passed over and the model list stays Kimi's own.
  EXPECT_EQ(kimi_cfg->Models, kimi::SupportedModels());
}

// Init: the key goes in x-api-key unless the file says otherwise, and the log
// lines carry this plugin's prefix and the configured models.
TEST_F(GatewayConfig, InitPutsTheKeyInXAPIKeyByDefault) {
  struct Case {
    const char* name;
    const char* auth_header;  // member added when not null
    bool x_api_key;
  };
  const Case cases[] = {
      {"unset", nullptr, true}, {"x-api-key", "x-api-key", true}, {"authorization", "authorization", false}};
  // Init is given no path, so this variable is what leads it to the file. It must stay set for the
  // whole loop.
  ScopedEnv env{{"ORVANE_PROFILE_ROOT", dir_.c_str()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The object is left open so that auth_header can be appended; the closing brace is added in
    // the Write call. The misspelt "mdels" is there to provoke the warning checked below.
    std::string text = R"({"api_key":"k","base_url":"http://127.0.0.1:9","models":["m1","m2"],"mdels":1)";
    if (c.auth_header) text += std::string(R"(,"auth_header":")") + c.auth_header + "\"";
    Write(text + "}");
    // A new plugin and a new sink for each row keep the log lines of one row out of the next.
    compat::Plugin p(kSpec);
    auto host = std::make_shared<Host>();
    ASSERT_FALSE(p.Init(Context::Background(), host));
    (void)anthropic::LoadCurl();
    ASSERT_NE(p.Initialized(), nullptr);
    EXPECT_EQ(p.Initialized()->cli->KeyInXAPIKey, c.x_api_key);
    // The whole log is compared, so an extra line or a swapped order fails too: the warning about
    // the file comes before the initialized line.
    EXPECT_EQ(
        host->lines,
        (std::vector<std::string>{
            "warn anthropic: config " + path_ + R"(: unknown member "mdels" ignored (did you mean "models"?) null)",
            R"(info anthropic provider initialized {"base":"http://127.0.0.1:9","max_tokens_default":8192,)"
            R"("models":["m1","m2"],"user_agent":"orvane-anthropic-provider/0.1.0"})"}));
  }
}

// No aliases here: a model goes to the service as the host names it.
TEST(GatewayProvider, ManifestAndModels) {
  compat::Plugin p(kSpec);
  plugin::Manifest m = p.Manifest();
  EXPECT_FALSE(m.Validate());
  EXPECT_EQ(m.Name, "orvane-anthropic-provider");
  EXPECT_EQ(m.Executable, "orvane-anthropic-provider-plugin");
  ASSERT_TRUE(m.Contracts.Provider.has_value());
  EXPECT_EQ(m.Contracts.Provider->Models, std::vector<std::string>{"claude-sonnet-4-5"});
  // If the file cannot be opened, text stays empty and the comparison below fails.
  std::ifstream in(ORVANE_MANIFEST_JSON, std::ios::binary);
  std::stringstream file;
  file << in.rdbuf();
  std::string text = file.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // This compares bytes, so the file must have the member order and compact form that Marshal
  // writes; only trailing newlines and spaces are forgiven.
  EXPECT_EQ(json::Marshal(m).value(), text);
  // "k2p5" is in the list because Kimi's spec does map it, as the last check shows: the same
  // function gives different results by spec alone.
  for (const char* model : {"claude-sonnet-4-5", "any-gateway-model", "k2p5"})
    EXPECT_EQ(compat::ResolveModel(kSpec, model), model);
  EXPECT_EQ(compat::ResolveModel(kimi::kSpec, "k2p5"), "kimi-for-coding");
}

TEST(GatewayProvider, StreamBeforeInitNamesThisPlugin) {
  compat::Plugin p(kSpec);
  // Init is skipped on purpose. Stream reports this through its own result, with the prefix taken
  // from the spec the plugin was built with.
  auto r = p.Stream(Context::Background(), "m", canonical::TurnRequest{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "anthropic: provider not initialized (no successful initialize)");
}

}  // namespace
}  // namespace orvane::anthropic_provider
