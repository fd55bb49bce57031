// The gateway plugin's real binary over real pipes, against the fake Messages API
// on loopback; and every built plugin binary checked against its own identity.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "anthropic-provider/cmd/orvane-anthropic-provider-plugin/identity.h"
#include "sdk/plugin/manifest.h"
#include "sdk/support/json.h"
#include "testing/fake_service.h"
#include "testing/plugin_process.h"
#include "testing/profile_fixture.h"
#include "testing/test_certs.h"

namespace orvane::testkit {
namespace {

namespace fs = std::filesystem;

const char kInitialize[] = R"~({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})~";

bool IsAnswer(const std::string& f) { return f.find(R"~("method")~") == std::string::npos; }

// The frame's member at `path` ({"result", "serverInfo", "name"}), as JSON text.
std::string At(const std::string& frame, std::initializer_list<std::string_view> path) {
  auto doc = json::Document::Parse(frame);
  if (!doc) return "<not JSON: " + frame + ">";
  json::Value v = doc->Root();
  for (std::string_view key : path) {
    v = v.kind() == json::Kind::kObject ? v.Find(key) : json::Value();
    if (!v.present()) return "<no " + std::string(key) + " in " + frame + ">";
  }
  return std::string(v.Raw());
}

// Each plugin binary the build made, with the manifest written beside it. A
// binary that was built with another plugin's identity (its generated header, its
// VendorSpec) answers with that one's name, reads that one's configuration, or lists
// that one's models: each is checked against the manifest the host would read.
TEST(PluginIdentity, EachBinaryServesItsOwnIdentity) {
  struct Case {
    const char* binary;
    const char* manifest;
  };
  const Case cases[] = {{ORVANE_KIMI_PLUGIN_BINARY, ORVANE_KIMI_MANIFEST},
                        {ORVANE_ANTHROPIC_PLUGIN_BINARY, ORVANE_ANTHROPIC_MANIFEST}};
  std::vector<std::string> names;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.binary);
    plugin::Manifest m;
    ASSERT_FALSE(json::Decode(ReadFile(c.manifest), m)) << c.manifest;
    ASSERT_TRUE(m.Contracts.Provider.has_value());
    names.push_back(m.Name);
    EXPECT_EQ(fs::path(c.binary).filename(), m.Executable);

    auto dir = MakeTempDir("plugin-identity");
    ASSERT_TRUE(dir.has_value());
    const fs::path config = *dir / "plugins" / m.Name / "config.json";
    PluginProcess::Options o;
    o.binary = c.binary;
    o.env = PluginProcess::ProfileEnv(dir->string(), "/nonexistent-ca.pem");

    // No file: the error names the configuration path of this plugin.
    {
      PluginProcess p;
      ASSERT_FALSE(p.Start(o));
      ASSERT_FALSE(p.Send(kInitialize));
      auto frames = p.ReadUntil(IsAnswer);
      ASSERT_FALSE(frames.empty());
      const std::string message = At(frames.back(), {"error", "message"});
      EXPECT_NE(message.find("api_key missing in " + config.string() + "\""), std::string::npos) << message;
      p.CloseStdin();
      EXPECT_EQ(p.Wait(), 0);
    }
    // With one: the name and version answered, the models logged.
    fs::create_directories(config.parent_path());
    std::ofstream(config) << R"({"api_key":"k","base_url":"http://127.0.0.1:9"})";
    PluginProcess p;
    ASSERT_FALSE(p.Start(o));
    ASSERT_FALSE(p.Send(kInitialize));
    auto frames = p.ReadUntil(IsAnswer);
    ASSERT_EQ(frames.size(), 2u) << p.Stderr();
    EXPECT_EQ(At(frames[1], {"result", "serverInfo", "name"}), "\"" + m.Name + "\"");
    EXPECT_EQ(At(frames[1], {"result", "serverInfo", "version"}), "\"" + m.Version + "\"");
    EXPECT_EQ(At(frames[0], {"params", "attrs", "models"}), json::Marshal(m.Contracts.Provider->Models).value());
    p.CloseStdin();
    EXPECT_EQ(p.Wait(), 0);
    std::error_code ec;
    fs::remove_all(*dir, ec);
  }
  // And no two plugins share a name, so none can stand in for another's folder.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_NE(names[0], names[1]);
}

class GatewayE2E : public ProfileFixture {
 public:
  GatewayE2E() : ProfileFixture("gateway-e2e", anthropic_provider::kPluginName) {}

  void StartPlugin(std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    PluginProcess::Options o;
    o.binary = ORVANE_ANTHROPIC_PLUGIN_BINARY;
    o.env = PluginProcess::ProfileEnv(profile_.string(), certs_->ca_cert.string());
    o.env.insert(o.env.end(), env.begin(), env.end());
    ASSERT_FALSE(plugin_.Start(o));
  }

  PluginProcess plugin_;
};

// A turn through the gateway plugin: the base URL and models come from the file,
// the model goes as named, the key in x-api-key; and its trace variable is its
// own (Kimi's does not switch it on).
TEST_F(GatewayE2E, ATurnWithTheConfiguredBaseAndModelsSendsXAPIKey) {
  ASSERT_FALSE(service_.StartHttps(*certs_));
  std::ofstream(ConfigFile()) << R"~({"api_key":"sk-gw-1","base_url":")~" + service_.BaseURL() +
                                     R"~(","models":["gw-large","gw-small"]})~";
  service_.SetDefault(ScriptedResponse::Sse(SsePieces(
      {R"~({"type":"message_start","message":{"id":"m1","type":"message","role":"assistant","content":[],"model":"gw-small","usage":{"input_tokens":3,"output_tokens":0}}})~",
       R"~({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})~",
       R"~({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hello"}})~",
       R"~({"type":"content_block_stop","index":0})~",
       R"~({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":1}})~",
       R"~({"type":"message_stop"})~"})));
  const fs::path own_trace = profile_ / "gateway.trace";
  const fs::path kimi_trace = profile_ / "kimi.trace";
  StartPlugin({{"ORVANE_ANTHROPIC_TRACE", own_trace.string()}, {"ORVANE_KIMI_TRACE", kimi_trace.string()}});
  ASSERT_FALSE(plugin_.Send(kInitialize));
  auto init = plugin_.ReadUntil(IsAnswer);
  ASSERT_EQ(init.size(), 2u) << plugin_.Stderr();
  EXPECT_EQ(At(init[0], {"params", "msg"}), R"~("anthropic provider initialized")~");
  EXPECT_EQ(At(init[0], {"params", "attrs", "models"}), R"~(["gw-large","gw-small"])~");
  EXPECT_EQ(At(init[1], {"result", "serverInfo", "name"}), R"~("orvane-anthropic-provider")~");

  ASSERT_FALSE(plugin_.Send(
      R"~({"jsonrpc":"2.0","id":2,"method":"orvane/provider/stream","params":{"stream_id":"s-1","model":"gw-small","request":{"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]}}})~"));
  auto frames = plugin_.ReadUntil(IsAnswer);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), R"~({"jsonrpc":"2.0","id":2,"result":null})~");
  bool saw_text = false;
  for (const auto& f : frames) saw_text = saw_text || f.find("hello") != std::string::npos;
  EXPECT_TRUE(saw_text) << frames.size();

  auto reqs = service_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/messages");
  EXPECT_EQ(reqs[0].Header("x-api-key"), "sk-gw-1");
  EXPECT_EQ(reqs[0].Header("authorization"), std::nullopt);
  EXPECT_EQ(reqs[0].Header("user-agent"), "orvane-anthropic-provider/0.1.0");
  EXPECT_EQ(reqs[0].body.substr(0, reqs[0].body.find(',')), R"~({"model":"gw-small")~");

  plugin_.CloseStdin();
  EXPECT_EQ(plugin_.Wait(), 0);
  EXPECT_NE(ReadFile(own_trace).find(" request-header \"x-api-key: ***\""), std::string::npos);
  EXPECT_FALSE(fs::exists(kimi_trace));
}

}  // namespace
}  // namespace orvane::testkit
