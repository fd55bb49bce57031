// libcurl transfers on pooled slots, all driven by one event-loop thread per client.
#include "anthropic-compat-client/anthropic/http_stream.h"

#include "anthropic-compat-client/anthropic/curl_api.h"
#include "anthropic-compat-client/anthropic/redact.h"
#include "anthropic-compat-client/anthropic/trace.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#if defined(__linux__) && !defined(ORVANE_POSIX_ONLY)
#define ORVANE_LOOP_EPOLL 1
#include <sys/epoll.h>
#include <sys/eventfd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "sdk/support/io.h"
#include "sdk/support/move_only_function.h"
#include "sdk/support/quote.h"
#include "sdk/support/sys.h"
#include "sdk/support/text.h"

namespace orvane::anthropic {

namespace {

// Idle slots, and idle connections in each loop's cache, kept per client; more than
// that means a burst that is over.
constexpr std::size_t kMaxIdleSlots = 8;
// The loop's longest wait: libcurl's timer, commands and the silence deadline
// wake it earlier.
constexpr int kPollMs = 1000;
// While connecting, libcurl's connect timeout (the same figure) ends the wait with
// its own words; the silence deadline only backs it up, a little later.
constexpr std::chrono::milliseconds kConnectGrace{1000};
// libcurl's receive buffer: one recv (and one readiness poll) per buffer, so a small
// one costs two system calls per few events.
constexpr long kRecvBufferBytes = 16 * 1024;
// A pulled body: once this much is buffered and unread, the body callback pauses
// the transfer, and a reader that has read it all resumes it: a stream holds at
// most about this plus a receive buffer, however far the service is ahead of a
// slow reader. A pushed body holds no more than a piece its reader leaves.
constexpr std::size_t kPauseAtBytes = 64 * 1024;
// One send per buffer and transfer step: a large request body goes out in a few
// steps instead of one per 64 KiB (libcurl's default).
constexpr long kUploadBufferBytes = 512 * 1024;

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool ValidHeaderName(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

// Control bytes other than tab would end the header line or smuggle a new one.
bool ValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

// Framing and routing belong to the HTTP layer, whatever the caller sets.
bool OwnedByTransport(std::string_view name) {
  return EqualFoldASCII(name, "host") || EqualFoldASCII(name, "content-length") ||
         EqualFoldASCII(name, "transfer-encoding");
}

std::string EnvOr(const std::string& set, const char* var) {
  if (!set.empty()) return set;
  const char* v = std::getenv(var);
  return v ? std::string(v) : std::string();
}

// Tracing is best effort and runs inside libcurl's callbacks, where no exception
// may pass: a trace that fails (out of memory, or its log sink throwing) is
// dropped and the stream goes on untraced.
template <class F>
void Traced(std::unique_ptr<StreamTrace>& trace, F&& write) noexcept {
  if (!trace) return;
  try {
    write(*trace);
  } catch (...) {
    trace.reset();  // its destructor's last line swallows its own failure
  }
}

}  // namespace

void HeaderList::Set(std::string_view name, std::string_view value) {
  for (auto& [n, v] : entries_) {
    if (EqualFoldASCII(n, name)) {
      n.assign(name);
      v.assign(value);
      return;
    }
  }
  entries_.emplace_back(std::string(name), std::string(value));
}

Error CheckURL(std::string_view url) {
  // libcurl takes C strings: an embedded NUL would silently cut the URL short.
  if (url.find('\0') != std::string_view::npos) {
    return Errorf("parse {}: invalid NUL byte in URL", Quote(RedactURL(url)));
  }
  // A transport that cannot load reports that when the request is sent.
  if (LoadCurl()) return {};
  CURLU* h = Curl().url();
  if (h == nullptr) return Errorf("parse {}: out of memory", Quote(RedactURL(url)));
  std::string s(url);
  CURLUcode rc = Curl().url_set(h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  Curl().url_cleanup(h);
  if (rc != CURLUE_OK) return Errorf("parse {}: {}", Quote(RedactURL(url)), Curl().url_strerror(rc));
  return {};
}

Result<std::size_t> Body::Read(char* buf, std::size_t n) {
  auto lent = Peek();
  if (!lent) return Fail(lent.error());
  std::size_t k = std::min(n, lent->size());
  std::memcpy(buf, lent->data(), k);
  Consume(k);
  return k;
}

// ---------------------------------------------------------------------------
// Shared caches

struct HttpClient::Shared {
  CURLSH* share = nullptr;
  // POSIX mutexes: libcurl calls the lock functions below, and std::mutex::lock
  // reports its (misuse-only) failures by throwing, which must not pass libcurl.
  pthread_mutex_t locks[CURL_LOCK_DATA_LAST];

  Shared() {
    for (pthread_mutex_t& m : locks) pthread_mutex_init(&m, nullptr);
    share = Curl().share_init();
    if (share == nullptr) return;
    Curl().share_setopt(share, CURLSHOPT_LOCKFUNC, &Lock);
    Curl().share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Unlock);
    Curl().share_setopt(share, CURLSHOPT_USERDATA, this);
    Curl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    Curl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() {
    if (share != nullptr) Curl().share_cleanup(share);
    for (pthread_mutex_t& m : locks) pthread_mutex_destroy(&m);
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* p) noexcept {
    pthread_mutex_lock(&static_cast<Shared*>(p)->locks[data]);
  }
  static void Unlock(CURL*, curl_lock_data data, void* p) noexcept {
    pthread_mutex_unlock(&static_cast<Shared*>(p)->locks[data]);
  }
};

// ---------------------------------------------------------------------------
// Slots

using Clock = std::chrono::steady_clock;

// Whether a released slot still may be told about by a command queued before
// the release; only the loop's thread reads or writes it.
struct HttpClient::Ticket {
  Slot* slot = nullptr;
  bool live = true;
};

struct HttpClient::Slot {
  CURL* easy = nullptr;

  // One transfer's request, set before the slot is handed to the loop.
  CURLU* url = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::unique_ptr<StreamTrace> trace;  // null unless the trace variable is set
  bool handed = false;                 // given to the loop: released through it
  std::shared_ptr<Ticket> ticket;

  Loop* loop = nullptr;   // the loop it is handed to

  // The loop thread's own.
  bool attached = false;  // easy is in the loop's multi handle
  bool closed = false;    // its reader let it go: what still comes is dropped
  curl_off_t sent_seen = 0;
  Clock::time_point heard_at{};         // the service's last sign of life
  Clock::duration pumped_at_heard{};    // the loop's time in pumps then
  std::shared_ptr<BodyPump> pump;       // set once the body is pushed
  const char* piece = nullptr;          // the write callback's bytes, lent to the pump
  std::size_t piece_len = 0, piece_off = 0;

  // Shared by the loop and a reader that pulls, under mu.
  std::mutex mu;
  std::condition_variable cv;
  std::string rx;  // the reader's: lent by Peek, unread from rx_off
  std::size_t rx_off = 0;
  std::string incoming;  // received and not lent yet
  bool headers_done = false;
  bool paused = false;   // the loop paused the transfer; a reader that wants bytes resumes it
  bool done = false;
  bool waiting = false;  // a reader waits for the service, since wait_since
  Clock::time_point wait_since{};
  CURLcode result = CURLE_OK;
  Error failure;  // the loop's own failure to run the transfer, before result
  long status = 0;

  Slot() : easy(Curl().easy_init()) {}
  ~Slot() {
    EndTransfer();
    if (easy != nullptr) Curl().easy_cleanup(easy);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  bool ok() const { return easy != nullptr; }
  // Under mu.
  std::size_t Buffered() const { return rx.size() - rx_off + incoming.size(); }

  // Detached from the loop first.
  void EndTransfer() {
    if (easy != nullptr) {  // no dangling pointers left in the handle
      Curl().easy_setopt(easy, CURLOPT_CURLU, nullptr);
      Curl().easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    }
    if (headers != nullptr) Curl().slist_free_all(headers);
    headers = nullptr;
    if (url != nullptr) Curl().url_cleanup(url);
    url = nullptr;
    // A large request body goes back to the heap, where the next one can reuse it,
    // instead of sitting in the idle slot until it is replaced.
    body.clear();
    if (body.capacity() > kKeepBufferBytes) body.shrink_to_fit();
    rx.clear();
    if (rx.capacity() > kKeepBufferBytes) rx.shrink_to_fit();
    rx_off = 0;
    incoming.clear();
    if (incoming.capacity() > kKeepBufferBytes) incoming.shrink_to_fit();
    trace.reset();
    pump.reset();
    ticket.reset();
    piece = nullptr;
    piece_len = piece_off = 0;
    loop = nullptr;
    handed = closed = attached = false;
    headers_done = paused = done = waiting = false;
    sent_seen = 0;
    status = 0;
    result = CURLE_OK;
    failure = Error();
    errbuf[0] = '\0';
  }

  Error TransferError() const {
    if (failure) return failure;
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(Curl().easy_strerror(result));
    // A body cut short: callers test the chain for a truncated read.
    if (result == CURLE_PARTIAL_FILE) return Error(std::move(text), ErrorKind::kUnexpectedEOF);
    return Error(std::move(text));
  }

  // Whether the service took request bytes since the last call.
  bool TakeUpload() {
    curl_off_t sent = 0;
    if (Curl().easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK && sent != sent_seen) {
      sent_seen = sent;
      return true;
    }
    return false;
  }

  // Past the connection phase (resolving, connecting, TLS, a proxy's tunnel).
  bool Connected() const {
    curl_off_t pretransfer = 0;
    return Curl().easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK && pretransfer > 0;
  }

  // http and https only, redirects included. The named options came with libcurl
  // 7.85; before it only the bit masks exist (deprecated since, still honoured).
  // A libcurl that takes neither would talk any scheme it knows: nothing is sent.
  static Error RestrictProtocols(CURL* easy) {
    struct Restriction {
      CURLoption named;
      CURLoption mask;
      const char* named_name;
      const char* mask_name;
    };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const Restriction restrictions[] = {
        {CURLOPT_PROTOCOLS_STR, CURLOPT_PROTOCOLS, "CURLOPT_PROTOCOLS_STR", "CURLOPT_PROTOCOLS"},
        {CURLOPT_REDIR_PROTOCOLS_STR, CURLOPT_REDIR_PROTOCOLS, "CURLOPT_REDIR_PROTOCOLS_STR",
         "CURLOPT_REDIR_PROTOCOLS"},
    };
#pragma GCC diagnostic pop
    for (const Restriction& r : restrictions) {
      if (Curl().easy_setopt(easy, r.named, "http,https") == CURLE_OK) continue;
      if (CURLcode rc = Curl().easy_setopt(easy, r.mask, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS))) {
        return Errorf("restrict to http and https: libcurl takes neither {} nor {}: {}", r.named_name, r.mask_name,
                      Curl().easy_strerror(rc));
      }
    }
    return {};
  }

  // The easy handle set up for `req`, not yet given to the loop.
  Error Start(const HttpOptions& opt, CURLSH* share, HttpRequest& req) {
    url = Curl().url();
    if (url == nullptr) return Error("out of memory");
    // Parsed exactly as CheckURL did; libcurl's own parsing of CURLOPT_URL would
    // guess a scheme for a URL without one.
    if (CURLUcode rc = Curl().url_set(url, CURLUPART_URL, req.url.c_str(), CURLU_NON_SUPPORT_SCHEME)) {
      return Errorf("parse {}: {}", Quote(RedactURL(req.url)), Curl().url_strerror(rc));
    }
    bool has_expect = false;
    for (const auto& [name, value] : req.headers.Entries()) {
      if (!ValidHeaderName(name)) return Errorf("invalid header field name {}", Quote(name));
      // The value may be a credential: name the field only.
      if (!ValidHeaderValue(value)) return Errorf("invalid header field value for {}", Quote(name));
      if (OwnedByTransport(name)) continue;
      has_expect = has_expect || EqualFoldASCII(name, "expect");
      // "Name;" is libcurl's spelling of a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      curl_slist* next = Curl().slist_append(headers, line.c_str());
      if (next == nullptr) return Error("out of memory");
      headers = next;
    }
    // Without it a body over 1 MiB waits up to a second for "100 Continue".
    if (!has_expect) {
      curl_slist* next = Curl().slist_append(headers, "Expect:");
      if (next == nullptr) return Error("out of memory");
      headers = next;
    }
    body = std::move(req.body);

    Curl().easy_reset(easy);
    Curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    Curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    Curl().easy_setopt(easy, CURLOPT_CURLU, url);
    if (Error err = RestrictProtocols(easy)) return err;
    // HTTP/2 in this libcurl can report a reset stream without Content-Length as a
    // clean end; over HTTP/1.1 chunked a cut body is an error.
    Curl().easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    Curl().easy_setopt(easy, CURLOPT_POST, 1L);
    Curl().easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    Curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    Curl().easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    // Only the connection phase is left to libcurl's clock: a whole-transfer
    // timeout would cut a stream that is still delivering. Silence after that is
    // timed by the loop, which alone knows when the service is being waited for.
    Curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.timeout.count()));
    // A proxy's CONNECT answer must not pass for the service's headers.
    Curl().easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    Curl().easy_setopt(easy, CURLOPT_BUFFERSIZE, kRecvBufferBytes);
    Curl().easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
    Curl().easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(this));
    if (share != nullptr) Curl().easy_setopt(easy, CURLOPT_SHARE, share);
    if (!opt.ca_file.empty()) Curl().easy_setopt(easy, CURLOPT_CAINFO, opt.ca_file.c_str());
    if (!opt.ca_path.empty()) Curl().easy_setopt(easy, CURLOPT_CAPATH, opt.ca_path.c_str());
    return {};
  }
};

// ---------------------------------------------------------------------------
// The event loop

namespace {

// The descriptors libcurl asks to watch, and the loop's wake-up: epoll on Linux,
// poll() where only POSIX is used.
class Poller {
 public:
  struct Ready {
    int fd;
    int mask;  // CURL_CSELECT_*
  };

  Poller() = default;
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;
  ~Poller() {
#if defined(ORVANE_LOOP_EPOLL)
    if (ep_ >= 0) ::close(ep_);
#endif
    if (wake_rd_ >= 0) ::close(wake_rd_);
    if (wake_wr_ >= 0 && wake_wr_ != wake_rd_) ::close(wake_wr_);
  }

  Error Open() {
#if defined(ORVANE_LOOP_EPOLL)
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) return Errorf("epoll_create1: {}", std::strerror(errno));
    wake_rd_ = wake_wr_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_rd_ < 0) return Errorf("eventfd: {}", std::strerror(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_rd_;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_rd_, &ev) != 0) return Errorf("epoll_ctl: {}", std::strerror(errno));
#else
    int fds[2];
    if (sys::PipeCloexec(fds, O_NONBLOCK) != 0) return Errorf("pipe: {}", std::strerror(errno));
    wake_rd_ = fds[0];
    wake_wr_ = fds[1];
#endif
    return {};
  }

  void Watch(int fd, int what) {
    auto [it, added] = watched_.try_emplace(fd, what);
    it->second = what;
#if defined(ORVANE_LOOP_EPOLL)
    epoll_event ev{};
    ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    ev.data.fd = fd;
    // A descriptor closed and reopened under the same number left the set on its own.
    if (!added && ::epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev) == 0) return;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EEXIST) ::epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev);
#else
    (void)added;
#endif
  }

  void Forget(int fd) {
    watched_.erase(fd);
#if defined(ORVANE_LOOP_EPOLL)
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);  // already gone when libcurl closed it first
#endif
  }

  // Waits up to `ms` (-1: without end) for the watched descriptors; the wake-up
  // is reported as `woken`, drained.
  void Wait(int ms, std::vector<Ready>& ready, bool& woken) {
    ready.clear();
    woken = false;
#if defined(ORVANE_LOOP_EPOLL)
    epoll_event evs[64];
    const int n = ::epoll_wait(ep_, evs, 64, ms);
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.fd == wake_rd_) {
        woken = true;
        continue;
      }
      int mask = 0;
      if (evs[i].events & EPOLLIN) mask |= CURL_CSELECT_IN;
      if (evs[i].events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
      if (evs[i].events & (EPOLLERR | EPOLLHUP)) mask |= CURL_CSELECT_ERR;
      ready.push_back({evs[i].data.fd, mask});
    }
#else
    fds_.clear();
    fds_.push_back({wake_rd_, POLLIN, 0});
    for (const auto& [fd, what] : watched_) {
      const short want =
          static_cast<short>(((what & CURL_POLL_IN) ? POLLIN : 0) | ((what & CURL_POLL_OUT) ? POLLOUT : 0));
      fds_.push_back({fd, want, 0});
    }
    const int n = ::poll(fds_.data(), static_cast<nfds_t>(fds_.size()), ms);
    if (n > 0) {
      woken = fds_[0].revents != 0;
      for (std::size_t i = 1; i < fds_.size(); ++i) {
        const short got = fds_[i].revents;
        if (got == 0) continue;
        int mask = 0;
        if (got & POLLIN) mask |= CURL_CSELECT_IN;
        if (got & POLLOUT) mask |= CURL_CSELECT_OUT;
        if (got & (POLLERR | POLLHUP | POLLNVAL)) mask |= CURL_CSELECT_ERR;
        ready.push_back({fds_[i].fd, mask});
      }
    }
#endif
    if (woken) {
      char buf[64];
      while (::read(wake_rd_, buf, sizeof buf) > 0) {
      }
    }
  }

  void Wake() {
#if defined(ORVANE_LOOP_EPOLL)
    const std::uint64_t one = 1;
    (void)!::write(wake_wr_, &one, sizeof one);
#else
    const char one = 1;
    (void)!::write(wake_wr_, &one, 1);  // a full pipe is woken already
#endif
  }

 private:
#if defined(ORVANE_LOOP_EPOLL)
  int ep_ = -1;
#else
  std::vector<pollfd> fds_;
#endif
  int wake_rd_ = -1, wake_wr_ = -1;
  std::unordered_map<int, int> watched_;
};

// A silence is looked for this often at most, and at the latest when a transfer's
// would end.
constexpr std::chrono::milliseconds kSilenceCheckMax{kPollMs};
constexpr std::chrono::milliseconds kSilenceCheckMin{10};

}  // namespace

class HttpClient::Loop {
 public:
  explicit Loop(const HttpOptions& options)
      : limit_(options.timeout),
        period_(std::clamp<std::chrono::milliseconds>(options.timeout / 4, kSilenceCheckMin, kSilenceCheckMax)) {}
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop() {
    if (multi_ != nullptr) Curl().multi_cleanup(multi_);  // the share outlives its connections
  }

  static Result<std::shared_ptr<Loop>> Start(const HttpOptions& options, std::shared_ptr<Shared> shared) {
    auto loop = std::make_shared<Loop>(options);
    if (Error err = loop->poller_.Open()) return Fail(Wrap(err, "start the transfer loop"));
    loop->shared_ = std::move(shared);
    loop->multi_ = Curl().multi_init();
    if (loop->multi_ == nullptr) return Fail(Error("cannot create a libcurl transfer"));
    CURLM* m = loop->multi_;
    Curl().multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &OnSocket);
    Curl().multi_setopt(m, CURLMOPT_SOCKETDATA, loop.get());
    Curl().multi_setopt(m, CURLMOPT_TIMERFUNCTION, &OnTimer);
    Curl().multi_setopt(m, CURLMOPT_TIMERDATA, loop.get());
    // Idle connections kept for the next turns; more means a burst that is over.
    Curl().multi_setopt(m, CURLMOPT_MAXCONNECTS, static_cast<long>(kMaxIdleSlots));
    try {
      loop->thread_ = std::thread([loop] { loop->Run(); });
    } catch (const std::exception& e) {
      return Fail(Errorf("start the transfer loop: {}", e.what()));
    }
    return loop;
  }

  CURLSH* Share() const { return shared_->share; }
  long Load() const { return load_.load(std::memory_order_relaxed); }
  void Load(long delta) { load_.fetch_add(delta, std::memory_order_relaxed); }
  bool OnThread() const { return std::this_thread::get_id() == id_.load(std::memory_order_acquire); }

  // Runs `cmd` on the loop's thread, soon. Safe from any thread, the loop's too.
  void Post(MoveOnlyFunction<void()> cmd) {
    {
      std::lock_guard lock(cmd_mu_);
      cmds_.push_back(std::move(cmd));
    }
    if (!wake_pending_.exchange(true, std::memory_order_acq_rel)) poller_.Wake();
  }

  // Ends the loop once no transfer is left; waits for it unless called from it.
  void Stop() {
    stop_.store(true, std::memory_order_release);
    poller_.Wake();
    if (!thread_.joinable()) return;
    if (OnThread()) thread_.detach();
    else thread_.join();
  }

  // --- the loop's thread only

  void Add(Slot& s) {
    Curl().easy_setopt(s.easy, CURLOPT_WRITEFUNCTION, &OnBody);
    Curl().easy_setopt(s.easy, CURLOPT_WRITEDATA, &s);
    Curl().easy_setopt(s.easy, CURLOPT_HEADERFUNCTION, &OnHeader);
    Curl().easy_setopt(s.easy, CURLOPT_HEADERDATA, &s);
    Heard(s);
    if (CURLMcode mc = Curl().multi_add_handle(multi_, s.easy)) {
      {
        std::lock_guard lock(s.mu);
        s.failure = Error(Curl().multi_strerror(mc));
        s.done = true;
      }
      s.cv.notify_all();
      return;
    }
    s.attached = true;
    live_.insert(&s);
    FitCache();
  }

  // libcurl counts the connections in use against CURLMOPT_MAXCONNECTS too and, when a
  // transfer ends over it, closes the oldest idle one: with more streams in flight than
  // the bound, that is the connection just freed, and no stream would find a warm one.
  // The bound therefore follows the transfers: those in flight and eight idle besides.
  void FitCache() {
    Curl().multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(live_.size() + kMaxIdleSlots));
  }

  void Remove(Slot& s) {
    if (s.ticket) s.ticket->live = false;
    if (!s.attached) return;
    Curl().multi_remove_handle(multi_, s.easy);
    s.attached = false;
    live_.erase(&s);
    FitCache();
  }

  void Resume(Slot& s) {
    if (!s.attached) return;
    if (CURLcode rc = Curl().easy_pause(s.easy, CURLPAUSE_CONT)) {
      Finish(s, CURLE_OK, Error(Curl().easy_strerror(rc)));
    }
  }

  // Hands the body to `pump`, and runs it for what came already.
  void StartPush(Slot& s, std::shared_ptr<BodyPump> pump) {
    s.pump = std::move(pump);
    Heard(s);
    bool resume = false;
    {
      std::lock_guard lock(s.mu);
      if (s.rx_off > 0) s.rx.erase(0, s.rx_off);
      s.rx_off = 0;
      s.rx.append(s.incoming);
      s.incoming.clear();
      resume = std::exchange(s.paused, false);
    }
    if (resume) Resume(s);
    RunPump(s);
  }

  // The service was heard from now.
  void Heard(Slot& s) {
    s.heard_at = Clock::now();
    s.pumped_at_heard = pumped_;
  }

  // Runs a pushed body's reader; its time is no silence of the service.
  void RunPump(Slot& s) {
    if (!s.pump || s.closed) return;
    const std::shared_ptr<BodyPump> pump = s.pump;  // it may release the slot
    const Clock::time_point t0 = Clock::now();
    pump->Run();  // never throws: a pump ends its own stream on a failure
    pumped_ += Clock::now() - t0;
  }

  // A slot its reader closed on this thread, inside a callback or a pump: taken out
  // of the multi handle once libcurl has returned.
  void Defer(std::shared_ptr<HttpClient> client, std::unique_ptr<Slot> slot, bool reusable) {
    slot->closed = true;
    closed_.push_back({std::move(client), std::move(slot), reusable});
  }

  // Runs `fn` once the slots closed so far are released.
  void AfterRelease(MoveOnlyFunction<void()> fn) { after_release_.push_back(std::move(fn)); }

 private:
  struct Closed {
    std::shared_ptr<HttpClient> client;
    std::unique_ptr<Slot> slot;
    bool reusable;
  };

  void Run() {
    id_.store(std::this_thread::get_id(), std::memory_order_release);
    std::vector<Poller::Ready> ready;
    std::vector<MoveOnlyFunction<void()>> cmds;
    while (!(stop_.load(std::memory_order_acquire) && live_.empty())) {
      bool woken = false;
      poller_.Wait(WaitMs(), ready, woken);
      if (woken) wake_pending_.store(false, std::memory_order_release);
      {
        std::lock_guard lock(cmd_mu_);
        cmds.swap(cmds_);
      }
      for (auto& cmd : cmds) {
        cmd();
        FinishClosed();
      }
      cmds.clear();
      int running = 0;
      for (const Poller::Ready& r : ready) {
        Curl().multi_socket_action(multi_, r.fd, r.mask, &running);
        ReadDone();
        FinishClosed();
      }
      if (timer_at_ && Clock::now() >= *timer_at_) {
        timer_at_.reset();
        Curl().multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      }
      ReadDone();
      FinishClosed();
      if (!live_.empty() && Clock::now() >= check_at_) CheckSilence();
      FinishClosed();
    }
  }

  int WaitMs() {
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> until;
    if (!live_.empty()) until = check_at_;
    if (timer_at_ && (!until || *timer_at_ < *until)) until = timer_at_;
    if (!until) return -1;
    if (*until <= now) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
    return static_cast<int>(std::min<std::chrono::milliseconds::rep>(ms, kPollMs));
  }

  void FinishClosed() {
    while (!closed_.empty()) {
      Closed c = std::move(closed_.back());
      closed_.pop_back();
      Remove(*c.slot);
      c.client->PoolSlot(std::move(c.slot), c.reusable);
    }
    while (!after_release_.empty()) {
      MoveOnlyFunction<void()> fn = std::move(after_release_.back());
      after_release_.pop_back();
      fn();
    }
  }

  // The transfer is over: its result for a reader that waits, and the pump's turn.
  void Finish(Slot& s, CURLcode result, Error failure = {}) {
    {
      std::lock_guard lock(s.mu);
      if (s.done) return;
      s.done = true;
      s.result = result;
      s.failure = std::move(failure);
    }
    s.cv.notify_all();
    Traced(s.trace,
           [&](StreamTrace& t) { t.End(s.result == CURLE_OK && !s.failure ? "" : s.TransferError().Message()); });
    RunPump(s);
  }

  void ReadDone() {
    int queued = 0;
    while (CURLMsg* m = Curl().multi_info_read(multi_, &queued)) {
      if (m->msg != CURLMSG_DONE) continue;
      char* priv = nullptr;
      Curl().easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &priv);
      auto* s = reinterpret_cast<Slot*>(priv);
      if (s == nullptr || s->closed) continue;
      Finish(*s, m->data.result);
    }
  }

  // Ends every transfer whose service has been silent for longer than the limit
  // while it was waited for: by a reader that pulls, or by a pushed body's pump,
  // whose own time does not count.
  void CheckSilence() {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = now + period_;
    std::vector<std::pair<Slot*, std::chrono::milliseconds>> silent;
    for (Slot* s : live_) {
      Clock::time_point since;
      if (s->pump) {
        if (s->done || s->closed) continue;
        since = s->heard_at + (pumped_ - s->pumped_at_heard);
      } else {
        std::lock_guard lock(s->mu);
        if (!s->waiting || s->done) continue;
        // Time in pumps since the last byte is no silence either; counted from the
        // byte, a wait that began later is cut no earlier than it should be.
        since = std::max(s->heard_at, s->wait_since) + (pumped_ - s->pumped_at_heard);
      }
      if (s->TakeUpload()) {
        Heard(*s);
        since = s->heard_at;
      }
      const std::chrono::milliseconds deadline = s->Connected() ? limit_ : limit_ + kConnectGrace;
      const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now - since);
      if (quiet >= deadline) silent.emplace_back(s, quiet);
      else next = std::min(next, since + deadline);
    }
    check_at_ = next;
    for (const auto& [s, quiet] : silent) FailSilent(*s, quiet);
  }

  // Ends the transfer as libcurl's own timeout would, in its words, with the
  // silence as the time.
  void FailSilent(Slot& s, std::chrono::milliseconds quiet) {
    curl_off_t got = 0;
    curl_off_t size = -1;
    Curl().easy_getinfo(s.easy, CURLINFO_SIZE_DOWNLOAD_T, &got);
    Curl().easy_getinfo(s.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size);
    {
      std::lock_guard lock(s.mu);
      auto text = size >= 0
                      ? fmt::format_to_n(s.errbuf, sizeof s.errbuf - 1,
                                         "Operation timed out after {} milliseconds with {} out of {} bytes received",
                                         quiet.count(), got, size)
                      : fmt::format_to_n(s.errbuf, sizeof s.errbuf - 1,
                                         "Operation timed out after {} milliseconds with {} bytes received",
                                         quiet.count(), got);
      *text.out = '\0';
    }
    // Nothing more is taken in for it; its reader still closes it.
    if (s.attached) {
      Curl().multi_remove_handle(multi_, s.easy);
      s.attached = false;
      live_.erase(&s);
      FitCache();
    }
    Finish(s, CURLE_OPERATION_TIMEDOUT);
  }

  // libcurl's callbacks: nothing thrown may leave them.
  static int OnSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) noexcept {
    auto* loop = static_cast<Loop*>(userp);
    try {
      if (what == CURL_POLL_REMOVE) loop->poller_.Forget(fd);
      else loop->poller_.Watch(fd, what);
    } catch (...) {
      return -1;
    }
    return 0;
  }

  static int OnTimer(CURLM*, long timeout_ms, void* userp) noexcept {
    auto* loop = static_cast<Loop*>(userp);
    if (timeout_ms < 0) loop->timer_at_.reset();
    else loop->timer_at_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
    return 0;
  }

  static size_t OnBody(char* p, size_t size, size_t n, void* ud) noexcept {
    auto* s = static_cast<Slot*>(ud);
    const std::size_t len = size * n;
    if (s->closed) return 0;  // nobody reads it: the transfer ends
    s->loop->Heard(*s);
    if (s->pump) {
      Traced(s->trace, [&](StreamTrace& t) { t.Body(std::string_view(p, len)); });
      // Lent to the pump where libcurl holds them; only what it leaves is kept.
      s->piece = p;
      s->piece_len = len;
      s->piece_off = 0;
      s->loop->RunPump(*s);  // a slot it closes is released only after this callback
      const std::size_t left = s->piece_len - s->piece_off;
      s->piece = nullptr;
      s->piece_len = s->piece_off = 0;
      if (s->closed || left == 0) return len;
      try {
        s->rx.append(p + len - left, left);
      } catch (...) {
        return 0;
      }
      return len;
    }
    {
      std::lock_guard lock(s->mu);
      if (s->Buffered() >= kPauseAtBytes) {
        // libcurl keeps these bytes and hands them over again on resuming, so the
        // trace sees them then, once.
        s->paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      // An exception must not cross libcurl's C frames; a short count fails the
      // transfer instead, and the stream ends with its error.
      try {
        s->incoming.append(p, len);
      } catch (...) {
        return 0;
      }
    }
    s->cv.notify_one();
    Traced(s->trace, [&](StreamTrace& t) { t.Body(std::string_view(p, len)); });
    return len;
  }

  static size_t OnHeader(char* p, size_t size, size_t n, void* ud) noexcept {
    auto* s = static_cast<Slot*>(ud);
    s->loop->Heard(*s);
    std::string_view line(p, size * n);
    Traced(s->trace, [&](StreamTrace& t) { t.HeaderLine(line); });
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      Curl().easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &code);
      // Interim 1xx answers are followed by the final one.
      if (code >= 200) {
        {
          std::lock_guard lock(s->mu);
          s->headers_done = true;
          s->status = code;
        }
        s->cv.notify_all();
      }
    }
    return size * n;
  }

  const std::chrono::milliseconds limit_;
  const std::chrono::milliseconds period_;
  Poller poller_;
  std::shared_ptr<Shared> shared_;  // before the multi handle, so destroyed after it
  std::atomic<long> load_{0};       // transfers handed to it and not released
  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::atomic<std::thread::id> id_{};
  std::atomic<bool> stop_{false};

  std::mutex cmd_mu_;
  std::vector<MoveOnlyFunction<void()>> cmds_;
  std::atomic<bool> wake_pending_{false};

  // The loop thread's own.
  std::unordered_set<Slot*> live_;  // attached transfers
  std::vector<Closed> closed_;
  std::vector<MoveOnlyFunction<void()>> after_release_;
  std::optional<Clock::time_point> timer_at_;  // libcurl's
  Clock::time_point check_at_{};              // the next look for silence
  Clock::duration pumped_{};                  // time spent in pumps, all told
};

// ---------------------------------------------------------------------------
// Client

std::shared_ptr<HttpClient> HttpClient::Create(HttpOptions options) {
  options.ca_file = EnvOr(options.ca_file, "SSL_CERT_FILE");
  options.ca_path = EnvOr(options.ca_path, "SSL_CERT_DIR");
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(options)));
}

HttpClient::HttpClient(HttpOptions options) : options_(std::move(options)) {}

HttpClient::~HttpClient() {
  // Slots first: their easy handles still refer to the loop's share.
  idle_.clear();
  for (const auto& loop : loops_) loop->Stop();
}

std::size_t HttpClient::BusySlots() const {
  std::lock_guard lock(mu_);
  return busy_;
}

std::size_t HttpClient::IdleSlots() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

std::unique_ptr<HttpClient::Slot> HttpClient::TakeSlot() {
  std::unique_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      slot = std::move(idle_.back());
      idle_.pop_back();
    }
    ++busy_;
  }
  if (!slot) slot = std::make_unique<Slot>();
  return slot;
}

void HttpClient::ReleaseSlot(std::unique_ptr<Slot> slot, bool reusable) {
  if (slot->handed) {
    Loop* loop = slot->loop;
    if (loop->OnThread()) {
      loop->Defer(shared_from_this(), std::move(slot), reusable);
      return;
    }
    // Out of the multi handle before the slot is touched here: the loop owns it
    // until then.
    struct Removed {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    } removed;
    Slot* s = slot.get();
    loop->Post([&removed, s, loop] {
      loop->Remove(*s);
      // Notified under the lock: the waiter, once it sees `done`, destroys the record.
      std::lock_guard lock(removed.mu);
      removed.done = true;
      removed.cv.notify_all();
    });
    std::unique_lock lock(removed.mu);
    removed.cv.wait(lock, [&] { return removed.done; });
  }
  PoolSlot(std::move(slot), reusable);
}

HttpClient::Loop* HttpClient::PickLoop() {
  // The least loaded, the first on a tie: a lone stream after another goes to the
  // same loop, whose cache holds the warm connection.
  Loop* best = loops_.front().get();
  for (const auto& loop : loops_) {
    if (loop->Load() < best->Load()) best = loop.get();
  }
  return best;
}

void HttpClient::PoolSlot(std::unique_ptr<Slot> slot, bool reusable) {
  if (slot->handed) slot->loop->Load(-1);
  slot->EndTransfer();
  {
    std::lock_guard lock(mu_);
    --busy_;
    if (reusable && slot->ok() && idle_.size() < kMaxIdleSlots) {
      idle_.push_back(std::move(slot));
      return;
    }
  }
  slot.reset();  // outside the lock
}

Result<std::unique_ptr<HttpResponse>> HttpClient::Post(const Context& ctx, HttpRequest req) {
  if (Error err = LoadCurl()) return Fail(std::move(err));
  std::call_once(shared_once_, [&] {
    auto shared = std::make_shared<Shared>();
    const std::size_t n = std::max<std::size_t>(1, options_.loop_threads);
    for (std::size_t i = 0; i < n; ++i) {
      auto loop = Loop::Start(options_, shared);
      if (!loop) {
        loop_err_ = loop.error();
        break;
      }
      loops_.push_back(std::move(*loop));
    }
    if (!loop_err_) return;
    for (const auto& loop : loops_) loop->Stop();
    loops_.clear();
  });
  if (loops_.empty()) return Fail(loop_err_);
  std::unique_ptr<Slot> slot = TakeSlot();
  if (!slot->ok()) {
    ReleaseSlot(std::move(slot), false);
    return Fail(Error("cannot create a libcurl transfer"));
  }
  try {
    slot->trace = StreamTrace::Begin(req.url, req.headers.Entries(), req.body);
  } catch (...) {
    slot->trace.reset();  // untraced, as when tracing cannot start
  }
  if (Error err = slot->Start(options_, loops_.front()->Share(), req)) {
    ReleaseSlot(std::move(slot), true);  // nothing was sent; the connection is as it was
    return Fail(std::move(err));
  }
  slot->ticket = std::make_shared<Ticket>();
  slot->ticket->slot = slot.get();
  slot->handed = true;
  Slot* s = slot.get();
  Loop* loop = PickLoop();
  s->loop = loop;
  loop->Load(+1);
  std::unique_ptr<HttpResponse> resp(new HttpResponse(shared_from_this(), std::move(slot), ctx));
  loop->Post([loop, s] { loop->Add(*s); });
  if (Error err = resp->Wait(true)) {
    resp->Close();
    return Fail(std::move(err));
  }
  {
    std::lock_guard lock(s->mu);
    resp->status_ = s->status;
  }
  return resp;
}

// ---------------------------------------------------------------------------
// Response

// Wakes a reader that waits on the transfer, and a pushed body's pump, when the
// context is done.
struct HttpResponse::Waker {
  struct Wake {
    HttpClient::Slot* slot;
    HttpClient::Loop* loop;
    std::shared_ptr<HttpClient::Ticket> ticket;
    void operator()() const noexcept {
      {
        std::lock_guard lock(slot->mu);
      }
      slot->cv.notify_all();
      try {
        loop->Post([loop = loop, ticket = ticket] {
          if (ticket->live) loop->RunPump(*ticket->slot);
        });
      } catch (...) {  // NOLINT(bugprone-empty-catch): out of memory; a pushed body sees the
                       // context at its next piece, its end or its silence limit
      }
    }
  };
  std::stop_callback<Wake> cb;
  Waker(std::stop_token token, Wake wake) : cb(std::move(token), std::move(wake)) {}
};

HttpResponse::HttpResponse(std::shared_ptr<HttpClient> client, std::unique_ptr<HttpClient::Slot> slot, Context ctx)
    : client_(std::move(client)), loop_(slot->loop), slot_(std::move(slot)), ctx_(std::move(ctx)) {
  waker_ = std::make_unique<Waker>(ctx_.Token(), Waker::Wake{slot_.get(), slot_->loop, slot_->ticket});
}

HttpResponse::~HttpResponse() { Close(); }

void HttpResponse::Close() {
  if (!slot_) return;
  // Unregistered (and waited for, if it is running) before the slot can go.
  waker_.reset();
  bool clean = false;
  {
    std::lock_guard lock(slot_->mu);
    clean = slot_->done && slot_->result == CURLE_OK && !slot_->failure;
  }
  client_->ReleaseSlot(std::move(slot_), clean);
  if (!failed_) failed_ = Error("read on closed body");
}

Error HttpResponse::Wait(bool until_headers) {
  HttpClient::Slot& s = *slot_;
  std::unique_lock lock(s.mu);
  // The service is waited for only in here: between two calls the reader has the
  // bytes, and a slow reader (or a paused transfer) is no silence of the service.
  s.waiting = true;
  s.wait_since = Clock::now();
  Error err;
  for (;;) {
    if (until_headers ? s.headers_done : !s.incoming.empty()) {
      if (!until_headers) {
        s.rx.clear();
        s.rx_off = 0;
        s.rx.swap(s.incoming);
      }
      break;
    }
    if (s.done) {
      if (s.result != CURLE_OK || s.failure) err = s.TransferError();
      break;
    }
    if (ctx_.Done()) {
      err = ctx_.Err();
      break;
    }
    // Paused only with bytes unread, and the reader waits only once it has read them.
    if (!until_headers && s.paused) {
      s.paused = false;
      HttpClient::Loop* loop = s.loop;
      loop->Post([loop, ticket = s.ticket] {
        if (ticket->live) loop->Resume(*ticket->slot);
      });
    }
    s.cv.wait(lock);
  }
  s.waiting = false;
  return err;
}

std::size_t HttpResponse::Buffered() const {
  if (!slot_) return 0;
  std::lock_guard lock(slot_->mu);
  return slot_->Buffered();
}

Result<std::span<const char>> HttpResponse::Peek() {
  if (failed_) return Fail(failed_);
  if (pushed_) return PeekPushed();
  HttpClient::Slot& s = *slot_;
  {
    std::lock_guard lock(s.mu);
    if (s.rx_off < s.rx.size()) return std::span<const char>(s.rx.data() + s.rx_off, s.rx.size() - s.rx_off);
  }
  if (Error err = Wait(false)) {
    failed_ = err;
    return Fail(std::move(err));
  }
  std::lock_guard lock(s.mu);
  if (s.rx_off == s.rx.size()) {  // the transfer ended cleanly
    failed_ = EOFError();
    return Fail(failed_);
  }
  return std::span<const char>(s.rx.data() + s.rx_off, s.rx.size() - s.rx_off);
}

Result<std::span<const char>> HttpResponse::PeekPushed() {
  HttpClient::Slot& s = *slot_;
  pending_ = false;
  if (s.rx_off < s.rx.size()) return std::span<const char>(s.rx.data() + s.rx_off, s.rx.size() - s.rx_off);
  s.rx.clear();
  s.rx_off = 0;
  if (s.piece_off < s.piece_len) return std::span<const char>(s.piece + s.piece_off, s.piece_len - s.piece_off);
  if (s.done) {
    failed_ = s.result == CURLE_OK && !s.failure ? EOFError() : s.TransferError();
    return Fail(failed_);
  }
  if (ctx_.Done()) {
    failed_ = ctx_.Err();
    return Fail(failed_);
  }
  pending_ = true;
  return std::span<const char>();
}

void HttpResponse::Consume(std::size_t n) {
  if (!slot_) return;
  HttpClient::Slot& s = *slot_;
  if (pushed_) {
    if (s.rx_off < s.rx.size()) s.rx_off += std::min(n, s.rx.size() - s.rx_off);
    else s.piece_off += std::min(n, s.piece_len - s.piece_off);
    return;
  }
  std::lock_guard lock(s.mu);
  s.rx_off += std::min(n, s.rx.size() - s.rx_off);
}

void HttpResponse::Push(std::shared_ptr<BodyPump> pump) {
  pushed_ = true;
  HttpClient::Loop* loop = slot_->loop;
  loop->Post([loop, ticket = slot_->ticket, pump = std::move(pump)]() mutable {
    if (ticket->live) loop->StartPush(*ticket->slot, std::move(pump));
  });
}

void HttpResponse::AfterRelease(MoveOnlyFunction<void()> fn) {
  if (pushed_ && loop_->OnThread()) {
    loop_->AfterRelease(std::move(fn));
    return;
  }
  fn();  // released already: Close did it on this thread
}

std::string HttpResponse::ReadAll(std::size_t limit) {
  std::string out;
  while (out.size() < limit) {
    auto r = Peek();
    if (!r) return out;
    std::size_t k = std::min(r->size(), limit - out.size());
    out.append(r->data(), k);
    Consume(k);
  }
  return out;
}

}  // namespace orvane::anthropic
