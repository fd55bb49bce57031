// A child process on raw pipes, with the kernel's accounting of its CPU time and memory.
#include "bench/e2e/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

// Runs a program with pipes on its stdin and stdout, feeds it bytes or Content-Length frames, and
// reads its resource use from the kernel. Start sets the pid and the two pipe ends that the other
// methods use. Wait or Kill then collects the process and sets reaped_, so that neither a later
// Kill nor the destructor signals a pid the kernel may have reused. The /proc and CPU-clock
// readers need a child not yet collected, while the rusage figures are filled in only when Wait
// collects it.
extern char** environ;

namespace orvane::bench {

std::int64_t MonoNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    Kill();
  }
  if (in_fd_ >= 0) ::close(in_fd_);
  if (out_fd_ >= 0) ::close(out_fd_);
}

std::optional<std::string> Child::Start(const Options& o) {
  int in[2], out[2];
  // Close-on-exec leaves the child just its dup2 copies. If it inherited the write end of its own
  // stdin, it would never see end of file after CloseStdin.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);

  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Applied in order over the inherited variables, so the last pair for a name wins.
  for (const auto& [k, v] : o.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp and argv only point into these strings, so both string vectors must stay unchanged until
  // posix_spawn returns.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{o.binary};
  args.insert(args.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, o.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The bench ignores SIGPIPE; the child starts with default dispositions as a host would give it.
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  // Taken before the call, so times measured from spawned() include the spawn itself.
  spawned_ = Clock::now();
  int rc = posix_spawn(&pid_, o.binary.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    // Wait and Kill take a pid of 0 or less to mean there is no child.
    pid_ = -1;
    return "posix_spawn " + o.binary + ": " + std::strerror(rc);
  }
  in_fd_ = in[1];
  out_fd_ = out[0];
  return std::nullopt;
}

bool Child::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(in_fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A write may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Child::Send(std::string_view body) {
  std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  frame.append(body);
  return WriteAll(frame);
}

void Child::CloseStdin() {
  if (in_fd_ >= 0) ::close(in_fd_);
  // Keeps the destructor from closing a descriptor number that may since belong to something else.
  in_fd_ = -1;
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    rusage ru{};
    // WNOHANG returns 0 while the child runs. Polling comes before the deadline check, so even a
    // zero timeout collects a child that has already ended.
    pid_t r = ::wait4(pid_, &status, WNOHANG, &ru);
    if (r == pid_) {
      reaped_ = true;
      // Seconds and microseconds are summed apart and need no carry: 1.6 s user plus 0.5 s system
      // is 1 s + 1,100,000 µs = 2,100,000,000 ns.
      rusage_cpu_ns_ = (static_cast<std::int64_t>(ru.ru_utime.tv_sec) + ru.ru_stime.tv_sec) * 1'000'000'000 +
                       (static_cast<std::int64_t>(ru.ru_utime.tv_usec) + ru.ru_stime.tv_usec) * 1000;
      rusage_switches_ = ru.ru_nvcsw + ru.ru_nivcsw;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // A child ended by SIGKILL (9) gives 137.
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) {
      Kill();
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Blocks until the killed child is collected, and leaves the rusage figures untouched.
void Child::Kill() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  reaped_ = true;
}

std::int64_t Child::CpuNs() const {
  clockid_t c;
  if (clock_getcpuclockid(pid_, &c) != 0) return 0;
  timespec ts{};
  if (clock_gettime(c, &ts) != 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t Child::StatusBytes(std::string_view key) const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon must follow the key directly, so "Vm" does not match "VmRSS:". A line "VmRSS: 2048
    // kB" yields 2,097,152.
    if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() && line[key.size()] == ':') {
      return std::stoll(line.substr(key.size() + 1)) * 1024;  // the kernel prints kB
    }
  }
  return 0;
}

std::int64_t Child::StatusCount(std::string_view key) const {
  // "Threads: 7" comes back as 7168, and the division restores 7.
  return StatusBytes(key) / 1024;  // the same "Key: N" line, without the unit
}

std::int64_t Child::OpenFilesLimit() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/limits");
  constexpr std::string_view kLine = "Max open files";
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, kLine.size(), kLine) == 0) {
      std::size_t at = line.find_first_of("0123456789", kLine.size());
      return at == std::string::npos ? 0 : std::stoll(line.substr(at));
    }
  }
  return 0;
}

std::vector<std::pair<std::string, std::optional<std::string>>> PluginEnv(const std::string& profile_root,
                                                                          const std::string& ca_file) {
  // Variable names are case-sensitive, hence both spellings; nullopt makes Start erase a proxy
  // inherited from the bench.
  return {{"ORVANE_PROFILE_ROOT", profile_root},
          {"SSL_CERT_FILE", ca_file},
          {"NO_PROXY", "*"},
          {"no_proxy", "*"},
          {"http_proxy", std::nullopt},
          {"https_proxy", std::nullopt},
          {"HTTP_PROXY", std::nullopt},
          {"HTTPS_PROXY", std::nullopt},
          {"ALL_PROXY", std::nullopt},
          {"all_proxy", std::nullopt}};
}

}  // namespace orvane::bench
