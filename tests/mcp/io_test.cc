// The buffered reader under the frame codec: delimiter reads across refills and
// exact reads at the end of input.
#include "sdk/support/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/mcp/pipe_peer.h"

namespace orvane {
namespace {

using testing::StringReader;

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

  struct Parts {
    std::string head, body;
    std::string joint;  // head and body in one buffer, for every other write
  };
  std::string want;
  std::vector<Parts> writes;
  for (int i = 0; i < 40; ++i) {
    std::string head = "#" + std::to_string(i) + ":";
    std::string body(i % 3 == 0 ? 200000 : 100 + i, static_cast<char>('a' + i % 26));
    want += head + body;
    std::string joint = i % 2 == 0 ? head + body : "";
    writes.push_back({std::move(head), std::move(body), std::move(joint)});
  }
  std::thread writer([&] {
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
  // Slow at first, so the writer finds the pipe full; an empty pipe makes the reader wait.
  std::string got;
  char buf[8192];
  for (int reads = 0;; ++reads) {
    if (reads < 50) std::this_thread::sleep_for(std::chrono::milliseconds(2));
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

}  // namespace
}  // namespace orvane
