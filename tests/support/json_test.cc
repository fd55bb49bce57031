// The JSON reader's accept/reject decisions, string decoding, and the writer's output.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "sdk/support/json.h"

// The nosse2 build is there to run the portable paths: should its flag stop
// reaching the compiler, it would run the SSE2 ones a second time instead.
#if defined(ORVANE_EXPECT_NO_SSE2) && defined(__SSE2__)
#error "built for the portable JSON paths, but __SSE2__ is defined"
#endif
#include "sdk/support/json_scan.h"
#include "sdk/support/utf8.h"
#include "tests/support/scanned_string.h"

namespace orvane::json {
namespace {

struct ParseCase {
  const char* text;
  const char* error;  // nullptr: accepted
};

TEST(JsonParse, AcceptsAndRejects) {
  const ParseCase cases[] = {
      {"null", nullptr},
      {" \t\r\n{ \"a\" : [ 1 , -0.5e+3 , true , false , null , \"x\" ] } \n", nullptr},
      {"\"\\u00e9\\ud83d\\ude00\\/\\b\\f\\n\\r\\t\\\\\\\"\"", nullptr},
      {"\"\xff\xfe invalid utf-8 is tolerated\"", nullptr},
      {"0", nullptr},
      {"-0", nullptr},
      {"1E9", nullptr},
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"01", "invalid character '1' after top-level value"},
      {"-", "unexpected end of JSON input"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.", "unexpected end of JSON input"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"tru", "unexpected end of JSON input"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = Document::Parse(c.text);
    if (c.error) {
      ASSERT_FALSE(doc.has_value());
      EXPECT_EQ(doc.error().Message(), c.error);
    } else {
      EXPECT_TRUE(doc.has_value()) << doc.error().Message();
    }
  }
}

TEST(JsonParse, NestingLimitIsAnErrorNotACrash) {
  std::string ok(kMaxDepth, '[');
  ok += std::string(kMaxDepth, ']');
  EXPECT_TRUE(Document::Parse(ok).has_value());
  std::string deep(kMaxDepth + 1, '[');
  deep += std::string(kMaxDepth + 1, ']');
  auto doc = Document::Parse(deep);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().Message(), "exceeded max depth");
  std::string objects;
  for (int i = 0; i < 1000000; ++i) objects += "{\"a\":";
  EXPECT_EQ(Document::Parse(objects).error().Message(), "exceeded max depth");
}

TEST(JsonParse, TreeKeepsRawSpansAndStructure) {
  std::string text = R"({"id" : { "b" : [1, 2.50] }, "s": "x\u0041", "n": 12345678901234567890123, "e": []})";
  auto doc = Document::Parse(text);
  ASSERT_TRUE(doc.has_value());
  Value root = doc->Root();
  EXPECT_EQ(root.Size(), 4u);
  EXPECT_EQ(root.Find("id").Raw(), R"({ "b" : [1, 2.50] })");
  EXPECT_EQ(root.Find("id").Find("b").Size(), 2u);
  EXPECT_EQ(root.Find("s").String(), "xA");
  EXPECT_EQ(root.Find("n").NumberText(), "12345678901234567890123");
  EXPECT_EQ(root.Find("e").Size(), 0u);
  EXPECT_FALSE(root.Find("missing").present());
  std::vector<std::string> keys;
  for (auto m : root.ObjectMembers()) keys.push_back(m.key.String());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "s", "n", "e"}));
}

// Every node counts against the limit, keys and containers alike; a refused text
// leaves nothing, and the document parses again within its limit.
TEST(JsonParse, ValueLimitCountsEveryNode) {
  struct Case {
    const char* text;
    std::size_t values;
  };
  const Case cases[] = {
      {"0", 1}, {"[]", 1}, {"[0,[1,{}]]", 5}, {R"({"a":1,"b":{"c":[]}})", 7}, {R"([{"k":[[],[[0]]]},"s"])", 9},
  };
  Document doc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(doc.Reparse(c.text, c.values));
    EXPECT_EQ(doc.Root().Raw(), c.text);
    Error err = doc.Reparse(c.text, c.values - 1);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), fmt::format("json: more than {} values", c.values - 1));
    ASSERT_NE(As<ValueLimit>(err), nullptr);
    EXPECT_EQ(As<ValueLimit>(err)->limit, c.values - 1);
    // a syntax error after the limit still reports the limit: the walk stopped there
    EXPECT_EQ(doc.Reparse(std::string(c.text) + " x", c.values - 1).Message(), err.Message());
  }
}

// Texts past 64 KiB whose values are denser than a large text is first given room
// for, so that the tree grows while it is built, once or several times (a long string
// first makes the density seen at the first growth too low): every item keeps its
// span and every container its extent, and the limit still falls on the exact value.
TEST(JsonParse, LargeTextsThatOutgrowTheirFirstRoomKeepEveryNode) {
  struct Case {
    const char* name;
    std::string head;  // items before the repeated one
    std::string item;
    std::size_t repeats;
    std::size_t item_nodes;
    std::size_t head_items, head_nodes;
  };
  const Case cases[] = {
      {"dense numbers", "", "0", 40000, 1, 0, 0},
      {"long string first", "\"" + std::string(70000, 'x') + "\"", "[1,2]", 20000, 3, 1, 1},
      {"nested records", "", R"({"k":[1,{"a":"b"}],"s":"t"})", 6000, 9, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "[" + c.head;
    for (std::size_t k = 0; k < c.repeats; ++k) {
      if (k || !c.head.empty()) text += ',';
      text += c.item;
    }
    text += ']';
    ASSERT_GT(text.size(), std::size_t{64} << 10);
    const std::size_t nodes = 1 + c.head_nodes + c.repeats * c.item_nodes;
    Document doc;
    ASSERT_FALSE(doc.Reparse(text, nodes));
    Value root = doc.Root();
    EXPECT_EQ(root.Raw(), text);
    ASSERT_EQ(root.Size(), c.head_items + c.repeats);
    std::size_t k = 0;
    for (Value e : root.Items()) {
      if (k++ < c.head_items) continue;
      ASSERT_EQ(e.Raw(), c.item) << "item " << k - 1;
    }
    Error err = doc.Reparse(text, nodes - 1);
    EXPECT_EQ(err.Message(), fmt::format("json: more than {} values", nodes - 1));
    // the document parses again after a refused text, with no limit at all
    ASSERT_FALSE(doc.Reparse(text));
    EXPECT_EQ(doc.Root().Size(), c.head_items + c.repeats);
  }
}

// Sizes and iteration over nested, empty and mixed containers.
TEST(JsonParse, SizesAndIterationSkipWholeSubtrees) {
  auto doc = Document::Parse(R"([[],[[1,2],{"a":[3]}],{},{"x":{"y":{}},"z":[[],[]]},4])");
  ASSERT_TRUE(doc.has_value());
  Value root = doc->Root();
  ASSERT_EQ(root.Size(), 5u);
  std::vector<std::string> raws;
  std::vector<std::size_t> sizes;
  for (Value e : root.Items()) {
    raws.emplace_back(e.Raw());
    sizes.push_back(e.Size());
  }
  EXPECT_EQ(raws,
            (std::vector<std::string>{"[]", R"([[1,2],{"a":[3]}])", "{}", R"({"x":{"y":{}},"z":[[],[]]})", "4"}));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{0, 2, 0, 2, 0}));
  Value fourth;
  std::size_t i = 0;
  for (Value e : root.Items()) {
    if (i++ == 3) fourth = e;
  }
  std::vector<std::string> members;
  for (auto m : fourth.ObjectMembers()) members.push_back(m.key.String() + "=" + std::string(m.value.Raw()));
  EXPECT_EQ(members, (std::vector<std::string>{R"(x={"y":{}})", "z=[[],[]]"}));
}

TEST(JsonParse, NotesCharactersTheWriterEscapesWhereverTheyFall) {
  // A string is in the writer's form unless it holds < > & (or U+2028/U+2029, or
  // invalid UTF-8); what follows its closing quote does not count, wherever the
  // scanner's 16-byte steps put the quote.
  for (std::size_t at = 0; at < 40; ++at) {
    for (const char* c : {"<", ">", "&", "\xE2\x80\xA8", "\xff", "a"}) {
      SCOPED_TRACE(::testing::Message() << "at " << at << ", " << c);
      const bool plain = std::string_view(c) == "a";
      std::string inside = "[\"" + std::string(at, 'x') + c + "x\",\"y\"]";
      auto doc = Document::Parse(inside);
      ASSERT_TRUE(doc.has_value());
      EXPECT_EQ((*doc->Root().Items().begin()).IsCompact(), plain);
      EXPECT_EQ(doc->Root().IsCompact(), plain);
      std::string after = "[\"" + std::string(at, 'x') + "\",\"" + c + "\"]";
      doc = Document::Parse(after);
      ASSERT_TRUE(doc.has_value());
      EXPECT_TRUE((*doc->Root().Items().begin()).IsCompact());
      EXPECT_EQ(doc->Root().IsCompact(), plain);
    }
  }
}

// What the reader must make of `text` as a string's contents, worked out one character at a
// time by the UTF-8 decoder: the decoded text, and whether the string is compact (valid
// UTF-8 with nothing the writer escapes, so it is copied as it stands).
struct DecodedByCharacter {
  std::string text;
  bool compact;
};
DecodedByCharacter DecodeByCharacter(const std::string& text) {
  DecodedByCharacter d{{}, text.find_first_of("<>&") == std::string::npos};
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len;
    const char32_t cp = utf8::Decode(text, i, len);
    if (cp == utf8::kInvalid || cp == 0x2028 || cp == 0x2029) d.compact = false;
    d.text += cp == utf8::kInvalid ? std::string("\xEF\xBF\xBD") : text.substr(i, len);
    i += len;
  }
  return d;
}

TEST(JsonString, ReadsMultiByteTextAsTheDecoderDoes) {
  // Each sequence at the edge of a lead byte's ranges, inside and at the end of a
  // string: valid ones are kept as they are, each invalid byte becomes U+FFFD, and
  // the string is in the writer's form only when it is valid and holds no U+2028/9.
  const char* const seqs[] = {"\xC1\xBF",
                              "\xC2\x80",
                              "\xDF\xBF",
                              "\xE0\xA0\x80",
                              "\xE0\x9F\xBF",
                              "\xED\x9F\xBF",
                              "\xED\xA0\x80",
                              "\xEF\xBF\xBF",
                              "\xE2\x80\xA8",
                              "\xE2\x80\xA9",
                              "\xE2\x80\xAA",
                              "\xF0\x90\x80\x80",
                              "\xF0\x8F\xBF\xBF",
                              "\xF4\x8F\xBF\xBF",
                              "\xF4\x90\x80\x80",
                              "\xF5\x80\x80\x80",
                              "\xF0\x9F\x98",
                              "\xE6\x97",
                              "\xC3",
                              "\x80"};
  for (const char* seq : seqs) {
    for (const std::string& after : {std::string(), std::string("x"), std::string(seq)}) {
      const std::string text = "ab" + std::string(seq) + after;
      SCOPED_TRACE(testing::Message() << "text " << testing::PrintToString(text));
      const DecodedByCharacter want = DecodeByCharacter(text);
      const std::string quoted = "\"" + text + "\"";  // the document refers to it
      auto doc = Document::Parse(quoted);
      ASSERT_TRUE(doc.has_value());
      EXPECT_EQ(doc->Root().String(), want.text);
      EXPECT_EQ(doc->Root().IsCompact(), want.compact);
    }
  }
}

TEST(JsonString, DecodesEscapesAndReplacesInvalidUtf8) {
  struct Case {
    const char* json;
    std::string want;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20ac")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800\udc00")", "\xF0\x90\x80\x80"},  // U+10000, the first pair
      {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},  // U+10FFFF, the last pair
      {R"("\ud83d")", "\xEF\xBF\xBD"},           // lone high surrogate
      {R"("\ude00x")", "\xEF\xBF\xBDx"},         // lone low surrogate
      {"\"a\xffz\"", "a\xEF\xBF\xBDz"},          // invalid byte
      {"\"\xe2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // truncated sequence: one per byte
      {"\"\xc0\xaf\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong form
      {"\"\xed\xa0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto doc = Document::Parse(c.json);
    ASSERT_TRUE(doc.has_value()) << doc.error().Message();
    EXPECT_EQ(doc->Root().String(), c.want);
  }
}

TEST(JsonString, DecodesEscapesAfterPlainRunsOfEveryLength) {
  // Runs are copied sixteen bytes at a time up to the next escape: each escape after
  // plain runs around that width, and runs that end the string, decode the same.
  struct Escape {
    const char* json;
    const char* text;
  };
  const Escape escapes[] = {{R"(\n)", "\n"},
                            {R"(\")", "\""},
                            {R"(\u00e9)", "\xC3\xA9"},
                            {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
                            {R"(\ud83d)", "\xEF\xBF\xBD"}};
  for (const Escape& e : escapes) {
    for (std::size_t before = 0; before <= 40; ++before) {
      for (std::size_t after : {0, 1, 15, 16, 17, 33}) {
        const std::string a(before, 'a'), b(after, 'b');
        const std::string json = "\"" + a + e.json + b + e.json + "\"";
        SCOPED_TRACE(json);
        auto doc = Document::Parse(json);
        ASSERT_TRUE(doc.has_value()) << doc.error().Message();
        EXPECT_EQ(doc->Root().String(), a + e.text + b + e.text);
        std::string prefixed = "x";
        doc->Root().AppendString(prefixed);
        EXPECT_EQ(prefixed, "x" + a + e.text + b + e.text);
      }
    }
  }
}

TEST(JsonString, OnePassDecodeAcceptsAndDecodesWhatTheScanAndTheDecodeDo) {
  // Each body alone and after plain runs around the sixteen-byte block, so that its
  // special bytes fall inside a block, at its edge and in the tail.
  const std::string bodies[] = {
      "",
      "plain",
      R"(\"\\\/\b\f\n\r\t)",
      R"(\u00e9\u20ac\u0000)",
      R"(\ud83d\ude00 \ud800\udc00 \udbff\udfff)",
      R"(\ud83d)",
      R"(\ude00x)",
      R"(\ud800\u0041)",
      R"(\ud800\ud800\udc00)",
      R"(\ud800\uZZZZ)",
      R"(\ud800\u12)",
      R"(\ud800\)",
      R"(\u12)",
      R"(\u)",
      R"(\)",
      R"(\x)",
      "a\"b",
      "tab\there",
      "\x01",
      "\x7f",
      "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80",
      "\xe2\x80\xa8 \xe2\x80\xa9",
      "a < b && c > d",
      "\xff",
      "\xe2\x82",
      "\xc0\xaf",
      "\xed\xa0\x80",
      "\xc3\xa9\\n\xff",
      std::string(R"(say \"caf\u00e9\" in C:\\tmp, )") + "na\xc3\xafve \xe6\x97\xa5 \xf0\x9f\x98\x80 a < b && c\\n",
  };
  for (const std::string& core : bodies) {
    for (std::size_t pad : {0, 1, 15, 16, 17, 33}) {
      const std::string body = std::string(pad, 'a') + core;
      SCOPED_TRACE(::testing::Message() << "pad " << pad << ": " << core);
      std::uint8_t flags = 0;
      const StringBody verdict = ScanVerdict(body, flags);
      std::string out = "left over";
      const StringBody got = DecodeStringBody(body, out);
      EXPECT_EQ(got, verdict);
      if (verdict == StringBody::kDecoded) {
        std::string want;
        AppendDecodedString(body, flags, want);
        EXPECT_EQ(out, want);
      }
    }
  }
}

TEST(JsonString, PlainRunCheckSeesEveryByteOfTheRangeAndNoneBefore) {
  // A range is looked at sixteen bytes at a time and its short tail in one load that
  // ends with it: a stop byte anywhere inside counts, one right before it does not.
  const char stops[] = {'"', '\\', '\n', '\x1f', '\x80', '\xff'};
  for (std::size_t from : {0, 1, 15, 16, 17, 40}) {
    for (std::size_t len = 0; len <= 40; ++len) {
      std::string s(from + len, 'a');
      if (from > 0) s[from - 1] = '"';
      SCOPED_TRACE(::testing::Message() << "from " << from << ", length " << len);
      EXPECT_TRUE(scan::IsPlainRun(s.data(), from, s.size()));
      for (std::size_t at = from; at < s.size(); ++at) {
        for (char c : stops) {
          std::string t = s;
          t[at] = c;
          EXPECT_FALSE(scan::IsPlainRun(t.data(), from, t.size())) << "stop at " << at;
        }
      }
    }
  }
}

TEST(JsonWriter, EscapesStrings) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWriter, EscapesInsideRunsOfMultiByteText) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\xF0\x9F\x98\x80!",
       "\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\xF0\x9F\x98\x80!\""},
      {"\xE6\x97\xA5\xE2\x80\xA8\xE6\x9C\xAC\xE2\x80\xA9", "\"\xE6\x97\xA5\\u2028\xE6\x9C\xAC\\u2029\""},
      {"\xE2\x80\xA8\xE2\x80\xA8", R"("\u2028\u2028")"},
      {"\xC3\xA9\xff\xC3\xA9", "\"\xC3\xA9\\ufffd\xC3\xA9\""},
      {"\xE2\x80\xA8\xff\xE2\x80\xA9<", R"("\u2028\ufffd\u2029\u003c")"},
      {"\xC3\xA9\xE2\x80", "\"\xC3\xA9\\ufffd\\ufffd\""},            // cut short at the end
      {"\xC3(\xE6\x97(\xC3", R"("\ufffd(\ufffd\ufffd(\ufffd")"},       // leads without their continuations
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},  // the neighbours of U+2028/9
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},                     // a surrogate
      {"\xC0\xAF\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},  // overlong forms
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},           // above U+10FFFF
      {"\xC3\xA9\"\xC3\xA9\n\xC3\xA9", "\"\xC3\xA9\\\"\xC3\xA9\\n\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out = "x";  // appended to, never rewritten
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, "x" + c.want);
  }
}

// The writer's escaping done one character at a time, for inputs long enough to
// cross the writer's blocks. With `raw` the input is the inside of a JSON string
// whose escapes stay as they are.
std::string EscapeEachCharacter(std::string_view s, bool raw) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (raw && c == '\\') {
      out.append(s.substr(i, 2));
      i += 2;
      continue;
    }
    if (c < 0x80) {
      const char* named = c == '"'    ? "\\\""
                          : c == '\\' ? "\\\\"
                          : c == '\n' ? "\\n"
                          : c == '\r' ? "\\r"
                          : c == '\t' ? "\\t"
                          : c == '\b' ? "\\b"
                          : c == '\f' ? "\\f"
                                      : nullptr;
      char hex[8];
      if (named) {
        out += named;
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        std::snprintf(hex, sizeof hex, "\\u%04x", c);
        out += hex;
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    std::size_t len;
    char32_t cp = utf8::Decode(s, i, len);
    if (cp == utf8::kInvalid) out += "\\ufffd";
    else if (cp == 0x2028) out += "\\u2028";
    else if (cp == 0x2029) out += "\\u2029";
    else out.append(s.substr(i, len));
    i += len;
  }
  out += '"';
  return out;
}

TEST(JsonWriter, LongStringsMatchEscapingEachCharacter) {
  // Pieces of every kind in an order that shifts against any block size, so each
  // kind lands on block edges somewhere; the raw ones are valid inside a JSON string.
  const std::vector<std::string> plain = {"abc",
                                          "<",
                                          "&>",
                                          "\xC3\xA9",
                                          "\xE6\x97\xA5\xE6\x9C\xAC",
                                          "\xF0\x9F\x98\x80",
                                          "\xE2\x80\xA8",
                                          "\xE2\x80\xA9",
                                          "\xff",
                                          "\xE2\x80",
                                          "\"",
                                          "\\",
                                          "\n",
                                          std::string(1, '\0'),
                                          "0123456789"};
  const std::vector<std::string> raw = {"abc",          "<",    "&>",   "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80",
                                        "\xE2\x80\xA8", "\xff", "\\\"", "\\\\",     "\\u00e9",      "\\n",
                                        "0123456789"};
  for (bool is_raw : {false, true}) {
    const auto& pieces = is_raw ? raw : plain;
    std::string in;
    for (std::size_t k = 0; in.size() < 100000; ++k) in += pieces[(k * 7 + k / pieces.size()) % pieces.size()];
    SCOPED_TRACE(is_raw ? "raw" : "plain");
    std::string out;
    if (is_raw) {
      Writer w(out);
      w.Raw("\"" + in + "\"");
      ASSERT_FALSE(w.failed()) << w.error().Message();
    } else {
      AppendQuoted(out, in);
    }
    EXPECT_EQ(out, EscapeEachCharacter(in, is_raw));
  }
}

TEST(JsonWriter, EscapesAfterPlainRunsOfEveryLength) {
  // Plain text is copied in one piece up to the first character that needs work; the
  // rest is escaped. Each kind of such character after plain runs around the 16-byte
  // scan width, with plain text and a second one after it.
  const std::vector<std::string> specials = {
      "<", "&", "\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80",
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xff", "\xE2\x80", "\xC3",
                                             // the edges of each lead byte's ranges
      "\xC1\xBF", "\xC2\x80", "\xE0\xA0\x80", "\xE0\x9F\xBF", "\xED\x9F\xBF", "\xED\xA0\x80", "\xEF\xBF\xBF",
      "\xE2\x80\xA7", "\xE2\x80\xAA", "\xE2\x81\xA8", "\xF0\x90\x80\x80", "\xF0\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF",
      "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xF0\x9F\x98", "\xE6\x97\x41"};
  for (const std::string& sp : specials) {
    for (std::size_t run = 0; run <= 40; ++run) {
      for (const std::string& tail : {std::string(), std::string("xyz"), sp + std::string(20, 'b')}) {
        const std::string in = std::string(run, 'a') + sp + tail;
        SCOPED_TRACE(testing::Message() << "run " << run << " tail " << tail.size());
        std::string out = "x";  // appended to, never rewritten
        AppendQuoted(out, in);
        EXPECT_EQ(out, "x" + EscapeEachCharacter(in, false));
        out = "x";
        AppendQuoted(out, std::string(run, 'a'));
        EXPECT_EQ(out, "x\"" + std::string(run, 'a') + "\"");
      }
    }
  }
}

// The quick check of a character that needs no escape, against the decoder, for
// every lead byte and second byte with third and fourth bytes at the edges of their
// ranges: with bytes to spare after it (where four bytes are looked at in one load)
// and ending exactly at the end of the text.
TEST(JsonString, PlainSequenceAgreesWithTheDecoderForEveryLeadAndSecondByte) {
  const unsigned char thirds[] = {0x00, 0x41, 0x7F, 0x80, 0x9F, 0xA0, 0xA7, 0xA8, 0xA9, 0xAA, 0xBF, 0xC0, 0xFF};
  const unsigned char fourths[] = {0x41, 0x80, 0xBF, 0xC0};
  std::size_t checked = 0;
  for (int b0 = 0x80; b0 <= 0xFF; ++b0) {
    for (int b1 = 0; b1 <= 0xFF; ++b1) {
      for (unsigned char b2 : thirds) {
        for (unsigned char b3 : fourths) {
          const char bytes[] = {
              static_cast<char>(b0), static_cast<char>(b1), static_cast<char>(b2), static_cast<char>(b3), 'x', 'y'};
          for (std::size_t n : {std::size_t{6}, std::size_t{4}, std::size_t{3}, std::size_t{2}, std::size_t{1}}) {
            const std::string_view s(bytes, n);
            std::size_t len = 0;
            const char32_t cp = utf8::Decode(s, 0, len);
            const std::size_t want = cp == utf8::kInvalid || cp == 0x2028 || cp == 0x2029 ? 0 : len;
            ASSERT_EQ(scan::PlainSequence(s.data(), 0, s.size()), want)
                << fmt::format("{:02x} {:02x} {:02x} {:02x}, {} bytes", b0, b1, b2, b3, n);
            ++checked;
          }
        }
      }
    }
  }
  EXPECT_EQ(checked, std::size_t{128} * 256 * std::size(thirds) * std::size(fourths) * 5);
}

TEST(JsonString, ChecksMultiByteTextAcrossBlockEdges) {
  // Multi-byte text is checked sixteen bytes at a time. Each sequence at every offset
  // in text of one-, two-, three- and four-byte characters, so that it straddles the
  // 16- and 32-byte edges, and at the very end: the reader and the writer agree with
  // the byte-at-a-time decoder, and a string cut off there is an error.
  const std::vector<std::string> seqs = {"\xC3\xA9",
                                         "\xE6\x97\xA5",
                                         "\xF0\x9F\x98\x80",
                                         "\xE2\x80\xA8",
                                         "\xE2\x80\xA9",
                                         "\xE2\x80\xA7",
                                         "\xE2\x80\xAA",
                                         "\xE0\xA0\x80",
                                         "\xE0\x9F\xBF",
                                         "\xED\x9F\xBF",
                                         "\xED\xA0\x80",
                                         "\xF0\x90\x80\x80",
                                         "\xF0\x8F\xBF\xBF",
                                         "\xF4\x8F\xBF\xBF",
                                         "\xF4\x90\x80\x80",
                                         "\xF5\x80\x80\x80",
                                         "\xC0\x80",
                                         "\xC1\xBF",
                                         "\xFF",
                                         "\x80",
                                         "\xBF\xBF",
                                         "\xC3",
                                         "\xE2\x80",
                                         "\xF0\x9F\x98",
                                         "\xE6\x97\x41",
                                         "\xC3\xC3\xA9",
                                         "<",
                                         "\"",
                                         "\\",
                                         "\n"};
  const std::string fills[] = {"a", "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "a\xC3\xA9\xE6\x97\xA5&"};
  for (const std::string& seq : seqs) {
    for (const std::string& fill : fills) {
      for (std::size_t shift = 0; shift < 2; ++shift) {
        for (std::size_t count = 0; count * fill.size() <= 40; ++count) {
          std::string before(shift, 'x');
          for (std::size_t k = 0; k < count; ++k) before += fill;
          for (const std::string& after : {std::string(), fill + fill + fill + fill, std::string("yz") + seq}) {
            const std::string text = before + seq + after;
            SCOPED_TRACE(testing::Message() << "text " << testing::PrintToString(text));
            std::string out = "x";
            AppendQuoted(out, text);
            EXPECT_EQ(out, "x" + EscapeEachCharacter(text, false));
            if (seq == "\"" || seq == "\\" || seq == "\n") continue;  // not valid inside a JSON string
            const DecodedByCharacter want = DecodeByCharacter(text);
            const std::string quoted = "\"" + text + "\"";
            auto doc = Document::Parse(quoted);
            ASSERT_TRUE(doc.has_value()) << doc.error().Message();
            EXPECT_EQ(doc->Root().String(), want.text);
            EXPECT_EQ(doc->Root().IsCompact(), want.compact);
            std::string compact;
            ASSERT_FALSE(AppendCompact(compact, quoted));
            EXPECT_EQ(compact, EscapeEachCharacter(text, true));
            auto cut = Document::Parse("\"" + text);
            ASSERT_FALSE(cut.has_value());
            EXPECT_EQ(cut.error().Message(), "unexpected end of JSON input");
          }
        }
      }
    }
  }
}

TEST(JsonWriter, WritesDoublesInShortestForm) {
  struct Case {
    double d;
    const char* want;
  };
  const Case cases[] = {
      {0.5, "0.5"},
      {1, "1"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456.789, "123456.789"},
      {-2.5e-10, "-2.5e-10"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      // at each boundary, as the reference encoder writes them
      {0.0, "0"},
      {-1e-6, "-0.000001"},
      {0.0000012345, "0.0000012345"},
      {std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},
      {1e-10, "1e-10"},
      {9007199254740992.0, "9007199254740992"},     // 2^53
      {9007199254740994.0, "9007199254740994"},     // 2^53 + 2
      {18014398509481988.0, "18014398509481988"},   // 2^54 + 4
      {9223372036854775808.0, "9223372036854776000"},  // 2^63
      {123456789012345678901.0, "123456789012345680000"},
      {-123456789012345678901.0, "-123456789012345680000"},
      {1e20 + 65536, "100000000000000070000"},
      {std::nextafter(1e21, 0.0), "999999999999999900000"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1234.5678, "1234.5678"},
      {0.001, "0.001"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},  // smallest normal
      {2.225073858507201e-308, "2.225073858507201e-308"},    // largest subnormal
      {5e-324, "5e-324"},                                    // smallest subnormal
      {-5e-324, "-5e-324"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    Writer w(out);
    w.Double(c.d);
    ASSERT_FALSE(w.failed());
    EXPECT_EQ(out, c.want);
  }
  for (double bad :
       {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    std::string out;
    Writer w(out);
    w.Double(bad);
    EXPECT_TRUE(w.failed());
  }
}

TEST(JsonWriter, CompactsRawValues) {
  struct Case {
    std::string raw;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {" { \"a\" : [ 1 , 2 ] ,\n \"b\" : { } } ", R"({"a":[1,2],"b":{}})"},
      {"\"<tag>\\u003c\\n\"", R"("\u003ctag\u003e\u003c\n")"},
      {"12345678901234567890123", "12345678901234567890123"},
      {"1.0", "1.0"},
      {"null", "null"},
      {"[\"\xff\"]", R"(["\ufffd"])"},
      {"{\"a\":}", nullptr},
      {"[1] [2]", nullptr},
      {"not json", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    std::string out;
    Writer w(out);
    w.BeginArray();
    w.Raw(c.raw);
    w.Int(7);
    w.EndArray();
    if (c.want) {
      ASSERT_FALSE(w.failed()) << w.error().Message();
      EXPECT_EQ(out, std::string("[") + c.want + ",7]");
    } else {
      EXPECT_TRUE(w.failed());
    }
  }
}

}  // namespace
}  // namespace orvane::json
