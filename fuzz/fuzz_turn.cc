// Turn request decoding over arbitrary JSON text: a request that decodes must
// encode, decode again and encode to the same bytes, and must translate into a
// Messages API request that encodes to valid JSON (otherwise a host's request
// would fail only at the moment it is sent).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "anthropic-compat-client/translate/translate.h"
#include "fuzz/fuzz_util.h"
#include "sdk/canonical/turn.h"
#include "sdk/support/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = orvane::json;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  orvane::canonical::TurnRequest first;
  if (orvane::Error err = first.UnmarshalJSON(in)) {
    FUZZ_CHECK(!err.Message().empty(), in);
    return 0;
  }
  auto s1 = json::Marshal(first);
  FUZZ_CHECK(s1.has_value(), s1.error().Message() + "\n" + std::string(in));

  orvane::canonical::TurnRequest second;
  orvane::Error err = second.UnmarshalJSON(*s1);
  FUZZ_CHECK(!err, err.Message() + "\n" + *s1);
  auto s2 = json::Marshal(second);
  FUZZ_CHECK(s2.has_value(), s2.error().Message());
  FUZZ_CHECK(*s1 == *s2, *s1 + "\nsecond: " + *s2);

  auto wire = orvane::translate::CanonicalToAnthropic(first, "kimi-for-coding", 8192);
  FUZZ_CHECK(wire.has_value(), wire.error().Message());
  wire->Stream = true;
  auto body = json::Marshal(*wire);
  FUZZ_CHECK(body.has_value(), body.error().Message() + "\n" + std::string(in));
  FUZZ_CHECK(json::Document::Parse(*body).has_value(), *body);
  return 0;
}
