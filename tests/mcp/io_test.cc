// The buffered reader under the frame codec: delimiter reads across refills and
// exact reads at the end of input.
#include "sdk/support/io.h"

#include <gtest/gtest.h>

#include <string>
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
    EXPECT_EQ(got, (std::vector<std::string>{"abcd\n", std::string(16, 'x') + "|full", "xxx\n", "yz\n",
                                             "tail|EOF"}));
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

}  // namespace
}  // namespace orvane
