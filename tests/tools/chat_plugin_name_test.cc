// orvane-kimi-chat and its --check with --plugin-name: the same tool for each
// provider plugin, reading that plugin's folder and following its rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "anthropic-provider/cmd/orvane-anthropic-provider-plugin/identity.h"
#include "testing/emulator.h"
#include "testing/fake_service.h"
#include "testing/plugin_process.h"
#include "testing/profile_fixture.h"
#include "testing/test_certs.h"

namespace orvane::testkit {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kKey[] = "sk-gateway-SECRET-99";

const std::vector<std::string> kAnswer = OkAnswer("gw-1");

using Outcome = PluginProcess::Outcome;

class GatewayChat : public ProfileFixture {
 public:
  GatewayChat() : ProfileFixture("chat-gateway", anthropic_provider::kPluginName) {}

  void Install() {
    fs::create_symlink(ORVANE_ANTHROPIC_PLUGIN_BINARY, PluginDir() / anthropic_provider::kExecutable);
    fs::copy_file(ORVANE_ANTHROPIC_MANIFEST, PluginDir() / "manifest.json");
  }

  void WriteConfig(const std::string& members) {
    std::ofstream(ConfigFile(), std::ios::binary) << R"({"api_key":")" << kKey << "\"" << members << "}";
    fs::permissions(ConfigFile(), fs::perms::owner_read | fs::perms::owner_write);
  }

  Outcome Chat(std::vector<std::string> args) {
    PluginProcess::Options o;
    o.binary = ORVANE_CHAT_BINARY;
    o.args = std::move(args);
    o.env = PluginProcess::ProfileEnv(profile_.string(), certs_->ca_cert.string());
    auto run = PluginProcess::RunToEnd(o, 60s);
    if (!run) {
      ADD_FAILURE() << run.error().Message();
      return {};
    }
    Outcome r = std::move(*run);
    EXPECT_EQ(r.out.find(kKey), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(kKey), std::string::npos) << r.err;
    return r;
  }
};

// A turn and a check through the gateway plugin, installed or found in the build
// tree: its config.json, its first configured model, the key in x-api-key.
TEST_F(GatewayChat, TheChatAndItsCheckServeTheNamedPlugin) {
  service_.SetDefault(ScriptedResponse::Sse(SsePieces(kAnswer)));
  ASSERT_FALSE(service_.StartHttps(*certs_));
  WriteConfig(R"(,"base_url":")" + service_.BaseURL() + R"(","models":["gw-1","gw-2"])");
  struct Case {
    const char* name;
    bool installed;
    std::vector<std::string> args;
    std::string want;  // in stdout
  };
  const Case cases[] = {
      {"a turn, the plugin found in the build tree",
       false,
       {"--plugin-name", "orvane-anthropic-provider", "Say OK"},
       "OK"},
      {"--check, the plugin installed",
       true,
       {"--check", "--plugin-name", "orvane-anthropic-provider"},
       "✓ turn: gw-1 answered \"OK\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.installed && testkit::kUnderEmulator) {
      // The tool starts the plugin of the build tree by its path, which the kernel
      // cannot run: only a program started through the emulator runs.
      std::printf("[ skipped  ] %s: under %s the kernel cannot start the plugin of the build tree\n", c.name,
                  testkit::kEmulator);
      continue;
    }
    if (c.installed) Install();
    service_.ClearRequests();
    Outcome r = Chat(c.args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
    auto reqs = service_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header("x-api-key"), kKey);
    EXPECT_EQ(reqs[0].Header("authorization"), std::nullopt);
    EXPECT_EQ(reqs[0].Header("user-agent"), "orvane-anthropic-provider/0.1.0");
    EXPECT_EQ(reqs[0].body.substr(0, reqs[0].body.find(',')), R"({"model":"gw-1")");
  }
  Outcome r = Chat({"--check", "--plugin-name", "orvane-anthropic-provider"});
  EXPECT_NE(r.out.find("✓ plugin answers initialize: orvane-anthropic-provider 0.1.0, protocol 2024-11-05, as its "
                       "manifest says"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("key sent as x-api-key"), std::string::npos) << r.out;
}

// What this plugin needs that Kimi's does not: a base URL; and a name the tool
// does not know is a wrong command line.
TEST_F(GatewayChat, CheckWantsABaseURLAndAnUnknownNameIsRefused) {
  Install();
  WriteConfig("");
  Outcome r = Chat({"--check", "--plugin-name", "orvane-anthropic-provider"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("✗ config: " + ConfigFile().string() + " has no \"base_url\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("add \"base_url\": \"https://gateway.example/anthropic\" (the endpoint's address) to it"),
            std::string::npos)
      << r.out;

  // Not installed: the fix installs this plugin's component, not Kimi's.
  fs::remove(PluginDir() / anthropic_provider::kExecutable);
  r = Chat({"--check", "--plugin-name", "orvane-anthropic-provider"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("--prefix " + profile_.string() + " --component plugin-orvane-anthropic-provider"),
            std::string::npos)
      << r.out;

  r = Chat({"--plugin-name", "orvane-nothing", "hi"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("orvane-kimi-chat: no plugin named orvane-nothing (known: orvane-kimi-provider, "
                        "orvane-anthropic-provider)\nusage: ",
                        0),
            0u)
      << r.err;
}

}  // namespace
}  // namespace orvane::testkit
