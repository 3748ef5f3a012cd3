/*
 * Exercises WithTempMount and WithTempMountIn against the running kernel, so the process must be
 * allowed to mount, chown and make device nodes. The fixture builds an overlay record from scratch
 * directories; a typical test runs a callback on the mounted view, keeps the directory's name,
 * then looks for leftovers in the file system and the mount table. Removal failures reach the
 * caller only through the logger, so tests that care install a log sink. The default location is
 * fixed at process start and is therefore tested by re-executing this binary, whose copy reports
 * on standard output from a global test environment and exits.
 */
#include "container/temp_mount.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "container/mount_linux.h"
#include "daemon/logger.h"
#include "daemon/os_error.h"
#include "testing/mount_test_support.h"
#include "testing/status_matchers.h"

namespace ferrobake {
namespace {

using ::ferrobake::testing::HasOption;
using ::ferrobake::testing::KernelMountOptions;
using ::ferrobake::testing::ReadFile;
using ::ferrobake::testing::ScratchDir;
using ::ferrobake::testing::WriteFile;

// Set in the environment of a re-executed copy of this test binary that
// reports its temporary location (see ChildReport).
constexpr const char* kChildVar = "FERROBAKE_TEMP_MOUNT_CHILD";

const std::regex& TempDirPattern() {
  static const std::regex re(".*/containerd-mount[0-9]{9}");
  return re;
}

// Collects structured log entries for the length of a test.
class LogCapture {
 public:
  LogCapture() {
    // The sink holds a pointer to this object, so a capture must stay where it was made until its
    // destructor takes the sink out.
    SetLogSink([this](const std::string& entry) { entries_.push_back(entry); });
  }
  // The destructor body runs before entries_ is destroyed, so the sink is replaced while the
  // vector it appends to still exists.
  ~LogCapture() { SetLogSink(nullptr); }
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
};

class TempMountTest : public ::testing::Test {
 protected:
  // An overlay of two lower directories with an upper and a work directory.
  void SetUp() override {
    // Both lower directories have a passwd but only the second has a group. With lower1 first in
    // lowerdir, and so on top, a correct merge reads "top" for passwd and still shows the group
    // from beneath.
    WriteFile(scratch_ / "lower1/etc/passwd", "top:x:1:1\n");
    WriteFile(scratch_ / "lower2/etc/passwd", "bottom:x:2:2\n");
    WriteFile(scratch_ / "lower2/etc/group", "g:x:3:\n");
    // Overlayfs needs the upper and work directories to exist beforehand and to share a file
    // system, so both are made under the one scratch directory.
    std::filesystem::create_directories(scratch_ / "upper");
    std::filesystem::create_directories(scratch_ / "work");
    overlay_ = {"overlay",
                "overlay",
                "",
                {"index=off", "workdir=" + (scratch_ / "work"), "upperdir=" + (scratch_ / "upper"),
                 "lowerdir=" + (scratch_ / "lower1") + ":" + (scratch_ / "lower2")}};
  }
  // The directory is gone and nothing of it is left in the mount table.
  void ExpectCleanedUp(const std::string& dir) {
    // An empty name means the callback never stored one. The existence check below would pass on
    // it, so this line keeps a callback that did not run from counting as a clean-up.
    EXPECT_FALSE(dir.empty());
    EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
    EXPECT_FALSE(ScratchDir::MountTableMentions(dir)) << dir;
  }
  ScratchDir scratch_;
  Mount overlay_;
};

TEST_F(TempMountTest, CallbackSeesTheMergedTree) {
  std::string seen;
  Status s = WithTempMount(Context::Background(), {overlay_}, [&](const std::string& root) {
    seen = root;
    EXPECT_TRUE(std::regex_match(root, TempDirPattern())) << root;
    // Cutting at the last slash leaves the parent, which must be the location exactly as
    // TempMountLocation spells it.
    EXPECT_EQ(root.substr(0, root.rfind('/')), TempMountLocation());
    EXPECT_EQ(ReadFile(root + "/etc/passwd"), "top:x:1:1\n");
    EXPECT_EQ(ReadFile(root + "/etc/group"), "g:x:3:\n");
    // Shows that the mount table lookup does find this directory while it is mounted, which gives
    // weight to the negative answer ExpectCleanedUp wants later.
    EXPECT_TRUE(ScratchDir::MountTableMentions(root));
    return Ok();
  });
  ASSERT_OK(s);
  ExpectCleanedUp(seen);
}

TEST_F(TempMountTest, DirectoryIsPrivateToItsOwner) {
  std::string seen;
  // With no umask in force, the 0700 seen below can only come from the mode given to mkdirat. A
  // usual umask of 022 would hide group and other write bits asked for by mistake.
  mode_t old = umask(0);
  // No records are passed, so the callback examines the directory just made and not the root of a
  // file system mounted over it.
  Status s = WithTempMount(Context::Background(), {}, [&](const std::string& root) {
    seen = root;
    struct stat st;
    EXPECT_EQ(lstat(root.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    return Ok();
  });
  // The umask belongs to the whole process, so it is put back before ASSERT_OK, which may leave
  // the test early.
  umask(old);
  ASSERT_OK(s);
  ExpectCleanedUp(seen);
}

TEST_F(TempMountTest, CallbackFailureIsWrappedAndCleanedUp) {
  std::string seen;
  Status s = WithTempMount(Context::Background(), {overlay_}, [&](const std::string& root) {
    seen = root;
    return Status(Fail(Error::OfKind(ErrNotFound, "no passwd here")));
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "mount callback failed on " + seen + ": no passwd here");
  EXPECT_TRUE(s.error().Is(ErrNotFound)) << "the callback's kind must survive the wrapping";
  ExpectCleanedUp(seen);
}

TEST_F(TempMountTest, SecondRecordFailsFirstIsUndone) {
  bool called = false;
  LogCapture log;
  // The overlay mounts and is recorded for unmounting; the unknown type then fails and ends the
  // loop. Since it has no helper, it is not recorded, and one layer is left to undo.
  Status s = WithTempMount(Context::Background(), {overlay_, {"no-such-fs", "x", "", {}}},
                           [&](const std::string&) {
                             called = true;
                             return Ok();
                           });
  ASSERT_FALSE(s);
  EXPECT_FALSE(called);
  std::smatch m;
  std::string text = s.error().text();
  // The callback does not run here, so the error text is the only source of the directory's name.
  // The \S+ group cannot cross a space, so it stops at the first ": ".
  ASSERT_TRUE(std::regex_match(text, m, std::regex("failed to mount (\\S+): (.*)"))) << text;
  std::string dir = m[1];
  EXPECT_TRUE(std::regex_match(dir, TempDirPattern())) << dir;
  EXPECT_EQ(m[2].str(),
            "mount \"x\" on \"" + dir + "\" type \"no-such-fs\" flags 0x0: no such device");
  EXPECT_TRUE(s.error().Is(ErrnoError(ENODEV)));
  ExpectCleanedUp(dir);
  // A failed removal would be logged but would not change the returned error, so silence here
  // shows that the directory went at the first attempt.
  EXPECT_TRUE(log.entries().empty());
}

// A file held open inside the mount keeps it busy: the unmount gives up after
// its retries, the directory stays (still mounted, never emptied) and its
// failed removal is logged.
TEST_F(TempMountTest, BusyMountIsLeftInPlaceAndLogged) {
  struct Case {
    const char* name;
    bool callback_fails;
  } cases[] = {{"callback succeeds", false}, {"callback fails too", true}};
  for (const auto& c : cases) {
    // Made anew for each case, so the count of one entry further down covers this case alone.
    LogCapture log;
    std::string seen;
    // Declared outside the callback because the descriptor has to stay open after it returns,
    // through the whole unmount.
    int held = -1;
    auto started = std::chrono::steady_clock::now();
    Status s = WithTempMount(Context::Background(), {overlay_}, [&](const std::string& root) {
      seen = root;
      held = open((root + "/etc/passwd").c_str(), O_RDONLY | O_CLOEXEC);
      EXPECT_GE(held, 0);
      // All returns of a lambda must deduce one type, so the failure is converted to Status to
      // agree with Ok().
      if (c.callback_fails) return Status(Fail(Error("lookup failed")));
      return Ok();
    });
    // Fifty tries have 49 gaps of 50 ms, 2450 ms in all, so the lower bound of 2400 ms checked
    // below leaves a little slack. The steady clock keeps clock adjustments out of the
    // measurement.
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(s) << c.name;
    std::string unmount_text = "failed to unmount " + seen + ": failed to unmount target " + seen +
                               ": device or resource busy";
    // When both steps fail, the unmount text is put in front but the callback's error stays the
    // cause. That is why EBUSY is checked as a kind only in the other branch, where the unmount
    // error stands alone.
    if (c.callback_fails) {
      EXPECT_EQ(s.error().text(),
                unmount_text + ": mount callback failed on " + seen + ": lookup failed");
    } else {
      EXPECT_EQ(s.error().text(), unmount_text);
      EXPECT_TRUE(s.error().Is(ErrnoError(EBUSY)));
    }
    // Fifty tries fifty milliseconds apart.
    EXPECT_GE(elapsed, std::chrono::milliseconds(2400)) << c.name;
    // Still there, still mounted, its files untouched.
    EXPECT_TRUE(std::filesystem::exists(seen + "/etc/passwd")) << c.name;
    ASSERT_EQ(log.entries().size(), 1u) << c.name;
    const std::string& entry = log.entries()[0];
    EXPECT_NE(entry.find(" level=error msg=\"failed to remove mount temp dir\" dir=" + seen +
                         " error=\"remove " + seen + ": device or resource busy\"\n"),
              std::string::npos)
        << entry;

    // The order matters: the open file is what keeps the mount busy, and rmdir fails on a
    // directory that is still a mount point.
    close(held);
    EXPECT_TRUE(UnmountAll(seen, 0)) << c.name;
    EXPECT_EQ(rmdir(seen.c_str()), 0) << c.name;
    ExpectCleanedUp(seen);
  }
}

// The image's files are read by root: device nodes, set-id bits and programs
// in them must have no effect through the view, read-only or not.
TEST_F(TempMountTest, ViewHonoursNoDeviceSetIdOrProgram) {
  const std::string lower = scratch_ / "hostile";
  WriteFile(lower + "/bin/tool", "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(chmod((lower + "/bin/tool").c_str(), 04755), 0);
  // /dev/null's numbers: an open that reached a driver would succeed.
  std::filesystem::create_directories(lower + "/etc");
  // The node takes the place of the passwd file and has mode 0644, so a refusal to open it cannot
  // be blamed on its permission bits.
  ASSERT_EQ(mknod((lower + "/etc/passwd").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0)
      << strerror(errno);
  struct Case {
    const char* name;
    Mount m;
    bool read_only;
  } cases[] = {
      {"overlay",
       {"overlay",
        "overlay",
        "",
        {"index=off", "workdir=" + (scratch_ / "work"), "upperdir=" + (scratch_ / "upper"),
         "lowerdir=" + lower + ":" + (scratch_ / "lower2")}},
       false},
      {"read-only overlay",
       {"overlay", "overlay", "", {"lowerdir=" + lower + ":" + (scratch_ / "lower2"), "ro"}},
       true},
      {"bind", {"bind", lower, "", {"rbind"}}, false},
      {"bind that asks for devices, set-id and programs",
       {"bind", lower, "", {"rbind", "dev", "suid", "exec"}},
       false},
  };
  // The view's attributes are handed to the mount separately from the record's options, so the
  // last case, which asks for dev, suid and exec, must give the same result as the others.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen;
    Status s = WithTempMount(Context::Background(), {c.m}, [&](const std::string& root) {
      seen = root;
      std::vector<std::string> options = KernelMountOptions(root);
      // Exactly one mount is expected, which also keeps the loop below from passing on an empty
      // list.
      EXPECT_EQ(options.size(), 1u);
      for (const std::string& o : options) {
        for (const char* want : {"nodev", "nosuid", "noexec"}) {
          EXPECT_TRUE(HasOption(o, want)) << o;
        }
        // Compared in both directions: a record that asks for "ro" gets it, and one that does not
        // must not have it added along with the three attributes.
        EXPECT_EQ(HasOption(o, "ro"), c.read_only) << o;
      }
      // Should the driver be reached after all, O_NONBLOCK keeps the open from waiting and
      // O_NOCTTY keeps a terminal from becoming the controlling one.
      int fd = open((root + "/etc/passwd").c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      EXPECT_EQ(fd < 0 ? errno : 0, EACCES) << "the device's driver was reached";
      if (fd >= 0) close(fd);
      // Root passes an X_OK check as soon as one execute bit is set, and mode 04755 has three, so
      // the refusal has to come from noexec.
      EXPECT_NE(access((root + "/bin/tool").c_str(), X_OK), 0);
      return Ok();
    });
    ASSERT_OK(s);
    ExpectCleanedUp(seen);
  }
}

// The temporary directory is moved aside once made and its name replaced by
// a link; during the callback the link is aimed at a directory with a mount
// of its own.  The records still land on the directory made, and only they
// are taken off: nothing is mounted through the link, nothing unmounted.
TEST_F(TempMountTest, DirectoryRenamedAndLinkedStillReceivesTheMounts) {
  // An overlay of many layers: options far beyond a page.
  std::string many = "lowerdir=";
  // Layer 0 heads the lowerdir list and is therefore on top, so the merged passwd must read
  // "layer0". A list cut short or reordered at the front would show up there.
  for (int i = 0; i < 60; ++i) {
    std::string dir =
        scratch_ / ("snapshots-with-a-rather-long-directory-name/" + std::to_string(i) + "/fs");
    WriteFile(dir + "/etc/passwd", "layer" + std::to_string(i) + "\n");
    many += (i > 0 ? ":" : "") + dir;
  }
  const std::string location = scratch_ / "location";
  std::filesystem::create_directories(location);
  struct Case {
    const char* name;
    Mount m;
    std::string passwd;
  } cases[] = {
      {"overlay of two layers", overlay_, "top:x:1:1\n"},
      {"overlay of 60 layers", {"overlay", "overlay", "", {"index=off", many, "ro"}}, "layer0\n"},
      {"read-only bind", {"bind", scratch_ / "lower2", "", {"rbind", "ro"}}, "bottom:x:2:2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The real directory is moved to "aside"; its old name first links to "decoy", which would
    // catch a mount made by name, and later to "victim", which would lose its own mount to an
    // unmount made by name.
    const std::string aside = scratch_ / "aside";
    const std::string decoy = scratch_ / "decoy";
    const std::string victim = scratch_ / "victim";
    std::filesystem::create_directories(decoy);
    std::filesystem::create_directories(victim);
    ASSERT_EQ(mount("tmpfs", victim.c_str(), "tmpfs", 0, nullptr), 0) << strerror(errno);
    LogCapture log;
    std::string made;
    // Runs when the directory is already held by descriptor but nothing is mounted yet. The ASSERT
    // macros return only from this lambda, so a failed swap does not stop the mounting.
    TempMountOptions options{.location = location, .after_made = [&](const std::string& dir) {
                               made = dir;
                               ASSERT_EQ(rename(dir.c_str(), aside.c_str()), 0);
                               ASSERT_EQ(symlink(decoy.c_str(), dir.c_str()), 0);
                             }};
    Status s = WithTempMountIn(options, Context::Background(), {c.m}, [&](const std::string& root) {
      EXPECT_EQ(root, made);
      EXPECT_EQ(KernelMountOptions(aside).size(), 1u);
      EXPECT_TRUE(KernelMountOptions(decoy).empty()) << "mounted through the link";
      EXPECT_EQ(ReadFile(aside + "/etc/passwd"), c.passwd);
      // unlink refuses directories, so its success also confirms that the name is still the link.
      // Aiming it at "victim" now puts the trap in place just before the unmount starts.
      EXPECT_EQ(unlink(root.c_str()), 0);
      EXPECT_EQ(symlink(victim.c_str(), root.c_str()), 0);
      return Ok();
    });
    // The result is a success although the made name could not be removed: that failure is logged
    // and leaves the status alone.
    ASSERT_OK(s);
    EXPECT_TRUE(KernelMountOptions(aside).empty()) << "the records were left mounted";
    EXPECT_EQ(KernelMountOptions(victim).size(), 1u) << "an unrelated mount was taken off";
    EXPECT_TRUE(KernelMountOptions(decoy).empty());
    // The link is not removed in the directory's stead, and that is said.
    struct stat st;
    // lstat looks at the link itself. Removal asks for a directory (AT_REMOVEDIR), which fails on
    // a link, so the link is still there.
    EXPECT_EQ(lstat(made.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_NE(log.entries()[0].find("failed to remove mount temp dir"), std::string::npos);

    // Restores the start state for the next case. A tmpfs left here would be covered by the next
    // one, and the count of one mount on "victim" would become two.
    EXPECT_EQ(umount2(victim.c_str(), 0), 0);
    EXPECT_EQ(unlink(made.c_str()), 0);
    EXPECT_EQ(rmdir(aside.c_str()), 0);
  }
}

// A FUSE record is mounted by its helper program, which takes only the
// directory's name, stacked with the others; all come off again.  The
// stand-in helper first on PATH binds its source.
TEST_F(TempMountTest, FuseRecordGoesThroughItsHelper) {
  const std::string bin = scratch_ / "bin";
  WriteFile(bin + "/mount.fuse3", "#!/bin/sh\nexec mount --bind \"$1\" \"$2\"\n");
  ASSERT_EQ(chmod((bin + "/mount.fuse3").c_str(), 0755), 0);
  WriteFile(scratch_ / "remote/etc/passwd", "remote:x:5:5\n");
  // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
  const std::string saved_path = getenv("PATH") != nullptr ? getenv("PATH") : "";
  setenv("PATH", (bin + ":" + saved_path).c_str(), 1);
  std::string seen;
  Status s = WithTempMount(Context::Background(),
                           {overlay_, {"fuse3.sshfs", scratch_ / "remote", "", {"ro"}}},
                           [&](const std::string& root) {
                             seen = root;
                             // The helper's bind was stacked last and hides the overlay's passwd.
                             // The count of two below shows that the overlay is still underneath.
                             EXPECT_EQ(ReadFile(root + "/etc/passwd"), "remote:x:5:5\n");
                             EXPECT_EQ(KernelMountOptions(root).size(), 2u);
                             return Ok();
                           });
  // Restored before ASSERT_OK, which may return and leave the changed PATH to later tests.
  setenv("PATH", saved_path.c_str(), 1);
  ASSERT_OK(s);
  ExpectCleanedUp(seen);
}

// A location where someone other than root could rename the directory made
// is refused before anything is made in it; one only root can change is used,
// a link the user gave to one included.
TEST_F(TempMountTest, LocationOthersCanChangeIsRefused) {
  // The %s and %m marks are replaced by hand in the loop below; these strings are not passed to
  // printf.
  const std::string others =
      "unsafe temporary location %s: owned by uid 1000, not by root; set "
      "TMPDIR or XDG_RUNTIME_DIR to another";
  const std::string writable =
      "unsafe temporary location %s: writable by group or others without the sticky bit (mode "
      "%m); set TMPDIR or XDG_RUNTIME_DIR to another";
  struct Case {
    const char* name;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool through_link;
    std::string want;  // "" when used; %s stands for the location, %m for the mode
  } cases[] = {
      {"root's, private", 0, 0, 0700, false, ""},
      {"root's, readable by all", 0, 0, 0755, false, ""},
      {"root's, sticky and writable by all", 0, 0, 01777, false, ""},
      {"a link to root's", 0, 0, 0755, true, ""},
      {"another user's", 1000, 1000, 0700, false, others},
      {"another user's, sticky", 1000, 1000, 01777, false, others},
      {"a link to another user's", 1000, 1000, 0700, true, others},
      {"root's, writable by all", 0, 0, 0777, false, writable},
      {"root's, writable by its group", 0, 1000, 0770, false, writable},
      {"root's, writable by others", 0, 0, 0703, false, writable},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = scratch_ / ("location" + std::to_string(++n));
    std::filesystem::create_directories(dir);
    ASSERT_EQ(chown(dir.c_str(), c.uid, c.gid), 0);
    // Set explicitly because directory creation is subject to the umask: under 022 a wanted 0777
    // would come out as 0755 and the case would be accepted.
    ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
    std::string location = dir;
    // The location is opened following links, so the owner and mode checked are those of the
    // target, while paths and messages keep the link's name as given.
    if (c.through_link) {
      location = dir + "-link";
      ASSERT_EQ(symlink(dir.c_str(), location.c_str()), 0);
    }
    bool called = false;
    Status s = WithTempMountIn({.location = location}, Context::Background(), {overlay_},
                               [&](const std::string& root) {
                                 called = true;
                                 EXPECT_EQ(root.substr(0, root.rfind('/')), location);
                                 EXPECT_EQ(ReadFile(root + "/etc/passwd"), "top:x:1:1\n");
                                 return Ok();
                               });
    if (c.want.empty()) {
      EXPECT_OK(s);
      EXPECT_TRUE(called);
    } else {
      std::string want = c.want;
      want.replace(want.find("%s"), 2, location);
      // Only the "writable" text holds %m. Padding to four octal digits, as in "0703", matches how
      // the refusal prints the mode.
      if (size_t m = want.find("%m"); m != std::string::npos) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
        want.replace(m, 2, mode);
      }
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), "failed to create temp dir: " + want);
      EXPECT_TRUE(s.error().Is(ErrFailedPrecondition));
      EXPECT_FALSE(called);
    }
    // Holds for both outcomes: a refused location was not touched, and an accepted one had its
    // directory removed again.
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << "left in " << dir;
  }
}

TEST(TempMountLocationFromTest, Table) {
  struct Case {
    const char* xdg;
    const char* tmpdir;
    const char* want;
  } cases[] = {
      {"/run/user/1000", "/var/tmp", "/run/user/1000"},
      {"/run/user/1000", nullptr, "/run/user/1000"},
      {"", "/var/tmp", "/var/tmp"},
      {nullptr, "/var/tmp", "/var/tmp"},
      {"", "", "/tmp"},
      {nullptr, nullptr, "/tmp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TempMountLocationFrom(c.xdg, c.tmpdir), c.want)
        << (c.xdg ? c.xdg : "(unset)") << " " << (c.tmpdir ? c.tmpdir : "(unset)");
  }
}

// The location is read from the environment when the process starts, so these
// cases run a fresh copy of this binary with the environment of each case.
// The copy reports through ChildReport below.
struct ChildResult {
  std::string location;
  std::string dir;
  std::string error;
};

// Runs this binary again with the given variables, where null unsets one and "" sets it to empty,
// and parses the three lines the copy prints. The variables are changed only after the fork, so
// the parent's environment stays as it was.
ChildResult RunChild(const char* xdg, const char* tmpdir) {
  int out[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // Both pipe ends close on exec, but the duplicate made on descriptor 1 does not inherit that
    // flag, so it alone carries the copy's output.
    dup2(out[1], 1);
    if (xdg)
      setenv("XDG_RUNTIME_DIR", xdg, 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
    if (tmpdir)
      setenv("TMPDIR", tmpdir, 1);
    else
      unsetenv("TMPDIR");
    setenv(kChildVar, "1", 1);
    // The filter names a test that exists because googletest sets up global environments only when
    // there is a test to run. Renaming that test means changing this string too.
    execl("/proc/self/exe", "temp_mount_test", "--gtest_filter=TempMountLocationFromTest.Table",
          nullptr);
    // Reached only if execl fails. The nonzero status then fails the exit check in the parent, and
    // _exit avoids flushing stdio buffers inherited from it.
    _exit(127);
  }
  // While the parent still held a write end, the read loop below would never see end of file.
  close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  // Waits only after the pipe is drained, so the child cannot be stuck writing to a full pipe
  // while the parent waits for it.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  ChildResult r;
  std::smatch m;
  // The dot does not match a newline, so each capture ends with its own line; an empty "error="
  // line yields an empty string, meaning success.
  if (std::regex_search(text, m, std::regex("location=(.*)\n"))) r.location = m[1];
  if (std::regex_search(text, m, std::regex("dir=(.*)\n"))) r.dir = m[1];
  if (std::regex_search(text, m, std::regex("error=(.*)\n"))) r.error = m[1];
  return r;
}

TEST(TempMountLocationTest, ChosenFromTheEnvironmentAtStart) {
  ScratchDir scratch;
  std::string xdg = scratch / "xdg";
  std::filesystem::create_directories(xdg);
  struct Case {
    const char* xdg;
    const char* tmpdir;
    std::string want;
  } cases[] = {
      {"", "/var/tmp", "/var/tmp"},
      {xdg.c_str(), "/var/tmp", xdg},
      {nullptr, nullptr, "/tmp"},
  };
  for (const auto& c : cases) {
    ChildResult r = RunChild(c.xdg, c.tmpdir);
    EXPECT_EQ(r.location, c.want);
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(std::regex_match(r.dir, TempDirPattern())) << r.dir;
    EXPECT_EQ(r.dir.substr(0, r.dir.rfind('/')), c.want);
    // Checked after the child has exited, so its directory was removed by the call itself and not
    // by anything in this process.
    EXPECT_FALSE(std::filesystem::exists(r.dir)) << r.dir;
  }
}

TEST(TempMountLocationTest, UncreatableDirectoryFailsFirst) {
  ScratchDir scratch;
  // This path is never created. The location is opened before any directory is made, so the
  // expected error says "open" and not "mkdir", and the callback's placeholder text comes back
  // unchanged.
  std::string missing = scratch / "missing";
  ChildResult r = RunChild(nullptr, missing.c_str());
  EXPECT_EQ(r.dir, "(callback not run)");
  EXPECT_EQ(r.error, "failed to create temp dir: open " + missing + ": no such file or directory");
}

// In the re-executed copy: report the location (after changing the
// environment, which must not move it) and where WithTempMount made its
// directory, then exit before any test runs.
class ChildReport : public ::testing::Environment {
 public:
  void SetUp() override {
    // In an ordinary run the variable is unset and the tests go ahead.
    if (getenv(kChildVar) == nullptr) return;
    setenv("TMPDIR", "/changed/after/start", 1);
    setenv("XDG_RUNTIME_DIR", "/changed/after/start", 1);
    std::string dir = "(callback not run)";
    Status s = WithTempMount(Context::Background(), {}, [&](const std::string& root) {
      dir = root;
      return Ok();
    });
    printf("location=%s\ndir=%s\nerror=%s\n", TempMountLocation().c_str(), dir.c_str(),
           s ? "" : s.error().text().c_str());
    // Output to a pipe is buffered and _exit does not flush it, so without this call the parent
    // would read nothing.
    fflush(stdout);
    _exit(0);
  }
};

}  // namespace
}  // namespace ferrobake

// Registered during static initialisation, before main. Environments are set up in the order they
// were added, so this one precedes ChildReport, whose setup already calls WithTempMount.
// googletest takes ownership of both objects.
static auto* const kPrivateMounts =
    ::testing::AddGlobalTestEnvironment(new ::ferrobake::testing::PrivateMountNamespace);
static auto* const kChildReport = ::testing::AddGlobalTestEnvironment(new ::ferrobake::ChildReport);
