// Hand-rolled HTTP/1.1 over POSIX sockets and OpenSSL: a fake needs exact
// control of every write, of when a connection is cut, and of accepting, which
// general-purpose servers hide.
#include "testing/fake_service.h"

#include "anthropic-compat-client/anthropic/trace.h"
#include "sdk/support/sys.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#if defined(__linux__) && !defined(ORVANE_POSIX_ONLY)
#include <sys/eventfd.h>
#endif
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

namespace orvane::testkit {
namespace {

// Where send has no MSG_NOSIGNAL, the threads that write hold SIGPIPE blocked.
#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
// With no flag to pass to send, BlockSigpipe alone keeps a write to a closed peer from raising
// SIGPIPE.
constexpr int kSendFlags = 0;
#endif

// Compared with the bytes buffered while a head, or a line of a chunked body, is still missing its
// end. Reads add up to 16 KiB at a time, so the buffer can pass this mark by one read before the
// check stops it.
constexpr std::size_t kMaxHead = 64 * 1024;
// Bounds a Content-Length value, and for a chunked body the running total of its chunks.
constexpr std::size_t kMaxBody = 256 * 1024 * 1024;

// ASCII letters alone are folded, whatever the process locale, which suits header names.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

// A plain substring search, not a match of list items: "close" is found in "Keep-Alive, Close". An
// empty needle is found in every string.
bool IContains(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (IEquals(hay.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

// A trailing '\r' goes too, but a leading one stays. The result views the caller's bytes and must
// not outlive them.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Returns the first match when a name is repeated. The pointer goes into `h`, so it holds until
// that list is changed or destroyed.
const HeaderList::value_type* FindHeader(const HeaderList& h, std::string_view name) {
  for (const auto& kv : h) {
    if (IEquals(kv.first, name)) return &kv;
  }
  return nullptr;
}

// Covers what JSON requires inside a string: quote, backslash and control characters. Other bytes
// pass through unchanged, so the input must already be UTF-8.
std::string JsonEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  return out;
}

// After each interim answer, so that the client reads it on its own.
constexpr std::chrono::milliseconds kInterimPause{20};

// A status not listed still gets a phrase, so a script may use codes this table does not know.
const char* Reason(int status) {
  switch (status) {
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 529: return "Overloaded";
    default: return "Status";
  }
}

// Writes the size in hex, then the bytes: "hello" becomes "5\r\nhello\r\n", and 26 bytes start
// with "1a". Empty `bytes` would give "0\r\n\r\n", the end of a chunked body, so callers must
// leave empty pieces out.
void AppendChunk(std::string& out, std::string_view bytes) {
  out += fmt::format("{:x}\r\n", bytes.size());
  out.append(bytes);
  out += "\r\n";
}

// One accepted socket, optionally wrapped in TLS.
class Transport {
 public:
  // Owns neither handle: Serve creates the SSL object, and Finish frees it and closes the socket.
  Transport(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  // Bytes read, 0 on end of stream or any error.
  std::size_t Read(char* buf, std::size_t n) {
    if (ssl_ != nullptr) {
      // SSL_read takes an int length, so the size is clamped to 1 GiB before the cast.
      int r = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
      return r > 0 ? static_cast<std::size_t>(r) : 0;
    }
    for (;;) {
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r > 0 ? static_cast<std::size_t>(r) : 0;
    }
  }

  // Loops because one send or SSL_write may take just part of the data. False means the connection
  // is of no further use; part of the data may already have gone out. Empty data succeeds without
  // touching the socket.
  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      if (ssl_ != nullptr) {
        int r = SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)));
        if (r <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(r));
      } else {
        ssize_t r = ::send(fd_, data.data(), data.size(), kSendFlags);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(r));
      }
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

// kRequest: a whole request was read. kEnd: nothing more can be read, so the connection closes
// without an answer. kBad: the bytes are not a request this reader accepts, and Serve answers 400.
enum class ReadOutcome { kRequest, kEnd, kBad };
// What Serve does next: read another request, close with a TLS close_notify, or close without one
// so that a TLS client sees the stream cut off.
enum class AfterResponse { kKeepAlive, kClose, kDrop };

// Reads one request from `t`, keeping bytes past it in `in` for the next.
class RequestReader {
 public:
  explicit RequestReader(Transport& t) : t_(t) {}

  // Fills `req`, which must be fresh: headers and chunked body bytes are appended to what it
  // holds. After kEnd or kBad it may be partly filled, and the reader should not be used again.
  ReadOutcome Next(RecordedRequest& req) {
    std::size_t head_end;
    for (;;) {
      // Stray CRLFs between requests are allowed and skipped.
      std::size_t lead = 0;
      while (lead + 1 < in_.size() && in_[lead] == '\r' && in_[lead + 1] == '\n') lead += 2;
      // Done again after each read, since a stray CRLF may arrive split over two reads. Left in
      // place, it would be taken for an empty request line.
      if (lead > 0) in_.erase(0, lead);
      head_end = in_.find("\r\n\r\n");
      if (head_end != std::string::npos) break;
      // Checked after the search, so a complete head already in the buffer is accepted even when
      // the buffer is over the mark.
      if (in_.size() > kMaxHead) return ReadOutcome::kBad;
      if (!More()) return ReadOutcome::kEnd;
    }
    if (!ParseHead(std::string_view(in_).substr(0, head_end), req)) return ReadOutcome::kBad;
    // The 4 is the length of the blank-line terminator; what remains is the body, and perhaps the
    // start of the next request. `req` holds its own strings, so erasing the head leaves it
    // intact.
    in_.erase(0, head_end + 4);

    const auto* te = FindHeader(req.headers, "transfer-encoding");
    const auto* cl = FindHeader(req.headers, "content-length");
    const auto* expect = FindHeader(req.headers, "expect");
    // A client that sent Expect may hold its body back until told to go on. If body bytes are
    // already buffered it did not wait, and the interim answer is left out.
    if (expect != nullptr && IEquals(Trim(expect->second), "100-continue") && (te != nullptr || cl != nullptr) &&
        in_.empty()) {
      if (!t_.WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) return ReadOutcome::kEnd;
    }
    // Tested before Content-Length, so chunked framing wins when a request carries both, as
    // HTTP/1.1 requires.
    if (te != nullptr && IContains(te->second, "chunked")) return ReadChunked(req.body);
    if (cl != nullptr) {
      std::string_view v = Trim(cl->second);
      std::size_t n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // The whole value must be digits: "12x" stops short of the end, and "-1" or an empty value
      // fails to parse. The limit is applied before waiting for the body.
      if (ec != std::errc() || p != v.data() + v.size() || n > kMaxBody) return ReadOutcome::kBad;
      if (!Need(n)) return ReadOutcome::kEnd;
      req.body = in_.substr(0, n);
      in_.erase(0, n);
    }
    // With neither framing header a request has no body, and bytes after the head belong to the
    // next request.
    return ReadOutcome::kRequest;
  }

 private:
  bool More() {
    char buf[16 * 1024];
    std::size_t n = t_.Read(buf, sizeof buf);
    if (n == 0) return false;
    in_.append(buf, n);
    return true;
  }

  // Counts bytes already buffered, so a body that came along with the head needs no further read.
  bool Need(std::size_t n) {
    while (in_.size() < n) {
      if (!More()) return false;
    }
    return true;
  }

  // The next CRLF-terminated line, without its CRLF; nullopt at end of stream.
  std::optional<std::string> Line() {
    std::size_t eol;
    while ((eol = in_.find("\r\n")) == std::string::npos) {
      // An overlong line ends like a closed stream, so ReadChunked reports kEnd and the client
      // gets no 400.
      if (in_.size() > kMaxHead || !More()) return std::nullopt;
    }
    std::string line = in_.substr(0, eol);
    in_.erase(0, eol + 2);
    return line;
  }

  // Each round takes a size line, the data and its CRLF. For "5\r\nhello\r\n", n is 5, Need waits
  // for 7 bytes, the two after "hello" are checked, and all 7 are dropped from the buffer.
  ReadOutcome ReadChunked(std::string& body) {
    for (;;) {
      auto line = Line();
      if (!line) return ReadOutcome::kEnd;
      // Cuts off chunk extensions: "1a;x=y" gives "1a", which is 26. Without a semicolon, find
      // returns npos and the whole line is kept.
      std::string_view sz = Trim(std::string_view(*line).substr(0, line->find(';')));
      std::size_t n = 0;
      auto [p, ec] = std::from_chars(sz.data(), sz.data() + sz.size(), n, 16);
      if (sz.empty() || ec != std::errc() || p != sz.data() + sz.size()) return ReadOutcome::kBad;
      if (n == 0) break;
      if (body.size() + n > kMaxBody) return ReadOutcome::kBad;
      if (!Need(n + 2)) return ReadOutcome::kEnd;
      if (in_.compare(n, 2, "\r\n") != 0) return ReadOutcome::kBad;
      body.append(in_, 0, n);
      in_.erase(0, n + 2);
    }
    // The trailer must be read up to its empty line, or its bytes would be parsed as the next
    // request on this connection.
    for (;;) {  // trailer fields, ignored
      auto line = Line();
      if (!line) return ReadOutcome::kEnd;
      if (line->empty()) return ReadOutcome::kRequest;
    }
  }

  // `head` excludes the blank line that ends it. False makes Next report kBad.
  static bool ParseHead(std::string_view head, RecordedRequest& req) {
    std::size_t eol = head.find("\r\n");
    std::string_view start = head.substr(0, eol);
    std::size_t sp1 = start.find(' ');
    std::size_t sp2 = start.rfind(' ');
    // A missing space gives npos, and a lone space makes both positions equal. The target is what
    // lies between the first and last space, so inner spaces would stay in it.
    if (sp1 == std::string_view::npos || sp2 == sp1) return false;
    req.method = std::string(start.substr(0, sp1));
    req.target = std::string(start.substr(sp1 + 1, sp2 - sp1 - 1));
    req.version = std::string(start.substr(sp2 + 1));
    if (req.method.empty() || req.target.empty() || !req.version.starts_with("HTTP/1.")) return false;
    // Without a '?' the find gives npos, and the path is the whole target.
    req.path = req.target.substr(0, req.target.find('?'));

    // `eol` is the end of the line just handled. For "GET / HTTP/1.1\r\nHost: a" it starts at 14,
    // so 16 bytes go and "Host: a" is left; the next find gives npos, which makes that the last
    // line.
    while (eol != std::string_view::npos) {
      head.remove_prefix(eol + 2);
      eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      std::size_t colon = line.find(':');
      if (colon == 0 || colon == std::string_view::npos) return false;
      std::string_view name = line.substr(0, colon);
      // Also refuses a folded continuation line, which starts with a blank, and a space before the
      // colon.
      if (name.find_first_of(" \t") != std::string_view::npos) return false;
      req.headers.emplace_back(std::string(name), std::string(Trim(line.substr(colon + 1))));
    }
    return true;
  }

  Transport& t_;
  // Bytes received but not yet consumed. They outlive a call to Next, which is what makes
  // pipelined requests work.
  std::string in_;
};

// Choose http/1.1 when offered so clients that also offer h2 settle on it.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  // ALPN wire format: a length byte of 8, then the name. Static because the chosen protocol is
  // handed back as a pointer that must stay valid after the return.
  static const unsigned char kProtos[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, kProtos, sizeof kProtos, in, inlen) == OPENSSL_NPN_NEGOTIATED) {
    *out = sel;
    return SSL_TLSEXT_ERR_OK;
  }
  // With no protocol in common the handshake goes on without ALPN instead of failing.
  return SSL_TLSEXT_ERR_NOACK;
}

std::string OpensslErrors() {
  // ERR_get_error removes what it returns, so this empties the calling thread's queue, oldest
  // error first, and a later failure does not report these again.
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown TLS error" : out;
}

}  // namespace

// ---- RecordedRequest ----

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  // Gives the first value when the header is repeated; HeaderValues gives them all in the order
  // received.
  if (const auto* kv = FindHeader(headers, name)) return kv->second;
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& kv : headers) {
    if (IEquals(kv.first, name)) out.push_back(kv.second);
  }
  return out;
}

// ---- ScriptedResponse ----

ScriptedResponse ScriptedResponse::Whole(int status, std::string body, std::string content_type) {
  ScriptedResponse r;
  r.status = status;
  r.headers = {{"Content-Type", std::move(content_type)}};
  r.pieces = {Piece{{}, std::move(body)}};
  // Without chunking, Respond adds a Content-Length summed from the pieces, unless the headers
  // already carry one.
  r.chunked = false;
  r.single_write = true;
  return r;
}

ScriptedResponse ScriptedResponse::ApiError(int status, std::string_view error_type, std::string_view message) {
  // The doubled braces are fmt's escape for literal ones. Both strings are escaped, so quotes or
  // newlines in a message keep the JSON valid.
  return Whole(status, fmt::format(R"({{"type":"error","error":{{"type":"{}","message":"{}"}}}})",
                                   JsonEscape(error_type), JsonEscape(message)));
}

ScriptedResponse ScriptedResponse::Sse(std::vector<Piece> pieces) {
  ScriptedResponse r;
  r.headers = {{"Content-Type", "text/event-stream; charset=utf-8"}, {"Cache-Control", "no-cache"}};
  r.pieces = std::move(pieces);
  return r;
}

ScriptedResponse ScriptedResponse::SseThenDrop(std::vector<Piece> pieces) {
  ScriptedResponse r = Sse(std::move(pieces));
  // The last chunk is not sent, so a client reading a chunked body can tell it was cut off.
  r.end = BodyEnd::kDrop;
  return r;
}

ScriptedResponse ScriptedResponse::SseThenStall(std::vector<Piece> pieces) {
  ScriptedResponse r = Sse(std::move(pieces));
  // After the last piece the connection stays open and silent until Stop.
  r.end = BodyEnd::kStall;
  return r;
}

ScriptedResponse ScriptedResponse::StallBeforeHeaders() {
  ScriptedResponse r;
  // The request is still read and recorded, but no byte of an answer goes out before Stop ends the
  // wait.
  r.stall_before_headers = true;
  return r;
}

ScriptedResponse ScriptedResponse::SseLargeWrite(std::string body) {
  ScriptedResponse r = Sse({Piece{{}, std::move(body)}});
  // Head, body and final chunk are gathered into one buffer and passed to one WriteAll call.
  r.single_write = true;
  return r;
}

// ---- SSE helpers ----

std::string SseData(std::string_view json) { return fmt::format("data: {}\n\n", json); }

// Neither argument may hold a line break, which would end its field early.
std::string SseEvent(std::string_view name, std::string_view json) {
  return fmt::format("event: {}\ndata: {}\n\n", name, json);
}

std::string SseBody(const std::vector<std::string>& json_payloads) {
  std::string out;
  for (const auto& p : json_payloads) out += SseData(p);
  return out;
}

std::vector<Piece> PiecesFromEvents(const std::vector<std::string>& events, std::chrono::milliseconds delay) {
  std::vector<Piece> out;
  out.reserve(events.size());
  // The first event goes out at once and the delay falls between events: three events with 50 ms
  // get delays of 0, 50 and 50.
  for (const auto& e : events) out.push_back(Piece{out.empty() ? std::chrono::milliseconds{} : delay, e});
  return out;
}

// The payloads of one complete streamed answer with the text "OK", without SSE framing; SsePieces
// or SseBody adds that. `model` is inserted as it stands, so it must need no JSON escaping.
std::vector<std::string> OkAnswer(const std::string& model) {
  return {
      R"({"type":"message_start","message":{"id":"m1","type":"message","role":"assistant","model":")" + model +
          R"(","usage":{"input_tokens":5}}})",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"OK"}})",
      R"({"type":"content_block_stop","index":0})",
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"input_tokens":5,"output_tokens":2}})",
      R"({"type":"message_stop"})"};
}

std::vector<Piece> SsePieces(const std::vector<std::string>& json_payloads, std::chrono::milliseconds delay) {
  std::vector<std::string> events;
  for (const auto& p : json_payloads) events.push_back(SseData(p));
  return PiecesFromEvents(events, delay);
}

std::vector<std::string> SplitSseEvents(std::string_view body) {
  // An event ends at an empty line. Blank lines before any field belong to the
  // next event, so the events always concatenate back to `body`.
  std::vector<std::string> out;
  // `start` is where the current event begins and `line` where the current line does. In "data:
  // a\n\ndata: b\n\n" the empty line at 8 closes the event [0, 9), and the next one starts at 9.
  std::size_t start = 0, line = 0;
  bool has_field = false;
  while (line < body.size()) {
    std::size_t eol = body.find_first_of("\r\n", line);
    if (eol == std::string_view::npos) break;
    // CRLF counts as one line ending. Taken as two, its '\n' would look like an empty line and end
    // the event after its first field.
    std::size_t next = eol + ((body[eol] == '\r' && eol + 1 < body.size() && body[eol + 1] == '\n') ? 2 : 1);
    if (eol != line) {
      has_field = true;
    } else if (has_field) {
      out.emplace_back(body.substr(start, next - start));
      start = next;
      has_field = false;
    }
    line = next;
  }
  // A tail without its closing empty line is kept as a last entry, so a body that was cut short
  // still adds up to the original.
  if (start < body.size()) out.emplace_back(body.substr(start));
  return out;
}

// ---- Replay ----

Result<std::vector<ScriptedResponse>> ReplayFromTrace(std::string_view trace_text,
                                                      std::vector<std::string>* warnings) {
  // A trace that cannot be read fails here with the reader's own error; `warnings` is handed to
  // the reader.
  auto answers = anthropic::ReadTrace(trace_text, warnings);
  if (!answers) return Fail(answers.error());
  std::vector<ScriptedResponse> out;
  for (const anthropic::TracedAnswer& a : *answers) {
    ScriptedResponse r;
    r.status = a.status;
    r.chunked = false;
    for (const auto& [name, value] : a.headers) {
      if (IEquals(name, "transfer-encoding")) {
        // The header is turned into the flag rather than copied, and Respond writes it again when
        // it frames the pieces.
        r.chunked = IContains(value, "chunked");
      } else if (IEquals(name, "content-length") && a.failure.empty()) {
        // Framed anew from the pieces; kept only to cut a body short as it was.
      } else if (!IEquals(name, "connection")) {
        // A Content-Length gets here when the answer had failed. Respond then sends it unchanged,
        // so the client waits for more bytes than the pieces hold and sees the cut. Connection is
        // left out because Respond decides it.
        r.headers.emplace_back(name, value);
      }
    }
    for (const auto& c : a.chunks) {
      // The cast truncates to whole milliseconds, so a gap under 1 ms is replayed without a pause.
      r.pieces.push_back(Piece{std::chrono::duration_cast<std::chrono::milliseconds>(c.after), c.bytes});
    }
    // Bytes the trace does not hold cannot be served: the connection is cut where they begin.
    if ((a.ended && !a.failure.empty()) || a.cut_line != 0) r.end = BodyEnd::kDrop;
    out.push_back(std::move(r));
  }
  if (out.empty()) return Fail(Error("the trace holds no answered stream"));
  return out;
}

// ---- FakeMessagesService ----

struct FakeMessagesService::Impl {
  struct Conn {
    int fd = -1;  // closed and reset under mu, so Stop never shuts down a reused fd
    std::thread thread;
    // Set as the last step of Finish, after which the accept loop may join the thread without a
    // long wait.
    std::atomic<bool> done{false};
  };

  // Guards started, stopping, conns, the response sources and the request log. The listening and
  // wake descriptors are not under it: they are set before the accept thread starts and closed
  // after it is joined.
  mutable std::mutex mu;
  std::condition_variable release_cv;      // stalls and piece delays
  mutable std::condition_variable req_cv;  // WaitForRequests
  bool started = false;
  bool stopping = false;
  int listen_fd = -1;
  int wake_fd = -1;        // polled by the accept loop
  int wake_write_fd = -1;  // written by Stop: wake_fd itself for an eventfd
  std::uint16_t port = 0;
  SSL_CTX* ctx = nullptr;
  std::thread accept_thread;
  std::list<std::unique_ptr<Conn>> conns;

  std::deque<ScriptedResponse> queue;
  // Shared so that a connection still sending this response keeps it alive while SetDefault
  // installs another.
  std::shared_ptr<const ScriptedResponse> fallback = std::make_shared<const ScriptedResponse>(
      ScriptedResponse::ApiError(404, "not_found_error", "no scripted response"));
  Handler handler;
  bool record = true;
  std::vector<RecordedRequest> requests;
  // Counts requests even when recording is off, and ClearRequests leaves it alone.
  std::size_t request_count = 0;
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> cut_by_client{0};

  ~Impl() {
    // Connection threads use the context, so they must be joined first; the service's destructor
    // sees to that by calling Stop.
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }

  Error Listen(std::uint16_t want_port) {
    {
      std::lock_guard lk(mu);
      if (started) return Errorf("fake service already started");
      // Claimed under the lock before any socket is opened, so of two concurrent starts one fails.
      // Stop leaves it set, so a stopped service cannot be started again.
      started = true;
    }
    Error e = OpenAndRun(want_port);
    if (e) {
      if (listen_fd >= 0) ::close(listen_fd);
      CloseWake();
      listen_fd = -1;
      std::lock_guard lk(mu);
      // A failed start, such as a port in use, gives the claim back so that the caller can try
      // another port.
      started = false;
    }
    return e;
  }

  Error OpenAndRun(std::uint16_t want_port) {
    listen_fd = sys::SocketCloexec(AF_INET, SOCK_STREAM, 0);
    if (listen_fd < 0) return Errorf("socket: {}", std::strerror(errno));
    int one = 1;
    ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(want_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return Errorf("bind 127.0.0.1:{}: {}", want_port, std::strerror(errno));
    }
    if (::listen(listen_fd, 256) != 0) return Errorf("listen: {}", std::strerror(errno));
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // Read back from the socket because port 0 lets the kernel choose; this is the number Port and
    // BaseURL report.
    port = ntohs(addr.sin_port);
#if defined(__linux__) && !defined(ORVANE_POSIX_ONLY)
    wake_fd = wake_write_fd = ::eventfd(0, EFD_CLOEXEC);
    if (wake_fd < 0) return Errorf("eventfd: {}", std::strerror(errno));
#else
    int wake[2];
    if (sys::PipeCloexec(wake, O_NONBLOCK) != 0) return Errorf("pipe: {}", std::strerror(errno));
    wake_fd = wake[0];
    wake_write_fd = wake[1];
#endif
    // Started last, since the loop uses the listening and wake descriptors without a lock.
    accept_thread = std::thread([this] { AcceptLoop(); });
    return {};
  }

  void AcceptLoop() {
    BlockSigpipe();
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Tested before accepting, so Stop takes effect even while more connections are waiting. The
      // wake bytes are not read; being readable is the whole signal.
      if (fds[1].revents != 0) return;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int fd = sys::AcceptCloexec(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len);
      if (fd < 0) {
        // Out of descriptors, the waiting connection keeps the listener readable and poll would
        // return at once; the pause keeps the loop from spinning.
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      // The first connection gets 1. This is the number stored in each request's `connection`.
      std::uint64_t index = ++accepted;
      // Turns off Nagle's algorithm, so that small pieces are not held back and merged while
      // earlier data awaits its acknowledgement.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      char ip[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);

      std::lock_guard lk(mu);
      if (stopping) {
        ::close(fd);
        return;
      }
      for (auto it = conns.begin(); it != conns.end();) {
        // Reaps finished connections whenever a new one arrives. Joining with mu held cannot
        // deadlock: a thread sets `done` after it has released mu for the last time.
        if ((*it)->done) {
          (*it)->thread.join();
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
      auto conn = std::make_unique<Conn>();
      conn->fd = fd;
      // The Conn is on the heap, so this pointer stays valid while the list changes. It is
      // destroyed after its thread has been joined.
      Conn* c = conn.get();
      conns.push_back(std::move(conn));
      c->thread = std::thread(
          [this, c, index, addr = std::string(ip), p = ntohs(peer.sin_port)] { Serve(*c, index, addr, p); });
    }
  }

  static void BlockSigpipe() {
    // TLS writes go through write(2), which would raise SIGPIPE on a peer
    // that hung up; blocked here, the write just fails.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    // The mask belongs to the calling thread, so each thread that serves calls this for itself and
    // the test's own threads keep theirs.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }

  void Serve(Conn& c, std::uint64_t index, const std::string& addr, std::uint16_t peer_port) {
    BlockSigpipe();
    SSL* ssl = nullptr;
    bool graceful = false;
    if (ctx != nullptr) {
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, c.fd);
      // The handshake runs on the connection's thread, so a slow client does not hold up
      // accepting. A failed one leaves no recorded request, though the connection was counted.
      if (SSL_accept(ssl) != 1) {
        ERR_clear_error();
        Finish(c, ssl, false);
        return;
      }
    }
    Transport t(c.fd, ssl);
    // Lives as long as the connection, not one request, because its buffer may already hold the
    // next one.
    RequestReader reader(t);
    for (;;) {
      RecordedRequest req;
      ReadOutcome got = reader.Next(req);
      if (got == ReadOutcome::kEnd) break;
      if (got == ReadOutcome::kBad) {
        t.WriteAll("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        graceful = true;
        break;
      }
      req.remote_addr = addr;
      req.remote_port = peer_port;
      req.connection = index;
      bool client_closes =
          IContains(req.Header("connection").value_or(""), "close") ||
          (req.version == "HTTP/1.0" && !IContains(req.Header("connection").value_or(""), "keep-alive"));
      // Picked before recording, since Record takes the request away. Recording in turn comes
      // before answering, so a client that has its answer will find its request in the log.
      std::shared_ptr<const ScriptedResponse> resp = Pick(req);
      Record(std::move(req));
      AfterResponse next = Respond(t, *resp, client_closes);
      if (next == AfterResponse::kKeepAlive) continue;
      graceful = next == AfterResponse::kClose;
      break;
    }
    Finish(c, ssl, graceful);
  }

  void Finish(Conn& c, SSL* ssl, bool graceful) {
    if (ssl != nullptr) {
      // Sends close_notify without waiting for the peer's. Skipped for a drop, which a TLS client
      // can then tell from a proper end. For plain HTTP both cases just close the socket.
      if (graceful) SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ERR_clear_error();
    {
      std::lock_guard lk(mu);
      ::close(c.fd);
      c.fd = -1;
    }
    c.done = true;
  }

  // Queued responses come first, one per request in order, then the handler, then the default.
  std::shared_ptr<const ScriptedResponse> Pick(const RecordedRequest& req) {
    Handler h;
    {
      std::lock_guard lk(mu);
      if (!queue.empty()) {
        auto r = std::make_shared<const ScriptedResponse>(std::move(queue.front()));
        queue.pop_front();
        return r;
      }
      // Copied so that it runs without mu: it may then call back into the service, Enqueue for
      // instance, without deadlock. Several connections may run it at once, so state it shares
      // needs its own lock.
      h = handler;
    }
    if (h) {
      // An empty result means the handler passes on this request, and the default answers it.
      if (auto r = h(req)) return std::make_shared<const ScriptedResponse>(std::move(*r));
    }
    std::lock_guard lk(mu);
    return fallback;
  }

  void Record(RecordedRequest req) {
    {
      std::lock_guard lk(mu);
      ++request_count;
      if (record) requests.push_back(std::move(req));
    }
    req_cv.notify_all();
  }

  // True when Stop() cut the wait short.
  bool WaitReleased(std::optional<std::chrono::milliseconds> d) {
    // Without a duration this waits until Stop. With one it returns false once the time has
    // passed, or true as soon as `stopping` is set.
    std::unique_lock lk(mu);
    if (!d) {
      release_cv.wait(lk, [this] { return stopping; });
      return true;
    }
    return release_cv.wait_for(lk, *d, [this] { return stopping; });
  }

  AfterResponse Respond(Transport& t, const ScriptedResponse& r, bool client_closes) {
    if (r.stall_before_headers) {
      WaitReleased(std::nullopt);
      return AfterResponse::kDrop;
    }
    // Either side can end reuse: the client by its headers or HTTP/1.0, the script by
    // close_connection.
    const bool keep_alive = !client_closes && !r.close_connection;
    for (int code : r.interim) {
      if (!t.WriteAll(fmt::format("HTTP/1.1 {} {}\r\nLink: </hint>; rel=preload\r\n\r\n", code, Reason(code))) ||
          WaitReleased(kInterimPause)) {
        return AfterResponse::kDrop;
      }
    }
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", r.status, Reason(r.status));
    for (const auto& [k, v] : r.headers) head += fmt::format("{}: {}\r\n", k, v);
    if (r.chunked) {
      // A framing header given in the script is not doubled or corrected, so a script can announce
      // a length that differs from what it sends.
      if (FindHeader(r.headers, "transfer-encoding") == nullptr) head += "Transfer-Encoding: chunked\r\n";
    } else if (FindHeader(r.headers, "content-length") == nullptr) {
      std::size_t total = 0;
      for (const auto& p : r.pieces) total += p.bytes.size();
      head += fmt::format("Content-Length: {}\r\n", total);
    }
    if (!keep_alive && FindHeader(r.headers, "connection") == nullptr) head += "Connection: close\r\n";
    head += "\r\n";

    auto frame = [&](std::string& out, std::string_view bytes) {
      if (!r.chunked) {
        out.append(bytes);
      } else if (!bytes.empty()) {  // an empty chunk would end the body
        AppendChunk(out, bytes);
      }
    };
    const bool terminate = r.end == BodyEnd::kComplete;
    auto cut = [this] {
      // Counts failed writes of the head or body. A failure during an interim answer returns
      // without being counted.
      cut_by_client.fetch_add(1);
      return AfterResponse::kDrop;
    };
    // The delays of the pieces are ignored here, as everything leaves together.
    if (r.single_write) {
      std::string all = std::move(head);
      for (const auto& p : r.pieces) frame(all, p.bytes);
      if (terminate && r.chunked) all += "0\r\n\r\n";
      if (!t.WriteAll(all)) return cut();
    } else {
      if (!t.WriteAll(head)) return cut();
      std::string buf;
      for (const auto& p : r.pieces) {
        // The delay comes before its piece, counted from the end of the previous write. Stop ends
        // the wait and the rest is not sent.
        if (p.delay.count() > 0 && WaitReleased(p.delay)) return AfterResponse::kDrop;
        buf.clear();
        frame(buf, p.bytes);
        // An empty piece writes nothing and serves as a pure pause.
        if (!buf.empty() && !t.WriteAll(buf)) return cut();
      }
      if (terminate && r.chunked && !t.WriteAll("0\r\n\r\n")) return cut();
    }
    switch (r.end) {
      // The body was framed to its end, so the connection can carry another request.
      case BodyEnd::kComplete: return keep_alive ? AfterResponse::kKeepAlive : AfterResponse::kClose;
      case BodyEnd::kDrop: return AfterResponse::kDrop;
      case BodyEnd::kStall: WaitReleased(std::nullopt); return AfterResponse::kDrop;
    }
    return AfterResponse::kDrop;
  }

  // The order matters: set the flag, wake the waiters, join the accept thread so no connection can
  // be added, then shut the sockets down and join their threads.
  void Stop() {
    {
      std::lock_guard lk(mu);
      // Does nothing before a start, and makes a second call harmless, as when a test stops the
      // service and the destructor does so again.
      if (!started || stopping) return;
      stopping = true;
    }
    release_cv.notify_all();
    req_cv.notify_all();
    if (wake_write_fd >= 0) {
      // An eventfd takes writes of exactly 8 bytes; for the pipe the size does not matter.
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_write_fd, &one, sizeof one);
    }
    if (accept_thread.joinable()) accept_thread.join();
    std::list<std::unique_ptr<Conn>> all;
    {
      // Unblocks reads, writes and TLS handshakes in progress on every connection.
      std::lock_guard lk(mu);
      for (auto& c : conns) {
        // Shut down but not closed: the descriptor stays with its thread, which fails out of its
        // call and closes it in Finish.
        if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
      }
      // Moved out so the joins below run without mu, which the ending threads still need in
      // Finish.
      all.swap(conns);
    }
    for (auto& c : all) c->thread.join();
    if (listen_fd >= 0) ::close(listen_fd);
    CloseWake();
    listen_fd = -1;
  }

  void CloseWake() {
    // With an eventfd both names hold one descriptor, which must be closed once.
    if (wake_write_fd >= 0 && wake_write_fd != wake_fd) ::close(wake_write_fd);
    if (wake_fd >= 0) ::close(wake_fd);
    wake_fd = wake_write_fd = -1;
  }
};

FakeMessagesService::FakeMessagesService() : impl_(std::make_unique<Impl>()) {}

FakeMessagesService::~FakeMessagesService() { Stop(); }

Error FakeMessagesService::StartHttp(std::uint16_t port) { return impl_->Listen(port); }

Error FakeMessagesService::StartHttps(const TestCerts& certs, std::uint16_t port) {
  return StartHttps(certs.server_cert, certs.server_key, port);
}

Error FakeMessagesService::StartHttps(const std::filesystem::path& cert_chain_pem,
                                      const std::filesystem::path& key_pem, std::uint16_t port) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return Errorf("TLS context: {}", OpensslErrors());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_chain_pem.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_pem.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    Error e = Errorf("load {} / {}: {}", cert_chain_pem.string(), key_pem.string(), OpensslErrors());
    SSL_CTX_free(ctx);
    return e;
  }
  SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, nullptr);
  {
    // Until the context is stored it belongs to this function, which frees it on failure;
    // afterwards ~Impl does. It must be in place before Listen, because connection threads take a
    // set context to mean TLS.
    std::lock_guard lk(impl_->mu);
    if (impl_->started) {
      SSL_CTX_free(ctx);
      return Errorf("fake service already started");
    }
    impl_->ctx = ctx;
  }
  return impl_->Listen(port);
}

void FakeMessagesService::Stop() { impl_->Stop(); }

// Meaningful once a start has succeeded, since the port is 0 until then.
std::string FakeMessagesService::BaseURL() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->ctx != nullptr ? "https" : "http", impl_->port);
}

std::uint16_t FakeMessagesService::Port() const { return impl_->port; }

void FakeMessagesService::Enqueue(ScriptedResponse response) {
  std::lock_guard lk(impl_->mu);
  impl_->queue.push_back(std::move(response));
}

void FakeMessagesService::SetDefault(ScriptedResponse response) {
  // Built before taking the lock, so connection threads do not wait for the allocation.
  auto r = std::make_shared<const ScriptedResponse>(std::move(response));
  std::lock_guard lk(impl_->mu);
  impl_->fallback = std::move(r);
}

void FakeMessagesService::SetHandler(Handler handler) {
  std::lock_guard lk(impl_->mu);
  // A request whose Pick has already copied the previous handler still runs that one.
  impl_->handler = std::move(handler);
}

void FakeMessagesService::SetRecordRequests(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->record = on;
}

std::vector<RecordedRequest> FakeMessagesService::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

std::size_t FakeMessagesService::RequestCount() const {
  std::lock_guard lk(impl_->mu);
  return impl_->request_count;
}

bool FakeMessagesService::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  // Stop also ends the wait, so a test does not sit out its timeout on a stopped service; the
  // result is still judged by the count.
  impl_->req_cv.wait_for(lk, timeout, [&] { return impl_->request_count >= n || impl_->stopping; });
  return impl_->request_count >= n;
}

void FakeMessagesService::ClearRequests() {
  std::lock_guard lk(impl_->mu);
  // Clears the log but not the count, so WaitForRequests goes on counting from the start of the
  // service.
  impl_->requests.clear();
}

std::uint64_t FakeMessagesService::AcceptedConnections() const { return impl_->accepted.load(); }

std::uint64_t FakeMessagesService::ResponsesCutByClient() const { return impl_->cut_by_client.load(); }

}  // namespace orvane::testkit
