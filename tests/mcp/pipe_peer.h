// Test helpers: in-memory streams with chosen read sizes, and the test's side of a
// connection over two real OS pipes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "sdk/mcp/frame.h"
#include "sdk/support/io.h"

namespace orvane::testing {

// "Content-Length: N\r\n\r\n" followed by `body`.
inline std::string Framed(std::string_view body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Hands out `s` at most `chunk` bytes per Read, so every split of the input is tried.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string s, std::size_t chunk = SIZE_MAX) : s_(std::move(s)), chunk_(chunk) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (pos_ == s_.size()) return Fail(EOFError());
    std::size_t k = std::min({n, chunk_, s_.size() - pos_});
    std::memcpy(buf, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// Keeps what is written; fails with "boom" once `limit` bytes went through. Leaves
// WriteV to the interface's two-write default.
class LimitWriter final : public Writer {
 public:
  explicit LimitWriter(std::size_t limit = SIZE_MAX) : limit_(limit) {}
  Error Write(std::string_view data) override {
    if (out.size() + data.size() > limit_) return Error("boom");
    out.append(data);
    return {};
  }
  std::string out;

 private:
  std::size_t limit_;
};

// Ignores SIGPIPE for the whole test binary, as the program's entry does.
inline const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// The test's end of a connection: it writes the connection's input and reads its
// output, each over an OS pipe.
class PipePeer {
 public:
  PipePeer() : from_conn_reader_(from_conn_.reader()) {
    EXPECT_TRUE(to_conn_.error().ok()) << to_conn_.error().Message();
    EXPECT_TRUE(from_conn_.error().ok()) << from_conn_.error().Message();
  }
  ~PipePeer() {
    if (feeder_.joinable()) feeder_.join();
  }

  // The streams to build the connection on.
  Reader& ConnReader() { return to_conn_.reader(); }
  Writer& ConnWriter() { return from_conn_.writer(); }

  // Writes bytes to the connection's input, on a task of its own so that input larger
  // than the pipe's buffer cannot block the test.
  void Send(std::string bytes) {
    if (feeder_.joinable()) feeder_.join();
    feeder_ = std::thread([this, b = std::move(bytes)] { EXPECT_TRUE(to_conn_.writer().Write(b).ok()); });
  }
  // Ends the connection's input once what was sent has gone in.
  void CloseInput() {
    if (feeder_.joinable()) feeder_.join();
    to_conn_.CloseWriter();
  }
  // Closes the end the connection reads, once it reads no more: input still being
  // sent then fails instead of waiting for a reader for good.
  void CloseConnReader() { to_conn_.CloseReader(); }
  // Ends the connection's output; only once nothing writes to it any more.
  void CloseOutput() { from_conn_.CloseWriter(); }

  // The next frame exactly as it came over the wire, or "" at the end of the output.
  std::string NextFrame() {
    std::string raw;
    std::int64_t len = -1;
    for (;;) {
      BufReader::Slice s = from_conn_reader_.ReadSlice('\n');
      if (s.err) {
        EXPECT_TRUE(raw.empty() && s.data.empty()) << "output cut inside a header: " << raw;
        return "";
      }
      raw.append(s.data);
      std::string_view line = s.data;
      if (line == "\r\n") break;
      constexpr std::string_view kPrefix = "Content-Length: ";
      EXPECT_TRUE(line.starts_with(kPrefix)) << line;
      len = std::stoll(std::string(line.substr(kPrefix.size())));
    }
    std::string body(static_cast<std::size_t>(std::max<std::int64_t>(len, 0)), '\0');
    Error err = from_conn_reader_.ReadFull(body.data(), body.size());
    EXPECT_TRUE(err.ok()) << err.Message();
    return raw + body;
  }

  // Everything the connection writes until its output is closed.
  std::string ReadRest() {
    std::string all;
    char buf[4096];
    for (;;) {
      auto got = from_conn_reader_.Read(buf, sizeof buf);
      if (!got) return all;
      all.append(buf, *got);
    }
  }

 private:
  Pipe to_conn_;
  Pipe from_conn_;
  BufReader from_conn_reader_;
  std::thread feeder_;
};

}  // namespace orvane::testing
