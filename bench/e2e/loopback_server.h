// A lean HTTP/1.1 server on 127.0.0.1 for the timing scenarios: it stamps the moment a
// request body is complete and lets a responder write the answer at chosen moments
// (each event's send time can go into its text), which the general fake cannot.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvane::bench {

struct ServedRequest {
  std::string head;  // request line and headers
  std::string body;
  std::int64_t body_complete_ns = 0;  // CLOCK_MONOTONIC when the last body byte was read
  std::uint64_t connection = 0;       // 1-based accept order
};

class ResponseWriter {
 public:
  explicit ResponseWriter(int fd) : fd_(fd) {}
  // Sends every byte; false once the peer is gone.
  bool Write(std::string_view bytes);
  int fd() const { return fd_; }

 private:
  int fd_;
};

class LoopbackServer {
 public:
  // Runs on the connection's thread; must return within bounded time.
  using Responder = std::function<void(const ServedRequest&, ResponseWriter&)>;

  LoopbackServer() = default;
  ~LoopbackServer() { Stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool Start(Responder responder);
  void Stop();
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }
  std::uint64_t accepted() const { return accepted_.load(); }

 private:
  struct Conn {
    int fd;
    std::thread thread;
  };
  void AcceptLoop();
  void Serve(int fd, std::uint64_t index);

  Responder responder_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> accepted_{0};
  std::thread accept_thread_;
  std::mutex mu_;
  std::list<Conn> conns_;
};

// Many slow answers at once: every request gets the same answer, given as the bytes of
// each write, the first at once and each next one `gap` after the one before. One thread
// with epoll serves every connection (thousands of them, where a thread per connection
// would cost the bench more than the plugin), and each connection is closed after its
// answer. A write the socket cannot take at once waits for it, in order.
class PacedSseServer {
 public:
  PacedSseServer() = default;
  ~PacedSseServer() { Stop(); }
  PacedSseServer(const PacedSseServer&) = delete;
  PacedSseServer& operator=(const PacedSseServer&) = delete;

  bool Start(std::vector<std::string> writes, std::chrono::milliseconds gap);
  void Stop();
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint64_t accepted() const { return accepted_.load(); }
  // Connections whose whole answer went out.
  std::uint64_t answered() const { return answered_.load(); }
  // Connections the server held open at once, at most.
  std::uint64_t peak_open() const { return peak_open_.load(); }

 private:
  void Loop();

  std::vector<std::string> writes_;
  std::chrono::milliseconds gap_{0};
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> accepted_{0}, answered_{0}, peak_open_{0};
  std::thread thread_;
};

// "<hex>\r\n" + bytes + "\r\n".
void AppendChunk(std::string& out, std::string_view bytes);
// The head of a 200 text/event-stream answer with chunked coding.
std::string SseHead();

}  // namespace orvane::bench
