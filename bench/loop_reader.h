// A reader that replays one buffer over and over, as a pipe would hand the same
// frames over, for the benchmarks that read frames without system calls.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "sdk/support/io.h"

namespace orvane::bench {

class LoopReader final : public Reader {
 public:
  explicit LoopReader(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (pos_ == data_.size()) pos_ = 0;
    const std::size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

}  // namespace orvane::bench
