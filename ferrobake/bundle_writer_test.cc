#include "ferrobake/bundle_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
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

#include "container/mount_test_support.h"
#include "daemon/os_error.h"

extern char** environ;

namespace ferrobake {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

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
    char tmpl[] = "/tmp/ferrobake-bundle-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
  }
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

  std::string dir_;
  fs::path old_cwd_;
};

TEST_F(BundleWriterTest, RootfsPathTable) {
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
    EXPECT_EQ(p.config, base + "config.json") << c.output_dir;
    EXPECT_EQ(p.mount_script, base + "mount.sh") << c.output_dir;
  }
}

TEST_F(BundleWriterTest, WritesIntoRelativeDirectoriesAndTargetsCleanPaths) {
  // Every row of the path table that stays inside the test directory ("/"
  // would write to the machine's root).
  fs::create_directories("sub");
  fs::current_path("sub");
  const Mount m{"overlay", "overlay", "", {"ro"}};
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
  EXPECT_FALSE(fs::exists(dir_ + "/sub/a/b"));
  // The empty output directory is the working directory.
  EXPECT_TRUE(fs::is_directory(dir_ + "/sub/rootfs"));
  EXPECT_TRUE(fs::is_regular_file(dir_ + "/sub/config.json"));
  EXPECT_EQ(ReadFile(dir_ + "/sub/mount.sh"), "mount -t overlay overlay rootfs -o ro\n");
}

TEST_F(BundleWriterTest, ConfigIsIndentedJsonWithoutFinalNewline) {
  ASSERT_TRUE(WriteBundleConfig("out", SampleSpec()));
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
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST_F(BundleWriterTest, PermissionBitsOfNewFiles) {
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
    mode_t after;
  } cases[] = {
      {"another user's, writable by all", kOther, 0777, 0755},
      {"another user's, group-writable", kOther, 0670, 0650},
      {"own, writable by others", 0, 0666, 0644},
      {"own, private", 0, 0600, 0600},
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
    for (const char* f : {"shared/config.json", "shared/mount.sh"}) {
      struct stat st;
      ASSERT_EQ(::stat(f, &st), 0);
      EXPECT_EQ(st.st_uid, ::geteuid()) << f;
      EXPECT_EQ(st.st_mode & 07777, c.after) << f;
    }
    EXPECT_EQ(ReadFile("shared/mount.sh"), "mount -t overlay overlay shared/rootfs -o \n");
  }
}

TEST_F(BundleWriterTest, UmaskApplies) {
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
    std::ofstream("out/config.json") << std::string(10000, 'x');
    std::ofstream("out/mount.sh") << "mount -t old old old -o old\nmount -t old2 x y -o z\n";
  }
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
  ASSERT_TRUE(WriteBundleConfig("o/", SampleSpec()));
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteBundleMounts("o/", c.mounts)) << c.name;
    EXPECT_EQ(ReadFile("o/mount.sh"), c.want) << c.name;
  }
}

// mount takes a word that starts with "-" for an option, so a relative
// output directory such as "-out" is named from the current directory.
TEST_F(BundleWriterTest, OutputDirectoryStartingWithADashIsNoOption) {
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
    const BundlePaths p = BundlePathsFor(c.out);
    EXPECT_EQ(ReadFile(p.mount_script),
              std::string("mount -t overlay overlay ") + c.target + " -o ro\n");
  }
}

TEST(ShellQuoteTest, Table) {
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
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  const std::string body =
      "mount() { for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; printf -- '--\\n'; }; . \"$1\"";
  const char* argv[] = {"sh", "-c", body.c_str(), "sh", script.c_str(), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return "spawn failed";
  }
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
    EXPECT_EQ(s.error().text(),
              "write o/mount.sh: mount " + Quote(m.type) + " of " + Quote(m.source) +
                  " holds a NUL byte");
    EXPECT_EQ(ReadFile("o/mount.sh"), "mount -t bind /kept o/rootfs -o \n");
  }
}

// Mounts a tmpfs of one page on dir and fills it, so the next write fails.
void MountFullFileSystem(const std::string& dir) {
  fs::create_directories(dir);
  ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4k"), 0) << ErrnoText(errno);
  int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::string block(4096, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);
}

TEST_F(BundleWriterTest, FileErrors) {
  { std::ofstream("file") << "x"; }
  fs::create_directories("rootfs_is_file");
  { std::ofstream("rootfs_is_file/rootfs") << "x"; }
  fs::create_directories("rootfs_is_link/elsewhere");
  fs::create_directory_symlink("elsewhere", "rootfs_is_link/rootfs");
  fs::create_directories("config_is_dir/config.json");
  fs::create_directories("script_is_dir/mount.sh");
  MountFullFileSystem(dir_ + "/full");

  struct {
    const char* name;
    const char* output_dir;
    bool mounts;  // run the second half instead of the first
    const char* want;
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
  EXPECT_TRUE(WriteBundleMounts("missing", {}).error().Is(ErrNotFound));
  // A failed write leaves no half-written file behind, nor the fresh one.
  const std::pair<const char*, std::vector<std::string>> left[] = {
      {"full", {"filler", "rootfs"}},
      {"config_is_dir", {"config.json", "rootfs"}},
      {"script_is_dir", {"mount.sh"}},
  };
  for (const auto& [dir, want] : left) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, want) << dir;
  }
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
  fs::create_symlink(dir_ + "/victim", "out/config.json");
  fs::create_hard_link("victim2", "out/mount.sh");

  ASSERT_TRUE(WriteBundleConfig("out", SampleSpec()));
  ASSERT_TRUE(WriteBundleMounts("out", {{"bind", "/a", "", {}}}));

  EXPECT_EQ(ReadFile("victim"), "precious");
  EXPECT_EQ(ReadFile("victim2"), "precious too");
  EXPECT_FALSE(fs::is_symlink("out/config.json"));
  EXPECT_EQ(ReadFile("out/config.json"), oci::MarshalSpec(SampleSpec(), 2).value());
  EXPECT_EQ(ReadFile("out/mount.sh"), "mount -t bind /a out/rootfs -o \n");
  EXPECT_EQ(fs::hard_link_count("out/mount.sh"), 1u);
}

TEST_F(BundleWriterTest, SerialisationErrorComesFirstAndUnchanged) {
  oci::Spec spec = SampleSpec();
  spec.windows.emplace().credential_spec = std::nan("");
  const auto want = oci::MarshalSpec(spec, 2);
  ASSERT_FALSE(want);
  Status s = WriteBundleConfig("out", spec);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), want.error().text());
  EXPECT_EQ(s.error().text(), "json: unsupported value: NaN");
  // Nothing was made before the text existed.
  EXPECT_FALSE(fs::exists("out"));
}

TEST_F(BundleWriterTest, MkdirAllAcceptsDirectoriesAndLinksToThem) {
  fs::create_directories("real");
  fs::create_directory_symlink("real", "link");
  EXPECT_TRUE(MkdirAll("link", 0700));
  EXPECT_TRUE(MkdirAll("link/inner/", 0700));
  EXPECT_TRUE(fs::is_directory("real/inner"));
  EXPECT_TRUE(MkdirAll(dir_ + "//abs///path", 0700));
  EXPECT_TRUE(fs::is_directory(dir_ + "/abs/path"));
}

}  // namespace
}  // namespace ferrobake

static auto* const kPrivateMounts =
    ::testing::AddGlobalTestEnvironment(new ::ferrobake::testing::PrivateMountNamespace);
