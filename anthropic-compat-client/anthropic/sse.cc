// Server-sent events: a bounded line splitter and the event assembler over it.
#include "anthropic-compat-client/anthropic/sse.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "sdk/support/json.h"
#include "sdk/support/json_direct.h"
#include "sdk/support/text.h"

namespace orvane::anthropic::detail {

namespace {

// Reads that return nothing and no error this many times in a row are a broken
// stream rather than a slow one.
constexpr int kMaxEmptyReads = 100;

void DropCR(std::string_view& line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
}

// Room for `need` bytes in an event's data, doubling; past half the bound it goes
// to the bound at once. So the data never holds more than the bound, and growing
// holds at most one and a half times it (std::string's own growth doubles past it,
// and a last small step would hold twice the bound while it copies).
void ReserveData(std::string& data, std::size_t need) {
  if (need <= data.capacity()) return;
  std::size_t next = std::max(need, 2 * data.capacity());
  if (next > kMaxEventData / 2) next = kMaxEventData;
  std::string grown;
  grown.reserve(next);
  grown.append(data);
  data.swap(grown);
}

}  // namespace

LineReader::LineReader(Body& r, std::size_t start, std::size_t max)
    : r_(r), buf_(new char[std::min(start, max)]), cap_(std::min(start, max)), max_(max) {}

bool LineReader::Next(std::string_view& line) {
  int empty_reads = 0;
  for (;;) {
    if (scan_ < end_) {
      if (const void* p = std::memchr(buf_.get() + scan_, '\n', end_ - scan_)) {
        std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(p) - buf_.get());
        line = std::string_view(buf_.get() + start_, lf - start_);
        DropCR(line);
        start_ = scan_ = lf + 1;
        return true;
      }
      scan_ = end_;
    }
    if (stopped_) {
      // A last line without its LF counts only at the end of input, and as it came:
      // its CR is no line end. After a failure it is unfinished and goes.
      if (start_ == end_ || err_) {
        start_ = scan_ = end_;
        return false;
      }
      line = std::string_view(buf_.get() + start_, end_ - start_);
      start_ = scan_ = end_;
      return true;
    }
    if (start_ > 0 && (end_ == cap_ || start_ > cap_ / 2)) {
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      scan_ -= start_;
      start_ = 0;
    }
    // A full buffer at the largest size holds a line of `max_` bytes without its LF:
    // it fits only if the input ends right there, so one more byte is asked for.
    const bool full = end_ == cap_ && cap_ >= max_;
    if (end_ == cap_ && !full) {
      std::size_t grown = std::min(cap_ * 2, max_);
      std::unique_ptr<char[]> next(new char[grown]);
      std::memcpy(next.get(), buf_.get(), end_);
      buf_ = std::move(next);
      cap_ = grown;
    }
    char probe;
    auto n = full ? r_.Read(&probe, 1) : r_.Read(buf_.get() + end_, cap_ - end_);
    if (!n) {
      stopped_ = true;
      if (!Is(n.error(), ErrorKind::kEOF)) err_ = n.error();
      continue;
    }
    if (*n == 0) {
      if (++empty_reads >= kMaxEmptyReads) {
        stopped_ = true;
        err_ = Error("multiple reads of the body returned no data");
      }
      continue;
    }
    if (full) {
      stopped_ = true;
      err_ = Errorf("line longer than {} bytes", max_);
      start_ = scan_ = end_;  // the partial line is not a line
      return false;
    }
    end_ += *n;
  }
}

bool LineReader::TakeBufferedBlank() {
  const char* p = buf_.get() + start_;
  const std::size_t left = end_ - start_;
  std::size_t len = 0;
  if (left >= 1 && p[0] == '\n') len = 1;
  else if (left >= 2 && p[0] == '\r' && p[1] == '\n') len = 2;
  else return false;
  start_ = scan_ = start_ + len;
  return true;
}

SSEDecoder::SSEDecoder(Context ctx, Body& r) : ctx_(std::move(ctx)), lines_(r) {}

bool SSEDecoder::Next(Event& ev) {
  // Decodes the pending payload; false when it was not an event, which must leave
  // nothing behind for the next payload (a bad one may have set some members).
  auto decode = [&](std::string_view payload) {
    Error bad = json::DecodeDirect(payload, ev, doc_);
    data_.clear();
    if (bad) ev = Event();
    return !bad;
  };
  auto cancelled = [&] {
    if (!ctx_.Done()) return false;
    done_ = true;
    err_ = ctx_.Err();
    return true;
  };
  std::string_view line;
  while (!done_) {
    if (!lines_.Next(line)) {
      done_ = true;
      if (const Error& err = lines_.Err()) {
        err_ = Wrap(err, "sse scan");
        return false;
      }
      return !data_.empty() && decode(data_);
    }
    if (cancelled()) return false;
    if (line.empty()) {
      if (!data_.empty() && decode(data_)) return true;
      continue;
    }
    if (line.starts_with("data:")) {
      std::string_view rest = TrimSpace(line.substr(5));
      // The usual event is one data line whose blank line came in the same read: it
      // is decoded from the line itself, without the copy into data_. The blank line
      // is a line like any other, so the context is looked at after it as well.
      if (data_.empty() && lines_.TakeBufferedBlank()) {
        if (cancelled()) return false;
        if (!rest.empty() && decode(rest)) return true;
        continue;
      }
      const std::size_t need = data_.size() + (data_.empty() ? 0 : 1) + rest.size();
      if (need > kMaxEventData) {
        done_ = true;
        Error too_long = Errorf("event data longer than {} bytes", kMaxEventData);
        err_ = Wrap(too_long, "sse scan");
        std::string().swap(data_);  // the stream is over: give the memory back now
        return false;
      }
      ReserveData(data_, need);
      if (!data_.empty()) data_.push_back('\n');
      data_.append(rest);
    }
  }
  return false;
}

EventReader::EventReader(const Context& ctx, std::unique_ptr<Body> body)
    : body_(std::move(body)), decoder_(ctx, *body_) {}

EventReader::~EventReader() { body_->Close(); }

std::optional<Event> EventReader::Next() {
  // One variable for every way out, so the event is built where the caller gets it.
  std::optional<Event> out;
  if (ended_) return out;
  if (decoder_.Next(out.emplace())) return out;
  ended_ = true;
  // Closed before the end is reported: a consumer that sees the end may reuse the slot.
  body_->Close();
  const Error& err = decoder_.Err();
  if (!err) {
    out.reset();
    return out;
  }
  out.emplace();
  out->Type = "error";
  out->Error = ErrorBody{"stream_error", err.Message()};
  return out;
}

std::shared_ptr<PullSource<Event>> readEvents(const Context& ctx, std::unique_ptr<Body> body) {
  return MakePullSource<Event>(
      [reader = std::make_unique<EventReader>(ctx, std::move(body))] { return reader->Next(); });
}

}  // namespace orvane::anthropic::detail
