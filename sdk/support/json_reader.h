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

// One node of the span tree, twelve bytes. Internal layout; use Value.
struct Node {
  std::uint32_t pos;   // first byte of the value
  std::uint32_t len;   // byte length of the value (strings include their quotes)
  std::uint32_t bits;  // kind (3 bits), flags (3 bits), extent (the rest)

  static constexpr std::uint8_t kHasEscape = 1;
  static constexpr std::uint8_t kHasInvalidUtf8 = 2;
  // Strings: holds < > & U+2028 or U+2029, which the writer escapes. Containers:
  // not in the writer's form (white space inside, or such a string).
  static constexpr std::uint8_t kNeedsWriteEscape = 4;
  // The nodes of a subtree, itself included: a tree holds fewer than this.
  static constexpr std::uint32_t kMaxExtent = std::uint32_t{1} << 26;

  static Node Make(Kind k, std::uint8_t flags, std::uint32_t pos, std::uint32_t len, std::uint32_t extent) {
    return {pos, len, static_cast<std::uint32_t>(k) | std::uint32_t{flags} << 3 | extent << 6};
  }
  Kind kind() const { return static_cast<Kind>(bits & 7); }
  // strings: kHasEscape | kHasInvalidUtf8 | kNeedsWriteEscape; containers: kNeedsWriteEscape
  std::uint8_t flags() const { return static_cast<std::uint8_t>((bits >> 3) & 7); }
  void AddFlags(std::uint8_t f) { bits |= std::uint32_t{f} << 3; }
  // This node's index plus its extent is the index one past its subtree.
  std::uint32_t extent() const { return bits >> 6; }
  void SetExtent(std::uint32_t e) { bits = (bits & 63) | e << 6; }
};
static_assert(sizeof(Node) == 12);

// Appends the decoded text of a string the scanner validated, given the bytes between
// its quotes and the scanner's flags for it: escapes resolved, invalid UTF-8 as U+FFFD.
void AppendDecodedString(std::string_view body, std::uint8_t flags, std::string& out);

// What DecodeStringBody found.
enum class StringBody : std::uint8_t {
  kDecoded,      // valid; `out` holds the decoded text
  kNotAString,   // not the inside of a valid string (a bare quote, a control character, a bad or cut escape)
  kInvalidUtf8,  // valid, but holds invalid UTF-8, which the scanner's flags and AppendDecodedString take
};
// Checks and decodes the bytes between a string's quotes in one pass: `out` is
// replaced by the text that ScanString and AppendDecodedString together would give.
// Unless the result is kDecoded, `out`'s contents are unspecified.
StringBody DecodeStringBody(std::string_view body, std::string& out);

// A parse stopped at the value limit given to Document::Reparse carries this.
struct ValueLimit {
  std::size_t limit;
};

// A syntax error carries where the scan stopped: the byte offset of the character
// it names, or the text's size when the text ended inside a value.
struct SyntaxOffset {
  std::size_t offset;
};

// Validates `text` as Document::Parse does, without building a tree, and finds the
// top-level object's members named in `keys`: out[i] is the exact bytes of the value
// of keys[i], empty when absent or when the text is no object. Names match as the
// decoder matches them: an exact name first, else one that differs in letter case
// only; of several, the last. For a text too large for a tree: the scan keeps no
// more than the nesting stack.
[[nodiscard]] Error FindTopLevelMembers(std::string_view text, const std::string_view* keys, std::string_view* out,
                                        std::size_t count);

// A read-only view of one value of a parsed Document. A default Value is absent.
class Value {
 public:
  Value() = default;

  bool present() const { return doc_ != nullptr; }
  Kind kind() const { return node().kind(); }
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

  // Containers: number of elements or members (counted by walking them).
  std::size_t Size() const;
  // The values of this one's subtree, itself and object keys included, known without
  // a walk: a bound on anything counted inside it.
  std::size_t ValueCount() const;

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
  // texts. On failure the document holds nothing. A text of more than `max_values`
  // values (object keys count as values) fails with "json: more than N values",
  // which carries a ValueLimit; at most kMaxValues are ever kept.
  static constexpr std::size_t kMaxValues = Node::kMaxExtent - 1;
  [[nodiscard]] Error Reparse(std::string_view text, std::size_t max_values = kMaxValues);
  Value Root() const { return Value(this, 0); }
  std::string_view Text() const { return text_; }

 private:
  friend class Value;
  friend struct TreeBuilder;
  std::string_view text_;
  std::vector<Node> nodes_;
  std::vector<std::uint32_t> open_;  // the builder's stack, kept for Reparse
};

inline std::size_t Value::ValueCount() const { return doc_->nodes_[index_].extent(); }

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
