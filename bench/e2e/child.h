// A child process on raw pipes, with the kernel's accounting of its CPU time and memory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::bench {

using Clock = std::chrono::steady_clock;

// Nanoseconds on CLOCK_MONOTONIC, the clock that steady_clock and the servers' stamps share.
std::int64_t MonoNs();

class Child {
 public:
  struct Options {
    std::string binary;
    std::vector<std::string> args;
    // Set on top of this process's environment (a nullopt value unsets).
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string stderr_path = "/dev/null";
  };

  Child() = default;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // posix_spawn (vfork-like), so the spawn itself costs what a host's spawn costs.
  // On failure returns the reason.
  std::optional<std::string> Start(const Options& o);

  // Writes every byte (blocking); false when the child's stdin is gone.
  bool WriteAll(std::string_view bytes);
  // "Content-Length: N\r\n\r\n" + body.
  bool Send(std::string_view body);
  void CloseStdin();

  // Exit status (or 128+signal); nullopt if it did not end in time, in which case it is killed.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Kill();

  pid_t pid() const { return pid_; }
  int out_fd() const { return out_fd_; }
  Clock::time_point spawned() const { return spawned_; }

  // utime+stime of every thread, the ended ones included, in nanoseconds.
  std::int64_t CpuNs() const;
  // A "Vm...:" line of /proc/<pid>/status in bytes (VmHWM, VmRSS); 0 when unreadable.
  std::int64_t StatusBytes(std::string_view key) const;
  // A count line of /proc/<pid>/status (Threads); 0 when unreadable.
  std::int64_t StatusCount(std::string_view key) const;
  // The soft limit on open files of the running child (from /proc/<pid>/limits); 0 when unreadable.
  std::int64_t OpenFilesLimit() const;
  // The ru_utime+ru_stime of the ended child, from wait4; valid after Wait succeeded.
  std::int64_t rusage_cpu_ns() const { return rusage_cpu_ns_; }
  // Voluntary plus involuntary context switches of all its threads, from the same wait4.
  std::int64_t rusage_switches() const { return rusage_switches_; }

 private:
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  Clock::time_point spawned_{};
  std::int64_t rusage_cpu_ns_ = 0;
  std::int64_t rusage_switches_ = 0;
  bool reaped_ = false;
};

// The environment for a plugin child: profile root, the test CA, and no proxies.
std::vector<std::pair<std::string, std::optional<std::string>>> PluginEnv(const std::string& profile_root,
                                                                          const std::string& ca_file);

}  // namespace orvane::bench
