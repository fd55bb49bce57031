// A scriptable stand-in for the Messages HTTP service, listening on loopback.
//
// It speaks just enough HTTP/1.1 (keep-alive, Content-Length and chunked
// request bodies, Expect: 100-continue) over plain TCP or TLS for the product's
// client, and answers each request from a script so tests can produce the
// failures a real network gives: slow streams, cut connections, and stalls.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/support/error.h"
#include "testing/test_certs.h"

namespace orvane::testkit {

// Header fields in wire order, names as sent.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;   // request-line target, query included
  std::string path;     // target up to '?'
  std::string version;  // e.g. "HTTP/1.1"
  HeaderList headers;   // exactly as received, in order
  std::string body;     // de-chunked when sent chunked
  std::string remote_addr;
  std::uint16_t remote_port = 0;
  std::uint64_t connection = 0;  // 1-based accept order of the carrying connection

  // First value of `name` (ASCII case-insensitive), if present.
  std::optional<std::string> Header(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> HeaderValues(std::string_view name) const;
};

// One write of a response body, made after waiting `delay`.
struct Piece {
  std::chrono::milliseconds delay{0};
  std::string bytes;
};

// How a response body ends after its pieces.
enum class BodyEnd {
  kComplete,  // proper end (terminal chunk, or Content-Length satisfied)
  kDrop,      // close the connection: the client must see a truncated body
  kStall,     // send nothing more until Stop()
};

struct ScriptedResponse {
  int status = 200;
  HeaderList headers;  // sent in this order; framing headers are added unless present
  std::vector<Piece> pieces;
  // Chunked transfer coding, one chunk per piece; otherwise Content-Length is
  // the sum of all pieces (a scripted Content-Length wins, so a lie is possible).
  bool chunked = true;
  BodyEnd end = BodyEnd::kComplete;
  // Read the request, then send nothing at all until Stop().
  bool stall_before_headers = false;
  // Head and the whole body in one write (piece delays ignored): the cheapest
  // way for the fake to serve a large stream in benchmarks.
  bool single_write = false;
  // Announce "Connection: close" and close after the response.
  bool close_connection = false;
  // Interim answers sent before the final head, one "HTTP/1.1 <code>" head each
  // with no body (e.g. 103 Early Hints), each written alone and followed by a
  // short pause, so that the client sees it before the final answer.
  std::vector<int> interim;

  // A complete body with Content-Length, sent in one write.
  static ScriptedResponse Whole(int status, std::string body, std::string content_type = "application/json");
  // An error answer shaped like the service's: {"type":"error","error":{...}}.
  static ScriptedResponse ApiError(int status, std::string_view error_type, std::string_view message);
  // 200 text/event-stream, chunked, one flushed chunk per piece.
  static ScriptedResponse Sse(std::vector<Piece> pieces);
  // Same, then the connection is cut before the terminal chunk.
  static ScriptedResponse SseThenDrop(std::vector<Piece> pieces);
  // Same, then nothing more until Stop(); with no pieces, a stall right after the headers.
  static ScriptedResponse SseThenStall(std::vector<Piece> pieces = {});
  // No status line, no headers: the request is read and left hanging.
  static ScriptedResponse StallBeforeHeaders();
  // 200 text/event-stream whose whole prebuilt body goes out in one chunked write.
  static ScriptedResponse SseLargeWrite(std::string body);
};

// "data: <json>\n\n".
std::string SseData(std::string_view json);
// "event: <name>\ndata: <json>\n\n".
std::string SseEvent(std::string_view name, std::string_view json);
// SseData of each payload, concatenated.
std::string SseBody(const std::vector<std::string>& json_payloads);
// One piece per payload (SseData), each but the first after `delay`.
std::vector<Piece> SsePieces(const std::vector<std::string>& json_payloads, std::chrono::milliseconds delay = {});
// The payloads of the shortest whole answer: one text block "OK" from `model`, 5
// tokens in and 2 out, ended by end_turn.
std::vector<std::string> OkAnswer(const std::string& model);
// Splits a recorded SSE body into events, each keeping its terminating blank
// line ("\n\n" or "\r\n\r\n"); a trailing partial event is kept as the last one.
std::vector<std::string> SplitSseEvents(std::string_view body);
// One piece per event, each but the first after `delay`.
std::vector<Piece> PiecesFromEvents(const std::vector<std::string>& events, std::chrono::milliseconds delay = {});

// The answers of a wire trace (anthropic/trace.h), one per traced stream in the
// order the streams began: status, headers (framing left to the fake), each body
// read as one piece after its recorded pause (to the millisecond), and a cut
// connection where the traced transfer failed. Interim 1xx answers are left out.
// A trace whose last line was torn is served up to the line before; a body read
// that the trace holds only in part is served up to the bytes left out, and the
// connection is then cut. Each adds a line to `warnings`.
Result<std::vector<ScriptedResponse>> ReplayFromTrace(std::string_view trace_text,
                                                      std::vector<std::string>* warnings = nullptr);

class FakeMessagesService {
 public:
  // Consulted when the script queue is empty; returning nullopt falls back to
  // the default response. Runs on a connection thread.
  using Handler = std::function<std::optional<ScriptedResponse>(const RecordedRequest&)>;

  FakeMessagesService();
  ~FakeMessagesService();  // Stop()s
  FakeMessagesService(const FakeMessagesService&) = delete;
  FakeMessagesService& operator=(const FakeMessagesService&) = delete;

  // Listen on 127.0.0.1; port 0 picks a free one. One start per object.
  Error StartHttp(std::uint16_t port = 0);
  Error StartHttps(const TestCerts& certs, std::uint16_t port = 0);
  Error StartHttps(const std::filesystem::path& cert_chain_pem, const std::filesystem::path& key_pem,
                   std::uint16_t port = 0);
  // Releases every stall and delay, closes every connection, joins all threads.
  // Idempotent.
  void Stop();

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT" (the test certificate
  // covers both 127.0.0.1 and localhost).
  std::string BaseURL() const;
  std::uint16_t Port() const;

  // Responses are taken from the queue one per request, in arrival order; when
  // it is empty the handler, then the default (which repeats) answers.
  void Enqueue(ScriptedResponse response);
  void SetDefault(ScriptedResponse response);  // initially a 404 ApiError
  void SetHandler(Handler handler);
  // Off: requests are counted but not stored (long benchmark runs).
  void SetRecordRequests(bool on);

  std::vector<RecordedRequest> Requests() const;
  // Requests fully read so far, stored or not (ClearRequests does not reset it).
  std::size_t RequestCount() const;
  // Waits until RequestCount() >= n; false on timeout or Stop().
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
  void ClearRequests();
  // TCP connections accepted so far (TLS handshake or not).
  std::uint64_t AcceptedConnections() const;
  // Responses that the client stopped taking: a write of their head or body
  // failed before their end (the client closed the connection).
  std::uint64_t ResponsesCutByClient() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::testkit
