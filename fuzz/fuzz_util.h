// Shared pieces of the fuzz targets: in-memory byte sources that hand out their
// input in irregular pieces, and a check that aborts with a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "anthropic-compat-client/anthropic/http_stream.h"
#include "sdk/support/error.h"
#include "sdk/support/io.h"

namespace orvane::fuzz {

// A failed property is a finding: print what differed and abort so libFuzzer
// keeps the input.
[[noreturn]] inline void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::fflush(stderr);
  std::abort();
}

#define FUZZ_CHECK(cond, detail)                      \
  do {                                                \
    if (!(cond)) ::orvane::fuzz::Fail(#cond, detail); \
  } while (0)

// Read sizes drawn from a small generator seeded by the input, so the same input
// always splits the same way but buffer refills land at many offsets.
class Pieces {
 public:
  explicit Pieces(std::string_view in) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : in) h = (h ^ c) * 1099511628211ull;
    state_ = h | 1;
  }
  std::size_t Next(std::size_t left) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    // Mostly small reads, now and then a large one.
    std::size_t n = (state_ & 7) == 0 ? 1 + (state_ >> 8) % 8192 : 1 + (state_ >> 8) % 23;
    return n < left ? n : left;
  }

 private:
  std::uint64_t state_;
};

// A Reader over a string; the end is EOFError().
class MemReader final : public Reader {
 public:
  explicit MemReader(std::string_view in) : in_(in), pieces_(in) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (off_ == in_.size()) return orvane::Fail(EOFError());
    std::size_t k = pieces_.Next(in_.size() - off_);
    if (k > n) k = n;
    std::memcpy(buf, in_.data() + off_, k);
    off_ += k;
    return k;
  }

 private:
  std::string_view in_;
  std::size_t off_ = 0;
  Pieces pieces_;
};

// An answer body over a string that ends with EOF or, when `fail` is set, with a
// read failure, as a connection cut in the middle would.
class MemBody final : public anthropic::Body {
 public:
  MemBody(std::string_view in, bool fail) : in_(in), fail_(fail), pieces_(in) {}
  // Lends the next piece: it stays where it is, the reader splits it in place.
  Result<std::span<const char>> Peek() override {
    if (closed_) return orvane::Fail(Error("read on closed body"));
    if (off_ == in_.size()) return orvane::Fail(fail_ ? Error("connection reset") : EOFError());
    if (lent_ == 0) lent_ = pieces_.Next(in_.size() - off_);
    return std::span<const char>(in_.data() + off_, lent_);
  }
  void Consume(std::size_t n) override {
    off_ += n;
    lent_ -= n;
  }
  void Close() override { closed_ = true; }
  bool closed() const { return closed_; }

 private:
  std::string_view in_;
  bool fail_;
  std::size_t off_ = 0;
  std::size_t lent_ = 0;  // lent and not consumed
  bool closed_ = false;
  Pieces pieces_;
};

// As MemBody, read as a pushed body is: before each piece, and before the end, a
// Peek first lends nothing and says the bytes have not come yet (Pending).
class PushedMemBody final : public anthropic::Body {
 public:
  PushedMemBody(std::string_view in, bool fail) : in_(in), fail_(fail), pieces_(in) {}
  Result<std::span<const char>> Peek() override {
    pending_ = false;
    if (closed_) return orvane::Fail(Error("read on closed body"));
    if (lent_ == 0 && !waited_) {
      waited_ = true;
      pending_ = true;
      return std::span<const char>();
    }
    if (off_ == in_.size()) return orvane::Fail(fail_ ? Error("connection reset") : EOFError());
    if (lent_ == 0) {
      lent_ = pieces_.Next(in_.size() - off_);
      waited_ = false;
    }
    return std::span<const char>(in_.data() + off_, lent_);
  }
  void Consume(std::size_t n) override {
    off_ += n;
    lent_ -= n;
  }
  bool Pending() const override { return pending_; }
  void Close() override { closed_ = true; }

 private:
  std::string_view in_;
  bool fail_;
  std::size_t off_ = 0;
  std::size_t lent_ = 0;  // lent and not consumed
  bool waited_ = false;   // the next Peek lends, the one before lent nothing
  bool pending_ = false;
  bool closed_ = false;
  Pieces pieces_;
};

// A Writer that keeps everything written.
class StringWriter final : public Writer {
 public:
  Error Write(std::string_view data) override {
    out.append(data);
    return {};
  }
  std::string out;
};

}  // namespace orvane::fuzz
