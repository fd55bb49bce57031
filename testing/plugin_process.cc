// A child process over pipes: reader threads keep stdout and stderr flowing.
#include "testing/plugin_process.h"

#include "sdk/support/sys.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

// Runs a program with its three standard streams on pipes and lets a test talk to it in
// Content-Length frames. Start spawns the child and two threads running ReadLoop, which append
// output to buffers guarded by mu_ and signal cv_. ReadFrame and Wait sleep on that condition
// variable, while Write goes straight to the stdin pipe. Wait reaps the child and stores its
// status, and from then on Kill leaves the pid alone.
extern char** environ;

namespace orvane::testkit {

// The readers are joined before their descriptors are closed, so ReadLoop cannot poll a number
// that has been closed or reused.
PluginProcess::~PluginProcess() {
  if (pid_ > 0 && !status_) {
    Kill();
    Wait(std::chrono::seconds(5));
  }
  CloseStdin();
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
}

Error PluginProcess::Start(const Options& opts) {
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (sys::PipeCloexec(in) || sys::PipeCloexec(out) || sys::PipeCloexec(err))
    return Errorf("pipe: {}", std::strerror(errno));
  // The flag belongs to the child's ends alone: each end of a pipe is a file of its own.
  if (opts.nonblocking_stdio && (::fcntl(in[0], F_SETFL, O_NONBLOCK) || ::fcntl(out[1], F_SETFL, O_NONBLOCK)))
    return Errorf("fcntl: {}", std::strerror(errno));

  // A map holds one entry per name, so an override replaces the inherited value instead of adding
  // a second one. The split is at the first '=', so "A=b=c" gives the name A and the value "b=c".
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // An entry without a value removes the variable from the child's environment.
  for (const auto& [k, v] : opts.env) {
    if (v) env[k] = *v;
    else env.erase(k);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // Pointers are taken only once env_strings is complete, because growing the vector could move
  // the strings and leave earlier pointers dangling. The same holds for arg_strings below.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_strings{opts.binary};
  arg_strings.insert(arg_strings.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Copies made by dup2 do not carry the close-on-exec flag, so descriptors 0, 1 and 2 stay open
  // in the new program.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // Takes the binary as a path, with no PATH search, and returns the error number instead of
  // setting errno.
  int rc = posix_spawn(&pid_, opts.binary.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // This process now holds no write end of the output pipes, which is what lets the readers reach
  // end of file. The descriptors are stored before the spawn result is checked, so the destructor
  // closes them after a failure too.
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  stderr_fd_ = err[0];
  if (rc != 0) {
    // Makes Kill, Wait and the destructor treat the object as having no child.
    pid_ = -1;
    return Errorf("spawn {}: {}", opts.binary, std::strerror(rc));
  }
  out_thread_ = std::thread([this] { ReadLoop(stdout_fd_, true); });
  err_thread_ = std::thread([this] { ReadLoop(stderr_fd_, false); });
  return {};
}

// Runs on its own thread, one per stream. Pausing and stopping apply to stdout alone. A pause set
// while a poll is under way may still let one more read through.
void PluginProcess::ReadLoop(int fd, bool is_stdout) {
  char buf[65536];
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (is_stdout) {
        cv_.wait(lock, [&] { return !paused_ || stop_stdout_; });
        if (stop_stdout_) return;
      }
    }
    pollfd p{fd, POLLIN, 0};
    // The 20 ms limit brings the loop back to the flags even when the child is silent, so
    // CloseStdout does not wait on a blocked read.
    int pr = ::poll(&p, 1, 20);
    if (pr == 0 || (pr < 0 && errno == EINTR)) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    std::lock_guard lock(mu_);
    if (n <= 0) {
      if (is_stdout) out_eof_ = true;
      cv_.notify_all();
      return;
    }
    if (is_stdout) {
      // ReadFrame eats from out_, while all_out_ keeps everything for StdoutBytes.
      out_.append(buf, static_cast<std::size_t>(n));
      all_out_.append(buf, static_cast<std::size_t>(n));
    } else {
      err_.append(buf, static_cast<std::size_t>(n));
    }
    cv_.notify_all();
  }
}

// A pipe may accept only part of the data, so the loop drops what was taken and sends the rest.
// With SIGPIPE ignored in Start, a child that closed its stdin shows up as an error here.
Error PluginProcess::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(stdin_fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("write: {}", std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Error PluginProcess::Send(std::string_view body) {
  std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  frame.append(body);
  return Write(frame);
}

// For "Content-Length: 2\r\n\r\n{}" the digits start at 16, hdr_end is 17 and the body starts at
// 21, so 23 bytes are needed. A partial frame stays buffered for the next call. Buffered frames
// are still returned after end of file, because parsing comes before that check.
std::optional<std::string> PluginProcess::ReadFrame(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::size_t hdr_end = out_.find("\r\n\r\n");
    if (hdr_end != std::string::npos) {
      std::size_t cl = out_.find("Content-Length: ");
      if (cl == 0) {
        std::size_t len = std::strtoull(out_.c_str() + 16, nullptr, 10);
        if (out_.size() >= hdr_end + 4 + len) {
          std::string body = out_.substr(hdr_end + 4, len);
          out_.erase(0, hdr_end + 4 + len);
          return body;
        }
      } else {
        return std::nullopt;  // not a frame this writer could have produced
      }
    }
    if (out_eof_) return std::nullopt;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

void PluginProcess::CloseStdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

// The stop flag also wakes a paused reader, and the join must come before the close.
void PluginProcess::CloseStdout() {
  {
    std::lock_guard lock(mu_);
    stop_stdout_ = true;
    cv_.notify_all();
  }
  if (out_thread_.joinable()) out_thread_.join();
  if (stdout_fd_ >= 0) ::close(stdout_fd_);  // the child's writes now fail with EPIPE
  stdout_fd_ = -1;
}

// While paused, the pipe can fill up and make the child's writes to stdout block.
void PluginProcess::PauseReading(bool paused) {
  std::lock_guard lock(mu_);
  paused_ = paused;
  cv_.notify_all();
}

std::optional<int> PluginProcess::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3, and death by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Joined without holding mu_, which the reader needs to store its last bytes. Stderr is then
      // complete.
      if (err_thread_.joinable()) err_thread_.join();
      // Its output is read to the end before its status is told, so StdoutBytes
      // has all of it (unless the test paused reading or closed it: nobody reads
      // it then, so its end never comes).
      std::unique_lock lock(mu_);
      cv_.wait_until(lock, deadline, [&] { return out_eof_ || paused_ || stop_stdout_; });
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void PluginProcess::Kill() {
  // Once reaped, the pid may belong to another process.
  if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

std::string PluginProcess::Stderr() {
  std::lock_guard lock(mu_);
  return err_;
}

std::string PluginProcess::StdoutBytes() {
  std::lock_guard lock(mu_);
  return all_out_;
}

Result<PluginProcess::Outcome> PluginProcess::RunToEnd(const Options& opts, std::chrono::seconds guard) {
  PluginProcess p;
  if (Error e = p.Start(opts)) return Fail(std::move(e));
  p.CloseStdin();
  Outcome r;
  // No exit code or signal status is negative, so -1 marks a timeout. The output is then what had
  // been read by that moment, and the destructor reaps the killed child.
  r.status = p.Wait(guard).value_or(-1);
  if (r.status == -1) p.Kill();
  r.out = p.StdoutBytes();
  r.err = p.Stderr();
  return r;
}

}  // namespace orvane::testkit
