// Task threads: kept for the next task, bounded in number, ended when idle.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/support/thread.h"
#include "testing/emulator.h"
#include "testing/thread_stack.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// Long enough for any loaded machine; a wait that reaches it is a hang.
constexpr auto kHangGuard = 30s;

// Each test takes a stack size of its own, so threads that other tests parked are
// never handed its tasks.
constexpr std::size_t StackOfTest(std::size_t n) { return kTaskStackBytes + n * (std::size_t{64} << 10); }

bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool ThreadAlive(pid_t tid) { return std::filesystem::exists("/proc/self/task/" + std::to_string(tid)); }

struct Ran {
  pid_t tid;
  std::size_t stack;
};

// Runs one task on a thread of `stack` bytes and says where it ran.
Ran RunOne(std::size_t stack, std::function<void()> also = [] {}) {
  auto ran = std::make_shared<std::promise<Ran>>();
  std::future<Ran> got = ran->get_future();
  EXPECT_FALSE(StartDetached(stack, [ran, also = std::move(also)] {
    also();
    ran->set_value({::gettid(), testkit::CurrentStackBytes()});
  }));
  if (got.wait_for(kHangGuard) != std::future_status::ready) {
    ADD_FAILURE() << "the task never ran";
    return {};
  }
  return got.get();
}

// A thread whose task returned takes the next one, with its stack, and lets go of
// the last task's captures before it waits.
TEST(TaskThreads, NextTaskRunsOnTheParkedThread) {
  constexpr std::size_t kStack = StackOfTest(1);
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  const Ran first = RunOne(kStack, [held = std::move(held)] {});
  ASSERT_TRUE(Eventually([&] { return detail::ParkedTaskThreads(kStack) == 1; }));
  EXPECT_TRUE(watch.expired()) << "a parked thread still holds its last task";

  const Ran second = RunOne(kStack);
  EXPECT_EQ(second.tid, first.tid);
  EXPECT_EQ(second.stack, kStack);
  ASSERT_TRUE(Eventually([&] { return detail::ParkedTaskThreads(kStack) == 1; }));

  // Another stack size is another thread.
  const Ran other = RunOne(StackOfTest(2));
  EXPECT_NE(other.tid, first.tid);
  EXPECT_EQ(other.stack, StackOfTest(2));
}

// Tasks started together each run once, each on a thread of its own (every one
// waits for all to have started); of their threads no more than the bound park, the
// rest end, and the parked ones serve the next burst.
TEST(TaskThreads, ConcurrentTasksEachRunOnceAndAtMostTheBoundPark) {
  constexpr std::size_t kStack = StackOfTest(3);
  constexpr int kTasks = 64;
  std::vector<pid_t> parked_before;  // the threads of the round before that still live
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    struct Shared {
      std::mutex mu;
      std::condition_variable all_in;
      int started = 0, finished = 0;
      std::vector<int> runs = std::vector<int>(kTasks);
      std::vector<pid_t> tids = std::vector<pid_t>(kTasks);
    };
    auto s = std::make_shared<Shared>();
    for (int i = 0; i < kTasks; ++i) {
      ASSERT_FALSE(StartDetached(kStack, [s, i] {
        std::unique_lock lock(s->mu);
        ++s->runs[i];
        s->tids[i] = ::gettid();
        if (++s->started == kTasks) s->all_in.notify_all();
        (void)s->all_in.wait_for(lock, kHangGuard, [&] { return s->started == kTasks; });
        ++s->finished;
      }));
    }
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(s->mu);
      return s->finished == kTasks;
    })) << "tasks waited for each other: they shared a thread";
    std::lock_guard lock(s->mu);
    for (int i = 0; i < kTasks; ++i) EXPECT_EQ(s->runs[i], 1) << "task " << i;
    for (pid_t tid : parked_before) EXPECT_NE(std::find(s->tids.begin(), s->tids.end(), tid), s->tids.end()) << tid;
    // Settled once every thread of the burst has either parked or ended.
    auto alive = [&] {
      std::vector<pid_t> out;
      for (pid_t tid : s->tids)
        if (ThreadAlive(tid)) out.push_back(tid);
      return out;
    };
    ASSERT_TRUE(Eventually([&] { return alive().size() == detail::ParkedTaskThreads(kStack); }));
    parked_before = alive();
    EXPECT_EQ(parked_before.size(), kMaxParkedTaskThreads);
  }
}

// A parked thread that no task comes for ends after the idle time.
TEST(TaskThreads, ParkedThreadEndsWhenIdle) {
  constexpr std::size_t kStack = StackOfTest(4);
  struct RestoreIdle {
    ~RestoreIdle() { detail::SetParkedTaskThreadIdle(kParkedTaskThreadIdle); }
  } restore;
  detail::SetParkedTaskThreadIdle(20ms);
  const Ran ran = RunOne(kStack);
  EXPECT_TRUE(Eventually([&] { return !ThreadAlive(ran.tid); })) << "thread " << ran.tid << " stayed";
  EXPECT_EQ(detail::ParkedTaskThreads(kStack), 0u);
  // The next task gets a new thread.
  EXPECT_NE(RunOne(kStack).tid, ran.tid);
}

// A child of fork has none of its parent's parked threads: its task gets a new one.
TEST(TaskThreads, ForkedChildStartsItsOwnThread) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "TSan ends a child of a threaded process that starts a thread";
#endif
  if (testkit::kUnderEmulator) {
    GTEST_SKIP() << "qemu-user aborts a forked child of a threaded program that starts a thread "
                    "(its own assertion, cpu == current_cpu)";
  }
  constexpr std::size_t kStack = StackOfTest(5);
  (void)RunOne(kStack);
  ASSERT_TRUE(Eventually([&] { return detail::ParkedTaskThreads(kStack) == 1; }));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    const int out = fds[1];
    if (detail::ParkedTaskThreads(kStack) != 0) ::_exit(2);
    if (StartDetached(kStack, [out] { (void)!::write(out, "r", 1); })) ::_exit(3);
    ::pause();  // the task's byte ends the wait on the parent's side
    ::_exit(0);
  }
  ::close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kHangGuard).count()));
  char c = 0;
  const bool ran = ready == 1 && ::read(fds[0], &c, 1) == 1 && c == 'r';
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fds[0]);
  EXPECT_TRUE(ran) << "the child's task never ran; child status " << status;
}

// Under an address-space limit no thread with a large stack can start: the caller
// is told why and the task never runs. Run in a child, which the limit binds alone.
TEST(TaskThreads, NoThreadUnderAnAddressSpaceLimitSaysWhy) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtimes reserve terabytes of shadow address space, so no "
                  "address-space limit can be set";
#endif
  if (testkit::kUnderEmulator) {
    GTEST_SKIP() << "qemu-user places the program's thread stacks in its own reserved address "
                    "space, which the limit set in the child does not bind";
  }
  constexpr std::size_t kStack = std::size_t{256} << 20;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    long pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    if (pages <= 0) ::_exit(2);
    const rlim_t limit = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (rlim_t{64} << 20);
    const rlimit as{limit, limit};
    if (::setrlimit(RLIMIT_AS, &as) != 0) ::_exit(3);
    const int out = fds[1];
    Error err = StartDetached(kStack, [out] { (void)!::write(out, "ran", 3); });
    const std::string& said = err.Message();
    (void)!::write(out, said.data(), said.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(got, "Resource temporarily unavailable");
}

}  // namespace
}  // namespace orvane
