// orvane-fake-messages-service: the fake Messages service as a process, for
// demos and benchmarks. Prints its base URL as the first stdout line.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/fake_service.h"

namespace {

using orvane::testkit::FakeMessagesService;
using orvane::testkit::RecordedRequest;
using orvane::testkit::ReplayFromTrace;
using orvane::testkit::ScriptedResponse;

// Turns command-line options into one running fake service and keeps it up until a signal ends the
// process. Parse settles a single answer source, and main loads that source completely before any
// socket opens, so a bad file fails early. The scripted answer becomes the service's default,
// while a handler sees each request first and either replies itself or returns nullopt to let the
// default through. Main blocks the signals, starts the service, prints the URL, and then sleeps in
// sigwait. Usage errors exit with 2, and file, trace or listen failures with 1.
constexpr const char* kUsage =
    "usage: orvane-fake-messages-service [--port N] (--sse FILE [--delay-ms MS] [--large-write]\n"
    "                                     | --status N [--body FILE] | --replay TRACE)\n"
    "                                     [--https --cert FILE --key FILE]\n"
    "                                     [--exit-on-stdin-eof] [--log-requests]\n"
    "                                     [--require-x-api-key KEY]\n"
    "       orvane-fake-messages-service --help | --version\n"
    "  Answers every POST /v1/messages with the recorded SSE body (one event per write,\n"
    "  MS apart; default 15) or with status N and the body FILE; other paths get 404.\n"
    "  --large-write sends the whole SSE body in one write. Serves until SIGTERM/SIGINT.\n"
    "  --replay serves the answers of a trace written under ORVANE_KIMI_TRACE, one per\n"
    "  request in the order they were traced (the last repeats), with their timing; a\n"
    "  torn last line is left out, and an answer whose body the trace holds only in\n"
    "  part is cut where the bytes left out begin (each with a warning).\n"
    "  --require-x-api-key answers 401 to requests whose x-api-key header is not KEY.\n"
    "  --exit-on-stdin-eof ends it when its standard input ends; --log-requests writes\n"
    "  a line per request to standard error; --port N listens on N (default: any free\n"
    "  port); --https serves TLS with the certificate chain FILE and its key.\n";

// Zero or an empty string stands for "not given" in the fields that pick the answer source, and
// Parse counts on that when it checks them. A port of 0 is a real choice: the service then picks a
// free one.
struct Options {
  int port = 0;
  std::string sse_file;
  int delay_ms = 15;
  bool large_write = false;
  int status = 0;
  std::string body_file;
  bool https = false;
  std::string cert, key;
  bool exit_on_stdin_eof = false;
  bool log_requests = false;
  std::string replay_file;
  std::string require_x_api_key;
};

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "orvane-fake-messages-service: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

// Both ends of the range are allowed. Text left after the digits is refused, so "15ms" fails
// because end stops at 'm'. A number too big for long comes back from strtol clamped to its limit,
// and the range check then rejects it.
int ParseInt(std::string_view flag, const char* v, int lo, int hi) {
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*v == '\0' || *end != '\0' || n < lo || n > hi) Usage(std::string("bad value for ") + std::string(flag));
  return static_cast<int>(n);
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Moves i on to the value, so the loop does not read that value as a flag of its own. Whatever
    // follows is taken as it stands: "--port --https" hands "--https" to ParseInt, which refuses
    // it.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Usage(std::string(a) + " needs a value");
      return argv[++i];
    };
    if (a == "--port") o.port = ParseInt(a, value(), 0, 65535);
    else if (a == "--sse") o.sse_file = value();
    else if (a == "--delay-ms") o.delay_ms = ParseInt(a, value(), 0, 600000);
    else if (a == "--large-write") o.large_write = true;
    else if (a == "--status") o.status = ParseInt(a, value(), 100, 599);
    else if (a == "--body") o.body_file = value();
    else if (a == "--https") o.https = true;
    else if (a == "--cert") o.cert = value();
    else if (a == "--key") o.key = value();
    else if (a == "--exit-on-stdin-eof") o.exit_on_stdin_eof = true;
    else if (a == "--log-requests") o.log_requests = true;
    else if (a == "--replay") o.replay_file = value();
    else if (a == "--require-x-api-key") o.require_x_api_key = value();
    else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "--version") {
      std::printf("orvane-fake-messages-service %s\n", ORVANE_VERSION);
      std::exit(0);
    } else {
      Usage("unknown argument " + std::string(a));
    }
  }
  // Status 0 can only mean that the flag was absent, since ParseInt accepts nothing below 100. For
  // example, --sse with --status 500 adds up to 1 + 1 + 0 = 2 and is refused, as is a sum of 0.
  if (int(!o.sse_file.empty()) + int(o.status != 0) + int(!o.replay_file.empty()) != 1)
    Usage("give exactly one of --sse, --status or --replay");
  if (o.https && (o.cert.empty() || o.key.empty())) Usage("--https needs --cert and --key");
  return o;
}

// Binary mode keeps the bytes as stored, which matters for "\r\n" line ends in a recorded body. An
// empty file gives an empty string, not an error.
std::string ReadFileOrDie(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "orvane-fake-messages-service: cannot read %s\n", path.c_str());
    std::exit(1);
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = Parse(argc, argv);

  ScriptedResponse answer;
  std::vector<ScriptedResponse> replay;
  if (!opt.replay_file.empty()) {
    std::vector<std::string> warnings;
    auto r = ReplayFromTrace(ReadFileOrDie(opt.replay_file), &warnings);
    // Printed before the result is checked, so the warnings gathered up to a failure are still
    // shown next to its error.
    for (const std::string& w : warnings) {
      std::fprintf(stderr, "orvane-fake-messages-service: %s: warning: %s\n", opt.replay_file.c_str(), w.c_str());
    }
    if (!r) {
      std::fprintf(stderr, "orvane-fake-messages-service: %s: %s\n", opt.replay_file.c_str(),
                   r.error().Message().c_str());
      return 1;
    }
    replay = std::move(*r);
  } else if (!opt.sse_file.empty()) {
    std::string body = ReadFileOrDie(opt.sse_file);
    // With three events and a delay of 15, the pieces wait 0, 15 and 15 ms, so the last is sent
    // about 30 ms after the first. A large write has no pauses, and the delay option then has no
    // effect.
    answer = opt.large_write ? ScriptedResponse::SseLargeWrite(std::move(body))
                             : ScriptedResponse::Sse(orvane::testkit::PiecesFromEvents(
                                   orvane::testkit::SplitSseEvents(body), std::chrono::milliseconds(opt.delay_ms)));
  } else {
    answer = ScriptedResponse::Whole(opt.status, opt.body_file.empty() ? "" : ReadFileOrDie(opt.body_file));
  }

  // Signals are taken by sigwait below; block them before any thread starts so
  // every thread inherits the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  FakeMessagesService svc;
  // Keeps memory from growing with the number of requests in a long run. The handler still gets
  // each request in full, so logging and the key check work without stored copies.
  svc.SetRecordRequests(false);
  svc.SetDefault(std::move(answer));
  const bool log = opt.log_requests;
  const std::string want_key = opt.require_x_api_key;
  // Handlers run on connection threads, so the counter is atomic. It sits behind a shared_ptr
  // because std::function needs a copyable callable, which an atomic is not, and because copies of
  // the handler must advance the same count.
  auto replayed = std::make_shared<std::atomic<std::size_t>>(0);
  svc.SetHandler([log, want_key, replay, replayed](const RecordedRequest& r) -> std::optional<ScriptedResponse> {
    if (log) {
      std::fprintf(stderr, "%s %s (%zu body bytes, connection %llu)\n", r.method.c_str(), r.target.c_str(),
                   r.body.size(), static_cast<unsigned long long>(r.connection));
    }
    if (r.method == "POST" && r.path == "/v1/messages") {
      // Checked before the replay counter moves, so a request refused with 401 does not use up a
      // traced answer. A missing header compares as an empty string and therefore fails against a
      // required key.
      if (!want_key.empty() && r.Header("x-api-key").value_or("") != want_key) {
        return ScriptedResponse::ApiError(401, "authentication_error", "invalid x-api-key");
      }
      // The index stops at the last answer: with three traced answers, successive requests get 0,
      // 1, 2, 2, and so on.
      if (!replay.empty()) return replay[std::min(replayed->fetch_add(1), replay.size() - 1)];
      return std::nullopt;
    }
    return ScriptedResponse::ApiError(404, "not_found_error", "no such route: " + r.method + " " + r.path);
  });

  // The casts lose nothing, because ParseInt has already held the port to 0..65535.
  orvane::Error err = opt.https ? svc.StartHttps(opt.cert, opt.key, static_cast<std::uint16_t>(opt.port))
                                : svc.StartHttp(static_cast<std::uint16_t>(opt.port));
  if (err) {
    std::fprintf(stderr, "orvane-fake-messages-service: %s\n", err.Message().c_str());
    return 1;
  }
  // Comes after a successful start, because with port 0 the number is known only then. The flush
  // is needed because stdout is fully buffered when it is a pipe, and a parent waiting for the URL
  // would otherwise see nothing while main sits in sigwait.
  std::printf("%s\n", svc.BaseURL().c_str());
  std::fflush(stdout);

  if (opt.exit_on_stdin_eof) {
    // Detached: it may still sit in read() when main returns, which is harmless.
    std::thread([] {
      char buf[256];
      while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
      }
      ::kill(::getpid(), SIGTERM);
    }).detach();
  }

  int sig = 0;
  // A signal that arrived earlier, even during startup after the mask was set, stays pending and
  // is picked up here. The stdin watcher ends the process the same way, through its own SIGTERM,
  // so there is one path to Stop.
  sigwait(&sigs, &sig);
  svc.Stop();
  return 0;
}
