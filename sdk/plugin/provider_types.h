// Provider interfaces and the "orvane/provider/stream" relay.
//
// The relay decodes the stream request, calls the provider, and sends each event
// taken from the provider's event source as one "orvane/provider/stream/chunk"
// notification; the request is answered (null) only once the source ends, so every
// chunk of a stream precedes its answer on the wire.
#pragma once

#include <memory>
#include <string>
#include <tuple>

#include "sdk/canonical/turn.h"
#include "sdk/mcp/conn.h"
#include "sdk/plugin/plugin.h"
#include "sdk/support/context.h"
#include "sdk/support/error.h"
#include "sdk/support/json.h"
#include "sdk/support/source.h"

namespace orvane::plugin {

inline constexpr char kProviderStreamMethod[] = "orvane/provider/stream";
inline constexpr char kProviderStreamChunkMethod[] = "orvane/provider/stream/chunk";

// The agent details handed to a with-agent provider; no JSON form.
struct AgentContext {
  std::string AgentID{};
  std::string Workspace{};
};

// The stream contract: on success the provider returns the source of the stream's
// events, which the relay (or, after a failed chunk, a drain task) only takes from,
// one event at a time, until it ends. The events come in wire order, and the source
// ends when the stream is over for any reason, including the cancellation of `ctx`.
// A provider that makes its events on a thread of its own returns a bounded queue
// (Chan) and closes it; one that makes each event when it is taken returns a
// PullSource, whose work then runs on the taking thread. Failures after the stream has started travel as "error"
// events inside the stream. On failure no source is returned. `request` is lent for
// the call only: the relay lets it go before it takes the first event, so the source
// keeps whatever of it it needs.
class ProviderPlugin : public virtual Plugin {
 public:
  virtual Result<SourcePtr<canonical::TurnEvent>> Stream(const Context& ctx, const std::string& model,
                                                         const canonical::TurnRequest& request) = 0;
  // As Stream, with the request given rather than lent: the relay has no further use
  // for it, so a provider may take its blocks and texts instead of sharing or copying
  // them, and keep them for as long as it likes. The relay calls this one; unless a
  // provider takes the request, it is lent to Stream.
  virtual Result<SourcePtr<canonical::TurnEvent>> StreamOwned(const Context& ctx, const std::string& model,
                                                              canonical::TurnRequest&& request) {
    return Stream(ctx, model, request);
  }
};

// As ProviderPlugin, for providers that want to know the agent they stream for.
class ProviderPluginWithAgent : public virtual Plugin {
 public:
  virtual Result<SourcePtr<canonical::TurnEvent>> StreamWithAgent(const Context& ctx, const std::string& model,
                                                                  const AgentContext& agent,
                                                                  const canonical::TurnRequest& request) = 0;
};

// The parameters of "orvane/provider/stream" (decoded only).
struct ProviderStreamRequest {
  std::string StreamID{};
  std::string Model{};  // passed to the provider; Request.Model travels unchanged
  canonical::TurnRequest Request{};
  std::string AgentID{};
  std::string AgentWorkspace{};
};
constexpr auto JsonFields(json::Type<ProviderStreamRequest>) {
  return std::tuple{json::Field("stream_id", &ProviderStreamRequest::StreamID),
                    json::Field("model", &ProviderStreamRequest::Model),
                    json::Field("request", &ProviderStreamRequest::Request),
                    json::Field("agent_id", &ProviderStreamRequest::AgentID, json::kOmitEmpty),
                    json::Field("agent_workspace", &ProviderStreamRequest::AgentWorkspace, json::kOmitEmpty)};
}

// The parameters of "orvane/provider/stream/chunk".
struct ProviderStreamChunkParams {
  std::string StreamID{};
  canonical::TurnEvent Event{};
};
constexpr auto JsonFields(json::Type<ProviderStreamChunkParams>) {
  return std::tuple{json::Field("stream_id", &ProviderStreamChunkParams::StreamID),
                    json::Field("event", &ProviderStreamChunkParams::Event)};
}

// The stream handlers. They keep `conn` weakly (a Conn owns its handlers) and never
// watch their context: only the end of the provider's source, or a failed chunk,
// ends the relay. Their result is always absent (answered as null). The provider
// streams under a context of its own, derived from the handler's: a failed chunk
// cancels it before the rest of the source is drained, so the stream stops
// fetching what nobody will read.
mcp::Handler makeProviderStreamHandler(std::shared_ptr<ProviderPlugin> pp, const std::shared_ptr<mcp::Conn>& conn);
mcp::Handler makeProviderStreamHandlerWithAgent(std::shared_ptr<ProviderPluginWithAgent> pp,
                                                const std::shared_ptr<mcp::Conn>& conn);

// Takes events from `ch` and drops them until it ends, which frees a provider
// blocked on a full queue to finish and close it (and runs a pull source to its end).
void drainEvents(const SourcePtr<canonical::TurnEvent>& ch);

// Registers "orvane/provider/stream" on `conn` when `p` is a provider (the
// with-agent interface preferred). Does nothing for other plugins.
void RegisterProviderStream(const std::shared_ptr<mcp::Conn>& conn, const std::shared_ptr<Plugin>& p);

}  // namespace orvane::plugin
