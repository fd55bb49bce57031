// Detached task threads with a bounded stack, kept for the next task when they end.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "sdk/support/error.h"

namespace orvane {

// The stack of a task thread (a request's handler, a stream's drain). Not the process
// default, the soft RLIMIT_STACK (usually 8 MiB): a thousand streams would reserve
// 8 GB of address space for stacks alone, and under an address-space limit their
// threads could not start. Nothing on a task's path recurses once per nesting level
// (the reader, the canonical decoder, the translation and the request encoder walk
// nested values with stacks of their own on the heap), so the deepest request the
// reader takes, 10,000 levels, needs no more than a shallow one:
// Faults.DeepestRequestFitsTheHandlerStack runs it on this size, under ASan at -O0
// too. Sanitizers make every frame several times larger, so their stacks are too.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kStackScale = 3;
#else
inline constexpr std::size_t kStackScale = 1;
#endif
inline constexpr std::size_t kTaskStackBytes = kStackScale * (std::size_t{512} << 10);

// How many task threads of one stack size wait for a next task once theirs returned,
// and for how long.
// Starting a thread per request cost a clone and its set-up on every stream; a
// parked one takes the next task instead. Beyond the bound a finished thread ends,
// and a parked one ends after the idle time, so a burst's threads do not stay.
inline constexpr std::size_t kMaxParkedTaskThreads = 16;
inline constexpr std::chrono::milliseconds kParkedTaskThreadIdle{10'000};

// Runs `fn` on a detached thread with a stack of `stack_bytes`: a parked thread of
// that stack size when there is one, else a new one. When no thread can be had (no
// memory, a thread or address-space limit) it says why, and `fn` is not run.
// Parked threads never hold up process exit, and a reused thread keeps what its
// earlier tasks left in its ThreadCache objects.
[[nodiscard]] Error StartDetached(std::size_t stack_bytes, std::function<void()> fn);

namespace detail {
// Threads now parked with a stack of `stack_bytes`.
std::size_t ParkedTaskThreads(std::size_t stack_bytes);
// Sets how long a thread parks from now on; the tests shorten it.
void SetParkedTaskThreadIdle(std::chrono::milliseconds idle);
}  // namespace detail

}  // namespace orvane
