#include "daemon/json_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/address_space_limit.h"

namespace ferrobake {
namespace {

using ::ferrobake::testing::WithinAddressSpace;

// A small record: a text, a list of texts, a map, and a nested record.
const JsonShape kScalar = JsonShape::Scalar();
const JsonShape kScalars = JsonShape::ArrayOf(&kScalar);
const JsonShape kScalarMap = JsonShape::MapOf(&kScalar);
const JsonShape kInner = JsonShape::Object({{"id", &kScalar}});
const JsonShape kRecord = JsonShape::Object(
    {{"name", &kScalar}, {"tags", &kScalars}, {"labels", &kScalarMap}, {"inner", &kInner}});
const JsonShape kAny = JsonShape::Any();

std::string Nested(int levels, const std::string& inner = "") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

struct KeepCase {
  const char* name;
  std::string text;
  std::string kept;  // the kept value, compact
};

TEST(ReadJsonTest, KeepsOnlyWhatTheShapeNames) {
  const KeepCase cases[] = {
      {"UnknownMembersSkipped", R"({"name":"a","other":{"x":[1,2]},"tags":["t"]})",
       R"({"name":"a","tags":["t"]})"},
      // A skipped text must end its member: the one after it is read.
      {"UnknownTextSkipped", R"({"Hostname":"","name":"a","comment":"x","tags":["t"]})",
       R"({"name":"a","tags":["t"]})"},
      {"KeysMatchWithoutCase", R"({"NAME":"a","Tags":[],"INNER":{"ID":1,"x":2}})",
       R"({"NAME":"a","Tags":[],"INNER":{"ID":1}})"},
      {"MapsKeepEveryKey", R"({"labels":{"a":"1","B":"2"}})", R"({"labels":{"a":"1","B":"2"}})"},
      // Members naming no field are never judged, repeated or not.
      {"RepeatedUnknown", R"({"x":1,"X":2,"x":"3","name":"a"})", R"({"name":"a"})"},
      // Map keys keep their case: keys that differ in case are two keys.
      {"MapKeysDifferInCase", R"({"labels":{"a":"1","A":"2"}})", R"({"labels":{"a":"1","A":"2"}})"},
      // What the shape does not expect is kept empty, so its type can be named.
      {"StructureForScalar", R"({"name":{"a":[1]},"tags":[[1],{"b":2}]})",
       R"({"name":{},"tags":[[],{}]})"},
      {"ArrayForRecord", R"({"inner":[1,2,3]})", R"({"inner":[]})"},
      {"ScalarRoot", "5", "5"},
      {"NullRoot", "null", "null"},
      {"ArrayRootForRecord", "[1]", "[]"},
  };
  for (const KeepCase& c : cases) {
    auto kept = ReadJson(c.text, kRecord);
    ASSERT_TRUE(kept) << c.name << ": " << kept.error().reason;
    EXPECT_EQ(kept->dump(), c.kept) << c.name;
  }
  auto whole = ReadJson(R"({"a":[{"b":null}],"c":1.5})", kAny);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->dump(), R"({"a":[{"b":null}],"c":1.5})");
}

struct FailCase {
  const char* name;
  std::string text;
  JsonReadError::Kind kind;
  std::string reason;
};

TEST(ReadJsonTest, Failures) {
  const std::string deep_reason = "nested deeper than 1000 levels";
  const FailCase cases[] = {
      {"DeepInUnknownMember", R"({"other":)" + Nested(1000) + "}", JsonReadError::Kind::kTooDeep,
       deep_reason},
      {"DeepInKnownMember", R"({"inner":)" + Nested(1000) + "}", JsonReadError::Kind::kTooDeep,
       deep_reason},
      {"VeryDeep", std::string(1000000, '['), JsonReadError::Kind::kTooDeep, deep_reason},
      {"Syntax", R"({"name":x})", JsonReadError::Kind::kSyntax,
       "parse error at line 1, column 9: syntax error while parsing value - invalid literal; "
       "last read: '\"name\":x'"},
      {"Empty", "", JsonReadError::Kind::kSyntax,
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal"},
      {"Trailing", "{} {}", JsonReadError::Kind::kSyntax,
       "parse error at line 1, column 4: syntax error while parsing value - unexpected '{'; "
       "expected end of input"},
      {"InvalidUtf8", "{\"name\":\"\xff\"}", JsonReadError::Kind::kSyntax,
       "parse error at line 1, column 10: syntax error while parsing value - invalid string: "
       "ill-formed UTF-8 byte; last read: '\"\xff'"},
      // The parser would stop at the NUL and read only what came before it.
      {"NulAfterDocument", std::string("{\"name\":\"a\"}\0{\"name\":\"b\"}", 25),
       JsonReadError::Kind::kSyntax,
       "syntax error at byte 13: a NUL byte, which JSON text never holds"},
      {"NulInText", std::string("{\"name\":\"a\0b\"}", 14), JsonReadError::Kind::kSyntax,
       "syntax error at byte 11: a NUL byte, which JSON text never holds"},
      {"NumberOverflow", R"({"name":1e999})", JsonReadError::Kind::kSyntax,
       "number overflow parsing '1e999'"},
      // A million kept numbers take more than the bound; skipped, they would not.
      {"KeepsTooMuch",
       R"({"tags":[)" +
           [] {
             std::string s;
             for (int i = 0; i < 1200000; ++i) s += "0,";
             return s + "0]}";
           }(),
       JsonReadError::Kind::kTooLarge, "fields take more than the 16 MiB allowed"},
  };
  for (const FailCase& c : cases) {
    auto kept = ReadJson(c.text, kRecord);
    ASSERT_FALSE(kept) << c.name << ": " << kept->dump().substr(0, 100);
    EXPECT_EQ(kept.error().kind, c.kind) << c.name;
    EXPECT_EQ(kept.error().reason, c.reason) << c.name;
  }
}

// A document that keeps too much names where the bound was passed, so the
// failure can say which field grew past it.
TEST(ReadJsonTest, TooLargeNamesTheMember) {
  auto many = [](const std::string& element) {
    std::string s;
    for (int i = 0; i < 1200000; ++i) s += element + ",";
    return s + element;
  };
  struct Case {
    const char* name;
    std::string text;
    const JsonShape* shape;
    std::string path;  // before the element index
  } cases[] = {
      {"ListInARecord", R"({"name":"x","tags":[)" + many("0") + "]}", &kRecord, ".tags["},
      {"MapInARecord", R"({"labels":{)" + many(R"("k":"v")") + "}}", &kRecord, ".labels"},
      {"NestedObjects", R"({"config":{"Env":[)" + many(R"("A=1")") + "]}}", &kAny, ".config.Env["},
      {"RootList", "[" + many("{}") + "]", &kAny, "["},
      // A key of a megabyte is named by its first 64 bytes.
      {"HugeKey", "{\"" + std::string(1 << 20, 'k') + "\":[" + many("0") + "]}", &kAny,
       "." + std::string(64, 'k') + "...["},
  };
  for (const Case& c : cases) {
    auto kept = ReadJson(c.text, *c.shape);
    ASSERT_FALSE(kept) << c.name;
    EXPECT_EQ(kept.error().kind, JsonReadError::Kind::kTooLarge) << c.name;
    EXPECT_TRUE(kept.error().path.starts_with(c.path)) << c.name << ": " << kept.error().path;
  }
}

TEST(ReadJsonTest, DepthLimitIsExact) {
  auto deepest = ReadJson(R"({"other":)" + Nested(999) + "}", kRecord);
  EXPECT_TRUE(deepest) << deepest.error().reason;
  auto kept = ReadJson(Nested(1000, "1"), kAny);
  ASSERT_TRUE(kept) << kept.error().reason;
  EXPECT_EQ(kept->dump(), Nested(1000, "1"));
}

TEST(ReadJsonTest, SkippedMembersTakeNoMemory) {
  // 40 MB of empty arrays, objects and texts in members the shape does not
  // name: kept, they would take gigabytes.
  std::string text = R"({"other":[)";
  while (text.size() < (40u << 20)) text += R"([],{},"abcdefgh",[[]],{"k":[]},)";
  text += R"(0],"name":"kept"})";
  EXPECT_TRUE(WithinAddressSpace(16 << 20, [&] {
    auto kept = ReadJson(text, kRecord);
    return kept && kept->dump() == R"({"name":"kept"})";
  }));
}

TEST(ReadJsonTest, InvalidUtf8ReplacedWhenAsked) {
  auto kept = ReadJson(
      "{\"name\":\"a\xff"
      "b\xc3\"}",
      kRecord, {.replace_invalid_utf8 = true});
  ASSERT_TRUE(kept) << kept.error().reason;
  EXPECT_EQ((*kept)["name"],
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd");
  // Outside texts a replaced byte is still no JSON.
  auto bad = ReadJson("{\"name\":\"a\"\xff}", kRecord, {.replace_invalid_utf8 = true});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().reason,
            "parse error at line 1, column 12: syntax error while parsing object - invalid "
            "literal; last read: '\"a\"\xef'; expected '}'");
}

TEST(JsonMemberTest, FindsTheMemberNamingTheField) {
  auto doc = ReadJson(R"({"OS":"b","x":1})", kAny);
  ASSERT_TRUE(doc);
  const JsonValue* os = JsonMember(*doc, "os");
  ASSERT_NE(os, nullptr);
  EXPECT_EQ(*os, "b");
  EXPECT_EQ(JsonMember(*doc, "missing"), nullptr);
}

// A field named by two members is refused wherever it stands, and the
// failure names it and both spellings; so is a key that a kept object holds
// twice.
TEST(ReadJsonTest, NamedTwiceIsRefused) {
  struct Case {
    const char* text;
    const char* path;
    const char* reason;
  };
  const Case cases[] = {
      {R"({"name":"a","NAME":"b"})", ".name", R"(the field is named twice ("name" and "NAME"))"},
      {R"({"name":"a","x":1,"name":"a"})", ".name",
       R"(the field is named twice ("name" and "name"))"},
      {R"({"inner":{"id":1},"tags":[],"Inner":{"x":2}})", ".inner",
       R"(the field is named twice ("inner" and "Inner"))"},
      {R"({"inner":{"Id":1,"iD":2}})", ".inner.id", R"(the field is named twice ("Id" and "iD"))"},
      {R"({"labels":{"a":"1","b":"2","a":"3"}})", ".labels.a", R"(the key "a" appears twice)"},
      // A value the reader would skip for its type still counts as naming.
      {R"({"name":{"x":1},"name":"a"})", ".name",
       R"(the field is named twice ("name" and "name"))"},
  };
  for (const Case& c : cases) {
    auto kept = ReadJson(c.text, kRecord);
    ASSERT_FALSE(kept) << c.text;
    EXPECT_EQ(kept.error().kind, JsonReadError::Kind::kDuplicate) << c.text;
    EXPECT_EQ(kept.error().path, c.path) << c.text;
    EXPECT_EQ(kept.error().reason, c.reason) << c.text;
  }
  auto whole = ReadJson(R"({"a":[{"b":1,"b":2}]})", kAny);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().path, ".a[0].b");
}

TEST(JsonTypeNameTest, Names) {
  EXPECT_STREQ(JsonTypeName(JsonValue(nullptr)), "null");
  EXPECT_STREQ(JsonTypeName(JsonValue(true)), "boolean");
  EXPECT_STREQ(JsonTypeName(JsonValue(1.5)), "number");
  EXPECT_STREQ(JsonTypeName(JsonValue(-1)), "number");
  EXPECT_STREQ(JsonTypeName(JsonValue("x")), "string");
  EXPECT_STREQ(JsonTypeName(JsonValue::array()), "array");
  EXPECT_STREQ(JsonTypeName(JsonValue::object()), "object");
}

}  // namespace
}  // namespace ferrobake
