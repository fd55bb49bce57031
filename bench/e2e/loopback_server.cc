// A lean HTTP/1.1 server on 127.0.0.1 for the timing scenarios.
#include "bench/e2e/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <deque>
#include <unordered_map>

#include "bench/e2e/child.h"

namespace orvane::bench {
namespace {

// Two HTTP servers on loopback sockets answer requests with prepared bytes. LoopbackServer gives
// each connection a blocking thread, which reads a request, hands it to the responder and keeps
// the connection for the next one. PacedSseServer drives all its connections from one epoll
// thread, answers one request on each and spaces the writes by a fixed gap. Both find the end of
// the head at the blank line and size the body by Content-Length. Their Stop() sets a flag and
// joins the threads before it closes the descriptors those threads use.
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
    // The colon must follow the name directly, so "content" does not match "Content-Length: 5".
    if (IEqualsPrefix(line, name) && line.size() > name.size() && line[name.size()] == ':') {
      std::string_view v = line.substr(name.size() + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      return v;
    }
    pos = eol + 2;
  }
  return {};
}

// A listening socket on 127.0.0.1 at a port the kernel picks (stored in `port`), or -1
// (the descriptor is not kept when a step fails).
int ListenLoopback(int extra_flags, int backlog, std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | extra_flags, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // sin_port stays 0, which asks the kernel for a free port; getsockname then writes the chosen
  // one into `a`.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

bool ResponseWriter::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The size goes out in hex: 26 bytes start with "1a\r\n". Empty `bytes` give "0\r\n\r\n", the
// chunk that ends the body.
void AppendChunk(std::string& out, std::string_view bytes) {
  char hex[32];
  int n = std::snprintf(hex, sizeof hex, "%zx\r\n", bytes.size());
  out.append(hex, static_cast<std::size_t>(n));
  out.append(bytes);
  out += "\r\n";
}

// The head announces a chunked body, so what follows must be framed with AppendChunk and closed by
// an empty chunk.
std::string SseHead() {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
         "Transfer-Encoding: chunked\r\n\r\n";
}

bool LoopbackServer::Start(Responder responder) {
  // Set before the thread starts. Connection threads share it, so the responder must bear
  // concurrent calls.
  responder_ = std::move(responder);
  listen_fd_ = ListenLoopback(0, 128, port_);
  if (listen_fd_ < 0) return false;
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
    std::uint64_t index = ++accepted_;
    std::lock_guard lk(mu_);
    // The entry and its descriptor stay until Stop(), even after Serve returns, so the number
    // cannot be reused while Stop() may still shut it down.
    conns_.push_back(Conn{fd, {}});
    Conn& c = conns_.back();
    c.thread = std::thread([this, fd, index] { Serve(fd, index); });
  }
}

void LoopbackServer::Serve(int fd, std::uint64_t index) {
  std::string buf;
  std::size_t have = 0;
  buf.resize(1 << 20);
  // `have` counts the valid bytes, buf.size() is only the room. A full buffer doubles, from 1 MiB
  // to 2 MiB at first.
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
    // Bytes left from the previous request are searched before anything is read.
    while ((head_end = std::string_view(buf.data(), have).find("\r\n\r\n")) == std::string_view::npos) {
      if (!more()) return;
    }
    ServedRequest req;
    req.connection = index;
    // A copy, because buf may be reallocated while the body arrives. The +2 keeps the last header
    // line's "\r\n".
    req.head.assign(buf.data(), head_end + 2);
    std::size_t body_len = 0;
    std::string_view cl = HeaderValue(req.head, "content-length");
    // With no Content-Length the parse fails and leaves body_len at 0, a request without a body.
    std::from_chars(cl.data(), cl.data() + cl.size(), body_len);
    // Such a client may hold its body back until it sees this interim answer.
    if (IEqualsPrefix(HeaderValue(req.head, "expect"), "100-continue")) {
      ResponseWriter(fd).Write("HTTP/1.1 100 Continue\r\n\r\n");
    }
    std::size_t need = head_end + 4 + body_len;
    if (buf.size() < need) buf.resize(need);
    while (have < need) {
      if (!more()) return;
    }
    // Stamped before the body is copied, so the copy does not delay the recorded time.
    req.body_complete_ns = MonoNs();
    req.body.assign(buf.data() + head_end + 4, body_len);
    bool close_after = IEqualsPrefix(HeaderValue(req.head, "connection"), "close");
    // Moves the start of a following request to the front. With head_end 100 and a 50-byte body,
    // need is 154; if have is 200, 46 bytes move and have becomes 46.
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
  if (listen_fd_ < 0) return;
  stopping_.store(true);
  // Once the accept thread has ended, no connection can be added behind the list taken below.
  if (accept_thread_.joinable()) accept_thread_.join();
  std::list<Conn> all;
  {
    std::lock_guard lk(mu_);
    // Wakes threads blocked in recv or send; without it the joins could wait on an idle client
    // forever.
    for (auto& c : conns_) ::shutdown(c.fd, SHUT_RDWR);
    all.swap(conns_);
  }
  for (auto& c : all) {
    if (c.thread.joinable()) c.thread.join();
    ::close(c.fd);
  }
  ::close(listen_fd_);
  listen_fd_ = -1;
}

// `writes` needs at least one entry, since the first step takes writes_[0] unchecked.
bool PacedSseServer::Start(std::vector<std::string> writes, std::chrono::milliseconds gap) {
  writes_ = std::move(writes);
  gap_ = gap;
  // Thousands of connects arrive at once; the kernel caps the backlog at somaxconn.
  listen_fd_ = ListenLoopback(SOCK_NONBLOCK, 8192, port_);
  if (listen_fd_ < 0) return false;
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // A failure from here on leaves listen_fd_ set, so Stop() still closes what was opened.
  if (epoll_fd_ < 0 || wake_fd_ < 0) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listen_fd_;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev) != 0) return false;
  ev.data.fd = wake_fd_;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) return false;
  thread_ = std::thread([this] { Loop(); });
  return true;
}

void PacedSseServer::Loop() {
  using SteadyClock = std::chrono::steady_clock;
  struct Conn {
    std::string in;
    std::string out;      // bytes the socket did not take yet
    std::size_t next = 0;  // the next of writes_ to send
    bool answering = false;
    bool want_out = false;
    std::uint64_t serial = 0;  // tells a reused descriptor's new connection from the old
  };
  std::unordered_map<int, Conn> conns;
  // Due times only grow in the order they are pushed: each is now + gap.
  struct Due {
    SteadyClock::time_point at;
    int fd;
    std::uint64_t serial;
  };
  std::deque<Due> due;
  // Erasing destroys the Conn, so no reference to it may be used after this call.
  auto close_conn = [&](int fd) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    conns.erase(fd);
  };
  // Sends what is pending; false when the peer is gone (the connection is then closed).
  auto flush = [&](int fd, Conn& c) {
    while (!c.out.empty()) {
      ssize_t n = ::send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      // The socket is full: the rest stays in `out` until EPOLLOUT reports room.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        close_conn(fd);
        return false;
      }
      c.out.erase(0, static_cast<std::size_t>(n));
    }
    const bool want = !c.out.empty();
    // EPOLLOUT is asked for only while bytes are pending; a writable socket would otherwise wake
    // every epoll_wait.
    if (want != c.want_out) {
      epoll_event ev{};
      ev.events = EPOLLIN | (want ? EPOLLOUT : 0u);
      ev.data.fd = fd;
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev);
      c.want_out = want;
    }
    // The answer counts only when the last write has left `out` completely; closing then ends the
    // connection.
    if (c.out.empty() && c.next == writes_.size()) {
      ++answered_;
      close_conn(fd);
      return false;
    }
    return true;
  };
  // Queues the connection's next write and, unless it was the last, the one after it.
  auto step = [&](int fd, Conn& c) {
    c.out += writes_[c.next++];
    // Pushed before flush, which may destroy `c`. If it does, the entry left behind finds no
    // connection with its serial and is dropped. The gap runs from queuing, not from when the
    // socket took the bytes: with 10 ms, three writes are queued at about 0, 10 and 20 ms.
    if (c.next < writes_.size()) due.push_back(Due{SteadyClock::now() + gap_, fd, c.serial});
    flush(fd, c);
  };
  std::vector<epoll_event> events(1024);
  while (!stopping_.load()) {
    int timeout = 50;
    if (!due.empty()) {
      // Rounded up, because 0.4 ms cut to 0 would make the loop spin until the write is due. An
      // overdue entry gives a negative value, clamped to 0.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(due.front().at - SteadyClock::now()).count();
      timeout = static_cast<int>(std::clamp<std::int64_t>(left, 0, 50));
    }
    int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), timeout);
    for (int k = 0; k < n; ++k) {
      const int fd = events[static_cast<std::size_t>(k)].data.fd;
      const std::uint32_t what = events[static_cast<std::size_t>(k)].events;
      // The event is not drained; it only ends the wait so that the loop condition sees stopping_.
      if (fd == wake_fd_) continue;
      if (fd == listen_fd_) {
        // Takes every waiting connection in one go, until accept4 fails, normally because the
        // queue is empty.
        for (;;) {
          int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (c < 0) break;
          int one = 1;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.fd = c;
          ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, c, &ev);
          Conn& fresh = conns[c];
          fresh = Conn{};
          fresh.serial = ++accepted_;
          if (conns.size() > peak_open_.load()) peak_open_.store(conns.size());
        }
        continue;
      }
      auto it = conns.find(fd);
      if (it == conns.end()) continue;
      Conn& c = it->second;
      if (what & EPOLLOUT) {
        // After false the Conn is gone, so its read event must be skipped too.
        if (!flush(fd, c)) continue;
      }
      if (what & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        char buf[16 << 10];
        // Read even while answering: this notices a peer that closed and clears the input that
        // would keep the event raised.
        ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
          close_conn(fd);
          continue;
        }
        if (got < 0 || c.answering) continue;  // nothing is read past the one request
        c.in.append(buf, static_cast<std::size_t>(got));
        std::size_t head_end = c.in.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        std::size_t body_len = 0;
        std::string_view cl = HeaderValue(std::string_view(c.in).substr(0, head_end + 2), "content-length");
        std::from_chars(cl.data(), cl.data() + cl.size(), body_len);
        // A request may come in pieces: with head_end 100 and a length of 50, nothing is sent
        // before 154 bytes are in.
        if (c.in.size() < head_end + 4 + body_len) continue;
        c.answering = true;
        c.in.clear();
        step(fd, c);
      }
    }
    const auto now = SteadyClock::now();
    while (!due.empty() && due.front().at <= now) {
      // Copied, because pop_front destroys the entry and step may push a new one.
      const Due d = due.front();
      due.pop_front();
      auto it = conns.find(d.fd);
      if (it != conns.end() && it->second.serial == d.serial) step(d.fd, it->second);
    }
  }
  // Answers cut off by Stop() are closed here and not added to answered_.
  for (auto& [fd, c] : conns) ::close(fd);
}

void PacedSseServer::Stop() {
  if (listen_fd_ < 0) return;
  stopping_.store(true);
  // Ends a running epoll_wait at once instead of after up to 50 ms.
  std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(epoll_fd_);
  ::close(wake_fd_);
  listen_fd_ = -1;
}

}  // namespace orvane::bench
