// Byte streams over file descriptors, and the buffered reader.
#include "sdk/support/io.h"

#include "sdk/support/sys.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace orvane {

namespace {

Error SysError(std::string_view op, int errnum) {
  return Errorf("{}: {}", op, std::error_code(errnum, std::generic_category()).message());
}

// A descriptor the host made non-blocking (the flag lives on the open file, so a
// runtime that shares a pipe or socket can hand it over that way) reports EAGAIN
// instead of waiting; this waits until it is ready, as a blocking one would have.
// An error or hang-up on it shows in the next read or write.
void WaitReady(int fd, short events) {
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

bool WouldBlock(int errnum) { return errnum == EAGAIN || errnum == EWOULDBLOCK; }

}  // namespace

WriteResult Writer::WriteV(std::string_view a, std::string_view b) {
  if (Error err = Write(a)) return {0, std::move(err)};
  if (Error err = Write(b)) return {a.size(), std::move(err)};
  return {a.size() + b.size(), {}};
}

Result<std::size_t> FdReader::Read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got > 0) return static_cast<std::size_t>(got);
    if (got == 0) return Fail(EOFError());
    if (errno == EINTR) continue;
    if (WouldBlock(errno)) {
      WaitReady(fd_, POLLIN);
      continue;
    }
    return Fail(SysError("read", errno));
  }
}

FdWriter::FdWriter(int fd) : fd_(fd) {
  struct stat st;
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) atomic_limit_ = PIPE_BUF;
}

Error FdWriter::Write(std::string_view data) {
  WriteResult r = WriteV(data, {});
  return r.err;
}

WriteResult FdWriter::WriteV(std::string_view a, std::string_view b) {
  const std::size_t total = a.size() + b.size();
  // Parts that lie next to each other in memory (a frame's header written in front
  // of its body) are one buffer: a plain write, without an iovec to import.
  if (a.empty() || (!b.empty() && a.data() + a.size() == b.data())) {
    a = std::string_view(a.empty() ? b.data() : a.data(), total);
    b = {};
  }
  std::size_t done = 0;
  while (done < total) {
    ssize_t put;
    if (done < a.size() && !b.empty()) {
      iovec iov[2] = {{const_cast<char*>(a.data() + done), a.size() - done}, {const_cast<char*>(b.data()), b.size()}};
      put = ::writev(fd_, iov, 2);
    } else if (done < a.size()) {
      put = ::write(fd_, a.data() + done, a.size() - done);
    } else {
      std::size_t off = done - a.size();
      put = ::write(fd_, b.data() + off, b.size() - off);
    }
    if (put < 0) {
      if (errno == EINTR) continue;
      // Up to PIPE_BUF a pipe takes the whole write or none of it, also when it is
      // non-blocking, so waiting and writing again keeps such a frame whole; a longer
      // one may go in parts, and the loop writes the rest.
      if (WouldBlock(errno)) {
        waitWritable();
        continue;
      }
      return {done, SysError("write", errno)};
    }
    done += static_cast<std::size_t>(put);
  }
  return {done, {}};
}

void FdWriter::waitWritable() {
  // The thread that holds the lock polls; the rest sleep on the lock instead of in
  // poll, where each wake-up would reach every one of them and all but one would
  // find the room taken and poll again. A thread that gets the lock after room came
  // polls once, finds it at once, and writes.
  std::lock_guard lock(*wait_mu_);
  WaitReady(fd_, POLLOUT);
}

BufReader::BufReader(Reader& r, std::size_t size)
    : src_(r), size_(std::max<std::size_t>(size, 16)), buf_(new char[size_]) {}

Error BufReader::Fill() {
  if (start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  auto got = src_.Read(buf_.get() + end_, size_ - end_);
  if (!got) return got.error();
  end_ += *got;
  return {};
}

Result<std::size_t> BufReader::Read(char* buf, std::size_t n) {
  if (n == 0) return 0;
  if (start_ == end_) {
    start_ = end_ = 0;
    // A large read skips the buffer: no byte is copied twice.
    if (n >= size_) return src_.Read(buf, n);
    if (Error err = Fill()) return Fail(std::move(err));
  }
  std::size_t k = std::min(n, end_ - start_);
  std::memcpy(buf, buf_.get() + start_, k);
  start_ += k;
  return k;
}

BufReader::Slice BufReader::ReadSlice(char delim) {
  std::size_t scanned = 0;  // bytes after start_ already searched
  for (;;) {
    const char* base = buf_.get() + start_;
    std::size_t avail = end_ - start_;
    if (const void* hit = std::memchr(base + scanned, delim, avail - scanned)) {
      std::size_t len = static_cast<const char*>(hit) - base + 1;
      start_ += len;
      return {{base, len}, {}, false};
    }
    scanned = avail;
    if (avail == size_) {
      start_ = end_ = 0;
      return {{buf_.get(), size_}, {}, true};
    }
    if (Error err = Fill()) {
      std::string_view rest(buf_.get() + start_, end_ - start_);
      start_ = end_ = 0;
      return {rest, std::move(err), false};
    }
  }
}

Error BufReader::ReadFull(char* dst, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    auto got = Read(dst + done, n - done);
    if (!got) {
      if (done > 0 && Is(got.error(), ErrorKind::kEOF)) return UnexpectedEOFError();
      return got.error();
    }
    done += *got;
  }
  return {};
}

Pipe::Pipe() {
  if (sys::PipeCloexec(fds_) != 0) {
    err_ = SysError("pipe", errno);
    fds_[0] = fds_[1] = -1;
  }
  reader_ = FdReader(fds_[0]);
  writer_ = FdWriter(fds_[1]);
}

Pipe::~Pipe() {
  CloseReader();
  CloseWriter();
}

void Pipe::CloseReader() {
  if (fds_[0] >= 0) ::close(fds_[0]);
  fds_[0] = -1;
}

void Pipe::CloseWriter() {
  if (fds_[1] >= 0) ::close(fds_[1]);
  fds_[1] = -1;
}

}  // namespace orvane
