// Cancellation contexts: a child stops when its parent does, through a stop_callback.
#include "sdk/support/context.h"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace orvane {

namespace {
struct Propagate {
  std::stop_source target;
  void operator()() noexcept { target.request_stop(); }
};
}  // namespace

struct Context::State {
  std::stop_source source;
  std::optional<std::stop_callback<Propagate>> link;  // parent -> this
  std::shared_ptr<State> parent;                      // keeps the parent's source alive
};

Context Context::Background() {
  Context c;  // no state: a token on which stop is never possible
  return c;
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return cv.wait_for(lock, token_, timeout, [] { return false; }) || Done();
}

void Context::Wait() const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, token_, [] { return false; });
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto st = std::make_shared<Context::State>();
  st->parent = parent.state_;
  st->link.emplace(parent.token_, Propagate{st->source});
  Context c;
  c.token_ = st->source.get_token();
  c.state_ = st;
  std::stop_source src = st->source;
  return {std::move(c), [src]() mutable { src.request_stop(); }};
}

}  // namespace orvane
