#include "container/mount_linux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "container/mountinfo.h"
#include "daemon/os_error.h"
#include "testing/mount_test_support.h"
#include "testing/status_matchers.h"

namespace ferrobake {
namespace {

using ::ferrobake::testing::LongOverlayOptions;
using ::ferrobake::testing::ReadFile;
using ::ferrobake::testing::ScratchDir;
using ::ferrobake::testing::WriteFile;

using Options = std::vector<std::string>;

// Real mounts.  Each test builds its trees in a scratch directory and checks
// the kernel's view afterwards.
class RealMountTest : public ::testing::Test {
 protected:
  // Creates missing parents as well and accepts a directory that is already there, so tests can
  // pass nested paths in any order.
  std::string Dir(const std::string& rel) {
    std::string p = scratch_ / rel;
    std::filesystem::create_directories(p);
    return p;
  }
  // The framework builds a new fixture object for each test, so tests do not share this member.
  ScratchDir scratch_;
};

TEST_F(RealMountTest, ReadOnlyBindRefusesWrites) {
  std::string src = Dir("src");
  std::string target = Dir("target");
  WriteFile(src + "/file", "content");
  ASSERT_TRUE(MountOne({"bind", src, "", {"ro", "rbind"}}, target));
  EXPECT_EQ(ReadFile(target + "/file"), "content");
  int fd = open((target + "/new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  int err = errno;
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(err, EROFS);
  if (fd >= 0) close(fd);
  auto entry = Lookup(target);
  ASSERT_OK(entry);
  EXPECT_EQ(entry->mountpoint, target);
  EXPECT_TRUE(entry->options.starts_with("ro")) << entry->options;
  // The source itself stays writable.
  WriteFile(src + "/other", "x");
  EXPECT_TRUE(UnmountAll(target, 0));
  EXPECT_FALSE(ScratchDir::MountTableMentions(target));
}

TEST_F(RealMountTest, OverlayOfManyLowerDirectoriesIsCompacted) {
  const int kLayers = 70;
  std::vector<std::string> lowers;
  Options options = LongOverlayOptions(scratch_.path(), kLayers, &lowers);
  ASSERT_GT(options[1].size(), PageSize()) << "the test must exceed one page of data";
  for (int i = 0; i < kLayers; ++i) {
    Dir(lowers[i].substr(scratch_.path().size() + 1));
    // Every layer has a file of its own; "shadowed" exists in all of them and
    // the first lower directory is the top-most.
    WriteFile(lowers[i] + "/layer" + std::to_string(i), std::to_string(i));
    WriteFile(lowers[i] + "/shadowed", std::to_string(i));
  }
  Dir("upper");
  Dir("work");
  std::string target = Dir("merged");
  Mount m{"overlay", "overlay", "", options};

  auto plan = PlanMount(m, target);
  ASSERT_OK(plan);
  ASSERT_EQ(plan->size(), 1u);
  EXPECT_FALSE((*plan)[0].workdir.empty()) << "expected the call to run from the common directory";

  Status s = MountOne(m, target);
  ASSERT_OK(s);
  for (int i = 0; i < kLayers; ++i) {
    EXPECT_EQ(ReadFile(target + "/layer" + std::to_string(i)), std::to_string(i));
  }
  EXPECT_EQ(ReadFile(target + "/shadowed"), "0");
  // Writes land in the upper directory, the lower ones stay untouched.
  WriteFile(target + "/written", "new");
  EXPECT_EQ(ReadFile(scratch_ / "upper/written"), "new");
  EXPECT_FALSE(std::filesystem::exists(lowers[0] + "/written"));
  // The relative lower directories were resolved from the common directory,
  // not from this process's own working directory, which did not change.
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_NE(std::string(cwd), (*plan)[0].workdir);

  EXPECT_TRUE(UnmountAll(target, 0));
  EXPECT_FALSE(ScratchDir::MountTableMentions(target));
}

TEST_F(RealMountTest, FMountatResolvesFromTheDirectory) {
  std::string base = Dir("base");
  Dir("base/src");
  WriteFile(base + "/src/file", "via dirfd");
  std::string target = Dir("target");
  int dirfd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirfd, 0);

  // A relative source is looked up from dirfd.
  Status s = FMountat(dirfd, "src", target, "", MS_BIND, "");
  ASSERT_OK(s);
  EXPECT_EQ(ReadFile(target + "/file"), "via dirfd");
  EXPECT_TRUE(UnmountAll(target, 0));

  struct Case {
    const char* name;
    std::string source;
    std::string fstype;
    std::string target;
    int errnum;
    std::string text;
  } cases[] = {
      {"missing source", "missing", "", target, ENOENT,
       "failed to mount: no such file or directory"},
      {"unknown type", "none", "no-such-fs", target, ENODEV, "failed to mount: no such device"},
      {"NUL in the source", std::string("sr\0c", 4), "", target, EINVAL, "invalid argument"},
      {"NUL in the target", "src", "", target + std::string("\0x", 2), EINVAL, "invalid argument"},
  };
  for (const auto& c : cases) {
    Status failed =
        FMountat(dirfd, c.source, c.target, c.fstype, c.fstype.empty() ? MS_BIND : 0, "");
    ASSERT_FALSE(failed) << c.name;
    EXPECT_TRUE(failed.error().Is(ErrnoError(c.errnum))) << c.name << ": " << failed.error().text();
    EXPECT_EQ(failed.error().text(), c.text) << c.name;
  }
  close(dirfd);
  EXPECT_FALSE(ScratchDir::MountTableMentions(target));
}

TEST_F(RealMountTest, MountErrorsNameTheCall) {
  std::string target = Dir("target");
  struct Case {
    const char* name;
    Mount m;
    std::string text;
    int errnum;
  } cases[] = {
      {"unknown file-system type",
       {"no-such-fs", "src", "", {"ro", "size=1"}},
       "mount \"src\" on \"" + target + "\" type \"no-such-fs\" flags 0x1: no such device",
       ENODEV},
      {"missing bind source",
       {"bind", scratch_ / "missing", "", {"rbind"}},
       "mount \"" + (scratch_ / "missing") + "\" on \"" + target +
           "\" type \"bind\" flags 0x5000: no such file or directory",
       ENOENT},
  };
  for (const auto& c : cases) {
    Status s = MountOne(c.m, target);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().text(), c.text) << c.name;
    EXPECT_TRUE(s.error().Is(ErrnoError(c.errnum))) << c.name;
  }

  // An overlay mounted from its working directory reports through the child.
  std::vector<std::string> lowers;
  Mount overlay{"overlay", "overlay", "", LongOverlayOptions(scratch_.path(), 70, &lowers)};
  Status s = MountOne(overlay, target);  // the lower directories do not exist
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "failed to mountat: open " + scratch_.path() +
                                  "/snapshots-with-a-rather-long-directory-name/: no such file or "
                                  "directory");
  Dir("snapshots-with-a-rather-long-directory-name");
  s = MountOne(overlay, target);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "failed to mountat: failed to mount: no such file or directory");
  EXPECT_TRUE(s.error().Is(ErrnoError(ENOENT)));

  // The working directory must be a directory.
  WriteFile(scratch_ / "plain/x", "");
  std::filesystem::remove_all(scratch_ / "plain");
  WriteFile(scratch_ / "plain", "file");
  Mount on_file{"overlay",
                "overlay",
                "",
                {"lowerdir=" + (scratch_ / "plain/") + std::string(2000, 'a') + ":" +
                 (scratch_ / "plain/") + std::string(2000, 'b')}};
  s = MountOne(on_file, target);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "failed to mountat: open " + (scratch_ / "plain/") + ": not a directory");
  EXPECT_FALSE(ScratchDir::MountTableMentions(target));
}

TEST_F(RealMountTest, MountAllStacksInOrderAndUnmountAllRemovesEveryLayer) {
  std::string target = Dir("target");
  std::string a = Dir("a");
  std::string b = Dir("b");
  WriteFile(a + "/which", "a");
  WriteFile(b + "/which", "b");
  // The tmpfs hides the first bind and the second bind hides the tmpfs, so only the order of the
  // list decides which file is seen.
  ASSERT_TRUE(MountAll({{"bind", a, "", {"bind"}},
                        {"tmpfs", "tmpfs", "", {"size=1m", "nosuid"}},
                        {"bind", b, "", {"bind", "ro"}}},
                       target));
  EXPECT_EQ(ReadFile(target + "/which"), "b");  // the last record is on top
  auto entry = Lookup(target);
  ASSERT_TRUE(entry);

  // A failing record stops the list; the ones before it stay.
  Status s = MountAll(
      {{"tmpfs", "tmpfs", "", {}}, {"no-such-fs", "x", "", {}}, {"tmpfs", "tmpfs", "", {}}},
      target);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrnoError(ENODEV)));

  size_t layers = 0;
  auto table = ReadMountInfo();
  ASSERT_TRUE(table);
  for (const auto& m : *table) layers += m.mountpoint == target;
  // Three mounts come from the first list and one from the tmpfs ahead of the failing record. The
  // read-only remount changes an existing mount and adds no entry.
  EXPECT_EQ(layers, 4u);

  EXPECT_TRUE(UnmountAll(target, 0));
  EXPECT_FALSE(ScratchDir::MountTableMentions(target));
  // The bare target directory never held this file; both copies live in the bound directories.
  EXPECT_EQ(ReadFile(target + "/which"), "");
  // Nothing left to unmount, or nothing there at all: both fine.
  EXPECT_TRUE(UnmountAll(target, 0));
  EXPECT_TRUE(UnmountAll(scratch_ / "does/not/exist", 0));
  EXPECT_TRUE(UnmountAll("", 0));
}

// lstat fails here with ENOTDIR, not ENOENT, so UnmountAll goes on to the unmount call. That error
// is not EBUSY, so there is no retry and no waiting.
TEST_F(RealMountTest, UnmountAllReportsOtherErrorsAtOnce) {
  // A path through a file is neither missing nor a mount point.
  WriteFile(scratch_ / "file", "x");
  Status s = UnmountAll(scratch_ / "file/below", 0);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrnoError(ENOTDIR)));
  EXPECT_EQ(s.error().text(), "unmount " + (scratch_ / "file/below") + ": not a directory");
}

// FUSE types go through the helper programs found on PATH.  These tests put
// small stand-in helpers first on PATH: they record their arguments and
// either fail with output or make a real bind mount of their source.
class MountHelperTest : public RealMountTest {
 protected:
  void SetUp() override {
    bin_ = Dir("bin");
    const char* path = getenv("PATH");
    // The value is copied because setenv may invalidate the pointer that getenv returned. An unset
    // PATH is kept as an empty one.
    saved_path_ = path != nullptr ? path : "";
    // The old directories stay behind bin_, so the scripts can still find ordinary programs such
    // as mount. bin_ must be absolute, since relative PATH entries are not searched.
    setenv("PATH", (bin_ + ":" + saved_path_).c_str(), 1);
  }
  // Runs even when a test stops at a failed assertion, so a PATH changed inside a test is put back
  // as well.
  void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }
  // Returns void because ASSERT_EQ needs that. A second call with the same name replaces the
  // script, which the signal test relies on.
  void Helper(const std::string& name, const std::string& body) {
    std::string p = bin_ + "/" + name;
    WriteFile(p, "#!/bin/sh\n" + body);
    ASSERT_EQ(chmod(p.c_str(), 0755), 0);
  }
  std::string bin_;
  std::string saved_path_;
};

TEST_F(MountHelperTest, HelperMountsWithItsArguments) {
  std::string src = Dir("src");
  WriteFile(src + "/file", "from helper");
  std::string target = Dir("target");
  std::string log = scratch_ / "args";
  Helper("mount.fuse3", "printf '%s\\n' \"$@\" > " + log + "\nexec mount --bind \"$1\" \"$2\"\n");
  Status s = MountOne({"fuse3.sshfs", src, "", {"ro", "allow_other"}}, target);
  ASSERT_OK(s);
  EXPECT_EQ(ReadFile(log), src + "\n" + target + "\n-o\nro\n-o\nallow_other\n-t\nsshfs\n");
  EXPECT_EQ(ReadFile(target + "/file"), "from helper");
  EXPECT_TRUE(UnmountAll(target, 0));
  EXPECT_FALSE(ScratchDir::MountTableMentions(target));
}

TEST_F(MountHelperTest, FailingHelperReportsItsOutput) {
  std::string target = Dir("target");
  // Quotes and a line break in the output show how the error text escapes them. Both streams share
  // one pipe, so the lines keep the order in which they were written.
  Helper("mount.fuse", "echo \"cannot \\\"mount\\\" $1\"\necho 'to stderr' >&2\nexit 3\n");
  Status s = MountOne({"fuse.sshfs", "host:/dir", "", {"reconnect"}}, target);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "mount helper [mount.fuse [host:/dir " + target +
                " -o reconnect -t sshfs]] failed: \"cannot \\\"mount\\\" host:/dir\\nto "
                "stderr\\n\": exit status 3");

  // No target entry at all: the lookup before mounting fails first.
  Status relative = MountOne({"fuse.sshfs", "x", "", {}}, "relative/target");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().text(), "failed to find the mount info for \"relative/target\"");
}

// A helper killed by a signal says which, in the words used for every child
// this tool runs.
TEST_F(MountHelperTest, HelperKilledBySignalSaysWhich) {
  struct Case {
    const char* signal;
    const char* cause;
  } cases[] = {
      {"KILL", "signal: killed"},
      {"TERM", "signal: terminated"},
  };
  for (const Case& c : cases) {
    std::string target = Dir(std::string("target-") + c.signal);
    // "$$" is the process ID of the shell that runs the script, so it kills itself. The echo comes
    // first to show that earlier output is still reported.
    Helper("mount.fuse", std::string("echo dying\nkill -") + c.signal + " $$\n");
    Status s = MountOne({"fuse.sshfs", "host:/dir", "", {}}, target);
    ASSERT_FALSE(s) << c.signal;
    EXPECT_EQ(s.error().text(), "mount helper [mount.fuse [host:/dir " + target +
                                    " -t sshfs]] failed: \"dying\\n\": " + c.cause);
  }
}

// The tool blocks SIGINT and SIGTERM in all its threads; a helper (and the
// FUSE server it may leave behind) must not inherit that mask, or it could
// never be stopped by them.  The stand-in is Python, which keeps the mask it
// was given (a shell would clear it).
TEST_F(MountHelperTest, HelperStartsWithNoSignalBlocked) {
  std::string target = Dir("target");
  std::string log = scratch_ / "sigblk";
  std::string script = bin_ + "/mount.fuse3";
  WriteFile(script,
            "#!/usr/bin/python3\n"
            "lines = open('/proc/self/status').read().splitlines()\n"
            "open('" +
                log + "', 'w').write([l for l in lines if l.startswith('SigBlk:')][0])\n");
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  Status s = MountOne({"fuse3.sshfs", "host:/dir", "", {}}, target);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_OK(s);
  EXPECT_EQ(ReadFile(log), "SigBlk:\t0000000000000000");
}

// The tool runs as root: a helper in a relative PATH directory (here the
// current directory) must never run, even when it is the only one.
TEST_F(MountHelperTest, RelativePathEntriesAreNotSearched) {
  std::string target = Dir("target");
  std::string marker = scratch_ / "ran";
  Helper("mount.fuse3", "touch " + marker + "\n");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // From here "." names the directory that holds the script, so a search of relative entries would
  // find it.
  ASSERT_EQ(chdir(bin_.c_str()), 0);
  setenv("PATH", ".", 1);
  Status s = MountOne({"fuse3.sshfs", "host:/dir", "", {}}, target);
  // Goes back before the result is checked, so a failure does not leave later tests in bin_.
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_FALSE(s);
  // The quoted output is empty because no program was started.
  EXPECT_EQ(s.error().text(), "mount helper [mount.fuse3 [host:/dir " + target +
                                  " -t sshfs]] failed: \"\": exec mount.fuse3: executable file "
                                  "not found in $PATH");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace ferrobake

// A static initializer registers the environment before main runs the tests, so no main of its own
// is needed. The framework takes ownership of the object, which must not be deleted here.
static auto* const kPrivateMounts =
    ::testing::AddGlobalTestEnvironment(new ::ferrobake::testing::PrivateMountNamespace);
