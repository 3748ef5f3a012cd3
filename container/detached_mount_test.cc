/*
 * Checks how options and flags turn into file-system parameters and mount attributes, then mounts
 * overlays, binds and tmpfs for real and reads the outcome back from the kernel. The first two
 * tests are pure computation; the others share a fixture that makes directories under one scratch
 * root and keeps their descriptors open until the test ends. The order is to make a directory,
 * open it, perhaps swap its name, and only then mount through the descriptor. A mount is checked
 * through its options and file contents, then taken off so that the next case starts from a bare
 * directory.
 */
#include "container/detached_mount.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "container/mount_plan.h"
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

// Passed as extra_attrs by tests that then look for nodev, nosuid and noexec in the kernel's
// options. No record here asks for nodev or noexec itself, so finding them shows the extra
// attributes were applied.
constexpr uint64_t kNoDevSuidExec = MOUNT_ATTR_NODEV | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC;

TEST(FsParametersForTest, Table) {
  using P = std::vector<FsParameter>;
  // Sized so that two layers fit in one value and three do not: two of "/" plus 100 letters with a
  // colon make 203 bytes, three with their colons make 305, over the 255 of kMaxFsconfigValue.
  const std::string layer(100, 'l');
  // In want, {} is a flag without a value while "" is an empty value, and the two compare unequal.
  // The first row expects no "nosuid", which is a mount attribute and not a parameter. In the
  // malformed row, "::" switches the key to "datadir+" and the third colon then ends an empty
  // layer, so the splitter gives up and the list stays one "lowerdir" value of 309 bytes.
  struct Case {
    const char* name;
    Mount m;
    P want;
  } cases[] = {
      {"flags become superblock flags, then source, then data in order",
       {"tmpfs", "tmpfs", "", {"size=1m", "ro", "sync", "dirsync", "nosuid", "mode=0755"}},
       {{"ro", {}},
        {"sync", {}},
        {"dirsync", {}},
        {"source", "tmpfs"},
        {"size", "1m"},
        {"mode", "0755"}}},
      {"a value keeps every = after the first",
       {"overlay", "", "", {"index=off", "upperdir=/a=b", "userxattr"}},
       {{"index", "off"}, {"upperdir", "/a=b"}, {"userxattr", {}}}},
      {"a short lower-directory list goes whole, escapes and all",
       {"overlay", "overlay", "", {"lowerdir=/l/a\\:b:/l/c"}},
       {{"source", "overlay"}, {"lowerdir", "/l/a\\:b:/l/c"}}},
      {"a long one goes a layer at a time, escapes undone",
       {"overlay", "overlay", "", {"lowerdir=/" + layer + "1:/" + layer + "\\:2:/" + layer + "3"}},
       {{"source", "overlay"},
        {"lowerdir", ""},
        {"lowerdir+", "/" + layer + "1"},
        {"lowerdir+", "/" + layer + ":2"},
        {"lowerdir+", "/" + layer + "3"}}},
      {"layers after :: are data layers",
       {"overlay", "", "", {"lowerdir=/" + layer + "1:/" + layer + "2::/" + layer + "3"}},
       {{"lowerdir", ""},
        {"lowerdir+", "/" + layer + "1"},
        {"lowerdir+", "/" + layer + "2"},
        {"datadir+", "/" + layer + "3"}}},
      {"a malformed long list is left to the kernel",
       {"overlay", "", "", {"lowerdir=/" + layer + "1:::/" + layer + "2:/" + layer}},
       {{"lowerdir", "/" + layer + "1:::/" + layer + "2:/" + layer}}},
      {"only an overlay's lower directories are split",
       {"other", "", "", {"lowerdir=/" + layer + ":/" + layer + ":/" + layer}},
       {{"lowerdir", "/" + layer + ":/" + layer + ":/" + layer}}},
  };
  for (const auto& c : cases) {
    // Comparing whole vectors checks the order too, which matters because the empty "lowerdir" has
    // to come before the layers it makes room for.
    EXPECT_EQ(FsParametersFor(c.m, ParseMountOptions(c.m.options)), c.want) << c.name;
  }
}

// MOUNT_ATTR_RELATIME is zero, so the last row gets relatime as well without naming it: with no
// access-time flag set, nothing is added to the other five bits.
TEST(MountAttrsForTest, AccessTimeFollowsTheMountCall) {
  struct Case {
    unsigned long flags;
    uint64_t want;
  } cases[] = {
      {0, MOUNT_ATTR_RELATIME},
      {MS_NOATIME, MOUNT_ATTR_NOATIME},
      {MS_STRICTATIME | MS_NOATIME, MOUNT_ATTR_STRICTATIME},
      {MS_RDONLY | MS_NODEV | MS_NOSUID | MS_NOEXEC | MS_NODIRATIME,
       MOUNT_ATTR_RDONLY | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC |
           MOUNT_ATTR_NODIRATIME},
  };
  for (const auto& c : cases) EXPECT_EQ(MountAttrsFor(c.flags), c.want) << std::hex << c.flags;
}

// TearDown runs before the members are destroyed, even after a failed ASSERT, so the descriptors
// are closed while scratch_ still exists.
class DetachedMountTest : public ::testing::Test {
 protected:
  // An existing directory is accepted, so loops can ask for "target" again in every case and get
  // the same path.
  std::string Dir(const std::string& rel) {
    std::string p = scratch_ / rel;
    std::filesystem::create_directories(p);
    return p;
  }
  // A directory made and held open as the temporary mount holds its own.
  int Held(const std::string& path) {
    // Call this before mounting: the descriptor then refers to the bare directory underneath, so
    // it does not keep a later mount busy, and one descriptor serves a whole stack. O_NOFOLLOW
    // with O_DIRECTORY makes the open fail if the name is already a link.
    int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // ASSERT_ macros need a function returning void, so a failed open is recorded here and -1 goes
    // on to the caller; closing -1 in TearDown merely fails with EBADF.
    EXPECT_GE(fd, 0) << path << ": " << strerror(errno);
    held_.push_back(fd);
    return fd;
  }
  void TearDown() override {
    for (int fd : held_) close(fd);
  }
  // lowerdir= of n layers under base/NAME-OF-SOME-LENGTH/i/fs, top first,
  // each holding "layer<i>" and a "shadowed" of its own; unless plain, the
  // directory name of layer 7 holds a colon, written escaped.
  std::string Layers(const std::string& base, int n, bool plain = false) {
    // The result is a complete option, ready to stand in a record's option list.
    std::string lowerdir = "lowerdir=";
    for (int i = 0; i < n; ++i) {
      std::string name = i == 7 && !plain ? "0:7" : std::to_string(i);
      std::string dir = Dir(base + "/snapshots-with-a-rather-long-directory-name/" + name + "/fs");
      // "layer<i>" proves that layer i is present, while "shadowed" exists in every layer and so
      // reads "0" when layer 0 is on top.
      WriteFile(dir + "/layer" + std::to_string(i), std::to_string(i));
      WriteFile(dir + "/shadowed", std::to_string(i));
      std::string escaped = dir;
      // Searching from the end finds the colon of "0:7" even if the scratch path has one of its
      // own: ".../0:7/fs" becomes ".../0\:7/fs".
      if (i == 7 && !plain) escaped.replace(escaped.rfind(':'), 1, "\\:");
      lowerdir += (i > 0 ? ":" : "") + escaped;
    }
    return lowerdir;
  }
  ScratchDir scratch_;
  std::vector<int> held_;
};

// Each kind of record lands on the held directory with its contents, the
// attributes asked for and those its options ask for, and goes again.
TEST_F(DetachedMountTest, RecordsMountOnTheHeldDirectory) {
  WriteFile(scratch_ / "src/file", "bound");
  Dir("upper");
  Dir("work");
  // Two cases share this upper and work directory, which two live overlays must not do, so each
  // case has to unmount before the next begins. Their index=off lets the upper directory be used
  // again over different lower layers.
  const std::string upper = "upperdir=" + (scratch_ / "upper");
  const std::string work = "workdir=" + (scratch_ / "work");
  // An empty file or absent skips that check, as the tmpfs case does for both.
  struct Case {
    const char* name;
    Mount m;
    std::string file;  // relative to the target
    std::string content;
    bool read_only;
    // This decides the case of two lists: "layer2" is in both of them, but "layer39" is in the
    // first alone, so its absence shows that the earlier list was dropped.
    std::string absent = "";  // a file that must not show
  } cases[] = {
      {"overlay of two layers",
       {"overlay", "overlay", "", {"index=off", Layers("two", 2), upper, work}},
       "shadowed",
       "0",
       false},
      // Far more than one page of options, and a layer name holding a colon.
      {"overlay of 70 layers",
       {"overlay", "overlay", "", {"index=off", Layers("many", 70), upper, work}},
       "layer69",
       "69",
       false},
      {"overlay of 70 layers, read-only",
       {"overlay", "overlay", "", {"index=off", Layers("many-ro", 70), "ro"}},
       "layer7",
       "7",
       true},
      // The later list replaces the earlier, as with the mount call.
      {"overlay of two long lists",
       {"overlay", "overlay", "", {Layers("first", 40), Layers("second", 3), "ro"}},
       "layer2",
       "2",
       true,
       "layer39"},
      {"read-only recursive bind",
       {"bind", scratch_ / "src", "", {"rbind", "ro"}},
       "file",
       "bound",
       true},
      {"tmpfs with data and flags", {"tmpfs", "tmpfs", "", {"size=1m", "nosuid"}}, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = Dir("target");
    const int fd = Held(target);
    Status s = MountOnDirectory(c.m, fd, target, kNoDevSuidExec);
    ASSERT_OK(s);
    if (!c.file.empty()) {
      EXPECT_EQ(ReadFile(target + "/" + c.file), c.content);
    }
    if (!c.absent.empty()) {
      EXPECT_FALSE(std::filesystem::exists(target + "/" + c.absent)) << c.absent;
    }
    std::vector<std::string> options = KernelMountOptions(target);
    // Exactly one entry: none would mean the mount landed elsewhere, two that an earlier case left
    // its own behind.
    ASSERT_EQ(options.size(), 1u);
    for (const char* want : {"nodev", "nosuid", "noexec"}) {
      EXPECT_TRUE(HasOption(options[0], want)) << options[0];
    }
    EXPECT_EQ(HasOption(options[0], "ro"), c.read_only) << options[0];
    // The option text says what the mount claims; creating a file shows what the kernel enforces,
    // EROFS for the read-only cases and success for the others.
    int made = open((target + "/new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_EQ(made < 0 ? errno : 0, c.read_only ? EROFS : 0);
    if (made >= 0) {
      close(made);
      // In an overlay the new file lands in the shared upper directory, so it is removed lest the
      // next case find it.
      std::filesystem::remove(target + "/new");
    }

    ASSERT_TRUE(UnmountAllOf(fd, target, 0));
    EXPECT_TRUE(KernelMountOptions(target).empty());
  }
}

// The middle tmpfs has no "which" file, so the file's content, or its absence, tells which of the
// three mounts is on top.
TEST_F(DetachedMountTest, StacksAndUnmountsTopFirst) {
  const std::string target = Dir("target");
  const int fd = Held(target);
  WriteFile(scratch_ / "a/which", "a");
  WriteFile(scratch_ / "b/which", "b");
  // From here on the stack grows a, tmpfs, b through one descriptor opened before the first mount;
  // each new mount lands above the last.
  ASSERT_TRUE(MountOnDirectory({"bind", scratch_ / "a", "", {"bind"}}, fd, target, 0));
  ASSERT_TRUE(MountOnDirectory({"tmpfs", "tmpfs", "", {}}, fd, target, 0));
  ASSERT_TRUE(MountOnDirectory({"bind", scratch_ / "b", "", {"bind"}}, fd, target, 0));
  EXPECT_EQ(ReadFile(target + "/which"), "b");
  EXPECT_EQ(KernelMountOptions(target).size(), 3u);

  ASSERT_TRUE(UnmountTopOf(fd, target, 0));
  EXPECT_FALSE(std::filesystem::exists(target + "/which")) << "the tmpfs is on top now";
  ASSERT_TRUE(UnmountTopOf(fd, target, 0));
  EXPECT_EQ(ReadFile(target + "/which"), "a");
  ASSERT_TRUE(UnmountAllOf(fd, target, 0));
  EXPECT_TRUE(KernelMountOptions(target).empty());

  // The bare directory gives EINVAL, which is not EBUSY, so this returns at once without the
  // retries. UnmountAllOf takes the same error as its normal end and succeeds.
  Status none = UnmountTopOf(fd, target, 0);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrnoError(EINVAL))) << none.error().text();
  EXPECT_TRUE(UnmountAllOf(fd, target, 0));
}

// The held directory is moved aside and its name made a link to a directory
// with a mount of its own: mounting and unmounting still reach the held
// directory alone.
TEST_F(DetachedMountTest, NameSwappedForALinkIsNeverFollowed) {
  const std::string target = Dir("target");
  const std::string aside = scratch_ / "aside";
  const std::string decoy = Dir("decoy");
  const std::string victim = Dir("victim");
  // Gives the name something to lose: an unmount that followed the link would find this tmpfs and
  // take it off.
  ASSERT_EQ(mount("tmpfs", victim.c_str(), "tmpfs", 0, nullptr), 0) << strerror(errno);
  // The open has to precede the rename and the link, since Held refuses a link.
  const int fd = Held(target);
  ASSERT_EQ(rename(target.c_str(), aside.c_str()), 0);
  ASSERT_EQ(symlink(decoy.c_str(), target.c_str()), 0);

  WriteFile(scratch_ / "src/file", "bound");
  ASSERT_TRUE(MountOnDirectory({"bind", scratch_ / "src", "", {"rbind"}}, fd, target, 0));
  // The held directory is now called aside, so the mount shows up under that name. The decoy
  // starts without mounts, so any entry there would mean the link was followed.
  EXPECT_EQ(KernelMountOptions(aside).size(), 1u);
  EXPECT_TRUE(KernelMountOptions(decoy).empty());
  EXPECT_EQ(ReadFile(aside + "/file"), "bound");

  // The link is pointed at the victim between mounting and unmounting, so that the unmount faces a
  // different wrong directory from the one the mount faced.
  ASSERT_EQ(unlink(target.c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), target.c_str()), 0);
  ASSERT_TRUE(UnmountAllOf(fd, target, 0));
  EXPECT_TRUE(KernelMountOptions(aside).empty());
  EXPECT_EQ(KernelMountOptions(victim).size(), 1u) << "an unrelated mount was taken off";
  EXPECT_EQ(umount2(victim.c_str(), 0), 0);
}

// The mount call on the held directory's link, as kernels without the
// context calls get it: an overlay of many layers is mounted from its common
// directory by a child, and still lands on the directory held, with the
// attributes asked for, when its name has become a link.
TEST_F(DetachedMountTest, MountCallThroughTheLinkLandsOnTheHeldDirectory) {
  Dir("upper");
  Dir("work");
  const std::string upper = "upperdir=" + (scratch_ / "upper");
  const std::string work = "workdir=" + (scratch_ / "work");
  struct Case {
    const char* name;
    Mount m;
    std::string file;
    std::string content;
    // Whether the planned call is expected to carry a working directory, which tells the two ways
    // of mounting apart.
    bool from_workdir;
  } cases[] = {
      {"overlay of two layers",
       {"overlay", "overlay", "", {"index=off", Layers("two", 2, true), upper, work}},
       "shadowed",
       "0",
       false},
      {"overlay of 70 layers, from their common directory",
       {"overlay", "overlay", "", {"index=off", Layers("many", 70, true), upper, work}},
       "layer69",
       "69",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This plan is inspected and never carried out; it makes sure the case really takes the path
    // it is meant to cover. MountThroughLink makes its own plan on the descriptor's link.
    auto plan = PlanMount(c.m, "/target");
    ASSERT_OK(plan);
    ASSERT_EQ(plan->size(), 1u);
    EXPECT_EQ(!(*plan)[0].workdir.empty(), c.from_workdir);
    const std::string target = Dir("target");
    const std::string aside = scratch_ / "aside";
    const std::string decoy = Dir("decoy");
    const int fd = Held(target);
    ASSERT_EQ(rename(target.c_str(), aside.c_str()), 0);
    ASSERT_EQ(symlink(decoy.c_str(), target.c_str()), 0);

    Status s = MountThroughLink(c.m, fd, target, kNoDevSuidExec);
    ASSERT_OK(s);
    EXPECT_TRUE(KernelMountOptions(decoy).empty()) << "mounted through the name";
    std::vector<std::string> options = KernelMountOptions(aside);
    ASSERT_EQ(options.size(), 1u);
    for (const char* want : {"nodev", "nosuid", "noexec"}) {
      EXPECT_TRUE(HasOption(options[0], want)) << options[0];
    }
    EXPECT_EQ(ReadFile(aside + "/" + c.file), c.content);

    ASSERT_TRUE(UnmountAllOf(fd, target, 0));
    EXPECT_TRUE(KernelMountOptions(aside).empty());
    // Clears both names for the next case: a link left at target would make Held fail. The rmdir
    // also needs aside to be empty and free of mounts.
    ASSERT_EQ(unlink(target.c_str()), 0);
    ASSERT_EQ(rmdir(aside.c_str()), 0);
  }
}

TEST_F(DetachedMountTest, ErrorsNameTheCallAndTheOption) {
  const std::string target = Dir("target");
  const int fd = Held(target);
  // Over 300 bytes, so it exceeds one value even as a single layer and SetParameter has to open
  // it. Each added component is just 100 bytes, within the file-name limit, so the open fails with
  // ENOENT and not for its length.
  const std::string long_path = scratch_ / (std::string(100, 'x') + "/" + std::string(100, 'y') +
                                            "/" + std::string(100, 'z'));
  const std::string call = "mount \"overlay\" on \"" + target + "\" type \"overlay\" flags 0x0: ";
  // The unknown option fails with EINVAL but its value is short, and the long path fails with
  // ENOENT, so neither falls back on the mount call and the first error is what comes out. Flags
  // 0x21 are MS_REMOUNT (0x20) with MS_RDONLY (0x1). The NUL row passes length 13, 9 for
  // "lowerdir=" and 4 for "/a", the NUL and "b", as a plain literal would end at the NUL.
  struct Case {
    const char* name;
    Mount m;
    // A prefix, so that a text can stop before its reason, as the missing layer's does after the
    // path; kind then checks the errno.
    std::string want_prefix;
    Error kind;
  } cases[] = {
      {"unknown type",
       {"no-such-fs", "x", "", {}},
       "mount \"x\" on \"" + target + "\" type \"no-such-fs\" flags 0x0: no such device",
       ErrnoError(ENODEV)},
      {"unknown option",
       {"overlay", "overlay", "", {"no-such-option=1"}},
       call + "option no-such-option=1 (overlay: Unknown parameter 'no-such-option'): invalid "
              "argument",
       ErrnoError(EINVAL)},
      {"missing layer",
       {"overlay", "overlay", "", {"lowerdir=" + (scratch_ / "missing")}},
       call + "option lowerdir=" + (scratch_ / "missing"),
       ErrnoError(ENOENT)},
      {"a layer path too long even alone",
       {"overlay", "overlay", "", {"lowerdir=" + long_path}},
       call + "option lowerdir+=" + long_path + ": open " + long_path,
       ErrnoError(ENOENT)},
      {"remount",
       {"overlay", "overlay", "", {"remount", "ro"}},
       "mount \"overlay\" on \"" + target +
           "\" type \"overlay\" flags 0x21: remount of a fresh "
           "directory: there is no mount of its own",
       ErrInvalidArgument},
      {"NUL in an option",
       {"overlay", "overlay", "", {std::string("lowerdir=/a\0b", 13)}},
       call + "invalid argument",
       ErrnoError(EINVAL)},
  };
  for (const auto& c : cases) {
    Status s = MountOnDirectory(c.m, fd, target, kNoDevSuidExec);
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(s.error().text().starts_with(c.want_prefix))
        << c.name << "\n  got: " << s.error().text() << "\n want: " << c.want_prefix;
    EXPECT_TRUE(s.error().Is(c.kind)) << c.name << ": " << s.error().text();
    // A failed call must leave nothing mounted, which also lets all the cases share one target and
    // descriptor.
    EXPECT_TRUE(KernelMountOptions(target).empty()) << c.name;
  }
}

}  // namespace
}  // namespace ferrobake

// Initialised before main, so the environment is registered ahead of RUN_ALL_TESTS and set up
// before the first test. GoogleTest takes ownership of the object, so it must not be deleted here;
// the variable exists to make the call run.
static auto* const kPrivateMounts =
    ::testing::AddGlobalTestEnvironment(new ::ferrobake::testing::PrivateMountNamespace);
