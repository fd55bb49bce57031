// Error values: storage of one level of a chain.
#include "sdk/support/error.h"

namespace orvane {

// Keeps each level of an error in a shared node that links to its cause. Nodes are filled before
// they become const, so copies can share them, and Is walks the causes inward.
struct Error::Node {
  std::string message;
  Error cause;
  ErrorKind kind = ErrorKind::kNone;
  std::any payload;
};

Error::Error(std::string message, ErrorKind kind) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->kind = kind;
  node_ = std::move(n);
}

// The kind stays kNone here; the cause's own kind is found by walking.
Error::Error(std::string message, Error cause) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->cause = std::move(cause);
  node_ = std::move(n);
}

void Error::SetPayload(std::any payload) {
  // Copies the node, as other Errors may share it; node_ must not be null.
  auto n = std::make_shared<Node>(*node_);
  n->payload = std::move(payload);
  node_ = std::move(n);
}

const std::string& Error::Message() const {
  // Static, so the reference returned for success outlives the call.
  static const std::string kEmpty;
  return node_ ? node_->message : kEmpty;
}

Error Error::Cause() const { return node_ ? node_->cause : Error(); }

ErrorKind Error::Kind() const { return node_ ? node_->kind : ErrorKind::kNone; }

// The pointer is into the node, valid while some Error holds it.
const std::any* Error::Payload() const { return node_ && node_->payload.has_value() ? &node_->payload : nullptr; }

bool Is(const Error& err, ErrorKind kind) {
  for (Error e = err; e; e = e.Cause()) {
    if (e.Kind() == kind) return true;
  }
  return false;
}

Error EOFError() {
  static const Error e("EOF", ErrorKind::kEOF);
  return e;
}

Error UnexpectedEOFError() {
  static const Error e("unexpected EOF", ErrorKind::kUnexpectedEOF);
  return e;
}

Error CanceledError() {
  static const Error e("context canceled", ErrorKind::kCanceled);
  return e;
}

}  // namespace orvane
