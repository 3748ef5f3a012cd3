#include "container/account_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "container/field_split.h"
#include "daemon/os_error.h"
#include "testing/address_space_limit.h"
#include "testing/mount_test_support.h"
#include "testing/status_matchers.h"
#include "testing/tool_runner.h"

namespace ferrobake {
namespace {

using ::ferrobake::testing::ScratchDir;
using ::ferrobake::testing::WriteFile;

// Id fields as images write them: what the lookups accept (AccountId) and
// what the C library's reader takes from them (CLibraryAccountId), checked
// against the C library itself below.
struct IdField {
  std::string field;
  std::optional<uint32_t> id;
  std::optional<uint32_t> c_library;
};
const IdField kIdFields[] = {
    {"0", 0, 0},
    {"1000", 1000, 1000},
    {"0001000", 1000, 1000},
    {"2147483647", 2147483647, 2147483647},
    {"2147483648", std::nullopt, 2147483648u},
    {"4294967295", std::nullopt, 4294967295u},
    {"4294967296", std::nullopt, std::nullopt},
    {"4294968296", std::nullopt, std::nullopt},
    {"99999999999999999999", std::nullopt, std::nullopt},
    {"-1", std::nullopt, std::nullopt},
    {"-4294967295", std::nullopt, std::nullopt},
    {"-0", std::nullopt, 0},
    {"+1000", std::nullopt, 1000},
    {" 1000", std::nullopt, 1000},
    {"\t 1000", std::nullopt, 1000},
    {" +29", std::nullopt, 29},
    {"+ 29", std::nullopt, std::nullopt},
    {"1000 ", std::nullopt, std::nullopt},
    {"", std::nullopt, std::nullopt},
    {" ", std::nullopt, std::nullopt},
    {"+", std::nullopt, std::nullopt},
    {"\xef\xbc\x91\xef\xbc\x90\xef\xbc\x90\xef\xbc\x90", std::nullopt, std::nullopt},  // full width
    {"\xc2\xa0"
     "1000",
     std::nullopt, std::nullopt},  // no-break space
    {"1e3", std::nullopt, std::nullopt},
    {"0x10", std::nullopt, std::nullopt},
    {"1_000", std::nullopt, std::nullopt},
};

TEST(AccountIdTest, Table) {
  for (const IdField& c : kIdFields) {
    EXPECT_EQ(AccountId(c.field), c.id) << "field " << Quote(c.field);
    EXPECT_EQ(CLibraryAccountId(c.field), c.c_library) << "field " << Quote(c.field);
  }
}

// The ids the machine's C library reads from an account file: the file is
// bind-mounted on /etc/FILE in a private mount namespace and getent asks the
// "files" service for every name.  Answers by name: NAME -> id field.
std::map<std::string, std::string> CLibraryIds(const std::string& db, const std::string& content,
                                               const std::vector<std::string>& names) {
  ScratchDir dir;
  WriteFile(dir / db, content);
  ::ferrobake::testing::RunOptions options;
  options.args = {
      "--mount", "--propagation",
      "private", "sh",
      "-c",      "f=$1; shift; mount --bind \"$f\" /etc/$0 && exec getent -s files \"$0\" \"$@\"",
      db,        dir / db};
  options.args.insert(options.args.end(), names.begin(), names.end());
  auto run = ::ferrobake::testing::RunProcess("unshare", options);
  EXPECT_OK(run);
  std::map<std::string, std::string> ids;
  if (!run) return ids;
  // 2: some names were not found, which is an answer too.
  EXPECT_TRUE(run->status == 0 || run->status == 2) << run->status << ": " << run->err;
  std::istringstream lines(run->out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string_view> fields = SplitFields(line, ':');
    EXPECT_GE(fields.size(), 3u) << line;
    if (fields.size() >= 3) ids[std::string(fields[0])] = fields[2];
  }
  return ids;
}

// The C library as the oracle: it reads each field as CLibraryAccountId says
// (or skips the line), and every id AccountId accepts is the one it reads.
TEST(AccountIdTest, AgreesWithTheCLibrary) {
  std::string passwd, group;
  std::vector<std::string> names;
  for (size_t i = 0; i < std::size(kIdFields); ++i) {
    const std::string n = "n" + std::to_string(i);
    passwd += n + ":x:" + kIdFields[i].field + ":0::/:/bin/sh\n";
    group += n + ":x:" + kIdFields[i].field + ":\n";
    names.push_back(n);
  }
  for (const auto& [db, content] : {std::pair{"passwd", passwd}, std::pair{"group", group}}) {
    SCOPED_TRACE(db);
    const std::map<std::string, std::string> read = CLibraryIds(db, content, names);
    ASSERT_FALSE(read.empty()) << "the C library read no line at all";
    for (size_t i = 0; i < std::size(kIdFields); ++i) {
      const IdField& c = kIdFields[i];
      auto it = read.find(names[i]);
      const std::optional<std::string> got =
          it == read.end() ? std::nullopt : std::optional(it->second);
      const std::optional<std::string> want =
          c.c_library ? std::optional(std::to_string(*c.c_library)) : std::nullopt;
      EXPECT_EQ(got, want) << "field " << Quote(c.field);
      if (c.id) {
        EXPECT_EQ(got, std::to_string(*c.id)) << "field " << Quote(c.field);
      }
    }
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
  ASSERT_OK(users);
  std::vector<User> want = {
      {"root", "x", "0", "0", "root", "/root", "/bin/sh"},
      {"#comment", "x", "1", "2", "", "", ""},
      {"daemon", "x", "1", "1", "d", "/usr/sbin", "/sbin/nologin"},
      {"short", "x", "1000", "", "", "", ""},
      {"numbers", "x", "+7", "-3", "", "", ""},
      {"bad", "x", "abc", "1e3", "", "", ""},
      {"huge", "x", "99999999999999999999", "-99999999999999999999", "", "", ""},
      {"extra", "p", "1", "2", "g", "/h", "/s"},
      {"nbsp", "x", "5", "5", "", "", ""},
      {"name only", "", "", "", "", "", ""},
      {"last", "x", "9", "9", "", "", ""},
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
  ASSERT_OK(groups);
  std::vector<Group> want = {
      {"root", "x", "0", {}},
      {"wheel", "x", "10", {"root", "alice"}},
      {"   ", "", "", {}},
      {" adm ", "x", " 4 ", {"a", " b"}},
      {"holes", "x", "7", {"a", "", "b", ""}},
      {"nomembers", "x", "8", {}},
      {"#x", "y", "+12", {"m"}},
      {"last", "x", "99", {"z"}},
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
  auto users = ParsePasswdFileFilter(dir / "passwd", [](const User& u) { return u.uid == "1"; });
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ((*users)[0].name, "a");
  EXPECT_EQ((*users)[1].name, "c");
  auto groups = ParseGroupFileFilter(
      dir / "group", [](const Group& g) { return !g.members.empty() && g.members[0] == "u"; });
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0].gid, "1");
  EXPECT_EQ((*groups)[1].gid, "3");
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
    if (!result) return Fail(result.error());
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
// make the run wait for a writer, and no device is read through the mount:
// each is refused, by what was opened, with a line naming it.
TEST(ParseAccountFilesTest, SpecialFilesAreRefused) {
  ScratchDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = dir / "zero";  // a device that never ends
  ASSERT_EQ(mknod(zero.c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
  const std::string loop = dir / "loop";
  ASSERT_EQ(mknod(loop.c_str(), S_IFBLK | 0600, makedev(7, 0)), 0);
  struct Case {
    std::string path;
    const char* kind;
  } cases[] = {{fifo, "FIFO"}, {zero, "character device"}, {loop, "block device"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string want = "open " + c.path + ": not a regular file (" + c.kind + ")";
    auto users = ParsePasswdFileFilter(c.path, nullptr);
    ASSERT_FALSE(users);
    EXPECT_EQ(users.error().text(), want);
    auto groups = ParseGroupFileFilter(c.path, nullptr);
    ASSERT_FALSE(groups);
    EXPECT_EQ(groups.error().text(), want);
  }
}

// A terminal under an account file's name, opened by a session leader that
// has none, must not become its controlling terminal.
TEST(ParseAccountFilesTest, TerminalDoesNotBecomeTheControllingOne) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit status: 0 as wanted, 1 set-up failed, 2 not refused, 3 now controlling.
    if (setsid() < 0) _exit(1);
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) _exit(1);
    const char* terminal = ptsname(master);
    if (terminal == nullptr) _exit(1);
    if (ParsePasswdFileFilter(terminal, nullptr)) _exit(2);
    // With a controlling terminal, /dev/tty opens.
    const int tty = open("/dev/tty", O_RDONLY | O_NOCTTY);
    _exit(tty >= 0 ? 3 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: set-up failed; 2: read; 3: became the terminal";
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
  ASSERT_OK(alice);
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
  ASSERT_OK(gid);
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
  ASSERT_OK(gids);
  EXPECT_EQ(*gids, (std::vector<uint32_t>{10, 4, 10}));

  auto empty = GetSupplementalGroupsFromPath(root(), [](const Group&) { return false; });
  ASSERT_TRUE(empty) << "no match is not an error for supplementary groups";
  EXPECT_TRUE(empty->empty());
}

// Ids that are not plain digits within range, on a line a lookup is asked
// about, fail it with the file and the line; lines it is not asked about are
// not judged.  Each would otherwise have given some other id, often 0.
TEST_F(AccountLookupTest, IdsOnTheLinesAskedAboutMustBeValid) {
  enum Lookup { kUserApp, kUid1000, kGroupDev, kGroupsOfApp };
  struct Case {
    const char* what;
    Lookup lookup;
    std::string file;  // under etc/
    std::string content;
    std::string want;  // the answer, or the failure after "read PATH: "
  } cases[] = {
      {"padded ids", kUserApp, "passwd", "root:x:0:0\napp:x: 1000: 1000::/:/bin/sh\n",
       "line 2: uid \" 1000\""},
      {"trailing space", kUserApp, "passwd", "app:x:1000 :1000\n", "line 1: uid \"1000 \""},
      {"empty uid", kUserApp, "passwd", "app:x::1000\n", "line 1: uid \"\""},
      {"full-width uid", kUserApp, "passwd", "app:x:\xef\xbc\x91:1\n",
       "line 1: uid \"\xef\xbc\x91\""},
      {"cut after the uid", kUserApp, "passwd", "app:x:1000\n", "line 1: gid \"\""},
      {"empty gid", kUserApp, "passwd", "app:x:1000:\n", "line 1: gid \"\""},
      {"ids that wrap to root", kUserApp, "passwd", "wrap:x:0:0\napp:x:4294968296:4294967296\n",
       "line 2: uid \"4294968296\""},
      {"signed uid", kUserApp, "passwd", "app:x:+1000:1000\n", "line 1: uid \"+1000\""},
      {"empty lines count", kUserApp, "passwd", "root:x:0:0\n\n\napp:x:1000:-1\n",
       "line 4: gid \"-1\""},
      {"a later line for the user", kUserApp, "passwd", "app:x:1000:1000\napp:x:0:x\n",
       "line 2: gid \"x\""},
      {"other users are not judged", kUserApp, "passwd",
       "odd:x: 5:\xef\xbc\x91\nwrap:x:4294967296:0\napp:x:01000:1000\n", "app 1000:1000"},
      {"by uid: read leniently", kUid1000, "passwd", "app:x: 1000:1000\n", "line 1: uid \" 1000\""},
      {"by uid: a signed form", kUid1000, "passwd", "app:x:+1000:1000\n", "line 1: uid \"+1000\""},
      {"by uid: its gid", kUid1000, "passwd", "app:x:1000:4294967296\n",
       "line 1: gid \"4294967296\""},
      {"by uid: lines the C library skips", kUid1000, "passwd",
       "a:x:1000 :0\nb:x:4294968296:0\nc:x:-4294966296:0\nd:x:\xef\xbc\x91:0\napp:x:1000:50\n",
       "app 1000:50"},
      {"group by name", kGroupDev, "group", "dev:x: 60:\n", "line 1: gid \" 60\""},
      {"group cut before its gid", kGroupDev, "group", "dev:x\n", "line 1: gid \"\""},
      {"other groups are not judged", kGroupDev, "group", "evil:x:-1:\ndev:x:60:\n", "60"},
      {"a member's padded gid", kGroupsOfApp, "group", "audio:x: 29:app\n", "line 1: gid \" 29\""},
      {"a member's gid that wraps", kGroupsOfApp, "group",
       "audio:x:29:app\nevil:x:4294967296:app\n", "line 2: gid \"4294967296\""},
      {"a member's negative gid", kGroupsOfApp, "group", "neg:x:-4294967295:app\n",
       "line 1: gid \"-4294967295\""},
      {"groups not listing the user are not judged", kGroupsOfApp, "group",
       "evil:x:4294967296:bob\napp:x:-1:app\naudio:x:29:root,app\nvideo:x:44:app\n", "29,44"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_ / "etc");
    Write("etc/" + c.file, c.content);
    std::string got;
    std::optional<Error> error;
    switch (c.lookup) {
      case kUserApp:
      case kUid1000: {
        auto user = GetUserFromPath(root(), [&](const User& u) {
          return c.lookup == kUserApp ? u.name == "app" : CLibraryAccountId(u.uid) == 1000u;
        });
        if (!user) error = user.error();
        if (user)
          got = user->name + " " + std::to_string(user->uid) + ":" + std::to_string(user->gid);
        break;
      }
      case kGroupDev: {
        auto gid = GetGIDFromPath(root(), [](const Group& g) { return g.name == "dev"; });
        if (!gid) error = gid.error();
        if (gid) got = std::to_string(*gid);
        break;
      }
      case kGroupsOfApp: {
        auto gids = GetSupplementalGroupsFromPath(root(), [](const Group& g) {
          return g.name != "app" &&
                 std::find(g.members.begin(), g.members.end(), "app") != g.members.end();
        });
        if (!gids) error = gids.error();
        for (size_t i = 0; gids && i < gids->size(); ++i) {
          got += (i ? "," : "") + std::to_string((*gids)[i]);
        }
        break;
      }
    }
    if (error) {
      got = error->text();
      const std::string prefix = "read " + root() + "/etc/" + c.file + ": ";
      const std::string suffix =
          ": user and group ids are plain decimal numbers from 0 to "
          "2147483647";
      EXPECT_EQ(got, prefix + c.want + suffix);
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST_F(AccountLookupTest, FilesFollowLinksInsideTheRoot) {
  // An absolute link must resolve against the image's root, never the host's.
  Write("etc/passwd.real", "inside:x:42:42\n");
  ASSERT_EQ(symlink("/etc/passwd.real", (dir_ / "etc/passwd").c_str()), 0);
  Write("usr/etc/group", "linked:x:43:\n");
  ASSERT_EQ(symlink("../usr/etc/group", (dir_ / "etc/group").c_str()), 0);

  auto user = GetUserFromPath(root(), nullptr);
  ASSERT_OK(user);
  EXPECT_EQ(user->name, "inside");
  auto gid = GetGIDFromPath(root(), nullptr);
  ASSERT_OK(gid);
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
    auto user = GetUserFromPath(root(), [](const User& u) { return !u.uid.empty(); });
    auto gid = GetGIDFromPath(root(), [](const Group& g) { return g.name == "group999999"; });
    return gids && gids->size() == 1000000 && gids->back() == 999999 && user &&
           user->name == "user0" && gid && *gid == 999999;
  }));
}

}  // namespace ferrobake
