// The event-stream reader over in-memory bodies: line splitting, event assembly,
// failures, and how a stream's reader ends.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "anthropic-compat-client/anthropic/sse.h"
#include "sdk/support/json.h"

namespace orvane::anthropic::detail {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// A body served in scripted pieces: each Peek lends what is left of the current
// piece, then the end or `fail`. Every Peek lends a fresh copy and frees the one
// before, so a reader that keeps a view past the next Peek reads freed memory,
// which the sanitizer reports.
class ScriptBody final : public Body {
 public:
  // An empty `fail` means that the body ends with a plain end of input once the pieces are used
  // up.
  explicit ScriptBody(std::vector<std::string> pieces, Error fail = {})
      : pieces_(pieces.begin(), pieces.end()), fail_(std::move(fail)) {}

  // Called with the 1-based number of each Peek before it returns.
  std::function<void(int)> on_read;

  Result<std::span<const char>> Peek() override {
    ++reads_;
    // The hook runs before any bytes are lent, so a context cancelled in it is already cancelled
    // when the reader gets this piece.
    if (on_read) on_read(reads_);
    lent_.reset();
    // A loop and not a single test, so that empty pieces are passed over too. Cutting a text at
    // position 0 gives such a piece, and lending it would hand the reader an empty span.
    while (!pieces_.empty() && off_ == pieces_.front().size()) {
      pieces_.pop_front();
      off_ = 0;
    }
    // Nothing changes here, so a further Peek gives the same end or failure again.
    if (pieces_.empty()) return Fail(fail_ ? fail_ : EOFError());
    // Only the rest is lent: of a piece of 5 bytes with 2 consumed, the next Peek gives 3.
    lent_size_ = pieces_.front().size() - off_;
    // The copy is exactly as long as the span, so a read past its end leaves the allocation as
    // well.
    lent_ = std::make_unique<char[]>(lent_size_);
    std::memcpy(lent_.get(), pieces_.front().data() + off_, lent_size_);
    return std::span<const char>(lent_.get(), lent_size_);
  }
  // May be called several times for one Peek, as long as the sum stays within what was lent. The
  // lent copy stays in place until the next Peek.
  void Consume(std::size_t n) override {
    EXPECT_LE(n, lent_ ? lent_size_ : 0) << "consumed more than was lent";
    off_ += n;
    // Without the minimum, consuming too much would wrap the unsigned size around. It stops at 0,
    // and the expectation above has reported the mistake.
    lent_size_ -= std::min(n, lent_size_);
  }
  void Close() override { closed_->store(true); }
  bool closed() const { return closed_->load(); }
  // Outlives the body, which the reader destroys with its queue.
  std::shared_ptr<const std::atomic<bool>> closed_flag() const { return closed_; }

 private:
  std::deque<std::string> pieces_;
  std::size_t off_ = 0;  // consumed of the first piece
  std::unique_ptr<char[]> lent_;
  std::size_t lent_size_ = 0;  // lent and not consumed
  Error fail_;
  int reads_ = 0;
  // Shared with the tests through closed_flag(), so that they can still ask after the body is gone
  // whether it was closed.
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

struct Parsed {
  std::vector<std::string> events;  // in a comparable form: their own JSON
  Error err;
};

// Drives a decoder over the pieces until Next returns false and only then asks for the error.
// Events that came before a failure are kept next to it.
Parsed Parse(std::vector<std::string> pieces, Error fail = {}) {
  ScriptBody body(std::move(pieces), std::move(fail));
  // The decoder works on the body by reference. Declared after it, it is destroyed first.
  SSEDecoder decoder(Context::Background(), body);
  Parsed p;
  // Each call gets a fresh Event, so nothing of the last one can show in the next. An event that
  // cannot be marshalled appears as "?" and fails the comparison.
  for (Event ev; decoder.Next(ev); ev = Event()) p.events.push_back(json::Marshal(ev).value_or("?"));
  p.err = decoder.Err();
  EXPECT_FALSE(body.closed()) << "the decoder must leave the body to its owner";
  return p;
}

// One complete event: a single data line and the blank line that ends it.
std::string Data(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

TEST(ParseSSE, AcceptedForms) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;
  };
  // An event counts only if its joined payload decodes into the record. Otherwise it is dropped
  // without an error, and the events after it still come. A lone CR belongs to its line: in the
  // case where it follows the data line, that second line begins with a CR, so it is neither a
  // data line nor a blank one, and the event ends at the later blank line with its first payload
  // only.
  const Case cases[] = {
      {"no blank after data:", "data:{\"type\":\"a\"}\n\n", {R"({"type":"a"})"}},
      {"blanks around the payload", "data:    {\"type\":\"a\"}  \t \n\n", {R"({"type":"a"})"}},
      {"unicode blanks around the payload", "data:\u00a0\u3000{\"type\":\"a\"}\u2028\n\n", {R"({"type":"a"})"}},
      {"a space, then more blanks", "data: \u00a0\t{\"type\":\"a\"}\r\n\r\n", {R"({"type":"a"})"}},
      {"blanks after the payload only", "data: {\"type\":\"a\"} \u3000\n\n", {R"({"type":"a"})"}},
      {"only blanks", "data: \t\ndata:\u00a0\n\n", {}},
      {"payload over two data lines", "data: {\"type\":\ndata:  \"a\"}\n\n", {R"({"type":"a"})"}},
      {"empty data line inside a payload", "data: {\"type\":\"a\"\ndata:\ndata: }\n\n", {R"({"type":"a"})"}},
      {"empty data line first", "data:\ndata: {\"type\":\"a\"}\n\n", {R"({"type":"a"})"}},
      {"data lines joined by a line end, not glued",  // else the 1 and the 2 would read as 12
       "data: {\"type\":\"a\",\"index\":1\ndata: 2}\n\ndata: {\"type\":\"b\"}\n\n",
       {R"({"type":"b"})"}},
      {"CRLF line ends",
       "event: x\r\ndata: {\"type\":\"a\"}\r\n\r\ndata: {\"type\":\"b\"}\r\n\r\n",
       {R"({"type":"a"})", R"({"type":"b"})"}},
      {"names, comments and blanks only", "event: message_start\n: keep-alive\n\n\nid: 7\nretry: 10\n\n", {}},
      {"event name does not give the type", "event: ping\ndata: {\"type\":\"a\"}\n\n", {R"({"type":"a"})"}},
      {"only exact data: lines count", "Data: {\"type\":\"x\"}\n\n data: {\"type\":\"y\"}\n\ndata {}\n\n", {}},
      {"non-JSON payload skipped", "data: not json\n\ndata: {\"type\":\"b\"}\n\n", {R"({"type":"b"})"}},
      {"wrong member type skipped",
       "data: {\"type\":\"a\",\"index\":\"1\"}\n\ndata: {\"type\":\"b\"}\n\n",
       {R"({"type":"b"})"}},
      {"a skipped payload leaves nothing behind",
       "data: {\"usage\":{\"output_tokens\":2},\"index\":\"1\"}\n\ndata: {\"type\":\"b\"}\n\n",
       {R"({"type":"b"})"}},
      {"non-object payloads skipped", "data: [1]\n\ndata: \"s\"\n\ndata: 1\n\n", {}},
      {"null payload is an empty event", "data: null\n\n", {R"({"type":""})"}},
      {"last event without blank line",
       "data: {\"type\":\"a\"}\n\ndata: {\"type\":\"b\"}",
       {R"({"type":"a"})", R"({"type":"b"})"}},
      {"last event ended by a line end only", "data: {\"type\":\"a\"}\r\n", {R"({"type":"a"})"}},
      {"lone CR does not end a line", "data: {\"type\":\"a\"}\rdata: {}\n\n", {}},
      {"CRLF blank line after an LF data line", "data: {\"type\":\"a\"}\n\r\n", {R"({"type":"a"})"}},
      {"lone CR after the data line starts a line, is no blank one",
       "data: {\"type\":\"a\"}\n\rdata: {}\n\n",
       {R"({"type":"a"})"}},
      {"plain JSON document", "{\"type\":\"message\",\"content\":[]}\n", {}},
      {"empty body", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = Parse({c.body});
    // Holds for every case, those with unusable payloads included: skipping is no failure of the
    // stream.
    EXPECT_FALSE(p.err) << p.err.Message();
    EXPECT_EQ(p.events, c.want);
  }
}

TEST(ParseSSE, TranscriptSplitAnywhereGivesTheSameEvents) {
  // Mixes what a cut could upset: a comment, both kinds of line end, a payload over two data
  // lines, an escape, a payload that is no JSON, a null, and a last event without its blank line.
  const std::string transcript =
      ": comment\r\n"
      "event: message_start\r\n"
      "data: {\"type\":\"message_start\",\"message\":{\"id\":\"m\",\"usage\":{\"input_tokens\":5}}}\r\n"
      "\r\n"
      "data:{\"type\":\"content_block_start\",\"index\":1,\n"
      "data:   \"content_block\":{\"type\":\"text\",\"text\":\"h\\u00e9\"}}   \n"
      "\n"
      "data: garbage\n\n"
      "data: null\n\n"
      "data: {\"type\":\"message_stop\"}";
  // Four events from five payloads: the garbage gives none, the null gives one with an empty type.
  // The members missing from the message are written as empty strings.
  const std::vector<std::string> want = {
      R"({"type":"message_start","message":{"id":"m","type":"","role":"","model":"","stop_reason":"","usage":{"input_tokens":5}}})",
      R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":"hé"}})",
      R"({"type":""})",
      R"({"type":"message_stop"})",
  };
  // Fatal, since a wrong result for the uncut text would only be repeated for each cut.
  ASSERT_EQ(Parse({transcript}).events, want);
  // Both ends are included, so the first or the last piece is empty once.
  for (std::size_t cut = 0; cut <= transcript.size(); ++cut) {
    SCOPED_TRACE(cut);
    Parsed p = Parse({transcript.substr(0, cut), transcript.substr(cut)});
    EXPECT_FALSE(p.err);
    EXPECT_EQ(p.events, want);
  }
  // One byte per piece puts a cut at every position at once.
  std::vector<std::string> bytes;
  for (char c : transcript) bytes.emplace_back(1, c);
  EXPECT_EQ(Parse(bytes).events, want);
}

TEST(ParseSSE, ReadFailureEndsWithScanErrorAfterTheCompleteEvents) {
  // Whatever was unfinished when the read failed is dropped, a line cut between its
  // CR and its LF included.
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;
  };
  // At a plain end of input an unfinished last event is still handed out; after a failed read it
  // is not. In the second case the data line is complete, but the blank line has only its CR, so
  // the event is still open and is lost.
  const Case cases[] = {
      {"half a payload", Data(R"({"type":"a"})") + "data: {\"type\":", {R"({"type":"a"})"}},
      {"cut inside the closing empty line's CRLF", "data: {\"type\":\"a\"}\r\n\r", {}},
      {"cut inside the next event's closing CRLF",
       "data: {\"type\":\"a\"}\r\n\r\ndata: {\"type\":\"b\"}\r\n\r",
       {R"({"type":"a"})"}},
      {"cut inside a data line's CRLF", "data: {\"type\":\"a\"}\r", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = Parse({c.body}, Error("connection reset"));
    EXPECT_EQ(p.events, c.want);
    // The message carries a prefix that names the scan, while the cause keeps the body's own error
    // unchanged.
    EXPECT_EQ(p.err.Message(), "sse scan: connection reset");
    EXPECT_EQ(p.err.Cause().Message(), "connection reset");
  }
}

TEST(ParseSSE, LineLimitIsOneMebibyteWithTheLineEnd) {
  // A data line padded to exactly `total` bytes with its LF.
  auto line_of = [](std::size_t total) {
    const std::string head = "data: {\"type\":\"big\",\"pad\":\"";
    const std::string tail = "\"}\n";
    // The head has 27 bytes and the tail 3, so a total of 1048576 takes 1048546 bytes of padding.
    // A total below 30 would wrap the unsigned subtraction.
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  Parsed fits = Parse({Data(R"({"type":"a"})") + line_of(kMaxLine) + "\n"});
  EXPECT_FALSE(fits.err);
  ASSERT_EQ(fits.events.size(), 2u);
  EXPECT_THAT(fits.events[1], StartsWith(R"({"type":"big")"));

  // The line is one byte too long. Unlike a payload that is no JSON, this ends the stream, so the
  // event b after it does not come.
  Parsed over = Parse({Data(R"({"type":"a"})") + line_of(kMaxLine + 1) + "\n" + Data(R"({"type":"b"})")});
  EXPECT_THAT(over.events, ElementsAre(R"({"type":"a"})"));
  EXPECT_EQ(over.err.Message(), "sse scan: line longer than 1048576 bytes");

  // The last line has no line end: 1 MiB of it is the most that fits.
  std::string last = line_of(kMaxLine + 1);
  // Taking the LF off a line of kMaxLine + 1 bytes leaves kMaxLine bytes, all of them content.
  last.pop_back();
  Parsed last_fits = Parse({Data(R"({"type":"a"})") + last});
  EXPECT_FALSE(last_fits.err) << last_fits.err.Message();
  ASSERT_EQ(last_fits.events.size(), 2u);
  EXPECT_THAT(last_fits.events[1], StartsWith(R"({"type":"big")"));

  // One byte more than before: without its LF the line has kMaxLine + 1 bytes and is refused.
  last = line_of(kMaxLine + 2);
  last.pop_back();
  Parsed last_over = Parse({Data(R"({"type":"a"})") + last});
  EXPECT_THAT(last_over.events, ElementsAre(R"({"type":"a"})"));
  EXPECT_EQ(last_over.err.Message(), "sse scan: line longer than 1048576 bytes");
}

// Data lines whose payloads, joined with LFs, make `total` bytes (not JSON).
std::string DataOf(std::size_t total) {
  std::string out;
  // For 16777216 bytes this makes 16 lines of 1000000 and one of 777200; the 16 LFs that join them
  // make up the rest. A total of 1000001 ends with an empty data line, whose joining LF is the
  // last byte counted.
  for (std::size_t left = total;;) {
    // A million stays below the limit for one line, so that only the limit for the whole event can
    // be met.
    std::size_t k = std::min<std::size_t>(left, 1000000);
    out += "data:" + std::string(k, 'x') + "\n";
    left -= k;
    if (left == 0) return out;
    --left;  // the LF before the next line's payload
  }
}

TEST(ParseSSE, EventDataLimitIsSixteenMebibytes) {
  // The large payload is not JSON and is skipped like any other, so b still follows it. That, with
  // no error, shows that exactly the limit is accepted.
  Parsed fits = Parse({Data(R"({"type":"a"})") + DataOf(kMaxEventData) + "\n" + Data(R"({"type":"b"})")});
  EXPECT_FALSE(fits.err) << fits.err.Message();
  EXPECT_THAT(fits.events, ElementsAre(R"({"type":"a"})", R"({"type":"b"})"));

  // Without an end the event would gather everything that follows.
  Parsed over = Parse({Data(R"({"type":"a"})") + DataOf(kMaxEventData + 1) + "\n" + Data(R"({"type":"b"})")});
  // Going over the limit is an error that ends the reading, so b is missing here.
  EXPECT_THAT(over.events, ElementsAre(R"({"type":"a"})"));
  EXPECT_EQ(over.err.Message(), "sse scan: event data longer than 16777216 bytes");
  EXPECT_EQ(over.err.Cause().Message(), "event data longer than 16777216 bytes");
}

TEST(LineReader, GrowsCompactsAndStopsAtTheLimit) {
  // Small buffers so growth and compaction happen within a few lines.
  const std::string text = "a\nbb\r\n\nccccccc\ndddd\r\r\neeeeeee";
  // One CR goes with the LF and no more, which is why dddd keeps the first of its two. The longest
  // line, ccccccc with its LF, has exactly the 8 bytes allowed.
  const std::vector<std::string> want = {"a", "bb", "", "ccccccc", "dddd\r", "eeeeeee"};
  // From one byte at a time up to 64, which is more than the whole text and gives it in one piece.
  for (std::size_t chunk : {1, 2, 3, 5, 64}) {
    SCOPED_TRACE(chunk);
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < text.size(); i += chunk) pieces.push_back(text.substr(i, chunk));
    ScriptBody body(pieces);
    LineReader lines(body, 2, 8);
    // Holds copies, because the view that Next gives is not to be relied on after the following
    // call.
    std::vector<std::string> got;
    std::string_view line;
    while (lines.Next(line)) got.emplace_back(line);
    EXPECT_FALSE(lines.Err());
    EXPECT_EQ(got, want);
  }
  // With the largest line 8 bytes, its LF included.
  struct End {
    const char* name;
    std::string text;
    Error fail;  // else the end of input
    std::vector<std::string> want;
    std::string err;
  };
  // A line end counts towards the 8 bytes: 6 and a CRLF fit, 7 and a CRLF make 9 and do not. A
  // last line without an end may use all 8 for its content. A partial line is given at the end of
  // input but dropped at a failure, and with 8 bytes held the failure is reported, not the limit.
  const End ends[] = {
      {"7 bytes and LF", "1234567\n", {}, {"1234567"}, ""},
      {"6 bytes and CRLF", "123456\r\n", {}, {"123456"}, ""},
      {"8 bytes and LF", "12345678\n", {}, {}, "line longer than 8 bytes"},
      {"7 bytes and CRLF", "1234567\r\n", {}, {}, "line longer than 8 bytes"},
      {"last line of 7 bytes", "1234567", {}, {"1234567"}, ""},
      {"last line of 8 bytes", "12345678", {}, {"12345678"}, ""},
      {"last line of 9 bytes", "123456789", {}, {}, "line longer than 8 bytes"},
      {"last line keeps its CR", "a\n123456\r", {}, {"a", "123456\r"}, ""},
      {"partial line at a failure", "a\nbc", Error("reset"), {"a"}, "reset"},
      {"partial CR at a failure", "a\r\n\r", Error("reset"), {"a"}, "reset"},
      {"failure with a full buffer", "12345678", Error("reset"), {}, "reset"},
  };
  // Whole, a line is split where the body lent it; in pieces, it is carried over.
  for (std::size_t chunk : {1, 3, 64}) {
    for (const End& e : ends) {
      SCOPED_TRACE(testing::Message() << e.name << ", pieces of " << chunk);
      std::vector<std::string> pieces;
      for (std::size_t i = 0; i < e.text.size(); i += chunk) pieces.push_back(e.text.substr(i, chunk));
      ScriptBody body(pieces, e.fail);
      LineReader lines(body, 2, 8);
      std::vector<std::string> got;
      std::string_view line;
      while (lines.Next(line)) got.emplace_back(line);
      EXPECT_EQ(got, e.want);
      EXPECT_EQ(lines.Err().Message(), e.err);
      // Once Next has returned false it must go on doing so, whether the input ended, failed or
      // had too long a line.
      EXPECT_FALSE(lines.Next(line));
    }
  }
}

// ---------------------------------------------------------------------------
// A stream's reader

struct Drained {
  std::vector<Event> events;
  bool closed_before_end = true;
  bool closed_at_last_event = false;  // when the last event was handed out
};

using ClosedFlag = std::shared_ptr<const std::atomic<bool>>;

// Takes events until the queue gives its end. The flag is passed in separately because the queue
// owns the body by now.
Drained DrainAll(Source<Event>& ch, const ClosedFlag& closed) {
  Drained d;
  while (auto ev = ch.Take()) {
    d.events.push_back(std::move(*ev));
    // Overwritten at each event, so the value of the last one remains.
    d.closed_at_last_event = closed->load();
  }
  // Read while the queue still exists, so a closed body here was closed by reading to the end and
  // not by the queue's destruction.
  d.closed_before_end = closed->load();
  return d;
}

std::vector<std::string> Numbered(int n) {
  std::vector<std::string> pieces;
  // The doubled braces are fmt's escape for single ones: for 1 the text is {"type":"e","index":1}.
  // With one event in each piece, one Peek brings one whole event.
  for (int i = 1; i <= n; ++i) pieces.push_back(Data(fmt::format(R"({{"type":"e","index":{}}})", i)));
  return pieces;
}

TEST(ReadEvents, FailureBecomesOneStreamErrorEventAfterTheEvents) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    Error fail;
    std::optional<std::string> error_message;
  };
  // The failures come from the body itself or from the reader's two limits, and both kinds have to
  // look alike to the consumer. In each case the first piece is a complete event that must still
  // arrive.
  const Case cases[] = {
      {"clean end", {Data(R"({"type":"a"})")}, {}, std::nullopt},
      {"read failure", {Data(R"({"type":"a"})")}, Error("timed out"), "sse scan: timed out"},
      {"cut body", {Data(R"({"type":"a"})")}, UnexpectedEOFError(), "sse scan: unexpected EOF"},
      {"over-long line",
       {Data(R"({"type":"a"})"), std::string(kMaxLine + 1, 'x')},
       {},
       "sse scan: line longer than 1048576 bytes"},
      {"event without an end",
       {Data(R"({"type":"a"})"), DataOf(kMaxEventData + 1), DataOf(1 << 20)},
       {},
       "sse scan: event data longer than 16777216 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto owned = std::make_unique<ScriptBody>(c.pieces, c.fail);
    // Taken before the body is moved into the queue, as there is no way to reach it afterwards.
    ClosedFlag closed = owned->closed_flag();
    auto ch = readEvents(Context::Background(), std::move(owned));
    Drained d = DrainAll(*ch, closed);
    EXPECT_TRUE(d.closed_before_end);
    EXPECT_TRUE(ch->Ended());
    // A failure adds one event. The size is checked fatally because the events are indexed below.
    ASSERT_EQ(d.events.size(), c.error_message ? 2u : 1u);
    EXPECT_EQ(d.events[0].Type, "a");
    if (c.error_message) {
      EXPECT_TRUE(d.closed_at_last_event) << "the body is closed with the error event, not a take later";
      const Event& e = d.events[1];
      EXPECT_EQ(e.Type, "error");
      ASSERT_TRUE(e.Error);
      EXPECT_EQ(e.Error->Type, "stream_error");
      EXPECT_EQ(e.Error->Message, *c.error_message);
      // The error event carries nothing besides its type and error: the other records are unset
      // and the index is 0.
      EXPECT_FALSE(e.Message || e.ContentBlock || e.Delta || e.Usage || e.Index);
    }
  }
}

TEST(ReadEvents, ARecordReusedAcrossEventsDecodesAsAFreshOne) {
  // Each sequence's later events leave out, or give as null, what an earlier one
  // set; taken into one reused slot, every event must equal the fresh decode, and
  // the error and the end come as they do from Take.
  auto describe = [](const std::optional<Event>& ev) {
    if (!ev) return std::string("end");
    std::string out;
    EXPECT_FALSE(json::EncodeTo(out, *ev));
    // The JSON alone would not do, as it leaves out an index of 0. The flags and the index show
    // anything left over from an earlier event.
    return fmt::format("{} msg={} block={} delta={} usage={} err={} index={}", out, ev->Message.has_value(),
                       ev->ContentBlock.has_value(), ev->Delta.has_value(), ev->Usage.has_value(),
                       ev->Error.has_value(), ev->Index);
  };
  // At 40 bytes it lies beyond the 31 that are kept inline, so the fifth sequence makes the reused
  // slot change between the two ways of storing it.
  const std::string long_type(40, 't');
  // In the last sequence the second payload has an index of the wrong kind and is skipped after
  // its type may already have been read. Neither that type nor the index and usage of the event
  // before may show in the third.
  const std::vector<std::vector<std::string>> sequences = {
      {R"({"type":"message_start","message":{"id":"m1","model":"k","usage":{"input_tokens":5}}})",
       R"({"type":"ping"})", R"({"type":null,"message":null})", R"({})"},
      {R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"t","name":"n"}})",
       R"({"type":"content_block_delta","content_block":null,"delta":{"type":"input_json_delta","partial_json":"{"}})",
       R"({"type":"content_block_delta","index":3,"delta":{"type":"text_delta","text":"hi"}})",
       R"({"type":"content_block_delta","delta":{"type":"signature_delta"}})", R"({"type":"content_block_stop"})"},
      {R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":"x"},"usage":{"output_tokens":9}})",
       R"({"type":"message_delta","delta":null,"usage":null})", R"({"type":"message_stop"})"},
      {R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})", R"({"type":"e","error":null})"},
      {R"({"type":")" + long_type + R"(","index":1})", R"({"type":"a"})", R"({"type":")" + long_type + R"("})",
       R"({"index":2})"},
      {R"({"type":"a","index":4,"usage":{"input_tokens":1}})", R"({"type":"b","index":"bad"})", R"({"type":"c"})",
       "{\"type\":\"d\",\"delta\":{\"text\":\"\\u00e9\"}}"},
  };
  for (std::size_t i = 0; i < sequences.size(); ++i) {
    SCOPED_TRACE(i);
    for (const Error& fail : {Error(), Error("connection reset")}) {
      std::vector<std::string> pieces;
      for (const std::string& json : sequences[i]) pieces.push_back(Data(json));
      // Two readers over equal bodies run side by side: this one gives a new record per call, the
      // other fills the same slot again and again.
      EventReader fresh(Context::Background(), std::make_unique<ScriptBody>(pieces, fail));
      auto reused = readEvents(Context::Background(), std::make_unique<ScriptBody>(pieces, fail));
      std::optional<Event> slot;
      for (int n = 0;; ++n) {
        SCOPED_TRACE(n);
        std::optional<Event> want = fresh.Next();
        EXPECT_EQ(reused->TakeInto(slot), want.has_value());
        EXPECT_EQ(describe(slot), describe(want));
        // Leaves only after the comparison, so the end itself is compared too, as an empty slot
        // against no event.
        if (!want) break;
      }
      EXPECT_TRUE(reused->Ended());
      // Taking again after the end gives false and leaves the slot empty.
      EXPECT_FALSE(reused->TakeInto(slot));
      EXPECT_FALSE(slot);
    }
  }
}

TEST(ReadEvents, ReadsOnlyAsTheConsumerTakes) {
  // One event per read: the body is read only for the event being taken, and a
  // queue dropped before the end gives the rest of the body up.
  auto owned = std::make_unique<ScriptBody>(Numbered(10));
  ClosedFlag closed = owned->closed_flag();
  std::atomic<int> reads{0};
  // The hook and the queue refer to the counter, which is declared before the queue and so
  // outlives it.
  owned->on_read = [&](int n) { reads = n; };
  auto ch = readEvents(Context::Background(), std::move(owned));
  EXPECT_EQ(reads.load(), 0) << "nothing is read before the first take";
  for (int i = 1; i <= 3; ++i) {
    auto ev = ch->Take();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->Index, i);
    // Exactly one read per take: the piece already holds the blank line that ends its event, so
    // the reader has no reason to look further.
    EXPECT_EQ(reads.load(), i);
  }
  EXPECT_FALSE(closed->load());
  // Destroying the queue destroys the body with it. The shared flag is what can still be asked.
  ch.reset();
  EXPECT_TRUE(closed->load());
}

TEST(ReadEvents, CancelBetweenLinesReportsTheContext) {
  auto owned = std::make_unique<ScriptBody>(Numbered(3));
  ClosedFlag closed = owned->closed_flag();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The second Peek cancels the context and still lends the whole of event 2. The reader has to
  // check the context before it uses those lines, or event 2 would come out in place of the error.
  owned->on_read = [&, cancel = cancel](int n) {
    if (n == 2) cancel();  // after event 1, before the lines of event 2
  };
  auto ch = readEvents(ctx, std::move(owned));
  Drained d = DrainAll(*ch, closed);
  ASSERT_EQ(d.events.size(), 2u);
  EXPECT_EQ(d.events[0].Index, 1);
  EXPECT_EQ(d.events[1].Type, "error");
  ASSERT_TRUE(d.events[1].Error);
  // The context's own message, without the scan prefix that a failed read gets.
  EXPECT_EQ(d.events[1].Error->Message, "context canceled");
  EXPECT_TRUE(d.closed_before_end);
}

// ---------------------------------------------------------------------------
// A pushed body: the reader is run each time a piece has come and takes what it
// can without waiting.

// Lends the piece given last until it is taken, then says it has nothing yet (or
// the end, or `fail`, once ended). A fresh copy per Peek, as ScriptBody.
class PushedBody final : public Body {
 public:
  // Replaces the piece, so bytes not yet taken would be lost. Callers have to run the reader until
  // it is pending before they give more.
  void Give(std::string piece) {
    EXPECT_EQ(Left(), 0u) << "a new piece came before the last was taken";
    piece_ = std::move(piece);
    off_ = 0;
  }
  // Only marks the end. Peek looks for bytes first, so what is left of the last piece is still
  // lent before the end or the failure.
  void End(Error fail) {
    ended_ = true;
    fail_ = std::move(fail);
  }
  std::size_t Left() const { return piece_.size() - off_; }

  // Three answers in a fixed order: the bytes that are left, then the end or failure once End was
  // called, else an empty span with Pending() true.
  Result<std::span<const char>> Peek() override {
    // Pending speaks of the latest Peek only, so it is cleared before either of the other answers
    // is given.
    pending_ = false;
    lent_.reset();
    if (off_ < piece_.size()) {
      lent_size_ = piece_.size() - off_;
      lent_ = std::make_unique<char[]>(lent_size_);
      std::memcpy(lent_.get(), piece_.data() + off_, lent_size_);
      return std::span<const char>(lent_.get(), lent_size_);
    }
    if (ended_) return Fail(fail_ ? fail_ : EOFError());
    // The empty span alone does not say why it is empty; this flag marks it as nothing yet and not
    // as the end.
    pending_ = true;
    return std::span<const char>();
  }
  // Checks and counts as ScriptBody does. Once off_ reaches the size of the piece, Left() is 0 and
  // the next piece may be given.
  void Consume(std::size_t n) override {
    EXPECT_LE(n, lent_ ? lent_size_ : 0) << "consumed more than was lent";
    off_ += n;
    lent_size_ -= std::min(n, lent_size_);
  }
  bool Pending() const override { return pending_; }
  void Close() override {}

 private:
  std::string piece_;
  std::size_t off_ = 0;
  std::unique_ptr<char[]> lent_;
  std::size_t lent_size_ = 0;
  bool ended_ = false;
  bool pending_ = false;
  Error fail_;
};

// The events (their JSON) an EventReader gives for `pieces`, pulled, or pushed one
// piece at a time.
std::vector<std::string> ReadPulled(std::vector<std::string> pieces, Error fail) {
  EventReader reader(Context::Background(), std::make_unique<ScriptBody>(std::move(pieces), std::move(fail)));
  std::vector<std::string> out;
  // The loop needs no check for an error: the reader gives a failure as a last event, so it lands
  // in the list with the others.
  for (std::optional<Event> ev; reader.NextInto(ev);) out.push_back(json::Marshal(*ev).value_or("?"));
  return out;
}

std::vector<std::string> ReadPushed(const std::vector<std::string>& pieces, Error fail) {
  auto owned = std::make_unique<PushedBody>();
  // Moving the pointer into the reader does not move the body, so the reference stays good for as
  // long as the reader lives.
  PushedBody& body = *owned;
  EventReader reader(Context::Background(), std::move(owned));
  std::vector<std::string> out;
  std::optional<Event> ev;
  // Takes all events that can be had now. True means the stream has ended, false that the reader
  // waits for the next piece.
  auto run = [&] {
    for (;;) {
      switch (reader.NextStep(ev)) {
        // The continue belongs to the loop around the switch, so the next step is asked for at
        // once: one piece may hold several events.
        case EventReader::Step::kEvent: out.push_back(json::Marshal(*ev).value_or("?")); continue;
        // A reader that is pending must have taken all bytes into its own keeping, as the next
        // Give overwrites the piece.
        case EventReader::Step::kPending: EXPECT_EQ(body.Left(), 0u) << "pending with bytes lent"; return false;
        case EventReader::Step::kEnd: return true;
      }
    }
  };
  for (const std::string& piece : pieces) {
    body.Give(piece);
    if (run()) return out;  // a failure of its own (a line too long) ends it early
  }
  // One more run after the end brings what only the end can release: a last event without its
  // blank line, or the error event for a failure.
  body.End(std::move(fail));
  EXPECT_TRUE(run()) << "no end after the body's";
  return out;
}

// The last part may be shorter: "abcde" by 2 gives ab, cd and e. The step must not be 0, or the
// loop would not move on.
std::vector<std::string> Split(const std::string& s, std::size_t every) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < s.size(); at += every) out.push_back(s.substr(at, every));
  return out;
}

TEST(PushedEvents, AnySplitGivesWhatThePulledReaderGives) {
  // With the 6 bytes of "data: " and the LF the line is 7 bytes over the limit.
  const std::string long_line = "data: " + std::string(kMaxLine, 'x') + "\n\n";
  struct Case {
    const char* name;
    std::string body;
    Error fail;
  };
  const Case cases[] = {
      {"events with comments, names and CRLF",
       ": c\r\nevent: a\r\ndata: {\"type\":\"a\",\"index\":1}\r\n\r\ndata: {\"type\":\"b\"}\n\n",
       {}},
      {"a payload over two data lines, then a skipped one",
       "data: {\"type\":\ndata: \"a\"}\n\ndata: garbage\n\ndata: null\n\n",
       {}},
      {"blank lines only between events", "\n\n\r\ndata: {\"type\":\"a\"}\n\n\n\n", {}},
      {"a last event without its blank line", "data: {\"type\":\"a\"}\n\ndata: {\"type\":\"b\"}", {}},
      {"a delta in the service's compact form",
       "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"h\\u00e9\"}}\n\n",
       {}},
      {"a read failure after an event and a half",
       "data: {\"type\":\"a\"}\n\ndata: {\"type\":", Error("connection reset")},
      {"a line past the limit", "data: {\"type\":\"a\"}\n\n" + long_line, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pulled reader gets the body in one piece and sets the standard; what it should give is
    // covered by the tests above.
    const std::vector<std::string> want = ReadPulled({c.body}, c.fail);
    // Keeps two empty lists from passing as agreement.
    ASSERT_FALSE(want.empty());
    // A byte at a time, an odd size that falls across lines, a larger block, and the whole body at
    // once.
    for (std::size_t every : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, c.body.size()}) {
      if (every > 4096 && c.body.size() > 4096 && every != c.body.size()) continue;
      if (every == 1 && c.body.size() > 4096) continue;  // a megabyte a byte at a time says nothing more
      SCOPED_TRACE(every);
      EXPECT_EQ(ReadPushed(Split(c.body, every), c.fail), want);
    }
  }
}

}  // namespace
}  // namespace orvane::anthropic::detail
