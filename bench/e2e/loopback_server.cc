// A lean HTTP/1.1 server on 127.0.0.1 for the timing scenarios.
#include "bench/e2e/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include "bench/e2e/child.h"

namespace orvane::bench {
namespace {

// Serves HTTP on a loopback port, with one accept thread and one thread per connection. Serve
// reads a request by its Content-Length, stamps its completion, calls the responder, and goes on
// with the next request on that connection. conns_ is guarded by mu_ and owns each socket and
// thread until Stop, which ends the threads before it closes their descriptors.
bool IEqualsPrefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(name[i])))
      return false;
  }
  return true;
}

// The value of header `name` ("name:" matched without case), trimmed; empty when absent.
std::string_view HeaderValue(std::string_view head, std::string_view name) {
  std::size_t pos = 0;
  while (pos < head.size()) {
    auto eol = head.find("\r\n", pos);
    if (eol == std::string_view::npos) eol = head.size();
    std::string_view line = head.substr(pos, eol - pos);
    // The colon must follow directly, so a longer header name that merely starts with this one
    // does not match.
    if (IEqualsPrefix(line, name) && line.size() > name.size() && line[name.size()] == ':') {
      std::string_view v = line.substr(name.size() + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      // A view into head, valid only while that string is unchanged. The first matching header
      // wins.
      return v;
    }
    pos = eol + 2;
  }
  return {};
}

}  // namespace

bool ResponseWriter::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished peer
    // into an error return instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The size is in hex, so 26 bytes give 1a. Empty bytes give "0\r\n\r\n", which is the chunk that
// ends the body, so pass them only to finish an answer.
void AppendChunk(std::string& out, std::string_view bytes) {
  char hex[32];
  int n = std::snprintf(hex, sizeof hex, "%zx\r\n", bytes.size());
  out.append(hex, static_cast<std::size_t>(n));
  out.append(bytes);
  out += "\r\n";
}

// The head announces no length, so the body after it must be written with AppendChunk and closed
// with an empty chunk.
std::string SseHead() {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
         "Transfer-Encoding: chunked\r\n\r\n";
}

bool LoopbackServer::Start(Responder responder) {
  // Stored before the accept thread starts, since the connection threads read it without a lock.
  responder_ = std::move(responder);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, and getsockname below fetches the number for
  // BaseURL.
  a.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  if (::listen(listen_fd_, 128) != 0) return false;
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void LoopbackServer::AcceptLoop() {
  while (!stopping_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, 50);  // short, so Stop() is noticed without a wakeup fd
    if (r <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Incremented before use, so the first connection gets 1.
    std::uint64_t index = ++accepted_;
    std::lock_guard lk(mu_);
    conns_.push_back(Conn{fd, {}});
    Conn& c = conns_.back();
    c.thread = std::thread([this, fd, index] { Serve(fd, index); });
  }
}

// Bytes received beyond one request stay in buf for the next, so have must always count exactly
// the valid ones. The descriptor is not closed here but in Stop, so its number cannot be reused
// while conns_ still lists it.
void LoopbackServer::Serve(int fd, std::uint64_t index) {
  std::string buf;
  std::size_t have = 0;
  buf.resize(1 << 20);
  auto more = [&]() -> bool {
    if (have == buf.size()) buf.resize(buf.size() * 2);
    ssize_t n;
    do {
      n = ::recv(fd, buf.data() + have, buf.size() - have, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
    return true;
  };
  while (!stopping_.load()) {
    std::size_t head_end;
    while ((head_end = std::string_view(buf.data(), have).find("\r\n\r\n")) == std::string_view::npos) {
      if (!more()) return;
    }
    ServedRequest req;
    req.connection = index;
    req.head.assign(buf.data(), head_end + 2);
    std::size_t body_len = 0;
    std::string_view cl = HeaderValue(req.head, "content-length");
    // Without a usable number body_len stays 0 and the request counts as having no body.
    std::from_chars(cl.data(), cl.data() + cl.size(), body_len);
    // A client that sent this header may hold back its body until it sees the reply, so the reply
    // must go out before the body is awaited.
    if (IEqualsPrefix(HeaderValue(req.head, "expect"), "100-continue")) {
      ResponseWriter(fd).Write("HTTP/1.1 100 Continue\r\n\r\n");
    }
    std::size_t need = head_end + 4 + body_len;
    if (buf.size() < need) buf.resize(need);
    while (have < need) {
      if (!more()) return;
    }
    // Taken before the body is copied, so the copy does not delay the stamp.
    req.body_complete_ns = MonoNs();
    req.body.assign(buf.data() + head_end + 4, body_len);
    bool close_after = IEqualsPrefix(HeaderValue(req.head, "connection"), "close");
    // Moves the start of a following request to the front: with 500 bytes held and 300 used, 200
    // remain.
    std::copy(buf.begin() + static_cast<std::ptrdiff_t>(need), buf.begin() + static_cast<std::ptrdiff_t>(have),
              buf.begin());
    have -= need;
    ResponseWriter w(fd);
    responder_(req, w);
    if (close_after) break;
  }
  ::shutdown(fd, SHUT_WR);
}

void LoopbackServer::Stop() {
  // Makes a second call harmless, which matters because the destructor calls Stop again.
  if (listen_fd_ < 0) return;
  stopping_.store(true);
  // Joined first, so no connection can be added after the list is taken below.
  if (accept_thread_.joinable()) accept_thread_.join();
  std::list<Conn> all;
  {
    std::lock_guard lk(mu_);
    // Wakes threads blocked in recv, which would otherwise keep the joins waiting.
    for (auto& c : conns_) ::shutdown(c.fd, SHUT_RDWR);
    all.swap(conns_);
  }
  for (auto& c : all) {
    // Joining before the close keeps a thread from using a descriptor number that has already been
    // given to something else. The join waits for a running responder to return.
    if (c.thread.joinable()) c.thread.join();
    ::close(c.fd);
  }
  ::close(listen_fd_);
  listen_fd_ = -1;
}

}  // namespace orvane::bench
