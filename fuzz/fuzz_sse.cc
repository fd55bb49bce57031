// The event-stream reader over arbitrary answer bodies, against a plain model of
// the format: lines end at LF (one CR right before it dropped, a last line
// without LF still counts at a clean end), "data:" lines are trimmed of Unicode white space and joined with
// LF, an empty line or the end delivers the event, a payload that does not decode
// is skipped, and a failed read or an over-long line ends the stream with one
// "stream_error" event after the events before it.
//
// The line splitter is also run with small, input-chosen buffer limits, so that
// growing, compacting and the too-long failure are reached with short inputs.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "anthropic-compat-client/anthropic/client.h"
#include "anthropic-compat-client/anthropic/sse.h"
#include "fuzz/fuzz_util.h"
#include "sdk/support/context.h"
#include "sdk/support/json.h"
#include "sdk/support/source.h"

namespace {

namespace anthropic = orvane::anthropic;
using anthropic::Event;

struct ModelLines {
  std::vector<std::string_view> lines;
  bool too_long = false;
};

// Splits like the reader: with `max` the largest line (LF included). A last line
// without LF counts, CR and all, when the input ends cleanly, and is dropped when
// it ends in a failure (`fail`); either way it is too long past `max` bytes.
ModelLines SplitLines(std::string_view in, std::size_t max, bool fail = false) {
  ModelLines out;
  std::size_t start = 0;
  while (start < in.size()) {
    std::size_t lf = in.find('\n', start);
    std::size_t len = (lf == std::string_view::npos ? in.size() : lf + 1) - start;
    if (len > max) {
      out.too_long = true;
      return out;
    }
    if (lf == std::string_view::npos) {
      if (!fail) out.lines.push_back(in.substr(start));
      return out;
    }
    std::string_view line = in.substr(start, len - 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.lines.push_back(line);
    start += len;
  }
  return out;
}

// One UTF-8 sequence at the front of `s`: its code point and length, or 0 for a
// byte that starts no valid sequence.
char32_t DecodeFront(std::string_view s, std::size_t& n) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  n = 1;
  unsigned char c = b(0);
  if (c < 0x80) return c;
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    n = 2;
    return ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu);
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t cp = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    n = 3;
    return cp;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t cp = ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    n = 4;
    return cp;
  }
  return 0;
}

bool IsUnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view ModelTrim(std::string_view s) {
  for (;;) {
    if (s.empty()) return s;
    std::size_t n;
    char32_t c = DecodeFront(s, n);
    if (!IsUnicodeSpace(c)) break;
    s.remove_prefix(n);
  }
  for (;;) {
    if (s.empty()) return s;
    // The last sequence: step back over at most three continuation bytes.
    bool trimmed = false;
    for (std::size_t k = 1; k <= 4 && k <= s.size(); ++k) {
      std::size_t n;
      char32_t c = DecodeFront(s.substr(s.size() - k), n);
      if (n == k && c != 0) {
        if (IsUnicodeSpace(c)) {
          s.remove_suffix(k);
          trimmed = true;
        }
        break;
      }
    }
    if (!trimmed) return s;
  }
}

std::string Encode(const Event& ev) {
  auto s = orvane::json::Marshal(ev);
  FUZZ_CHECK(s.has_value(), s.error().Message());
  return *s;
}

std::vector<std::string> ModelEvents(std::string_view body, bool fail) {
  ModelLines split = SplitLines(body, anthropic::detail::kMaxLine, fail);
  std::vector<std::string> out;
  std::string data;
  auto flush = [&] {
    Event ev;
    if (!orvane::json::Decode(data, ev)) out.push_back(Encode(ev));
    data.clear();
  };
  for (std::string_view line : split.lines) {
    if (line.empty()) {
      if (!data.empty()) flush();
    } else if (line.starts_with("data:")) {
      if (!data.empty()) data.push_back('\n');
      data.append(ModelTrim(line.substr(5)));
    }
  }
  if (split.too_long || fail) {
    out.push_back("stream_error");  // compared by type and message prefix below
  } else if (!data.empty()) {
    flush();
  }
  return out;
}

void CheckLineReader(std::string_view in) {
  orvane::fuzz::Pieces pick(in);
  std::size_t max = 1 + pick.Next(200);
  std::size_t start = 1 + pick.Next(max);
  for (bool fail : {false, true}) {
    ModelLines want = SplitLines(in, max, fail);
    orvane::fuzz::MemBody body(in, fail);
    anthropic::detail::LineReader lines(body, start, max);
    std::string_view line;
    std::size_t i = 0;
    while (lines.Next(line)) {
      FUZZ_CHECK(i < want.lines.size(), in);
      FUZZ_CHECK(line == want.lines[i], in);
      ++i;
    }
    FUZZ_CHECK(i == want.lines.size(), in);
    FUZZ_CHECK(static_cast<bool>(lines.Err()) == (want.too_long || fail), lines.Err().Message());
    FUZZ_CHECK(!lines.Next(line), in);  // stays ended
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckLineReader(in);

  // Once as a body that ends cleanly, once as one whose connection is cut.
  for (bool fail : {false, true}) {
    std::vector<std::string> want = ModelEvents(in, fail);
    auto ch = anthropic::detail::readEvents(orvane::Context::Background(),
                                            std::make_unique<orvane::fuzz::MemBody>(in, fail));
    std::vector<Event> got;
    // Bounded, so a reader that makes more events than the model fails rather than runs on.
    while (got.size() <= want.size()) {
      auto ev = ch->Take();
      if (!ev) break;
      got.push_back(std::move(*ev));
    }
    FUZZ_CHECK(got.size() == want.size(), in);
    FUZZ_CHECK(!ch->Take() && ch->Ended(), in);
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (want[i] == "stream_error" && i + 1 == want.size()) {
        FUZZ_CHECK(got[i].Type == "error" && got[i].Error && got[i].Error->Type == "stream_error", in);
        FUZZ_CHECK(got[i].Error->Message.starts_with("sse scan: "), got[i].Error->Message);
        if (fail && !SplitLines(in, anthropic::detail::kMaxLine).too_long)
          FUZZ_CHECK(got[i].Error->Message == "sse scan: connection reset", got[i].Error->Message);
        continue;
      }
      FUZZ_CHECK(Encode(got[i]) == want[i], Encode(got[i]) + "\nwant " + want[i]);
    }

    // Pushed, each piece read as it comes: the same events, error texts included.
    anthropic::detail::EventReader reader(orvane::Context::Background(),
                                          std::make_unique<orvane::fuzz::PushedMemBody>(in, fail));
    std::vector<Event> pushed;
    std::optional<Event> slot;
    // Bounded: every pending step is followed by a piece, and pieces are never empty.
    for (std::size_t steps = 0; steps < 4 * (in.size() + got.size()) + 16; ++steps) {
      const auto step = reader.NextStep(slot);
      if (step == anthropic::detail::EventReader::Step::kEnd) break;
      if (step == anthropic::detail::EventReader::Step::kEvent) pushed.push_back(*slot);
    }
    FUZZ_CHECK(pushed.size() == got.size(), in);
    for (std::size_t i = 0; i < got.size(); ++i) {
      FUZZ_CHECK(Encode(pushed[i]) == Encode(got[i]), Encode(pushed[i]) + "\nwant " + Encode(got[i]));
      const bool both_errors = got[i].Error.has_value() && pushed[i].Error.has_value();
      FUZZ_CHECK(got[i].Error.has_value() == pushed[i].Error.has_value(), in);
      if (both_errors) FUZZ_CHECK(pushed[i].Error->Message == got[i].Error->Message, pushed[i].Error->Message);
    }
  }
  return 0;
}
