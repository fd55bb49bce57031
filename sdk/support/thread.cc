// Detached task threads with a bounded stack, kept for the next task when they end.
#include "sdk/support/thread.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

namespace orvane {

namespace {

// One task thread; the thread owns it and deletes it when it ends.
struct Worker {
  Worker(std::size_t stack, std::function<void()> first) : stack_bytes(stack), task(std::move(first)) {}

  const std::size_t stack_bytes;
  std::function<void()> task;
  bool handed = false;  // a task was handed to it while it was parked
  std::condition_variable wake;
};

struct Pool {
  std::mutex mu;
  std::vector<Worker*> parked;  // the most recently parked last
  std::chrono::milliseconds idle = kParkedTaskThreadIdle;
};

// Never destroyed: a parked thread may still wait on it while static objects are
// destroyed at exit.
Pool& pool() {
  static Pool* const p = [] {
    auto* made = new Pool;
    made->parked.reserve(kMaxParkedTaskThreads);
    // A child of fork has none of the parent's other threads, so its parked ones are
    // not there to take a task. The lock is held over the fork, so the child's is free.
    (void)pthread_atfork([] { pool().mu.lock(); }, [] { pool().mu.unlock(); },
                         [] {
                           pool().parked.clear();
                           pool().mu.unlock();
                         });
    return made;
  }();
  return *p;
}

std::size_t parkedOfSize(const Pool& p, std::size_t stack_bytes) {
  return static_cast<std::size_t>(
      std::count_if(p.parked.begin(), p.parked.end(), [&](const Worker* w) { return w->stack_bytes == stack_bytes; }));
}

void* runWorker(void* arg) {
  std::unique_ptr<Worker> w(static_cast<Worker*>(arg));
  Pool& p = pool();
  for (;;) {
    w->task();
    // The task's captures (a connection, a stream) go now, not when the next task comes.
    w->task = nullptr;
    std::unique_lock lock(p.mu);
    if (parkedOfSize(p, w->stack_bytes) >= kMaxParkedTaskThreads) return nullptr;
    try {
      p.parked.push_back(w.get());
    } catch (const std::bad_alloc&) {
      return nullptr;  // no room to park: it ends, as beyond the bound
    }
    if (!w->wake.wait_for(lock, p.idle, [&] { return w->handed; })) {
      // Not taken within the idle time: it leaves the pool and ends.
      p.parked.erase(std::find(p.parked.begin(), p.parked.end(), w.get()));
      return nullptr;
    }
    w->handed = false;
  }
}

}  // namespace

Error StartDetached(std::size_t stack_bytes, std::function<void()> fn) {
  Pool* pool_made = nullptr;
  try {
    pool_made = &pool();
  } catch (const std::bad_alloc&) {
    return Error("out of memory");  // no memory for the pool itself; the next call tries again
  }
  Pool& p = *pool_made;
  {
    std::lock_guard lock(p.mu);
    // The most recently parked first: its stack and caches are the likeliest warm.
    auto it = std::find_if(p.parked.rbegin(), p.parked.rend(),
                           [&](const Worker* w) { return w->stack_bytes == stack_bytes; });
    if (it != p.parked.rend()) {
      Worker* w = *it;
      p.parked.erase(std::next(it).base());
      w->task = std::move(fn);
      w->handed = true;
      w->wake.notify_one();
      return {};
    }
  }
  Worker* w = nullptr;
  try {
    w = new Worker(stack_bytes, std::move(fn));
  } catch (const std::bad_alloc&) {
    return Error("out of memory");
  }
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    rc = pthread_attr_setstacksize(&attr, stack_bytes);
    if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    if (rc == 0) rc = pthread_create(&t, &attr, &runWorker, w);
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    delete w;
    return Error(std::error_code(rc, std::generic_category()).message());
  }
  return {};
}

namespace detail {

std::size_t ParkedTaskThreads(std::size_t stack_bytes) {
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  return parkedOfSize(p, stack_bytes);
}

void SetParkedTaskThreadIdle(std::chrono::milliseconds idle) {
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  p.idle = idle;
}

}  // namespace detail

}  // namespace orvane
