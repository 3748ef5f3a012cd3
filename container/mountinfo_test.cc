/*
 * Checks the mount table parser, the unquoting and the lookup, mostly on literal text and once
 * against the live table. The environment registered at the end gives the binary a private mount
 * namespace before the first test runs, so the whole binary needs root, including the tests that
 * only parse strings.
 */
#include "container/mountinfo.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <string>
#include <vector>

#include "container/mount_test_support.h"

namespace ferrobake {
namespace {

using ::ferrobake::testing::ScratchDir;

// The rows vary the optional part and the escapes. C++ doubles each backslash, so the parser sees
// \040, \011 and \134.
TEST(ParseMountInfoTest, Fields) {
  auto table = ParseMountInfo(
      "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 shared:7 - ext3 /dev/root rw,errors=continue\n"
      "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
      "40 36 0:44 /a\\040b /with\\040blank\\011tab\\134slash rw - tmpfs tmpfs rw\n"
      "41 36 0:45 / /x rw - overlay overlay rw,lowerdir=/l - extra");  // no final newline
  ASSERT_TRUE(table) << table.error().text();
  ASSERT_EQ(table->size(), 4u);
  EXPECT_EQ((*table)[0], (MountInfo{36, 35, 98, 0, "/mnt1", "/mnt2", "rw,noatime", "master:1",
                                    "ext3", "/dev/root", "rw,errors=continue"}));
  EXPECT_EQ((*table)[1],
            (MountInfo{21, 27, 0, 20, "/", "/proc", "rw,relatime", "", "proc", "proc", "rw"}));
  EXPECT_EQ((*table)[2].root, "/a b");
  EXPECT_EQ((*table)[2].mountpoint, "/with blank\ttab\\slash");
  // Fields after the three that follow the separator are ignored.
  EXPECT_EQ((*table)[3].vfs_options, "rw,lowerdir=/l");
}

// "-1" is a readable number and is kept; "x", "a" and "b" are not. The line has exactly the ten
// fields required.
TEST(ParseMountInfoTest, UnreadableNumbersAreZero) {
  auto table = ParseMountInfo("x -1 a:b / / rw - t s o\n");
  ASSERT_TRUE(table) << table.error().text();
  EXPECT_EQ((*table)[0].id, 0);
  EXPECT_EQ((*table)[0].parent, -1);
  EXPECT_EQ((*table)[0].major, 0);
  EXPECT_EQ((*table)[0].minor, 0);
}

// In the double-blank row the empty field becomes the options and "rw" the optional field, so "-"
// lands at index 7 of ten fields and only two follow it.
TEST(ParseMountInfoTest, Errors) {
  struct Case {
    std::string line;
    std::string want;
  } cases[] = {
      {"1 2 3:4 / / rw - a b", "parsing '1 2 3:4 / / rw - a b' failed: not enough fields (9)"},
      {"", "parsing '' failed: not enough fields (1)"},
      {"1 2 34 / / rw - t s o",
       "parsing '1 2 34 / / rw - t s o' failed: unexpected minor:major pair 34"},
      {"1 2 3:4:5 / / rw - t s o",
       "parsing '1 2 3:4:5 / / rw - t s o' failed: unexpected minor:major pair 3:4:5"},
      {"1 2 3:4 /\\9 / rw - t s o",
       "parsing '/\\9' failed: unable to unquote root field: invalid syntax"},
      {"1 2 3:4 / /a\"b rw - t s o",
       "parsing '/a\"b' failed: unable to unquote mount point field: invalid syntax"},
      {"1 2 3:4 / / rw a b c d e",
       "parsing '1 2 3:4 / / rw a b c d e' failed: missing separator ('-')"},
      {"1 2 3:4 / / rw a b - t s",
       "parsing '1 2 3:4 / / rw a b - t s' failed: not enough fields after a separator"},
      // Fields are split at every single blank, so a double blank makes an
      // empty field and shifts the rest.
      {"1 2 3:4 / /  rw - t s",
       "parsing '1 2 3:4 / /  rw - t s' failed: not enough fields after a separator"},
  };
  for (const auto& c : cases) {
    // The valid first line shows that one bad line fails the whole table and that the message
    // names only the bad one. The appended newline turns the empty row into a real blank line;
    // without it the table would simply end.
    auto got = ParseMountInfo("21 27 0:20 / /proc rw - proc proc rw\n" + c.line + "\n");
    ASSERT_FALSE(got) << c.line;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(UnquoteMountFieldTest, Table) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;
  } cases[] = {
      {"/plain", true, "/plain"},
      {"", true, ""},
      {"\\040", true, " "},
      {"a\\011b\\012c\\134d", true, "a\tb\nc\\d"},
      {"\\377", true, "\xff"},
      {"\\400", false, ""},
      {"\\04", false, ""},
      {"\\048", false, ""},
      {"\\x41\\u00e9\\U0001F600", true, "A\xC3\xA9\xF0\x9F\x98\x80"},
      {"\\n\\t\\\\\\\"", true, "\n\t\\\""},
      {"\\a\\b\\f\\r\\v", true, "\a\b\f\r\v"},
      {"\\'", false, ""},
      {"\\q", false, ""},
      {"tail\\", false, ""},
      {"\\x4", false, ""},
      {"\\xzz", false, ""},
      {"\\ud800", false, ""},
      {"\\U00110000", false, ""},
      {"a\"b", false, ""},
      {"a\nb", false, ""},
      {"caf\xC3\xA9", true, "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    auto got = UnquoteMountField(c.in);
    // Fatal on a mismatch, since the branches below read a value or an error that must exist.
    ASSERT_EQ(got.has_value(), c.ok) << "field " << c.in;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << "field " << c.in;
    } else {
      EXPECT_EQ(got.error().text(), "invalid syntax") << "field " << c.in;
    }
  }
}

TEST(LookupInTest, LongestMountPointPrefixWins) {
  auto table = ParseMountInfo(
      "1 0 0:1 / / rw - ext4 /dev/a rw\n"
      "2 1 0:2 / /var rw - tmpfs t rw\n"
      "3 1 0:3 / /var/lib rw - tmpfs t rw\n"
      "4 3 0:4 / /var/lib rw - tmpfs t rw\n"  // stacked on the same point
      "5 1 0:5 / /var/lib2 rw - tmpfs t rw\n");
  ASSERT_TRUE(table) << table.error().text();
  // "/var/library" passes over entry 5, as "/var/lib2" is no prefix of it, and falls to entry 3.
  // "/var/lib/../lib2" becomes "/var/lib2" before the search, so it matches entry 5.
  struct Case {
    const char* path;
    int want_id;
  } cases[] = {
      {"/", 1},
      {"/etc/passwd", 1},
      {"/var", 2},
      {"/var/lib/x", 3},  // of equal mount points, the first listed
      {"/var/lib2/y", 5},
      {"/var/library", 3},      // a plain text prefix, not whole elements
      {"/var/lib/../lib2", 5},  // cleaned first
      {"/var//lib", 3},
  };
  for (const auto& c : cases) {
    auto got = LookupIn(*table, c.path);
    ASSERT_TRUE(got) << c.path << ": " << got.error().text();
    EXPECT_EQ(got->id, c.want_id) << c.path;
  }
}

// The table has no "/" entry to catch every absolute path, and "/var" is no prefix of a relative
// one.
TEST(LookupInTest, NoEntry) {
  auto table = ParseMountInfo("2 1 0:2 / /var rw - tmpfs t rw\n");
  ASSERT_TRUE(table);
  auto got = LookupIn(*table, "relative/path");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrNotFound));
  EXPECT_EQ(got.error().text(), "failed to find the mount info for \"relative/path\"");
}

// The live table: a mount made here shows up with its escaped mount point.
TEST(LookupTest, FindsLiveMountWithBlankInName) {
  ScratchDir dir;
  std::string target = dir / "with blank";
  std::filesystem::create_directories(target);
  ASSERT_EQ(mount("tmpfs", target.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
  // The file need not exist, as the lookup compares text only. A match needs the table's \040
  // unquoted, since target holds a real blank.
  auto inside = Lookup(target + "/some/file");
  ASSERT_TRUE(inside) << inside.error().text();
  EXPECT_EQ(inside->mountpoint, target);
  EXPECT_EQ(inside->fstype, "tmpfs");
  // target is longer than the scratch path and so no prefix of it; the answer is the mount the
  // scratch directory itself lies on.
  auto beside = Lookup(dir.path());
  ASSERT_TRUE(beside) << beside.error().text();
  EXPECT_NE(beside->id, inside->id);
  // Must come before dir is destroyed: its destructor refuses to remove a tree that the mount
  // table still mentions.
  EXPECT_EQ(umount2(target.c_str(), 0), 0);
}

}  // namespace
}  // namespace ferrobake

// Runs during static initialization, so the environment is registered before RUN_ALL_TESTS.
// GoogleTest takes ownership of the object; it must not be deleted here.
static auto* const kPrivateMounts =
    ::testing::AddGlobalTestEnvironment(new ::ferrobake::testing::PrivateMountNamespace);
