// Sources of values that a consumer takes one at a time:
//
//  - Source<T>: what a consumer takes from. Take blocks until the next value and
//    gives nullopt once at the end, and from then on. Dropping the last reference
//    gives up whatever is left. Its two kinds:
//  - Chan<T>: a bounded first-in first-out queue between a producer thread and its
//    consumers, for values made on a thread of their own.
//  - PullSource<T>: no queue and no producer thread: each Take runs a function on
//    the taking thread for the next value, so a pipeline of them hands values on
//    without any wake-up, and a consumer that stops taking stops the making.
//  - SerialSource<T, F>: a PullSource for one taker at a time, so it takes no lock
//    and calls its function directly.
#pragma once

#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "sdk/support/context.h"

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

// Chan<T> contract:
//  - One producer puts and, when it is done, closes. Put after Close is a bug and
//    is refused (returns false); the value is dropped.
//  - Take blocks while the queue is empty and open; on a closed, empty queue it
//    reports the end (std::nullopt). Values put before Close are still taken.
//  - The context variants race the wait against a Context: when the context is done
//    first they give up at once (Put drops its value). When both are possible, the
//    queue operation wins.
//  - All operations are safe from any thread. Wake-ups are only signalled when
//    someone waits, and a putter blocked on a full queue is woken once half of it
//    has room again, not for every value taken.
template <class T>
class Chan final : public Source<T> {
 public:
  explicit Chan(std::size_t capacity) : ring_(capacity ? capacity : 1) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  std::size_t Capacity() const { return ring_.size(); }

  // Blocks while full. False when the queue is closed.
  bool Put(T v) { return PutImpl(std::move(v), nullptr); }

  // Blocks while full, raced against `ctx`. False when ctx was done first (or closed).
  bool Put(const Context& ctx, T v) { return PutImpl(std::move(v), &ctx); }

  // Puts without waiting; moves from `v` only on success.
  bool TryPut(T& v) {
    std::unique_lock lock(mu_);
    if (closed_ || size_ == ring_.size()) return false;
    PushLocked(std::move(v), lock);
    return true;
  }

  // Closes the queue; waiting takers see the end once it is drained.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  // Blocks until a value arrives; nullopt at the end of a closed queue.
  std::optional<T> Take() override { return TakeImpl(nullptr); }

  // As Take, raced against `ctx`; nullopt also when ctx was done first, which
  // Drained() tells apart from the end.
  std::optional<T> Take(const Context& ctx) { return TakeImpl(&ctx); }

  // Takes without waiting; nullopt when empty.
  std::optional<T> TryTake() {
    std::unique_lock lock(mu_);
    if (size_ == 0) return std::nullopt;
    return PopLocked(lock);
  }

  // Whether the queue is closed and drained.
  bool Drained() const {
    std::lock_guard lock(mu_);
    return closed_ && size_ == 0;
  }

 private:
  bool PutImpl(T v, const Context* ctx) {
    std::unique_lock lock(mu_);
    if (size_ == ring_.size() && !closed_) {
      ++put_waiters_;
      if (ctx) {
        not_full_.wait(lock, ctx->Token(), [&] { return closed_ || size_ < ring_.size(); });
      } else {
        not_full_.wait(lock, [&] { return closed_ || size_ < ring_.size(); });
      }
      --put_waiters_;
    }
    if (closed_ || size_ == ring_.size()) return false;
    PushLocked(std::move(v), lock);
    return true;
  }

  std::optional<T> TakeImpl(const Context* ctx) {
    std::unique_lock lock(mu_);
    if (size_ == 0 && !closed_) {
      ++take_waiters_;
      if (ctx) {
        not_empty_.wait(lock, ctx->Token(), [&] { return closed_ || size_ > 0; });
      } else {
        not_empty_.wait(lock, [&] { return closed_ || size_ > 0; });
      }
      --take_waiters_;
    }
    if (size_ == 0) return std::nullopt;
    return PopLocked(lock);
  }

  void PushLocked(T&& v, std::unique_lock<std::mutex>&) {
    ring_[(head_ + size_) % ring_.size()].emplace(std::move(v));
    ++size_;
    if (take_waiters_) not_empty_.notify_one();
  }

  std::optional<T> PopLocked(std::unique_lock<std::mutex>&) {
    std::optional<T> out = std::move(ring_[head_]);
    ring_[head_].reset();
    head_ = (head_ + 1) % ring_.size();
    --size_;
    if (put_waiters_ && size_ <= ring_.size() / 2) not_full_.notify_all();
    return out;
  }

  mutable std::mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::vector<std::optional<T>> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  int take_waiters_ = 0;
  int put_waiters_ = 0;
  bool closed_ = false;
};

template <class T>
using ChanPtr = std::shared_ptr<Chan<T>>;

template <class T>
ChanPtr<T> MakeChan(std::size_t capacity) {
  return std::make_shared<Chan<T>>(capacity);
}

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
  using Next = std::move_only_function<std::optional<T>()>;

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

}  // namespace orvane
