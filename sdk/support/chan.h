// Chan<T>: a bounded first-in first-out queue between a producer thread and its
// consumers, for values made on a thread of their own; a Source (source.h).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "sdk/support/context.h"
#include "sdk/support/source.h"

namespace orvane {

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

}  // namespace orvane
