// JSON-RPC 2.0 messages in "Content-Length" frames: the Frame record, the error
// object, and reading and writing one frame on a byte stream.
//
// The codec keeps no state. One BufReader must not be read by two callers at once;
// WriteFrame hands each frame over in one WriteV (on a descriptor, one system call),
// and callers that share a Writer serialise whole calls (Conn holds its write lock
// around each).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/support/error.h"
#include "sdk/support/io.h"
#include "sdk/support/json.h"

namespace orvane::mcp {

inline constexpr std::int64_t CodeParseError = -32700;
inline constexpr std::int64_t CodeInvalidRequest = -32600;
inline constexpr std::int64_t CodeMethodNotFound = -32601;
inline constexpr std::int64_t CodeInvalidParams = -32602;
inline constexpr std::int64_t CodeInternalError = -32603;

// Bodies above this are refused before any of them is read.
inline constexpr std::int64_t kMaxBodyBytes = std::int64_t{256} << 20;
// Bodies of more JSON values than this (object keys count) are refused: it bounds the
// parse tree, twelve bytes a value, whatever the body holds. A real turn has a few
// values per hundred bytes.
inline constexpr std::size_t kMaxFrameValues = std::size_t{1} << 22;
// Header lines above this are refused; a real header line is a few dozen bytes.
inline constexpr std::size_t kMaxHeaderLineBytes = std::size_t{1} << 20;

// The JSON-RPC error object. Also an error value of its own: a handler fails with
// `err.ToError()` and the connection sends the record unchanged.
struct Error {
  std::int64_t Code = 0;
  std::string Message;
  json::Raw Data;  // empty: no "data" member

  // "rpc error %d: %s".
  std::string ErrorText() const;
  // An error value with ErrorText() as its message that carries this record, so
  // that As<mcp::Error>() finds it anywhere in a chain that wraps it.
  orvane::Error ToError() const;

  friend bool operator==(const Error&, const Error&) = default;
};
constexpr auto JsonFields(json::Type<Error>) {
  return std::tuple{json::Field("code", &Error::Code), json::Field("message", &Error::Message),
                    json::Field("data", &Error::Data, json::kOmitEmpty)};
}

// A frame body as read, with its parse tree.
struct ParsedBody {
  std::string text;
  json::Document doc;  // over `text`
};

// One JSON-RPC 2.0 message of any kind.
struct Frame {
  std::string JSONRPC;  // written as "2.0" when empty
  json::Raw ID;         // the peer's bytes; "null" is present, empty is absent
  std::string Method;
  json::Raw Params;
  json::Raw Result;  // "null" is present
  std::optional<mcp::Error> Error;

  // Not written. For a request or notification with params that ReadFrame read: its
  // body's parse tree and the params' value in it, so that a handler decodes them
  // without parsing Params a second time.
  std::shared_ptr<const ParsedBody> Body{};
  json::Value ParamsValue{};

  bool IsRequest() const { return !ID.empty() && !Method.empty() && Result.empty() && !Error.has_value(); }
  bool IsResponse() const { return !ID.empty() && Method.empty() && (!Result.empty() || Error.has_value()); }
  bool IsNotification() const { return ID.empty() && !Method.empty(); }
};
constexpr auto JsonFields(json::Type<Frame>) {
  return std::tuple{json::Field("jsonrpc", &Frame::JSONRPC),
                    json::Field("id", &Frame::ID, json::kOmitEmpty),
                    json::Field("method", &Frame::Method, json::kOmitEmpty),
                    json::Field("params", &Frame::Params, json::kOmitEmpty),
                    json::Field("result", &Frame::Result, json::kOmitEmpty),
                    json::Field("error", &Frame::Error, json::kOmitEmpty)};
}

// Carried by the error "body exceeds limit of N JSON values" when the body was read
// whole and is valid JSON: the reader stands at the next frame, so a reader of many
// frames can answer this one and read on.
struct TooManyValues {
  json::Raw ID;           // the frame's id as sent; empty when it has none
  bool response = false;  // it answers a request of ours: nothing to answer
};

// Where the params of a frame that keeps its body (a request or notification with
// params) are kept.
enum class KeptParams {
  kAlsoCopied,  // in Params as well, a copy of their bytes
  kInBodyOnly,  // only in Body, as ParamsValue; Params stays empty
};

// Reads one frame. The end of input before a header line is EOFError() itself;
// every other failure is wrapped as described by its text, and leaves the reader
// wherever the failure happened (past the body for one that carries TooManyValues).
[[nodiscard]] orvane::Result<Frame> ReadFrame(BufReader& br, KeptParams kept = KeptParams::kAlsoCopied);

// Encodes `f` compactly (an empty JSONRPC goes out as "2.0") and writes the header
// and the body. Pass an rvalue to avoid copying the frame.
[[nodiscard]] orvane::Error WriteFrame(Writer& w, Frame f);

// The longest frame header: "Content-Length: ", twenty digits, CR LF CR LF.
inline constexpr std::size_t kMaxHeaderBytes = 40;

// Writes "Content-Length: N\r\n\r\n" and the already encoded `body`, gathered into
// one write where the writer can; a failure before the whole header went out is
// "write header: %w", a later one "write body: %w".
[[nodiscard]] orvane::Error WriteFrameBody(Writer& w, std::string_view body);

// As WriteFrameBody for a body that `frame` holds from offset kMaxHeaderBytes on:
// the header goes into the room in front of the body, so header and body are one
// buffer, which a descriptor writes in one system call. The errors are the same.
[[nodiscard]] orvane::Error WriteFrameReserved(Writer& w, std::string& frame);

namespace detail {
// An optional sign and decimal digits, nothing else, in the signed 64-bit range.
// `out_of_range` tells a well-formed number too large apart from bad syntax.
bool ParseDecimal(std::string_view s, std::int64_t& out, bool* out_of_range = nullptr);
}  // namespace detail

}  // namespace orvane::mcp
