/*
 * Pins the writer's output byte for byte. A table of inputs checks the escaping, both through
 * JsonQuote and through a writer's string value. The other tests drive a writer through whole
 * documents and compare the text from Take, with one shared sample written in compact and in
 * indented form so that the two layouts are checked on the same calls.
 */
#include "daemon/json_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace ferrobake {
namespace {

struct QuoteCase {
  const char* name;
  std::string in;
  std::string want;  // the quoted JSON text
};

class JsonQuoteTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(JsonQuoteTest, Escapes) {
  EXPECT_EQ(JsonQuote(GetParam().in), GetParam().want);
  // A writer's string values use the same escaping.
  JsonWriter w;
  w.String(GetParam().in);
  EXPECT_EQ(w.Take(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonQuoteTest,
    ::testing::Values(
        QuoteCase{"Empty", "", R"("")"}, QuoteCase{"Plain", "linux/amd64", R"("linux/amd64")"},
        QuoteCase{"QuoteAndBackslash", "a\"b\\c", R"("a\"b\\c")"},
        QuoteCase{"HtmlCharacters", "<a href=x>&amp;</a>",
                  R"("\u003ca href=x\u003e\u0026amp;\u003c/a\u003e")"},
        QuoteCase{"NewlineReturnTab", "a\nb\rc\td", R"("a\nb\rc\td")"},
        // Other control bytes as \u00XX, never the short \b or \f forms.
        QuoteCase{"BackspaceFormFeed", "\b\f", R"("\u0008\u000c")"},
        QuoteCase{"NulAndUnitSeparator", std::string("\x00\x1f", 2), R"("\u0000\u001f")"},
        QuoteCase{"DeleteIsNotEscaped", "\x7f", "\"\x7f\""},
        QuoteCase{"LineAndParagraphSeparators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
        QuoteCase{"TwoByteUtf8", "caf\u00e9", "\"caf\u00e9\""},
        QuoteCase{"ThreeByteUtf8", "\u20ac\u2027\u202a", "\"\u20ac\u2027\u202a\""},
        QuoteCase{"FourByteUtf8", "\U0001F433", "\"\U0001F433\""},
        QuoteCase{"LoneContinuationByte", "a\x80z", R"("a\ufffdz")"},
        QuoteCase{"Latin1Byte", "caf\xe9", R"("caf\ufffd")"},
        // Each byte of an invalid sequence becomes its own replacement.
        QuoteCase{"OverlongSlash", "\xc0\xaf", R"("\ufffd\ufffd")"},
        QuoteCase{"EncodedSurrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        QuoteCase{"AboveMaxCodePoint", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        QuoteCase{"TruncatedSequenceAtEnd", "ok\xe2\x82", R"("ok\ufffd\ufffd")"},
        QuoteCase{"TruncatedThenAscii", "\xe2\x82<", R"("\ufffd\ufffd\u003c")"},
        QuoteCase{"ByteFF", "\xff", R"("\ufffd")"}),
    [](const ::testing::TestParamInfo<QuoteCase>& info) { return info.param.name; });

// An empty container must close on the line it opened on, even when indented, while its own key
// still starts a new line. StringMap with no entries has to give the same "{}" as a bare begin and
// end.
TEST(JsonWriterTest, EmptyContainersCompactAndIndented) {
  for (int indent : {0, 2}) {
    JsonWriter w(indent);
    w.BeginObject();
    w.Key("o");
    w.BeginObject();
    w.EndObject();
    w.Key("a");
    w.BeginArray();
    w.EndArray();
    w.Key("m");
    w.StringMap({});
    w.EndObject();
    if (indent == 0) {
      EXPECT_EQ(w.Take(), R"({"o":{},"a":[],"m":{}})");
    } else {
      EXPECT_EQ(w.Take(), "{\n  \"o\": {},\n  \"a\": [],\n  \"m\": {}\n}");
    }
  }
}

// With no level open, a value gets no comma or line break before it, so even the indented writer
// starts directly with the bracket.
TEST(JsonWriterTest, TopLevelEmptyForms) {
  JsonWriter obj;
  obj.BeginObject();
  obj.EndObject();
  EXPECT_EQ(obj.Take(), "{}");
  JsonWriter arr(2);
  arr.BeginArray();
  arr.EndArray();
  EXPECT_EQ(arr.Take(), "[]");
}

// One document exercising every value kind, nesting and map ordering, in both
// forms: compact has no blanks at all, indented steps two blanks per level.
void WriteSample(JsonWriter& w) {
  w.BeginObject();
  w.Key("ociVersion");
  w.String("1.0.2");
  w.Key("process");
  w.BeginObject();
  w.Key("terminal");
  w.Bool(false);
  w.Key("user");
  w.BeginObject();
  w.Key("uid");
  w.Int(-1);
  w.Key("gid");
  // The largest 32-bit unsigned value, which must not come out as -1.
  w.Uint(4294967295u);
  w.EndObject();
  w.Key("args");
  w.StringArray({"sh", "-c"});
  w.EndObject();
  w.Key("annotations");
  // Given out of order on purpose: std::map sorts its keys, so both expected texts have "a" before
  // "b".
  w.StringMap({{"b", "2"}, {"a", "1"}});
  w.Key("nothing");
  w.Null();
  w.Key("list");
  w.BeginArray();
  w.BeginObject();
  w.Key("x");
  w.Bool(true);
  w.EndObject();
  // Follows a closed object in the same array, so the comma here shows that the array's own level
  // was kept while the object's was pushed and popped.
  w.Int(0);
  w.Number("1.5e-7");  // a number already in JSON form goes in as it is
  w.EndArray();
  w.EndObject();
}

TEST(JsonWriterTest, CompactLayout) {
  JsonWriter w;
  WriteSample(w);
  EXPECT_EQ(w.Take(), R"({"ociVersion":"1.0.2","process":{"terminal":false,"user":{"uid":-1,)"
                      R"("gid":4294967295},"args":["sh","-c"]},"annotations":{"a":"1","b":"2"},)"
                      R"("nothing":null,"list":[{"x":true},0,1.5e-7]})");
}

TEST(JsonWriterTest, IndentedByTwoBlanks) {
  JsonWriter w(2);
  WriteSample(w);
  // The line breaks and leading blanks inside the raw string are part of the expected text, so it
  // must not be reindented with the code. The elements of "args" have three levels open around
  // them, hence six blanks.
  EXPECT_EQ(w.Take(), R"({
  "ociVersion": "1.0.2",
  "process": {
    "terminal": false,
    "user": {
      "uid": -1,
      "gid": 4294967295
    },
    "args": [
      "sh",
      "-c"
    ]
  },
  "annotations": {
    "a": "1",
    "b": "2"
  },
  "nothing": null,
  "list": [
    {
      "x": true
    },
    0,
    1.5e-7
  ]
})");
}

TEST(JsonWriterTest, KeysAreEscapedLikeValues) {
  JsonWriter w;
  w.BeginObject();
  w.Key("a<b\n");
  w.String("v");
  w.EndObject();
  EXPECT_EQ(w.Take(), R"({"a\u003cb\n":"v"})");
}

}  // namespace
}  // namespace ferrobake
