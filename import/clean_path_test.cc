/*
 * Checks path cleaning and joining against tables of inputs and expected texts, without touching
 * the file system. The loops use EXPECT_EQ, which records a mismatch and carries on, so one run
 * reports every failing row, and the streamed message shows which input it was. The cleaning table
 * also feeds its expected texts back in, so the want of a new row must itself be a clean path.
 */
#include "import/clean_path.h"

#include <gtest/gtest.h>

namespace ferrobake {
namespace {

struct CleanCase {
  const char* in;
  const char* want;
};

// The longest ".." row, abc/def/../../../ghi/jkl/../../../mno, exercises the dotdot limit twice.
// The first two ".." empty the output and the third is kept as "..". Then ghi and jkl are added
// and removed again, the next ".." cannot remove the kept one, so "../.." results, and mno follows
// it.
TEST(CleanPathTest, Table) {
  const CleanCase cases[] = {
      // Already clean.
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      // Trailing slashes.
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"./", "."},
      {"../", ".."},
      {"/abc/", "/abc"},
      // Runs of slashes.
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc//", "abc"},
      // "." elements.
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"./abc", "abc"},
      // ".." elements.
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/..", "/"},
      {"/../..", "/"},
      {"/../a", "/a"},
      {"../x/..", ".."},
      {"a/../../b", "../b"},
      // Combinations.
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"a//b/../c", "a/c"},
      // Names that merely start with dots are ordinary elements.
      {"...", "..."},
      {".a/..b/...c", ".a/..b/...c"},
      {"a/..b/..", "a"},
      {"/a b/ c/..", "/a b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.want) << "CleanPath(\"" << c.in << "\")";
    // Cleaning is idempotent.
    EXPECT_EQ(CleanPath(c.want), c.want) << "CleanPath(\"" << c.want << "\")";
  }
}

struct JoinCase {
  // The views point at string literals, which live for the whole program, so a row may hold them
  // without owning the text.
  std::vector<std::string_view> elements;
  const char* want;
};

// Rows with only empty elements expect "", not the "." that CleanPath gives for an empty path. A
// ".." may cancel an earlier element: "/", "default" and "../x" join as "//default/../x", which
// cleans to "/x".
TEST(JoinPathTest, IgnoresEmptyElementsAndCleans) {
  const JoinCase cases[] = {
      {{}, ""},
      {{""}, ""},
      {{"", ""}, ""},
      {{"a"}, "a"},
      {{"a", "b"}, "a/b"},
      {{"a", ""}, "a"},
      {{"", "b"}, "b"},
      {{"/", "a"}, "/a"},
      {{"/", ""}, "/"},
      {{"a/", "b"}, "a/b"},
      {{"a/", ""}, "a"},
      {{"", ""}, ""},
      {{"/", "default", "web"}, "/default/web"},
      {{"/", "default", "../x"}, "/x"},
      {{"/", "default", "a//b"}, "/default/a/b"},
      {{"/", "..", ".."}, "/"},
      {{"../x", "rootfs"}, "../x/rootfs"},
  };
  for (const auto& c : cases) {
    // Quoting each element keeps empty ones visible in the failure message.
    std::string shown;
    for (auto e : c.elements) shown += "\"" + std::string(e) + "\" ";
    EXPECT_EQ(JoinPath(c.elements), c.want) << "JoinPath(" << shown << ")";
  }
}

// A braced list of literals selects the initializer_list overload, while the table above passes
// vectors and so reaches the other one directly.
TEST(JoinPathTest, InitializerListFormMatchesVectorForm) {
  EXPECT_EQ(JoinPath({"out//", "rootfs"}), "out/rootfs");
  EXPECT_EQ(JoinPath({"", "rootfs"}), "rootfs");
}

}  // namespace
}  // namespace ferrobake
