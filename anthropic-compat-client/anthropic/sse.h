// The server-sent-event reader: lines of an answer body into decoded Events on
// the stream's queue. Package-internal; declared here for the client and its tests.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "anthropic-compat-client/anthropic/client.h"
#include "anthropic-compat-client/anthropic/http_stream.h"
#include "sdk/support/chan.h"
#include "sdk/support/context.h"
#include "sdk/support/error.h"

namespace orvane::anthropic::detail {

inline constexpr std::size_t kLineBufferStart = 64 * 1024;
// The longest line, its line end included.
inline constexpr std::size_t kMaxLine = 1024 * 1024;

// Splits a byte stream into lines ended by LF; one CR before the LF is dropped, and
// a last line without LF still counts. The buffer starts at `start` bytes and
// grows to `max`; a line that does not fit ends the reading with an error.
class LineReader {
 public:
  explicit LineReader(Body& r, std::size_t start = kLineBufferStart, std::size_t max = kMaxLine);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line, valid until the next call; false when none is left.
  bool Next(std::string_view& line);
  // After Next returned false: success at the end of input, else the read failure
  // or the too-long failure.
  const Error& Err() const { return err_; }
  // Called before each read of the body, that is whenever the lines that already
  // arrived are used up and the next read may wait.
  void SetBeforeRead(std::function<void()> f) { before_read_ = std::move(f); }

 private:
  Body& r_;
  std::function<void()> before_read_;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_, max_;
  std::size_t start_ = 0, end_ = 0, scan_ = 0;  // unread bytes [start_, end_), no LF before scan_
  bool stopped_ = false;
  Error err_;
};

// White space at both ends removed, Unicode white space included (U+00A0, U+2028...).
std::string_view TrimSpace(std::string_view s);

// Reads `r` to its end and puts each decoded event on `ch`, the puts raced against
// `ctx`. Returns success, the context's error, or "sse scan: %w" for a read
// failure or an over-long line. Closes neither `r` nor `ch`.
[[nodiscard]] Error parseSSE(const Context& ctx, Body& r, Chan<Event>& ch);

// The reader task of one stream: parseSSE, then a failure other than the end of
// input as one "error" event (Error->Type "stream_error", put raced against
// `ctx`), then the body closed, then the queue.
void readEvents(const Context& ctx, std::unique_ptr<Body> body, ChanPtr<Event> ch);

}  // namespace orvane::anthropic::detail
