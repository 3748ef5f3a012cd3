/*
 * Checks the mount table parser, the unquoting of its fields and the lookup by path, first on
 * tables written out as text and then on the live table. The live tests make real tmpfs mounts, so
 * they need the right to mount, and one of them also needs the findmnt program. The environment
 * registered at the end of the file is set up by GoogleTest before the first test runs.
 */
#include "container/mountinfo.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/mount_test_support.h"
#include "testing/status_matchers.h"
#include "testing/tool_runner.h"

namespace ferrobake {
namespace {

using ::ferrobake::testing::ScratchDir;

// The first line has two optional fields before the "-", of which only "master:1" is kept. The
// second has none, so its separator directly follows the mount options and optional stays empty.
TEST(ParseMountInfoTest, Fields) {
  auto table = ParseMountInfo(
      "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 shared:7 - ext3 /dev/root rw,errors=continue\n"
      "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
      "40 36 0:44 /a\\040b /with\\040blank\\011tab\\134slash rw - tmpfs tmpfs rw\n"
      "41 36 0:45 / /x rw - overlay overlay rw,lowerdir=/l - extra");  // no final newline
  ASSERT_OK(table);
  ASSERT_EQ(table->size(), 4u);
  EXPECT_EQ((*table)[0], (MountInfo{36, 35, 98, 0, "/mnt1", "/mnt2", "rw,noatime", "master:1",
                                    "ext3", "/dev/root", "rw,errors=continue"}));
  EXPECT_EQ((*table)[1],
            (MountInfo{21, 27, 0, 20, "/", "/proc", "rw,relatime", "", "proc", "proc", "rw"}));
  EXPECT_EQ((*table)[2].root, "/a b");
  // Octal 011 is 9, a tab, and octal 134 is 64 + 24 + 4 = 92, a backslash.
  EXPECT_EQ((*table)[2].mountpoint, "/with blank\ttab\\slash");
  // Fields after the three that follow the separator are ignored.
  EXPECT_EQ((*table)[3].vfs_options, "rw,lowerdir=/l");
}

// Bad numbers do not fail a line, but a bad shape does: "a:b" passes because it has exactly one
// colon, and both halves read as 0. "-1" is readable and keeps its sign.
TEST(ParseMountInfoTest, UnreadableNumbersAreZero) {
  auto table = ParseMountInfo("x -1 a:b / / rw - t s o\n");
  ASSERT_OK(table);
  EXPECT_EQ((*table)[0].id, 0);
  EXPECT_EQ((*table)[0].parent, -1);
  EXPECT_EQ((*table)[0].major, 0);
  EXPECT_EQ((*table)[0].minor, 0);
}

// A line needs at least ten fields, and an empty line counts as one empty field. Errors in
// unquoting quote just the field, the others the whole line. In the last row the double blank
// brings the count to ten, so the line passes that check and fails later, with two fields after
// the separator.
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
    // The valid line in front shows that one bad line fails the whole table and that the message
    // names the bad line, not the first.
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
    ASSERT_EQ(got.has_value(), c.ok) << "field " << c.in;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << "field " << c.in;
    } else {
      EXPECT_EQ(got.error().text(), "invalid syntax") << "field " << c.in;
    }
  }
}

// Of several prefixes of one path the longest is also the greatest in byte order. Cleaning changes
// the answer: left as written, "/var/lib/../lib2" would match "/var/lib" (3) instead of
// "/var/lib2" (5).
TEST(LookupInTest, LongestMountPointPrefixWins) {
  auto table = ParseMountInfo(
      "1 0 0:1 / / rw - ext4 /dev/a rw\n"
      "2 1 0:2 / /var rw - tmpfs t rw\n"
      "3 1 0:3 / /var/lib rw - tmpfs t rw\n"
      "4 3 0:4 / /var/lib rw - tmpfs t rw\n"  // stacked on the same point
      "5 1 0:5 / /var/lib2 rw - tmpfs t rw\n");
  ASSERT_OK(table);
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
    ASSERT_OK(got) << c.path;
    EXPECT_EQ(got->id, c.want_id) << c.path;
  }
}

// The path is not made absolute first, so no mount point starting with "/" can be its prefix.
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
  // The file is never created: the lookup compares text and does not need the path to exist.
  auto inside = Lookup(target + "/some/file");
  ASSERT_OK(inside);
  EXPECT_EQ(inside->mountpoint, target);
  EXPECT_EQ(inside->fstype, "tmpfs");
  // The parent directory lies outside the new mount, so another entry must hold it.
  auto beside = Lookup(dir.path());
  ASSERT_OK(beside);
  EXPECT_NE(beside->id, inside->id);
  EXPECT_EQ(umount2(target.c_str(), 0), 0);
}

// The live table read two ways: ours, and util-linux's own parser (findmnt,
// through libmount), with mounts whose points and sources hold the bytes the
// kernel escapes.  Every mount must read alike field by field.
TEST(ReadMountInfoTest, AgreesWithFindmnt) {
  ScratchDir dir;
  const std::vector<std::pair<std::string, std::string>> mounts = {
      {"with blank", "a source"}, {"tab\there", "tab\tsource"}, {"new\nline", "x\ny"},
      {"back\\slash", "b\\s"},    {"caf\xc3\xa9", "utf-8"},     {"comma,colon:", "s,o:"},
  };
  for (const auto& [name, source] : mounts) {
    const std::string target = dir / name;
    std::filesystem::create_directories(target);
    ASSERT_EQ(
        mount(source.c_str(), target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0711"),
        0)
        << name << ": " << strerror(errno);
  }
  testing::RunOptions options;
  // -l keeps the JSON flat, since a tree would nest child mounts where the loop over "filesystems"
  // does not look. --nofsroot keeps findmnt from adding a directory in brackets to the source of
  // bind mounts.
  options.args = {"-J", "-l", "--nofsroot", "-o",
                  "ID,PARENT,MAJ:MIN,FSROOT,TARGET,VFS-OPTIONS,FSTYPE,SOURCE,FS-OPTIONS"};
  auto listed = testing::RunProcess("findmnt", options);
  auto ours = ReadMountInfo();
  // Unmounting waits until both readers have seen the mounts, and comes before the checks so that
  // a failed one does not leave them behind.
  for (const auto& [name, source] : mounts) umount2((dir / name).c_str(), MNT_DETACH);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->status, 0) << listed->err;
  ASSERT_OK(ours);
  std::map<int, nlohmann::json> theirs;
  const nlohmann::json listing = nlohmann::json::parse(listed->out);
  for (const nlohmann::json& fs : listing.at("filesystems")) {
    theirs[fs.at("id").get<int>()] = fs;
  }
  // Equal counts, together with the search by ID below, show that neither reader has a mount the
  // other lacks.
  ASSERT_EQ(ours->size(), theirs.size());
  int made = 0;
  for (const MountInfo& m : *ours) {
    SCOPED_TRACE(m.mountpoint);
    // Checked first because operator[] would insert an empty entry for an unknown ID.
    ASSERT_EQ(theirs.count(m.id), 1u);
    const nlohmann::json& fs = theirs[m.id];
    EXPECT_EQ(m.parent, fs.at("parent").get<int>());
    EXPECT_EQ(std::to_string(m.major) + ":" + std::to_string(m.minor),
              fs.at("maj:min").get<std::string>());
    EXPECT_EQ(m.root, fs.at("fsroot").get<std::string>());
    EXPECT_EQ(m.mountpoint, fs.at("target").get<std::string>());
    EXPECT_EQ(m.options, fs.at("vfs-options").get<std::string>());
    EXPECT_EQ(m.fstype, fs.at("fstype").get<std::string>());
    // The source is kept as the kernel wrote it (nothing reads it); its
    // escapes undone, it is util-linux's.
    auto source = UnquoteMountField(m.source);
    ASSERT_TRUE(source) << m.source;
    EXPECT_EQ(*source, fs.at("source").is_null() ? "none" : fs.at("source").get<std::string>());
    EXPECT_EQ(m.vfs_options, fs.at("fs-options").get<std::string>());
    // The added "/" keeps out paths that merely begin with the same text as the scratch directory.
    if (m.mountpoint.starts_with(dir.path() + "/")) ++made;
  }
  // Without this count the test would also pass if both readers missed the new mounts.
  EXPECT_EQ(made, static_cast<int>(mounts.size()));
}

}  // namespace
}  // namespace ferrobake

// Registering from a static initializer gets the environment in place before main runs the tests.
// GoogleTest takes ownership of the object, so it must not be deleted here.
static auto* const kPrivateMounts =
    ::testing::AddGlobalTestEnvironment(new ::ferrobake::testing::PrivateMountNamespace);
