// The host's side of the pipe: frames as they arrive, and the check of what arrived.
#include "bench/e2e/frames.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

namespace orvane::bench {
namespace {

// Frames from a pipe are split into bodies and each body is checked against what its stream should
// deliver. FrameReader::Read fills one buffer, Next cuts whole frames out of it without copying,
// and ReadFrame loops over both until a deadline. ExpectedFrames is filled through AddStream, then
// Check sorts each body by its literal prefix and advances the stream it belongs to. Both classes
// keep their first error and refuse further work after it.
constexpr std::size_t kReadRoom = 1 << 20;
// Frames are matched byte for byte, not parsed as JSON, so another key order or added spaces would
// end in "unexpected frame".
constexpr std::string_view kChunkPrefix =
    R"({"jsonrpc":"2.0","method":"orvane/provider/stream/chunk","params":{"stream_id":")";
constexpr std::string_view kLogPrefix = R"({"jsonrpc":"2.0","method":"orvane/host/log","params":)";
constexpr std::string_view kAnswerPrefix = R"({"jsonrpc":"2.0","id":)";

std::string Shorten(std::string_view s) {
  if (s.size() <= 160) return std::string(s);
  return std::string(s.substr(0, 160)) + "...(" + std::to_string(s.size()) + " bytes)";
}

}  // namespace

// Making room moves or reallocates the buffer, which is why a view from Next() ends here.
FrameReader::Fill FrameReader::Read(std::chrono::milliseconds timeout) {
  if (head_ == tail_) {
    head_ = tail_ = 0;
  } else if (head_ > 0 && buf_.size() - tail_ < kReadRoom) {
    // With 1 MiB buffered, head_ at 600000 and tail_ at 1000000, only 48576 bytes are free: the
    // 400000 unread ones move to the front and the buffer grows to 1448576.
    std::memmove(buf_.data(), buf_.data() + head_, tail_ - head_);
    tail_ -= head_;
    head_ = 0;
  }
  if (buf_.size() - tail_ < kReadRoom) buf_.resize(tail_ + kReadRoom);
  pollfd p{fd_, POLLIN, 0};
  int r;
  do {
    // A negative timeout would make poll wait forever, so it is raised to 0.
    r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, timeout.count())));
  } while (r < 0 && errno == EINTR);
  if (r == 0) return Fill::kTimeout;
  ssize_t n;
  do {
    n = ::read(fd_, buf_.data() + tail_, buf_.size() - tail_);
  } while (n < 0 && errno == EINTR);
  last_read_ns_ = MonoNs();
  if (n <= 0) return Fill::kEof;
  tail_ += static_cast<std::size_t>(n);
  bytes_read_ += static_cast<std::uint64_t>(n);
  return Fill::kData;
}

std::optional<std::string_view> FrameReader::Next() {
  if (!error_.empty()) return std::nullopt;
  std::string_view avail(buf_.data() + head_, tail_ - head_);
  auto end = avail.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // Without a limit, output that holds no blank line would be buffered endlessly as an
    // unfinished header.
    if (avail.size() > 4096) error_ = "frame header longer than 4096 bytes: " + Shorten(avail);
    return std::nullopt;
  }
  // The plugin writes exactly one header; anything else is a framing fault.
  constexpr std::string_view kName = "Content-Length: ";
  std::string_view header = avail.substr(0, end);
  if (header.substr(0, kName.size()) != kName) {
    error_ = "bad frame header: " + Shorten(header);
    return std::nullopt;
  }
  std::size_t len = 0;
  std::string_view digits = header.substr(kName.size());
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), len);
  // The number must fill the rest of the header, so a second header line is rejected too: parsing
  // stops at its "\r".
  if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty()) {
    error_ = "bad Content-Length: " + Shorten(header);
    return std::nullopt;
  }
  // For "Content-Length: 5\r\n\r\nhello", end is 17 and total is 17 + 4 + 5 = 26.
  std::size_t total = end + 4 + len;
  // head_ has not moved, so the next call parses the same header again once more bytes are in.
  if (avail.size() < total) return std::nullopt;
  head_ += total;
  return avail.substr(end + 4, len);
}

std::optional<std::string> FrameReader::ReadFrame(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Copied because a later Read may move the bytes under the view.
    if (auto f = Next()) return std::string(*f);
    if (!error_.empty()) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (Read(left) != Fill::kData) {
      if (auto f = Next()) return std::string(*f);
      return std::nullopt;
    }
  }
}

void ExpectedFrames::AddStream(const std::string& stream_id, std::int64_t request_id, std::size_t count, Match match,
                               AnswerMatch answer) {
  // The maps hold indexes because growing streams_ moves its elements. Both ids must be unique: a
  // repeated one points its map at the newest stream.
  by_id_[stream_id] = streams_.size();
  by_request_[request_id] = streams_.size();
  streams_.push_back(Stream{stream_id, request_id, count, std::move(match), std::move(answer)});
}

bool ExpectedFrames::Fail(const std::string& why, std::string_view frame) {
  if (error_.empty()) error_ = why + ": " + Shorten(frame);
  return false;
}

bool ExpectedFrames::Check(std::string_view frame) {
  if (!error_.empty()) return false;
  if (frame.substr(0, kChunkPrefix.size()) == kChunkPrefix) {
    std::string_view rest = frame.substr(kChunkPrefix.size());
    auto q = rest.find('"');
    if (q == std::string_view::npos) return Fail("chunk without a stream id", frame);
    auto it = by_id_.find(std::string(rest.substr(0, q)));
    if (it == by_id_.end()) return Fail("chunk of an unknown stream", frame);
    Stream& s = streams_[it->second];
    if (s.answered) return Fail("chunk after the answer", frame);
    if (s.next >= s.count) return Fail("more chunks than events", frame);
    // The id's closing quote stays in `rest`, since kMid starts with it. From
    // `","event":{"a":1}}}` the cut leaves `{"a":1}`.
    rest.remove_prefix(q);
    constexpr std::string_view kMid = R"(","event":)";
    if (rest.substr(0, kMid.size()) != kMid || rest.size() < kMid.size() + 2 || rest.substr(rest.size() - 2) != "}}") {
      return Fail("malformed chunk", frame);
    }
    std::string_view event = rest.substr(kMid.size(), rest.size() - kMid.size() - 2);
    // `next` advances only on a match, so Received() counts the events that fitted.
    if (!s.match(s.next, event)) return Fail("event " + std::to_string(s.next) + " of " + s.id + " differs", frame);
    ++s.next;
    ++chunks_;
    return true;
  }
  if (frame.substr(0, kLogPrefix.size()) == kLogPrefix) return true;
  if (frame.substr(0, kAnswerPrefix.size()) == kAnswerPrefix) {
    std::string_view rest = frame.substr(kAnswerPrefix.size());
    std::int64_t id = 0;
    // Parsing stops at the first non-digit: `7,"result":null}` gives id 7 and the tail
    // `,"result":null}`.
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
    if (ec != std::errc()) return Fail("answer with a non-numeric id", frame);
    const std::string_view tail(p, static_cast<std::size_t>(rest.data() + rest.size() - p));
    auto it = by_request_.find(id);
    if (it == by_request_.end()) {
      return Fail(tail == R"(,"result":null})" ? "answer to an unknown request" : "answer is not a null result",
                  frame);
    }
    Stream& s = streams_[it->second];
    // The text is compared before the event count, so an unexpected error that cuts a stream short
    // is reported as a wrong answer, not as missing events.
    if (s.answer ? !s.answer(tail) : tail != R"(,"result":null})") {
      return Fail(s.answer ? "answer differs" : "answer is not a null result", frame);
    }
    if (s.answered) return Fail("second answer", frame);
    if (s.next != s.count) {
      return Fail("answer after " + std::to_string(s.next) + " of " + std::to_string(s.count) + " events", frame);
    }
    s.answered = true;
    ++answered_;
    return true;
  }
  return Fail("unexpected frame", frame);
}

std::size_t ExpectedFrames::Received(const std::string& stream_id) const {
  auto it = by_id_.find(stream_id);
  return it == by_id_.end() ? 0 : streams_[it->second].next;
}

ExpectedFrames::Match ExactEvents(std::function<void(std::size_t, std::string&)> make) {
  // Copies of the returned function share this one string, so they must not run at the same time.
  auto scratch = std::make_shared<std::string>();
  return [make = std::move(make), scratch](std::size_t i, std::string_view got) {
    scratch->clear();
    make(i, *scratch);
    return got == *scratch;
  };
}

}  // namespace orvane::bench
