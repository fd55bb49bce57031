// JSON reader: a validating parser into a read-only span tree over the input.
//
// Reading keeps every value's exact bytes (Value::Raw), keeps numbers as text until
// a field asks for a type, tolerates invalid UTF-8 inside strings (decoded strings
// get U+FFFD), and refuses nesting deeper than kMaxDepth. A Document refers to its
// text, which must outlive it; Values refer to their Document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/support/error.h"

namespace orvane::json {

inline constexpr int kMaxDepth = 10000;

enum class Kind : std::uint8_t { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };

// The JSON name of a kind ("null", "bool", "number", "string", "array", "object").
std::string_view KindName(Kind k);

class Document;

// One node of the span tree. Internal layout; use Value.
struct Node {
  Kind kind;
  std::uint8_t flags;  // strings: kHasEscape | kHasInvalidUtf8 | kNeedsWriteEscape
  std::uint32_t pos;   // first byte of the value
  std::uint32_t len;   // byte length of the value (strings include their quotes)
  std::uint32_t end;   // index one past this node's subtree
  std::uint32_t count; // containers: elements or members
  static constexpr std::uint8_t kHasEscape = 1;
  static constexpr std::uint8_t kHasInvalidUtf8 = 2;
  // Strings: holds < > & U+2028 or U+2029, which the writer escapes. Containers:
  // not in the writer's form (white space inside, or such a string).
  static constexpr std::uint8_t kNeedsWriteEscape = 4;
};

// A read-only view of one value of a parsed Document. A default Value is absent.
class Value {
 public:
  Value() = default;

  bool present() const { return doc_ != nullptr; }
  Kind kind() const { return node().kind; }
  bool IsNull() const { return kind() == Kind::kNull; }

  // The value's exact bytes in the input (inner white space included).
  std::string_view Raw() const;

  // Strings: the decoded text (escapes resolved, invalid UTF-8 as U+FFFD).
  std::string String() const;
  void AppendString(std::string& out) const;
  // The decoded text without a copy when it has no escapes and is valid UTF-8;
  // otherwise decodes into `scratch` and returns a view of it.
  std::string_view StringView(std::string& scratch) const;

  // Whether Raw() is already exactly what the writer would produce for it.
  bool IsCompact() const;

  // Numbers: the literal's text.
  std::string_view NumberText() const { return Raw(); }

  // Containers: number of elements or members.
  std::size_t Size() const { return node().count; }

  class ElementIterator;
  class MemberIterator;
  struct Member;
  struct Elements;
  struct Members;
  Elements Items() const;       // array elements
  Members ObjectMembers() const;  // object members in input order

  // The last member whose key equals `key` exactly; absent Value when none.
  Value Find(std::string_view key) const;

 private:
  friend class Document;
  Value(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  const Node& node() const;
  const Document* doc_ = nullptr;
  std::uint32_t index_ = 0;
};

// A parsed document: a span tree over `text`, which must outlive it.
class Document {
 public:
  Document() = default;
  // Validates all of `text`: one value, only white space after it.
  [[nodiscard]] static Result<Document> Parse(std::string_view text);
  // As Parse, into this document, reusing its storage: for a loop over many small
  // texts. On failure the document holds nothing.
  [[nodiscard]] Error Reparse(std::string_view text);
  Value Root() const { return Value(this, 0); }
  std::string_view Text() const { return text_; }

 private:
  friend class Value;
  friend struct TreeBuilder;
  std::string_view text_;
  std::vector<Node> nodes_;
  std::vector<std::uint32_t> open_;  // the builder's stack, kept for Reparse
};

struct Value::Member {
  Value key;
  Value value;
};

class Value::ElementIterator {
 public:
  ElementIterator(const Document* d, std::uint32_t i) : doc_(d), i_(i) {}
  Value operator*() const { return Value(doc_, i_); }
  ElementIterator& operator++();
  bool operator!=(const ElementIterator& o) const { return i_ != o.i_; }

 private:
  const Document* doc_;
  std::uint32_t i_;
};

class Value::MemberIterator {
 public:
  MemberIterator(const Document* d, std::uint32_t i) : doc_(d), i_(i) {}
  Member operator*() const { return {Value(doc_, i_), Value(doc_, i_ + 1)}; }
  MemberIterator& operator++();
  bool operator!=(const MemberIterator& o) const { return i_ != o.i_; }

 private:
  const Document* doc_;
  std::uint32_t i_;
};

struct Value::Elements {
  ElementIterator b, e;
  ElementIterator begin() const { return b; }
  ElementIterator end() const { return e; }
};

struct Value::Members {
  MemberIterator b, e;
  MemberIterator begin() const { return b; }
  MemberIterator end() const { return e; }
};

}  // namespace orvane::json
