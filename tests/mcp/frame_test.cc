// Frame codec: what the reader accepts and refuses, and the writer's exact bytes.
#include "sdk/mcp/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/support/quote.h"
#include "tests/mcp/pipe_peer.h"

namespace orvane::mcp {
namespace {

using testing::Framed;
using testing::LimitWriter;
using testing::StringReader;

// These are 17 bytes, the number the hand-written headers below announce. If this text changes,
// each literal "Content-Length: 17" that goes with it has to change too.
constexpr std::string_view kMinimal = R"({"jsonrpc":"2.0"})";

// One row for the reader. Both flags default to false, so a refusal needs only a name, an input
// and the error text, and an accepted input sets ok.
struct ReadCase {
  const char* name;
  std::string input;
  std::string want;  // the frame's JSON form on success, else the error text
  bool ok = false;
  // Looked at for refusals only. It tells an end of input that callers can find as kEOF in the
  // error chain from one inside the body, whose "unexpected EOF" must not match that kind.
  bool eof_in_chain = false;
};

// Accepted inputs come first, then refused ones. The rows are built by a function because several
// need strings put together at run time, such as the over-deep body and the over-long header line.
std::vector<ReadCase> ReadCases() {
  // The 10001 arrays sit inside the envelope object, so the innermost is at level 10002. The
  // expected text is made from this same string, since the parse error quotes the body in full.
  const std::string deep =
      std::string(R"({"jsonrpc":"2.0","params":)") + std::string(10001, '[') + std::string(10001, ']') + "}";
  // One byte over the limit even before the line end, and without a colon. The expected error is
  // about length, so the size check has to strike before the line is judged as malformed.
  const std::string huge_name(mcp::kMaxHeaderLineBytes + 1, 'X');
  // A header line counts with its line end.
  const std::string longest_line = "X-Pad: " + std::string(mcp::kMaxHeaderLineBytes - 9, 'p') + "\r\n";
  // The longest accepted line is 7 bytes of "X-Pad: ", limit - 9 bytes of padding and 2 of line
  // end, which is the limit exactly. Among the lengths, 9223372036854775808 is one past the
  // largest signed 64-bit number and 268435457 one past the body limit. A negative length is
  // reported as a missing header, while zero has its own text. A blank line ends the header block
  // even when it comes first, so the length after it is not seen.
  return {
      {"crlf", Framed(kMinimal), std::string(kMinimal), true},
      {"lf only, small letters", "content-length: 17\n\n" + std::string(kMinimal), std::string(kMinimal), true},
      {"capitals, blanks around name and value", "  CONTENT-LENGTH \t:\t 17  \r\n\r\n" + std::string(kMinimal),
       std::string(kMinimal), true},
      {"unicode blanks around the value", "Content-Length:\u00a017\u3000\r\n\r\n" + std::string(kMinimal),
       std::string(kMinimal), true},
      {"other header skipped, endings mixed",
       "Content-Type: application/json\nContent-Length: 17\r\n\n" + std::string(kMinimal), std::string(kMinimal),
       true},
      {"second length wins", "Content-Length: 99\r\nContent-Length: 17\r\n\r\n" + std::string(kMinimal),
       std::string(kMinimal), true},
      {"plus sign", "Content-Length: +17\r\n\r\n" + std::string(kMinimal), std::string(kMinimal), true},
      {"header line longer than the buffer", "X-Pad: " + std::string(5000, 'p') + "\r\n" + Framed(kMinimal),
       std::string(kMinimal), true},
      {"header line of the largest length", longest_line + Framed(kMinimal), std::string(kMinimal), true},
      {"byte length of multi-byte text", Framed("{\"jsonrpc\":\"2.0\",\"method\":\"h\xc3\xa9llo \xe4\xb8\x96\"}"),
       "{\"jsonrpc\":\"2.0\",\"method\":\"h\xc3\xa9llo \xe4\xb8\x96\"}", true},
      {"member names in other cases", Framed(R"({"JSONRPC":"2.0","ID":7,"Method":"m","PARAMS":{}})"),
       R"({"jsonrpc":"2.0","id":7,"method":"m","params":{}})", true},
      {"null id and result present, null error absent",
       Framed(R"({"jsonrpc":"2.0","id":null,"result":null,"error":null})"),
       R"({"jsonrpc":"2.0","id":null,"result":null})", true},
      {"id kept exactly, compacted on output",
       Framed(R"({"jsonrpc":"2.0","id":{ "a" : [1.0, 12345678901234567890123] },"method":"m"})"),
       R"({"jsonrpc":"2.0","id":{"a":[1.0,12345678901234567890123]},"method":"m"})", true},
      {"unknown members ignored", Framed(R"({"jsonrpc":"2.0","extra":[1],"method":"m"})"),
       R"({"jsonrpc":"2.0","method":"m"})", true},

      {"empty input", "", "EOF", false, true},
      {"input ends between header lines", "Content-Length: 17\r\n", "EOF", false, true},
      {"input ends inside a header line", "Content-Len", "read header: EOF", false, true},
      {"line without colon", "   \r\n", R"(malformed header line "   ")"},
      {"line of the name only", "Content-Length\r\n\r\n", R"(malformed header line "Content-Length")"},
      {"empty value", "Content-Length: \r\n\r\n", R"(bad Content-Length "": invalid syntax)"},
      {"letters", "Content-Length: 1x\r\n\r\n", R"(bad Content-Length "1x": invalid syntax)"},
      {"sign without digits", "Content-Length: -\r\n\r\n", R"(bad Content-Length "-": invalid syntax)"},
      {"beyond 64 bits", "Content-Length: 9223372036854775808\r\n\r\n",
       R"(bad Content-Length "9223372036854775808": value out of range)"},
      {"no length", "Content-Type: x\r\n\r\n", "missing Content-Length header"},
      {"stray line end before a header", "\r\n" + Framed(kMinimal), "missing Content-Length header"},
      {"negative length", "Content-Length: -5\r\n\r\n", "missing Content-Length header"},
      {"zero length", "Content-Length: 0\r\n\r\n", "Content-Length: 0"},
      {"length above the limit", "Content-Length: 268435457\r\n\r\n",
       "Content-Length 268435457 exceeds limit of 268435456 bytes"},
      // The largest length passes the limit: the short body is what fails it.
      {"length at the limit, short body", "Content-Length: 268435456\r\n\r\n{\"jsonrpc\"",
       "read body (268435456 bytes): unexpected EOF"},
      {"header line above the limit", huge_name + "\r\n", "read header: header line longer than 1048576 bytes"},
      {"input ends after the header block", "Content-Length: 17\r\n\r\n", "read body (17 bytes): EOF", false, true},
      {"input ends inside the body", "Content-Length: 17\r\n\r\n{\"json", "read body (17 bytes): unexpected EOF"},
      {"huge announced length, short body", "Content-Length: 200000000\r\n\r\n{\"jsonrpc\"",
       "read body (200000000 bytes): unexpected EOF"},
      {"body null", Framed("null"), R"(jsonrpc field = "", want "2.0")"},
      {"no version", Framed(R"({"method":"m"})"), R"(jsonrpc field = "", want "2.0")"},
      {"other version", Framed(R"({"jsonrpc":"2.00"})"), R"(jsonrpc field = "2.00", want "2.0")"},
      {"version as a number", Framed(R"({"jsonrpc":2.0})"),
       R"(parse json: json: cannot unmarshal number 2.0 into field jsonrpc of type string (body="{\"jsonrpc\":2.0}"))"},
      {"error of the wrong shape", Framed(R"({"jsonrpc":"2.0","id":1,"error":"x"})"),
       R"(parse json: json: cannot unmarshal string into field error of type object (body="{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":\"x\"}"))"},
      {"trailing bytes", Framed(R"({"jsonrpc":"2.0"} x)"),
       R"(parse json: invalid character 'x' after top-level value (body="{\"jsonrpc\":\"2.0\"} x"))"},
      {"nesting too deep", Framed(deep), "parse json: exceeded max depth (body=" + Quote(deep) + ")"},
  };
}

// A body's values are bounded like its bytes: the last value that fits is read, one
// more refuses the frame. The envelope holds seven values of its own.
TEST(ReadFrame, RefusesBodiesOfTooManyValues) {
  // The seven are the object, its three member names, the two strings "2.0" and "m", and the
  // params array. With extra 0 the array holds 4194304 - 7 = 4194297 zeros and the total is
  // exactly the limit; with extra 1 it is one over.
  for (std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(extra);
    std::string body = R"({"jsonrpc":"2.0","method":"m","params":[0)";
    // Counting starts at 1 because the opening text already holds the first zero.
    for (std::size_t i = 1; i < kMaxFrameValues - 7 + extra; ++i) body += ",0";
    body += "]}";
    // SIZE_MAX puts no useful bound on a single read, so a body of more than 8 MB is not handed
    // over in small pieces.
    StringReader src(Framed(body), SIZE_MAX);
    BufReader br(src);
    Result<Frame> got = ReadFrame(br);
    if (extra == 0) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      // The size of the params array shows that the last zero was kept, not just that the frame
      // was accepted.
      EXPECT_EQ(got->ParamsValue.Size(), kMaxFrameValues - 7);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), "body exceeds limit of 4194304 JSON values");
    }
  }
}

// A body of too many values is still read whole, so when it is valid JSON the error
// says which frame it was (its id, wherever it stands, and whether it is an answer)
// and the next frame reads as usual; one that is no valid frame says nothing more.
TEST(ReadFrame, FrameOfTooManyValuesIsNamedAndTheNextFollows) {
  // The array holds kMaxFrameValues + 1 zeros, so it breaks the limit by itself and every body
  // built around it does too, whatever its envelope adds.
  std::string dense = "[0";
  for (std::size_t i = 0; i < kMaxFrameValues; ++i) dense += ",0";
  dense += "]";
  // named says whether the error carries a TooManyValues record. The id and response columns are
  // compared only when it does, so the unnamed rows leave them at "" and false.
  struct Case {
    const char* name;
    std::string body;
    bool named;
    const char* id;
    bool response;
  };
  const Case cases[] = {
      {"request, id after the params", R"({"jsonrpc":"2.0","method":"m","params":)" + dense + R"(,"id":{"k": [1 ]}})",
       true, R"({"k": [1 ]})", false},
      {"notification", R"({"jsonrpc":"2.0","method":"m","params":)" + dense + "}", true, "", false},
      {"answer", R"({"jsonrpc":"2.0","id":3,"result":)" + dense + "}", true, "3", true},
      {"error answer", R"({"jsonrpc":"2.0","id":3,"error":{"code":1,"message":"m","data":)" + dense + "}}", true, "3",
       true},
      {"exact name over another case", R"({"ID":1,"jsonrpc":"2.0","method":"m","params":)" + dense + R"(,"id":2})",
       true, "2", false},
      {"another case alone", R"({"Id":"x","jsonrpc":"2.0","method":"m","params":)" + dense + "}", true, R"("x")",
       false},
      {"escaped name", R"({"\u0069d":7,"jsonrpc":"2.0","method":"m","params":)" + dense + "}", true, "7", false},
      {"an id inside the params", R"({"jsonrpc":"2.0","method":"m","params":[{"id":9},)" + dense + "]}", true, "",
       false},
      {"no valid JSON after the limit", R"({"jsonrpc":"2.0","id":1,"method":"m","params":)" + dense + " x}", false, "",
       false},
      {"other version", R"({"jsonrpc":"1.0","id":1,"method":"m","params":)" + dense + "}", false, "", false},
      {"method no string", R"({"jsonrpc":"2.0","id":1,"method":1,"params":)" + dense + "}", false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second frame shows where the reader stands after the refusal: bytes left over from the
    // large body would be taken for its header.
    StringReader src(Framed(c.body) + Framed(R"({"jsonrpc":"2.0","method":"next"})"), SIZE_MAX);
    BufReader br(src);
    Result<Frame> got = ReadFrame(br);
    ASSERT_FALSE(got.has_value());
    // The text is the same for named and unnamed frames, so a caller can tell them apart only by
    // the record in the chain.
    EXPECT_EQ(got.error().Message(), "body exceeds limit of 4194304 JSON values");
    const TooManyValues* what = As<TooManyValues>(got.error());
    // Has to stop the case on a mismatch, because the columns read below mean nothing for a frame
    // that should have been unnamed.
    ASSERT_EQ(what != nullptr, c.named);
    if (what) {
      EXPECT_EQ(what->ID.view(), c.id);
      EXPECT_EQ(what->response, c.response);
      Result<Frame> next = ReadFrame(br);
      ASSERT_TRUE(next.has_value()) << next.error().Message();
      EXPECT_EQ(next->Method, "next");
    }
  }
}

// Runs every row of ReadCases through ReadFrame and compares either the frame's JSON form or the
// error text in full, so a change of wording in the reader shows up here.
TEST(ReadFrame, AcceptsAndRefusesWithExactTexts) {
  for (const ReadCase& c : ReadCases()) {
    // The outcome must not depend on where reads split the input. Reads of 1 byte part each "\r\n"
    // and each multi-byte character, and reads of 3 bytes cut names and numbers at other places.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, SIZE_MAX}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", reads of " << chunk << " bytes");
      StringReader src(c.input, chunk);
      BufReader br(src);
      Result<Frame> got = ReadFrame(br);
      if (c.ok) {
        ASSERT_TRUE(got.has_value()) << got.error().Message();
        // The frame is compared as written back, not with its input: members come out in a fixed
        // order, in small letters and compacted. For example "ID":7 is expected as "id":7, and
        // unknown members are gone.
        auto body = json::Marshal(*got);
        ASSERT_TRUE(body.has_value());
        EXPECT_EQ(*body, c.want);
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().Message(), c.want);
        // Is looks through the whole chain, so "read header: EOF" and "read body (17 bytes): EOF"
        // both match although the EOF is wrapped.
        EXPECT_EQ(Is(got.error(), ErrorKind::kEOF), c.eof_in_chain);
      }
    }
  }
}

// Reads one whole frame and then meets the end of input. Here the error itself must be of kind
// kEOF with no cause below it, which is stricter than the chain search used for the table rows.
TEST(ReadFrame, EndOfInputBeforeAHeaderIsTheBareEOF) {
  StringReader src(Framed(kMinimal));
  BufReader br(src);
  ASSERT_TRUE(ReadFrame(br).has_value());
  Result<Frame> end = ReadFrame(br);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().Kind(), ErrorKind::kEOF);
  EXPECT_FALSE(end.error().Cause());
}

// Uses one reader for all three frames and expects the refused one to cost nothing but itself.
TEST(ReadFrame, ConsecutiveFramesAndRecoveryAfterABadBody) {
  // A body that arrived whole leaves the reader at the next frame, even when it failed.
  std::string input = Framed(R"({"jsonrpc":"2.0","id":1,"method":"a"})") + Framed(R"({"jsonrpc":"1.0"})") +
                      "Content-Length: 37\n\n" + R"({"jsonrpc":"2.0","id":"x","result":1})";
  // Reads of 5 bytes do not line up with the frame borders, so bytes of the next frame can already
  // be buffered when one is returned. The same BufReader must therefore serve every call; a new
  // one would lose them.
  StringReader src(input, 5);
  BufReader br(src);
  std::vector<std::string> seen;
  for (;;) {
    Result<Frame> f = ReadFrame(br);
    // Only an EOF ends the loop and any other error is recorded, so the test relies on a refused
    // frame being consumed. The wrong version gives the second entry, and the third frame still
    // follows.
    if (!f && Is(f.error(), ErrorKind::kEOF)) break;
    seen.push_back(f ? *json::Marshal(*f) : "error: " + f.error().Message());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"method":"a"})",
                                            R"(error: jsonrpc field = "1.0", want "2.0")",
                                            R"({"jsonrpc":"2.0","id":"x","result":1})"}));
}

TEST(ReadFrame, LargeBodyArrivesWhole) {
  // Larger than the first piece the reader allocates, so the body grows as it arrives.
  std::string text(9 * 1024 * 1024 + 5, 'a');
  // The params are a JSON string, so the expected bytes further down include its quotes.
  std::string body = R"({"jsonrpc":"2.0","method":"m","params":")" + text + "\"}";
  // The body of about 9.4 million bytes needs at least 135 reads of 70000, so many of them have to
  // be joined in the right order.
  StringReader src(Framed(body), 70000);
  BufReader br(src);
  Result<Frame> f = ReadFrame(br);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_EQ(f->Params.bytes, "\"" + text + "\"");
}

// Reads each body in both modes of KeptParams and holds the second result against the first, which
// serves as the reference for the params' bytes.
TEST(ReadFrame, KeepsTheParseTreeOfParamsForHandlers) {
  struct Case {
    const char* body;
    bool kept;  // requests and notifications with params keep the tree
  };
  // A response keeps no tree even if it has params. In the second row two spellings of the member
  // compete, and the tree and the copied bytes must settle on the same one.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":{ "a" : [1, "<x>"] }})", true},
      {R"({"jsonrpc":"2.0","method":"m","Params":[1],"params":null})", true},
      {R"({"jsonrpc":"2.0","id":1,"method":"m"})", false},
      {R"({"jsonrpc":"2.0","id":1,"result":{},"params":{}})", false},
  };
  // The source and the buffer end with this call, so the checks below also need the returned frame
  // to hold on to all that its tree refers to.
  auto read = [](const char* body, KeptParams kept) {
    StringReader src(Framed(body));
    BufReader br(src);
    return ReadFrame(br, kept);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Result<Frame> f = read(c.body, KeptParams::kAlsoCopied);
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    EXPECT_EQ(f->Body != nullptr, c.kept);
    EXPECT_EQ(f->ParamsValue.present(), c.kept);
    if (c.kept) {
      // The same value as the bytes, in the tree the frame keeps alive.
      EXPECT_EQ(f->ParamsValue.Raw(), f->Params.view());
      EXPECT_EQ(f->ParamsValue.IsCompact(), f->Params.compact);
    }
    // Kept in the body only: the same tree, and no copy beside it; a frame that does
    // not keep its body still has its params' bytes.
    Result<Frame> g = read(c.body, KeptParams::kInBodyOnly);
    ASSERT_TRUE(g.has_value()) << g.error().Message();
    EXPECT_EQ(g->Body != nullptr, c.kept);
    // With the tree kept, the bytes must be empty here. For the response with params there is no
    // tree to fall back on, so its "{}" must still be copied.
    EXPECT_EQ(g->Params.view(), c.kept ? "" : f->Params.view());
    if (c.kept) {
      EXPECT_EQ(g->ParamsValue.Raw(), f->Params.view());
      EXPECT_EQ(g->ParamsValue.IsCompact(), f->Params.compact);
    }
  }
}

// Reads well-formed frames and checks all three predicates on each: at most one may hold, and for
// some none does.
TEST(Frame, KindsAreExclusive) {
  struct Case {
    const char* body;
    bool request, response, notification;
  };
  // Presence decides, not value: a null id still makes a request and a null result still makes a
  // response, but a null error counts as absent. Without an id, a method makes a notification even
  // beside a result. An id with both a method and a result or error is of no kind, as is an id
  // alone.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"m"})", true, false, false},
      {R"({"jsonrpc":"2.0","id":null,"method":"m","params":[]})", true, false, false},
      {R"({"jsonrpc":"2.0","id":1,"result":null})", false, true, false},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":""}})", false, true, false},
      {R"({"jsonrpc":"2.0","id":1,"result":1,"error":{"code":1,"message":""}})", false, true, false},
      {R"({"jsonrpc":"2.0","method":"m"})", false, false, true},
      {R"({"jsonrpc":"2.0","method":"m","result":1})", false, false, true},
      {R"({"jsonrpc":"2.0","id":1})", false, false, false},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","result":1})", false, false, false},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","error":{"code":1,"message":""}})", false, false, false},
      {R"({"jsonrpc":"2.0","error":null,"params":{}})", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    StringReader src(Framed(c.body));
    BufReader br(src);
    Result<Frame> f = ReadFrame(br);
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    EXPECT_EQ(f->IsRequest(), c.request);
    EXPECT_EQ(f->IsResponse(), c.response);
    EXPECT_EQ(f->IsNotification(), c.notification);
  }
}

// Compares the whole output, header included. An empty version is written as "2.0", so a default
// Frame is already valid to send.
TEST(WriteFrame, ExactBytes) {
  struct Case {
    const char* name;
    Frame frame;
    std::string want;
  };
  // Sets every member at once, a mix that is none of the three kinds. The writer does not check
  // for that, which lets one frame show the order of all members.
  Frame full;
  full.ID = json::Raw(R"({ "a" : 1 })");
  full.Method = "m";
  full.Params = json::Raw("[1, 2]");
  full.Result = json::Raw("null");
  full.Error = mcp::Error{-32602, "bad <input>", json::Raw(R"({"k": "a&b"})")};
  Frame note;
  // The accented letter takes two bytes in UTF-8, so the body is 31 characters but 32 bytes, and
  // the header must say 32.
  note.Method = "h\u00e9";
  const Case cases[] = {
      {"empty version and nothing else", Frame{}, "Content-Length: 17\r\n\r\n{\"jsonrpc\":\"2.0\"}"},
      {"method with multi-byte text counts bytes", note,
       "Content-Length: 32\r\n\r\n{\"jsonrpc\":\"2.0\",\"method\":\"h\xc3\xa9\"}"},
      {"every member in field order, raw values compacted", full,
       Framed(R"({"jsonrpc":"2.0","id":{"a":1},"method":"m","params":[1,2],"result":null,)"
              R"("error":{"code":-32602,"message":"bad \u003cinput\u003e","data":{"k":"a\u0026b"}}})")},
      {"error code zero and empty message still written", Frame{"2.0", json::Raw("1"), "", {}, {}, mcp::Error{}},
       Framed(R"({"jsonrpc":"2.0","id":1,"error":{"code":0,"message":""}})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LimitWriter w;
    ASSERT_TRUE(WriteFrame(w, c.frame).ok());
    EXPECT_EQ(w.out, c.want);
  }
}

// The header written into the room in front of the body is byte for byte the one
// written on its own, whatever the width of the length.
TEST(WriteFrame, ReservedHeaderMatchesTheSeparateOne) {
  // The lengths step over the points where the number gains a digit, 9 to 10 and 99 to 100, and
  // reach seven digits with 1048576.
  for (std::size_t n : {0, 9, 10, 99, 100, 65535, 1 << 20}) {
    SCOPED_TRACE(n);
    const std::string body(n, 'x');
    // WriteFrameReserved expects kMaxHeaderBytes of room before the body. What a shorter header
    // leaves unused must not be sent, and the comparison with the spelled-out header below would
    // show any stray zero byte.
    std::string frame(kMaxHeaderBytes, '\0');
    frame += body;
    LimitWriter reserved;
    ASSERT_TRUE(WriteFrameReserved(reserved, frame).ok());
    LimitWriter apart;
    ASSERT_TRUE(WriteFrameBody(apart, body).ok());
    // Comparing inside EXPECT_TRUE keeps a failure from printing bodies of up to 1 MiB.
    EXPECT_TRUE(reserved.out == apart.out);
    EXPECT_TRUE(reserved.out == "Content-Length: " + std::to_string(n) + "\r\n\r\n" + body);
  }
  struct Case {
    std::size_t limit;
    std::string want;
  };
  // For the body "{}" the header is 16 bytes of "Content-Length: ", one digit and 4 bytes of line
  // ends, 21 in all. A writer that fails after 20 bytes is still in the header; one that fails
  // after 21 is at the body.
  const Case cases[] = {{0, "write header: boom"}, {20, "write header: boom"}, {21, "write body: boom"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    std::string frame(kMaxHeaderBytes, '\0');
    frame += "{}";
    LimitWriter w(c.limit);
    EXPECT_EQ(WriteFrameReserved(w, frame).Message(), c.want);
  }
}

// Covers a frame that cannot be encoded and a writer that gives up part way.
TEST(WriteFrame, Failures) {
  Frame bad;
  bad.Params = json::Raw("{");
  LimitWriter untouched;
  // Encoding has to finish before the first byte goes out. Otherwise a bad frame would leave a
  // header or half a body in the stream and the peer would lose its place.
  EXPECT_EQ(WriteFrame(untouched, bad).Message(), "marshal: unexpected end of JSON input");
  EXPECT_EQ(untouched.out, "");

  struct Case {
    std::size_t limit;
    std::string want;
  };
  // The header of an empty frame is 22 bytes.
  const Case cases[] = {{0, "write header: boom"}, {21, "write header: boom"}, {22, "write body: boom"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    LimitWriter w(c.limit);
    orvane::Error err = WriteFrame(w, Frame{});
    EXPECT_EQ(err.Message(), c.want);
    // The writer's own error stays reachable as the cause, below the text that names the part
    // being written.
    EXPECT_EQ(err.Cause().Message(), "boom");
  }
}

// Goes through a real pipe instead of a LimitWriter. The frame is small enough for the pipe to
// hold, so one thread can write it first and read it afterwards.
TEST(WriteFrame, GatheredWriteToAPipeAndToAClosedPipe) {
  Pipe p;
  ASSERT_TRUE(p.error().ok());
  ASSERT_TRUE(WriteFrame(p.writer(), Frame{"", {}, "ping", {}, {}, {}}).ok());
  // With the write end closed, a frame that came out too short would end in an EOF here instead of
  // leaving the read waiting for ever.
  p.CloseWriter();
  BufReader br(p.reader());
  Result<Frame> back = ReadFrame(br);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Method, "ping");

  // Writing to a pipe that has no reader raises SIGPIPE, which by default ends the process, so the
  // error text can be seen only where that signal is ignored or blocked. The failure is expected
  // under the header's name, as nothing was sent.
  Pipe closed;
  closed.CloseReader();
  orvane::Error err = WriteFrame(closed.writer(), Frame{});
  EXPECT_EQ(err.Message(), "write header: write: Broken pipe");
}

// Checks the text of an rpc error and that its code, message and data survive the trip through
// orvane::Error.
TEST(Error, TextAndPayload) {
  EXPECT_EQ((mcp::Error{-32601, "m", {}}.ErrorText()), "rpc error -32601: m");
  // An empty message still leaves the colon and the blank after it.
  EXPECT_EQ((mcp::Error{-32603, "", {}}.ErrorText()), "rpc error -32603: ");

  mcp::Error inner{-32602, "bad", json::Raw(R"({"x":1})")};
  orvane::Error base = inner.ToError();
  orvane::Error wrapped = Wrap(base, "outer");
  EXPECT_EQ(wrapped.Message(), "outer: rpc error -32602: bad");
  // As has to look below the outer wrap to find the record. The comparison that follows is with
  // the original as a whole, not just its text, and an error that never held a record gives null.
  const mcp::Error* found = As<mcp::Error>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, inner);
  EXPECT_EQ(As<mcp::Error>(orvane::Error("plain")), nullptr);
}

}  // namespace
}  // namespace orvane::mcp
