// The provider object: identity, configuration path, aliases, URL redaction, and
// what it does before a successful initialisation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "kimi-provider/cmd/orvane-kimi-provider-plugin/provider.h"

namespace orvane::kimi {
namespace {

TEST(KimiProvider, ManifestIsFreshValidAndMatchesTheInstalledFile) {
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
  std::string text = installed.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  EXPECT_EQ(json::Marshal(b).value(), text);
}

TEST(KimiProvider, ResolvesOnlyExactAliases) {
  const char* cases[][2] = {{"k2p5", "kimi-for-coding"},     {"kimi-code", "kimi-for-coding"},
                            {"kimi-for-coding", "kimi-for-coding"}, {"K2P5", "K2P5"},
                            {"other", "other"},                 {"", ""}};
  for (auto& c : cases) EXPECT_EQ(ResolveModel(c[0]), c[1]) << c[0];
}

TEST(KimiProvider, RedactsOnlyThePassword) {
  const char* cases[][2] = {
      {"https://api.example.test/coding", "https://api.example.test/coding"},
      {"https://user:secret@host:8443/coding/", "https://user:xxxxx@host:8443/coding/"},
      {"https://user@host/x", "https://user@host/x"},
      {"http://u:p@ss:w@rd@host/a@b", "http://u:xxxxx@host/a@b"},
      {"not a url", "not a url"},
  };
  for (auto& c : cases) EXPECT_EQ(RedactURL(c[0]), c[1]) << c[0];
}

TEST(KimiProvider, ConfigPathFromProfileRootOrHome) {
  const char* old_root = std::getenv("ORVANE_PROFILE_ROOT");
  const char* old_home = std::getenv("HOME");
  std::string saved_root = old_root ? old_root : "", saved_home = old_home ? old_home : "";
  setenv("ORVANE_PROFILE_ROOT", "/srv/profile/", 1);
  EXPECT_EQ(ConfigPath(), "/srv/profile/plugins/orvane-kimi-provider/config.json");
  setenv("ORVANE_PROFILE_ROOT", "", 1);
  setenv("HOME", "/home/ada", 1);
  EXPECT_EQ(ConfigPath(), "/home/ada/.orvane/plugins/orvane-kimi-provider/config.json");
  if (old_root) setenv("ORVANE_PROFILE_ROOT", saved_root.c_str(), 1);
  else unsetenv("ORVANE_PROFILE_ROOT");
  if (old_home) setenv("HOME", saved_home.c_str(), 1);
  else unsetenv("HOME");
}

TEST(KimiProvider, StreamBeforeInitIsAnErrorNotACrash) {
  kimiPlugin p;
  auto r = p.Stream(Context::Background(), "kimi-for-coding", canonical::TurnRequest{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "kimi: provider not initialized (no successful initialize)");
}

}  // namespace
}  // namespace orvane::kimi
