// The direct decoding of records against the tree decode, over the field types the
// event records do not use: booleans, narrow integers, plain nested records, Raw at
// the top, and names that differ only in case.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sdk/support/json.h"
#include "sdk/support/json_direct.h"
#include "tests/support/record_diff.h"

namespace orvane::json {
namespace {

// Runs each JSON text through the tree decode and the direct decode from identical starting
// records, and requires the same error message and the same resulting record from both. The field
// tables returned by JsonFields tie JSON names to members. A third pass, TryDecodeDirect, must
// accept or refuse as the case table says, and a refusal must leave its record as it started.
struct Leaf {
  std::string Name;
  bool On = false;
};
constexpr auto JsonFields(Type<Leaf>) { return std::tuple{Field("name", &Leaf::Name), Field("on", &Leaf::On)}; }

struct Mixed {
  bool Flag = false;
  std::int32_t Small = 0;
  std::uint8_t Tiny = 0;
  Raw Blob;
  Leaf Plain;
  std::int64_t Lower = 0;
  std::int64_t Upper = 0;
};
constexpr auto JsonFields(Type<Mixed>) {
  // Two names here differ only in case, so "KEY" and "key" in one text must reach separate
  // members.
  return std::tuple{Field("flag", &Mixed::Flag), Field("small", &Mixed::Small), Field("tiny", &Mixed::Tiny),
                    Field("blob", &Mixed::Blob), Field("plain", &Mixed::Plain), Field("key", &Mixed::Lower),
                    Field("KEY", &Mixed::Upper)};
}

// Non-default values make a member that is wrongly reset show up, which a default record would
// hide.
Mixed Preset() {
  Mixed m{true, -5, 9, Raw("{}"), Leaf{"keep", true}, 11, 22};
  m.Blob.compact = true;
  return m;
}

TEST(JsonDirect, SameRecordAndErrorAsTheTreeDecode) {
  struct Case {
    const char* json;
    bool direct;
  };
  // Limits sit on both sides: tiny takes 255 but not 256 or -1. Repeats count per member: "Key"
  // then "key" is refused, while "kEY" then "KEY" is accepted.
  const Case cases[] = {
      {R"({"flag":true,"small":-2147483648,"tiny":255,"blob":[1, 2],"plain":{"name":"n","on":true}})", true},
      {R"({"flag":false,"small":2147483647,"tiny":0,"blob":"<","plain":{"on":false}})", true},
      {R"({"flag":null,"small":null,"tiny":null,"blob":null,"plain":null})", true},
      {R"({"plain":{"name":null,"on":null}})", true},
      {R"({"plain":{}})", true},
      {R"({"KEY":2,"key":1})", true},
      {R"({"Key":3})", true},
      {R"({"kEY":3,"KEY":4})", true},
      {R"({"Key":3,"key":4})", false},
      {R"({"small":2147483648})", false},
      {R"({"tiny":256})", false},
      {R"({"tiny":-1})", false},
      {R"({"flag":1})", false},
      {R"({"flag":"true"})", false},
      {R"({"flag":fals})", false},
      {R"({"plain":[]})", false},
      {R"({"plain":{"on":1},"flag":true})", false},
      {R"({"plain":{"name":"a"},"plain":{"on":true}})", false},
      {R"({"blob":{"a":1},"blob":2})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    for (const Mixed& start : {Mixed(), Preset()}) {
      Mixed tree = start, direct = start;
      Document tree_doc, direct_doc;
      Error tree_err = Decode(c.json, tree, tree_doc);
      Error direct_err = DecodeDirect(c.json, direct, direct_doc);
      EXPECT_EQ(tree_err.Message(), direct_err.Message());
      EXPECT_EQ(testing::RecordDiff(tree, direct), "");
      Mixed tried = start;
      EXPECT_EQ(TryDecodeDirect(c.json, tried), c.direct);
      if (!c.direct) {
        // With the repeated "plain" text, the name "a" comes before the duplicate, yet a preset
        // record must still hold "keep".
        EXPECT_EQ(testing::RecordDiff(tried, start), "");
      }
    }
  }
}

}  // namespace
}  // namespace orvane::json
