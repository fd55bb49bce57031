// Server-sent events: a bounded line splitter and the event assembler over it.
#include "anthropic-compat-client/anthropic/sse.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <utility>

#include "sdk/support/json.h"
#include "sdk/support/json_direct.h"
#include "sdk/support/json_scan.h"
#include "sdk/support/text.h"

namespace orvane::anthropic::detail {

namespace {

// Reads that return nothing and no error this many times in a row are a broken
// stream rather than a slow one.
constexpr int kMaxEmptyReads = 100;

void DropCR(std::string_view& line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
}

// A data line's payload without the blanks around it. The usual one, "data: {...}",
// has one space after the colon and printable ASCII at both of its ends, which no
// trimming would take: only other payloads pay for the whole check.
std::string_view DataPayload(std::string_view line) {
  std::string_view rest = line.substr(5);
  if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  auto printable = [](char c) { return static_cast<unsigned char>(c) - 0x21u < 0x5fu; };  // '!' to DEL
  if (!rest.empty() && printable(rest.front()) && printable(rest.back())) return rest;
  return TrimSpace(rest);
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

// The largest buffer that the delta decoding keeps spare per thread.
constexpr std::size_t kMaxSpareText = std::size_t{64} << 10;

// A content-block delta of one kind as the service writes it: the bytes from the
// index's end to the opening quote of its one string, the kind, and the member that
// string binds to.
struct DeltaForm {
  std::string_view mid;
  std::string_view type;
  std::string BlockDelta::* text;
};
constexpr DeltaForm kDeltaForms[] = {
    {R"(,"delta":{"type":"text_delta","text":")", "text_delta", &BlockDelta::Text},
    {R"(,"delta":{"type":"thinking_delta","thinking":")", "thinking_delta", &BlockDelta::Thinking},
    {R"(,"delta":{"type":"input_json_delta","partial_json":")", "input_json_delta", &BlockDelta::PartialJSON},
};

}  // namespace

bool TryDecodeDelta(std::string_view payload, Event& ev) {
  // Almost every event of a long answer has one of these forms, the keys in this
  // order and no white space: only the index and the string vary.
  constexpr std::string_view kHead = R"({"type":"content_block_delta","index":)";
  constexpr std::string_view kTail = R"("}})";
  if (payload.size() >= json::Document::kMaxValues || !payload.starts_with(kHead) || !payload.ends_with(kTail)) {
    return false;
  }
  // The index: a short integer. A sign, a fraction or a longer number is the general
  // decode's.
  std::int64_t index;
  const std::size_t i = json::scan::ShortDigits(payload, kHead.size(), index);
  if (i == kHead.size()) return false;
  const DeltaForm* form = nullptr;
  for (const DeltaForm& f : kDeltaForms) {
    if (payload.substr(i, f.mid.size()) == f.mid) {
      form = &f;
      break;
    }
  }
  if (form == nullptr) return false;
  // The string: valid, and its closing quote is the one of the tail. A string without
  // escapes, control characters or non-ASCII bytes is its text as it stands; any other
  // is checked and decoded in one pass, into this thread's spare buffer, since a
  // refused payload must leave the event as it was. The spare then takes the text's
  // old buffer in exchange, so neither side copies.
  const std::size_t open = i + form->mid.size() - 1;
  const std::size_t close = payload.size() - kTail.size();
  if (open >= close) return false;
  const std::string_view body = payload.substr(open + 1, close - open - 1);
  const bool plain = json::scan::IsPlainRun(payload.data(), open + 1, close);
  thread_local std::string decoded;
  std::uint8_t flags = 0;
  if (!plain) {
    switch (json::DecodeStringBody(body, decoded)) {
      case json::StringBody::kDecoded: break;
      case json::StringBody::kNotAString: return false;
      case json::StringBody::kInvalidUtf8: {
        // Rare (a broken service): the scan's flags, then the replacing decode.
        std::size_t pos = open;
        if (json::scan::ScanString(payload, pos, flags) || pos != close + 1) return false;
        decoded.clear();
        json::AppendDecodedString(body, flags, decoded);
        break;
      }
    }
  }
  ev.Type = "content_block_delta";
  ev.Index = index;
  BlockDelta& delta = ev.Delta ? *ev.Delta : ev.Delta.emplace();
  delta.Type.assign(form->type);
  std::string& text = delta.*(form->text);
  if (plain) {
    text.assign(body);
  } else {
    text.swap(decoded);
    // A long delta's buffer is not kept for the thread's lifetime.
    if (decoded.capacity() > kMaxSpareText) std::string().swap(decoded);
  }
  return true;
}

Error DecodeEvent(std::string_view payload, Event& ev, json::Document& scratch) {
  if (TryDecodeDelta(payload, ev)) return {};
  return json::DecodeDirect(payload, ev, scratch);
}

LineReader::LineReader(Body& r, std::size_t start, std::size_t max) : r_(r), start_(std::min(start, max)), max_(max) {}

void LineReader::Carry(std::size_t add) {
  const std::size_t need = carry_len_ + add;  // at most max_: longer lines end before
  if (need > carry_cap_) {
    std::size_t grown = std::max(carry_cap_ == 0 ? start_ : 2 * carry_cap_, need);
    grown = std::min(grown, max_);
    std::unique_ptr<char[]> next(new char[grown]);
    if (carry_len_ > 0) std::memcpy(next.get(), carry_.get(), carry_len_);
    carry_ = std::move(next);
    carry_cap_ = grown;
  }
  std::memcpy(carry_.get() + carry_len_, lent_ + pos_, add);
  carry_len_ = need;
  pos_ += add;
}

bool LineReader::NextSlow(std::string_view& line) {
  suspended_ = false;
  int empty_reads = 0;
  for (;;) {
    if (pos_ < len_) {
      const char* p = lent_ + pos_;
      const std::size_t left = len_ - pos_;
      // The LF must come within the longest line, counting what is carried.
      const std::size_t room = max_ - carry_len_;
      if (const void* lf = std::memchr(p, '\n', std::min(left, room))) {
        const auto k = static_cast<std::size_t>(static_cast<const char*>(lf) - p);
        if (carry_len_ == 0) {
          line = std::string_view(p, k);
          pos_ += k + 1;
        } else {
          Carry(k);
          line = std::string_view(carry_.get(), carry_len_);
          carry_len_ = 0;
          ++pos_;
        }
        DropCR(line);
        return true;
      }
      // `max_` bytes without an LF, and more after them: a line of `max_` bytes fits
      // only if the input ends right there.
      if (left > room) {
        stopped_ = true;
        err_ = Errorf("line longer than {} bytes", max_);
        pos_ = len_;
        carry_len_ = 0;  // the partial line is not a line
        return false;
      }
      Carry(left);
    }
    if (stopped_) {
      // A last line without its LF counts only at the end of input, and as it came:
      // its CR is no line end. After a failure it is unfinished and goes.
      if (carry_len_ == 0 || err_) {
        carry_len_ = 0;
        return false;
      }
      line = std::string_view(carry_.get(), carry_len_);
      carry_len_ = 0;
      return true;
    }
    // Everything lent is split or carried: give it back before asking for more.
    r_.Consume(len_);
    lent_ = nullptr;
    pos_ = len_ = 0;
    auto got = r_.Peek();
    if (!got) {
      stopped_ = true;
      if (!Is(got.error(), ErrorKind::kEOF)) err_ = got.error();
      continue;
    }
    if (got->empty()) {
      if (r_.Pending()) {
        suspended_ = true;
        return false;
      }
      if (++empty_reads >= kMaxEmptyReads) {
        stopped_ = true;
        err_ = Error("multiple reads of the body returned no data");
      }
      continue;
    }
    lent_ = got->data();
    len_ = got->size();
  }
}

SSEDecoder::SSEDecoder(Context ctx, Body& r) : ctx_(std::move(ctx)), lines_(r) {}

bool SSEDecoder::Next(Event& ev) {
  // Decodes the pending payload; false when it was not an event, which must leave
  // nothing behind for the next payload (a bad one may have set some members).
  auto decode = [&](std::string_view payload) {
    Error bad = DecodeEvent(payload, ev, doc_);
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
  suspended_ = false;
  std::string_view line;
  while (!done_) {
    if (!lines_.Next(line)) {
      if (lines_.Suspended()) {
        suspended_ = true;
        return false;
      }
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
      std::string_view rest = DataPayload(line);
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

namespace {

// Makes a used record what a fresh one is, for decoding into: a member that the
// next event leaves out, or gives as null, must not keep the last event's value.
// Cheaper than a new record, which is zeroed whole before it is built.
Event& ResetForDecode(Event& ev) {
  static_assert(std::tuple_size_v<decltype(JsonFields(json::Type<Event>{}))> == 7,
                "a member added to Event is reset here too");
  ev.Type = std::string_view();
  ev.Message.reset();
  ev.Index = 0;
  ev.ContentBlock.reset();
  ev.Delta.reset();
  ev.Usage.reset();
  ev.Error.reset();
  return ev;
}

}  // namespace

std::optional<Event> EventReader::Next() {
  // One variable for every way out, so the event is built where the caller gets it.
  std::optional<Event> out;
  NextInto(out);
  return out;
}

bool EventReader::NextInto(std::optional<Event>& out) { return NextStep(out) == Step::kEvent; }

EventReader::Step EventReader::NextStep(std::optional<Event>& out) {
  if (ended_) {
    out.reset();
    return Step::kEnd;
  }
  if (decoder_.Next(out ? ResetForDecode(*out) : out.emplace())) return Step::kEvent;
  if (decoder_.Suspended()) return Step::kPending;
  ended_ = true;
  // Closed before the end is reported: a consumer that sees the end may reuse the slot.
  body_->Close();
  const Error& err = decoder_.Err();
  if (!err) {
    out.reset();
    return Step::kEnd;
  }
  out.emplace();
  out->Type = "error";
  out->Error = ErrorBody{"stream_error", err.Message()};
  return Step::kEvent;
}

std::shared_ptr<EventSource> readEvents(const Context& ctx, std::unique_ptr<Body> body) {
  return MakeSerialSource<Event>(ReadNextEvent{std::make_unique<EventReader>(ctx, std::move(body))});
}

namespace {

// The reader of a pushed stream, run by the transport's loop each time bytes come:
// every event the bytes complete goes to the sink, then the end to `done`.
struct EventPump final : BodyPump {
  std::unique_ptr<EventReader> reader;
  HttpResponse* body = nullptr;  // owned by the reader
  PushSource<Event>::Sink sink;
  PushSource<Event>::Done done;
  std::optional<Event> ev;
  bool refused = false;  // the sink failed: the rest is read to its end unsent
  bool ended = false;

  void Run() override {
    if (ended) return;
    try {
      for (;;) {
        const EventReader::Step step = reader->NextStep(ev);
        if (step == EventReader::Step::kPending) return;
        if (step == EventReader::Step::kEnd) break;
        if (!refused && sink(*ev)) refused = true;
      }
    } catch (...) {
      // Out of memory amid an event: the stream ends here, its body given up.
      body->Close();
    }
    ended = true;
    sink = nullptr;
    ev.reset();
    // The end is told once the transfer is released, so the stream's owner, told
    // of it, finds its connection back in the cache.
    if (done) body->AfterRelease(std::move(done));
  }
};

class PushableEvents final : public PushSource<Event> {
 public:
  explicit PushableEvents(std::shared_ptr<EventPump> pump) : pump_(std::move(pump)) {}
  std::optional<Event> Take() override { return pump_->reader->Next(); }
  bool TakeInto(std::optional<Event>& slot) override { return pump_->reader->NextInto(slot); }
  void Push(Sink sink, Done done) override {
    pump_->sink = std::move(sink);
    pump_->done = std::move(done);
    pump_->body->Push(pump_);
  }

 private:
  std::shared_ptr<EventPump> pump_;
};

}  // namespace

std::shared_ptr<PushSource<Event>> pushableEvents(const Context& ctx, std::unique_ptr<HttpResponse> body) {
  auto pump = std::make_shared<EventPump>();
  pump->body = body.get();
  pump->reader = std::make_unique<EventReader>(ctx, std::move(body));
  return std::make_shared<PushableEvents>(std::move(pump));
}

}  // namespace orvane::anthropic::detail
