// A test fixture for driving the real binaries: a throwaway profile with the
// plugin's folder (named by the plugin under test: its vendor description's name), test
// certificates, and the fake Messages API service.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "testing/fake_service.h"
#include "testing/test_certs.h"

namespace orvane::testkit {

// The whole of a file, or "" when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ProfileFixture : public ::testing::Test {
 public:
  // One set of certificates for the suite: making them takes a while.
  static void SetUpTestSuite() {
    if (certs_ != nullptr) return;
    auto c = GenerateTestCerts();
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    certs_ = new TestCerts(*c);
  }

  ProfileFixture(std::string temp_prefix, std::string plugin_name)
      : temp_prefix_(std::move(temp_prefix)), plugin_name_(std::move(plugin_name)) {}

  void SetUp() override {
    auto d = MakeTempDir(temp_prefix_);
    ASSERT_TRUE(d.has_value());
    profile_ = *d;
    std::filesystem::create_directories(PluginDir());
  }

  void TearDown() override {
    service_.Stop();
    std::error_code ec;
    std::filesystem::remove_all(profile_, ec);
  }

  std::filesystem::path PluginDir() const { return profile_ / "plugins" / plugin_name_; }
  std::filesystem::path ConfigFile() const { return PluginDir() / "config.json"; }

  static inline TestCerts* certs_ = nullptr;
  std::filesystem::path profile_;
  FakeMessagesService service_;

 private:
  std::string temp_prefix_;
  std::string plugin_name_;
};

}  // namespace orvane::testkit
