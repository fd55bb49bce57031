// The JSON reader and raw compaction against simdjson as an oracle.
//
// On valid UTF-8 both must agree on accept/reject, and on what an accepted
// document holds (kinds, keys in order, decoded strings, numbers). On any input:
// AppendCompact accepts exactly what Document::Parse accepts, its output is valid
// UTF-8 that simdjson reads as the same document, and compaction is idempotent.
//
// Known, deliberate differences that are skipped rather than reported:
//  - a \uD800-\uDFFF escape that is not a proper pair: RFC 8259's grammar allows it
//    and we decode it to U+FFFD; simdjson refuses it;
//  - a number that overflows a double (1e400) or an integer beyond 64 bits: valid
//    grammar, refused by simdjson; our reader keeps the text, and only a field of
//    a numeric type decides whether it fits;
//  - nesting near our limit, where the two limits differ.
#include <simdjson.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "sdk/support/json.h"
#include "sdk/support/json_scan.h"
#include "sdk/support/utf8_check.h"

namespace {

namespace json = orvane::json;
namespace dom = simdjson::dom;

dom::parser& Parser() {
  static dom::parser* p = [] {
    auto* parser = new dom::parser();
    // Deeper than ours, so depth alone never makes simdjson refuse first.
    if (parser->allocate(1 << 20, json::kMaxDepth * 2) != simdjson::SUCCESS) std::abort();
    return parser;
  }();
  return *p;
}

bool HasLoneSurrogateEscape(std::string_view s) {
  for (std::size_t i = 0; i + 5 < s.size(); ++i) {
    if (s[i] == '\\' && s[i + 1] == 'u' && (s[i + 2] == 'd' || s[i + 2] == 'D')) {
      char c = s[i + 3];
      if ((c >= '8' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) return true;
    }
    if (s[i] == '\\') ++i;  // skip the escaped character, so "\\\\u" is not an escape
  }
  return false;
}

// Any number literal in the text whose magnitude overflows a double. A rough scan
// is enough: it only decides whether a disagreement may be skipped.
bool HasHugeNumber(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == 'e' || c == 'E') {
      std::size_t j = i + 1;
      if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
      std::size_t digits = 0;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j, ++digits;
      if (digits >= 3) return true;
    }
  }
  // simdjson refuses integers beyond 64 bits, which the grammar allows and ids
  // carry (we keep their text).
  std::size_t run = 0;
  for (char c : s) {
    run = (c >= '0' && c <= '9') ? run + 1 : 0;
    if (run > 18) return true;
  }
  return false;
}

std::size_t MaxBracketDepth(std::string_view s) {
  std::size_t d = 0, best = 0;
  for (char c : s) {
    if (c == '[' || c == '{') best = std::max(best, ++d);
    else if ((c == ']' || c == '}') && d) --d;
  }
  return best;
}

bool SameNumber(std::string_view text, dom::element e) {
  switch (e.type()) {
    case dom::element_type::INT64: {
      std::int64_t i = e.get_int64().value_unsafe();
      return std::to_string(i) == text || std::strtod(std::string(text).c_str(), nullptr) == double(i);
    }
    case dom::element_type::UINT64: {
      std::uint64_t u = e.get_uint64().value_unsafe();
      return std::to_string(u) == text || std::strtod(std::string(text).c_str(), nullptr) == double(u);
    }
    case dom::element_type::DOUBLE: {
      double want = e.get_double().value_unsafe();
      double got = std::strtod(std::string(text).c_str(), nullptr);
      return got == want || (std::isnan(got) && std::isnan(want));
    }
    default: return false;
  }
}

// Our tree and simdjson's hold the same document.
void SameTree(json::Value v, dom::element e, std::string_view input) {
  using K = json::Kind;
  switch (v.kind()) {
    case K::kNull: FUZZ_CHECK(e.is_null(), input); return;
    case K::kTrue:
    case K::kFalse: FUZZ_CHECK(e.is_bool() && e.get_bool().value_unsafe() == (v.kind() == K::kTrue), input); return;
    case K::kNumber: FUZZ_CHECK(e.is_number() && SameNumber(v.NumberText(), e), input); return;
    case K::kString: FUZZ_CHECK(e.is_string() && v.String() == e.get_string().value_unsafe(), input); return;
    case K::kArray: {
      FUZZ_CHECK(e.is_array(), input);
      dom::array a = e.get_array().value_unsafe();
      FUZZ_CHECK(a.size() == v.Size(), input);
      auto it = a.begin();
      for (json::Value item : v.Items()) {
        SameTree(item, *it, input);
        ++it;
      }
      return;
    }
    case K::kObject: {
      FUZZ_CHECK(e.is_object(), input);
      dom::object o = e.get_object().value_unsafe();
      FUZZ_CHECK(o.size() == v.Size(), input);
      auto it = o.begin();
      for (auto m : v.ObjectMembers()) {
        FUZZ_CHECK(m.key.String() == it.key(), input);
        SameTree(m.value, it.value(), input);
        ++it;
      }
      return;
    }
  }
}

}  // namespace

// The block string loops against the exact ones they fall back to: the range check's
// kernels against the decoder (and simdjson on validity), and the string scan at each
// quote against the character-at-a-time scan, error texts and offsets included.
void CheckBlockPaths(std::string_view in) {
  const unsigned want = orvane::utf8::CheckRangeScalar(in.data(), in.size());
  FUZZ_CHECK(orvane::utf8::CheckRange(in.data(), in.size()) == want, in);
  if (orvane::utf8::HasAvx2Kernel()) FUZZ_CHECK(orvane::utf8::CheckRangeAvx2(in.data(), in.size()) == want, in);
  FUZZ_CHECK(!(want & orvane::utf8::kRangeInvalid) == simdjson::validate_utf8(in.data(), in.size()), in);
  for (std::size_t q = in.find('"'); q != std::string_view::npos; q = in.find('"', q + 1)) {
    std::size_t exact_pos = q, block_pos = q;
    std::uint8_t exact_flags = 0, block_flags = 0;
    const std::size_t first = json::scan::FindStringStop(in.data(), q + 1, in.size(), exact_flags);
    const orvane::Error exact = json::scan::ScanStringExact(in, exact_pos, first, exact_flags);
    const orvane::Error block = json::scan::ScanString(in, block_pos, block_flags);
    FUZZ_CHECK(static_cast<bool>(exact) == static_cast<bool>(block), in);
    if (exact) {
      FUZZ_CHECK(exact.Message() == block.Message(), in);
    } else {
      FUZZ_CHECK(exact_pos == block_pos && exact_flags == block_flags, in);
    }
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckBlockPaths(in);
  auto doc = json::Document::Parse(in);

  std::string compact;
  orvane::Error cerr = json::AppendCompact(compact, in);
  FUZZ_CHECK(doc.has_value() == !cerr, in);
  if (cerr) FUZZ_CHECK(compact.empty(), in);  // nothing appended on failure

  const bool skip = HasLoneSurrogateEscape(in) || HasHugeNumber(in) ||
                    MaxBracketDepth(in) > static_cast<std::size_t>(json::kMaxDepth) - 2;

  if (simdjson::validate_utf8(in.data(), in.size()) && !skip) {
    auto theirs = Parser().parse(in.data(), in.size(), true);
    FUZZ_CHECK(doc.has_value() == (theirs.error() == simdjson::SUCCESS),
               std::string(doc ? "we accept, simdjson refuses: " : "we refuse, simdjson accepts: ") + std::string(in));
    if (doc) SameTree(doc->Root(), theirs.value_unsafe(), in);
  }

  if (!doc) return 0;
  // The compact form is what goes to the peer: valid UTF-8 and the same document.
  FUZZ_CHECK(simdjson::validate_utf8(compact.data(), compact.size()), compact);
  auto redoc = json::Document::Parse(compact);
  FUZZ_CHECK(redoc.has_value(), compact);
  std::string twice;
  FUZZ_CHECK(!json::AppendCompact(twice, compact), compact);
  FUZZ_CHECK(twice == compact, compact);
  if (!skip) {
    auto theirs = Parser().parse(compact.data(), compact.size(), true);
    FUZZ_CHECK(theirs.error() == simdjson::SUCCESS, compact);
    SameTree(redoc->Root(), theirs.value_unsafe(), compact);
  }
  return 0;
}
