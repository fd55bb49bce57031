// Linux-only system calls where they exist, their POSIX forms elsewhere.
#include "sdk/support/sys.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#if defined(__linux__) && !defined(ORVANE_POSIX_ONLY)
#define ORVANE_LINUX_CALLS 1
#endif

namespace orvane::sys {

namespace {

#if !defined(ORVANE_LINUX_CALLS)
// Sets FD_CLOEXEC (and O_NONBLOCK when asked) on fd; false with errno set.
bool SetFlags(int fd, bool nonblocking) {
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return false;
  if (!nonblocking) return true;
  const int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

void CloseKeepingErrno(int fd) {
  const int saved = errno;
  ::close(fd);
  errno = saved;
}
#endif

std::atomic<const char*> g_argv0{nullptr};

}  // namespace

int PipeCloexec(int fds[2], int extra) {
#if defined(ORVANE_LINUX_CALLS)
  return ::pipe2(fds, O_CLOEXEC | extra);
#else
  // Not atomic: a child that another thread spawns between pipe and fcntl inherits
  // these two ends. There is no atomic form without pipe2.
  if (::pipe(fds) != 0) return -1;
  const bool nonblocking = (extra & O_NONBLOCK) != 0;
  if (!SetFlags(fds[0], nonblocking) || !SetFlags(fds[1], nonblocking)) {
    CloseKeepingErrno(fds[0]);
    CloseKeepingErrno(fds[1]);
    fds[0] = fds[1] = -1;
    return -1;
  }
  return 0;
#endif
}

int SocketCloexec(int domain, int type, int protocol, bool nonblocking) {
#if defined(ORVANE_LINUX_CALLS)
  return ::socket(domain, type | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), protocol);
#else
  const int fd = ::socket(domain, type, protocol);
  if (fd < 0) return -1;
  if (!SetFlags(fd, nonblocking)) {
    CloseKeepingErrno(fd);
    return -1;
  }
  return fd;
#endif
}

int AcceptCloexec(int listen_fd, sockaddr* addr, socklen_t* len) {
#if defined(ORVANE_LINUX_CALLS)
  return ::accept4(listen_fd, addr, len, SOCK_CLOEXEC);
#else
  const int fd = ::accept(listen_fd, addr, len);
  if (fd < 0) return -1;
  if (!SetFlags(fd, false)) {
    CloseKeepingErrno(fd);
    return -1;
  }
  return fd;
#endif
}

void RecordArgv0(const char* argv0) { g_argv0.store(argv0); }

std::filesystem::path ExecutablePath(std::error_code& ec) {
  namespace fs = std::filesystem;
  ec.clear();
#if defined(ORVANE_LINUX_CALLS)
  return fs::canonical("/proc/self/exe", ec);
#elif defined(__APPLE__)
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return {};
  }
  buf.resize(std::string_view(buf.c_str()).size());
  return fs::canonical(buf, ec);
#else
  // argv[0] as the shell resolved it: a path when it holds a '/', else the first
  // executable of that name on PATH.
  const char* argv0 = g_argv0.load();
  if (argv0 == nullptr || *argv0 == '\0') {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return {};
  }
  const std::string_view name(argv0);
  if (name.find('/') != std::string_view::npos) return fs::canonical(fs::path(name), ec);
  const char* path_env = std::getenv("PATH");
  std::string_view rest = path_env != nullptr ? path_env : "";
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    const fs::path cand = fs::path(dir.empty() ? "." : std::string(dir)) / name;
    if (::access(cand.c_str(), X_OK) == 0) return fs::canonical(cand, ec);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  ec = std::make_error_code(std::errc::no_such_file_or_directory);
  return {};
#endif
}

}  // namespace orvane::sys
