// orvane-e2e-bench: drives the real plugin binary over pipes, as the host does, against
// fast loopback services, and prints one table of what the plugin costs: start-up, relay
// throughput and CPU per event, per-event latency, the large request, concurrency and
// memory under a stalled host, and connection reuse. Each figure stands next to a
// pass-through process that only moves the same bytes from a socket to a pipe, measured
// the same way in the same run, and is reported INVALID when the output was not exactly right.
//
//   orvane-e2e-bench [--plugin PATH] [--latency-csv PATH] [--only DIGITS] [--plugin-env K=V]...
//     --only 25 runs scenarios 2 and 5 (1 startup, 2 relay, 3 latency, 4 request,
//     5 concurrency, 6 stalled host, 7 reuse, 8 concurrency sweep, 9 mixed load)
//   orvane-e2e-bench --passthrough PORT down|events|up   (the baseline child)
//   orvane-e2e-bench --passthrough PORT frames FILE   (writes FILE's frames, one per event)
//   orvane-e2e-bench --passthrough-mux PORT down|events N   (N streams into one pipe)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/e2e/child.h"
#include "bench/e2e/fixtures.h"
#include "bench/e2e/frames.h"
#include "bench/e2e/loopback_server.h"
#include "testing/fake_service.h"
#include "testing/test_certs.h"

#ifndef ORVANE_PLUGIN_BINARY
#define ORVANE_PLUGIN_BINARY "orvane-kimi-provider-plugin"
#endif
#ifndef ORVANE_STARTUP_FLOOR_BINARY
#define ORVANE_STARTUP_FLOOR_BINARY "orvane-e2e-startup-floor"
#endif

namespace orvane::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sizes of the scenarios. Every loop below is bounded by these counts and by a deadline.
constexpr int kStartupRuns = 20;
constexpr auto kStartupSettle = 200ms;
constexpr std::size_t kRelayEvents = 100'000;
constexpr std::size_t kLatencyEvents = 1'500;
constexpr std::size_t kLatencyRounds = 3;
constexpr auto kLatencyGap = 2ms;
constexpr std::size_t kRequestBytes = 2 << 20;
constexpr int kRequestRuns = 5;
constexpr int kConcurrentStreams = 64;
constexpr std::size_t kConcurrentEvents = 2'000;
constexpr std::size_t kStallEvents = 50'000;
constexpr std::size_t kStallDeltaChars = 1'000;
constexpr std::size_t kStallAfterChunks = 5'000;
constexpr auto kStallTime = 3s;
constexpr int kReuseRounds = 5;
constexpr int kSweepStreams[] = {1, 8, 64, 512};
constexpr std::size_t kSweepEvents = 2'000;
constexpr int kSlowStreams = 5'000;
constexpr std::size_t kSlowEvents = 20;
constexpr auto kSlowGap = 250ms;
constexpr auto kSlowDeadline = 60s;
constexpr auto kThreadSample = 20ms;
constexpr rlim_t kGivenOpenFiles = 1024;
constexpr int kSingleStreamRuns = 5;
constexpr std::size_t kMixStreams = 2'000;
constexpr std::size_t kMixInFlight = 40;
constexpr std::size_t kMixDeltas = 100;
constexpr std::size_t kMixCutAfter = 50;
constexpr auto kMixStall = 200ms;
constexpr auto kMixDrip = 1ms;
constexpr std::size_t kMixRelayDeltas = 20'000;
constexpr std::size_t kSetupStreams = 400;
constexpr auto kScenarioDeadline = 30s;

constexpr std::string_view kInitialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
constexpr std::string_view kInitializeAnswer =
    R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"orvane-kimi-provider","version":"0.1.0"}}})";
constexpr std::string_view kLogPrefix = R"({"jsonrpc":"2.0","method":"orvane/host/log","params":)";

// ---- results ----

enum class Verdict { kPass, kMiss, kInvalid, kInfo };

struct Row {
  std::string section;
  std::string figure;
  std::string measured;
  std::string target;
  std::string baseline;  // the pass-through's figure, or a note
  Verdict verdict;
  // Measured over the same run's baselines: one write per event, and the pass-through.
  std::string vs_write = "—";
  std::string vs_pass = "—";
};

const char* VerdictText(Verdict v) {
  switch (v) {
    case Verdict::kPass: return "PASS";
    case Verdict::kMiss: return "MISS";
    case Verdict::kInvalid: return "INVALID";
    case Verdict::kInfo: return "-";
  }
  return "?";
}

Verdict Judge(bool valid, bool met) {
  if (!valid) return Verdict::kInvalid;
  return met ? Verdict::kPass : Verdict::kMiss;
}

std::string Ms(double ns) { return fmt::format("{:.2f} ms", ns / 1e6); }
std::string Us(double ns) { return fmt::format("{:.1f} µs", ns / 1e3); }
std::string Us2(double ns) { return fmt::format("{:.2f} µs", ns / 1e3); }
std::string MB(double bytes) { return fmt::format("{:.1f} MB", bytes / (1024.0 * 1024.0)); }
std::string KB(double bytes) { return fmt::format("{:.0f} KB", bytes / 1024.0); }

// A figure over its baseline of the same run; "—" when there is none.
std::string Ratio(double figure, std::optional<double> base) {
  if (!base || *base <= 0) return "—";
  return fmt::format("{:.2f}×", figure / *base);
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // nearest rank
  std::size_t rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

// ---- the pass-through baseline ----

int Connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool WriteFd(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::string RequestHead(std::uint16_t port, std::size_t len) {
  return fmt::format(
      "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
      "Accept: text/event-stream\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      port, len);
}

// The pass-through baseline, the least any relay of the same bytes could do.
//  down:   posts a small request (asking the server to close afterwards), then copies every
//          byte of the answer from the socket to stdout in reads of 64 KiB.
//  events: the same, but one write per server-sent event, as a relay that writes each event
//          by itself must.
//  up:     reads one Content-Length frame from stdin and posts its body as the request body,
//          bytes passed on as they arrive; then copies the answer to stdout.
//  frames: the same reads, but what it writes is the file `frames`, Content-Length frames
//          that the plugin wrote for this answer: one frame per write as each server-sent
//          event arrives, the rest one by one at the end. So it writes the plugin's very
//          bytes in the plugin's number of writes, paced by the same input.
int RunPassthrough(std::uint16_t port, std::string_view mode, const char* frames_path = nullptr) {
  int fd = Connect(port);  // before the clock starts, as a warm connection
  if (fd < 0) return 3;
  std::vector<char> buf(64 * 1024);
  std::string frames;
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // each frame's offset and length
  if (mode == "frames") {
    if (frames_path == nullptr) return 2;
    std::ifstream in(frames_path, std::ios::binary);
    frames.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    for (std::size_t at = 0; at < frames.size();) {
      std::size_t he = frames.find("\r\n\r\n", at);
      if (he == std::string::npos || frames.compare(at, 16, "Content-Length: ") != 0) return 2;
      std::size_t len = std::strtoull(frames.c_str() + at + 16, nullptr, 10);
      std::size_t end = he + 4 + len;
      if (end > frames.size()) return 2;
      spans.emplace_back(at, end - at);
      at = end;
    }
  }
  auto head = [&](std::size_t len) { return RequestHead(port, len); };
  if (mode == "up") {
    std::string in;
    std::size_t he;
    while ((he = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(0, buf.data(), buf.size());
      if (n <= 0) return 2;
      in.append(buf.data(), static_cast<std::size_t>(n));
    }
    std::size_t len = std::strtoull(in.c_str() + in.find(':') + 1, nullptr, 10);
    std::string h = head(len);
    std::size_t sent = in.size() - he - 4;
    if (!WriteFd(fd, h.data(), h.size()) || !WriteFd(fd, in.data() + he + 4, sent)) return 4;
    while (sent < len) {
      ssize_t n = ::read(0, buf.data(), std::min(buf.size(), len - sent));
      if (n <= 0) return 2;
      if (!WriteFd(fd, buf.data(), static_cast<std::size_t>(n))) return 4;
      sent += static_cast<std::size_t>(n);
    }
  } else {
    char go;
    if (::read(0, &go, 1) != 1) return 2;  // the host says when the clock starts
    std::string body = SmallTurn();
    std::string req = head(body.size()) + body;
    if (!WriteFd(fd, req.data(), req.size())) return 4;
  }
  const bool as_frames = mode == "frames";
  const bool per_event = mode == "events" || as_frames;
  std::size_t next_frame = 0;
  // One event's write: its own bytes, or the plugin's next frame.
  auto write_event = [&](const char* p, std::size_t len) {
    if (!as_frames) return WriteFd(1, p, len);
    if (next_frame == spans.size()) return true;
    auto [at, flen] = spans[next_frame++];
    return WriteFd(1, frames.data() + at, flen);
  };
  std::string pending;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!per_event) {
      if (!WriteFd(1, buf.data(), static_cast<std::size_t>(n))) return 5;
      continue;
    }
    pending.append(buf.data(), static_cast<std::size_t>(n));
    std::size_t from = 0, end;
    while ((end = pending.find("\n\n", from)) != std::string::npos) {
      if (!write_event(pending.data() + from, end + 2 - from)) return 5;
      from = end + 2;
    }
    pending.erase(0, from);
  }
  if (as_frames) {
    while (next_frame < spans.size()) {
      if (!write_event(nullptr, 0)) return 5;
    }
    return 0;
  }
  if (!pending.empty() && !WriteFd(1, pending.data(), pending.size())) return 5;
  return 0;
}

// The many-stream pass-through: `n` connections whose answers all go into the one stdout
// pipe, as every stream of the plugin's does. Each write is one record: the connection's
// index and the byte count (two host-order 32-bit words), then the bytes. Mode "down"
// writes one record per read of up to 64 KiB, "events" one per server-sent event.
int RunMuxPassthrough(std::uint16_t port, std::string_view mode, int n) {
  std::vector<pollfd> socks;
  for (int i = 0; i < n; ++i) {
    int fd = Connect(port);  // before the clock starts, as warm connections
    if (fd < 0) return 3;
    socks.push_back(pollfd{fd, POLLIN, 0});
  }
  char go;
  if (::read(0, &go, 1) != 1) return 2;
  std::string body = SmallTurn();
  std::string req = RequestHead(port, body.size()) + body;
  for (const pollfd& s : socks) {
    if (!WriteFd(s.fd, req.data(), req.size())) return 4;
  }
  auto emit = [](std::uint32_t index, const char* p, std::size_t len) {
    std::uint32_t h[2] = {index, static_cast<std::uint32_t>(len)};
    iovec iov[2] = {{h, sizeof h}, {const_cast<char*>(p), len}};
    ssize_t w = ::writev(1, iov, 2);
    if (w == static_cast<ssize_t>(sizeof h + len)) return true;
    if (w < 0) return false;
    std::string rec(reinterpret_cast<const char*>(h), sizeof h);
    rec.append(p, len);
    return WriteFd(1, rec.data() + w, rec.size() - static_cast<std::size_t>(w));
  };
  const bool per_event = mode == "events";
  std::vector<std::string> pending(socks.size());
  std::vector<char> buf(64 * 1024);
  int open = n;
  while (open > 0) {
    if (::poll(socks.data(), socks.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return 6;
    }
    for (std::size_t i = 0; i < socks.size(); ++i) {
      if (socks[i].fd < 0 || (socks[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t k = ::read(socks[i].fd, buf.data(), buf.size());
      if (k < 0 && errno == EINTR) continue;
      auto idx = static_cast<std::uint32_t>(i);
      if (k <= 0) {
        if (!pending[i].empty() && !emit(idx, pending[i].data(), pending[i].size())) return 5;
        ::close(socks[i].fd);
        socks[i].fd = -1;  // ignored by poll from now on
        --open;
        continue;
      }
      if (!per_event) {
        if (!emit(idx, buf.data(), static_cast<std::size_t>(k))) return 5;
        continue;
      }
      std::string& pend = pending[i];
      pend.append(buf.data(), static_cast<std::size_t>(k));
      std::size_t from = 0, end;
      while ((end = pend.find("\n\n", from)) != std::string::npos) {
        if (!emit(idx, pend.data() + from, end + 2 - from)) return 5;
        from = end + 2;
      }
      pend.erase(0, from);
    }
  }
  return 0;
}

// The body of a chunked HTTP answer, or nullopt when `raw` is not one whole answer.
std::optional<std::string> Dechunk(std::string_view raw) {
  auto he = raw.find("\r\n\r\n");
  if (he == std::string_view::npos || raw.substr(0, 12) != "HTTP/1.1 200") return std::nullopt;
  std::string_view rest = raw.substr(he + 4);
  std::string body;
  for (;;) {
    auto eol = rest.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    std::size_t n = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + eol, n, 16);
    if (ec != std::errc()) return std::nullopt;
    rest.remove_prefix(eol + 2);
    if (n == 0) return rest == "\r\n" ? std::optional<std::string>(std::move(body)) : std::nullopt;
    if (rest.size() < n + 2 || rest.substr(n, 2) != "\r\n") return std::nullopt;
    body.append(rest.substr(0, n));
    rest.remove_prefix(n + 2);
  }
}

// ---- the bench ----

struct PassResult {
  double rate = 0, cpu_per = 0;  // events per second, CPU ns per event
};

class Bench {
 public:
  Bench(std::string plugin, std::string self, std::string floor,
        std::vector<std::pair<std::string, std::optional<std::string>>> env)
      : plugin_(std::move(plugin)), self_(std::move(self)), floor_(std::move(floor)), extra_env_(std::move(env)) {}

  bool Setup() {
    auto c = testkit::GenerateTestCerts();
    if (!c) {
      std::fprintf(stderr, "test certificates: %s\n", c.error().Message().c_str());
      return false;
    }
    certs_ = *c;
    auto d = testkit::MakeTempDir("orvane-e2e-bench");
    if (!d) return false;
    profile_ = *d;
    fs::create_directories(profile_ / "plugins" / "orvane-kimi-provider");
    return true;
  }

  ~Bench() {
    std::error_code ec;
    if (!profile_.empty()) fs::remove_all(profile_, ec);
    if (!certs_.dir.empty()) fs::remove_all(certs_.dir, ec);
  }

  void Startup();
  void Relay();
  void RelayMixed();
  void Latency();
  void RequestPath();
  void Concurrency();
  void StalledHost();
  void Reuse();
  void Sweep();
  void MixedLoad();

  void Print(std::FILE* out) const;
  bool AnyInvalid() const {
    return std::any_of(rows_.begin(), rows_.end(), [](const Row& r) { return r.verdict == Verdict::kInvalid; });
  }
  void WriteLatencyCsv(const std::string& path) const;

 private:
  // A plugin process with its output reader, configured for `base_url` and initialised.
  struct Plugin {
    Child child;
    std::unique_ptr<FrameReader> reader;
  };
  std::string Configure(const std::string& base_url) {
    std::ofstream(profile_ / "plugins" / "orvane-kimi-provider" / "config.json", std::ios::binary | std::ios::trunc)
        << R"({"api_key":"sk-bench","base_url":")" << base_url << R"("})";
    return {};
  }
  std::unique_ptr<Plugin> Spawn(const std::string& binary, std::string* why) {
    auto p = std::make_unique<Plugin>();
    Child::Options o;
    o.binary = binary;
    o.env = PluginEnv(profile_.string(), certs_.ca_cert.string());
    o.env.insert(o.env.end(), extra_env_.begin(), extra_env_.end());
    o.stderr_path = (profile_ / "plugin.stderr").string();
    if (auto e = p->child.Start(o)) {
      *why = *e;
      return nullptr;
    }
    p->reader = std::make_unique<FrameReader>(p->child.out_fd());
    return p;
  }
  // Sends initialize and checks the log line and the exact answer.
  bool Handshake(Plugin& p, std::string* why) {
    if (!p.child.Send(kInitialize)) {
      *why = "initialize: stdin closed";
      return false;
    }
    for (int i = 0; i < 4; ++i) {
      auto f = p.reader->ReadFrame(5s);
      if (!f) {
        *why = "initialize: no answer " + p.reader->error() + StderrTail();
        return false;
      }
      if (f->substr(0, kLogPrefix.size()) == kLogPrefix) continue;
      if (*f != kInitializeAnswer) {
        *why = "initialize answered " + f->substr(0, 200);
        return false;
      }
      return true;
    }
    *why = "initialize: no answer after log lines";
    return false;
  }
  std::unique_ptr<Plugin> StartInitialized(const std::string& base_url, std::string* why) {
    Configure(base_url);
    auto p = Spawn(plugin_, why);
    if (!p || !Handshake(*p, why)) return nullptr;
    return p;
  }
  // Closes the plugin's input and expects a clean exit with nothing on standard error.
  bool Finish(Plugin& p, std::string* why) {
    p.child.CloseStdin();
    auto st = p.child.Wait(10s);
    if (st != 0) {
      *why = st ? fmt::format("plugin exited with {}", *st) : "plugin did not exit";
      why->append(StderrTail());
      return false;
    }
    if (std::string tail = StderrTail(); !tail.empty()) {
      *why = "plugin wrote to standard error" + tail;
      return false;
    }
    return true;
  }
  std::string StderrTail() const {
    std::ifstream in(profile_ / "plugin.stderr");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return s.empty() ? "" : " (stderr: " + s.substr(0, 300) + ")";
  }

  // Reads and checks frames until every expected stream is answered. `on_frame` sees each
  // checked frame with the receive time of the read that completed it; returning false stops.
  struct Drained {
    bool ok = false;
    std::string error;
    std::int64_t last_ns = 0;
  };
  Drained Drain(FrameReader& r, ExpectedFrames& exp, Clock::time_point deadline,
                const std::function<bool(std::string_view, std::int64_t)>& on_frame = {}) {
    Drained d;
    for (;;) {
      while (auto f = r.Next()) {
        if (!exp.Check(*f)) {
          d.error = exp.error();
          return d;
        }
        if ((on_frame && !on_frame(*f, r.last_read_ns())) || exp.AllAnswered()) {
          d.ok = true;
          d.last_ns = r.last_read_ns();
          return d;
        }
      }
      if (!r.error().empty()) {
        d.error = r.error();
        return d;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        d.error = fmt::format("timed out after {} chunks, {} answers", exp.chunks(), exp.answered());
        return d;
      }
      auto got = r.Read(std::min<std::chrono::milliseconds>(left, 1000ms));
      if (got == FrameReader::Fill::kEof) {
        d.error = fmt::format("plugin output ended after {} chunks{}", exp.chunks(), StderrTail());
        return d;
      }
    }
  }

  // Spawns the pass-through against `port`; it connects, then waits for the go byte (or its frame).
  std::unique_ptr<Child> SpawnPassthrough(std::uint16_t port, const char* mode, std::string* why,
                                          const std::string& frames_path = {}) {
    auto c = std::make_unique<Child>();
    Child::Options o;
    o.binary = self_;
    o.args = {"--passthrough", std::to_string(port), mode};
    if (!frames_path.empty()) o.args.push_back(frames_path);
    if (auto e = c->Start(o)) {
      *why = *e;
      return nullptr;
    }
    return c;
  }

  std::optional<PassResult> RunDownPassthrough(std::uint16_t port, const char* mode, const std::string& body,
                                               std::size_t events, std::string* why);
  // Mode "frames": the pass-through writes `frames` (the plugin's own output for the
  // answer `port` serves) one frame per event; nullopt unless it wrote exactly those bytes.
  std::optional<PassResult> RunFramesPassthrough(std::uint16_t port, const std::string& frames, std::size_t events,
                                                 std::string* why);
  // The many-stream pass-through in one mode, moving `n` whole answers into its one output
  // pipe: wall from the go byte to the last byte read and its CPU, or nullopt when any
  // stream's bytes were not `body` exactly.
  struct ManyResult {
    double wall = 0, cpu = 0;
  };
  std::optional<ManyResult> RunManyPassthrough(std::uint16_t port, const char* mode, const std::string& body, int n,
                                               std::string* why);

  // `n` streams of one answer of `deltas` text deltas, all requested at once on a fresh
  // plugin, with the threads of the plugin sampled while they run.
  struct ManyStreams {
    bool ok = false;
    std::string why;
    double cpu = 0, wall = 0, hwm = 0;
    std::int64_t peak_threads = 0, open_files_limit = 0;
  };
  // Streams requested `in_flight` at a time, each next one as soon as one is answered:
  // the plugin's CPU over the whole run, with every frame checked against `exp`.
  struct Kept {
    bool ok = false;
    std::string why;
    double cpu = 0, wall = 0;
  };
  Kept KeepInFlight(Plugin& p, ExpectedFrames& exp, const std::vector<std::string>& requests, std::size_t in_flight,
                    Clock::duration deadline);
  ManyStreams RunManyStreams(const std::string& base_url, int n, std::size_t deltas, bool warm_up,
                             Clock::duration deadline);

  void Add(std::string section, std::string figure, std::string measured, std::string target, std::string baseline,
           Verdict v) {
    rows_.push_back(
        Row{std::move(section), std::move(figure), std::move(measured), std::move(target), std::move(baseline), v});
  }
  // The ratio columns of the row added last.
  void Ratios(std::string vs_write, std::string vs_pass) {
    rows_.back().vs_write = std::move(vs_write);
    rows_.back().vs_pass = std::move(vs_pass);
  }
  void Invalid(const std::string& section, const std::string& figure, const std::string& target,
               const std::string& why) {
    Add(section, figure, "—", target, "INVALID: " + why, Verdict::kInvalid);
  }

  std::string plugin_, self_, floor_;
  std::vector<std::pair<std::string, std::optional<std::string>>> extra_env_;
  testkit::TestCerts certs_;
  fs::path profile_;
  std::vector<Row> rows_;
  std::vector<double> lat_plugin_, lat_base_;
};

// 1. Spawn to the initialize answer, and the memory it took to get there; the same for a
// program that only reads the frame and writes the answer, this machine's floor.
void Bench::Startup() {
  const std::string sec = "1 Startup";
  const std::string f_time = fmt::format("spawn → initialize answer (median of {})", kStartupRuns);
  const std::string f_rss = "peak RSS after initialize (VmHWM)";
  struct Runs {
    std::vector<double> times, hwm, settled, cpu;
    std::string why;
  };
  Configure("http://127.0.0.1:9");
  auto run = [&](const std::string& binary) {
    Runs r;
    for (int i = 0; i < kStartupRuns; ++i) {
      auto p = Spawn(binary, &r.why);
      if (!p) break;
      // The host writes initialize straight after spawning; the pipe holds it until the child reads.
      if (!Handshake(*p, &r.why)) break;
      std::int64_t answered = p->reader->last_read_ns();
      std::int64_t spawned =
          std::chrono::duration_cast<std::chrono::nanoseconds>(p->child.spawned().time_since_epoch()).count();
      r.times.push_back(static_cast<double>(answered - spawned));
      r.hwm.push_back(static_cast<double>(p->child.StatusBytes("VmHWM")));
      // Work the plugin defers past the answer (libraries loaded in the background) shows here.
      std::this_thread::sleep_for(kStartupSettle);
      r.settled.push_back(static_cast<double>(p->child.StatusBytes("VmHWM")));
      if (!Finish(*p, &r.why)) break;
      r.cpu.push_back(static_cast<double>(p->child.rusage_cpu_ns()));
    }
    return r;
  };
  Runs plugin = run(plugin_);
  Runs floor = run(floor_);
  if (static_cast<int>(plugin.times.size()) != kStartupRuns) {
    Invalid(sec, f_time, "< 3 ms", plugin.why);
    Invalid(sec, f_rss, "< 6 MB", plugin.why);
    return;
  }
  bool have_floor = static_cast<int>(floor.times.size()) == kStartupRuns;
  double t = Median(plugin.times), h = Median(plugin.hwm);
  auto [tmin, tmax] = std::minmax_element(plugin.times.begin(), plugin.times.end());
  Add(sec, f_time, Ms(t), "< 3 ms",
      fmt::format("{}; min {}, max {}; process CPU to exit {}",
                  have_floor ? fmt::format("floor (read frame, write answer): {}", Ms(Median(floor.times)))
                             : "floor INVALID: " + floor.why,
                  Ms(*tmin), Ms(*tmax), Ms(Median(plugin.cpu))),
      Judge(true, t < 3e6));
  Add(sec, f_rss, MB(h), "< 6 MB",
      fmt::format(
          "{}; max {}; {} ms later {}", have_floor ? fmt::format("floor: {}", MB(Median(floor.hwm))) : "floor INVALID",
          MB(*std::max_element(plugin.hwm.begin(), plugin.hwm.end())),
          std::chrono::duration_cast<std::chrono::milliseconds>(kStartupSettle).count(), MB(Median(plugin.settled))),
      Judge(true, h < 6.0 * 1024 * 1024));
}

std::string Word(std::size_t i) { return fmt::format("tok{} ", i); }

// What a pass-through writes to `fd` until it ends or the scenario's deadline passes,
// with `last` set to when its last byte came. Straight into a string reserved for
// `expected` bytes, so the host never holds the pass-through back.
std::string ReadPassthrough(int fd, std::size_t expected, std::int64_t& last) {
  std::string raw;
  raw.reserve(expected + 4096);
  auto deadline = Clock::now() + kScenarioDeadline;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0 || Clock::now() > deadline) break;
    last = MonoNs();
    raw.append(buf.data(), static_cast<std::size_t>(n));
  }
  return raw;
}

// The pass-through (mode "down" or "events") moving one whole answer from `port` to a pipe:
// events per second and CPU per event, or nullopt when its bytes were not `body` exactly.
std::optional<PassResult> Bench::RunDownPassthrough(std::uint16_t port, const char* mode, const std::string& body,
                                                    std::size_t events, std::string* why) {
  auto c = SpawnPassthrough(port, mode, why);
  if (!c) return std::nullopt;
  std::this_thread::sleep_for(20ms);  // connected and waiting for the go byte
  std::int64_t cpu0 = c->CpuNs();
  std::int64_t t0 = MonoNs();
  c->WriteAll("g");
  std::int64_t last = t0;
  std::string raw = ReadPassthrough(c->out_fd(), body.size(), last);
  auto st = c->Wait(10s);
  auto got = Dechunk(raw);
  if (st != 0 || !got || *got != body) {
    *why = fmt::format("pass-through ({}) bytes differ", mode);
    return std::nullopt;
  }
  return PassResult{static_cast<double>(events) / (static_cast<double>(last - t0) / 1e9),
                    static_cast<double>(c->rusage_cpu_ns() - cpu0) / static_cast<double>(events)};
}

std::optional<PassResult> Bench::RunFramesPassthrough(std::uint16_t port, const std::string& frames,
                                                      std::size_t events, std::string* why) {
  const std::string path = (profile_ / "frames.bin").string();
  std::ofstream(path, std::ios::binary | std::ios::trunc) << frames;
  auto c = SpawnPassthrough(port, "frames", why, path);
  if (!c) return std::nullopt;
  std::this_thread::sleep_for(20ms);  // connected, frames loaded, waiting for the go byte
  std::int64_t cpu0 = c->CpuNs();
  std::int64_t t0 = MonoNs();
  c->WriteAll("g");
  std::int64_t last = t0;
  std::string raw = ReadPassthrough(c->out_fd(), frames.size(), last);
  auto st = c->Wait(10s);
  if (st != 0 || raw != frames) {
    *why = "pass-through (frames) bytes differ";
    return std::nullopt;
  }
  return PassResult{static_cast<double>(events) / (static_cast<double>(last - t0) / 1e9),
                    static_cast<double>(c->rusage_cpu_ns() - cpu0) / static_cast<double>(events)};
}

std::optional<Bench::ManyResult> Bench::RunManyPassthrough(std::uint16_t port, const char* mode,
                                                           const std::string& body, int n, std::string* why) {
  Child c;
  Child::Options o;
  o.binary = self_;
  o.args = {"--passthrough-mux", std::to_string(port), mode, std::to_string(n)};
  if (auto e = c.Start(o)) {
    *why = *e;
    return std::nullopt;
  }
  std::this_thread::sleep_for(50ms);  // connected and waiting for the go byte
  std::int64_t cpu0 = c.CpuNs();
  std::int64_t t0 = MonoNs();
  c.WriteAll("g");
  std::string out;
  std::int64_t last = t0;
  std::vector<char> buf(1 << 20);
  auto deadline = Clock::now() + kScenarioDeadline;
  for (;;) {
    ssize_t k = ::read(c.out_fd(), buf.data(), buf.size());
    if (k <= 0 || Clock::now() > deadline) break;
    last = MonoNs();
    out.append(buf.data(), static_cast<std::size_t>(k));
  }
  auto st = c.Wait(10s);
  // Every record back to its connection, then each connection's bytes must be the answer.
  std::vector<std::string> raw(static_cast<std::size_t>(n));
  bool framed = true;
  std::size_t at = 0;
  while (framed && at < out.size()) {
    std::uint32_t h[2];
    if (out.size() - at < sizeof h) {
      framed = false;
      break;
    }
    std::memcpy(h, out.data() + at, sizeof h);
    at += sizeof h;
    framed = h[0] < raw.size() && out.size() - at >= h[1];
    if (framed) raw[h[0]].append(out, at, h[1]);
    at += h[1];
  }
  for (std::size_t i = 0; i < raw.size(); ++i) {
    auto got = Dechunk(raw[i]);
    if (st != 0 || !framed || !got || *got != body) {
      *why = fmt::format("pass-through ({}, {} streams): the bytes of stream {} differ", mode, n, i + 1);
      return std::nullopt;
    }
  }
  return ManyResult{static_cast<double>(last - t0), static_cast<double>(c.rusage_cpu_ns() - cpu0)};
}

// 2. One long stream, as fast as the plugin relays it.
void Bench::Relay() {
  const std::string sec = "2 Relay";
  const std::string f_rate = fmt::format("events/s end to end ({} text deltas)", kRelayEvents);
  const std::string f_cpu = "plugin CPU per event (utime+stime)";
  auto text = [](std::size_t i, std::string& out) { out += Word(i); };
  const std::string body = TextAnswerSse(kRelayEvents, text);
  testkit::FakeMessagesService svc;
  if (Error e = svc.StartHttp()) {
    Invalid(sec, f_rate, "≥ 600,000/s", e.Message());
    return;
  }
  svc.SetRecordRequests(false);
  svc.Enqueue(testkit::ScriptedResponse::SseLargeWrite(TextAnswerSse(10, text)));  // warm-up
  svc.SetDefault(testkit::ScriptedResponse::SseLargeWrite(body));

  std::string why;
  double rate = 0, cpu_per = 0, wall = 0, switches = 0;
  bool valid = false;
  if (auto p = StartInitialized(svc.BaseURL(), &why)) {
    ExpectedFrames warm;
    warm.AddStream("warm", 2, 12,
                   ExactEvents([&](std::size_t i, std::string& o) { TextAnswerEvent(10, i, text, o); }));
    p->child.Send(StreamRequest(2, "warm", SmallTurn()));
    auto d = Drain(*p->reader, warm, Clock::now() + kScenarioDeadline);
    if (d.ok) {
      ExpectedFrames exp;
      exp.AddStream("relay", 3, kRelayEvents + 2,
                    ExactEvents([&](std::size_t i, std::string& o) { TextAnswerEvent(kRelayEvents, i, text, o); }));
      std::int64_t cpu0 = p->child.CpuNs();
      std::int64_t t0 = MonoNs();
      p->child.Send(StreamRequest(3, "relay", SmallTurn()));
      d = Drain(*p->reader, exp, Clock::now() + kScenarioDeadline);
      std::int64_t cpu1 = p->child.CpuNs();
      if (d.ok) {
        wall = static_cast<double>(d.last_ns - t0);
        rate = static_cast<double>(kRelayEvents) / (wall / 1e9);
        cpu_per = static_cast<double>(cpu1 - cpu0) / static_cast<double>(kRelayEvents);
        valid = Finish(*p, &why);
        // Whole process, start-up and warm-up included: a few hundred of them.
        switches = static_cast<double>(p->child.rusage_switches()) / static_cast<double>(kRelayEvents);
      } else {
        why = d.error;
      }
    } else {
      why = d.error;
    }
  }
  std::string base_why, events_why;
  auto base = RunDownPassthrough(svc.Port(), "down", body, kRelayEvents, &base_why);
  auto per_event = RunDownPassthrough(svc.Port(), "events", body, kRelayEvents, &events_why);
  const std::string t_rate = "≥ 600,000/s";
  const std::string t_cpu = "≤ 1.3 µs and ≤ 1.4× one write per event";
  if (!valid) {
    Invalid(sec, f_rate, t_rate, why);
    Invalid(sec, f_cpu, t_cpu, why);
    return;
  }
  auto rate_of = [](const std::optional<PassResult>& r) { return r ? std::optional(r->rate) : std::nullopt; };
  auto cpu_of = [](const std::optional<PassResult>& r) { return r ? std::optional(r->cpu_per) : std::nullopt; };
  Add(sec, f_rate, fmt::format("{:.0f}/s", rate), t_rate,
      fmt::format("pass-through: {}; one write per event: {}; the stream took {}",
                  base ? fmt::format("{:.0f}/s", base->rate) : base_why,
                  per_event ? fmt::format("{:.0f}/s", per_event->rate) : events_why, Ms(wall)),
      Judge(true, rate >= 600'000));
  Ratios(Ratio(rate, rate_of(per_event)), Ratio(rate, rate_of(base)));
  // The second half of the target is against this run's one-write baseline, so it needs one.
  if (!per_event) {
    Invalid(sec, f_cpu, t_cpu, events_why);
    return;
  }
  Add(sec, f_cpu, Us2(cpu_per), t_cpu,
      fmt::format("pass-through: {}; one write per event: {}; plugin context switches per event: {:.2f}",
                  base ? Us2(base->cpu_per) : base_why, Us2(per_event->cpu_per), switches),
      Judge(true, cpu_per <= 1300 && cpu_per <= 1.4 * per_event->cpu_per));
  Ratios(Ratio(cpu_per, cpu_of(per_event)), Ratio(cpu_per, cpu_of(base)));
}

// 2, mixed text. The same stream with deltas that need escapes and carry non-ASCII text
// both ways: the plain row understates what real text costs. Its baseline writes the
// very frames the plugin wrote, one per event, so both move the same bytes.
void Bench::RelayMixed() {
  const std::string sec = "2 Relay";
  const std::string f_rate = fmt::format("events/s end to end ({} mixed-text deltas)", kRelayEvents);
  const std::string f_cpu = "plugin CPU per event, mixed text (escapes, UTF-8 of 2–4 bytes, < > &)";
  const std::string body = TextAnswerSse(kRelayEvents, MixedTextSse);
  testkit::FakeMessagesService svc;
  if (Error e = svc.StartHttp()) {
    Invalid(sec, f_rate, "—", e.Message());
    return;
  }
  svc.SetRecordRequests(false);
  svc.Enqueue(testkit::ScriptedResponse::SseLargeWrite(TextAnswerSse(10, MixedTextSse)));  // warm-up
  svc.SetDefault(testkit::ScriptedResponse::SseLargeWrite(body));

  std::string why;
  double rate = 0, cpu_per = 0, wall = 0;
  bool valid = false;
  std::string frames;  // what the plugin wrote for the measured stream, checked
  if (auto p = StartInitialized(svc.BaseURL(), &why)) {
    ExpectedFrames warm;
    warm.AddStream("warm", 2, 12,
                   ExactEvents([&](std::size_t i, std::string& o) { TextAnswerEvent(10, i, MixedTextHost, o); }));
    p->child.Send(StreamRequest(2, "warm", SmallTurn()));
    auto d = Drain(*p->reader, warm, Clock::now() + kScenarioDeadline);
    if (d.ok) {
      ExpectedFrames exp;
      exp.AddStream("relay", 3, kRelayEvents + 2, ExactEvents([&](std::size_t i, std::string& o) {
                      TextAnswerEvent(kRelayEvents, i, MixedTextHost, o);
                    }));
      frames.reserve(body.size() + body.size() / 2);
      const std::uint64_t read0 = p->reader->bytes_read();
      std::int64_t cpu0 = p->child.CpuNs();
      std::int64_t t0 = MonoNs();
      p->child.Send(StreamRequest(3, "relay", SmallTurn()));
      d = Drain(*p->reader, exp, Clock::now() + kScenarioDeadline, [&](std::string_view f, std::int64_t) {
        frames += "Content-Length: ";
        frames += std::to_string(f.size());
        frames += "\r\n\r\n";
        frames += f;
        return true;
      });
      std::int64_t cpu1 = p->child.CpuNs();
      if (d.ok && p->reader->bytes_read() - read0 != frames.size()) {
        d.ok = false;
        d.error = "the plugin's frames are not in the form the baseline writes";
      }
      if (d.ok) {
        wall = static_cast<double>(d.last_ns - t0);
        rate = static_cast<double>(kRelayEvents) / (wall / 1e9);
        cpu_per = static_cast<double>(cpu1 - cpu0) / static_cast<double>(kRelayEvents);
        valid = Finish(*p, &why);
      } else {
        why = d.error;
      }
    } else {
      why = d.error;
    }
  }
  const std::string t_cpu = "≤ 1.2× one write per event (same bytes)";
  if (!valid) {
    Invalid(sec, f_rate, "—", why);
    Invalid(sec, f_cpu, t_cpu, why);
    return;
  }
  std::string base_why, frames_why;
  auto base = RunDownPassthrough(svc.Port(), "down", body, kRelayEvents, &base_why);
  auto per_event = RunFramesPassthrough(svc.Port(), frames, kRelayEvents, &frames_why);
  auto rate_of = [](const std::optional<PassResult>& r) { return r ? std::optional(r->rate) : std::nullopt; };
  auto cpu_of = [](const std::optional<PassResult>& r) { return r ? std::optional(r->cpu_per) : std::nullopt; };
  Add(sec, f_rate, fmt::format("{:.0f}/s", rate), "—",
      fmt::format("pass-through: {}; one write per event of the plugin's frames: {}; the stream took {}; {:.1f} MB "
                  "in, {:.1f} MB out",
                  base ? fmt::format("{:.0f}/s", base->rate) : base_why,
                  per_event ? fmt::format("{:.0f}/s", per_event->rate) : frames_why, Ms(wall),
                  static_cast<double>(body.size()) / (1 << 20), static_cast<double>(frames.size()) / (1 << 20)),
      Verdict::kInfo);
  Ratios(Ratio(rate, rate_of(per_event)), Ratio(rate, rate_of(base)));
  if (!per_event) {
    Invalid(sec, f_cpu, t_cpu, frames_why);
    return;
  }
  Add(sec, f_cpu, Us2(cpu_per), t_cpu,
      fmt::format("pass-through: {}; one write per event of the plugin's frames: {}",
                  base ? Us2(base->cpu_per) : base_why, Us2(per_event->cpu_per)),
      Judge(true, cpu_per <= 1.2 * per_event->cpu_per));
  Ratios(Ratio(cpu_per, cpu_of(per_event)), Ratio(cpu_per, cpu_of(base)));
}

// The send stamp inside an event text: "@" + 19 digits of CLOCK_MONOTONIC ns + "@".
constexpr std::size_t kStampLen = 21;

bool ParseStamp(std::string_view s, std::int64_t* ns) {
  if (s.size() < kStampLen || s[0] != '@' || s[kStampLen - 1] != '@') return false;
  auto [p, ec] = std::from_chars(s.data() + 1, s.data() + kStampLen - 1, *ns);
  return ec == std::errc() && p == s.data() + kStampLen - 1;
}

// 3. Events one at a time, 2 ms apart: how long each one takes from the service's write
// to the host's read, against the pass-through on the same server. The two take turns in
// rounds, so both see the same machine.
void Bench::Latency() {
  const std::string sec = "3 Latency";
  const std::string f50 = "service write → host read, p50", f99 = "service write → host read, p99";
  constexpr std::size_t kPerRound = kLatencyEvents / kLatencyRounds;
  std::atomic<std::size_t> events{10};
  LoopbackServer srv;
  srv.Start([&](const ServedRequest&, ResponseWriter& w) {
    std::size_t n = events.load();
    std::string out = SseHead();
    AppendChunk(out, AnswerPrologueSse());
    if (!w.Write(out)) return;
    // One chunk per event; the stamp's digits are overwritten in place just before the write.
    std::string ev;
    AppendTextDeltaSse(ev, "@0000000000000000000@");
    std::string chunk;
    AppendChunk(chunk, ev);
    std::size_t at = chunk.find('@') + 1;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (std::size_t i = 0; i < n; ++i) {
      next.tv_nsec += std::chrono::nanoseconds(kLatencyGap).count();
      while (next.tv_nsec >= 1'000'000'000) {
        next.tv_nsec -= 1'000'000'000;
        ++next.tv_sec;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
      fmt::format_to(chunk.data() + at, "{:019}", MonoNs());
      if (!w.Write(chunk)) return;
    }
    out.clear();
    AppendChunk(out, AnswerEpilogueSse(n));
    out += "0\r\n\r\n";
    w.Write(out);
  });

  // Every text event is a stamp, in increasing order; the others are exact.
  auto match = [](std::size_t n) {
    auto last = std::make_shared<std::int64_t>(0);
    return [n, last](std::size_t i, std::string_view ev) {
      if (i == 0 || i == n + 1) {
        std::string want;
        TextAnswerEvent(n, i, [](std::size_t, std::string&) {}, want);
        return ev == want;
      }
      constexpr std::string_view kHead = R"({"type":"text_delta","text":")";
      std::int64_t ns = 0;
      if (ev.size() != kHead.size() + kStampLen + 2 || ev.substr(0, kHead.size()) != kHead ||
          !ParseStamp(ev.substr(kHead.size()), &ns) || ns <= *last) {
        return false;
      }
      *last = ns;
      return true;
    };
  };

  // One round of the pass-through: stamps are found in the raw bytes as they arrive.
  auto base_round = [&](std::string* why) {
    auto c = SpawnPassthrough(srv.port(), "down", why);
    if (!c) return false;
    std::this_thread::sleep_for(20ms);
    c->WriteAll("g");
    std::string raw;
    std::size_t scan = 0, got = 0;
    std::int64_t last_stamp = 0;
    bool ordered = true;
    std::vector<char> buf(1 << 16);
    auto deadline = Clock::now() + kScenarioDeadline;
    for (;;) {
      ssize_t n = ::read(c->out_fd(), buf.data(), buf.size());
      std::int64_t now = MonoNs();
      if (n <= 0 || Clock::now() > deadline) break;
      raw.append(buf.data(), static_cast<std::size_t>(n));
      for (;;) {
        auto at = raw.find('@', scan);
        if (at == std::string::npos || raw.size() < at + kStampLen) break;
        std::int64_t ns;
        if (ParseStamp(std::string_view(raw).substr(at), &ns)) {
          ordered = ordered && ns > last_stamp;
          last_stamp = ns;
          lat_base_.push_back(static_cast<double>(now - ns));
          ++got;
        }
        scan = at + kStampLen;
      }
    }
    bool ok = c->Wait(10s) == 0 && ordered && got == kPerRound && Dechunk(raw).has_value();
    if (!ok) *why = fmt::format("pass-through gave {} of {} stamps", got, kPerRound);
    return ok;
  };

  std::string why, base_why;
  bool valid = false, base_valid = true;
  if (auto p = StartInitialized(srv.BaseURL(), &why)) {
    ExpectedFrames warm;
    warm.AddStream("warm", 2, 12, match(10));
    p->child.Send(StreamRequest(2, "warm", SmallTurn()));
    auto d = Drain(*p->reader, warm, Clock::now() + kScenarioDeadline);
    if (!d.ok) why = d.error;
    for (std::size_t round = 0; d.ok && round < kLatencyRounds; ++round) {
      events = kPerRound;
      std::int64_t rid = 3 + static_cast<std::int64_t>(round);
      std::string id = fmt::format("lat{}", round);
      ExpectedFrames exp;
      exp.AddStream(id, rid, kPerRound + 2, match(kPerRound));
      p->child.Send(StreamRequest(rid, id, SmallTurn()));
      d = Drain(*p->reader, exp, Clock::now() + kScenarioDeadline, [&](std::string_view f, std::int64_t now) {
        auto at = f.find('@');
        std::int64_t ns;
        if (at != std::string_view::npos && ParseStamp(f.substr(at), &ns)) {
          lat_plugin_.push_back(static_cast<double>(now - ns));
        }
        return true;
      });
      if (!d.ok) why = d.error;
      if (base_valid) base_valid = base_round(&base_why);
    }
    valid = d.ok && lat_plugin_.size() == kLatencyEvents && Finish(*p, &why);
  }
  srv.Stop();
  if (!valid || !base_valid) {
    std::string w = !valid ? why : base_why;
    Invalid(sec, f50, "≤ 1.2× pass-through", w);
    Invalid(sec, f99, "≤ 1.3× pass-through", w);
    return;
  }
  double p50 = Percentile(lat_plugin_, 50), p99 = Percentile(lat_plugin_, 99);
  double b50 = Percentile(lat_base_, 50), b99 = Percentile(lat_base_, 99);
  Add(sec, f50, Us(p50), fmt::format("≤ 1.2× pass-through ({})", Us(1.2 * b50)),
      fmt::format("pass-through: {} ({:.2f}×); {} events each, {} rounds taking turns", Us(b50), p50 / b50,
                  kLatencyEvents, kLatencyRounds),
      Judge(true, p50 <= 1.2 * b50));
  Ratios("—", Ratio(p50, b50));
  Add(sec, f99, Us(p99), fmt::format("≤ 1.3× pass-through ({})", Us(1.3 * b99)),
      fmt::format("pass-through: {} ({:.2f}×)", Us(b99), p99 / b99), Judge(true, p99 <= 1.3 * b99));
  Ratios("—", Ratio(p99, b99));
}

// 4. A 2 MB turn: from the host's first byte of the frame to the service holding the
// whole body, and the plugin CPU spent on the way. The service holds its answer until
// the CPU has been read, so nothing after the request is counted. The pass-through posts
// the same body bytes from a frame on its stdin, for the floor of the wire.
void Bench::RequestPath() {
  const std::string sec = "4 Request";
  const std::string f_wire = "2 MB turn: host write → service has the body", f_cpu = "2 MB turn: plugin CPU";
  TurnFixture turn = BuildLargeTurn(kRequestBytes);
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ServedRequest> got;
  bool release = false;
  LoopbackServer srv;
  srv.Start([&](const ServedRequest& req, ResponseWriter& w) {
    if (req.body.size() > 1024) {
      std::unique_lock lk(mu);
      got = req;
      cv.notify_all();
      cv.wait_for(lk, 10s, [&] { return release; });
      release = false;
    }
    std::string out = SseHead();
    AppendChunk(out, TextAnswerSse(0, {}));
    out += "0\r\n\r\n";
    w.Write(out);
  });
  // Writes `wire` to `child` and waits for the service to hold the body: the time, the CPU
  // the child spent, and the body.
  struct Sent {
    double ns = 0, cpu = 0;
    std::optional<ServedRequest> req;
  };
  auto send = [&](Child& child, const std::string& wire) {
    {
      std::lock_guard lk(mu);
      got.reset();
    }
    Sent s;
    std::int64_t cpu0 = child.CpuNs();
    std::int64_t t0 = MonoNs();
    // The pipe takes 64 KiB at a time, so the write overlaps the child's reading.
    std::thread writer([&] { child.WriteAll(wire); });
    {
      std::unique_lock lk(mu);
      cv.wait_for(lk, 10s, [&] { return got.has_value(); });
      s.req = got;
    }
    std::int64_t cpu1 = child.CpuNs();
    {
      std::lock_guard lk(mu);
      release = true;
    }
    cv.notify_all();
    writer.join();
    if (s.req) {
      s.ns = static_cast<double>(s.req->body_complete_ns - t0);
      s.cpu = static_cast<double>(cpu1 - cpu0);
    }
    return s;
  };
  auto body_fault = [&](const std::string& body) -> std::string {
    if (body == turn.expected_body) return {};
    std::size_t at = 0;
    while (at < body.size() && at < turn.expected_body.size() && body[at] == turn.expected_body[at]) ++at;
    return fmt::format("body differs at byte {} of {}: got \"{}\" want \"{}\"", at, turn.expected_body.size(),
                       body.substr(at > 40 ? at - 40 : 0, 100), turn.expected_body.substr(at > 40 ? at - 40 : 0, 100));
  };

  std::string why;
  std::vector<double> times, cpus;
  std::size_t frame_bytes = 0;
  if (auto p = StartInitialized(srv.BaseURL(), &why)) {
    auto expect = [](ExpectedFrames& e, const std::string& id, std::int64_t rid) {
      e.AddStream(id, rid, 2, ExactEvents([](std::size_t i, std::string& o) { TextAnswerEvent(0, i, {}, o); }));
    };
    // The first stream opens the connection; the measured ones reuse it, as turns after the first do.
    ExpectedFrames warm;
    expect(warm, "warm", 2);
    p->child.Send(StreamRequest(2, "warm", SmallTurn()));
    auto d = Drain(*p->reader, warm, Clock::now() + kScenarioDeadline);
    if (!d.ok) why = d.error;
    for (int run = 0; d.ok && run < kRequestRuns; ++run) {
      std::int64_t rid = 10 + run;
      std::string id = "req" + std::to_string(run);
      std::string body = StreamRequest(rid, id, turn.request_json);
      frame_bytes = body.size();
      Sent s = send(p->child, "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      if (!s.req) {
        why = "the service never got the request";
        d.ok = false;
        break;
      }
      if (std::string f = body_fault(s.req->body); !f.empty()) {
        why = f;
        d.ok = false;
        break;
      }
      times.push_back(s.ns);
      cpus.push_back(s.cpu);
      ExpectedFrames e;
      expect(e, id, rid);
      d = Drain(*p->reader, e, Clock::now() + kScenarioDeadline);
      if (!d.ok) why = d.error;
    }
    if (d.ok && !Finish(*p, &why)) d.ok = false;
  }
  // The same body through the pass-through, a fresh process and connection per run.
  std::vector<double> base_times, base_cpus;
  std::string base_why;
  for (int run = 0; run < kRequestRuns; ++run) {
    auto c = SpawnPassthrough(srv.port(), "up", &base_why);
    if (!c) break;
    std::this_thread::sleep_for(20ms);  // connected and waiting for its frame
    Sent s =
        send(*c, "Content-Length: " + std::to_string(turn.expected_body.size()) + "\r\n\r\n" + turn.expected_body);
    c->CloseStdin();
    bool ended = c->Wait(10s) == 0;
    if (!s.req || !body_fault(s.req->body).empty() || !ended) {
      base_why = "pass-through did not deliver the body";
      break;
    }
    base_times.push_back(s.ns);
    base_cpus.push_back(s.cpu);
  }
  srv.Stop();
  bool valid = static_cast<int>(times.size()) == kRequestRuns;
  bool base_valid = static_cast<int>(base_times.size()) == kRequestRuns;
  constexpr double kWireBound = 1.6, kCpuBound = 1.6;
  const std::string t_wire = "≤ 1.6× pass-through", t_cpu = "≤ 1.6× pass-through";
  // Both targets are against this run's pass-through, so it must have delivered too.
  if (!valid || !base_valid) {
    Invalid(sec, f_wire, t_wire, valid ? base_why : why);
    Invalid(sec, f_cpu, t_cpu, valid ? base_why : why);
    return;
  }
  double t = Median(times), c = Median(cpus);
  double bt = Median(base_times), bc = Median(base_cpus);
  Add(sec, f_wire, Ms(t), fmt::format("{} ({})", t_wire, Ms(kWireBound * bt)),
      fmt::format("pass-through: {}; median of {}; {:.2f} MB frame, {} messages → {:.2f} MB body, exact bytes", Ms(bt),
                  kRequestRuns, static_cast<double>(frame_bytes) / (1 << 20), turn.messages,
                  static_cast<double>(turn.expected_body.size()) / (1 << 20)),
      Judge(true, t <= kWireBound * bt));
  Ratios("—", Ratio(t, bt));
  auto [cmin, cmax] = std::minmax_element(cpus.begin(), cpus.end());
  Add(sec, f_cpu, Ms(c), fmt::format("{} ({})", t_cpu, Ms(kCpuBound * bc)),
      fmt::format("pass-through: {}; min {}, max {}", Ms(bc), Ms(*cmin), Ms(*cmax)), Judge(true, c <= kCpuBound * bc));
  Ratios("—", Ratio(c, bc));
}

// 5a. Many streams at once on one plugin.
void Bench::Concurrency() {
  const std::string sec = "5 Memory";
  const std::string f_wall = fmt::format("{} streams × {} events: wall", kConcurrentStreams, kConcurrentEvents);
  const std::string f_cpu = fmt::format("{} streams: plugin CPU", kConcurrentStreams);
  const std::string f_rss = fmt::format("{} streams: peak RSS (VmHWM)", kConcurrentStreams);
  auto text = [](std::size_t i, std::string& out) { out += Word(i); };
  testkit::FakeMessagesService svc;
  if (Error e = svc.StartHttp()) {
    Invalid(sec, f_wall, "≤ 1.5× pass-through", e.Message());
    return;
  }
  svc.SetRecordRequests(false);
  const std::string answer = TextAnswerSse(kConcurrentEvents, text);
  svc.SetDefault(testkit::ScriptedResponse::SseLargeWrite(answer));
  std::string why;
  bool valid = false;
  double wall = 0, cpu = 0, hwm = 0;
  if (auto p = StartInitialized(svc.BaseURL(), &why)) {
    ExpectedFrames exp;
    std::string all;
    for (int i = 0; i < kConcurrentStreams; ++i) {
      std::string id = fmt::format("c{:02}", i);
      exp.AddStream(id, 100 + i, kConcurrentEvents + 2, ExactEvents([&](std::size_t k, std::string& o) {
                      TextAnswerEvent(kConcurrentEvents, k, text, o);
                    }));
      std::string body = StreamRequest(100 + i, id, SmallTurn());
      all += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    std::int64_t cpu0 = p->child.CpuNs();
    std::int64_t t0 = MonoNs();
    p->child.WriteAll(all);
    auto d = Drain(*p->reader, exp, Clock::now() + kScenarioDeadline);
    if (d.ok) {
      wall = static_cast<double>(d.last_ns - t0);
      cpu = static_cast<double>(p->child.CpuNs() - cpu0);
      hwm = static_cast<double>(p->child.StatusBytes("VmHWM"));
      valid = Finish(*p, &why);
    } else {
      why = d.error;
    }
  }
  // The same answers through one pass-through process into its one pipe, in both modes.
  std::string base_why, events_why;
  auto base = RunManyPassthrough(svc.Port(), "down", answer, kConcurrentStreams, &base_why);
  auto per_event = RunManyPassthrough(svc.Port(), "events", answer, kConcurrentStreams, &events_why);
  const std::string t_wall = "≤ 1.5× pass-through", t_cpu = "≤ 0.3 s";
  if (!valid || !base) {
    Invalid(sec, f_wall, t_wall, valid ? base_why : why);
    Invalid(sec, f_cpu, t_cpu, why);
    Invalid(sec, f_rss, "< 30 MB", why);
    return;
  }
  auto wall_of = [](const std::optional<ManyResult>& r) { return r ? std::optional(r->wall) : std::nullopt; };
  auto cpu_of = [](const std::optional<ManyResult>& r) { return r ? std::optional(r->cpu) : std::nullopt; };
  const double events = static_cast<double>(kConcurrentStreams) * kConcurrentEvents;
  auto secs = [](const std::optional<ManyResult>& r, double ManyResult::* m, const std::string& why) {
    return r ? fmt::format("{:.3f} s", (*r).*m / 1e9) : why;
  };
  Add(sec, f_wall, fmt::format("{:.3f} s", wall / 1e9), fmt::format("{} ({:.3f} s)", t_wall, 1.5 * base->wall / 1e9),
      fmt::format("pass-through: {:.3f} s; one write per event: {}; {:.0f} events/s in all; every stream complete "
                  "and in order",
                  base->wall / 1e9, secs(per_event, &ManyResult::wall, events_why), events / (wall / 1e9)),
      Judge(true, wall <= 1.5 * base->wall));
  Ratios(Ratio(wall, wall_of(per_event)), Ratio(wall, wall_of(base)));
  Add(sec, f_cpu, fmt::format("{:.3f} s", cpu / 1e9), t_cpu,
      fmt::format("{} per event; pass-through: {:.3f} s; one write per event: {}", Us2(cpu / events), base->cpu / 1e9,
                  secs(per_event, &ManyResult::cpu, events_why)),
      Judge(true, cpu <= 0.3e9));
  Ratios(Ratio(cpu, cpu_of(per_event)), Ratio(cpu, cpu_of(base)));
  Add(sec, f_rss, MB(hwm), "< 30 MB", "", Judge(true, hwm < 30.0 * 1024 * 1024));
}

// 5b. The host stops reading for three seconds in the middle of a large stream: the plugin
// must hold back (bounded queues, TCP flow control) rather than buffer the service's bytes.
void Bench::StalledHost() {
  const std::string sec = "5 Memory";
  const std::string f =
      fmt::format("host stalls 3 s in {} × {}-char deltas: RSS growth", kStallEvents, kStallDeltaChars);
  auto text = [](std::size_t i, std::string& out) {
    fmt::format_to(std::back_inserter(out), "{:08} ", i);
    for (std::size_t k = 9; k < kStallDeltaChars; ++k) out += static_cast<char>('a' + (i + k) % 26);
  };
  testkit::FakeMessagesService svc;
  if (Error e = svc.StartHttp()) {
    Invalid(sec, f, "< 2 MB", e.Message());
    return;
  }
  svc.SetRecordRequests(false);
  const std::string body = TextAnswerSse(kStallEvents, text);
  svc.Enqueue(testkit::ScriptedResponse::SseLargeWrite(TextAnswerSse(3, text)));  // warm-up
  svc.SetDefault(testkit::ScriptedResponse::SseLargeWrite(body));
  std::string why;
  bool valid = false;
  double growth = 0, hwm_growth = 0, stall_cpu = 0, rss0 = 0, rss_idle = 0;
  std::size_t at_stall = 0;
  auto p = StartInitialized(svc.BaseURL(), &why);
  if (p) {
    // The idle figure is taken after one small stream, with the client and its connection up.
    ExpectedFrames warm;
    warm.AddStream("warm", 1, 5, ExactEvents([&](std::size_t k, std::string& o) { TextAnswerEvent(3, k, text, o); }));
    p->child.Send(StreamRequest(1, "warm", SmallTurn()));
    auto d = Drain(*p->reader, warm, Clock::now() + kScenarioDeadline);
    if (!d.ok) {
      why = d.error;
      p.reset();
    }
  }
  if (p) {
    rss_idle = static_cast<double>(p->child.StatusBytes("VmRSS"));
    ExpectedFrames exp;
    exp.AddStream("big", 2, kStallEvents + 2,
                  ExactEvents([&](std::size_t k, std::string& o) { TextAnswerEvent(kStallEvents, k, text, o); }));
    p->child.Send(StreamRequest(2, "big", SmallTurn()));
    auto deadline = Clock::now() + kScenarioDeadline;
    auto d = Drain(*p->reader, exp, deadline,
                   [&](std::string_view, std::int64_t) { return exp.chunks() < kStallAfterChunks; });
    if (d.ok && !exp.AllAnswered()) {
      // Stalled: nothing is read from the plugin's stdout now.
      at_stall = exp.chunks();
      rss0 = static_cast<double>(p->child.StatusBytes("VmRSS"));
      double hwm0 = static_cast<double>(p->child.StatusBytes("VmHWM"));
      std::int64_t cpu0 = p->child.CpuNs();
      double peak = rss0;
      auto until = Clock::now() + kStallTime;
      while (Clock::now() < until) {
        std::this_thread::sleep_for(25ms);
        peak = std::max(peak, static_cast<double>(p->child.StatusBytes("VmRSS")));
      }
      growth = peak - rss0;
      hwm_growth = static_cast<double>(p->child.StatusBytes("VmHWM")) - hwm0;
      stall_cpu = static_cast<double>(p->child.CpuNs() - cpu0);
      d = Drain(*p->reader, exp, deadline);
      if (d.ok) {
        valid = Finish(*p, &why);
      } else {
        why = d.error;
      }
    } else {
      why = d.ok ? "stream ended before the stall" : d.error;
    }
  }
  if (!valid) {
    Invalid(sec, f, "< 2 MB", why);
    return;
  }
  Add(sec, f, KB(growth), "< 2 MB",
      fmt::format("stall after {} chunks, at {} RSS ({} over the process after one small stream); VmHWM +{}; "
                  "plugin CPU while stalled {}; all {} chunks in order after",
                  at_stall, MB(rss0), MB(rss0 - rss_idle), KB(hwm_growth), Ms(stall_cpu), kStallEvents + 2),
      Judge(true, growth < 2.0 * 1024 * 1024));
}

// 6. Two streams in a row over HTTPS on one plugin: the second must ride the first's connection.
void Bench::Reuse() {
  const std::string sec = "6 Reuse";
  const std::string f_reuse = "second stream on the first's connection";
  auto text = [](std::size_t i, std::string& out) { out += Word(i); };
  testkit::FakeMessagesService svc;
  if (Error e = svc.StartHttps(certs_)) {
    Invalid(sec, f_reuse, "reused", e.Message());
    return;
  }
  svc.SetDefault(testkit::ScriptedResponse::SseLargeWrite(TextAnswerSse(3, text)));
  std::string why;
  std::vector<double> first, second;
  int reused = 0;
  for (int round = 0; round < kReuseRounds; ++round) {
    svc.ClearRequests();
    std::uint64_t acc0 = svc.AcceptedConnections();
    auto p = StartInitialized(svc.BaseURL(), &why);
    if (!p) break;
    bool ok = true;
    for (int s = 0; s < 2 && ok; ++s) {
      ExpectedFrames exp;
      std::string id = fmt::format("r{}", s);
      exp.AddStream(id, 2 + s, 5, ExactEvents([&](std::size_t k, std::string& o) { TextAnswerEvent(3, k, text, o); }));
      std::int64_t t0 = MonoNs();
      p->child.Send(StreamRequest(2 + s, id, SmallTurn()));
      std::int64_t first_chunk = 0;
      auto d = Drain(*p->reader, exp, Clock::now() + kScenarioDeadline, [&](std::string_view, std::int64_t now) {
        if (first_chunk == 0) first_chunk = now;
        return true;
      });
      if (!d.ok) {
        why = d.error;
        ok = false;
        break;
      }
      (s == 0 ? first : second).push_back(static_cast<double>(first_chunk - t0));
    }
    if (!ok || !Finish(*p, &why)) break;
    auto reqs = svc.Requests();
    if (reqs.size() == 2 && reqs[0].connection == reqs[1].connection && svc.AcceptedConnections() - acc0 == 1) {
      ++reused;
    }
  }
  svc.Stop();
  if (static_cast<int>(second.size()) != kReuseRounds) {
    Invalid(sec, f_reuse, "reused", why);
    return;
  }
  Add(sec, f_reuse, fmt::format("{} of {} processes", reused, kReuseRounds), "reused",
      "1 TCP connection accepted for 2 streams per process", Judge(true, reused == kReuseRounds));
  Add(sec, "time to first chunk over HTTPS: first → second stream",
      fmt::format("{} → {}", Ms(Median(first)), Ms(Median(second))), "—",
      fmt::format("medians of {}; the first includes TCP connect and TLS handshake", kReuseRounds), Verdict::kInfo);
}

Bench::ManyStreams Bench::RunManyStreams(const std::string& base_url, int n, std::size_t deltas, bool warm_up,
                                         Clock::duration deadline) {
  auto text = [](std::size_t i, std::string& out) { out += Word(i); };
  auto events = [deltas, text](std::size_t k, std::string& o) { TextAnswerEvent(deltas, k, text, o); };
  ManyStreams r;
  // Started with a small soft limit on open files, as a host may give it: the plugin
  // must raise its own to hold thousands of connections.
  rlimit mine{};
  const bool lowered = ::getrlimit(RLIMIT_NOFILE, &mine) == 0 && mine.rlim_cur > kGivenOpenFiles;
  if (lowered) {
    rlimit low = mine;
    low.rlim_cur = kGivenOpenFiles;
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  auto p = StartInitialized(base_url, &r.why);
  if (lowered) ::setrlimit(RLIMIT_NOFILE, &mine);
  if (!p) return r;
  if (warm_up) {
    ExpectedFrames warm;
    warm.AddStream("warm", 2, deltas + 2, ExactEvents(events));
    p->child.Send(StreamRequest(2, "warm", SmallTurn()));
    auto d = Drain(*p->reader, warm, Clock::now() + kScenarioDeadline);
    if (!d.ok) {
      r.why = d.error;
      return r;
    }
  }
  ExpectedFrames exp;
  std::string all;
  for (int i = 0; i < n; ++i) {
    std::string id = fmt::format("s{:04}", i);
    exp.AddStream(id, 100 + i, deltas + 2, ExactEvents(events));
    std::string body = StreamRequest(100 + i, id, SmallTurn());
    all += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  r.open_files_limit = p->child.OpenFilesLimit();
  std::atomic<bool> done{false};
  std::int64_t peak = p->child.StatusCount("Threads");
  std::thread sampler([&] {
    while (!done.load()) {
      peak = std::max(peak, p->child.StatusCount("Threads"));
      std::this_thread::sleep_for(kThreadSample);
    }
  });
  std::int64_t cpu0 = p->child.CpuNs();
  std::int64_t t0 = MonoNs();
  // From another thread: the plugin's answers must be read while it still reads requests.
  std::thread writer([&] { p->child.WriteAll(all); });
  auto d = Drain(*p->reader, exp, Clock::now() + deadline);
  done.store(true);
  sampler.join();
  if (!d.ok) p->child.Kill();  // so that a writer held by a full pipe gets its error
  writer.join();
  if (!d.ok) {
    r.why = d.error;
    return r;
  }
  r.wall = static_cast<double>(d.last_ns - t0);
  r.cpu = static_cast<double>(p->child.CpuNs() - cpu0);
  r.hwm = static_cast<double>(p->child.StatusBytes("VmHWM"));
  r.peak_threads = peak;
  r.ok = Finish(*p, &r.why);
  return r;
}

// 8. Plugin CPU per event as the number of concurrent streams grows, against the single
// stream's; then thousands of slow streams, a few events a second each, as a host with
// many agents open has them, with the threads and memory they take.
void Bench::Sweep() {
  const std::string sec = "8 Sweep";
  auto text = [](std::size_t i, std::string& out) { out += Word(i); };
  testkit::FakeMessagesService svc;
  if (Error e = svc.StartHttp()) {
    Invalid(sec, "per-event plugin CPU", "≤ 1.3× one stream", e.Message());
    return;
  }
  svc.SetRecordRequests(false);
  svc.SetDefault(testkit::ScriptedResponse::SseLargeWrite(TextAnswerSse(kSweepEvents, text)));
  std::optional<double> single;  // CPU per event of one stream
  std::string single_why = "no single-stream figure";
  for (int n : kSweepStreams) {
    const std::string f =
        fmt::format("per-event plugin CPU, {} stream{} × {} events at once", n, n == 1 ? "" : "s", kSweepEvents);
    const std::string t = n == 1 ? "—" : "≤ 1.3× one stream";
    // The reference is a few milliseconds of CPU: the median of several processes.
    std::vector<ManyStreams> runs;
    for (int k = 0; k < (n == 1 ? kSingleStreamRuns : 1); ++k) {
      runs.push_back(RunManyStreams(svc.BaseURL(), n, kSweepEvents, true, kScenarioDeadline));
      if (!runs.back().ok) break;
    }
    if (!runs.back().ok) {
      Invalid(sec, f, t, runs.back().why);
      if (n == 1) single_why = runs.back().why;
      continue;
    }
    std::sort(runs.begin(), runs.end(), [](const ManyStreams& a, const ManyStreams& b) { return a.cpu < b.cpu; });
    const ManyStreams& m = runs[runs.size() / 2];
    const double events = static_cast<double>(n) * kSweepEvents;
    const double per = m.cpu / events;
    if (n == 1) single = per;
    std::string note = fmt::format(
        "wall {}; {:.0f} events/s in all; peak threads {}; VmHWM {}; every stream complete "
        "and in order",
        Ms(m.wall), events / (m.wall / 1e9), m.peak_threads, MB(m.hwm));
    if (n == 1) {
      Add(sec, f, Us2(per), t,
          fmt::format("median of {} processes (min {}, max {}); {}", runs.size(), Us2(runs.front().cpu / events),
                      Us2(runs.back().cpu / events), note),
          Verdict::kInfo);
    } else if (single) {
      Add(sec, f, Us2(per), t, fmt::format("{:.2f}× one stream; {}", per / *single, note),
          Judge(true, per <= 1.3 * *single));
    } else {
      Invalid(sec, f, t, single_why);
    }
  }
  svc.Stop();

  // The slow streams: one epoll server paces every answer.
  const std::string f_cpu = fmt::format("per-event plugin CPU, {} slow streams × {} events {} ms apart", kSlowStreams,
                                        kSlowEvents, std::chrono::milliseconds(kSlowGap).count());
  const std::string f_threads = fmt::format("{} slow streams: plugin threads while they run (peak)", kSlowStreams);
  const std::string f_rss = fmt::format("{} slow streams: peak RSS (VmHWM)", kSlowStreams);
  const std::string t_threads = fmt::format("≤ {}", kSlowStreams + 16);
  std::vector<std::string> writes;
  writes.push_back(SseHead());
  AppendChunk(writes.back(), AnswerPrologueSse());
  for (std::size_t i = 0; i < kSlowEvents; ++i) {
    std::string ev, w;
    text(i, ev);
    std::string sse;
    AppendTextDeltaSse(sse, ev);
    AppendChunk(w, sse);
    writes.push_back(std::move(w));
  }
  writes.emplace_back();
  AppendChunk(writes.back(), AnswerEpilogueSse(kSlowEvents));
  writes.back() += "0\r\n\r\n";
  PacedSseServer paced;
  if (!paced.Start(std::move(writes), kSlowGap)) {
    Invalid(sec, f_cpu, "≤ 1.3× one stream", "the paced server did not start");
    return;
  }
  ManyStreams m = RunManyStreams(paced.BaseURL(), kSlowStreams, kSlowEvents, false, kSlowDeadline);
  const std::uint64_t served = paced.answered(), held = paced.peak_open(), accepted = paced.accepted();
  paced.Stop();
  if (m.ok && served != static_cast<std::uint64_t>(kSlowStreams)) {
    m.ok = false;
    m.why = fmt::format("the server answered {} of {} requests", served, kSlowStreams);
  }
  if (!m.ok) {
    Invalid(sec, f_cpu, "≤ 1.3× one stream", m.why);
    Invalid(sec, f_threads, t_threads, m.why);
    Invalid(sec, f_rss, "≤ 300 MB", m.why);
    return;
  }
  const double per = m.cpu / (static_cast<double>(kSlowStreams) * kSlowEvents);
  const std::string note = fmt::format(
      "wall {}; server held {} connections at once ({} accepted); plugin's open-file limit {} (started with {}); every stream "
      "complete and in order; per event it carries its stream's set-up and end over {} events, not {}",
      Ms(m.wall), held, accepted, m.open_files_limit, kGivenOpenFiles, kSlowEvents, kSweepEvents);
  if (single) {
    Add(sec, f_cpu, Us2(per), "≤ 1.3× one stream", fmt::format("{:.2f}× one stream; {}", per / *single, note),
        Judge(true, per <= 1.3 * *single));
  } else {
    Invalid(sec, f_cpu, "≤ 1.3× one stream", single_why);
  }
  Add(sec, f_threads, std::to_string(m.peak_threads), t_threads,
      fmt::format("sampled every {} ms from /proc/<pid>/status", std::chrono::milliseconds(kThreadSample).count()),
      Judge(true, m.peak_threads <= kSlowStreams + 16));
  Add(sec, f_rss, MB(m.hwm), "≤ 300 MB", "", Judge(true, m.hwm <= 300.0 * 1024 * 1024));
}

Bench::Kept Bench::KeepInFlight(Plugin& p, ExpectedFrames& exp, const std::vector<std::string>& requests,
                                std::size_t in_flight, Clock::duration deadline) {
  Kept k;
  std::size_t sent = 0;
  std::int64_t cpu0 = p.child.CpuNs();
  std::int64_t t0 = MonoNs();
  auto top_up = [&] {
    while (sent < requests.size() && sent - exp.answered() < in_flight) {
      if (!p.child.Send(requests[sent])) return false;
      ++sent;
    }
    return true;
  };
  if (!top_up()) {
    k.why = "stdin closed";
    return k;
  }
  auto d = Drain(*p.reader, exp, Clock::now() + deadline, [&](std::string_view, std::int64_t) { return top_up(); });
  if (!d.ok || !exp.AllAnswered()) {
    k.why = d.ok ? "stdin closed" : d.error;
    return k;
  }
  k.cpu = static_cast<double>(p.child.CpuNs() - cpu0);
  k.wall = static_cast<double>(d.last_ns - t0);
  k.ok = true;
  return k;
}

// 9. Sustained mixed load: a fixed number of streams always in flight, short answers of
// every kind a service gives (whole, cut off, stalled then going on, dripping, refused),
// every request answered exactly once. Beside it, on the same process, one long stream
// for the relay's own CPU per chunk, and streams of one delta for what a stream's set-up
// and end cost.
void Bench::MixedLoad() {
  const std::string sec = "9 Mixed load";
  const std::string f_chunk = fmt::format("{} streams, {} in flight, ~{} events, 5 kinds: plugin CPU per chunk",
                                          kMixStreams, kMixInFlight, kMixDeltas);
  const std::string f_relay =
      fmt::format("single-stream relay, {} deltas, same process: CPU per chunk", kMixRelayDeltas);
  const std::string f_setup =
      fmt::format("{} one-delta streams, {} in flight: CPU per stream's set-up and end", kSetupStreams, kMixInFlight);
  const std::string t_chunk = "≤ 2× single-stream relay";
  enum Kind { kWhole, kCut, kStalled, kDripping, kRefused, kKinds };
  auto text = [](std::size_t i, std::string& out) { out += Word(i); };
  auto deltas_sse = [&](std::size_t from, std::size_t to) {
    std::string sse, t;
    for (std::size_t i = from; i < to; ++i) {
      t.clear();
      text(i, t);
      AppendTextDeltaSse(sse, t);
    }
    return sse;
  };
  // The answers, built before the clock starts. The request's text names its kind and size.
  const std::string whole = TextAnswerSse(kMixDeltas, text);
  const std::string cut = AnswerPrologueSse() + deltas_sse(0, kMixCutAfter);
  const std::string stall_rest = deltas_sse(kMixCutAfter, kMixDeltas) + AnswerEpilogueSse(kMixDeltas);
  std::vector<testkit::Piece> drip;
  drip.push_back({0ms, AnswerPrologueSse()});
  for (std::size_t i = 0; i < kMixDeltas; ++i) drip.push_back({kMixDrip, deltas_sse(i, i + 1)});
  drip.push_back({0ms, AnswerEpilogueSse(kMixDeltas)});
  testkit::FakeMessagesService svc;
  if (Error e = svc.StartHttp()) {
    Invalid(sec, f_chunk, t_chunk, e.Message());
    return;
  }
  svc.SetRecordRequests(false);
  svc.SetHandler([&](const testkit::RecordedRequest& r) -> std::optional<testkit::ScriptedResponse> {
    // "kind K n N" in the user's text.
    auto at = r.body.find("kind ");
    if (at == std::string::npos) return std::nullopt;
    int kind = r.body[at + 5] - '0';
    std::size_t n = std::strtoull(r.body.c_str() + at + 9, nullptr, 10);
    switch (kind) {
      case kWhole: return testkit::ScriptedResponse::SseLargeWrite(n == kMixDeltas ? whole : TextAnswerSse(n, text));
      case kCut: return testkit::ScriptedResponse::SseThenDrop({{0ms, cut}});
      case kStalled: return testkit::ScriptedResponse::Sse({{0ms, cut}, {kMixStall, stall_rest}});
      case kDripping: return testkit::ScriptedResponse::Sse(drip);
      case kRefused: return testkit::ScriptedResponse::ApiError(400, "invalid_request_error", "refused by the bench");
      default: return std::nullopt;
    }
  });
  auto request = [](std::int64_t id, const std::string& sid, int kind, std::size_t n) {
    return StreamRequest(
        id, sid,
        fmt::format(R"({{"messages":[{{"role":"user","content":[{{"type":"text","text":"kind {} n {}"}}]}}]}})", kind,
                    n));
  };
  auto events = [text](std::size_t deltas) {
    return ExactEvents([deltas, text](std::size_t k, std::string& o) { TextAnswerEvent(deltas, k, text, o); });
  };
  // A cut answer: its start, the deltas that came, then the transfer's error.
  const std::string cut_error =
      R"({"type":"error","error":{"code":"stream_error","message":"sse scan: transfer closed with outstanding read data remaining"}})";
  auto cut_events = [text, cut_error](std::size_t k, std::string_view got) {
    std::string want;
    if (k <= kMixCutAfter) TextAnswerEvent(kMixDeltas, k, text, want);
    else want = cut_error;
    return got == want;
  };
  // The service's whole error body, quoted in the message (">" as the writer escapes it).
  const std::string refused_answer = fmt::format(
      R"(,"error":{{"code":-32603,"message":"provider.Stream: anthropic: {} -\u003e 400: )"
      R"({{\"type\":\"error\",\"error\":{{\"type\":\"invalid_request_error\",\"message\":\"refused by the bench\"}}}}"}}}})",
      svc.BaseURL());
  std::string why;
  auto p = StartInitialized(svc.BaseURL(), &why);
  Kept relay, setup, mix;
  std::size_t mix_chunks = 0;
  std::array<std::size_t, kKinds> per_kind{};
  std::int64_t id = 10;
  if (p) {
    // Warm-up and the single-stream figure.
    ExpectedFrames e;
    e.AddStream("warm", id, kMixDeltas + 2, events(kMixDeltas));
    Kept warm = KeepInFlight(*p, e, {request(id++, "warm", kWhole, kMixDeltas)}, 1, kScenarioDeadline);
    if (!warm.ok) why = warm.why;
    if (warm.ok) {
      ExpectedFrames r;
      r.AddStream("relay", id, kMixRelayDeltas + 2, events(kMixRelayDeltas));
      relay = KeepInFlight(*p, r, {request(id++, "relay", kWhole, kMixRelayDeltas)}, 1, kScenarioDeadline);
      if (!relay.ok) why = relay.why;
    }
    if (relay.ok) {
      ExpectedFrames s;
      std::vector<std::string> reqs;
      for (std::size_t i = 0; i < kSetupStreams; ++i) {
        std::string sid = fmt::format("one{}", i);
        s.AddStream(sid, id, 3, events(1));
        reqs.push_back(request(id++, sid, kWhole, 1));
      }
      setup = KeepInFlight(*p, s, reqs, kMixInFlight, kScenarioDeadline);
      if (!setup.ok) why = setup.why;
    }
    if (setup.ok) {
      ExpectedFrames m;
      std::vector<std::string> reqs;
      for (std::size_t i = 0; i < kMixStreams; ++i) {
        const int kind = static_cast<int>(i % kKinds);
        std::string sid = fmt::format("mix{}", i);
        ++per_kind[static_cast<std::size_t>(kind)];
        switch (kind) {
          case kCut:
            m.AddStream(sid, id, kMixCutAfter + 2, cut_events);
            mix_chunks += kMixCutAfter + 2;
            break;
          case kRefused:
            m.AddStream(sid, id, 0, events(0), [&refused_answer](std::string_view a) { return a == refused_answer; });
            break;
          default: m.AddStream(sid, id, kMixDeltas + 2, events(kMixDeltas)); mix_chunks += kMixDeltas + 2;
        }
        reqs.push_back(request(id++, sid, kind, kMixDeltas));
      }
      mix = KeepInFlight(*p, m, reqs, kMixInFlight, kScenarioDeadline);
      if (!mix.ok) why = mix.why;
      if (mix.ok && m.chunks() != mix_chunks) {
        mix.ok = false;
        why = fmt::format("{} chunks, {} expected", m.chunks(), mix_chunks);
      }
    }
    if (mix.ok && !Finish(*p, &why)) mix.ok = false;
  }
  const std::size_t served = svc.RequestCount();
  svc.Stop();
  const std::size_t want_requests = 2 + kSetupStreams + kMixStreams;
  if (mix.ok && served != want_requests) {
    mix.ok = false;
    why = fmt::format("the service got {} requests for {} streams", served, want_requests);
  }
  if (!mix.ok) {
    Invalid(sec, f_relay, "—", why);
    Invalid(sec, f_setup, "—", why);
    Invalid(sec, f_chunk, t_chunk, why);
    return;
  }
  const double relay_chunk = relay.cpu / static_cast<double>(kMixRelayDeltas + 2);
  const double per_stream = setup.cpu / static_cast<double>(kSetupStreams);
  const double setup_cost = per_stream - 3 * relay_chunk;
  const double mix_chunk = mix.cpu / static_cast<double>(mix_chunks);
  Add(sec, f_relay, Us2(relay_chunk), "—", fmt::format("wall {}", Ms(relay.wall)), Verdict::kInfo);
  Add(sec, f_setup, Us(setup_cost), "—",
      fmt::format("{} of CPU per stream of 3 chunks, less 3 chunks at the relay's figure; wall {}", Us(per_stream),
                  Ms(setup.wall)),
      Verdict::kInfo);
  Add(sec, f_chunk, Us2(mix_chunk), t_chunk,
      fmt::format("{:.2f}× the single-stream relay; {} chunks and {} answers in {} ({} whole, {} cut after {} deltas, "
                  "{} stalled {} ms midway, {} dripping {} ms apart, {} refused with 400); each request reached the "
                  "service once and was answered once; per chunk it carries the streams' set-up and end",
                  mix_chunk / relay_chunk, mix_chunks, kMixStreams, Ms(mix.wall), per_kind[kWhole], per_kind[kCut],
                  kMixCutAfter, per_kind[kStalled], std::chrono::milliseconds(kMixStall).count(), per_kind[kDripping],
                  std::chrono::milliseconds(kMixDrip).count(), per_kind[kRefused]),
      Judge(true, mix_chunk <= 2 * relay_chunk));
}

std::string Escape(const std::string& s) {
  std::string o;
  for (char c : s) o += c == '|' ? std::string("\\|") : std::string(1, c);
  return o;
}

void Bench::Print(std::FILE* out) const {
  utsname u{};
  uname(&u);
  std::string cpu_model;
  {
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("model name", 0) == 0) {
        cpu_model = line.substr(line.find(':') + 2);
        break;
      }
    }
  }
  std::string load;
  {
    std::ifstream in("/proc/loadavg");
    std::getline(in, load);
  }
  // Other work on the machine moves every figure; the load says how quiet the run was.
  std::fprintf(out, "orvane-e2e-bench: %s\nmachine: %s, %u CPUs, Linux %s; load average at the end: %s\n\n",
               plugin_.c_str(), cpu_model.c_str(), std::thread::hardware_concurrency(), u.release, load.c_str());
  // The two ratio columns are the figure over the same run's baseline: the one-write-per-event
  // pass-through and the plain pass-through (for a rate, below 1 is slower than the baseline).
  std::fprintf(out,
               "| Scenario | Figure | Measured | Target | ÷ one write per event | ÷ pass-through | "
               "Baseline / notes | Result |\n");
  std::fprintf(out, "|---|---|---|---|---|---|---|---|\n");
  for (const auto& r : rows_) {
    std::fprintf(out, "| %s | %s | %s | %s | %s | %s | %s | %s |\n", r.section.c_str(), Escape(r.figure).c_str(),
                 Escape(r.measured).c_str(), Escape(r.target).c_str(), r.vs_write.c_str(), r.vs_pass.c_str(),
                 Escape(r.baseline).c_str(), VerdictText(r.verdict));
  }
  int pass = 0, miss = 0, invalid = 0;
  for (const auto& r : rows_) {
    pass += r.verdict == Verdict::kPass;
    miss += r.verdict == Verdict::kMiss;
    invalid += r.verdict == Verdict::kInvalid;
  }
  std::fprintf(out, "\n%d PASS, %d MISS, %d INVALID\n", pass, miss, invalid);
}

void Bench::WriteLatencyCsv(const std::string& path) const {
  std::ofstream o(path);
  o << "source,latency_us\n";
  for (double v : lat_plugin_) o << "plugin," << v / 1e3 << "\n";
  for (double v : lat_base_) o << "pass-through," << v / 1e3 << "\n";
}

}  // namespace
}  // namespace orvane::bench

namespace {

int Run(int argc, char** argv) {
  using namespace orvane::bench;
  std::signal(SIGPIPE, SIG_IGN);
  // Thousands of loopback connections at once: the service's end of each is ours.
  if (rlimit nofile{}; ::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &nofile);
  }
  std::string plugin = ORVANE_PLUGIN_BINARY;
  std::string floor = ORVANE_STARTUP_FLOOR_BINARY;
  std::string csv;
  std::string only;  // scenario numbers to run, e.g. "24"; all when empty (for profiling one)
  std::vector<std::pair<std::string, std::optional<std::string>>> extra_env;  // experiments on the plugin
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--passthrough" && i + 2 < argc) {
      return RunPassthrough(static_cast<std::uint16_t>(std::stoi(argv[i + 1])), argv[i + 2],
                            i + 3 < argc ? argv[i + 3] : nullptr);
    }
    if (a == "--passthrough-mux" && i + 3 < argc) {
      return RunMuxPassthrough(static_cast<std::uint16_t>(std::stoi(argv[i + 1])), argv[i + 2],
                               std::stoi(argv[i + 3]));
    }
    if (a == "--plugin" && i + 1 < argc) {
      plugin = argv[++i];
    } else if (a == "--latency-csv" && i + 1 < argc) {
      csv = argv[++i];
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (a == "--plugin-env" && i + 1 < argc) {
      std::string kv = argv[++i];
      auto eq = kv.find('=');
      if (eq == std::string::npos) return 2;
      extra_env.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    } else {
      std::fprintf(stderr, "usage: %s [--plugin PATH] [--latency-csv PATH] [--only 123456789] [--plugin-env K=V]...\n",
                   argv[0]);
      return 2;
    }
  }
  std::error_code ec;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  Bench b(std::filesystem::absolute(plugin).string(), self, floor, std::move(extra_env));
  if (!b.Setup()) return 2;
  auto run = [&](char n) { return only.empty() || only.find(n) != std::string::npos; };
  if (run('1')) b.Startup();
  if (run('2')) {
    b.Relay();
    b.RelayMixed();
  }
  if (run('3')) b.Latency();
  if (run('4')) b.RequestPath();
  if (run('5')) b.Concurrency();
  if (run('6')) b.StalledHost();
  if (run('7')) b.Reuse();
  if (run('8')) b.Sweep();
  if (run('9')) b.MixedLoad();
  b.Print(stdout);
  if (!csv.empty()) b.WriteLatencyCsv(csv);
  return b.AnyInvalid() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvane-e2e-bench: %s\n", e.what());
    return 2;
  }
}
