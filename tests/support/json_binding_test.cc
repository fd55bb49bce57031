// Record binding: member matching, null rules, type errors and the writer's omit rules.
#include <gtest/gtest.h>

#include <cmath>

#include "sdk/support/json.h"

namespace orvane::json {
namespace {

// The nested record: Rec holds it as an optional member, so the tests can reach a two-step path
// such as opt.type.
struct Inner {
  std::string Type;
  std::string TTL;
};
// The tag argument picks the overload, so no Inner has to exist. With kOmitEmpty on ttl,
// Inner{"ephemeral", ""} is written as {"type":"ephemeral"}.
constexpr auto JsonFields(Type<Inner>) {
  return std::tuple{Field("type", &Inner::Type), Field("ttl", &Inner::TTL, kOmitEmpty)};
}

// Holds one member for each kind of value under test. The initial values count: a default Rec must
// marshal to {"name":"","count":0,"list":null}, so changing one breaks the writer test.
struct Rec {
  std::string Name;
  std::int64_t Count = 0;
  double Temp = 0;
  bool Flag = false;
  json::Raw ID;
  std::optional<Inner> Opt;
  // Bound without kOmitEmpty, so its two empty states stay apart on output: no vector is written
  // as null, an empty vector as [].
  std::optional<std::vector<std::string>> List;
  std::vector<std::string> Tags;
  std::optional<std::map<std::string, std::int64_t>> Map;
};
// Tuple order is the order of members on output, whatever order they were set in. The names given
// here, not the C++ ones, appear in error messages.
constexpr auto JsonFields(Type<Rec>) {
  return std::tuple{Field("name", &Rec::Name),
                    Field("count", &Rec::Count),
                    Field("temp", &Rec::Temp, kOmitEmpty),
                    Field("flag", &Rec::Flag, kOmitEmpty),
                    Field("id", &Rec::ID, kOmitEmpty),
                    Field("opt", &Rec::Opt, kOmitEmpty),
                    Field("list", &Rec::List),
                    Field("tags", &Rec::Tags, kOmitEmpty),
                    Field("map", &Rec::Map, kOmitEmpty)};
}

TEST(JsonBinding, MatchesMembersExactFirstThenByCase) {
  Rec r;
  // "NAME" reaches name by case and stores "a", then the exact "name" overwrites it with "b".
  // "Count" matches count by case, and the unknown member is skipped along with its nested value.
  // An Error tests true when it holds an error, hence ASSERT_FALSE for success.
  ASSERT_FALSE(Decode(R"({"NAME":"a","Count":3,"unknown":{"x":[1]},"name":"b"})", r));
  EXPECT_EQ(r.Name, "b");  // the later duplicate wins
  EXPECT_EQ(r.Count, 3);
  // U+212A KELVIN SIGN and U+017F LONG S fold to k and s.
  Rec k;
  // The bytes C5 BF are U+017F in UTF-8, so this key folds to "tags" although it is one byte
  // longer.
  ASSERT_FALSE(Decode("{\"nAme\":\"x\",\"tag\xC5\xBF\":[\"t\"]}", k));
  EXPECT_EQ(k.Name, "x");
  EXPECT_EQ(k.Tags, std::vector<std::string>{"t"});
}

// Two members whose names differ only in case: each exact name finds its own.
struct CasePair {
  std::int64_t Lower = 0;
  std::int64_t Upper = 0;
};
// Lower has to come first: {"Key":3} matches both names by case alone, and the expected 3 in Lower
// rests on this order.
constexpr auto JsonFields(Type<CasePair>) {
  return std::tuple{Field("key", &CasePair::Lower), Field("KEY", &CasePair::Upper)};
}

TEST(JsonBinding, AnExactNameWinsOverAnEarlierFieldThatMatchesByCase) {
  struct Case {
    const char* json;
    std::int64_t lower, upper;
  };
  // In the first and third cases, a lookup that took the first match by case would put the 2 of
  // "KEY" into Lower and leave Upper at 0.
  const Case cases[] = {
      {R"({"KEY":2,"key":1})", 1, 2},
      {R"({"key":1})", 1, 0},
      {R"({"KEY":2})", 0, 2},
      {R"({"Key":3})", 3, 0},  // by case only: the first field in order
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    CasePair p;
    ASSERT_FALSE(Decode(c.json, p));
    EXPECT_EQ(p.Lower, c.lower);
    EXPECT_EQ(p.Upper, c.upper);
  }
}

// A record with a key that needs an escape is written through the escaping path.
struct OddKeys {
  std::int64_t Plain = 1;
  std::int64_t Odd = 2;
};
constexpr auto JsonFields(Type<OddKeys>) {
  return std::tuple{Field("plain", &OddKeys::Plain), Field("x<y\"", &OddKeys::Odd)};
}

TEST(JsonBinding, KeysAreCopiedAsTheyAreOnlyWhenTheWriterWouldNotEscapeThem) {
  // Every byte: a key of it is plain exactly when the writer puts it between quotes
  // unchanged.
  for (int c = 0; c < 256; ++c) {
    // Built by count and character so that byte 0 gives a key of length one; a C string would end
    // there and give an empty key.
    const std::string key(1, static_cast<char>(c));
    std::string quoted;
    AppendQuoted(quoted, key);
    // AppendQuoted serves as the reference, so IsPlainKey must change together with the writer's
    // escaping rules.
    EXPECT_EQ(IsPlainKey(key), quoted == "\"" + key + "\"") << "byte " << c;
  }
  EXPECT_EQ(Marshal(OddKeys{}).value(), R"({"plain":1,"x\u003cy\"":2})");
  EXPECT_EQ(Marshal(CasePair{5, 6}).value(), R"({"key":5,"KEY":6})");
}

TEST(JsonBinding, NullRules) {
  // Members are filled beforehand so that a null that leaves a value alone can be told from one
  // that resets it.
  Rec r;
  r.Name = "keep";
  r.Count = 5;
  r.Flag = true;
  r.Opt = Inner{"t", ""};
  r.List = std::vector<std::string>{"x"};
  // Null leaves the string, integer and bool as they were, empties the two optionals, and is kept
  // by the raw member as the four bytes of its text.
  ASSERT_FALSE(Decode(R"({"name":null,"count":null,"flag":null,"opt":null,"list":null,"id":null})", r));
  EXPECT_EQ(r.Name, "keep");
  EXPECT_EQ(r.Count, 5);
  EXPECT_TRUE(r.Flag);
  EXPECT_FALSE(r.Opt.has_value());
  EXPECT_FALSE(r.List.has_value());
  EXPECT_EQ(r.ID.bytes, "null");
  Rec whole;
  EXPECT_FALSE(Decode("null", whole));
}

TEST(JsonBinding, KeepsRawBytesExactly) {
  Rec r;
  // The space between the colon and the value is dropped, while the spaces inside the braces are
  // kept.
  ASSERT_FALSE(Decode(R"({"id": { "a" : 1.0 }})", r));
  EXPECT_EQ(r.ID.bytes, R"({ "a" : 1.0 })");
  // These 23 digits fit neither an int64 nor a double exactly, so they survive only as text. The
  // same Rec is reused, which also shows the old bytes being replaced.
  ASSERT_FALSE(Decode(R"({"id":12345678901234567890123})", r));
  EXPECT_EQ(r.ID.bytes, "12345678901234567890123");
}

TEST(JsonBinding, DecodedRawIsWrittenInTheWritersForm) {
  struct Case {
    const char* in;
    const char* out;
    // Whether the decoded bytes are already in the form the writer gives. In every case here it is
    // true exactly when the value text in the input equals out.
    bool compact;
  };
  const Case cases[] = {
      {R"({"id":{"a":[1,"x"]}})", R"({"a":[1,"x"]})", true},
      {R"({"id":{"a": [1,"x"]}})", R"({"a":[1,"x"]})", false},
      {R"({"id":{"a":[1,["x" ]]}})", R"({"a":[1,["x"]]})", false},
      {R"({"id":{"a":[1,"<"]}})", R"({"a":[1,"\u003c"]})", false},
      {"{\"id\":[\"\xff\"]}", R"(["\ufffd"])", false},
      {"{\"id\":\"\xe2\x80\xa8\"}", R"("\u2028")", false},
      {R"({"id":"\u003c"})", R"("\u003c")", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Rec r;
    ASSERT_FALSE(Decode(c.in, r));
    EXPECT_EQ(r.ID.compact, c.compact);
    std::string out;
    Writer w(out);
    WriteValue(w, r.ID);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonBinding, TypeErrors) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Numbers are quoted in the message, strings and arrays are named by kind only. 1e3 is refused
  // for an int64 although its value is whole, and 9223372036854775808 is one above the largest
  // int64. A nested record adds to the path (opt.type), a map key does not (map), and with no
  // field at all the path is "value".
  const Case cases[] = {
      {R"({"name":5})", "json: cannot unmarshal number 5 into field name of type string"},
      {R"({"count":1.5})", "json: cannot unmarshal number 1.5 into field count of type int64"},
      {R"({"count":1e3})", "json: cannot unmarshal number 1e3 into field count of type int64"},
      {R"({"count":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field count of type int64"},
      {R"({"count":"1"})", "json: cannot unmarshal string into field count of type int64"},
      {R"({"flag":1})", "json: cannot unmarshal number 1 into field flag of type bool"},
      {R"({"list":"x"})", "json: cannot unmarshal string into field list of type array"},
      {R"({"opt":{"type":[]}})", "json: cannot unmarshal array into field opt.type of type string"},
      {R"({"map":{"a":"b"}})", "json: cannot unmarshal string into field map of type int64"},
      {R"({"temp":1e+400})", "json: cannot unmarshal number 1e+400 into field temp of type float64"},
      {R"([1])", "json: cannot unmarshal array into value of type object"},
      // the first type error is the one reported, and decoding goes on
      {R"({"name":1,"count":"x"})", "json: cannot unmarshal number 1 into field name of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Rec r;
    Error err = Decode(c.json, r);
    EXPECT_EQ(err.Message(), c.error);
  }
  Rec r;
  // The number is echoed as it was typed, so 1e400 must not come out as the 1e+400 of the table
  // above.
  EXPECT_EQ(Decode(R"({"temp":1e400})", r).Message(),
            "json: cannot unmarshal number 1e400 into field temp of type float64");
  EXPECT_EQ(Decode(R"({"temp":-1e400})", r).Message(),
            "json: cannot unmarshal number -1e400 into field temp of type float64");
  EXPECT_TRUE(Decode(R"({"name":1,"count":7})", r));
  EXPECT_EQ(r.Count, 7);  // decoding went on past the type error
}

// Below the smallest subnormal a number reads as zero with its sign; at or above it,
// as the nearest double.
TEST(JsonBinding, TinyNumbersReadAsZero) {
  struct Case {
    const char* text;
    double want;
  };
  // Half the smallest subnormal is about 2.47e-324. So 1e-324 rounds to zero, while 3e-324 lies
  // above the half and rounds up to 5e-324. The exponent of twenty nines does not fit a 64-bit
  // integer, yet must still read as zero.
  const Case cases[] = {
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"1e-324", 0.0},
      {"0.0000001e-320", 0.0},
      {"2.4703282292062327e-324", 0.0},  // just under half the smallest subnormal
      {"3e-324", 5e-324},
      {"5e-324", 5e-324},
      {"1e-99999999999999999999", 0.0},
      {"-0.00e-5000", -0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Rec r;
    // A nonzero start shows that the decoder really stored the zero.
    r.Temp = 42;
    ASSERT_FALSE(Decode(std::string(R"({"temp":)") + c.text + "}", r));
    EXPECT_EQ(r.Temp, c.want);
    // -0.0 == 0.0 holds, so the comparison above cannot see a lost sign.
    EXPECT_EQ(std::signbit(r.Temp), std::signbit(c.want));
    Any any;
    ASSERT_FALSE(Decode(c.text, any));
    ASSERT_TRUE(std::holds_alternative<double>(any.v));
    EXPECT_EQ(std::signbit(std::get<double>(any.v)), std::signbit(c.want));
  }
}

// Whatever parses doubles (the C++ library or the C one, in the "C" locale) reads the
// JSON number's whole text to the nearest double, and the extremes stay as they were.
TEST(JsonBinding, NumbersReadToTheNearestDouble) {
  struct Case {
    const char* text;
    double want;
  };
  // Includes the largest finite double, the smallest normal one and the smallest subnormal, plus
  // an integer too large for int64 that must come out as a double.
  const Case cases[] = {
      {"0.0", 0.0},
      {"-0.0", -0.0},
      {"0.1", 0.1},
      {"-2.5E+3", -2500.0},
      {"12345678901234567890", 12345678901234567890.0},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"2.2250738585072014e-308", 2.2250738585072014e-308},
      {"4.9406564584124654e-324", 5e-324},
      {"0.30000000000000004", 0.30000000000000004},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Any any;
    ASSERT_FALSE(Decode(c.text, any));
    ASSERT_TRUE(std::holds_alternative<double>(any.v));
    EXPECT_EQ(std::get<double>(any.v), c.want);
    EXPECT_EQ(std::signbit(std::get<double>(any.v)), std::signbit(c.want));
  }
  Rec r;
  // Just past the largest double, about 1.798e308, so this is a type error and not infinity.
  EXPECT_EQ(Decode(R"({"temp":1.8e308})", r).Message(),
            "json: cannot unmarshal number 1.8e308 into field temp of type float64");
}

// Decodes itself through DecodeJSON instead of a field list. It accepts only objects and keeps
// their text, so a test can see what value it was handed.
struct Strict {
  std::string Seen;
  Error DecodeJSON(const Value& v) {
    if (v.kind() != Kind::kObject) return Error("strict: not an object");
    Seen = std::string(v.Raw());
    return {};
  }
};

struct Outer {
  std::string Name;
  std::vector<Strict> Items;
};
constexpr auto JsonFields(Type<Outer>) {
  return std::tuple{Field("name", &Outer::Name), Field("items", &Outer::Items)};
}

TEST(JsonBinding, CustomDecoderErrorStopsAtOnceAndWins) {
  Outer o;
  // The 1 for name is a type error met first, but the error that Strict returns for the item 2 is
  // the one reported.
  EXPECT_EQ(Decode(R"({"name":1,"items":[{},2,{}]})", o).Message(), "strict: not an object");
  Outer ok;
  ASSERT_FALSE(Decode(R"({"items":[ {"a":1} ]})", ok));
  EXPECT_EQ(ok.Items.at(0).Seen, R"({"a":1})");
  Outer null_item;
  // Null is passed to DecodeJSON like any other value, unlike the built-in members, which accept
  // it.
  EXPECT_EQ(Decode(R"({"items":[null]})", null_item).Message(), "strict: not an object");
}

TEST(JsonBinding, WritesFieldOrderAndOmitRules) {
  Rec r;
  EXPECT_EQ(Marshal(r).value(), R"({"name":"","count":0,"list":null})");
  r.List.emplace();
  r.Opt = Inner{"ephemeral", ""};
  r.Map = std::map<std::string, std::int64_t>{{"z", 1}, {"a", 2}};
  r.Temp = 0.25;
  // The spaces in a hand-made Raw are dropped on writing, giving [1].
  r.ID = json::Raw(" [ 1 ] ");
  EXPECT_EQ(Marshal(r).value(),
            R"({"name":"","count":0,"temp":0.25,"id":[1],"opt":{"type":"ephemeral"},"list":[],"map":{"a":2,"z":1}})");
  // Raw text that is not valid JSON makes the whole Marshal fail.
  r.ID = json::Raw("{bad");
  EXPECT_FALSE(Marshal(r).has_value());
}

struct Texts {
  std::string Kind;
  std::string Text;
  std::string Note;
};
constexpr auto JsonFields(Type<Texts>) {
  return std::tuple{Field("kind", &Texts::Kind), Field("text", &Texts::Text, kOmitEmpty),
                    Field("note", &Texts::Note, kOmitEmpty)};
}

TEST(JsonBinding, RecordsOfStringsAreWrittenInOnePieceAsMemberByMember) {
  // A record of strings is written in one piece, escapes and all, up to a length; it
  // must give exactly the bytes of the member-by-member writer.
  const std::string texts[] = {
      "",
      "plain",
      "quote \" backslash \\ newline \n tab \t bell \a",
      "< > & in markup <b>",
      "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80",
      "line \xe2\x80\xa8 paragraph \xe2\x80\xa9",
      "bad \xff\xfe utf8 \xc3",
      std::string(15, 'a') + "\"",
      std::string(16, 'a') + "\n" + std::string(17, 'b') + "<",
      std::string(4095, 'x') + "\"",
      std::string(4096, 'x') + "\"",
      std::string(1000, '<'),
      std::string(5000, 'y'),
  };
  // The reference output: calls the member-by-member writer directly, so the result does not
  // depend on which path Marshal picks.
  auto member_by_member = [](const Texts& t) {
    std::string out;
    Writer w(out);
    detail::WriteRecordMembers(w, t);
    return out;
  };
  for (const std::string& a : texts) {
    // An empty note is omitted, a plain one is copied, and the third needs an escape after the
    // text member.
    for (const std::string& b : {std::string(), std::string("note"), std::string("n\"ote")}) {
      // The text is cut to 40 bytes to keep failures readable; the size tells apart the long cases
      // that start alike.
      SCOPED_TRACE(::testing::Message() << a.substr(0, 40) << " (" << a.size() << " bytes) / " << b);
      const Texts t{"text_delta", a, b};
      EXPECT_EQ(Marshal(t).value(), member_by_member(t));
      // kind has no kOmitEmpty, so an empty first member is still written here, whereas an empty
      // text is left out.
      const Texts first{a, b, ""};  // an escaped string as the first member
      EXPECT_EQ(Marshal(first).value(), member_by_member(first));
    }
  }
}

TEST(JsonBinding, AnyRoundTrips) {
  Any a;
  ASSERT_FALSE(Decode(R"({"b":[1,2.5,"x",true,null],"a":{}})", a));
  // Object keys come out sorted, not in input order, and the integer 1 stays 1 beside the 2.5.
  EXPECT_EQ(Marshal(a).value(), R"({"a":{},"b":[1,2.5,"x",true,null]})");
}

}  // namespace
}  // namespace orvane::json
