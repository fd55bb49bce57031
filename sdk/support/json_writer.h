// JSON writer: compact output appended to a string.
//
// Writing is compact, records in field order, maps with sorted keys; inside strings
// < > & U+2028 U+2029 are escaped and invalid UTF-8 becomes \ufffd; doubles use the
// shortest round-trip form; non-finite doubles and invalid raw values fail the
// encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/support/error.h"

namespace orvane::json {

// Appends compact JSON to a string. The first failure (a non-finite double, an
// invalid Raw) is kept and later output is meaningless; check error() at the end.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out), base_(out.size()) {}

  void Null();
  void Bool(bool b);
  void Int(std::int64_t i);
  void Double(double d);
  void String(std::string_view s);
  // Validates and writes a raw value compacted, with the string escapes applied.
  // An empty raw value is written as null.
  void Raw(std::string_view raw);
  // Writes bytes known to be one valid value in the writer's form, as they are.
  void RawCompact(std::string_view raw) {
    Sep();
    out_.append(raw);
  }
  void BeginObject();
  void Key(std::string_view key);
  // As Key, for a key that IsPlainKey: copied between its quotes as it is.
  void PlainKey(std::string_view key) {
    Sep();
    const std::size_t base = out_.size();
    out_.resize_and_overwrite(base + key.size() + 3, [&](char* o, std::size_t) {
      o[base] = '"';
      key.copy(o + base + 1, key.size());
      o[base + 1 + key.size()] = '"';
      o[base + 2 + key.size()] = ':';
      return base + key.size() + 3;
    });
  }
  // Appends what `fill` writes, after the separator, into room for `max` bytes;
  // `fill` gets the start of the room and returns the end of what it wrote.
  template <class Fill>
  void Append(std::size_t max, Fill fill) {
    Sep();
    const std::size_t base = out_.size();
    out_.resize_and_overwrite(base + max,
                              [&](char* o, std::size_t) { return static_cast<std::size_t>(fill(o + base) - o); });
  }
  void EndObject() { out_.push_back('}'); }
  void BeginArray();
  void EndArray();

  void Fail(Error e) {
    if (!err_) err_ = std::move(e);
  }
  bool failed() const { return static_cast<bool>(err_); }
  const Error& error() const { return err_; }
  std::string& out() { return out_; }

 private:
  void Sep() {
    if (out_.size() > base_) {
      char c = out_.back();
      if (c != '{' && c != '[' && c != ':') out_.push_back(',');
    }
  }
  std::string& out_;
  std::size_t base_;
  Error err_;
};

// Whether the writer puts `key` between its quotes as it is: printable ASCII other
// than " \ < > &.
constexpr bool IsPlainKey(std::string_view key) {
  for (char c : key) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
  }
  return true;
}

// Appends `s` as a JSON string (quotes, escapes) to `out`.
void AppendQuoted(std::string& out, std::string_view s);

// The room WriteStringBody may need for `n` bytes of text: six bytes out per byte in
// (an escaped '<', an invalid byte as \ufffd), and a character that ends past the last
// byte looked at.
constexpr std::size_t StringBodyRoom(std::size_t n) { return 6 * (n + 3); }
// Writes the body of the JSON string for `s` (what AppendQuoted puts between the
// quotes) at `w`, which has StringBodyRoom(s.size()) bytes of room; returns the end.
// For encoders that write a record in one piece.
char* WriteStringBody(char* w, std::string_view s);

// Validates `raw` as one JSON value and appends it compacted with string escapes.
[[nodiscard]] Error AppendCompact(std::string& out, std::string_view raw);

}  // namespace orvane::json
