// The few system calls that have a Linux-only form, behind one POSIX interface. A
// build with ORVANE_POSIX_ONLY uses the POSIX forms on Linux too, so that they are
// built and tested where other systems are not.
#pragma once

#include <sys/socket.h>

#include <filesystem>
#include <system_error>

namespace orvane::sys {

// pipe2(fds, O_CLOEXEC | extra): both ends close on exec, and O_NONBLOCK in extra
// makes both non-blocking. 0, or -1 with errno set (and no descriptor left open).
int PipeCloexec(int fds[2], int extra = 0);

// socket() whose descriptor closes on exec, non-blocking when asked. The descriptor,
// or -1 with errno set.
int SocketCloexec(int domain, int type, int protocol, bool nonblocking = false);

// accept() whose descriptor closes on exec. The descriptor, or -1 with errno set.
int AcceptCloexec(int listen_fd, sockaddr* addr, socklen_t* len);

// The program's first argument, for ExecutablePath where the system cannot say.
void RecordArgv0(const char* argv0);

// This program's file, with symbolic links resolved.
std::filesystem::path ExecutablePath(std::error_code& ec);

}  // namespace orvane::sys
