// The HTTPS transport of the Messages client: every transfer of a client driven by
// one event-loop thread, with an answer body that is read on demand or pushed.
//
// The loop owns one libcurl multi handle (its sockets watched with epoll, or poll
// where only POSIX is used, and libcurl's timer), so the connections of a client
// are one cache: the next stream reuses a warm connection (no new TLS handshake),
// at most 8 kept idle beside those in use. A transfer runs on a "slot" (its easy
// handle and buffers), pooled too. The DNS cache and TLS sessions are shared through one
// curl_share. Cancelling a context wakes whatever waits on its transfer at once.
//
// Nothing is read from the network ahead of the body's reader beyond a bounded
// amount: a pulled body pauses its transfer while 64 KiB are unread, and a pushed
// one is handed each piece as it comes, on the loop's thread, which waits while
// its reader does. So when the consumer of a stream stops, so does the socket, and
// TCP flow control holds the service back.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/support/context.h"
#include "sdk/support/error.h"
#include "sdk/support/move_only_function.h"

namespace orvane::anthropic {

// A byte stream that its one owner reads and then closes. The body lends the bytes
// it holds, so a reader can work on them where they are.
class Body {
 public:
  virtual ~Body() = default;
  // Blocks until at least one byte is there, the end (an error of kind kEOF) or a
  // failure, and lends the unread bytes: they stay unread until Consume and valid
  // until the next Peek or Close, whatever Consume did. After the end or a failure
  // every later call reports the same.
  [[nodiscard]] virtual Result<std::span<const char>> Peek() = 0;
  // Marks the first `n` bytes of what Peek lent last as read; `n` is at most its size.
  virtual void Consume(std::size_t n) = 0;
  // Peek, then a copy of at most `n` of its bytes into `buf`, consumed.
  [[nodiscard]] Result<std::size_t> Read(char* buf, std::size_t n);
  // Gives up the rest of the stream. Idempotent; reads after it fail.
  virtual void Close() = 0;
  // After a Peek that lent nothing: true when that is no end, only that the bytes
  // have not come yet, as a pushed body's reader sees between two pieces; it is
  // run again when they come. A body that waits for its bytes never says so.
  virtual bool Pending() const { return false; }
};

// A body's reader driven by its transfer instead of driving it: Run is called on
// the transfer's loop thread each time body bytes have come and when the transfer
// has ended, and takes what it can with Peek and Consume, which then never wait;
// it closes the body when it is done with it. While Run works (or waits, as for the
// host's pipe), no transfer of the loop moves.
class BodyPump {
 public:
  virtual ~BodyPump() = default;
  virtual void Run() = 0;
};

// Request header fields in the order first set; a later Set of a name that equals
// an earlier one without regard to case replaces that entry (name and value).
class HeaderList {
 public:
  void Set(std::string_view name, std::string_view value);
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

struct HttpOptions {
  // The longest silence of the service: connecting, waiting for the answer, or
  // between two reads of the body with nothing arriving. A stream that keeps
  // delivering runs to its end however long it takes; the time the reader of the
  // body takes between reads does not count, since nothing is waited for then.
  std::chrono::milliseconds timeout{300000};
  // Trust anchors; when empty, $SSL_CERT_FILE and $SSL_CERT_DIR (read when the
  // client is made) and else the platform's store.
  std::string ca_file;
  std::string ca_path;
  // Event-loop threads that drive the client's transfers, each with its own
  // connection cache; a new transfer goes to the least loaded. One serves 64 busy
  // streams in the least CPU; a second shortens their wall time a little and costs
  // half as much CPU again, as their writes to one pipe then contend.
  std::size_t loop_threads = 1;
};

struct HttpRequest {
  std::string url;  // checked with CheckURL
  HeaderList headers;
  std::string body;
};

class HttpResponse;

// The request URL's syntax check, done before anything is sent. The error is
// "parse <quoted url>: <reason>", the URL's password masked (RedactURL).
[[nodiscard]] Error CheckURL(std::string_view url);

// Shared by all streams of a client; every member is safe from any thread.
class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  [[nodiscard]] static std::shared_ptr<HttpClient> Create(HttpOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs `req` and drives the transfer until the headers of the final answer have
  // arrived. Fails when no answer comes (connection, TLS, scheme, timeout) or when
  // `ctx` is done first (the error then wraps the context's). Later reads of the
  // body are bound to `ctx` too.
  [[nodiscard]] Result<std::unique_ptr<HttpResponse>> Post(const Context& ctx, HttpRequest req);

  const HttpOptions& Options() const { return options_; }
  // Slots in use by a transfer, and slots idle in the pool (their connection in
  // the loop's cache).
  std::size_t BusySlots() const;
  std::size_t IdleSlots() const;

 private:
  friend class HttpResponse;
  struct Slot;
  struct Shared;
  struct Ticket;
  class Loop;
  explicit HttpClient(HttpOptions options);
  std::unique_ptr<Slot> TakeSlot();
  // Back to the pool after a clean end; otherwise the slot and its connection go.
  // Taken out of the loop first: at once, or after the step when on its thread.
  void ReleaseSlot(std::unique_ptr<Slot> slot, bool reusable);
  // The slot, out of the loop, to the pool or gone.
  void PoolSlot(std::unique_ptr<Slot> slot, bool reusable);
  // The loop a new transfer goes to.
  Loop* PickLoop();

  HttpOptions options_;
  std::once_flag shared_once_;  // the share and the loop are made with the first transfer
  std::unique_ptr<Shared> shared_;
  std::vector<std::shared_ptr<Loop>> loops_;
  Error loop_err_;  // why a loop could not start, for every transfer
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Slot>> idle_;
  std::size_t busy_ = 0;
};

// An answer whose headers have arrived. Owned by one thread at a time.
class HttpResponse final : public Body {
 public:
  ~HttpResponse() override;
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  long Status() const { return status_; }
  // Body bytes received from the network and not consumed yet. However far the
  // service is ahead, this stays within about 100 KiB.
  std::size_t Buffered() const;
  [[nodiscard]] Result<std::span<const char>> Peek() override;
  void Consume(std::size_t n) override;
  bool Pending() const override { return pending_; }
  // Hands the rest of the body to `pump` (see BodyPump); the caller reads no more
  // itself. Run is first called at once on the loop for what has come already.
  void Push(std::shared_ptr<BodyPump> pump);
  // For a pump, after it closed the body: runs `fn` on the loop's thread once the
  // transfer is out of the loop and its slot back in the pool, so whoever `fn`
  // tells of the end finds the transport as the next stream will.
  void AfterRelease(MoveOnlyFunction<void()> fn);
  // The rest of the body up to `limit` bytes; a failed read ends it early, with
  // what came before the failure.
  std::string ReadAll(std::size_t limit);
  void Close() override;

 private:
  friend class HttpClient;
  struct Waker;
  HttpResponse(std::shared_ptr<HttpClient> client, std::unique_ptr<HttpClient::Slot> slot, Context ctx);
  // Waits until the final answer's headers are in (or, without `until_headers`,
  // until body bytes are buffered) or the transfer ends. The error is the
  // transfer's failure, the service's silence for longer than the timeout, or the
  // context's when it was done first.
  [[nodiscard]] Error Wait(bool until_headers);
  // Peek for a pushed body, on the loop's thread: never waits.
  Result<std::span<const char>> PeekPushed();

  std::shared_ptr<HttpClient> client_;
  HttpClient::Loop* loop_;  // the loop its transfer is handed to
  std::unique_ptr<HttpClient::Slot> slot_;
  Context ctx_;
  std::unique_ptr<Waker> waker_;
  Error failed_;  // sticky: a context end or transfer failure seen by Read
  long status_ = 0;
  bool pushed_ = false;   // read by a pump on the loop's thread
  bool pending_ = false;  // the last Peek of a pushed body lent nothing, for now
};

}  // namespace orvane::anthropic
