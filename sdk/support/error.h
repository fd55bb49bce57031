// Error values: a message, an optional cause, and typed payloads found by walking the chain.
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace orvane {

// Sentinel kinds that callers test the chain of causes for.
enum class ErrorKind : std::uint8_t {
  kNone,
  kEOF,            // "EOF": the input ended between two reads
  kUnexpectedEOF,  // "unexpected EOF": a read got some but not all of its bytes
  kNotExist,       // "file does not exist"
  kCanceled,       // "context canceled"
};

// An error value. A default-constructed Error means success; any other carries a
// message. Errors are immutable and cheap to copy (one shared node per level).
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kNone);
  // Wraps `cause`: the message is the whole text of this level, cause included.
  Error(std::string message, Error cause);

  // An error carrying a typed payload that As<T>() finds anywhere in a chain.
  template <class P>
  static Error WithPayload(std::string message, P payload) {
    Error e(std::move(message));
    e.SetPayload(std::any(std::move(payload)));
    return e;
  }

  // True when this is a failure.
  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The whole error text ("" for success).
  const std::string& Message() const;
  // The wrapped cause, or success when there is none.
  Error Cause() const;
  ErrorKind Kind() const;
  const std::any* Payload() const;

 private:
  struct Node;
  void SetPayload(std::any payload);
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;

// Convenience for returning an error from a function that yields Result<T>.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// A new error with a checked format string ("%v"-style uses print the message).
template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... a) {
  return Error(fmt::format(f, std::forward<A>(a)...));
}

// Wraps `cause` under a prefix: the text is the formatted prefix, ": " and the
// cause's message, and the cause stays the cause. This is the usual "%w" of the error
// texts, one prefix per level: Wrap(err, "read {}", path) gives "read <path>: <err>".
template <class... A>
Error Wrap(Error cause, fmt::format_string<A...> f, A&&... a) {
  std::string text = fmt::format(f, std::forward<A>(a)...);
  text += ": ";
  text += cause.Message();
  return Error(std::move(text), std::move(cause));
}

// Wraps `cause` with the whole text formatted from the arguments, for the texts that
// do not simply end in the cause's message: the caller prints the cause (or another
// error) where the text wants it, e.g. Wrapf(err, "parse json: {} (body={})", err, body).
template <class... A>
Error Wrapf(Error cause, fmt::format_string<A...> f, A&&... a) {
  return Error(fmt::format(f, std::forward<A>(a)...), std::move(cause));
}

// Whether any error in the chain has the given kind.
bool Is(const Error& err, ErrorKind kind);

// The first payload of type T in the chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.Cause()) {
    if (const std::any* p = e.Payload()) {
      if (const T* t = std::any_cast<T>(p)) return t;
    }
  }
  return nullptr;
}

Error EOFError();            // "EOF"
Error UnexpectedEOFError();  // "unexpected EOF"
Error CanceledError();       // "context canceled"

}  // namespace orvane

template <>
struct fmt::formatter<orvane::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const orvane::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
