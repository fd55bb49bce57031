// Sources of values that a consumer takes one at a time:
//
//  - Source<T>: what a consumer takes from. Take blocks until the next value and
//    gives nullopt once at the end, and from then on. Dropping the last reference
//    gives up whatever is left. Its kinds: Chan<T> (chan.h), and these two:
//  - PullSource<T>: no queue and no producer thread: each Take runs a function on
//    the taking thread for the next value, so a pipeline of them hands values on
//    without any wake-up, and a consumer that stops taking stops the making.
//  - SerialSource<T, F>: a PullSource for one taker at a time, so it takes no lock
//    and calls its function directly.
//  - PushSource<T>: a Source that can also hand its values on by itself, each
//    where it is made, to a sink (an event loop's thread, in place of a taker's).
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "sdk/support/error.h"
#include "sdk/support/move_only_function.h"

namespace orvane {

template <class T>
class Source {
 public:
  virtual ~Source() = default;
  // Blocks until the next value; nullopt at the end.
  virtual std::optional<T> Take() = 0;
  // As Take, into `slot`, which holds whatever the last take left in it: true with
  // the value there, false (the slot emptied) at the end. The value is the one Take
  // gives; a source that builds its values in place may reuse the slot's storage.
  virtual bool TakeInto(std::optional<T>& slot) {
    slot = Take();
    return slot.has_value();
  }
};

template <class T>
using SourcePtr = std::shared_ptr<Source<T>>;

// PullSource<T> contract:
//  - Each Take runs the function on the taking thread; one taker at a time runs
//    it, the others wait for it. Its nullopt is the end, and the function is
//    released then (or with the source).
//  - The function bounds its own waits (with its own context); nothing here
//    watches a context, and there is nothing to put or close.
template <class T>
class PullSource final : public Source<T> {
 public:
  // Makes the next value; nullopt is the end.
  using Next = MoveOnlyFunction<std::optional<T>()>;

  explicit PullSource(Next next) : next_(std::move(next)) {}
  PullSource(const PullSource&) = delete;
  PullSource& operator=(const PullSource&) = delete;

  std::optional<T> Take() override {
    std::lock_guard lock(mu_);
    if (!next_) return std::nullopt;
    return takeNext();  // made where the caller gets it, never moved on the way
  }

  // Whether the end has been taken.
  bool Ended() const {
    std::lock_guard lock(mu_);
    return !next_;
  }

 private:
  // One named result, so the value is built in the caller's storage.
  std::optional<T> takeNext() {
    std::optional<T> v = next_();
    if (!v) next_ = nullptr;
    return v;
  }

  mutable std::mutex mu_;  // held while the function runs
  Next next_;
};

template <class T>
std::shared_ptr<PullSource<T>> MakePullSource(typename PullSource<T>::Next next) {
  return std::make_shared<PullSource<T>>(std::move(next));
}

// SerialSource<T, F> contract:
//  - As PullSource, except that one taker at a time takes from it: a consumer may
//    hand it on to another thread once it has stopped taking (ordered by what hands
//    it on, such as starting that thread), never share it. A pipeline stage owned by
//    one stream is taken that way, so a take costs no lock and no indirect call.
//  - F is called as `std::optional<T> F()`; its nullopt is the end, and it is
//    destroyed then (or with the source). An F that also has `bool Into(slot)`,
//    which makes the same value in a used slot (false at the end), serves TakeInto.
template <class T, class F>
class SerialSource final : public Source<T> {
 public:
  explicit SerialSource(F next) : next_(std::in_place, std::move(next)) {}
  SerialSource(const SerialSource&) = delete;
  SerialSource& operator=(const SerialSource&) = delete;

  std::optional<T> Take() override {
    if (!next_) return std::nullopt;
    return takeNext();  // made where the caller gets it, never moved on the way
  }

  bool TakeInto(std::optional<T>& slot) override {
    if constexpr (requires(F& f) {
                    { f.Into(slot) } -> std::same_as<bool>;
                  }) {
      if (next_ && next_->Into(slot)) return true;
      slot.reset();
      next_.reset();
      return false;
    } else {
      return Source<T>::TakeInto(slot);
    }
  }

  // Whether the end has been taken.
  bool Ended() const { return !next_; }

 private:
  // One named result, so the value is built in the caller's storage.
  std::optional<T> takeNext() {
    std::optional<T> v = (*next_)();
    if (!v) next_.reset();
    return v;
  }

  std::optional<F> next_;
};

template <class T, class F>
std::shared_ptr<SerialSource<T, F>> MakeSerialSource(F next) {
  return std::make_shared<SerialSource<T, F>>(std::move(next));
}

// PushSource<T> contract:
//  - Taken from like any Source, or, once, pushed instead: Push hands every value
//    to `sink` in order, on a thread of the source's own (never the caller's, so
//    Push returns at once), then calls `done` once, after the last, and nothing
//    after it. Nobody takes from a source that was pushed.
//  - A sink's error stops the pushing to it: the source goes on to its end (as
//    soon as it can: whoever sees the error cancels what it streams under) and
//    calls `done`.
//  - CanPush says whether Push works; a wrapper of another source says what that
//    one says.
template <class T>
class PushSource : public Source<T> {
 public:
  using Sink = MoveOnlyFunction<Error(T&)>;
  using Done = MoveOnlyFunction<void()>;
  virtual bool CanPush() const { return true; }
  virtual void Push(Sink sink, Done done) = 0;
};

}  // namespace orvane
