// Byte streams: reader and writer interfaces, file-descriptor streams, a buffered
// reader with delimiter and exact reads, and an OS pipe for tests.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "sdk/support/error.h"

namespace orvane {

// The most a reused buffer (a thread's frame-encoding buffer, a pooled receive
// buffer) keeps between uses: one that grew past it for one large message is given
// back to the heap after use, so a single large frame does not pin its memory for
// the life of the thread or the pool.
inline constexpr std::size_t kKeepBufferBytes = std::size_t{1} << 20;

// A source of bytes. Read fills up to `n` bytes of `buf` and returns how many it
// filled (at least one); the end of input is the error EOFError(), never a count of 0.
class Reader {
 public:
  virtual ~Reader() = default;
  [[nodiscard]] virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

// What a gathered write got through before it stopped.
struct WriteResult {
  std::size_t written = 0;  // bytes of a, then b, that reached the sink
  Error err;
};

// A sink of bytes. Write writes all of `data` or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  [[nodiscard]] virtual Error Write(std::string_view data) = 0;
  // Writes `a` and then `b`; a sink that can gather them into one system call does
  // (a descriptor also when `b` follows `a` in memory: one buffer, one write).
  // The default makes two Write calls and stops after a failing one.
  [[nodiscard]] virtual WriteResult WriteV(std::string_view a, std::string_view b);
  // A WriteV of at most this many bytes in all reaches the sink whole, never split
  // around the bytes of a write from another thread; 0 when nothing is promised.
  virtual std::size_t AtomicWriteLimit() const { return 0; }
};

// Reads a file descriptor it does not own; EINTR is retried, and a non-blocking
// descriptor's EAGAIN waits until it is readable.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Writes a file descriptor it does not own; EINTR and short writes are retried, and
// a non-blocking descriptor's EAGAIN waits until it is writable.
// A write to a pipe whose reader went away fails with EPIPE (SIGPIPE must be ignored).
// Of many threads that find a non-blocking descriptor full, one at a time waits on
// it and the others sleep until it is their turn: a wake-up that room for one write
// brings reaches one thread, not all of them.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd);
  Error Write(std::string_view data) override;
  WriteResult WriteV(std::string_view a, std::string_view b) override;
  // PIPE_BUF for a pipe, whose writes up to that size the kernel keeps whole.
  std::size_t AtomicWriteLimit() const override { return atomic_limit_; }
  int fd() const { return fd_; }

 private:
  // Waits until the descriptor takes a write, one waiting thread at a time.
  void waitWritable();

  int fd_;
  std::size_t atomic_limit_ = 0;
  // Held by the one thread that waits for room; a pointer, so the writer moves.
  std::unique_ptr<std::mutex> wait_mu_ = std::make_unique<std::mutex>();
};

// A buffered reader over a Reader it does not own. Not safe for concurrent use.
class BufReader final : public Reader {
 public:
  static constexpr std::size_t kDefaultSize = 4096;

  explicit BufReader(Reader& r, std::size_t size = kDefaultSize);
  BufReader(const BufReader&) = delete;
  BufReader& operator=(const BufReader&) = delete;

  // The buffer's capacity in bytes.
  std::size_t Size() const { return size_; }
  // Bytes read from the source and not yet consumed.
  std::size_t Buffered() const { return end_ - start_; }

  Result<std::size_t> Read(char* buf, std::size_t n) override;

  // The bytes up to and including the next `delim`, as a view into the buffer that
  // stays valid until the next call. When the buffer fills before `delim` shows up,
  // `data` is the whole buffer and `full` is set; call again for more. At the end of
  // input `data` holds what was left and `err` is EOFError() (also when `data` is
  // not empty); other read failures come back as they are.
  struct Slice {
    std::string_view data;
    Error err;
    bool full = false;
  };
  Slice ReadSlice(char delim);

  // Reads exactly `n` bytes into `dst`. At the end of input: EOFError() when no byte
  // arrived, UnexpectedEOFError() when some did.
  [[nodiscard]] Error ReadFull(char* dst, std::size_t n);

 private:
  // Reads once more from the source into the free tail of the buffer.
  Error Fill();

  Reader& src_;
  std::size_t size_;
  std::unique_ptr<char[]> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// An OS pipe (pipe(2), close-on-exec) that owns both ends; for tests.
class Pipe {
 public:
  Pipe();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Why the pipe could not be made; success when it was.
  const Error& error() const { return err_; }
  FdReader& reader() { return reader_; }
  FdWriter& writer() { return writer_; }
  // Close one end (idempotent). Closing the write end gives its reader the end of input.
  void CloseReader();
  void CloseWriter();

 private:
  int fds_[2] = {-1, -1};
  Error err_;
  FdReader reader_{-1};
  FdWriter writer_{-1};
};

}  // namespace orvane
