// Throwaway TLS material for tests: a CA, a server certificate it signs, and an
// unrelated CA that must not verify that server.
#pragma once

#include <filesystem>
#include <string_view>

#include "sdk/support/error.h"

namespace orvane::testkit {

struct TestCerts {
  std::filesystem::path dir;          // where all files below live
  std::filesystem::path ca_cert;      // PEM; trust this to verify the server
  std::filesystem::path server_cert;  // PEM; CN=localhost, SAN DNS:localhost, IP:127.0.0.1
  std::filesystem::path server_key;   // PEM, unencrypted
  std::filesystem::path other_ca_cert;  // PEM; a CA that did not sign server_cert
};

// Writes a fresh CA, server key+cert and a second CA into `dir` (created if
// missing) by running the `openssl` tool found on PATH.
Result<TestCerts> GenerateTestCerts(const std::filesystem::path& dir);

// Same, in a new directory under the system temp dir. The caller owns it
// (std::filesystem::remove_all it when done, or leave it to the OS).
Result<TestCerts> GenerateTestCerts();

// A new, empty, uniquely named directory under the system temp dir.
Result<std::filesystem::path> MakeTempDir(std::string_view prefix);

}  // namespace orvane::testkit
