// Cancellation contexts on std::stop_source: a done signal that children inherit.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <utility>

#include "sdk/support/error.h"

namespace orvane {

// A handle to a cancellation context; copies share one state. Safe to use from any thread.
class Context {
 public:
  // A context that is never done.
  static Context Background();

  // Whether the context is done (polls, never waits).
  bool Done() const { return token_.stop_requested(); }
  // "context canceled" once done, success before.
  Error Err() const { return Done() ? CanceledError() : Error(); }
  // The token that blocking waits (condition_variable_any, stop_callback) race against.
  std::stop_token Token() const { return token_; }
  // Blocks until the context is done or `timeout` passes; returns Done().
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  // Blocks until the context is done. Never returns for Background().
  void Wait() const;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  struct State;
  std::shared_ptr<State> state_;
  std::stop_token token_;
};

using CancelFunc = std::function<void()>;

// A child context that is done when `cancel` is called or the parent is done.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);

}  // namespace orvane
