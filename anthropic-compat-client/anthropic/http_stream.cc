// libcurl transfers on pooled slots, driven by whoever needs their bytes.
#include "anthropic-compat-client/anthropic/http_stream.h"

#include "anthropic-compat-client/anthropic/curl_api.h"
#include "anthropic-compat-client/anthropic/redact.h"
#include "anthropic-compat-client/anthropic/trace.h"

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stop_token>

#include "sdk/support/io.h"
#include "sdk/support/quote.h"
#include "sdk/support/text.h"

namespace orvane::anthropic {

namespace {

// Idle slots kept per client; more than that means a burst that is over.
constexpr std::size_t kMaxIdleSlots = 8;
// A safety net only: cancellation, libcurl's own timers and the silence deadline
// wake the poll earlier.
constexpr int kPollMs = 1000;
// While connecting, libcurl's connect timeout (the same figure) ends the wait with
// its own words; the silence deadline only backs it up, a little later.
constexpr std::chrono::milliseconds kConnectGrace{1000};
// libcurl's receive buffer: one recv (and one readiness poll) per buffer, so a small
// one costs two system calls per few events.
constexpr long kRecvBufferBytes = 16 * 1024;
// One transfer step reads for as long as the socket has data. Once this much is
// buffered and unread, the body callback pauses the transfer, and the next read
// resumes it: a stream holds at most about this plus two receive buffers, however
// far the service is ahead of a slow host.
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

struct WakeMulti {
  CURLM* multi;
  void operator()() const noexcept { Curl().multi_wakeup(multi); }
};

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

struct HttpClient::Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  bool attached = false;  // easy is in multi

  // One transfer's state.
  CURLU* url = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string rx;  // body bytes received and not yet read
  std::size_t rx_off = 0;
  bool headers_done = false;
  bool paused = false;  // OnBody paused the transfer; Drive resumes it
  bool done = false;
  CURLcode result = CURLE_OK;
  bool heard = false;        // bytes came from the service since Drive last looked
  curl_off_t sent_seen = 0;  // request bytes sent when Drive last looked
  std::unique_ptr<StreamTrace> trace;  // null unless the trace variable is set

  Slot() : multi(Curl().multi_init()), easy(Curl().easy_init()) {}
  ~Slot() {
    Detach();
    EndTransfer();
    if (easy != nullptr) Curl().easy_cleanup(easy);
    if (multi != nullptr) Curl().multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  bool ok() const { return multi != nullptr && easy != nullptr; }
  std::size_t Buffered() const { return rx.size() - rx_off; }

  void Detach() {
    if (attached) Curl().multi_remove_handle(multi, easy);
    attached = false;
  }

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
    trace.reset();
    headers_done = paused = done = heard = false;
    sent_seen = 0;
    result = CURLE_OK;
    errbuf[0] = '\0';
  }

  Error TransferError() const {
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(Curl().easy_strerror(result));
    // A body cut short: callers test the chain for a truncated read.
    if (result == CURLE_PARTIAL_FILE) return Error(std::move(text), ErrorKind::kUnexpectedEOF);
    return Error(std::move(text));
  }

  // Whether the service was heard from, or took request bytes, since the last call.
  bool TakeProgress() {
    bool progressed = heard;
    heard = false;
    curl_off_t sent = 0;
    if (Curl().easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK && sent != sent_seen) {
      sent_seen = sent;
      progressed = true;
    }
    return progressed;
  }

  // Past the connection phase (resolving, connecting, TLS, a proxy's tunnel).
  bool Connected() const {
    curl_off_t pretransfer = 0;
    return Curl().easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK && pretransfer > 0;
  }

  // Ends the transfer as libcurl's own timeout would, in its words, with the
  // silence as the time.
  void FailSilent(std::chrono::milliseconds quiet) {
    curl_off_t got = 0;
    curl_off_t size = -1;
    Curl().easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &got);
    Curl().easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size);
    auto text =
        size >= 0
            ? fmt::format_to_n(errbuf, sizeof errbuf - 1,
                               "Operation timed out after {} milliseconds with {} out of {} bytes received",
                               quiet.count(), got, size)
            : fmt::format_to_n(errbuf, sizeof errbuf - 1,
                               "Operation timed out after {} milliseconds with {} bytes received", quiet.count(), got);
    *text.out = '\0';
    done = true;
    result = CURLE_OPERATION_TIMEDOUT;
    Traced(trace, [&](StreamTrace& t) { t.End(errbuf); });
  }

  // libcurl's callbacks: nothing thrown may leave them.
  static size_t OnBody(char* p, size_t size, size_t n, void* ud) noexcept {
    auto* s = static_cast<Slot*>(ud);
    s->heard = true;
    if (s->Buffered() >= kPauseAtBytes) {
      // libcurl keeps these bytes and hands them over again on resuming, so the
      // trace sees them then, once.
      s->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // An exception must not cross libcurl's C frames; a short count fails the
    // transfer instead, and the stream ends with its error.
    try {
      s->rx.append(p, size * n);
    } catch (...) {
      return 0;
    }
    Traced(s->trace, [&](StreamTrace& t) { t.Body(std::string_view(p, size * n)); });
    return size * n;
  }

  static size_t OnHeader(char* p, size_t size, size_t n, void* ud) noexcept {
    auto* s = static_cast<Slot*>(ud);
    s->heard = true;
    std::string_view line(p, size * n);
    Traced(s->trace, [&](StreamTrace& t) { t.HeaderLine(line); });
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      Curl().easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &code);
      // Interim 1xx answers are followed by the final one.
      if (code >= 200) s->headers_done = true;
    }
    return size * n;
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
    // timed by Drive, which alone knows when the service is being waited for.
    Curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.timeout.count()));
    // A proxy's CONNECT answer must not pass for the service's headers.
    Curl().easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    Curl().easy_setopt(easy, CURLOPT_BUFFERSIZE, kRecvBufferBytes);
    Curl().easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
    Curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
    Curl().easy_setopt(easy, CURLOPT_WRITEDATA, this);
    Curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
    Curl().easy_setopt(easy, CURLOPT_HEADERDATA, this);
    if (share != nullptr) Curl().easy_setopt(easy, CURLOPT_SHARE, share);
    if (!opt.ca_file.empty()) Curl().easy_setopt(easy, CURLOPT_CAINFO, opt.ca_file.c_str());
    if (!opt.ca_path.empty()) Curl().easy_setopt(easy, CURLOPT_CAPATH, opt.ca_path.c_str());

    if (CURLMcode mc = Curl().multi_add_handle(multi, easy)) return Error(Curl().multi_strerror(mc));
    attached = true;
    return {};
  }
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
  // Slots first: their easy handles still refer to the share.
  idle_.clear();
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
  slot->Detach();
  slot->EndTransfer();
  {
    std::lock_guard lock(mu_);
    --busy_;
    if (reusable && slot->ok() && idle_.size() < kMaxIdleSlots) {
      idle_.push_back(std::move(slot));
      return;
    }
  }
  slot.reset();  // closes its connection outside the lock
}

Result<std::unique_ptr<HttpResponse>> HttpClient::Post(const Context& ctx, HttpRequest req) {
  if (Error err = LoadCurl()) return Fail(std::move(err));
  std::call_once(shared_once_, [&] { shared_ = std::make_unique<Shared>(); });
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
  if (Error err = slot->Start(options_, shared_->share, req)) {
    ReleaseSlot(std::move(slot), true);  // nothing was sent; the connection is as it was
    return Fail(std::move(err));
  }
  std::unique_ptr<HttpResponse> resp(new HttpResponse(shared_from_this(), std::move(slot), ctx));
  if (Error err = resp->Drive(true)) {
    resp->Close();
    return Fail(std::move(err));
  }
  Curl().easy_getinfo(resp->slot_->easy, CURLINFO_RESPONSE_CODE, &resp->status_);
  return resp;
}

// ---------------------------------------------------------------------------
// Response

struct HttpResponse::Waker {
  std::stop_callback<WakeMulti> cb;
  Waker(std::stop_token token, CURLM* multi) : cb(std::move(token), WakeMulti{multi}) {}
};

HttpResponse::HttpResponse(std::shared_ptr<HttpClient> client, std::unique_ptr<HttpClient::Slot> slot, Context ctx)
    : client_(std::move(client)), slot_(std::move(slot)), ctx_(std::move(ctx)) {
  waker_ = std::make_unique<Waker>(ctx_.Token(), slot_->multi);
}

HttpResponse::~HttpResponse() { Close(); }

void HttpResponse::Close() {
  if (!slot_) return;
  // Unregistered (and waited for, if it is running) before the multi handle can go.
  waker_.reset();
  const bool clean = slot_->done && slot_->result == CURLE_OK;
  client_->ReleaseSlot(std::move(slot_), clean);
  if (!failed_) failed_ = Error("read on closed body");
}

Error HttpResponse::Drive(bool until_headers) {
  using Clock = std::chrono::steady_clock;
  HttpClient::Slot& s = *slot_;
  auto ready = [&] { return until_headers ? s.headers_done : s.Buffered() > 0; };
  const std::chrono::milliseconds limit = client_->Options().timeout;
  // The service is waited for only in here: between two calls the reader has the
  // bytes, and a slow reader (or a paused transfer) is no silence of the service.
  Clock::time_point quiet_since = Clock::now();
  for (;;) {
    if (ready()) return {};
    if (s.done) return s.result == CURLE_OK ? Error() : s.TransferError();
    if (ctx_.Done()) return ctx_.Err();
    // Only paused with bytes buffered, and Drive runs only once they have been read.
    if (s.paused) {
      s.paused = false;
      if (CURLcode rc = Curl().easy_pause(s.easy, CURLPAUSE_CONT)) return Error(Curl().easy_strerror(rc));
      if (ready()) continue;  // the kept bytes came back at once
    }
    int running = 0;
    if (CURLMcode mc = Curl().multi_perform(s.multi, &running)) return Error(Curl().multi_strerror(mc));
    int queued = 0;
    while (CURLMsg* m = Curl().multi_info_read(s.multi, &queued)) {
      if (m->msg == CURLMSG_DONE) {
        s.done = true;
        s.result = m->data.result;
        Traced(s.trace, [&](StreamTrace& t) { t.End(s.result == CURLE_OK ? "" : s.TransferError().Message()); });
      }
    }
    if (ready() || s.done || ctx_.Done()) continue;
    const Clock::time_point now = Clock::now();
    if (s.TakeProgress()) quiet_since = now;
    const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now - quiet_since);
    const std::chrono::milliseconds deadline = s.Connected() ? limit : limit + kConnectGrace;
    if (quiet >= deadline) {
      s.FailSilent(quiet);
      continue;
    }
    const int wait_ms =
        static_cast<int>(std::min<std::chrono::milliseconds::rep>(kPollMs, (deadline - quiet).count()));
    if (CURLMcode mc = Curl().multi_poll(s.multi, nullptr, 0, wait_ms, nullptr)) {
      return Error(Curl().multi_strerror(mc));
    }
  }
}

std::size_t HttpResponse::Buffered() const { return slot_ ? slot_->Buffered() : 0; }

Result<std::span<const char>> HttpResponse::Peek() {
  if (failed_) return Fail(failed_);
  HttpClient::Slot& s = *slot_;
  if (s.Buffered() == 0) {
    if (Error err = Drive(false)) {
      failed_ = err;
      return Fail(std::move(err));
    }
    if (s.Buffered() == 0) {  // the transfer ended cleanly
      failed_ = EOFError();
      return Fail(failed_);
    }
  }
  return std::span<const char>(s.rx.data() + s.rx_off, s.Buffered());
}

void HttpResponse::Consume(std::size_t n) {
  if (!slot_) return;
  HttpClient::Slot& s = *slot_;
  s.rx_off += std::min(n, s.Buffered());
  // The bytes stay where they are until the next Peek drives the transfer, which
  // only happens once the buffer is empty; it then fills from the start again.
  if (s.rx_off == s.rx.size()) {
    s.rx.clear();
    s.rx_off = 0;
  }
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
