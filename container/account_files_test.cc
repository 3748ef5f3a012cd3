#include "container/account_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "container/mount_test_support.h"
#include "daemon/os_error.h"
#include "testing/address_space_limit.h"

namespace ferrobake {
namespace {

using ::ferrobake::testing::ScratchDir;
using ::ferrobake::testing::WriteFile;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(ParseAccountNumberTest, Table) {
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"1000", 1000},
      {"+5", 5},
      {"-1", -1},
      {"007", 7},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {" 5", 0},
      {"5 ", 0},
      {"1e3", 0},
      {"0x10", 0},
      {"abc", 0},
      {"1_000", 0},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"99999999999999999999999", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"-99999999999999999999999", kMin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseAccountNumber(c.in), c.want) << "field \"" << c.in << "\"";
  }
}

TEST(ParsePasswdFileFilterTest, LineForms) {
  ScratchDir dir;
  std::string path = dir / "passwd";
  WriteFile(path,
            "root:x:0:0:root:/root:/bin/sh\n"
            "#comment:x:1:2\n"                              // no comment syntax: an entry
            "\n"                                            // empty: skipped
            " \t \n"                                        // blanks only: skipped after stripping
            "  daemon:x:1:1:d:/usr/sbin:/sbin/nologin  \n"  // stripped
            "short:x:1000\r\n"                              // missing fields; CR dropped
            "numbers:x:+7:-3\n"
            "bad:x:abc:1e3\n"
            "huge:x:99999999999999999999:-99999999999999999999\n"
            "extra:p:1:2:g:/h:/s:more:fields\n"
            "nbsp:x:5:5\xC2\xA0\n"  // Unicode white space stripped too
            "name only\n"
            "last:x:9:9:::");  // no final newline
  auto users = ParsePasswdFileFilter(path, nullptr);
  ASSERT_TRUE(users) << users.error().text();
  std::vector<User> want = {
      {"root", "x", 0, 0, "root", "/root", "/bin/sh"},
      {"#comment", "x", 1, 2, "", "", ""},
      {"daemon", "x", 1, 1, "d", "/usr/sbin", "/sbin/nologin"},
      {"short", "x", 1000, 0, "", "", ""},
      {"numbers", "x", 7, -3, "", "", ""},
      {"bad", "x", 0, 0, "", "", ""},
      {"huge", "x", kMax, kMin, "", "", ""},
      {"extra", "p", 1, 2, "g", "/h", "/s"},
      {"nbsp", "x", 5, 5, "", "", ""},
      {"name only", "", 0, 0, "", "", ""},
      {"last", "x", 9, 9, "", "", ""},
  };
  ASSERT_EQ(users->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*users)[i], want[i]) << "entry " << i << " (" << want[i].name << ")";
  }
}

TEST(ParseGroupFileFilterTest, LineForms) {
  ScratchDir dir;
  std::string path = dir / "group";
  WriteFile(path,
            "root:x:0:\n"
            "wheel:x:10:root,alice\n"
            "\n"
            "   \n"               // not stripped: a group named by blanks
            " adm :x: 4 :a, b\n"  // nothing trimmed anywhere
            "holes:x:7:a,,b,\n"
            "nomembers:x:8\n"
            "#x:y:+12:m\r\n"
            "last:x:99:z");
  auto groups = ParseGroupFileFilter(path, nullptr);
  ASSERT_TRUE(groups) << groups.error().text();
  std::vector<Group> want = {
      {"root", "x", 0, {}},
      {"wheel", "x", 10, {"root", "alice"}},
      {"   ", "", 0, {}},
      {" adm ", "x", 0, {"a", " b"}},
      {"holes", "x", 7, {"a", "", "b", ""}},
      {"nomembers", "x", 8, {}},
      {"#x", "y", 12, {"m"}},
      {"last", "x", 99, {"z"}},
  };
  ASSERT_EQ(groups->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*groups)[i], want[i]) << "entry " << i << " (" << want[i].name << ")";
  }
}

TEST(ParseAccountFilesTest, FilterKeepsMatchesInFileOrder) {
  ScratchDir dir;
  WriteFile(dir / "passwd", "a:x:1:1\nb:x:2:2\nc:x:1:3\n");
  WriteFile(dir / "group", "g1:x:1:u\ng2:x:2:v\ng3:x:3:u\n");
  auto users = ParsePasswdFileFilter(dir / "passwd", [](const User& u) { return u.uid == 1; });
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ((*users)[0].name, "a");
  EXPECT_EQ((*users)[1].name, "c");
  auto groups = ParseGroupFileFilter(
      dir / "group", [](const Group& g) { return !g.members.empty() && g.members[0] == "u"; });
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0].gid, 1);
  EXPECT_EQ((*groups)[1].gid, 3);
}

// A cancelled run stops reading an account file at its next read, however
// many entries are left: each lookup is cancelled from its own filter, at the
// first entry, and may see no more than what one read brought in.
TEST(ParseAccountFilesTest, CancellationStopsTheReading) {
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "etc").c_str(), 0755), 0);
  std::string passwd, group;
  constexpr int kEntries = 200000;
  for (int i = 0; i < kEntries; ++i) {
    passwd += "u" + std::to_string(i) + ":x:" + std::to_string(i) + ":0::/:/bin/sh\n";
    group += "g" + std::to_string(i) + ":x:" + std::to_string(i) + ":u\n";
  }
  WriteFile(dir / "etc/passwd", passwd);
  WriteFile(dir / "etc/group", group);

  // Any lookup's result, as a status.
  auto status = [](const auto& result) -> Status {
    if (!result) return std::unexpected(result.error());
    return Ok();
  };
  struct Case {
    const char* name;
    std::function<Status(const Context&, std::function<void()> seen)> lookup;
  } cases[] = {
      {"ParsePasswdFileFilter",
       [&, status](const Context& ctx, std::function<void()> seen) {
         return status(ParsePasswdFileFilter(
             dir / "etc/passwd", [&](const User&) { return seen(), false; }, ctx));
       }},
      {"ParseGroupFileFilter",
       [&, status](const Context& ctx, std::function<void()> seen) {
         return status(ParseGroupFileFilter(
             dir / "etc/group", [&](const Group&) { return seen(), false; }, ctx));
       }},
      {"GetUserFromPath",
       [&, status](const Context& ctx, std::function<void()> seen) {
         return status(GetUserFromPath(
             dir.path(), [&](const User&) { return seen(), false; }, ctx));
       }},
      {"GetGIDFromPath",
       [&, status](const Context& ctx, std::function<void()> seen) {
         return status(GetGIDFromPath(
             dir.path(), [&](const Group&) { return seen(), false; }, ctx));
       }},
      {"GetSupplementalGroupsFromPath",
       [&, status](const Context& ctx, std::function<void()> seen) {
         return status(GetSupplementalGroupsFromPath(
             dir.path(), [&](const Group&) { return seen(), false; }, ctx));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Context ctx = Context::Background().WithCancel();
    int seen = 0;
    Status result = c.lookup(ctx, [&] {
      if (++seen == 1) ctx.Cancel();
    });
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Is(ErrCanceled)) << result.error().text();
    // One read holds at most 64 KiB: a few thousand of these short lines.
    EXPECT_LT(seen, 5000);
  }
}

TEST(ParseAccountFilesTest, LineLengthLimit) {
  ScratchDir dir;
  // The limit counts the line with its "\n": 65535 bytes of text fit.
  std::string fits(kMaxAccountLine - 1, 'a');
  std::string too_long(kMaxAccountLine, 'a');
  struct Case {
    std::string name;
    std::string content;
    bool ok;
  } cases[] = {
      {"at limit with newline", "x:y:1\n" + fits + "\nz:y:2\n", true},
      {"at limit, last line", "x:y:1\n" + fits, true},
      {"over limit with newline", "x:y:1\n" + too_long + "\n", false},
      {"over limit, last line", too_long, false},
      {"far over limit", std::string(3 * kMaxAccountLine, 'b'), false},
  };
  for (const auto& c : cases) {
    std::string path = dir / "passwd";
    WriteFile(path, c.content);
    auto users = ParsePasswdFileFilter(path, nullptr);
    auto groups = ParseGroupFileFilter(path, nullptr);
    EXPECT_EQ(users.has_value(), c.ok) << c.name;
    EXPECT_EQ(groups.has_value(), c.ok) << c.name;
    if (c.ok) {
      ASSERT_TRUE(users && groups);
      EXPECT_EQ((*users)[1].name, fits) << c.name;
      EXPECT_EQ((*groups)[1].name, fits) << c.name;
    } else {
      EXPECT_EQ(users.error().text(), "read " + path + ": line longer than 65536 bytes") << c.name;
    }
  }
}

TEST(ParseAccountFilesTest, MissingFileIsNoSuchFile) {
  ScratchDir dir;
  std::string path = dir / "nope";
  auto users = ParsePasswdFileFilter(path, nullptr);
  ASSERT_FALSE(users);
  EXPECT_TRUE(users.error().Is(ErrnoError(ENOENT)));
  EXPECT_TRUE(users.error().Is(ErrNotFound));
  EXPECT_EQ(users.error().text(), "open " + path + ": no such file or directory");
  auto groups = ParseGroupFileFilter(path, nullptr);
  ASSERT_FALSE(groups);
  EXPECT_TRUE(groups.error().Is(ErrnoError(ENOENT)));

  // A directory opens but cannot be read.
  auto dir_read = ParsePasswdFileFilter(dir.path(), nullptr);
  ASSERT_FALSE(dir_read);
  EXPECT_TRUE(dir_read.error().Is(ErrnoError(EISDIR)));
  EXPECT_FALSE(dir_read.error().Is(ErrNotFound));
}

// An image may hold anything under the account files' names.  A FIFO must not
// make the run wait for a writer, and a device node must not be read through
// the mount; both read as empty, like a link to /dev/null.
TEST(ParseAccountFilesTest, SpecialFilesReadAsEmpty) {
  ScratchDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = dir / "zero";  // a device that never ends
  ASSERT_EQ(mknod(zero.c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
  for (const std::string& path : {fifo, zero}) {
    SCOPED_TRACE(path);
    auto users = ParsePasswdFileFilter(path, nullptr);
    ASSERT_TRUE(users) << users.error().text();
    EXPECT_TRUE(users->empty());
    auto groups = ParseGroupFileFilter(path, nullptr);
    ASSERT_TRUE(groups) << groups.error().text();
    EXPECT_TRUE(groups->empty());
  }
}

// Lookups through a root directory, as the spec builder makes them on a
// mounted snapshot.
class AccountLookupTest : public ::testing::Test {
 protected:
  std::string root() const { return dir_.path(); }
  void Write(const std::string& rel, const std::string& content) { WriteFile(dir_ / rel, content); }
  ScratchDir dir_;
};

TEST_F(AccountLookupTest, UserByNameAndUid) {
  Write("etc/passwd",
        "root:x:0:0::/root:/bin/sh\nalice:x:1000:50::/home/alice:/bin/sh\n"
        "alice:x:2000:60::/:/bin/sh\n");
  auto alice = GetUserFromPath(root(), [](const User& u) { return u.name == "alice"; });
  ASSERT_TRUE(alice) << alice.error().text();
  EXPECT_EQ(alice->uid, 1000);  // the first match wins
  EXPECT_EQ(alice->gid, 50);

  auto nobody = GetUserFromPath(root(), [](const User& u) { return u.name == "nobody"; });
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(nobody.error().Is(ErrNoUsersFound));
  EXPECT_EQ(nobody.error().text(), "no users found");
}

TEST_F(AccountLookupTest, GroupsByNameAndMember) {
  Write("etc/group",
        "wheel:x:10:root\nroot:x:0:root\nadm:x:4:daemon,root\nstaff:x:50:alice\n"
        "wheel2:x:10:root\n");
  auto gid = GetGIDFromPath(root(), [](const Group& g) { return g.name == "staff"; });
  ASSERT_TRUE(gid) << gid.error().text();
  EXPECT_EQ(*gid, 50u);

  auto none = GetGIDFromPath(root(), [](const Group& g) { return g.name == "nogroup"; });
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoGroupsFound));
  EXPECT_EQ(none.error().text(), "no groups found");

  // The supplementary groups of root: groups listing it, except one named
  // after it; duplicates of a gid stay.
  auto of_root = [](const Group& g) {
    if (g.name == "root") return false;
    for (const auto& m : g.members) {
      if (m == "root") return true;
    }
    return false;
  };
  auto gids = GetSupplementalGroupsFromPath(root(), of_root);
  ASSERT_TRUE(gids) << gids.error().text();
  EXPECT_EQ(*gids, (std::vector<uint32_t>{10, 4, 10}));

  auto empty = GetSupplementalGroupsFromPath(root(), [](const Group&) { return false; });
  ASSERT_TRUE(empty) << "no match is not an error for supplementary groups";
  EXPECT_TRUE(empty->empty());
}

TEST_F(AccountLookupTest, GidsAreCutToThirtyTwoBits) {
  Write("etc/group", "neg:x:-1:\nbig:x:4294967296:\n");
  auto neg = GetGIDFromPath(root(), [](const Group& g) { return g.name == "neg"; });
  auto big = GetGIDFromPath(root(), [](const Group& g) { return g.name == "big"; });
  ASSERT_TRUE(neg && big);
  EXPECT_EQ(*neg, 4294967295u);
  EXPECT_EQ(*big, 0u);
}

TEST_F(AccountLookupTest, FilesFollowLinksInsideTheRoot) {
  // An absolute link must resolve against the image's root, never the host's.
  Write("etc/passwd.real", "inside:x:42:42\n");
  ASSERT_EQ(symlink("/etc/passwd.real", (dir_ / "etc/passwd").c_str()), 0);
  Write("usr/etc/group", "linked:x:43:\n");
  ASSERT_EQ(symlink("../usr/etc/group", (dir_ / "etc/group").c_str()), 0);

  auto user = GetUserFromPath(root(), nullptr);
  ASSERT_TRUE(user) << user.error().text();
  EXPECT_EQ(user->name, "inside");
  auto gid = GetGIDFromPath(root(), nullptr);
  ASSERT_TRUE(gid) << gid.error().text();
  EXPECT_EQ(*gid, 43u);
}

TEST_F(AccountLookupTest, MissingAndBrokenEtc) {
  // No /etc at all: the no-such-file error, which callers treat as "no file".
  auto missing = GetUserFromPath(root(), nullptr);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrnoError(ENOENT)));
  EXPECT_EQ(missing.error().text(), "open " + root() + "/etc/passwd: no such file or directory");
  auto groups = GetSupplementalGroupsFromPath(root(), nullptr);
  ASSERT_FALSE(groups);
  EXPECT_TRUE(groups.error().Is(ErrnoError(ENOENT)));

  // /etc as a plain file is a real failure, not a missing file.
  Write("etc", "not a directory");
  auto broken = GetUserFromPath(root(), nullptr);
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().Is(ErrnoError(ENOENT)));
  EXPECT_TRUE(broken.error().Is(ErrnoError(ENOTDIR))) << broken.error().text();
}

}  // namespace
// A lookup keeps what it answers with, not the file: a million lines that
// all match took 167 MB when every entry was kept.
TEST_F(AccountLookupTest, MillionLineFilesTakeLittleMemory) {
  std::string passwd, group;
  for (int i = 0; i < 1000000; ++i) {
    const std::string n = std::to_string(i);
    passwd += "user" + n + ":x:" + n + ":" + n + ":a user:/home/user" + n + ":/bin/sh\n";
    group += "group" + n + ":x:" + n + ":root,daemon,app\n";
  }
  Write("etc/passwd", passwd);
  Write("etc/group", group);
  passwd.clear();
  passwd.shrink_to_fit();
  group.clear();
  group.shrink_to_fit();
  EXPECT_TRUE(::ferrobake::testing::WithinAddressSpace(24 << 20, [&] {
    // Every line matches; the last one is the answer of the last lookup.
    auto gids = GetSupplementalGroupsFromPath(
        root(), [](const Group& g) { return !g.members.empty() && g.members[0] == "root"; });
    auto user = GetUserFromPath(root(), [](const User& u) { return u.uid >= 0; });
    auto gid = GetGIDFromPath(root(), [](const Group& g) { return g.name == "group999999"; });
    return gids && gids->size() == 1000000 && gids->back() == 999999 && user &&
           user->name == "user0" && gid && *gid == 999999;
  }));
}

}  // namespace ferrobake
