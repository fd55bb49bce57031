// Errors, contexts, the bounded queue and the quoting helper.
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "sdk/support/chan.h"
#include "sdk/support/context.h"
#include "sdk/support/error.h"
#include "sdk/support/move_only_function.h"
#include "sdk/support/quote.h"
#include "sdk/support/source.h"
#include "sdk/support/sys.h"
#include "sdk/support/text.h"
#include "sdk/support/thread.h"
#include "sdk/support/utf8.h"
#include "sdk/support/waitgroup.h"

namespace orvane {
namespace {

// Exercises the support helpers group by group: error chains, trimming and case folding, contexts,
// the bounded queue, the two function-backed sources, the wait group and quoting. A test builds
// the objects it checks, so the tests can run in any order. The threaded ones record results in
// plain locals and read them after a join, or count in an atomic and read it after Wait. The
// quoting tests are tables run through one loop, with a trace that names the failing row.
TEST(Error, ChainsCausesAndFindsKindsAndPayloads) {
  Error inner = Error::WithPayload("rpc error -32602: bad", 42);
  Error mid = Wrap(inner, "provider.Stream");
  // The EOF error goes in as a format argument and mid as the cause, so the text ends with the
  // argument while the chain still leads through mid to inner and its payload 42.
  Error outer = Wrapf(mid, "read body (10 bytes): {}", UnexpectedEOFError());
  EXPECT_EQ(mid.Message(), "provider.Stream: rpc error -32602: bad");
  // With extra arguments Wrap formats the prefix first and then adds the cause's message, where
  // Wrapf leaves the cause out of the text.
  EXPECT_EQ(Wrap(mid, "read {} ({} bytes)", "body", 10).Message(),
            "read body (10 bytes): provider.Stream: rpc error -32602: bad");
  EXPECT_EQ(outer.Message(), "read body (10 bytes): unexpected EOF");  // Wrapf prints what it is given
  EXPECT_EQ(outer.Cause().Message(), mid.Message());
  ASSERT_NE(As<int>(outer), nullptr);
  EXPECT_EQ(*As<int>(outer), 42);
  EXPECT_EQ(As<double>(outer), nullptr);
  EXPECT_TRUE(Is(Wrap(EOFError(), "read header"), ErrorKind::kEOF));
  EXPECT_FALSE(Is(mid, ErrorKind::kEOF));
  // An empty Error converts to false, which is how callers test for success.
  EXPECT_FALSE(Error());
  EXPECT_EQ(fmt::format("x: {}", CanceledError()), "x: context canceled");
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(TrimSpace(" \t\v\f\r\n x y \u0085\u00a0\u1680\u2000\u200a\u2029\u202f\u205f\u3000"), "x y");
  EXPECT_EQ(TrimSpace("\u200bx\u00a1"), "\u200bx\u00a1");  // zero-width space and ¡ are not white space
  // 0xC2 is the lead byte of both U+0085 and U+00A0 in UTF-8, so trimming by single bytes would
  // eat it here.
  EXPECT_EQ(TrimSpace("\xC2"), "\xC2");
  EXPECT_EQ(TrimSpace("\xC2\xC2\xA0"), "\xC2");  // a stray lead byte before U+00A0 stays
  EXPECT_EQ(TrimSpace("   "), "");
}

TEST(EqualFoldASCII, FoldsASCIILettersOnly) {
  EXPECT_TRUE(EqualFoldASCII("Content-Length", "content-LENGTH"));
  EXPECT_TRUE(EqualFoldASCII("", ""));
  EXPECT_FALSE(EqualFoldASCII("host", "hos"));
  // These pairs differ just in bit 0x20 (0x40 and 0x60, 0x5B and 0x7B), as the two cases of a
  // letter do, so folding by that bit without a range check would call them equal.
  EXPECT_FALSE(EqualFoldASCII("@[", "`{"));  // the bytes next to the letters are not letters
  EXPECT_FALSE(EqualFoldASCII("\u00c9", "\u00e9"));  // no Unicode folding: that is json::EqualFold
  EXPECT_FALSE(EqualFoldASCII("\u212a", "k"));
}

TEST(Context, CancelPropagatesToChildrenOnly) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [other, cancel_other] = WithCancel(Context::Background());
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  // Made while parent is still live, so it can become done only through cancel_parent below; late
  // covers the opposite order.
  auto [grandchild, cancel_gc] = WithCancel(parent);
  cancel_parent();
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err().Message(), "context canceled");
  EXPECT_TRUE(Is(grandchild.Err(), ErrorKind::kCanceled));
  EXPECT_FALSE(other.Done());
  EXPECT_FALSE(Context::Background().Done());
  // A child of a done parent is done from the start.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
  cancel_other();
  cancel_gc();
  cancel_late();
}

TEST(Chan, DeliversInOrderThenReportsTheEnd) {
  // With room for two of the 1000 values, the producer has to wait whenever it gets ahead, so the
  // order is checked across blocking as well.
  Chan<int> ch(2);
  std::thread producer([&] {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(ch.Put(i));
    ch.Close();
  });
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(ch.Take(), i);
  // Close follows the last Put, and values still queued at that point must come out before the end
  // is reported.
  EXPECT_EQ(ch.Take(), std::nullopt);
  producer.join();
  EXPECT_FALSE(ch.Put(1));
}

TEST(Chan, TryPutAndContextRaces) {
  Chan<std::string> ch(1);
  std::string v = "a";
  EXPECT_TRUE(ch.TryPut(v));
  std::string w = "b";
  EXPECT_FALSE(ch.TryPut(w));
  EXPECT_EQ(w, "b");  // not moved from on failure
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([c = cancel] { c(); });
  EXPECT_FALSE(ch.Put(ctx, "c"));  // full: the cancelled context wins
  canceller.join();
  EXPECT_EQ(ch.Take(ctx), "a");    // a value ready wins over a done context
  EXPECT_EQ(ch.Take(ctx), std::nullopt);
  EXPECT_EQ(ch.TryTake(), std::nullopt);
  // A closed queue with room refuses a value too, and leaves it with the caller.
  ch.Close();
  std::string late = "late";
  EXPECT_FALSE(ch.TryPut(late));
  EXPECT_EQ(late, "late");
  EXPECT_EQ(ch.Take(), std::nullopt);
}

// The library's move-only function or the stand-in where the library has none: holds
// a callable that cannot be copied, moves it whole, and drops it on nullptr.
TEST(MoveOnlyFunction, HoldsMoveOnlyCallablesAndDropsThemOnNullptr) {
  auto owned = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owned;
  MoveOnlyFunction<int(int)> f = [p = std::make_unique<std::shared_ptr<int>>(std::move(owned))](int add) {
    return **p + add;
  };
  ASSERT_TRUE(f);
  EXPECT_EQ(f(1), 8);
  MoveOnlyFunction<int(int)> g = std::move(f);
  ASSERT_TRUE(g);
  EXPECT_EQ(g(2), 9);
  EXPECT_FALSE(watch.expired());
  g = nullptr;
  EXPECT_FALSE(g);
  EXPECT_TRUE(watch.expired());
  MoveOnlyFunction<void()> empty;
  EXPECT_FALSE(empty);
}

// The descriptor calls give what pipe2/accept4 with the close-on-exec flag give,
// whichever form (Linux's or POSIX's) this build uses.
TEST(Sys, DescriptorsCloseOnExecAndBlockOnlyWhenNotAskedOtherwise) {
  auto flags = [](int fd) {
    return std::pair{(::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0, (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0};
  };
  for (const bool nonblocking : {false, true}) {
    SCOPED_TRACE(nonblocking);
    int p[2] = {-1, -1};
    ASSERT_EQ(sys::PipeCloexec(p, nonblocking ? O_NONBLOCK : 0), 0);
    EXPECT_EQ(flags(p[0]), std::pair(true, nonblocking));
    EXPECT_EQ(flags(p[1]), std::pair(true, nonblocking));
    ::close(p[0]);
    ::close(p[1]);
    const int s = sys::SocketCloexec(AF_UNIX, SOCK_STREAM, 0, nonblocking);
    ASSERT_GE(s, 0);
    EXPECT_EQ(flags(s), std::pair(true, nonblocking));
    ::close(s);
  }
}

// The program's own file, by the system's means or from argv[0] as a path or a name
// looked up on PATH.
TEST(Sys, ExecutablePathIsThisProgram) {
  namespace fs = std::filesystem;
  const fs::path self = fs::canonical("/proc/self/exe");
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path != nullptr ? old_path : "";
  const std::string name = self.filename().string();
  for (const std::string& argv0 : {self.string(), name}) {
    SCOPED_TRACE(argv0);
    ::setenv("PATH", ("/nonexistent:" + self.parent_path().string()).c_str(), 1);
    sys::RecordArgv0(argv0.c_str());
    std::error_code ec;
    EXPECT_EQ(sys::ExecutablePath(ec), self);
    EXPECT_FALSE(ec) << ec.message();
  }
  ::setenv("PATH", saved.c_str(), 1);
  sys::RecordArgv0(nullptr);
}

TEST(PullSource, RunsItsFunctionOnTheTakersThreads) {
  // Four takers share one source: every value is made once, by a taker, in order,
  // and the function is released at its end.
  constexpr int kValues = 2000;
  auto alive = std::make_shared<int>(0);
  // The shared pointer moves into the function, which leaves the source as its sole owner; the
  // weak pointer then expires exactly when the function is destroyed.
  std::weak_ptr<int> watch = alive;
  int next = 0;
  std::vector<std::thread::id> makers;
  // next and makers have no lock of their own, so this test relies on the source running the
  // function for one taker at a time.
  auto ch = MakePullSource<int>([&next, &makers, alive = std::move(alive)]() -> std::optional<int> {
    if (next == kValues) return std::nullopt;
    makers.push_back(std::this_thread::get_id());
    return next++;
  });
  std::vector<std::vector<int>> got(4);
  std::vector<std::thread::id> ids(4);
  std::vector<std::thread> takers;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop goes on changing it. Both result vectors have their full size
    // already, so a taker writes to its own slot and nothing reallocates under the others.
    takers.emplace_back([&, t] {
      ids[t] = std::this_thread::get_id();
      while (auto v = ch->Take()) got[t].push_back(*v);
    });
  }
  for (auto& t : takers) t.join();
  std::vector<int> all;
  for (const auto& g : got) {
    // A single taker may miss values but must see its own in rising order; the merged list is then
    // checked for gaps and duplicates.
    EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
    all.insert(all.end(), g.begin(), g.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kValues));
  for (int i = 0; i < kValues; ++i) EXPECT_EQ(all[i], i);
  for (auto id : makers) EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end());
  EXPECT_TRUE(watch.expired()) << "the function outlived its end";
  EXPECT_TRUE(ch->Ended());
  EXPECT_EQ(ch->Take(), std::nullopt);
}
TEST(SerialSource, HandsOnToAnotherTakerInOrder) {
  // One taker, then another once the first has stopped (the relay and its drain
  // task): every value once, in order, each made on the thread that takes it, the
  // function released at its end and the end repeated after.
  constexpr int kValues = 1000;
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  // The counter lives inside the function object, so the values keep rising only if the source
  // calls the same object each time; calling a new copy of the original would give 0 again.
  struct Next {
    int n = 0;
    std::vector<std::thread::id>* makers;
    std::shared_ptr<int> alive;
    std::optional<std::vector<int>> operator()() {
      if (n == kValues) return std::nullopt;
      makers->push_back(std::this_thread::get_id());
      return std::vector<int>{n++};
    }
  };
  std::vector<std::thread::id> makers;
  auto ch = MakeSerialSource<std::vector<int>>(Next{0, &makers, std::move(alive)});
  std::vector<int> got;
  // The test thread takes 0 to 499 itself. value() throws if the source ends early, so a short run
  // fails here.
  for (int i = 0; i < kValues / 2; ++i) got.push_back(ch->Take().value().at(0));
  const std::thread::id first = std::this_thread::get_id();
  std::thread::id second;
  // Joined at once, so the two takers do not overlap and got needs no lock.
  std::thread([&] {
    second = std::this_thread::get_id();
    while (auto v = ch->Take()) got.push_back(v->at(0));
  }).join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kValues));
  for (int i = 0; i < kValues; ++i) {
    EXPECT_EQ(got[i], i);
    // makers has one entry per value in order: entry 499 must be the test thread and entry 500 the
    // second one.
    EXPECT_EQ(makers[i], i < kValues / 2 ? first : second);
  }
  EXPECT_TRUE(watch.expired()) << "the function outlived its end";
  EXPECT_TRUE(ch->Ended());
  EXPECT_EQ(ch->Take(), std::nullopt);
}

// A function that makes its values in the taker's slot: each take reuses the slot,
// and the end empties it, so no value of before is taken for one of now.
TEST(SerialSource, TakesIntoTheSlotAndEmptiesItAtTheEnd) {
  struct Next {
    int n = 0;
    std::optional<std::vector<int>> operator()() {
      if (n == 3) return std::nullopt;
      return std::vector<int>{n++};
    }
    bool Into(std::optional<std::vector<int>>& slot) {
      if (n == 3) return false;
      if (!slot) slot.emplace();
      slot->assign(1, n++);
      return true;
    }
  };
  auto ch = MakeSerialSource<std::vector<int>>(Next{});
  std::optional<std::vector<int>> slot;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ch->TakeInto(slot));
    EXPECT_EQ(slot, std::vector<int>{i});
  }
  EXPECT_FALSE(ch->TakeInto(slot));
  EXPECT_EQ(slot, std::nullopt);
  EXPECT_TRUE(ch->Ended());
  slot = std::vector<int>{7};
  EXPECT_FALSE(ch->TakeInto(slot));
  EXPECT_EQ(slot, std::nullopt);
}

TEST(WaitGroup, WaitsForAllTasks) {
  WaitGroup wg;
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) {
    // Counted before the thread starts; otherwise Wait could see zero and return while tasks are
    // still to come.
    wg.Add();
    // The threads are detached and use the locals by reference, so Wait is what holds this scope
    // open for them. The increment comes before Done so that the total is complete when Wait
    // returns.
    std::thread([&] {
      done.fetch_add(1);
      wg.Done();
    }).detach();
  }
  wg.Wait();
  EXPECT_EQ(done.load(), 8);
}

// A task runs on a thread of its own with the stack it asked for; one that cannot
// start says why and never runs.
TEST(StartDetached, RunsOnItsOwnStackOrSaysWhyNot) {
  auto stack = std::make_shared<std::promise<std::size_t>>();  // outlives the task
  std::future<std::size_t> got = stack->get_future();
  ASSERT_FALSE(StartDetached(kTaskStackBytes, [stack] {
    std::size_t size = 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      (void)pthread_attr_getstacksize(&attr, &size);
      (void)pthread_attr_destroy(&attr);
    }
    stack->set_value(size);
  }));
  EXPECT_EQ(got.get(), kTaskStackBytes);

  // A stack below the least a thread can have.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  Error err = StartDetached(1, [ran] { *ran = true; });
  EXPECT_EQ(err.Message(), "Invalid argument");
  EXPECT_FALSE(*ran);
}

TEST(Quote, EscapesLikeFormatQ) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"Text", R"("Text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
      {"\xC2\xA0\xE2\x80\x8B\xE2\x80\xA8", R"("\u00a0\u200b\u2028")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// One code point alone: raw when printable (categories L, M, N, P, S and the ASCII
// space, Unicode 15.0), else \u or \U with lower-case digits.
TEST(Quote, PrintableFollowsGeneralCategory) {
  struct Case {
    char32_t cp;
    bool raw;
    const char* why;
  };
  // Many rows sit on both sides of a boundary, such as 0x0605 and 0x0606, so a range table that is
  // off by one fails on a named row.
  const Case cases[] = {
      {0x0020, true, "ASCII space"},
      {0x0085, false, "Cc"},
      {0x00A0, false, "Zs no-break space"},
      {0x00A1, true, "Po after it"},
      {0x00AD, false, "Cf soft hyphen"},
      {0x00E9, true, "Ll"},
      {0x0377, true, "last before a gap"},
      {0x0378, false, "unassigned"},
      {0x0600, false, "Cf number sign"},
      {0x0605, false, "Cf, last of the run"},
      {0x0606, true, "Sm after it"},
      {0x061B, true, "Po"},
      {0x061C, false, "Cf letter mark"},
      {0x061D, true, "Po"},
      {0x06DD, false, "Cf end of ayah"},
      {0x06DE, true, "So"},
      {0x070F, false, "Cf"},
      {0x0CF3, true, "Mc new in 15.0"},
      {0x1680, false, "Zs ogham space"},
      {0x1681, true, "Lo"},
      {0x180E, false, "Cf vowel separator"},
      {0x2000, false, "Zs"},
      {0x200B, false, "Cf"},
      {0x2010, true, "Pd"},
      {0x2028, false, "Zl"},
      {0x2029, false, "Zp"},
      {0x202F, false, "Zs"},
      {0x3000, false, "Zs ideographic space"},
      {0x4E2D, true, "Lo inside a First/Last range"},
      {0xD7A3, true, "Lo, Last of Hangul"},
      {0xD7A4, false, "unassigned"},
      {0xE000, false, "Co, First of private use"},
      {0xFEFF, false, "Cf"},
      {0xFFFD, true, "So"},
      {0xFFFE, false, "noncharacter"},
      {0x10000, true, "Lo, first above the BMP"},
      {0x1000C, false, "unassigned"},
      {0x110BD, false, "Cf"},
      {0x110BE, true, "Po"},
      {0x1D173, false, "Cf, first of the run"},
      {0x1D17A, false, "Cf, last of the run"},
      {0x1D17B, true, "Mn"},
      {0x1F600, true, "So"},
      {0x2A6DF, true, "Lo, Last of a range"},
      {0x2A6E0, false, "unassigned"},
      {0xE0001, false, "Cf tag"},
      {0xE0100, true, "Mn variation selector"},
      {0xF0000, false, "Co"},
      {0x10FFFF, false, "noncharacter, the last code point"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("U+{:04X} {}", static_cast<std::uint32_t>(c.cp), c.why));
    std::string in;
    utf8::Append(in, c.cp);
    std::string want;
    if (c.raw) want = "\"" + in + "\"";
    else if (c.cp < 0x10000) want = fmt::format("\"\\u{:04x}\"", static_cast<std::uint32_t>(c.cp));
    else want = fmt::format("\"\\U{:08x}\"", static_cast<std::uint32_t>(c.cp));
    EXPECT_EQ(Quote(in), want);
  }
}

}  // namespace
}  // namespace orvane
