// ReadFrame over arbitrary host bytes: it must never crash or over-allocate, each
// call must make progress, and every frame it accepts must survive WriteFrame and
// a second ReadFrame unchanged (the connection echoes ids and params back). Read
// with the params kept in the body only, as the connection reads, every frame and
// every error is the same, the params' bytes standing in the body instead.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_util.h"
#include "sdk/mcp/frame.h"
#include "sdk/support/json.h"

namespace {

using orvane::ErrorKind;
using orvane::mcp::Frame;

int Kinds(const Frame& f) { return f.IsRequest() + f.IsResponse() + f.IsNotification(); }

std::string Encode(const Frame& f) {
  orvane::fuzz::StringWriter w;
  orvane::Error err = orvane::mcp::WriteFrame(w, f);
  FUZZ_CHECK(!err, err.Message());
  return w.out;
}

void CheckRoundTrip(const Frame& f) {
  FUZZ_CHECK(f.JSONRPC == "2.0", f.JSONRPC);
  FUZZ_CHECK(Kinds(f) <= 1, f.Method);
  std::string wire = Encode(f);

  orvane::fuzz::MemReader r(wire);
  orvane::BufReader br(r);
  auto again = orvane::mcp::ReadFrame(br);
  FUZZ_CHECK(again.has_value(), again.error().Message() + "\n" + wire);
  FUZZ_CHECK(!orvane::mcp::ReadFrame(br).has_value(), wire);  // nothing after the body

  const Frame& g = *again;
  FUZZ_CHECK(g.Method == f.Method, wire);
  FUZZ_CHECK(
      g.IsRequest() == f.IsRequest() && g.IsResponse() == f.IsResponse() && g.IsNotification() == f.IsNotification(),
      wire);
  // Raw members go out compacted, so the second reading holds the compact bytes.
  auto compact = [](const orvane::json::Raw& raw) {
    std::string out;
    if (raw.empty()) return out;
    orvane::Error err = orvane::json::AppendCompact(out, raw.view());
    FUZZ_CHECK(!err, err.Message());
    return out;
  };
  FUZZ_CHECK(g.ID.bytes == compact(f.ID), wire);
  FUZZ_CHECK(g.Params.bytes == compact(f.Params), wire);
  FUZZ_CHECK(g.Result.bytes == compact(f.Result), wire);
  FUZZ_CHECK(g.Error.has_value() == f.Error.has_value(), wire);
  if (g.Error) {
    FUZZ_CHECK(g.Error->Code == f.Error->Code && g.Error->Message == f.Error->Message, wire);
    FUZZ_CHECK(g.Error->Data.bytes == compact(f.Error->Data), wire);
  }
  // Writing is a fixed point after one round.
  FUZZ_CHECK(Encode(g) == wire, wire);
}

// `g` is `f` read again with KeptParams::kInBodyOnly.
void CheckKeptInBodyOnly(const Frame& f, const Frame& g) {
  FUZZ_CHECK(g.Method == f.Method && g.ID == f.ID && g.Result == f.Result, f.Method);
  FUZZ_CHECK((g.Body != nullptr) == (f.Body != nullptr), f.Method);
  if (g.Body) {
    FUZZ_CHECK(g.Params.empty(), g.Params.bytes);
    FUZZ_CHECK(g.ParamsValue.Raw() == f.Params.view(), f.Params.bytes);
    FUZZ_CHECK(g.ParamsValue.IsCompact() == f.Params.compact, f.Params.bytes);
  } else {
    FUZZ_CHECK(g.Params == f.Params && g.Params.compact == f.Params.compact, f.Params.bytes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  orvane::fuzz::MemReader r(in), r_kept(in);
  orvane::BufReader br(r), br_kept(r_kept);
  // Go on after failures too: the reader is left wherever a failure happened, and
  // whatever follows must still be read safely. Each call consumes at least one
  // byte or ends at the end of input, so size + 1 calls always suffice.
  for (std::size_t i = 0; i <= size; ++i) {
    auto f = orvane::mcp::ReadFrame(br);
    auto g = orvane::mcp::ReadFrame(br_kept, orvane::mcp::KeptParams::kInBodyOnly);
    FUZZ_CHECK(f.has_value() == g.has_value(), in);
    if (!f) {
      const orvane::Error& err = f.error();
      FUZZ_CHECK(!err.Message().empty(), "");
      FUZZ_CHECK(err.Message() == g.error().Message(), err.Message());
      if (orvane::Is(err, ErrorKind::kEOF) || orvane::Is(err, ErrorKind::kUnexpectedEOF)) return 0;
      continue;
    }
    CheckKeptInBodyOnly(*f, *g);
    CheckRoundTrip(*f);
  }
  orvane::fuzz::Fail("ReadFrame made no progress", in);
}
