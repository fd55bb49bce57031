// A child process driven over real pipes, as the host drives the plugin: raw writes
// to its stdin, Content-Length frames read from its stdout, stderr collected.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "sdk/support/error.h"

namespace orvane::testkit {

class PluginProcess {
 public:
  struct Options {
    std::string binary;
    std::vector<std::string> args;
    // Environment changes on top of this process's: a value of nullopt unsets.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    // Hands the child its stdin and stdout with O_NONBLOCK set, as some hosts do.
    bool nonblocking_stdio = false;
  };

  // The environment for a plugin under test: its profile, trust in the test CA, and
  // no proxy between it and loopback.
  static std::vector<std::pair<std::string, std::optional<std::string>>> ProfileEnv(const std::string& profile_root,
                                                                                    const std::string& ca_file) {
    return {{"ORVANE_PROFILE_ROOT", profile_root}, {"SSL_CERT_FILE", ca_file},    {"NO_PROXY", "*"},
            {"http_proxy", std::nullopt},          {"https_proxy", std::nullopt}, {"HTTP_PROXY", std::nullopt},
            {"HTTPS_PROXY", std::nullopt},         {"ALL_PROXY", std::nullopt}};
  }

  // What a tool run to its end printed, and its exit status (-1: it did not end
  // within the guard and was killed).
  struct Outcome {
    int status = -1;
    std::string out, err;
  };
  // Starts `opts` with its input closed and waits at most `guard` for its end: a
  // hang guard, not a timing assertion.
  [[nodiscard]] static Result<Outcome> RunToEnd(const Options& opts, std::chrono::seconds guard);

  PluginProcess() = default;
  ~PluginProcess();
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  [[nodiscard]] Error Start(const Options& opts);

  // Writes bytes as they are to the child's stdin.
  [[nodiscard]] Error Write(std::string_view bytes);
  // Writes one frame: "Content-Length: N\r\n\r\n" + body.
  [[nodiscard]] Error Send(std::string_view body);

  // The next frame body from the child's stdout; nullopt when none arrives within
  // `timeout` or the output ended.
  std::optional<std::string> ReadFrame(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Frames until one satisfies `done` (included) or the timeout passes.
  template <class Pred>
  std::vector<std::string> ReadUntil(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::vector<std::string> out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (auto f = ReadFrame(
               std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()))) {
      out.push_back(*f);
      if (done(out.back())) break;
    }
    return out;
  }

  // The host closes its end of the child's stdin (the child sees the end of input).
  void CloseStdin();
  // The host stops reading and closes the child's stdout.
  void CloseStdout();
  // Stops reading stdout without closing it, so the pipe fills up.
  void PauseReading(bool paused);

  // Waits for the child to end: its exit status, 128+signal, or nullopt on timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Kill();

  std::string Stderr();
  // Everything read from stdout so far (bytes as they came).
  std::string StdoutBytes();
  pid_t pid() const { return pid_; }

 private:
  void ReadLoop(int fd, bool is_stdout);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::thread out_thread_, err_thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;      // unconsumed stdout bytes
  std::string all_out_;  // every stdout byte
  std::string err_;
  bool out_eof_ = false;
  bool paused_ = false;
  bool stop_stdout_ = false;
  std::optional<int> status_;
};

}  // namespace orvane::testkit
