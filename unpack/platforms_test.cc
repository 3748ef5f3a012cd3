/*
 * Pins down how platform words are normalised, matched, ordered, printed and parsed, mostly
 * through tables of cases walked in a loop. Platforms are built with P, so a row reads in the
 * order OS, architecture, variant. Matchers are exercised through Match for acceptance and Less
 * for preference. Parse runs as a parameterised suite in which a row carries either the wanted
 * platform or the full error text.
 */
#include "unpack/platforms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testing/status_matchers.h"

namespace ferrobake::platforms {
namespace {

// The aggregate's first field is the architecture, so the first two arguments trade places here.
// OS version and features stay empty.
Platform P(std::string os, std::string arch, std::string variant = "") {
  return Platform{std::move(arch), std::move(os), "", {}, std::move(variant)};
}

// The architecture word decides what becomes of the variant. The aliases x86-64 and i386 drop it,
// armhf forces v7 even over a given v5, and plain arm gets v7 only when none was given. For arm,
// the bare digits 5 to 8 gain a "v", while "4" stays as it is. For arm64, "8" and "v8" vanish but
// "v9" is kept.
TEST(NormalizeTest, Aliases) {
  struct {
    Platform in;
    Platform want;
  } cases[] = {
      {P("linux", "amd64"), P("linux", "amd64")},
      {P("Linux", "X86_64"), P("linux", "amd64")},
      {P("linux", "x86-64", "v3"), P("linux", "amd64")},
      // amd64 itself keeps its variant: it then matches no variant-less matcher.
      {P("linux", "amd64", "V3"), P("linux", "amd64", "v3")},
      {P("", "amd64"), P("linux", "amd64")},
      {P("MacOS", "arm64"), P("darwin", "arm64")},
      {P("windows", "i386", "x"), P("windows", "386")},
      {P("linux", "aarch64"), P("linux", "arm64")},
      {P("linux", "aarch64", "8"), P("linux", "arm64")},
      {P("linux", "ARM64", "V8"), P("linux", "arm64")},
      {P("linux", "arm64", "v9"), P("linux", "arm64", "v9")},
      {P("linux", "armhf", "v5"), P("linux", "arm", "v7")},
      {P("linux", "armel"), P("linux", "arm", "v6")},
      {P("linux", "arm"), P("linux", "arm", "v7")},
      {P("linux", "arm", "7"), P("linux", "arm", "v7")},
      {P("linux", "arm", "5"), P("linux", "arm", "v5")},
      {P("linux", "arm", "6"), P("linux", "arm", "v6")},
      {P("linux", "arm", "8"), P("linux", "arm", "v8")},
      {P("linux", "arm", "V6"), P("linux", "arm", "v6")},
      {P("linux", "arm", "4"), P("linux", "arm", "4")},
      {P("linux", "s390x"), P("linux", "s390x")},
      {P("linux", "RISCV64", "RVA22"), P("linux", "riscv64", "rva22")},
      // U+0130 (capital I with dot) lowers to an ASCII "i".
      {P("L\u0130NUX", "amd64"), P("linux", "amd64")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.os + "/" + c.in.architecture + "/" + c.in.variant);
    EXPECT_EQ(Normalize(c.in), c.want);
  }
  // The words are already canonical, so this case is only about emptying the OS version and
  // features.
  Platform with_extras = P("linux", "amd64");
  with_extras.os_version = "10.0";
  with_extras.os_features = {"sse4"};
  EXPECT_EQ(Normalize(with_extras), P("linux", "amd64"));
}

// Candidates are normalised before they are compared, so spelling and case do not matter, but
// amd64 variants survive normalisation and then fail against the variant-less default. An empty OS
// counts as linux; an empty architecture is not filled in, so the all-empty platform fails.
TEST(DefaultTest, MatchesOnlyLinuxAmd64WithoutVariant) {
  const MatchComparerPtr def = Default();
  struct {
    Platform candidate;
    bool match;
  } cases[] = {
      {P("linux", "amd64"), true},
      {P("Linux", "X86_64"), true},
      {P("LINUX", "x86-64"), true},
      {P("", "amd64"), true},  // a configuration without "os"
      {[] {
         Platform p = P("linux", "amd64");
         p.os_version = "5.10";
         p.os_features = {"x"};
         return p;
       }(),
       true},
      {P("linux", "amd64", "v3"), false},
      {P("linux", "amd64", "v2"), false},
      {P("windows", "amd64"), false},
      {P("linux", "arm64"), false},
      {P("linux", "386"), false},
      {P("", ""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidate.os + "/" + c.candidate.architecture + "/" + c.candidate.variant);
    EXPECT_EQ(def->Match(c.candidate), c.match);
  }
  // A match comes before a non-match. Two matches are equal in rank, as are two non-matches, so
  // Less is false for them.
  EXPECT_TRUE(def->Less(P("linux", "amd64"), P("linux", "arm64")));
  EXPECT_FALSE(def->Less(P("linux", "arm64"), P("linux", "amd64")));
  EXPECT_FALSE(def->Less(P("linux", "amd64"), P("Linux", "x86_64")));
  EXPECT_FALSE(def->Less(P("linux", "arm64"), P("linux", "s390x")));
  EXPECT_EQ(DefaultSpec(), P("linux", "amd64"));
  EXPECT_EQ(DefaultString(), "linux/amd64");
}

TEST(OnlyTest, ArmFallsBackToLowerVariantsInOrder) {
  const MatchComparerPtr v7 = Only(P("linux", "arm", "v7"));
  EXPECT_TRUE(v7->Match(P("linux", "arm", "v7")));
  EXPECT_TRUE(v7->Match(P("linux", "arm", "v6")));
  // armel normalises to arm/v6, which is one of the fallbacks of v7.
  EXPECT_TRUE(v7->Match(P("linux", "armel")));
  EXPECT_TRUE(v7->Match(P("linux", "arm", "v5")));
  EXPECT_TRUE(v7->Match(P("linux", "arm")));  // normalises to v7
  // Fallback runs downwards only, so a v7 host does not take v8.
  EXPECT_FALSE(v7->Match(P("linux", "arm", "v8")));
  EXPECT_FALSE(v7->Match(P("linux", "arm64")));

  // Preference: v7 before v6 before v5, anything matching before nothing.
  const std::vector<Platform> order = {P("linux", "arm", "v7"), P("linux", "arm", "v6"),
                                       P("linux", "arm", "v5"), P("linux", "arm", "v8")};
  for (size_t i = 0; i < order.size(); ++i) {
    for (size_t j = 0; j < order.size(); ++j) {
      SCOPED_TRACE(order[i].variant + " vs " + order[j].variant);
      // The list runs from most to least preferred, so Less must hold exactly when i < j. The
      // pairs with i == j check that no platform precedes itself, and v8 stands last because v7
      // does not match it.
      EXPECT_EQ(v7->Less(order[i], order[j]), i < j);
    }
  }

  // Each row lists the arm variants its host variant accepts; those left out must be refused. "8"
  // and "v8" give the same list because both normalise to v8.
  struct {
    std::string variant;
    std::vector<std::string> matches;
  } cases[] = {
      {"v8", {"v8", "v7", "v6", "v5"}},
      {"8", {"v8", "v7", "v6", "v5"}},
      {"v6", {"v6", "v5"}},
      {"v5", {"v5"}},
  };
  for (const auto& c : cases) {
    const MatchComparerPtr only = Only(P("linux", "arm", c.variant));
    // The braces hold plain character pointers, so each one is turned into a std::string here for
    // the search and for P.
    for (const std::string v : {"v8", "v7", "v6", "v5"}) {
      const bool want = std::find(c.matches.begin(), c.matches.end(), v) != c.matches.end();
      EXPECT_EQ(only->Match(P("linux", "arm", v)), want) << c.variant << " on " << v;
    }
  }
  // arm64 has no fallback.
  const MatchComparerPtr arm64 = Only(P("linux", "aarch64"));
  // The variant v8 is dropped from arm64 by normalisation, so arm64/v8 equals the bare aarch64
  // asked for. 32-bit arm is another architecture and does not match.
  EXPECT_TRUE(arm64->Match(P("linux", "arm64", "v8")));
  EXPECT_FALSE(arm64->Match(P("linux", "arm", "v7")));
}

TEST(AnyAndAllTest, MatchWithoutPreference) {
  const MatchComparerPtr any = Any({P("linux", "amd64"), P("linux", "arm64")});
  const Platform amd = P("linux", "x86_64");
  const Platform arm = P("linux", "aarch64");
  const Platform other = P("linux", "s390x");
  EXPECT_TRUE(any->Match(amd));
  EXPECT_TRUE(any->Match(arm));
  EXPECT_FALSE(any->Match(other));
  // Being listed first gives amd64 no advantage: both platforms match, so neither precedes the
  // other.
  EXPECT_FALSE(any->Less(amd, arm));
  EXPECT_FALSE(any->Less(arm, amd));
  // A platform that matches still precedes one that does not, whatever its place in the list.
  EXPECT_TRUE(any->Less(arm, other));
  EXPECT_FALSE(any->Less(other, amd));
  EXPECT_FALSE(any->Less(other, other));
  // An empty list matches nothing, unlike All.
  EXPECT_FALSE(Any({})->Match(amd));

  const MatchComparerPtr all = All();
  // This compares the pointers, not what they point to, so both calls must return the same object.
  EXPECT_EQ(all, All()) << "one shared value";
  for (const Platform& p : {amd, arm, other, P("", "")}) {
    EXPECT_TRUE(all->Match(p));
    EXPECT_FALSE(all->Less(p, amd));
  }

  // The platform given to NewMatcher is normalised too, so Windows with X86_64 accepts
  // windows/amd64.
  const MatcherPtr m = NewMatcher(P("Windows", "X86_64"));
  EXPECT_TRUE(m->Match(P("windows", "amd64")));
  EXPECT_FALSE(m->Match(P("linux", "amd64")));
}

// An empty part is left out together with its slash, so linux with variant v7 and no architecture
// gives "linux/v7". Without an OS the other parts are ignored.
TEST(FormatTest, JoinsNonEmptyParts) {
  EXPECT_EQ(Format(P("linux", "amd64")), "linux/amd64");
  EXPECT_EQ(Format(P("linux", "arm", "v7")), "linux/arm/v7");
  EXPECT_EQ(Format(P("linux", "", "v7")), "linux/v7");
  EXPECT_EQ(Format(P("", "amd64")), "unknown");
}

// The want field is read only when err_text is empty, so failing rows leave it as {}.
struct ParseCase {
  std::string specifier;
  Platform want;
  std::string err_text;  // non-empty: expected failure
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, Specifier) {
  const ParseCase& c = GetParam();
  auto got = Parse(c.specifier);
  if (!c.err_text.empty()) {
    // The streamed *got is evaluated only if the assertion fails, which is when a value exists.
    // Stopping here keeps error() from being called on a success.
    ASSERT_FALSE(got.has_value()) << Format(*got);
    EXPECT_TRUE(got.error().Is(ErrInvalidArgument));
    // The whole text is compared, so the wording, the quoting and the trailing error kind are all
    // fixed by the rows below.
    EXPECT_EQ(got.error().text(), c.err_text);
    return;
  }
  // This must come before *got, which needs a value to be present.
  ASSERT_OK(got);
  EXPECT_EQ(*got, c.want);
}

const char kComponent[] = "platform specifier component must match \"^[A-Za-z0-9_-]+$\"";

// A single word is completed: an OS gets amd64, an architecture gets linux. The arm and armhf rows
// want no variant when none was written, while armel wants v6; a written variant is kept, so
// linux/arm64/v8 wants v8 although Normalize drops it. "linux/amd64/" fails because its last slash
// leaves an empty third component, and four components fail as a whole.
INSTANTIATE_TEST_SUITE_P(
    Specifiers, ParseTest,
    ::testing::Values(
        ParseCase{"linux/amd64", P("linux", "amd64")}, ParseCase{"linux", P("linux", "amd64")},
        ParseCase{"Windows", P("windows", "amd64")}, ParseCase{"macos", P("darwin", "amd64")},
        ParseCase{"arm", P("linux", "arm")}, ParseCase{"armhf", P("linux", "arm")},
        ParseCase{"armel", P("linux", "arm", "v6")}, ParseCase{"aarch64", P("linux", "arm64")},
        ParseCase{"x86_64", P("linux", "amd64")}, ParseCase{"i386", P("linux", "386")},
        ParseCase{"linux/arm", P("linux", "arm")},
        ParseCase{"linux/arm/v7", P("linux", "arm", "v7")},
        ParseCase{"linux/arm/6", P("linux", "arm", "v6")},
        ParseCase{"linux/arm64", P("linux", "arm64")},
        ParseCase{"linux/arm64/v8", P("linux", "arm64", "v8")},
        ParseCase{"linux/aarch64/8", P("linux", "arm64", "v8")},
        ParseCase{"linux/amd64/v3", P("linux", "amd64", "v3")},
        ParseCase{"MacOS/X86_64", P("darwin", "amd64")},
        // Two components are not checked against the known lists.
        ParseCase{"plan10/quantum", P("plan10", "quantum")},
        ParseCase{"linux/*", {}, "\"linux/*\": wildcards not yet supported: invalid argument"},
        ParseCase{"linux/amd64/",
                  {},
                  std::string("\"\" is an invalid component of \"linux/amd64/\": ") + kComponent +
                      ": invalid argument"},
        ParseCase{"",
                  {},
                  std::string("\"\" is an invalid component of \"\": ") + kComponent +
                      ": invalid argument"},
        ParseCase{"linux/am.d64",
                  {},
                  std::string("\"am.d64\" is an invalid component of \"linux/am.d64\": ") +
                      kComponent + ": invalid argument"},
        ParseCase{"linux/amd64/v3/x",
                  {},
                  "\"linux/amd64/v3/x\": cannot parse platform specifier: invalid argument"},
        ParseCase{"quantum",
                  {},
                  "\"quantum\": unknown operating system or architecture: invalid argument"}));

}  // namespace
}  // namespace ferrobake::platforms
