// Connection: the read loop, dispatch to handler tasks, answers and notifications.
#include "sdk/mcp/conn.h"

#include <pthread.h>

#include <cstring>
#include <new>
#include <utility>

#include "sdk/support/quote.h"
#include "sdk/support/thread_cache.h"

namespace orvane::mcp {

namespace detail {

std::string& frameBuffer() {
  static ThreadCache<std::string> buffers;
  std::string& buf = buffers.Get();
  // The room is not cleared: the header is written into it before any of it is sent.
  buf.resize_and_overwrite(kMaxHeaderBytes, [](char*, std::size_t) { return kMaxHeaderBytes; });
  return buf;
}

void trimFrameBuffer(std::string& buf) {
  if (buf.capacity() > kKeepBufferBytes) std::string().swap(buf);
}

void beginNotification(std::string& out, std::string_view method) {
  // A thread mostly sends one method over and over (a stream's chunks): it keeps the
  // last method's encoded start and appends that whole instead of quoting it again.
  // A long name is encoded each time, so no thread holds on to a large one.
  constexpr std::size_t kCachedMethodMax = 256;
  struct Start {
    std::string method, encoded;  // encoded is empty until the first method
  };
  static ThreadCache<Start> starts;
  Start& last = starts.Get();
  if (method.size() > kCachedMethodMax) {
    out += R"({"jsonrpc":"2.0","method":)";
    json::AppendQuoted(out, method);
    return;
  }
  if (last.encoded.empty() || method != last.method) {
    last.method.assign(method);
    last.encoded.assign(R"({"jsonrpc":"2.0","method":)");
    json::AppendQuoted(last.encoded, method);
  }
  out += last.encoded;
}

}  // namespace detail

const json::Raw& Params::raw() const {
  if (fill_ && fill_->empty() && value_.present()) {
    fill_->bytes.assign(value_.Raw());
    fill_->compact = value_.IsCompact();
  }
  return *raw_;
}

namespace {

// The handler's params; the tree moves to them, so a handler can let it go. The frame
// keeps no view into a tree it no longer holds.
Params TakeParams(Frame& f) {
  json::Value value = std::exchange(f.ParamsValue, json::Value());
  if (f.Params.empty() && f.Body) return Params::InBody(f.Params, std::move(f.Body), value);
  return Params(f.Params, std::move(f.Body), value);
}

// Starts an answer body: {"jsonrpc":"2.0","id":<id compacted>
orvane::Error beginResponse(std::string& out, const json::Raw& id) {
  out += R"({"jsonrpc":"2.0","id":)";
  return json::AppendCompact(out, id.view());
}

}  // namespace

Conn::Conn(Private, Reader& r, Writer& w, Closer rwc) : w_(w), rwc_(std::move(rwc)) {
  // A caller's buffered reader of the full size is used as it is, so no bytes sit in
  // a second buffer.
  auto* br = dynamic_cast<BufReader*>(&r);
  if (br && br->Size() >= BufReader::kDefaultSize) {
    r_ = br;
  } else {
    ownedReader_ = std::make_unique<BufReader>(r, BufReader::kDefaultSize);
    r_ = ownedReader_.get();
  }
}

std::shared_ptr<Conn> newConn(Reader& r, Writer& w, Closer rwc) {
  return std::make_shared<Conn>(Conn::Private{}, r, w, std::move(rwc));
}

std::shared_ptr<Conn> NewConn(Reader& r, Writer& w) { return newConn(r, w, nullptr); }

void Conn::Register(std::string method, Handler h) {
  auto ptr = std::make_shared<const Handler>(std::move(h));
  std::unique_lock lock(handlersMu_);
  handlers_.insert_or_assign(std::move(method), std::move(ptr));
}

void Conn::RegisterSync(std::string method, Handler h) {
  auto ptr = std::make_shared<const Handler>(std::move(h));
  std::unique_lock lock(handlersMu_);
  syncHandlers_.insert_or_assign(std::move(method), std::move(ptr));
}

Conn::HandlerPtr Conn::lookupHandler(std::string_view method) const {
  std::shared_lock lock(handlersMu_);
  auto it = handlers_.find(method);
  return it == handlers_.end() ? nullptr : it->second;
}

Conn::HandlerPtr Conn::lookupSyncHandler(std::string_view method) const {
  std::shared_lock lock(handlersMu_);
  auto it = syncHandlers_.find(method);
  return it == syncHandlers_.end() ? nullptr : it->second;
}

orvane::Error Conn::Serve(const Context& ctx) {
  auto [handlerCtx, cancelHandlers] = WithCancel(ctx);
  // The watcher: raising the close signal cancels the handlers. The parent context
  // reaches handlerCtx through WithCancel already, so a callback on the signal does
  // the whole job without a thread of its own.
  std::stop_callback watcher(closed_.get_token(), cancelHandlers);

  orvane::Error result;
  for (;;) {
    // Reading a frame allocates its body. When that fails the frame cannot be told
    // apart from the rest of the input any more, so the loop ends as for any other
    // failed read, with an error instead of an abort.
    orvane::Result<Frame> got = Fail(orvane::Error("out of memory"));
    try {
      // The params stay in the body alone: a long stream does not hold a copy of its
      // turn after it let the body go.
      got = ReadFrame(*r_, KeptParams::kInBodyOnly);
    } catch (const std::bad_alloc&) {
      // `got` keeps the error made before the read.
    }
    if (!got) {
      // A frame read whole that is refused leaves the input at the next one.
      if (const TooManyValues* refused = As<TooManyValues>(got.error())) {
        refuseFrame(got.error(), *refused);
        continue;
      }
      if (!Is(got.error(), ErrorKind::kEOF)) result = Wrap(got.error(), "read frame");
      break;
    }
    Frame& f = *got;
    try {
      dispatch(handlerCtx, f);
    } catch (const std::bad_alloc&) {
      // A response is dropped; anything else with an id hears why it went unserved.
      if (!f.IsResponse() && !f.ID.empty()) writeOutOfMemory(f.ID);
    }
  }
  cancelHandlers();
  closeOnce();
  return result;
}

void Conn::refuseFrame(const orvane::Error& why, const TooManyValues& frame) {
  if (frame.response) return;  // as for any answer nobody waits for
  try {
    if (!frame.ID.empty()) {
      writeErrorResponse(frame.ID, CodeInvalidRequest, why.Message());
    } else if (skipLog_) {
      skipLog_(fmt::format("read frame: {}; the frame has no id to answer and was skipped", why));
    }
  } catch (const std::bad_alloc&) {
    if (!frame.ID.empty()) writeOutOfMemory(frame.ID);
  }
}

void Conn::dispatch(const Context& handlerCtx, Frame& f) {
  if (f.IsResponse()) {
    // This side sends no requests, so no answer is awaited: it is dropped.
  } else if (f.IsRequest()) {
    startHandlerTask(handlerCtx, std::move(f), true);
  } else if (f.IsNotification()) {
    if (HandlerPtr h = lookupSyncHandler(f.Method)) {
      (void)(*h)(handlerCtx, TakeParams(f));
    } else {
      startHandlerTask(handlerCtx, std::move(f), false);
    }
  } else if (!f.ID.empty()) {
    writeErrorResponse(f.ID, CodeInvalidRequest, "malformed frame");
  }
}

void Conn::startHandlerTask(const Context& ctx, Frame f, bool request) {
  // Counted here on the loop, so a dispatched handler is counted from its dispatch.
  handlerWG_.Add();
  orvane::Error err;
  json::Raw id;  // for the answer if no task can start
  try {
    if (request) id = f.ID;
    // An allocation failure while one request is served fails that request alone:
    // its answer says so, and the process serves on.
    err = detail::startDetached(detail::kHandlerStackBytes,
                                [self = shared_from_this(), ctx, f = std::move(f), request]() mutable {
                                  struct Done {
                                    WaitGroup& wg;
                                    ~Done() { wg.Done(); }
                                  } done{self->handlerWG_};
                                  try {
                                    if (request) self->serveRequest(ctx, f);
                                    else self->serveNotification(ctx, f);
                                  } catch (const std::bad_alloc&) {
                                    if (request) self->writeOutOfMemory(f.ID);
                                  }
                                });
  } catch (const std::bad_alloc&) {
    err = orvane::Error("out of memory");
  }
  if (!err) return;
  if (request) {
    // `f` moved into the task only after `id` took a copy of its id: an empty `id`
    // means the copy failed and the frame is intact.
    const json::Raw& answer_to = id.empty() ? f.ID : id;  // NOLINT(bugprone-use-after-move)
    try {
      writeErrorResponse(answer_to, CodeInternalError, fmt::format("start handler: {}", err));
    } catch (const std::bad_alloc&) {
      writeOutOfMemory(answer_to);
    }
  }
  handlerWG_.Done();
}

void Conn::serveRequest(const Context& ctx, Frame& f) {
  HandlerPtr h = lookupHandler(f.Method);
  if (!h) {
    writeErrorResponse(f.ID, CodeMethodNotFound, fmt::format("method not found: {}", Quote(f.Method)));
    return;
  }
  orvane::Result<json::Encodable> res = (*h)(ctx, TakeParams(f));
  if (!res) {
    if (const mcp::Error* e = As<mcp::Error>(res.error())) {
      writeErrorResponse(f.ID, *e);
    } else {
      writeErrorResponse(f.ID, CodeInternalError, res.error().Message());
    }
    return;
  }
  std::string& body = detail::frameBuffer();
  if (beginResponse(body, f.ID)) return;  // an id that held no JSON: nothing to answer to
  body += ",\"result\":";
  if (orvane::Error err = res->EncodeTo(body)) {
    writeErrorResponse(f.ID, CodeInternalError, fmt::format("marshal result: {}", err));
    return;
  }
  body += '}';
  (void)writeFrame(body);
  detail::trimFrameBuffer(body);
}

void Conn::serveNotification(const Context& ctx, Frame& f) {
  if (HandlerPtr h = lookupHandler(f.Method)) (void)(*h)(ctx, TakeParams(f));
}

void Conn::writeErrorResponse(const json::Raw& id, std::int64_t code, std::string msg) {
  writeErrorResponse(id, mcp::Error{code, std::move(msg), {}});
}

void Conn::writeErrorResponse(const json::Raw& id, const mcp::Error& e) {
  std::string& body = detail::frameBuffer();
  if (beginResponse(body, id)) return;
  body += ",\"error\":";
  // A handler's error whose data holds no JSON cannot be sent; the request then
  // stays unanswered, as for any failed write.
  if (json::EncodeTo(body, e)) return;
  body += '}';
  (void)writeFrame(body);
  detail::trimFrameBuffer(body);
}

orvane::Error Conn::Notify(const Context&, std::string_view method, const json::Encodable& params) {
  if (isClosed()) return orvane::Error("conn closed");
  std::string& body = detail::frameBuffer();
  detail::beginNotification(body, method);
  if (params.present()) {
    body += ",\"params\":";
    if (orvane::Error err = params.EncodeTo(body)) {
      detail::trimFrameBuffer(body);
      return Wrap(err, "marshal params");
    }
  }
  return finishNotification(body);
}

orvane::Error Conn::finishNotification(std::string& body) {
  body += '}';
  orvane::Error err = writeFrame(body);
  detail::trimFrameBuffer(body);
  return err;
}

detail::FrameWriteLock::FrameWriteLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
#if defined(__GLIBC__)
  // glibc's locks prefer readers unless told otherwise; macOS's prefer writers.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
#endif
  pthread_rwlock_init(&rw_, &attr);
  pthread_rwlockattr_destroy(&attr);
}

detail::FrameWriteLock::~FrameWriteLock() { pthread_rwlock_destroy(&rw_); }

void Conn::writeOutOfMemory(const json::Raw& id) {
  constexpr std::string_view kMessage = "out of memory";
  try {
    writeErrorResponse(id, CodeInternalError, std::string(kMessage));
    return;
  } catch (const std::bad_alloc&) {
  }
  // Built on the stack; an id too long for it, or not compact, cannot be answered.
  constexpr std::string_view kHead = R"({"jsonrpc":"2.0","id":)";
  constexpr std::string_view kTail = R"(,"error":{"code":-32603,"message":"out of memory"}})";
  char buf[512];
  std::string_view raw = id.view();
  if (raw.empty() || kHead.size() + raw.size() + kTail.size() > sizeof buf) return;
  for (char c : raw) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return;
  }
  char* p = buf;
  for (std::string_view part : {kHead, raw, kTail}) {
    std::memcpy(p, part.data(), part.size());
    p += part.size();
  }
  (void)writeBody(std::string_view(buf, static_cast<std::size_t>(p - buf)));
}

template <class Write>
orvane::Error Conn::underWriteLock(std::size_t body_size, Write write) {
  if (body_size + kMaxHeaderBytes <= w_.AtomicWriteLimit()) {
    std::shared_lock lock(writeMu_);
    return write();
  }
  std::lock_guard lock(writeMu_);
  return write();
}

orvane::Error Conn::writeBody(std::string_view body) {
  return underWriteLock(body.size(), [&] { return WriteFrameBody(w_, body); });
}

orvane::Error Conn::writeFrame(std::string& frame) {
  return underWriteLock(frame.size() - kMaxHeaderBytes, [&] { return WriteFrameReserved(w_, frame); });
}

void Conn::closeOnce() { closed_.request_stop(); }

orvane::Error Conn::Close() {
  closeOnce();
  if (rwc_) return rwc_();
  return {};
}

bool Conn::WaitInflightHandlers(std::chrono::nanoseconds timeout) { return handlerWG_.WaitFor(timeout); }

}  // namespace orvane::mcp
