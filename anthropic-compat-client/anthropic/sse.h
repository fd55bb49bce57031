// The server-sent-event reader: lines of an answer body into decoded Events, made
// on the thread that takes them. Package-internal; declared here for the client
// and its tests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "anthropic-compat-client/anthropic/client.h"
#include "anthropic-compat-client/anthropic/http_stream.h"
#include "sdk/support/context.h"
#include "sdk/support/error.h"
#include "sdk/support/json.h"
#include "sdk/support/source.h"

namespace orvane::anthropic::detail {

inline constexpr std::size_t kLineBufferStart = 64 * 1024;
// The longest line, its line end included.
inline constexpr std::size_t kMaxLine = 1024 * 1024;
// The most data one event may gather, the LFs that join its lines included: a
// service that never ends an event must not grow the process without bound.
inline constexpr std::size_t kMaxEventData = 16 * 1024 * 1024;

// Splits a byte stream into lines ended by LF; one CR right before the LF is
// dropped, any other CR is part of the line. A last line without LF still counts
// at the end of input (CR and all), but not after a read failure: it is unfinished.
// Lines are split where the body lends its bytes; only a line that goes on past
// them is copied, into a buffer that starts at `start` bytes and grows to `max`,
// the longest line with its LF. A longer line ends the reading with an error.
class LineReader {
 public:
  explicit LineReader(Body& r, std::size_t start = kLineBufferStart, std::size_t max = kMaxLine);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line, valid until the next call; false when none is left.
  bool Next(std::string_view& line) {
    // The usual line lies whole in what the body lent, after a whole line: it is
    // split right there, inline in the caller.
    const std::size_t left = len_ - pos_;
    if (carry_len_ == 0 && left > 0) {
      const char* p = lent_ + pos_;
      if (const void* lf = std::memchr(p, '\n', std::min(left, max_))) {
        auto k = static_cast<std::size_t>(static_cast<const char*>(lf) - p);
        pos_ += k + 1;
        if (k > 0 && p[k - 1] == '\r') --k;
        line = std::string_view(p, k);
        return true;
      }
    }
    return NextSlow(line);
  }
  // Takes the next line if the body has lent it whole already and it is empty
  // ("\n" or "\r\n"), reading nothing, so the line Next gave last stays valid;
  // false otherwise.
  bool TakeBufferedBlank() {
    const char* p = lent_ + pos_;
    const std::size_t left = len_ - pos_;
    std::size_t len = 0;
    if (left >= 1 && p[0] == '\n') len = 1;
    else if (left >= 2 && p[0] == '\r' && p[1] == '\n') len = 2;
    else return false;
    pos_ += len;
    return true;
  }
  // After Next returned false: success at the end of input, else the read failure
  // or the too-long failure.
  const Error& Err() const { return err_; }
  // After Next returned false: no end, only that a pushed body has lent everything
  // it has (Body::Pending); Next goes on where it was once more has come.
  bool Suspended() const { return suspended_; }

 private:
  // Next for everything else: a line carried over, the end, the limit, reading.
  bool NextSlow(std::string_view& line);
  // Appends the next `n` lent bytes to the carried start of a line.
  void Carry(std::size_t n);

  Body& r_;
  const char* lent_ = nullptr;  // what the body lent last; [pos_, len_) not split yet
  std::size_t pos_ = 0, len_ = 0;
  std::unique_ptr<char[]> carry_;  // the start of a line that goes on past lent_
  std::size_t carry_cap_ = 0, carry_len_ = 0;
  std::size_t start_, max_;
  bool stopped_ = false;
  bool suspended_ = false;
  Error err_;
};

// Decodes one event's payload into `ev`: a text, thinking or tool-input delta in the
// compact form the service writes is told by its fixed bytes, anything else goes to
// json::DecodeDirect. The same Event and the same error as json::Decode, for every
// payload.
Error DecodeEvent(std::string_view payload, Event& ev, json::Document& scratch);
// Those deltas alone: true when `payload` has exactly one of those forms, with `ev`
// bound as json::Decode binds it; false leaves `ev` untouched.
bool TryDecodeDelta(std::string_view payload, Event& ev);

// Splits an answer body into server-sent events and decodes each payload, one
// event per call on the caller's thread; undecodable payloads are skipped. Leaves
// the body to its owner.
class SSEDecoder {
 public:
  SSEDecoder(Context ctx, Body& r);
  SSEDecoder(const SSEDecoder&) = delete;
  SSEDecoder& operator=(const SSEDecoder&) = delete;

  // The next event into `ev` (a fresh one); false when none is left.
  bool Next(Event& ev);
  // After Next returned false: success at the end of input, the context's error,
  // or "sse scan: %w" for a read failure, an over-long line or event data past
  // kMaxEventData.
  const Error& Err() const { return err_; }
  // After Next returned false: not the end, the body's bytes so far are used up
  // (LineReader::Suspended); the event in the making is kept for the next call.
  bool Suspended() const { return suspended_; }

 private:
  Context ctx_;
  LineReader lines_;
  std::string data_;
  json::Document doc_;  // its storage serves every event of the stream
  Error err_;
  bool done_ = false;
  bool suspended_ = false;
};

// The reader of one stream, run by whoever takes the next event: the decoded
// events in order, then a failure other than the end of input as one "error"
// event (Error->Type "stream_error"), then the end, with the body closed first.
class EventReader {
 public:
  EventReader(const Context& ctx, std::unique_ptr<Body> body);
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;
  ~EventReader();

  std::optional<Event> Next();
  // As Next, into `slot`, whose record from the last event is reset and reused: the
  // result is exactly what Next gives. False, the slot emptied, at the end.
  bool NextInto(std::optional<Event>& slot);
  // As NextInto, for a pushed body: kPending when the bytes so far hold no further
  // event (nothing ended; call again once more has come).
  enum class Step { kEvent, kPending, kEnd };
  Step NextStep(std::optional<Event>& slot);

 private:
  std::unique_ptr<Body> body_;
  SSEDecoder decoder_;
  bool ended_ = false;
};

// Takes the next event from its reader.
struct ReadNextEvent {
  std::unique_ptr<EventReader> reader;
  std::optional<Event> operator()() { return reader->Next(); }
  bool Into(std::optional<Event>& slot) { return reader->NextInto(slot); }
};
using EventSource = SerialSource<Event, ReadNextEvent>;

// The events of one stream, each read by an EventReader on the taking thread when
// it is taken: nothing is read from the body until the consumer asks. One stream has
// one consumer at a time.
std::shared_ptr<EventSource> readEvents(const Context& ctx, std::unique_ptr<Body> body);

// As readEvents, and pushable: pushed, each event is read on the transport's loop
// thread as the bytes that end it come, and handed to the sink right there.
std::shared_ptr<PushSource<Event>> pushableEvents(const Context& ctx, std::unique_ptr<HttpResponse> body);

}  // namespace orvane::anthropic::detail
