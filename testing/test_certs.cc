// Certificates come from the openssl CLI rather than the library API: a few
// commands are far easier to audit than the equivalent X509 builder code.
#include "testing/test_certs.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

// GenerateTestCerts builds everything as files in one directory through a chain of openssl runs:
// two self-signed CAs, a server key with its signing request, and a server certificate signed by
// the first CA. Each step reads files that earlier steps wrote, so their order matters, and the
// first failure ends the chain with an error naming the step. RunOpenssl carries out each command
// and waits for it, and each run has a log file of its own in that directory.
extern char** environ;

namespace orvane::testkit {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened gives an empty string, so an error message can still be built around
// it.
std::string ReadSmallFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs `openssl args...` without a shell; its output goes to `log` so a failure
// can quote what openssl said.
Error RunOpenssl(const std::vector<std::string>& args, const fs::path& log) {
  // argv needs writable, lasting char pointers, so the arguments are copied into strings that
  // outlive the spawn call.
  std::vector<std::string> full{"openssl"};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // With /dev/null as stdin, a prompt from openssl meets end of file instead of blocking the
  // tests. The open of stdout has to precede the dup2, which copies whatever stdout is at that
  // moment.
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Errorf("run openssl {}: {}", args.front(), std::strerror(rc));

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Errorf("wait for openssl: {}", std::strerror(errno));
  }
  // The message carries the raw wait status, so on Linux an exit code of 1 reads as 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Errorf("openssl {} failed (status {}): {}", args.front(), status, ReadSmallFile(log));
  }
  return {};
}

// EC keys: generation is instant, unlike RSA, and every TLS stack here takes them.
const std::vector<std::string> kNewKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

// The files are named after `name`, so two CAs in one directory need different names. The -nodes
// in kNewKey leaves the key without a passphrase, which lets the later signing run unattended.
Error MakeCA(const fs::path& dir, const std::string& name, const std::string& cn) {
  std::vector<std::string> args{"req", "-x509"};
  args.insert(args.end(), kNewKey.begin(), kNewKey.end());
  std::vector<std::string> rest{"-keyout",
                                (dir / (name + ".key")).string(),
                                "-out",
                                (dir / (name + ".pem")).string(),
                                "-days",
                                "30",
                                "-sha256",
                                "-subj",
                                "/CN=" + cn,
                                "-addext",
                                "basicConstraints=critical,CA:TRUE",
                                "-addext",
                                "keyUsage=critical,keyCertSign,cRLSign"};
  args.insert(args.end(), rest.begin(), rest.end());
  return RunOpenssl(args, dir / (name + ".log"));
}

}  // namespace

Result<fs::path> MakeTempDir(std::string_view prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  // mkdtemp replaces the six X characters in place, so the template must be a writable string and
  // holds the real path afterwards.
  std::string tmpl = (base / (std::string(prefix) + "XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    return Fail(Errorf("create temp dir {}: {}", tmpl, std::strerror(errno)));
  }
  return fs::path(tmpl);
}

Result<TestCerts> GenerateTestCerts(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(Errorf("create {}: {}", dir.string(), ec.message()));

  if (Error e = MakeCA(dir, "ca", "Orvane Test CA")) return Fail(Wrap(e, "make CA"));
  if (Error e = MakeCA(dir, "other-ca", "Orvane Unrelated CA")) {
    return Fail(Wrap(e, "make second CA"));
  }

  // Without -x509 this yields a signing request rather than a certificate; the new server key is
  // written by the same command.
  std::vector<std::string> csr{"req", "-new"};
  csr.insert(csr.end(), kNewKey.begin(), kNewKey.end());
  std::vector<std::string> csr_rest{
      "-keyout", (dir / "server.key").string(), "-out", (dir / "server.csr").string(), "-subj", "/CN=localhost"};
  csr.insert(csr.end(), csr_rest.begin(), csr_rest.end());
  if (Error e = RunOpenssl(csr, dir / "server-csr.log")) {
    return Fail(Wrap(e, "make server key"));
  }

  // The SAN is what clients check; CN alone is ignored by modern verifiers.
  {
    // The inner scope closes the stream, which flushes the extensions to disk before openssl reads
    // them through -extfile.
    std::ofstream ext(dir / "server.ext");
    ext << "basicConstraints=CA:FALSE\n"
           "keyUsage=critical,digitalSignature,keyEncipherment\n"
           "extendedKeyUsage=serverAuth\n"
           "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    if (!ext) return Fail(Errorf("write {}", (dir / "server.ext").string()));
  }
  // The serial lies between 1000 and 100999: process 1234567 gets 1000 + 34567 = 35567.
  std::vector<std::string> sign{"x509",
                                "-req",
                                "-in",
                                (dir / "server.csr").string(),
                                "-CA",
                                (dir / "ca.pem").string(),
                                "-CAkey",
                                (dir / "ca.key").string(),
                                "-set_serial",
                                std::to_string(1000 + (getpid() % 100000)),
                                "-days",
                                "30",
                                "-sha256",
                                "-extfile",
                                (dir / "server.ext").string(),
                                "-out",
                                (dir / "server.pem").string()};
  if (Error e = RunOpenssl(sign, dir / "server-sign.log")) {
    return Fail(Wrap(e, "sign server cert"));
  }

  TestCerts c;
  c.dir = dir;
  c.ca_cert = dir / "ca.pem";
  c.server_cert = dir / "server.pem";
  c.server_key = dir / "server.key";
  c.other_ca_cert = dir / "other-ca.pem";
  return c;
}

// The directory is left in place on success, since the returned paths point into it.
Result<TestCerts> GenerateTestCerts() {
  auto dir = MakeTempDir("orvane-certs-");
  if (!dir) return Fail(dir.error());
  return GenerateTestCerts(*dir);
}

}  // namespace orvane::testkit
