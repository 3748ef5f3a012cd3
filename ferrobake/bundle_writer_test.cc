#include "ferrobake/bundle_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/os_error.h"
#include "testing/mount_test_support.h"

// Handed to posix_spawn below so that the shell inherits the test's environment.
extern char** environ;

namespace ferrobake {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as the empty string, so comparing with "" does not prove that
// the file exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Follows links and gives 0 when stat fails. The mask drops the file type but keeps the setuid,
// setgid and sticky bits, so an unexpected one of those fails a comparison too.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Each test works in a fresh directory that is also the working directory,
// so relative output directories land inside it.
class BundleWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/ferrobake-bundle-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
  }
  // Moves out before deleting, so that the process is not left in a directory that no longer
  // exists when the next test asks for its current path.
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }

  // A spec with an environment that needs escaping.
  static oci::Spec SampleSpec() {
    oci::Spec s;
    s.version = "1.0.2";
    s.process.emplace().env = {"A=<a>&b"};
    s.process->cwd = "/";
    s.root = oci::Root{"rootfs"};
    return s;
  }

  // Absolute, so it still names the test's directory after a test has changed into a subdirectory.
  std::string dir_;
  fs::path old_cwd_;
};

TEST_F(BundleWriterTest, RootfsPathTable) {
  // Cleaning works on the text alone: "a//b/../c" loses the doubled slash and then "b/..", giving
  // "a/c", while the leading ".." of "../x" has nothing to cancel and stays.
  struct {
    const char* output_dir;
    const char* rootfs;
  } cases[] = {
      {"out/", "out/rootfs"}, {"out//", "out/rootfs"}, {"a//b/../c", "a/c/rootfs"},
      {"/", "/rootfs"},       {"../x", "../x/rootfs"}, {"", "rootfs"},
  };
  for (const auto& c : cases) {
    const BundlePaths p = BundlePathsFor(c.output_dir);
    EXPECT_EQ(p.rootfs, c.rootfs) << '"' << c.output_dir << '"';
    // The other two names sit beside rootfs.
    std::string base = std::string(c.rootfs).substr(0, std::string(c.rootfs).size() - 6);
    // Cutting the six characters of "rootfs" leaves the directory with its slash: "out/rootfs"
    // gives "out/", and plain "rootfs" gives an empty prefix.
    EXPECT_EQ(p.config, base + "config.json") << c.output_dir;
    EXPECT_EQ(p.mount_script, base + "mount.sh") << c.output_dir;
  }
}

TEST_F(BundleWriterTest, WritesIntoRelativeDirectoriesAndTargetsCleanPaths) {
  // Every row of the path table that stays inside the test directory ("/"
  // would write to the machine's root).
  fs::create_directories("sub");
  // One level down, so that "../x" still lands inside the test's directory, which TearDown
  // removes.
  fs::current_path("sub");
  const Mount m{"overlay", "overlay", "", {"ro"}};
  // "out/" and "out//" clean to the same directory, so the second of them also writes over a
  // finished bundle.
  for (const char* out : {"out/", "out//", "a//b/../c", "../x", ""}) {
    ASSERT_TRUE(WriteBundleConfig(out, SampleSpec())) << out;
    ASSERT_TRUE(WriteBundleMounts(out, {m})) << out;
    const BundlePaths p = BundlePathsFor(out);
    EXPECT_TRUE(fs::is_directory(p.rootfs)) << out;
    EXPECT_TRUE(fs::is_empty(p.rootfs)) << out;
    EXPECT_TRUE(fs::is_regular_file(p.config)) << out;
    EXPECT_EQ(ReadFile(p.mount_script), "mount -t overlay overlay " + p.rootfs + " -o ro\n") << out;
  }
  EXPECT_TRUE(fs::is_directory(dir_ + "/x/rootfs"));
  EXPECT_TRUE(fs::is_directory(dir_ + "/sub/a/c/rootfs"));
  // The path is cleaned before directories are made, so the "b" that ".." cancels is never
  // created.
  EXPECT_FALSE(fs::exists(dir_ + "/sub/a/b"));
  // The empty output directory is the working directory.
  EXPECT_TRUE(fs::is_directory(dir_ + "/sub/rootfs"));
  EXPECT_TRUE(fs::is_regular_file(dir_ + "/sub/config.json"));
  EXPECT_EQ(ReadFile(dir_ + "/sub/mount.sh"), "mount -t overlay overlay rootfs -o ro\n");
}

TEST_F(BundleWriterTest, ConfigIsIndentedJsonWithoutFinalNewline) {
  ASSERT_TRUE(WriteBundleConfig("out", SampleSpec()));
  // The comparison covers the whole file, so a newline after the last brace would fail it.
  EXPECT_EQ(ReadFile("out/config.json"), R"({
  "ociVersion": "1.0.2",
  "process": {
    "user": {
      "uid": 0,
      "gid": 0
    },
    "env": [
      "A=\u003ca\u003e\u0026b"
    ],
    "cwd": "/"
  },
  "root": {
    "path": "rootfs"
  }
})");
}

// Restores the process's file-creation mask on the way out.
class ScopedUmask {
 public:
  // umask can only be read by setting it; the call returns the previous mask, which the destructor
  // puts back even when an ASSERT leaves the test early.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST_F(BundleWriterTest, PermissionBitsOfNewFiles) {
  // With nothing masked, the modes seen below are those the writer itself chose.
  ScopedUmask mask(0);
  ASSERT_TRUE(WriteBundleConfig("new/deeper", SampleSpec()));
  ASSERT_TRUE(WriteBundleMounts("new/deeper", {}));
  EXPECT_EQ(ModeOf("new"), 0700u);
  EXPECT_EQ(ModeOf("new/deeper"), 0700u);
  EXPECT_EQ(ModeOf("new/deeper/rootfs"), 0700u);
  // 0666 asked for, but never writable by group or others: the runtime
  // reads it as root.
  EXPECT_EQ(ModeOf("new/deeper/config.json"), 0644u);
  EXPECT_EQ(ModeOf("new/deeper/mount.sh"), 0700u);
}

// In a shared sticky directory another user may have left the bundle files,
// writable by all.  What root writes there is root's own file, and neither
// group nor others may write it, whatever the earlier file allowed; the other
// permission bits are the earlier file's.
TEST_F(BundleWriterTest, FilesLeftByOthersAreReplacedByOwnNotWritableByOthers) {
  ScopedUmask mask(0);
  constexpr uid_t kOther = 65534;
  struct {
    const char* name;
    uid_t owner;
    mode_t before;
    mode_t config;  // mount.sh is also readable and executable by its owner
    mode_t script;
  } cases[] = {
      {"another user's, writable by all", kOther, 0777, 0755, 0755},
      {"another user's, group-writable", kOther, 0670, 0650, 0750},
      {"own, writable by others", 0, 0666, 0644, 0744},
      {"own, private", 0, 0600, 0600, 0700},
  };
  fs::create_directories("shared");
  ASSERT_EQ(::chmod("shared", 01777), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"shared/config.json", "shared/mount.sh"}) {
      fs::remove(f);
      std::ofstream(f) << "echo planted\n";
      ASSERT_EQ(::chown(f, c.owner, c.owner), 0) << ErrnoText(errno);
      ASSERT_EQ(::chmod(f, c.before), 0);
    }
    ASSERT_TRUE(WriteBundleConfig("shared", SampleSpec()));
    ASSERT_TRUE(WriteBundleMounts("shared", {{"overlay", "overlay", "", {}}}));
    for (const auto& [f, after] :
         {std::pair{"shared/config.json", c.config}, std::pair{"shared/mount.sh", c.script}}) {
      struct stat st;
      ASSERT_EQ(::stat(f, &st), 0);
      EXPECT_EQ(st.st_uid, ::geteuid()) << f;
      EXPECT_EQ(st.st_mode & 07777, after) << f;
    }
    EXPECT_EQ(ReadFile("shared/mount.sh"), "mount -t overlay overlay shared/rootfs -o \n");
  }
}

TEST_F(BundleWriterTest, UmaskApplies) {
  // The usual mask takes 022 from what is asked for: 0666 becomes 0644, while 0700 has no such
  // bits and stays.
  ScopedUmask mask(022);
  ASSERT_TRUE(WriteBundleConfig("out", SampleSpec()));
  ASSERT_TRUE(WriteBundleMounts("out", {}));
  EXPECT_EQ(ModeOf("out"), 0700u);
  EXPECT_EQ(ModeOf("out/config.json"), 0644u);
  EXPECT_EQ(ModeOf("out/mount.sh"), 0700u);
}

TEST_F(BundleWriterTest, SecondRunReplacesContentAndKeepsModes) {
  ScopedUmask mask(0);
  fs::create_directories("out/rootfs/keep");
  {
    // Far longer than the new JSON, so that a write without truncation would leave a tail of "x"
    // for the content check to find.
    std::ofstream("out/config.json") << std::string(10000, 'x');
    std::ofstream("out/mount.sh") << "mount -t old old old -o old\nmount -t old2 x y -o z\n";
  }
  // Neither 0640 nor 0750 has a write bit for group or others, so both must survive unchanged,
  // although they differ from the modes a new file would get.
  ASSERT_EQ(::chmod("out/config.json", 0640), 0);
  ASSERT_EQ(::chmod("out/mount.sh", 0750), 0);

  ASSERT_TRUE(WriteBundleConfig("out", SampleSpec()));
  ASSERT_TRUE(WriteBundleMounts("out", {{"overlay", "overlay", "", {}}}));

  EXPECT_EQ(ReadFile("out/config.json"), oci::MarshalSpec(SampleSpec(), 2).value());
  EXPECT_EQ(ModeOf("out/config.json"), 0640u);
  // No line of the earlier, longer script survives.
  EXPECT_EQ(ReadFile("out/mount.sh"), "mount -t overlay overlay out/rootfs -o \n");
  EXPECT_EQ(ModeOf("out/mount.sh"), 0750u);
  // An existing rootfs and its contents are left alone.
  EXPECT_TRUE(fs::is_directory("out/rootfs/keep"));
}

TEST_F(BundleWriterTest, MountScriptLines) {
  struct {
    const char* name;
    std::vector<Mount> mounts;
    const char* want;
  } cases[] = {
      {"no mounts give an empty file", {}, ""},
      {"two mounts in the daemon's order",
       {{"overlay", "overlay", "", {"workdir=/w", "upperdir=/u", "lowerdir=/l2:/l1"}},
        {"bind", "/var/lib/x", "", {"ro", "rbind"}}},
       "mount -t overlay overlay o/rootfs -o workdir=/w,upperdir=/u,lowerdir=/l2:/l1\n"
       "mount -t bind /var/lib/x o/rootfs -o ro,rbind\n"},
      {"no options end with the flag and a blank",
       {{"bind", "/src", "", {}}},
       "mount -t bind /src o/rootfs -o \n"},
  };
  // Called once for all cases, only to create the directory; each case then replaces the script of
  // the case before.
  ASSERT_TRUE(WriteBundleConfig("o/", SampleSpec()));
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteBundleMounts("o/", c.mounts)) << c.name;
    EXPECT_EQ(ReadFile("o/mount.sh"), c.want) << c.name;
  }
}

// mount takes a word that starts with "-" for an option, so a relative
// output directory such as "-out" is named from the current directory.
TEST_F(BundleWriterTest, OutputDirectoryStartingWithADashIsNoOption) {
  // The prefix depends on the cleaned path: "./-out/" is cleaned to "-out" and gets "./" back,
  // while "a/-out" does not begin with a dash and is left as it is.
  struct {
    const char* out;
    const char* target;
  } cases[] = {
      {"-out", "./-out/rootfs"},
      {"-", "./-/rootfs"},
      {"./-out/", "./-out/rootfs"},
      {"a/-out", "a/-out/rootfs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    ASSERT_TRUE(WriteBundleConfig(c.out, SampleSpec()));
    ASSERT_TRUE(WriteBundleMounts(c.out, {{"overlay", "overlay", "", {"ro"}}}));
    // Only the mount target inside the script carries the "./"; the script itself is found under
    // the plain cleaned path.
    const BundlePaths p = BundlePathsFor(c.out);
    EXPECT_EQ(ReadFile(p.mount_script),
              std::string("mount -t overlay overlay ") + c.target + " -o ro\n");
  }
}

TEST(ShellQuoteTest, Table) {
  // Backslashes are doubled for C++, so the row for it's expects the shell text 'it'\''s': close
  // the quotes, add an escaped quote, open them again. "~root" is quoted because a shell would
  // expand a leading tilde, and the two bytes of the last row because they lie outside the ASCII
  // safe set.
  struct {
    const char* word;
    const char* want;
  } cases[] = {
      {"overlay", "overlay"},
      {"/var/lib/a-b_c.d/1", "/var/lib/a-b_c.d/1"},
      {"lowerdir=/a:/b,upperdir=/u", "lowerdir=/a:/b,upperdir=/u"},
      {"user@host+x%y", "user@host+x%y"},
      {"", "''"},
      {"a b", "'a b'"},
      {"a;touch X", "'a;touch X'"},
      {"$(id)", "'$(id)'"},
      {"`id`", "'`id`'"},
      {"it's", "'it'\\''s'"},
      {"'", "''\\'''"},
      {"~root", "'~root'"},
      {"*", "'*'"},
      {"a\nb", "'a\nb'"},
      {"\\", "'\\'"},
      {"\xc3\xa9", "'\xc3\xa9'"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShellQuote(c.word), c.want) << c.word;
}

// Runs script with /bin/sh in dir, with "mount" replaced by a function that
// prints each argument it receives as [arg] on its own line.  Returns what it
// printed.
std::string RunWithPrintingMount(const std::string& script, const std::string& dir) {
  int fds[2];
  // Close-on-exec keeps both original descriptors out of the shell; the copy made by dup2 as its
  // standard output stays open. The parent must close its own write end after the spawn, or the
  // read loop below would never see the end of the output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  // Changes directory in the child alone, so a command that escaped its quotes would leave its
  // file in dir, where the caller looks for it.
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  // The script is sourced with "." because a separate shell would not know the function, and a
  // function is found before a program on the PATH. A line "--" ends each call's arguments. The
  // script's path arrives as "$1" and is not pasted into this text, so odd characters in it are
  // not parsed as shell code.
  const std::string body =
      "mount() { for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; printf -- '--\\n'; }; . \"$1\"";
  // After the -c text, the next word becomes $0 and the one after it $1, hence the second "sh".
  const char* argv[] = {"sh", "-c", body.c_str(), "sh", script.c_str(), nullptr};
  pid_t pid;
  // Returns the error number directly and does not report through errno.
  int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return "spawn failed";
  }
  // The output is drained before waitpid, since a child blocked on a full pipe would never exit.
  // The exit status is collected only to reap the child; callers judge by the text.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST_F(BundleWriterTest, HostileFieldsArriveAsSingleArguments) {
  // Blanks, a semicolon, both forms of command substitution and single quotes in one directory
  // name; each "touch" would leave a file behind if the shell ever ran it.
  const std::string out_dir = "a b;touch X;$(touch Y)`touch Z`'q'";
  const std::vector<Mount> mounts = {
      {"overlay", "src with blank", "", {"lowerdir=/l;touch W", "upperdir=/u"}},
      {"bind", "$(touch V)", "", {}},
  };
  ASSERT_TRUE(WriteBundleConfig(out_dir, SampleSpec()));
  ASSERT_TRUE(WriteBundleMounts(out_dir, mounts));
  const std::string rootfs = out_dir + "/rootfs";
  ASSERT_TRUE(fs::is_directory(rootfs));

  const std::string printed = RunWithPrintingMount(dir_ + "/" + out_dir + "/mount.sh", dir_);
  // The options are joined with the comma before quoting, so they arrive as one argument despite
  // the blank and semicolon. The second mount has no options, so nothing follows its [-o].
  EXPECT_EQ(printed, "[-t]\n[overlay]\n[src with blank]\n[" + rootfs +
                         "]\n[-o]\n[lowerdir=/l;touch W,upperdir=/u]\n--\n"
                         "[-t]\n[bind]\n[$(touch V)]\n[" +
                         rootfs + "]\n[-o]\n--\n");
  // Nothing else ran: no file was made by the would-be commands.
  for (const char* f : {"X", "Y", "Z", "W", "V"}) {
    EXPECT_FALSE(fs::exists(dir_ + "/" + f)) << f;
  }
}

// An overlay too long for one page of options is mounted from the common
// directory of its lower directories.  A relative one is named from "./",
// so that cd neither takes "-layers/" for an option nor looks it up in
// CDPATH, and the relative target is named from where the script started.
TEST_F(BundleWriterTest, CompactedOverlayRunsFromItsDirectory) {
  std::string lowerdir = "lowerdir=";
  std::string relative = "lowerdir=";
  for (int i = 0; i < 300; ++i) {
    char name[16];
    snprintf(name, sizeof name, "%03d/fs", i);
    lowerdir += std::string(i > 0 ? ":" : "") + "-layers/" + name;
    relative += std::string(i > 0 ? ":" : "") + name;
  }
  fs::create_directories(dir_ + "/-layers");
  fs::create_directories(dir_ + "/elsewhere/-layers");
  ASSERT_EQ(::setenv("CDPATH", (dir_ + "/elsewhere").c_str(), 1), 0);
  ASSERT_TRUE(WriteBundleConfig("o", SampleSpec()));
  ASSERT_TRUE(WriteBundleMounts("o", {{"overlay", "overlay", "", {lowerdir, "index=off"}}}));
  EXPECT_EQ(ReadFile("o/mount.sh").substr(0, 26), "(cd ./-layers/ && mount -t");
  // The printing mount also says where it ran.
  const std::string printed = RunWithPrintingMount(dir_ + "/o/mount.sh", dir_);
  ::unsetenv("CDPATH");
  EXPECT_EQ(printed, "[-t]\n[overlay]\n[overlay]\n[" + dir_ + "/o/rootfs]\n[-o]\n[index=off," +
                         relative + "]\n--\n");
}

// No shell script can carry a NUL byte: such a mount is refused before
// mount.sh is touched.
TEST_F(BundleWriterTest, MountHoldingANulByteIsRefused) {
  ASSERT_TRUE(WriteBundleConfig("o", SampleSpec()));
  ASSERT_TRUE(WriteBundleMounts("o", {{"bind", "/kept", "", {}}}));
  const Mount cases[] = {
      {"bind", std::string("/a\0b", 4), "", {}},
      {"overlay", "overlay", "", {"ro", std::string("lowerdir=/l\0/x", 15)}},
      {std::string("t\0", 2), "src", "", {}},
  };
  for (const Mount& m : cases) {
    Status s = WriteBundleMounts("o", {{"bind", "/first", "", {}}, m});
    ASSERT_FALSE(s) << m.source;
    EXPECT_TRUE(s.error().Is(ErrInvalidArgument)) << s.error().text();
    EXPECT_EQ(s.error().text(), "write o/mount.sh: mount " + Quote(m.type) + " of " +
                                    Quote(m.source) + " holds a NUL byte");
    EXPECT_EQ(ReadFile("o/mount.sh"), "mount -t bind /kept o/rootfs -o \n");
  }
}

// Mounts a tmpfs of one page on dir and fills it, so the next write fails.
void MountFullFileSystem(const std::string& dir) {
  fs::create_directories(dir);
  // An ASSERT that fails in this helper returns from the helper only; the calling test carries on.
  ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4k"), 0) << ErrnoText(errno);
  int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::string block(4096, 'x');
  // Writes until the file system refuses more. Creating a name there still works afterwards, which
  // is why the errors expected from "full" come from the write and not from the open.
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);
}

TEST_F(BundleWriterTest, FileErrors) {
  { std::ofstream("file") << "x"; }
  fs::create_directories("rootfs_is_file");
  { std::ofstream("rootfs_is_file/rootfs") << "x"; }
  fs::create_directories("rootfs_is_link/elsewhere");
  // A relative link target is resolved from the link's own directory, so this points to
  // rootfs_is_link/elsewhere, a real directory. MkdirAll accepts such a link, but the rootfs
  // itself must not be one.
  fs::create_directory_symlink("elsewhere", "rootfs_is_link/rootfs");
  // A directory under the final name does not disturb the writing of the fresh file; the failure
  // appears only at the rename, as the expected texts show.
  fs::create_directories("config_is_dir/config.json");
  fs::create_directories("script_is_dir/mount.sh");
  MountFullFileSystem(dir_ + "/full");

  struct {
    const char* name;
    const char* output_dir;
    bool mounts;  // run the second half instead of the first
    const char* want;
    // Checked besides the text, so that callers can rely on the error's identity as well as its
    // wording.
    int err;
  } cases[] = {
      {"output directory under a regular file", "file/out", false, "mkdir file: not a directory",
       ENOTDIR},
      {"rootfs is a regular file", "rootfs_is_file", false,
       "mkdir rootfs_is_file/rootfs: not a directory", ENOTDIR},
      // mount.sh would mount wherever the link points.
      {"rootfs is a link to a directory", "rootfs_is_link", false,
       "mkdir rootfs_is_link/rootfs: not a directory", ENOTDIR},
      {"config.json is a directory", "config_is_dir", false,
       "rename config_is_dir/config.json: is a directory", EISDIR},
      {"config.json on a full file system", "full", false,
       "write full/config.json: no space left on device", ENOSPC},
      {"mount.sh is a directory", "script_is_dir", true,
       "rename script_is_dir/mount.sh: is a directory", EISDIR},
      {"mount.sh on a full file system", "full", true,
       "write full/mount.sh: no space left on device", ENOSPC},
      {"mount.sh in a missing directory", "missing", true,
       "open missing/mount.sh: no such file or directory", ENOENT},
  };
  for (const auto& c : cases) {
    Status s = c.mounts ? WriteBundleMounts(c.output_dir, {{"bind", "/a", "", {}}})
                        : WriteBundleConfig(c.output_dir, SampleSpec());
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().text(), c.want) << c.name;
    EXPECT_TRUE(s.error().Is(ErrnoError(c.err))) << c.name;
  }
  // The same failure must also match the general not-found error, not just ENOENT.
  EXPECT_TRUE(WriteBundleMounts("missing", {}).error().Is(ErrNotFound));
  // A failed write leaves no half-written file behind, nor the fresh one.
  const std::pair<const char*, std::vector<std::string>> left[] = {
      {"full", {"filler", "rootfs"}},
      {"config_is_dir", {"config.json", "rootfs"}},
      {"script_is_dir", {"mount.sh"}},
  };
  // "rootfs" appears in the first two because the first half makes it before writing config.json;
  // script_is_dir saw only the second half. Names are sorted since directory iteration has no
  // fixed order.
  for (const auto& [dir, want] : left) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, want) << dir;
  }
  // Must come before TearDown, because a directory that is still a mount point cannot be removed.
  EXPECT_EQ(::umount((dir_ + "/full").c_str()), 0) << ErrnoText(errno);
}

// Bundle files are written as root into a directory someone else may share:
// a link or hard link planted under a bundle file's name must not carry the
// write to another file.
TEST_F(BundleWriterTest, PlantedLinksAreReplacedNotWrittenThrough) {
  ScopedUmask mask(022);
  { std::ofstream("victim") << "precious"; }
  { std::ofstream("victim2") << "precious too"; }
  fs::create_directories("out");
  // The target is absolute because a relative one would be looked up inside "out", leaving a
  // dangling link that tests nothing.
  fs::create_symlink(dir_ + "/victim", "out/config.json");
  fs::create_hard_link("victim2", "out/mount.sh");

  ASSERT_TRUE(WriteBundleConfig("out", SampleSpec()));
  ASSERT_TRUE(WriteBundleMounts("out", {{"bind", "/a", "", {}}}));

  EXPECT_EQ(ReadFile("victim"), "precious");
  EXPECT_EQ(ReadFile("victim2"), "precious too");
  EXPECT_FALSE(fs::is_symlink("out/config.json"));
  EXPECT_EQ(ReadFile("out/config.json"), oci::MarshalSpec(SampleSpec(), 2).value());
  EXPECT_EQ(ReadFile("out/mount.sh"), "mount -t bind /a out/rootfs -o \n");
  // A count of 1 means the script is a new file; had the old one been reused, it would still share
  // its contents with victim2 and count 2.
  EXPECT_EQ(fs::hard_link_count("out/mount.sh"), 1u);
}

TEST_F(BundleWriterTest, SerialisationErrorComesFirstAndUnchanged) {
  oci::Spec spec = SampleSpec();
  // JSON has no form for NaN, so this value makes serialisation fail whatever the state of the
  // file system.
  spec.windows.emplace().credential_spec = std::nan("");
  const auto want = oci::MarshalSpec(spec, 2);
  // Makes sure the spec really cannot be serialised, so that the comparison below has an error to
  // compare with.
  ASSERT_FALSE(want);
  Status s = WriteBundleConfig("out", spec);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), want.error().text());
  EXPECT_EQ(s.error().text(), "json: unsupported value: NaN");
  // Nothing was made before the text existed.
  EXPECT_FALSE(fs::exists("out"));
}

TEST_F(BundleWriterTest, OutputDirectoryMadeThroughDirectoriesAndLinksToThem) {
  fs::create_directories("real");
  fs::create_directory_symlink("real", "link");
  EXPECT_TRUE(WriteBundleConfig("link", SampleSpec()));
  EXPECT_TRUE(fs::is_directory("real/rootfs"));
  EXPECT_TRUE(WriteBundleConfig("link/inner/", SampleSpec()));
  EXPECT_TRUE(fs::is_directory("real/inner/rootfs"));
  EXPECT_TRUE(WriteBundleConfig(dir_ + "//abs///path", SampleSpec()));
  EXPECT_TRUE(fs::is_directory(dir_ + "/abs/path/rootfs"));
  // A link given as the output directory itself is followed.
  fs::create_directory_symlink("real/inner", "inner_link");
  EXPECT_TRUE(WriteBundleMounts("inner_link", {}));
  EXPECT_TRUE(fs::is_regular_file("real/inner/mount.sh"));
  EXPECT_TRUE(fs::is_symlink("inner_link"));
}

// Files planted under the bundle's names keep at most their permission bits:
// root's new file never takes a set-user-ID, set-group-ID or sticky bit from
// them, nor group or others write, and mount.sh always stays runnable by its
// owner.
TEST_F(BundleWriterTest, PlantedModesGiveOnlyPermissionBits) {
  ScopedUmask mask(0);
  struct {
    mode_t planted;
    mode_t config;
    mode_t script;
  } cases[] = {
      {06777, 0755, 0755}, {07000, 0, 0500},    {0, 0, 0500},
      {04711, 0711, 0711}, {01640, 0640, 0740}, {0200, 0200, 0700},
  };
  fs::create_directories("out");
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << c.planted);
    for (const char* f : {"out/config.json", "out/mount.sh"}) {
      fs::remove(f);
      std::ofstream(f) << "echo planted\n";
      ASSERT_EQ(::chown(f, 65534, 65534), 0) << ErrnoText(errno);
      ASSERT_EQ(::chmod(f, c.planted), 0);
      ASSERT_EQ(ModeOf(f), c.planted);
    }
    ASSERT_TRUE(WriteBundleConfig("out", SampleSpec()));
    ASSERT_TRUE(WriteBundleMounts("out", {}));
    EXPECT_EQ(ModeOf("out/config.json"), c.config);
    EXPECT_EQ(ModeOf("out/mount.sh"), c.script);
    // The kernel lets root run it as "./mount.sh".
    EXPECT_EQ(::access("out/mount.sh", X_OK), 0) << ErrnoText(errno);
  }
}

TEST_F(BundleWriterTest, MountScriptRunnableByItsOwnerWhateverTheUmask) {
  struct {
    mode_t umask;
    mode_t config;
    mode_t script;
  } cases[] = {{0177, 0600, 0700}, {0577, 0200, 0700}, {0777, 0, 0500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << c.umask);
    fs::remove_all("out");
    ScopedUmask mask(c.umask);
    ASSERT_TRUE(WriteBundleConfig("out", SampleSpec()));
    ASSERT_TRUE(WriteBundleMounts("out", {}));
    EXPECT_EQ(ModeOf("out/config.json"), c.config);
    EXPECT_EQ(ModeOf("out/mount.sh"), c.script);
  }
}

// What a directory tree holds, for telling whether anything in it changed:
// each entry's relative name, kind, mode and content (or link target).
std::string TreeListing(const std::string& root) {
  std::vector<std::string> lines;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st;
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    std::ostringstream line;
    line << fs::relative(e.path(), root).string() << ' ' << std::oct << st.st_mode << ' ';
    if (S_ISREG(st.st_mode)) line << ReadFile(e.path());
    if (S_ISLNK(st.st_mode)) line << fs::read_symlink(e.path()).string();
    lines.push_back(line.str());
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The names in dir, sorted.
std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The writer's steps, in the order it reports them.
constexpr const char* kWriterSteps[] = {"output directory", "rootfs",        "config.json text",
                                        "config.json",      "mount.sh text", "mount.sh"};

// Another user who may write the directory above the output directory swaps
// the output directory with a link to a directory of the host's, at one of
// the writer's steps or at each of them.  The bundle still lands whole in the
// directory first resolved, and the host's directory is left as it was.
class OutputDirectorySwapTest : public BundleWriterTest {
 protected:
  void SetUp() override {
    BundleWriterTest::SetUp();
    fs::create_directories("host/etc");
    std::ofstream("host/config.json") << "host's";
    std::ofstream("host/mount.sh") << "host's script";
    std::ofstream("host/etc/passwd") << "root:x:0:0::/root:/bin/sh\n";
    host_before_ = TreeListing("host");
  }

  // A fresh shared/out (holding what the test puts there) beside a link to
  // the host's directory.  Returns the inode of the output directory.
  static ino_t FreshOutputDirectory(const std::string& inside) {
    fs::remove_all("shared");
    fs::create_directories("shared/out/" + inside);
    EXPECT_EQ(::chmod("shared", 0777), 0);
    fs::create_directory_symlink("../host", "shared/decoy");
    struct stat st;
    EXPECT_EQ(::stat("shared/out", &st), 0);
    return st.st_ino;
  }

  // Swaps the names shared/out and shared/decoy.
  static void Swap() {
    ASSERT_EQ(::renameat2(AT_FDCWD, "shared/out", AT_FDCWD, "shared/decoy", RENAME_EXCHANGE), 0)
        << ErrnoText(errno);
  }

  // Which of shared/out and shared/decoy is now the directory of inode ino.
  static std::string NowNamed(ino_t ino) {
    for (const char* name : {"shared/out", "shared/decoy"}) {
      struct stat st;
      if (::lstat(name, &st) == 0 && S_ISDIR(st.st_mode) && st.st_ino == ino) return name;
    }
    return "nowhere";
  }

  // Writes both halves into shared/out, swapping it at the step swap_at (or
  // at "every step"), and checks where the bundle landed.
  void WriteBothHalvesSwappingAt(const std::string& swap_at) {
    const ino_t ino = FreshOutputDirectory("");
    std::ofstream("shared/out/config.json") << "old";
    std::vector<std::string> seen;
    BundleDir dir("shared/out", [&](std::string_view step) {
      seen.emplace_back(step);
      if (swap_at == "every step" || step == swap_at) Swap();
    });
    ASSERT_TRUE(WriteBundleConfig(dir, SampleSpec()));
    ASSERT_TRUE(WriteBundleMounts(dir, {{"bind", "/a", "", {}}}));
    EXPECT_EQ(seen, std::vector<std::string>(std::begin(kWriterSteps), std::end(kWriterSteps)));

    const std::string resolved = NowNamed(ino);
    ASSERT_NE(resolved, "nowhere");
    EXPECT_EQ(NamesIn(resolved), (std::vector<std::string>{"config.json", "mount.sh", "rootfs"}));
    EXPECT_EQ(ReadFile(resolved + "/config.json"), oci::MarshalSpec(SampleSpec(), 2).value());
    EXPECT_EQ(ReadFile(resolved + "/mount.sh"), "mount -t bind /a shared/out/rootfs -o \n");
    EXPECT_EQ(TreeListing("host"), host_before_);
  }

  std::string host_before_;
};

TEST_F(OutputDirectorySwapTest, BundleLandsWholeInTheDirectoryResolved) {
  std::vector<std::string> cases(std::begin(kWriterSteps), std::end(kWriterSteps));
  cases.push_back("every step");
  for (const std::string& swap_at : cases) {
    SCOPED_TRACE("swapped at " + swap_at);
    WriteBothHalvesSwappingAt(swap_at);
  }
}

// A step that fails after the output directory was swapped away still
// removes its fresh file, from the directory it was made in.
TEST_F(OutputDirectorySwapTest, FailureAfterASwapLeavesNoFreshFile) {
  struct {
    const char* blocker;  // a directory under the bundle file's name
    const char* swap_at;
    bool mounts;
    const char* want;
  } cases[] = {
      {"config.json", "config.json text", false, "rename shared/out/config.json: is a directory"},
      {"mount.sh", "mount.sh text", true, "rename shared/out/mount.sh: is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const ino_t ino = FreshOutputDirectory(std::string(c.blocker) + "/inside");
    BundleDir dir("shared/out", [&](std::string_view step) {
      if (step == c.swap_at) Swap();
    });
    Status s = c.mounts ? WriteBundleMounts(dir, {{"bind", "/a", "", {}}})
                        : WriteBundleConfig(dir, SampleSpec());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.want);
    std::vector<std::string> want = {c.blocker};
    if (!c.mounts) want.push_back("rootfs");
    EXPECT_EQ(NamesIn(NowNamed(ino)), want);
    EXPECT_EQ(TreeListing("host"), host_before_);
  }
}

}  // namespace
}  // namespace ferrobake

// Registered during static initialisation, so it is in place before any test runs. GoogleTest
// takes ownership of the environment, so the pointer must not be deleted here; it exists only to
// make the call happen.
static auto* const kPrivateMounts =
    ::testing::AddGlobalTestEnvironment(new ::ferrobake::testing::PrivateMountNamespace);
