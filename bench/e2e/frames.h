// The host's side of the pipe: Content-Length frames read as they arrive, and the
// check that what arrived is exactly the chunks and answers each stream should give.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bench/e2e/child.h"

namespace orvane::bench {

class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}

  enum class Fill { kData, kTimeout, kEof };
  // One read of whatever is there, after waiting at most `timeout` for it.
  Fill Read(std::chrono::milliseconds timeout);
  // The next complete frame body, valid until the next Read; nullopt when no whole frame is
  // buffered or the header is malformed (then error() says why).
  std::optional<std::string_view> Next();
  // Next() with Read()s in between, until `timeout`.
  std::optional<std::string> ReadFrame(std::chrono::milliseconds timeout);

  const std::string& error() const { return error_; }
  // When the last Read returned (the host's receive time of what it read).
  std::int64_t last_read_ns() const { return last_read_ns_; }
  std::uint64_t bytes_read() const { return bytes_read_; }

 private:
  int fd_;
  std::string buf_;
  std::size_t head_ = 0;  // first unconsumed byte
  std::size_t tail_ = 0;  // end of buffered bytes
  std::string error_;
  std::int64_t last_read_ns_ = 0;
  std::uint64_t bytes_read_ = 0;
};

// The frames a run must produce: for each stream, events 0..count-1 in order, each
// matched by `match`, then the null answer to its request; host log notifications
// may come at any time. Anything else fails the run.
class ExpectedFrames {
 public:
  using Match = std::function<bool(std::size_t index, std::string_view event_json)>;
  // Matches what follows the id in the answer, e.g. `,"error":{...}}`; without one the
  // answer must be `,"result":null}`.
  using AnswerMatch = std::function<bool(std::string_view rest)>;

  void AddStream(const std::string& stream_id, std::int64_t request_id, std::size_t count, Match match,
                 AnswerMatch answer = {});
  // False on the first frame that does not fit; error() then says which and why.
  bool Check(std::string_view frame);
  bool AllAnswered() const { return answered_ == streams_.size(); }
  std::size_t answered() const { return answered_; }
  std::size_t chunks() const { return chunks_; }
  // Chunks of one stream so far.
  std::size_t Received(const std::string& stream_id) const;
  const std::string& error() const { return error_; }

 private:
  struct Stream {
    std::string id;
    std::int64_t request_id;
    std::size_t count;
    Match match;
    AnswerMatch answer;
    std::size_t next = 0;
    bool answered = false;
  };
  bool Fail(const std::string& why, std::string_view frame);

  std::vector<Stream> streams_;
  std::unordered_map<std::string, std::size_t> by_id_;
  std::unordered_map<std::int64_t, std::size_t> by_request_;
  std::size_t answered_ = 0;
  std::size_t chunks_ = 0;
  std::string error_;
};

// Exact comparison against a generated event text; `scratch` avoids an allocation per event.
ExpectedFrames::Match ExactEvents(std::function<void(std::size_t, std::string&)> make);

}  // namespace orvane::bench
