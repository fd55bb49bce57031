// Frame codec: the header block, the body, and the frame's JSON form.
#include "sdk/mcp/frame.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "sdk/support/quote.h"
#include "sdk/support/text.h"
#include "sdk/support/thread_cache.h"

namespace orvane::mcp {

namespace {

// Bodies up to this size are read in one piece; larger ones grow by doubling as
// their bytes arrive, so an announced length is never allocated on trust beyond it.
// The piece is not zeroed, so the part a short body never reaches costs no memory;
// it is large enough that the usual large turns arrive without being copied.
constexpr std::size_t kFirstBodyPiece = std::size_t{4} << 20;
// One header line without its line end, read through the reader's buffer; only a
// line longer than the buffer is copied, into `spill`.
Result<std::string_view> ReadHeaderLine(BufReader& br, std::string& spill) {
  spill.clear();
  for (;;) {
    BufReader::Slice s = br.ReadSlice('\n');
    if (s.err) {
      if (s.data.empty() && spill.empty() && Is(s.err, ErrorKind::kEOF)) return Fail(s.err);
      return Fail(Wrap(s.err, "read header"));
    }
    if (!s.full && spill.empty()) return s.data;
    spill.append(s.data);
    if (spill.size() > kMaxHeaderLineBytes) {
      orvane::Error cause = Errorf("header line longer than {} bytes", kMaxHeaderLineBytes);
      return Fail(Wrap(cause, "read header"));
    }
    if (!s.full) return std::string_view(spill);
  }
}

// Sets the size of `s` without zeroing the new bytes, which the reader fills at once.
// The size is the captured `n`: some library versions pass the grown capacity instead.
void ResizeForRead(std::string& s, std::size_t n) {
  s.resize_and_overwrite(n, [n](char*, std::size_t) { return n; });
}

orvane::Error ReadBody(BufReader& br, std::size_t n, std::string& body) {
  std::size_t have = 0;
  ResizeForRead(body, std::min(n, kFirstBodyPiece));
  for (;;) {
    if (orvane::Error err = br.ReadFull(body.data() + have, body.size() - have)) {
      if (have > 0 && Is(err, ErrorKind::kEOF)) return UnexpectedEOFError();
      return err;
    }
    have = body.size();
    if (have == n) return {};
    ResizeForRead(body, std::min(n, have * 2));
  }
}

// The frame as read: params stay a view into the body's tree until ReadFrame decides
// whether to keep that tree.
struct frameWire {
  std::string JSONRPC;
  json::Raw ID;
  std::string Method;
  json::Value Params;
  json::Raw Result;
  std::optional<mcp::Error> Error;
};
constexpr auto JsonFields(json::Type<frameWire>) {
  return std::tuple{json::Field("jsonrpc", &frameWire::JSONRPC), json::Field("id", &frameWire::ID),
                    json::Field("method", &frameWire::Method),   json::Field("params", &frameWire::Params),
                    json::Field("result", &frameWire::Result),   json::Field("error", &frameWire::Error)};
}

// A body of too many values for a tree: when the rest of it is valid JSON its frame
// is known, and the error says which frame it was.
orvane::Error TooManyValuesError(std::string_view body) {
  orvane::Error err = Errorf("body exceeds limit of {} JSON values", kMaxFrameValues);
  constexpr std::string_view kKeys[] = {"jsonrpc", "id", "method", "result", "error"};
  std::string_view found[std::size(kKeys)];
  if (json::FindTopLevelMembers(body, kKeys, found, std::size(kKeys))) return err;
  std::string version, method;
  if (json::Decode(found[0], version) || version != "2.0") return err;
  if (!found[2].empty() && json::Decode(found[2], method)) return err;
  TooManyValues what{json::Raw(std::string(found[1])), method.empty() && (!found[3].empty() || !found[4].empty())};
  return orvane::Error::WithPayload(err.Message(), std::move(what));
}

}  // namespace

namespace detail {

bool ParseDecimal(std::string_view s, std::int64_t& out, bool* out_of_range) {
  if (out_of_range) *out_of_range = false;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  std::uint64_t mag = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), mag);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (r.ec == std::errc::result_out_of_range || mag > kMax + (neg ? 1 : 0)) {
    if (out_of_range) *out_of_range = true;
    return false;
  }
  out = neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
  return true;
}

}  // namespace detail

std::string Error::ErrorText() const { return fmt::format("rpc error {}: {}", Code, Message); }

orvane::Error Error::ToError() const { return orvane::Error::WithPayload(ErrorText(), *this); }

Result<Frame> ReadFrame(BufReader& br, KeptParams kept) {
  std::int64_t content_length = -1;
  std::string spill;
  for (;;) {
    auto got = ReadHeaderLine(br, spill);
    if (!got) return Fail(std::move(got.error()));
    std::string_view line = *got;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Fail(Errorf("malformed header line {}", Quote(line)));
    std::string_view name = TrimSpace(line.substr(0, colon));
    std::string_view value = TrimSpace(line.substr(colon + 1));
    if (!json::EqualFold(name, "Content-Length")) continue;
    bool out_of_range;
    if (!detail::ParseDecimal(value, content_length, &out_of_range)) {
      orvane::Error cause(out_of_range ? "value out of range" : "invalid syntax");
      return Fail(Wrap(cause, "bad Content-Length {}", Quote(value)));
    }
  }
  if (content_length < 0) return Fail(orvane::Error("missing Content-Length header"));
  if (content_length == 0) return Fail(orvane::Error("Content-Length: 0"));
  if (content_length > kMaxBodyBytes)
    return Fail(Errorf("Content-Length {} exceeds limit of {} bytes", content_length, kMaxBodyBytes));

  // The body is owned by the frame's tree when a handler gets to decode its params,
  // else it goes with this call.
  auto parsed = std::make_shared<ParsedBody>();
  std::string& body = parsed->text;
  if (orvane::Error err = ReadBody(br, static_cast<std::size_t>(content_length), body))
    return Fail(Wrap(err, "read body ({} bytes)", content_length));

  frameWire wire;
  orvane::Error err = parsed->doc.Reparse(body, kMaxFrameValues);
  if (err && As<json::ValueLimit>(err)) return Fail(TooManyValuesError(body));
  if (!err) err = json::DecodeValue(parsed->doc.Root(), wire);
  if (err) return Fail(Wrapf(err, "parse json: {} (body={})", err, Quote(body)));
  if (wire.JSONRPC != "2.0") return Fail(Errorf("jsonrpc field = {}, want {}", Quote(wire.JSONRPC), Quote("2.0")));

  Frame f;
  f.JSONRPC = std::move(wire.JSONRPC);
  f.ID = std::move(wire.ID);
  f.Method = std::move(wire.Method);
  const bool keep_body = wire.Params.present() && !f.Method.empty();
  if (wire.Params.present() && !(keep_body && kept == KeptParams::kInBodyOnly)) {
    f.Params.bytes.assign(wire.Params.Raw());
    f.Params.compact = wire.Params.IsCompact();
  }
  f.Result = std::move(wire.Result);
  f.Error = std::move(wire.Error);
  if (keep_body) {
    f.ParamsValue = wire.Params;
    f.Body = std::move(parsed);
  }
  return f;
}

orvane::Error WriteFrame(Writer& w, Frame f) {
  if (f.JSONRPC.empty()) f.JSONRPC = "2.0";
  static ThreadCache<std::string> frames;
  std::string& frame = frames.Get();
  frame.assign(kMaxHeaderBytes, '\0');
  orvane::Error err = json::EncodeTo(frame, f);
  if (!err) err = WriteFrameReserved(w, frame);
  else err = Wrap(err, "marshal");
  if (frame.capacity() > kKeepBufferBytes) std::string().swap(frame);
  return err;
}

namespace {

// Writes "Content-Length: N\r\n\r\n" so that it ends at `end`, and returns it; `end`
// has kMaxHeaderBytes of room before it. Written by hand, the digits from the last
// one back: this runs once per frame, and a format call costs more than the rest of
// a small frame's header and framing together.
std::string_view PutHeaderBefore(char* end, std::size_t body_size) {
  constexpr std::string_view kName = "Content-Length: ";
  static_assert(kName.size() + std::numeric_limits<std::size_t>::digits10 + 1 + 4 <= kMaxHeaderBytes);
  std::memcpy(end - 4, "\r\n\r\n", 4);
  char* p = end - 4;
  do {
    *--p = static_cast<char>('0' + body_size % 10);
    body_size /= 10;
  } while (body_size != 0);
  p -= kName.size();
  std::memcpy(p, kName.data(), kName.size());
  return std::string_view(p, static_cast<std::size_t>(end - p));
}

orvane::Error WriteHeadAndBody(Writer& w, std::string_view head, std::string_view body) {
  WriteResult r = w.WriteV(head, body);
  if (!r.err) return {};
  if (r.written < head.size()) return Wrap(r.err, "write header");
  return Wrap(r.err, "write body");
}

}  // namespace

orvane::Error WriteFrameBody(Writer& w, std::string_view body) {
  char header[kMaxHeaderBytes];
  return WriteHeadAndBody(w, PutHeaderBefore(header + sizeof header, body.size()), body);
}

orvane::Error WriteFrameReserved(Writer& w, std::string& frame) {
  const std::string_view head = PutHeaderBefore(frame.data() + kMaxHeaderBytes, frame.size() - kMaxHeaderBytes);
  return WriteHeadAndBody(w, head, std::string_view(frame).substr(kMaxHeaderBytes));
}

}  // namespace orvane::mcp
