/*
 * Runs tables of option lists and mount records through the planning functions and compares the
 * resulting flags, data, working directories and calls with the expected ones. Planning only
 * computes values, so no row mounts anything. The long overlay row takes its expected data from
 * CompactLowerdirs itself: the rewriting is proved by that function's own table, while the
 * PlanMount table shows when it is applied and that its result reaches the call.
 */
#include "container/mount_plan.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstddef>
#include <string>
#include <vector>

#include "daemon/errors.h"
#include "daemon/mount.h"
#include "testing/mount_test_support.h"
#include "testing/status_matchers.h"

namespace ferrobake {
namespace {

using ::ferrobake::testing::LongOverlayOptions;

using Options = std::vector<std::string>;

// Options apply from left to right, so the later of two opposites wins: "ro" then "rw" sets and
// clears MS_RDONLY, leaving 0. "defaults" is in the flag table, but with flag 0, which sends it to
// the data like an unknown option.
TEST(ParseMountOptionsTest, Table) {
  struct Case {
    Options options;
    unsigned long flags;
    std::string data;
  } cases[] = {
      {{}, 0, ""},
      {{"ro", "rw", "defaults"}, 0, "defaults"},
      {{"rw", "ro"}, MS_RDONLY, ""},
      {{"ro", "rbind"}, MS_RDONLY | MS_BIND | MS_REC, ""},
      {{"bind"}, MS_BIND, ""},
      {{"nosuid", "nodev", "noexec", "sync", "dirsync", "mand"},
       MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_SYNCHRONOUS | MS_DIRSYNC | MS_MANDLOCK,
       ""},
      {{"nosuid", "suid", "nodev", "dev", "noexec", "exec", "sync", "async", "mand", "nomand"},
       0,
       ""},
      {{"noatime", "nodiratime", "relatime", "strictatime"},
       MS_NOATIME | MS_NODIRATIME | MS_RELATIME | MS_STRICTATIME,
       ""},
      {{"noatime", "atime", "nodiratime", "diratime", "relatime", "norelatime", "strictatime",
        "nostrictatime"},
       0,
       ""},
      {{"remount", "ro"}, MS_REMOUNT | MS_RDONLY, ""},
      {{"index=off", "lowerdir=/a:/b", "ro", "upperdir=/u", "workdir=/w"},
       MS_RDONLY,
       "index=off,lowerdir=/a:/b,upperdir=/u,workdir=/w"},
      {{"RO", "ro ", "size=1m"}, 0, "RO,ro ,size=1m"},  // exact names only
  };
  for (const auto& c : cases) {
    MountFlagsAndData got = ParseMountOptions(c.options);
    // The rows have no names, so the printed option list tells which one failed.
    std::string desc = ::testing::PrintToString(c.options);
    EXPECT_EQ(got.flags, c.flags) << desc;
    EXPECT_EQ(got.DataString(), c.data) << desc;
  }
}

// An empty workdir means the options come back as given, so such rows repeat their input. In the
// first row the common text is "/s/snapshots/1"; the cut goes back to its last "/", which gives
// "/s/snapshots/" and "12/fs:13/fs". For "/s/snap/" and "/s/snap/1/fs" a cut after 8 bytes would
// leave the first one empty, so the search steps back to "/s/".
TEST(CompactLowerdirsTest, Table) {
  struct Case {
    const char* name;
    Options in;
    std::string workdir;
    Options out;
  } cases[] = {
      {"two layers under one snapshots directory",
       {"index=off", "lowerdir=/s/snapshots/12/fs:/s/snapshots/13/fs", "userxattr"},
       "/s/snapshots/",
       {"index=off", "userxattr", "lowerdir=12/fs:13/fs"}},
      {"common prefix ends on a slash",
       {"lowerdir=/s/snapshots/a/fs:/s/snapshots/b/fs"},
       "/s/snapshots/",
       {"lowerdir=a/fs:b/fs"}},
      {"order of the directories is kept",
       {"lowerdir=/s/snap/3/fs:/s/snap/1/fs:/s/snap/2/fs", "upperdir=/s/u"},
       "/s/snap/",
       {"upperdir=/s/u", "lowerdir=3/fs:1/fs:2/fs"}},
      {"only the first lowerdir option is rewritten",
       {"lowerdir=/x/1:/x/2", "lowerdir=/y/1:/y/2"},
       "/x/",
       {"lowerdir=/y/1:/y/2", "lowerdir=1:2"}},
      {"one directory",
       {"lowerdir=/s/snapshots/1/fs", "ro"},
       "",
       {"lowerdir=/s/snapshots/1/fs", "ro"}},
      {"no lowerdir", {"upperdir=/u", "workdir=/w"}, "", {"upperdir=/u", "workdir=/w"}},
      {"common parent is the root", {"lowerdir=/a/fs:/b/fs"}, "", {"lowerdir=/a/fs:/b/fs"}},
      {"nothing in common", {"lowerdir=a/fs:b/fs"}, "", {"lowerdir=a/fs:b/fs"}},
      {"relative without a slash in common", {"lowerdir=abc:abd"}, "", {"lowerdir=abc:abd"}},
      // The overlay refuses an empty lower directory: the trailing "/" of a
      // directory that is the whole common prefix is not cut to nothing.
      {"a directory with a trailing slash is a parent of the other",
       {"lowerdir=/s/snap/:/s/snap/1/fs"},
       "/s/",
       {"lowerdir=snap/:snap/1/fs"}},
      {"a trailing slash one level below the root",
       {"lowerdir=/s/:/s/1/fs"},
       "",
       {"lowerdir=/s/:/s/1/fs"}},
      // A relative path starting with "/" would name a directory from the
      // root of the host.
      {"a doubled slash after the common prefix",
       {"lowerdir=/s/snap//:/s/snap//1/fs"},
       "/s/",
       {"lowerdir=snap//:snap//1/fs"}},
      {"a doubled slash in one directory only",
       {"lowerdir=/s/a/fs:/s//b/fs"},
       "",
       {"lowerdir=/s/a/fs:/s//b/fs"}},
      {"an escaped colon is not split",
       {"lowerdir=/s/x/a\\:/s/x/q:/s/x/c"},
       "",
       {"lowerdir=/s/x/a\\:/s/x/q:/s/x/c"}},
  };
  for (const auto& c : cases) {
    CompactedOptions got = CompactLowerdirs(c.in);
    EXPECT_EQ(got.workdir, c.workdir) << c.name;
    EXPECT_EQ(got.options, c.out) << c.name;
  }
}

TEST(PlanMountTest, Table) {
  const std::string long_base = "/var/lib/store/io.snapshotter.v1.overlayfs";
  Options long_overlay = LongOverlayOptions(long_base, 70, nullptr);
  Options compacted = CompactLowerdirs(long_overlay).options;
  std::string compacted_data;
  // Joins with "," between options only, as DataString does, so the result can be compared with
  // the planned data byte for byte.
  for (const auto& o : compacted) compacted_data += (compacted_data.empty() ? "" : ",") + o;
  const unsigned long kBindRo = MS_BIND | MS_REC | MS_RDONLY;

  // The wanted calls are compared in order and field by field; an empty list means nothing is left
  // to do. With 4096-byte pages the 3600-byte tmpfs option is above the compaction threshold of
  // 4096 - 512 = 3584 but below a page, so it must pass through whole with no workdir.
  struct Case {
    const char* name;
    Mount m;
    std::vector<MountCall> want;
  } cases[] = {
      {"read-only bind: bind, then remount",
       {"bind", "/src", "", {"ro", "rbind"}},
       {{"/src", "/t", "bind", kBindRo, "", ""}, {"", "/t", "", kBindRo | MS_REMOUNT, "", ""}}},
      {"writable bind: one call",
       {"bind", "/src", "", {"rbind", "rw"}},
       {{"/src", "/t", "bind", MS_BIND | MS_REC, "", ""}}},
      {"short overlay: direct, options in order",
       {"overlay", "overlay", "", {"workdir=/w", "upperdir=/u", "lowerdir=/l1:/l2"}},
       {{"overlay", "/t", "overlay", 0, "workdir=/w,upperdir=/u,lowerdir=/l1:/l2", ""}}},
      {"long overlay: from the common directory",
       {"overlay", "overlay", "", long_overlay},
       {{"overlay", "/t", "overlay", 0, compacted_data,
         long_base + "/snapshots-with-a-rather-long-directory-name/"}}},
      {"long options of another type are not compacted",
       {"tmpfs", "tmpfs", "", {std::string(3600, 'x')}},
       {{"tmpfs", "/t", "tmpfs", 0, std::string(3600, 'x'), ""}}},
      {"remount without data: no call", {"none", "", "", {"remount"}}, {}},
      {"remount with data: one call",
       {"tmpfs", "", "", {"remount", "size=2m"}},
       {{"", "/t", "tmpfs", MS_REMOUNT, "size=2m", ""}}},
      {"read-only bind remount without data: only the remount",
       {"none", "", "", {"remount", "bind", "ro"}},
       {{"", "/t", "", MS_REMOUNT | MS_BIND | MS_RDONLY | MS_REMOUNT, "", ""}}},
  };
  for (const auto& c : cases) {
    auto got = PlanMount(c.m, "/t");
    ASSERT_OK(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // The compacted data really is shorter than a page, the original is not.
  EXPECT_GT(long_overlay[1].size(), PageSize());
  // PlanMount would accept anything below a full page. The tighter bound also puts the compacted
  // data under the size at which compaction starts.
  EXPECT_LT(compacted_data.size(), PageSize() - 512);
}

// The kernel ends the page of data it copies with a NUL, so a whole page of
// data would lose its last byte: it is refused.
TEST(PlanMountTest, DataLongerThanAPage) {
  // The sizes surround the exact limit on whatever page size the machine has: with 4096 bytes,
  // 4095 passes while 4096 and 4097 fail. The single option has no comma to add, so its length is
  // the length of the data.
  struct Case {
    size_t size;
    bool ok;
  } cases[] = {{PageSize() - 1, true}, {PageSize(), false}, {PageSize() + 1, false}};
  for (const auto& c : cases) {
    // The compaction threshold does not apply to an overlay without lowerdir.
    auto got = PlanMount({"overlay", "overlay", "", {std::string(c.size, 'o')}}, "/t");
    EXPECT_EQ(got.has_value(), c.ok) << c.size;
    // Only a refused plan holds an error to look at.
    if (!got) {
      EXPECT_EQ(got.error().text(), "mount options is too long");
      EXPECT_TRUE(got.error().Is(ErrInvalidArgument));
    }
  }
}

// The prefix tried is the helper's name without "mount." plus a dot, so "mount.fuse" matches
// "fuse." and not "fuse3.sshfs". The dot is also what keeps "fuse" and "fuseblk" with the kernel,
// while "fuse." with nothing after it still matches.
TEST(MountHelperForTest, Table) {
  struct Case {
    const char* type;
    const char* helper;
  } cases[] = {
      {"fuse.sshfs", "mount.fuse"},
      {"fuse3.sshfs", "mount.fuse3"},
      {"fuse.", "mount.fuse"},
      {"fuse", ""},
      {"fuseblk", ""},
      {"overlay", ""},
      {"bind", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MountHelperFor(c.type), c.helper) << c.type;
}

}  // namespace
}  // namespace ferrobake
