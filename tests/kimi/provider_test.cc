// The provider object: identity, configuration path, aliases, URL redaction, and
// what it does before a successful initialisation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "kimi-provider/cmd/orvane-kimi-provider-plugin/provider.h"
#include "tests/kimi/scoped_env.h"

namespace orvane::kimi {
namespace {

TEST(KimiProvider, ManifestIsFreshValidAndMatchesTheInstalledFile) {
  // Two calls on one object: the first manifest's model list is emptied, so the second shows
  // whether the calls share state.
  kimiPlugin p;
  plugin::Manifest a = p.Manifest();
  a.Contracts.Provider->Models.clear();
  plugin::Manifest b = p.Manifest();
  ASSERT_TRUE(b.Contracts.Provider.has_value());
  EXPECT_EQ(b.Contracts.Provider->Models, SupportedModels());
  EXPECT_FALSE(b.Validate());
  std::ifstream in(ORVANE_MANIFEST_JSON);
  std::stringstream installed;
  installed << in.rdbuf();
  // Marshal ends its output without a line end, while an installed file may have one, so trailing
  // newlines and spaces go first. A file that can't be opened leaves text empty, and the
  // comparison fails.
  std::string text = installed.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  EXPECT_EQ(json::Marshal(b).value(), text);
}

TEST(KimiProvider, ResolvesOnlyExactAliases) {
  // Each pair is an input and the name it resolves to. Matching heeds case, so K2P5 comes back as
  // it went in, as do unknown names and the empty one.
  const char* cases[][2] = {{"k2p5", "kimi-for-coding"},
                            {"kimi-code", "kimi-for-coding"},
                            {"kimi-for-coding", "kimi-for-coding"},
                            {"K2P5", "K2P5"},
                            {"other", "other"},
                            {"", ""}};
  for (auto& c : cases) EXPECT_EQ(ResolveModel(c[0]), c[1]) << c[0];
}

TEST(KimiProvider, ConfigPathFromProfileRootOrHome) {
  struct Case {
    const char* root;  // nullptr: unset
    const char* home;
    const char* want;
  };
  // A set root is used directly, a home gets .orvane added, and a trailing slash is not doubled.
  // An empty value counts as unset.
  const Case cases[] = {
      {"/srv/profile/", "/home/ada", "/srv/profile/plugins/orvane-kimi-provider/config.json"},
      {"", "/home/ada", "/home/ada/.orvane/plugins/orvane-kimi-provider/config.json"},
      {nullptr, "/home/ada/", "/home/ada/.orvane/plugins/orvane-kimi-provider/config.json"},
      // No home directory: the relative root, never one looked up elsewhere.
      {nullptr, nullptr, ".orvane/plugins/orvane-kimi-provider/config.json"},
      {"", "", ".orvane/plugins/orvane-kimi-provider/config.json"},
      {"rel/profile", nullptr, "rel/profile/plugins/orvane-kimi-provider/config.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("root=") + (c.root ? c.root : "(unset)") + " home=" + (c.home ? c.home : "(unset)"));
    ScopedEnv env{{"ORVANE_PROFILE_ROOT", c.root}, {"HOME", c.home}};
    EXPECT_EQ(ConfigPath(), c.want);
  }
}

TEST(KimiProvider, StreamBeforeInitIsAnErrorNotACrash) {
  kimiPlugin p;
  auto r = p.Stream(Context::Background(), "kimi-for-coding", canonical::TurnRequest{});
  // ASSERT stops the test here if Stream succeeded, since the next line reads the error out of the
  // result.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "kimi: provider not initialized (no successful initialize)");
}

}  // namespace
}  // namespace orvane::kimi
