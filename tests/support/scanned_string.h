// The oracle for the string decoder's tests: what the reader's own scan says of a
// string body, which the decoder must agree with.
#pragma once

#include <cstdint>
#include <string>

#include "sdk/support/json.h"
#include "sdk/support/json_scan.h"

namespace orvane::json {

// The verdict DecodeStringBody must give on `body`, from the scan of it as a quoted
// string; `flags` are the scan's (read them only for a string).
inline StringBody ScanVerdict(const std::string& body, std::uint8_t& flags) {
  const std::string quoted = "\"" + body + "\"";
  std::size_t pos = 0;
  flags = 0;
  if (scan::ScanString(quoted, pos, flags) || pos != quoted.size()) return StringBody::kNotAString;
  return (flags & Node::kHasInvalidUtf8) ? StringBody::kInvalidUtf8 : StringBody::kDecoded;
}

}  // namespace orvane::json
