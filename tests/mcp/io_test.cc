// The buffered reader under the frame codec: delimiter reads across refills and
// exact reads at the end of input.
#include "sdk/support/io.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/mcp/pipe_peer.h"

// Counts the calls of poll(2) while `counting_polls` is set, then polls: how many
// times the waiting writers were woken.
namespace {
std::atomic<bool> counting_polls{false};
std::atomic<int> polls{0};
}  // namespace
extern "C" int poll(pollfd* fds, nfds_t n, int timeout) {
  if (counting_polls.load()) polls.fetch_add(1);
  using Poll = int (*)(pollfd*, nfds_t, int);
  static const auto next = reinterpret_cast<Poll>(dlsym(RTLD_NEXT, "poll"));
  return next(fds, n, timeout);
}

namespace orvane {
namespace {

using testing::StringReader;

constexpr auto kHangGuard = std::chrono::seconds(30);

// Waits until thread `tid` of this process sleeps (in poll, or on a lock): a thread
// that started a read or write and now waits for the descriptor. False only when it
// never does within the guard, which means it did not wait at all.
bool WaitUntilAsleep(pid_t tid) {
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    if (!in) return false;  // it ended without waiting
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Writes to a non-blocking descriptor until it is full.
void FillUntilFull(int fd, std::string* written) {
  const std::string block(PIPE_BUF, 'f');
  for (;;) {
    ssize_t n = ::write(fd, block.data(), block.size());
    if (n < 0) {
      ASSERT_EQ(errno, EAGAIN);
      return;
    }
    written->append(block, 0, static_cast<std::size_t>(n));
  }
}

TEST(BufReader, SlicesAcrossRefillsAndAFullBuffer) {
  // 16 bytes is the smallest buffer; lines of 5, 20 (longer than it) and 3 bytes.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, SIZE_MAX}) {
    SCOPED_TRACE(chunk);
    StringReader src("abcd\n" + std::string(19, 'x') + "\nyz\ntail", chunk);
    BufReader br(src, 16);
    std::vector<std::string> got;
    for (;;) {
      BufReader::Slice s = br.ReadSlice('\n');
      std::string item(s.data);
      if (s.full) item += "|full";
      if (s.err) item += "|" + s.err.Message();
      got.push_back(item);
      if (s.err) break;
    }
    EXPECT_EQ(got, (std::vector<std::string>{"abcd\n", std::string(16, 'x') + "|full", "xxx\n", "yz\n", "tail|EOF"}));
  }
}

TEST(BufReader, ReadFullAtTheEndOfInput) {
  struct Case {
    std::string input;
    std::size_t want;
    std::string err;
  };
  const Case cases[] = {
      {"", 4, "EOF"},
      {"ab", 4, "unexpected EOF"},
      {"abcd", 4, ""},
      {std::string(10000, 'q'), 10000, ""},  // larger than the buffer: read past it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.size());
    StringReader src(c.input, 3000);
    BufReader br(src);
    std::string dst(c.want, '\0');
    Error err = br.ReadFull(dst.data(), dst.size());
    EXPECT_EQ(err.Message(), c.err);
    if (err.ok()) {
      EXPECT_EQ(dst, c.input);
    }
  }
}

TEST(BufReader, MixesSlicesAndExactReadsOverAPipe) {
  Pipe p;
  ASSERT_TRUE(p.error().ok());
  ASSERT_TRUE(p.writer().WriteV("head\nbody-bytes", "|more").err.ok());
  p.CloseWriter();
  BufReader br(p.reader());
  EXPECT_EQ(br.ReadSlice('\n').data, "head\n");
  std::string body(10, '\0');
  ASSERT_TRUE(br.ReadFull(body.data(), body.size()).ok());
  EXPECT_EQ(body, "body-bytes");
  BufReader::Slice rest = br.ReadSlice('\n');
  EXPECT_EQ(rest.data, "|more");
  EXPECT_EQ(rest.err.Kind(), ErrorKind::kEOF);
}

// Descriptors handed over with O_NONBLOCK report EAGAIN where blocking ones wait:
// the reader waits for bytes, and gathered writes of every size, small ones that a
// pipe keeps whole and large ones that go in parts, all arrive whole and in order
// at a peer that reads slowly; so do writes whose two parts lie side by side in one
// buffer, which go out as one.
TEST(FdStreams, NonBlockingDescriptorsWaitInsteadOfFailing) {
  Pipe p;
  ASSERT_TRUE(p.error().ok());
  for (int fd : {p.reader().fd(), p.writer().fd()}) ASSERT_EQ(::fcntl(fd, F_SETFL, O_NONBLOCK), 0);

  // The reader starts on the empty pipe, and the byte comes only once it waits.
  {
    std::atomic<pid_t> tid{0};
    std::string first;
    std::thread reader([&] {
      tid = ::gettid();
      char c;
      auto n = p.reader().Read(&c, 1);
      EXPECT_TRUE(n.has_value()) << n.error().Message();
      if (n) first.assign(&c, 1);
    });
    while (tid.load() == 0) std::this_thread::yield();
    EXPECT_TRUE(WaitUntilAsleep(tid.load()));
    ASSERT_EQ(::write(p.writer().fd(), "x", 1), 1);
    reader.join();
    EXPECT_EQ(first, "x");
  }

  struct Parts {
    std::string head, body;
    std::string joint;  // head and body in one buffer, for every other write
  };
  // The writer starts on the full pipe.
  std::string want;
  ASSERT_NO_FATAL_FAILURE(FillUntilFull(p.writer().fd(), &want));
  std::vector<Parts> writes;
  for (int i = 0; i < 40; ++i) {
    std::string head = "#" + std::to_string(i) + ":";
    std::string body(i % 3 == 0 ? 200000 : 100 + i, static_cast<char>('a' + i % 26));
    want += head + body;
    std::string joint = i % 2 == 0 ? head + body : "";
    writes.push_back({std::move(head), std::move(body), std::move(joint)});
  }
  std::atomic<pid_t> writer_tid{0};
  std::thread writer([&] {
    writer_tid = ::gettid();
    for (const Parts& w : writes) {
      std::string_view a = w.head, b = w.body;
      if (!w.joint.empty()) {
        a = std::string_view(w.joint).substr(0, w.head.size());
        b = std::string_view(w.joint).substr(w.head.size());
      }
      WriteResult r = p.writer().WriteV(a, b);
      EXPECT_TRUE(r.err.ok()) << r.err.Message();
      EXPECT_EQ(r.written, a.size() + b.size());
    }
    p.CloseWriter();
  });
  while (writer_tid.load() == 0) std::this_thread::yield();
  EXPECT_TRUE(WaitUntilAsleep(writer_tid.load()));
  // An empty pipe makes the reader wait too, whenever it overtakes the writer.
  std::string got;
  char buf[8192];
  for (;;) {
    auto n = p.reader().Read(buf, sizeof buf);
    if (!n) {
      EXPECT_EQ(n.error().Kind(), ErrorKind::kEOF) << n.error().Message();
      break;
    }
    got.append(buf, *n);
  }
  writer.join();
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

// Writers that find a non-blocking pipe full wait one at a time: each slot the reader
// frees wakes one of them, not every one (which then would find the room taken and
// poll again, a core's worth of spinning with a thousand streams).
TEST(FdStreams, WritersOfAFullPipeWaitOneAtATime) {
  constexpr int kWriters = 32;
  Pipe p;
  ASSERT_TRUE(p.error().ok());
  ASSERT_EQ(::fcntl(p.writer().fd(), F_SETFL, O_NONBLOCK), 0);
  std::string filled;
  ASSERT_NO_FATAL_FAILURE(FillUntilFull(p.writer().fd(), &filled));
  int full = 0;
  ASSERT_EQ(::ioctl(p.reader().fd(), FIONREAD, &full), 0);

  polls = 0;
  counting_polls = true;
  std::vector<std::atomic<pid_t>> tids(kWriters);
  std::vector<std::atomic<bool>> done(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      tids[i] = ::gettid();
      // One pipe slot each, so every slot the reader frees takes exactly one write.
      EXPECT_TRUE(p.writer().Write(std::string(PIPE_BUF, static_cast<char>('A' + i))).ok());
      done[i] = true;
    });
  }
  for (auto& tid : tids) {
    while (tid.load() == 0) std::this_thread::yield();
    ASSERT_TRUE(WaitUntilAsleep(tid.load()));
  }
  // Frees one slot, then waits until a writer has filled it, kWriters times.
  std::string slot(PIPE_BUF, '\0');
  for (int i = 0; i < kWriters; ++i) {
    ASSERT_EQ(::read(p.reader().fd(), slot.data(), slot.size()), PIPE_BUF);
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    for (int queued = 0; queued < full;) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no writer took the free slot";
      ASSERT_EQ(::ioctl(p.reader().fd(), FIONREAD, &queued), 0);
    }
    // And until every writer still waiting sleeps again (one that wrote ends).
    for (int k = 0; k < kWriters; ++k) {
      if (!done[k]) (void)WaitUntilAsleep(tids[k].load());
    }
  }
  for (auto& w : writers) w.join();
  counting_polls = false;
  // Each writer is woken once, or twice when it got the turn just before the room
  // was taken; woken by every freed slot, they would poll kWriters² / 2 times.
  EXPECT_LE(polls.load(), 2 * kWriters);
}

}  // namespace
}  // namespace orvane
