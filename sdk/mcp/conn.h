// One end of a JSON-RPC 2.0 connection: a read loop that dispatches requests and
// notifications to registered handlers and answers requests, plus Notify and Close.
//
// Threads:
//  - Serve runs the read loop on the calling thread; call it once per connection.
//  - Each request, and each notification without a synchronous handler, runs on a
//    detached task of its own; answers go out in the order the handlers finish.
//  - Register, RegisterSync, Notify, Close and WaitInflightHandlers are safe from any
//    thread at any time, also while Serve runs.
//  - Every frame is written whole under one write lock. Frames that a pipe takes in
//    one atomic write share the lock, so many streams need not queue on it: the
//    kernel keeps such writes whole.
//
// Lifetime: a Conn is held by std::shared_ptr; each handler task keeps it alive until
// the task ends, also after Serve has returned. The reader and writer given to NewConn
// are not owned and must outlive every handler task (see WaitInflightHandlers).
// Handlers registered on a Conn should capture it weakly: a handler that holds its
// own Conn keeps it alive for good.
#pragma once

#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "sdk/mcp/frame.h"
#include "sdk/support/context.h"
#include "sdk/support/error.h"
#include "sdk/support/io.h"
#include "sdk/support/json.h"
#include "sdk/support/thread.h"
#include "sdk/support/waitgroup.h"

namespace orvane::mcp {

namespace detail {
// The write lock: shared by writes that the sink keeps whole by itself, exclusive
// for the others. A waiting exclusive writer goes first, so a large frame is not
// held back for as long as small ones keep coming.
class FrameWriteLock {
 public:
  FrameWriteLock();
  ~FrameWriteLock();
  FrameWriteLock(const FrameWriteLock&) = delete;
  FrameWriteLock& operator=(const FrameWriteLock&) = delete;
  void lock() { pthread_rwlock_wrlock(&rw_); }
  void unlock() { pthread_rwlock_unlock(&rw_); }
  void lock_shared() { pthread_rwlock_rdlock(&rw_); }
  void unlock_shared() { pthread_rwlock_unlock(&rw_); }

 private:
  pthread_rwlock_t rw_;
};
}  // namespace detail

// What a handler is given: the frame's params, and where the read loop parsed them
// already, their value in the frame's parse tree, so decoding them needs no second
// parse. A handler that takes json::Raw gets the bytes alone.
class Params {
 public:
  Params(const json::Raw& raw) : raw_(&raw) {}  // NOLINT: a Raw is the usual params
  Params(const json::Raw& raw, std::shared_ptr<const ParsedBody> body, json::Value value)
      : raw_(&raw), body_(std::move(body)), value_(body_ ? value : json::Value()) {}
  // Params that stand only in the body's tree. Their bytes are copied into `bytes`,
  // the frame's empty Params, only when raw() is asked for them, so a large turn is
  // not held twice and the copy lives as long as the frame.
  static Params InBody(json::Raw& bytes, std::shared_ptr<const ParsedBody> body, json::Value value) {
    Params p(bytes, std::move(body), value);
    p.fill_ = &bytes;
    return p;
  }

  operator const json::Raw&() const { return raw(); }  // NOLINT
  // The bytes as they stand in the frame. For params in the tree only, the first
  // call makes the copy (so one frame's Params are not for two threads at once),
  // and once the tree was let go only a copy made before remains.
  const json::Raw& raw() const;
  // The same value as raw(), parsed; absent when nobody parsed it.
  const json::Value& value() const { return value_; }
  // Lets the parse tree go, for a handler that decoded what it needs and runs on.
  void ReleaseTree() {
    value_ = json::Value();
    body_.reset();
  }

 private:
  const json::Raw* raw_;
  json::Raw* fill_ = nullptr;  // where raw() copies params that stand only in the tree
  std::shared_ptr<const ParsedBody> body_;
  json::Value value_;
};

// Handles one request or notification. `params` is empty when the member was absent.
// An absent result is answered as null; for notifications result and error are dropped.
using Handler = std::function<orvane::Result<json::Encodable>(const Context& ctx, Params params)>;

// Closes the underlying streams; optional.
using Closer = std::function<orvane::Error()>;

namespace detail {

// A handler task's stack and its starter: the task threads of sdk/support/thread.h.
inline constexpr std::size_t kHandlerStackBytes = kTaskStackBytes;
[[nodiscard]] inline orvane::Error startDetached(std::size_t stack_bytes, std::function<void()> fn) {
  return StartDetached(stack_bytes, std::move(fn));
}

// The calling thread's reusable buffer for one outgoing frame: kMaxHeaderBytes of
// room for the header, then the body as it is encoded, so the frame goes out as
// one buffer (Conn::writeFrame). Kept without a thread_local, so a new thread's
// first frame fails with std::bad_alloc, never the process, when memory is short.
std::string& frameBuffer();
// Releases the buffer's memory when one large frame made it grow.
void trimFrameBuffer(std::string& buf);
// Starts a notification body: {"jsonrpc":"2.0","method":<method>
void beginNotification(std::string& out, std::string_view method);

}  // namespace detail

class Conn : public std::enable_shared_from_this<Conn> {
  struct Private {};

 public:
  Conn(Private, Reader& r, Writer& w, Closer rwc);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Files `h` under `method`, replacing an earlier one; frames dispatched later find it.
  void Register(std::string method, Handler h);
  // Files a notification handler that runs on the read loop itself, before the next
  // frame is read. Consulted for notifications only, ahead of Register's handlers.
  void RegisterSync(std::string method, Handler h);

  // Where the read loop reports a frame it skipped without an answer (one of too
  // many JSON values that has no id); call before Serve. Without it such a frame is
  // skipped unreported.
  void OnSkippedFrame(std::function<void(std::string_view why)> log) { skipLog_ = std::move(log); }

  // Runs the read loop until the input ends (success) or a read fails ("read frame: %w").
  // On its way out it cancels the handler context and marks the connection closed; it
  // does not wait for handler tasks in flight.
  [[nodiscard]] orvane::Error Serve(const Context& ctx);

  // Sends a notification. "conn closed" once closed; "marshal params: %w" when the
  // value cannot be encoded. An absent Encodable leaves "params" out; `ctx` is not
  // consulted.
  [[nodiscard]] orvane::Error Notify(const Context& ctx, std::string_view method, const json::Encodable& params);
  // As above for a concrete type, encoded straight into a reused per-thread buffer.
  template <class T>
  [[nodiscard]] orvane::Error Notify(const Context& ctx, std::string_view method, const T& params);

  // Marks the connection closed: the handler context is cancelled and Notify fails.
  // Serve keeps reading and answering. Returns the closer's result, if there is one.
  orvane::Error Close();

  // Waits until no handler task is in flight or `timeout` passes; true when none is.
  bool WaitInflightHandlers(std::chrono::nanoseconds timeout);

 private:
  friend std::shared_ptr<Conn> newConn(Reader& r, Writer& w, Closer rwc);

  using HandlerPtr = std::shared_ptr<const Handler>;
  using HandlerMap = std::map<std::string, HandlerPtr, std::less<>>;

  void closeOnce();
  bool isClosed() const { return closed_.stop_requested(); }
  // Writes one frame under the write lock: a body on its own, or a frameBuffer().
  template <class Write>
  orvane::Error underWriteLock(std::size_t body_size, Write write);
  orvane::Error writeBody(std::string_view body);
  orvane::Error writeFrame(std::string& frame);
  // The answer to a request whose handler ran out of memory; written without
  // allocating when even that fails.
  void writeOutOfMemory(const json::Raw& id);
  void writeErrorResponse(const json::Raw& id, const mcp::Error& e);
  void writeErrorResponse(const json::Raw& id, std::int64_t code, std::string msg);
  // Both hand the frame's parse tree on to the handler.
  void serveRequest(const Context& ctx, Frame& f);
  void serveNotification(const Context& ctx, Frame& f);
  // A frame read whole that was refused (TooManyValues): answered when it is a
  // request, else reported to skipLog_.
  void refuseFrame(const orvane::Error& why, const TooManyValues& frame);
  // Hands one frame that the read loop read to its place, by its kind.
  void dispatch(const Context& handlerCtx, Frame& f);
  HandlerPtr lookupHandler(std::string_view method) const;
  HandlerPtr lookupSyncHandler(std::string_view method) const;
  // Runs serveRequest or serveNotification on a detached task counted in handlerWG_.
  void startHandlerTask(const Context& ctx, Frame f, bool request);
  // Closes the notification in a frameBuffer() and writes it.
  orvane::Error finishNotification(std::string& body);

  std::unique_ptr<BufReader> ownedReader_;
  BufReader* r_;
  Writer& w_;
  detail::FrameWriteLock writeMu_;
  mutable std::shared_mutex handlersMu_;
  HandlerMap handlers_;
  HandlerMap syncHandlers_;
  std::stop_source closed_;  // the close signal: raised once, never lowered
  Closer rwc_;
  std::function<void(std::string_view)> skipLog_;
  WaitGroup handlerWG_;
};

// A connection over `r` and `w`, without closer. Nothing is read or written.
std::shared_ptr<Conn> NewConn(Reader& r, Writer& w);
// As NewConn, with an optional closer of the underlying streams.
std::shared_ptr<Conn> newConn(Reader& r, Writer& w, Closer rwc);

template <class T>
orvane::Error Conn::Notify(const Context&, std::string_view method, const T& params) {
  if (isClosed()) return orvane::Error("conn closed");
  std::string& body = detail::frameBuffer();
  detail::beginNotification(body, method);
  body += ",\"params\":";
  if (orvane::Error err = json::EncodeTo(body, params)) {
    detail::trimFrameBuffer(body);
    return Wrap(err, "marshal params");
  }
  return finishNotification(body);
}

}  // namespace orvane::mcp
