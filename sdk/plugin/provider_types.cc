// Provider stream relay: one chunk notification per event, the answer after the last.
#include "sdk/plugin/provider_types.h"

#include <condition_variable>
#include <mutex>
#include <string_view>
#include <utility>

#include "sdk/support/thread.h"

namespace orvane::plugin {

namespace {

// Decodes the parameters and checks the members that the relay itself needs.
// Decodes from the read loop's parse tree when there is one; the result and every
// error are the same as from parsing the bytes again.
Error parseStreamRequest(const mcp::Params& params, ProviderStreamRequest& req) {
  Error err =
      params.value().present() ? json::DecodeValue(params.value(), req) : json::Decode(params.raw().view(), req);
  if (err) {
    return Wrap(err, "parse orvane/provider/stream params");
  }
  if (req.StreamID.empty()) return Error("orvane/provider/stream: stream_id is required");
  if (req.Model.empty()) return Error("orvane/provider/stream: model is required");
  return {};
}

// The turn was the provider's for its call only: a stream that runs for minutes does
// not hold the conversation it was asked about.
void releaseTurn(ProviderStreamRequest& req) { req.Request = canonical::TurnRequest(); }

// Hands the source to a task that takes it to its end, so its provider can finish.
// The drain runs the rest of the stream's pipeline, as its handler did, so it gets a
// handler's bounded stack rather than the process default.
void startDrain(const SourcePtr<canonical::TurnEvent>& ch) {
  if (StartDetached(kTaskStackBytes, [ch] { drainEvents(ch); })) {
    drainEvents(ch);  // no thread to be had: drain here, the answer just comes later
  }
}

// A chunk's params as ProviderStreamChunkParams writes them, with everything before
// the event, the same for every chunk of a stream, encoded once.
struct ChunkParams {
  std::string head;  // {"stream_id":"…","event":
  const canonical::TurnEvent* event = nullptr;

  explicit ChunkParams(std::string_view stream_id) {
    json::Writer w(head);
    w.BeginObject();
    w.Key("stream_id");
    w.String(stream_id);
    w.Key("event");
  }
  void EncodeJSON(json::Writer& w) const {
    w.RawCompact(head);
    json::WriteValue(w, *event);
    w.EndObject();
  }
};

// Sends every event of `ch` as a chunk until it ends. Each event is encoded where
// the source left it, in one record that a source making its events in place
// reuses, so a chunk costs no allocation beyond the event's own and Notify's reused
// frame buffer.
// `stop_stream` cancels the context the provider streams under: after a failed
// chunk nobody reads the stream, so its transfer must end now rather than
// download the rest of an answer into the drain.
// A source that pushes its events (from an event loop) is not taken from: each
// event is sent where it is made, on the source's thread, and the handler only
// waits for the end. After a failed chunk the stream's context is cancelled and the
// source runs to its end unsent, as a drain would take it; the answer comes after.
Result<json::Encodable> relayPushed(const Context& ctx, std::shared_ptr<mcp::Conn> conn, const std::string& stream_id,
                                    PushSource<canonical::TurnEvent>& push, const CancelFunc& stop_stream) {
  struct End {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Error err;  // the failed chunk's
  };
  auto end = std::make_shared<End>();
  push.Push(
      [end, conn = std::move(conn), ctx, chunk = ChunkParams(stream_id),
       stop_stream](canonical::TurnEvent& ev) mutable -> Error {
        chunk.event = &ev;
        Error err = conn ? conn->Notify(ctx, kProviderStreamChunkMethod, chunk) : Error("conn closed");
        if (err) {
          {
            std::lock_guard lock(end->mu);
            end->err = err;
          }
          stop_stream();
        }
        return err;
      },
      [end] {
        {
          std::lock_guard lock(end->mu);
          end->done = true;
        }
        end->cv.notify_all();
      });
  std::unique_lock lock(end->mu);
  end->cv.wait(lock, [&] { return end->done; });
  if (end->err) return Fail(Wrap(end->err, "notify chunk"));
  return json::Encodable();
}

Result<json::Encodable> relay(const Context& ctx, const std::weak_ptr<mcp::Conn>& weak_conn,
                              const std::string& stream_id, const SourcePtr<canonical::TurnEvent>& ch,
                              const CancelFunc& stop_stream) {
  if (!ch) return json::Encodable();  // a provider without a source has nothing to send
  // The handler task holds the Conn for as long as the handler runs.
  std::shared_ptr<mcp::Conn> conn = weak_conn.lock();
  if (auto* push = dynamic_cast<PushSource<canonical::TurnEvent>*>(ch.get()); push != nullptr && push->CanPush()) {
    return relayPushed(ctx, std::move(conn), stream_id, *push, stop_stream);
  }
  ChunkParams chunk(stream_id);
  std::optional<canonical::TurnEvent> ev;
  while (ch->TakeInto(ev)) {
    chunk.event = &*ev;
    Error err = conn ? conn->Notify(ctx, kProviderStreamChunkMethod, chunk) : Error("conn closed");
    if (err) {
      stop_stream();
      startDrain(ch);
      return Fail(Wrap(err, "notify chunk"));
    }
  }
  return json::Encodable();
}

}  // namespace

mcp::Handler makeProviderStreamHandler(std::shared_ptr<ProviderPlugin> pp, const std::shared_ptr<mcp::Conn>& conn) {
  return [pp = std::move(pp), weak_conn = std::weak_ptr<mcp::Conn>(conn)](
             const Context& ctx, mcp::Params params) -> Result<json::Encodable> {
    ProviderStreamRequest req;
    if (Error err = parseStreamRequest(params, req)) return Fail(std::move(err));
    params.ReleaseTree();  // the stream may run long; `req` holds what it needs
    auto [stream_ctx, stop_stream] = WithCancel(ctx);
    auto ch = pp->StreamOwned(stream_ctx, req.Model, std::move(req.Request));
    if (!ch) return Fail(Wrap(ch.error(), "provider.Stream"));
    releaseTurn(req);
    return relay(ctx, weak_conn, req.StreamID, *ch, stop_stream);
  };
}

mcp::Handler makeProviderStreamHandlerWithAgent(std::shared_ptr<ProviderPluginWithAgent> pp,
                                                const std::shared_ptr<mcp::Conn>& conn) {
  return [pp = std::move(pp), weak_conn = std::weak_ptr<mcp::Conn>(conn)](
             const Context& ctx, mcp::Params params) -> Result<json::Encodable> {
    ProviderStreamRequest req;
    if (Error err = parseStreamRequest(params, req)) return Fail(std::move(err));
    params.ReleaseTree();  // the stream may run long; `req` holds what it needs
    AgentContext agent{std::move(req.AgentID), std::move(req.AgentWorkspace)};
    auto [stream_ctx, stop_stream] = WithCancel(ctx);
    auto ch = pp->StreamWithAgent(stream_ctx, req.Model, agent, req.Request);
    if (!ch) return Fail(Wrap(ch.error(), "provider.StreamWithAgent"));
    releaseTurn(req);
    return relay(ctx, weak_conn, req.StreamID, *ch, stop_stream);
  };
}

void drainEvents(const SourcePtr<canonical::TurnEvent>& ch) {
  if (!ch) return;
  while (ch->Take()) {
  }
}

void RegisterProviderStream(const std::shared_ptr<mcp::Conn>& conn, const std::shared_ptr<Plugin>& p) {
  if (!conn || !p) return;
  if (auto pa = std::dynamic_pointer_cast<ProviderPluginWithAgent>(p)) {
    conn->Register(kProviderStreamMethod, makeProviderStreamHandlerWithAgent(std::move(pa), conn));
  } else if (auto pp = std::dynamic_pointer_cast<ProviderPlugin>(p)) {
    conn->Register(kProviderStreamMethod, makeProviderStreamHandler(std::move(pp), conn));
  }
}

}  // namespace orvane::plugin
