// The plugin server: manifest check, the lifecycle and tool methods, then the read loop.
#include "sdk/plugin/serve.h"

#include <unistd.h>
#include <csignal>
#include <mutex>

#include "sdk/mcp/conn.h"
#include "sdk/plugin/hostapi_impl.h"
#include "sdk/plugin/provider_types.h"
#include "sdk/support/thread.h"

namespace orvane::plugin {

namespace {

// Turns a plugin object into a message server on a reader and a writer. ServeOn takes the manifest
// once, builds the fixed initialize and tools/list answers from it, registers the handlers and
// only then enters the read loop. Plugin code is reached through initState for setup and through
// the tool and provider handlers for work. Handlers that need the connection, directly or through
// the host object, hold it weakly because the connection owns them. Serve runs the same path over
// the process's standard input and output.
constexpr std::string_view kProtocolVersion = "2024-11-05";

struct toolsCapability {};
// No fields makes this an empty object, so the capability is written as "tools":{}.
constexpr auto JsonFields(json::Type<toolsCapability>) { return std::tuple{}; }

struct serverCapabilities {
  toolsCapability Tools;
};
constexpr auto JsonFields(json::Type<serverCapabilities>) {
  return std::tuple{json::Field("tools", &serverCapabilities::Tools)};
}

struct serverInfo {
  std::string Name;
  std::string Version;
};
constexpr auto JsonFields(json::Type<serverInfo>) {
  return std::tuple{json::Field("name", &serverInfo::Name), json::Field("version", &serverInfo::Version)};
}

struct initializeResult {
  serverCapabilities Capabilities;
  std::string ProtocolVersion;
  serverInfo ServerInfo;
};
// For a plugin named demo at version 1.0 the answer is
// {"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"demo","version":"1.0"}}.
constexpr auto JsonFields(json::Type<initializeResult>) {
  return std::tuple{json::Field("capabilities", &initializeResult::Capabilities),
                    json::Field("protocolVersion", &initializeResult::ProtocolVersion),
                    json::Field("serverInfo", &initializeResult::ServerInfo)};
}

// An absent list is written as null, which is what a plugin without tools answers.
struct toolsListResult {
  std::optional<std::vector<ToolContract>> Tools;
};
constexpr auto JsonFields(json::Type<toolsListResult>) {
  return std::tuple{json::Field("tools", &toolsListResult::Tools)};
}

struct toolsCallParams {
  std::string Name;
  json::Raw Arguments;
};
constexpr auto JsonFields(json::Type<toolsCallParams>) {
  return std::tuple{json::Field("name", &toolsCallParams::Name),
                    json::Field("arguments", &toolsCallParams::Arguments)};
}

// Init runs once per ServeOn, on the first "initialize"; later ones get its result.
struct initState {
  std::shared_ptr<Plugin> plugin;
  std::shared_ptr<HostAPI> host;
  std::once_flag once;
  orvane::Error err;

  orvane::Error runInit(const Context& ctx) {
    // Concurrent callers block here until the first Init returns, so err is read without a lock.
    // Init sees the context of the first call only, and an error it returns is kept: a later
    // "initialize" fails the same way without a retry.
    std::call_once(once, [&] { err = plugin->Init(ctx, host); });
    return err;
  }
};

// Answers null and changes nothing. It serves "exit" too, so closing the connection is left to
// "shutdown".
orvane::Result<json::Encodable> noopHandler(const Context&, const json::Raw&) { return json::Encodable(); }

mcp::Handler makeInitializeHandler(std::shared_ptr<initState> init, const Manifest& m) {
  auto result = std::make_shared<const initializeResult>(
      initializeResult{{}, std::string(kProtocolVersion), {m.Name, m.Version}});
  return [init = std::move(init), result = std::move(result)](const Context& ctx,
                                                              const json::Raw&) -> orvane::Result<json::Encodable> {
    if (orvane::Error err = init->runInit(ctx)) return Fail(Wrap(err, "plugin init"));
    return json::Encodable::Of(result);
  };
}

mcp::Handler makeShutdownHandler(std::weak_ptr<mcp::Conn> weak) {
  return [weak = std::move(weak)](const Context&, const json::Raw&) -> orvane::Result<json::Encodable> {
    // The lock fails once the connection is gone, and the answer is still null. The closing task
    // captures the strong pointer, which keeps the connection alive until Close returns.
    if (auto conn = weak.lock()) {
      // Closed from a task of its own, so the null answer goes out without waiting;
      // here when no task can be had.
      if (StartDetached(kTaskStackBytes, [conn] { (void)conn->Close(); })) {
        (void)conn->Close();
      }
    }
    return json::Encodable();
  };
}

mcp::Handler makeToolsListHandler(const Manifest& m) {
  auto result = std::make_shared<toolsListResult>();
  // An empty list leaves Tools absent, so the answer is {"tools":null} and not {"tools":[]}.
  if (!m.Contracts.Tools.empty()) result->Tools = m.Contracts.Tools;
  std::shared_ptr<const toolsListResult> frozen = std::move(result);
  return [frozen](const Context&, const json::Raw&) -> orvane::Result<json::Encodable> {
    return json::Encodable::Of(frozen);
  };
}

mcp::Handler makeToolsCallHandler(std::shared_ptr<ToolPlugin> tp) {
  return [tp = std::move(tp)](const Context& ctx, mcp::Params params) -> orvane::Result<json::Encodable> {
    toolsCallParams in;
    orvane::Error err =
        params.value().present() ? json::DecodeValue(params.value(), in) : json::Decode(params.raw().view(), in);
    if (err) return Fail(Wrap(err, "parse tools/call params"));
    params.ReleaseTree();  // a tool may run long; `in` holds what it needs
    // A missing name and an empty one both end here, before the plugin is called.
    if (in.Name.empty()) return Fail(orvane::Error("tools/call: name is required"));
    orvane::Result<ToolResult> res = tp->CallTool(ctx, in.Name, in.Arguments);
    // A failed call becomes an error answer with no prefix added. A tool that reports its own
    // failure through IsError takes the next line and goes out as an ordinary result.
    if (!res) return Fail(std::move(res.error()));
    return json::Encodable::Of(std::move(*res));
  };
}

}  // namespace

// `p` must not be null. `r` and `w` are borrowed and must outlive any handler that is still
// running when the grace ends.
orvane::Error ServeOn(const Context& ctx, const std::shared_ptr<Plugin>& p, Reader& r, Writer& w,
                      const ServeOptions& opts) {
  std::shared_ptr<mcp::Conn> conn = mcp::NewConn(r, w);
  auto host = std::make_shared<hostAPIImpl>(conn);

  Manifest manifest = p->Manifest();
  // Checked before the read loop starts, so with an invalid manifest no request is answered.
  if (orvane::Error err = manifest.Validate()) return Wrap(err, "manifest invalid");

  auto init = std::make_shared<initState>();
  init->plugin = p;
  init->host = host;

  conn->Register("initialize", makeInitializeHandler(init, manifest));
  conn->Register("initialized", noopHandler);
  conn->Register("shutdown", makeShutdownHandler(conn));
  conn->Register("exit", noopHandler);
  conn->Register("tools/list", makeToolsListHandler(manifest));
  // Capabilities come from the object's interfaces, never from its manifest.
  if (auto tp = std::dynamic_pointer_cast<ToolPlugin>(p)) {
    // This cast and the provider check below are independent, so one object can serve both tools
    // and streams.
    conn->Register("tools/call", makeToolsCallHandler(tp));
  }
  RegisterProviderStream(conn, p);
  conn->OnSkippedFrame([host](std::string_view why) { host->Log("warn", why, std::nullopt); });

  orvane::Error err = conn->Serve(ctx);
  // Runs after the read loop has ended; a zero or negative grace skips the wait. The loop's own
  // error is returned either way.
  if (opts.inflight_grace > std::chrono::nanoseconds::zero()) conn->WaitInflightHandlers(opts.inflight_grace);
  return err;
}

orvane::Error Serve(const std::shared_ptr<Plugin>& p, ServeOptions opts) {
  // Without this, writing to a pipe the host has closed would kill the process; ignored, the write
  // fails with an error instead. The setting applies to the whole process.
  std::signal(SIGPIPE, SIG_IGN);
  // Never destroyed: handler tasks still in flight at exit may write to them.
  static auto* in = new FdReader(STDIN_FILENO);
  static auto* out = new FdWriter(STDOUT_FILENO);
  return ServeOn(Context::Background(), p, *in, *out, opts);
}

}  // namespace orvane::plugin
