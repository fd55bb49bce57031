// The plugin server: serves one plugin object over a connection in the plugin role.
#pragma once

#include <chrono>
#include <memory>

#include "sdk/plugin/plugin.h"
#include "sdk/support/context.h"
#include "sdk/support/error.h"
#include "sdk/support/io.h"

namespace orvane::plugin {

// How long the process entry lets handler tasks in flight finish once the input ended,
// so that a request written just before the host closed the input still gets its answer.
inline constexpr std::chrono::seconds kExitGrace{2};

struct ServeOptions {
  // After the read loop ends, ServeOn waits up to this long for handler tasks still
  // in flight (their context is cancelled by then, so streams end at once). Zero:
  // return at once and let them run on.
  std::chrono::nanoseconds inflight_grace{0};
};

// Serves `p` over standard input and output with a background context, waiting up
// to opts.inflight_grace for handler tasks at the end. Ignores SIGPIPE, so that a
// host that went away gives write errors. Returns success at the end of input, or
// "manifest invalid: %w", or the read error of the connection.
[[nodiscard]] orvane::Error Serve(const std::shared_ptr<Plugin>& p,
                                  ServeOptions opts = ServeOptions{.inflight_grace = kExitGrace});

// Serves `p` over `r` and `w` until the input ends; `ctx` is the parent of the handler
// context. An invalid manifest is reported before anything is read or written.
// `r` and `w` must outlive every handler task: when the grace ran out with tasks
// still in flight, keep them alive (the process entry simply exits).
[[nodiscard]] orvane::Error ServeOn(const Context& ctx, const std::shared_ptr<Plugin>& p, Reader& r, Writer& w,
                                    const ServeOptions& opts = {});

}  // namespace orvane::plugin
