// orvane-kimi-provider-plugin: serves the Kimi provider to the host over stdin/stdout.
#include <malloc.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "kimi-provider/cmd/orvane-kimi-provider-plugin/provider.h"
#include "sdk/plugin/serve.h"

int main() {
  // A host that went away must give write errors, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  // Every stream runs on a thread of its own; an allocator arena per thread would
  // multiply the memory of many concurrent streams for no gain here.
  mallopt(M_ARENA_MAX, 2);
  // Each stream holds three descriptors (its connection and the two ends of its
  // transfer's wake-up pair), so the usual soft limit of 1,024 would refuse new
  // connections at about 340 streams. The hard limit is the real bound; nothing
  // here uses select(), which could not take descriptors past 1,024.
  if (rlimit nofile; getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &nofile);
  }
  // Every turn resends the whole conversation, so each one allocates and frees the
  // same few large buffers again (the frame, the decoded turn, the service's body).
  // Served from the heap and kept there when freed, they reuse pages already mapped
  // instead of faulting in fresh ones each turn: about half the page faults of a
  // 2 MB turn. What stays mapped is bounded by the trim threshold per arena.
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  auto p = std::make_shared<orvane::kimi::kimiPlugin>();
  orvane::Error err = orvane::plugin::Serve(p);
  if (err) {
    std::fprintf(stderr, "orvane-kimi-provider-plugin: %s\n", err.Message().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  // Serve waited briefly for answers in flight; detached handler threads may still run,
  // so end without running static destructors under them.
  std::fflush(stdout);
  std::_Exit(0);
}
