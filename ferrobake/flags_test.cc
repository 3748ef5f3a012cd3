/*
 * Checks the option parser against a table of argument lists, and the usage text on its own. Each
 * row of the table becomes a separate test that parses its arguments under one fixed program path
 * and compares the outcome, then whichever result belongs to that outcome. A new parsing rule is
 * therefore covered by adding a row, without touching the test body.
 */
#include "ferrobake/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ferrobake {
namespace {

using ::testing::ElementsAreArray;

// One row of the table. The name becomes the last part of the test's name, so it must be unique
// among the rows and hold only letters, digits and underscores, as GoogleTest requires.
struct FlagCase {
  const char* name;
  std::vector<std::string> args;
  FlagParse::Outcome outcome;
  std::vector<std::string> positional;  // when kOk
  std::string message;                  // when not kOk
};

// Has to agree with the "./prog" passed to ParseFlags in the test body, because messages are
// compared in full.
constexpr char kUsage[] = "Usage of ./prog:\n";

class ParseFlagsTest : public ::testing::TestWithParam<FlagCase> {};

TEST_P(ParseFlagsTest, Parses) {
  const FlagCase& c = GetParam();
  FlagParse parse = ParseFlags("./prog", c.args);
  EXPECT_EQ(parse.outcome, c.outcome);
  // The positional list is compared only for kOk, where an empty expected list demands an empty
  // result; for the other outcomes the message is what counts.
  if (c.outcome == FlagParse::kOk) {
    EXPECT_THAT(parse.positional, ElementsAreArray(c.positional));
    EXPECT_EQ(parse.message, "");
  } else {
    EXPECT_EQ(parse.message, c.message);
  }
}

// Rows with several arguments also pin down which one decides: {"-h", "-x"} is a help request,
// while {"-=", "-h"} is bad syntax. In "--name=a=b" the dashes are removed and the rest is cut at
// index 4, the first "=", so the message shows "-name".
const FlagCase kCases[] = {
    // Positional arguments and where parsing stops.
    {"Nothing", {}, FlagParse::kOk, {}, ""},
    {"TwoPositional", {"a.tar", "out"}, FlagParse::kOk, {"a.tar", "out"}, ""},
    {"StopsAtFirstPositional", {"a", "-x", "b"}, FlagParse::kOk, {"a", "-x", "b"}, ""},
    {"LoneDashIsPositional", {"-", "b"}, FlagParse::kOk, {"-", "b"}, ""},
    {"EmptyIsPositional", {"", "-x"}, FlagParse::kOk, {"", "-x"}, ""},
    {"TerminatorDropped", {"--", "-a", "b"}, FlagParse::kOk, {"-a", "b"}, ""},
    {"OnlyFirstTerminatorDropped", {"--", "--", "b"}, FlagParse::kOk, {"--", "b"}, ""},
    {"TerminatorAlone", {"--"}, FlagParse::kOk, {}, ""},
    {"HelpAfterPositionalIsPositional", {"a", "-h"}, FlagParse::kOk, {"a", "-h"}, ""},
    // Help requests, with one or two dashes and with a value.
    {"H", {"-h"}, FlagParse::kHelp, {}, kUsage},
    {"Help", {"-help"}, FlagParse::kHelp, {}, kUsage},
    {"DoubleDashHelp", {"--help"}, FlagParse::kHelp, {}, kUsage},
    {"HelpWithValue", {"--help=yes", "a", "b"}, FlagParse::kHelp, {}, kUsage},
    {"HWithEmptyValue", {"-h="}, FlagParse::kHelp, {}, kUsage},
    {"HelpBeforeUndefined", {"-h", "-x"}, FlagParse::kHelp, {}, kUsage},
    // Undefined options: the name after the dashes, always shown with one dash.
    {"Undefined",
     {"-x", "a", "b"},
     FlagParse::kBadUsage,
     {},
     std::string("flag provided but not defined: -x\n") + kUsage},
    {"UndefinedTwoDashes",
     {"--x"},
     FlagParse::kBadUsage,
     {},
     std::string("flag provided but not defined: -x\n") + kUsage},
    {"UndefinedValueCut",
     {"--name=a=b"},
     FlagParse::kBadUsage,
     {},
     std::string("flag provided but not defined: -name\n") + kUsage},
    {"UndefinedEmptyValue",
     {"-x="},
     FlagParse::kBadUsage,
     {},
     std::string("flag provided but not defined: -x\n") + kUsage},
    {"HelpIsCaseSensitive",
     {"-H"},
     FlagParse::kBadUsage,
     {},
     std::string("flag provided but not defined: -H\n") + kUsage},
    {"UndefinedAfterTerminatorIsPositional", {"--", "-x"}, FlagParse::kOk, {"-x"}, ""},
    // Bad syntax: the whole argument is shown.
    {"ThreeDashes",
     {"---x"},
     FlagParse::kBadUsage,
     {},
     std::string("bad flag syntax: ---x\n") + kUsage},
    {"DashEquals",
     {"-=x"},
     FlagParse::kBadUsage,
     {},
     std::string("bad flag syntax: -=x\n") + kUsage},
    {"DoubleDashEquals",
     {"--=x"},
     FlagParse::kBadUsage,
     {},
     std::string("bad flag syntax: --=x\n") + kUsage},
    {"ThreeDashesAlone",
     {"---"},
     FlagParse::kBadUsage,
     {},
     std::string("bad flag syntax: ---\n") + kUsage},
    {"BadSyntaxBeforeHelp",
     {"-=", "-h"},
     FlagParse::kBadUsage,
     {},
     std::string("bad flag syntax: -=\n") + kUsage},
};

// The lambda replaces GoogleTest's numeric suffixes with row names, giving for example
// Table/ParseFlagsTest.Parses/Nothing.
INSTANTIATE_TEST_SUITE_P(Table, ParseFlagsTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UsageTextTest, NamesTheProgramExactlyAsInvoked) {
  // The path is inserted whole, directories included, and an empty one leaves just the colon after
  // the space.
  EXPECT_EQ(UsageText("/usr/local/bin/ferrobake"), "Usage of /usr/local/bin/ferrobake:\n");
  EXPECT_EQ(UsageText(""), "Usage of :\n");
}

}  // namespace
}  // namespace ferrobake
