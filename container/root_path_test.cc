#include "container/root_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "daemon/os_error.h"
#include "testing/mount_test_support.h"
#include "testing/status_matchers.h"

namespace ferrobake {
namespace {

using ::ferrobake::testing::ScratchDir;
using ::ferrobake::testing::WriteFile;

// An image-like tree with hostile links:
//   etc/passwd      -> /etc/passwd.real      (absolute, must stay inside)
//   etc/shadowlink  -> ../../../../etc/shadow (climbs, must stay inside)
//   etc/escape      -> /../../host           (absolute and climbing)
//   lib             -> usr/lib                (relative, from the root)
//   usr/lib/rel     -> ../share               (relative to its own directory)
//   usr/share/abs   -> /usr/lib               (absolute in the middle of a path)
//   loop/a -> b, loop/b -> a                  (a loop)
//   self -> self
//   dangling -> /nowhere/at/all
class RootPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "etc/passwd.real", "x");
    WriteFile(dir_ / "usr/lib/libc.so", "x");
    WriteFile(dir_ / "usr/share/doc", "x");
    WriteFile(dir_ / "etc/file", "x");
    Link("/etc/passwd.real", "etc/passwd");
    Link("../../../../etc/shadow", "etc/shadowlink");
    Link("/../../host", "etc/escape");
    Link("usr/lib", "lib");
    Link("../share", "usr/lib/rel");
    Link("/usr/lib", "usr/share/abs");
    std::filesystem::create_directories(dir_ / "loop");
    Link("b", "loop/a");
    Link("a", "loop/b");
    Link("self", "self");
    Link("/nowhere/at/all", "dangling");
  }
  void Link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(symlink(target.c_str(), (dir_ / rel).c_str()), 0) << rel << ": " << strerror(errno);
  }
  const std::string& root() const { return dir_.path(); }
  ScratchDir dir_;
};

TEST_F(RootPathTest, ResolvesInsideRoot) {
  struct Case {
    const char* path;
    const char* want;  // relative to the root; "" is the root itself
  } cases[] = {
      {"", ""},
      {"/", ""},
      {".", ""},
      {"/etc/passwd", "/etc/passwd.real"},
      {"etc/passwd", "/etc/passwd.real"},
      {"//etc///passwd", "/etc/passwd.real"},
      {"/etc/./passwd", "/etc/passwd.real"},
      {"/../../../../etc/shadow", "/etc/shadow"},
      {"/etc/shadowlink", "/etc/shadow"},
      {"/etc/escape", "/host"},
      {"/etc/escape/more", "/host/more"},
      {"/lib/libc.so", "/usr/lib/libc.so"},
      {"/lib/rel/doc", "/usr/share/doc"},
      {"/lib/rel/abs/libc.so", "/usr/lib/libc.so"},
      {"/lib/../etc/file", "/usr/etc/file"},  // ".." after a link leaves its target
      {"/missing/../etc/file", "/etc/file"},
      {"/missing/deeper", "/missing/deeper"},
      {"/dangling", "/nowhere/at/all"},
      {"/etc/passwd/", "/etc/passwd.real"},
  };
  for (const auto& c : cases) {
    auto got = RootPath(root(), c.path);
    ASSERT_OK(got) << c.path;
    EXPECT_EQ(*got, root() + c.want) << "path " << c.path;
  }
}

TEST_F(RootPathTest, EmptyPathIsRootAsGiven) {
  auto got = RootPath(root() + "/", "");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, root() + "/");
  got = RootPath(root() + "/", "/etc/passwd");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, root() + "/etc/passwd.real");
}

TEST_F(RootPathTest, LoopsFailWithTooManyLinks) {
  for (const char* path : {"/loop/a", "/loop/b/x", "/self", "self/../etc"}) {
    auto got = RootPath(root(), path);
    ASSERT_FALSE(got) << path << " resolved to " << *got;
    EXPECT_TRUE(got.error().Is(ErrTooManyLinks)) << path;
    EXPECT_EQ(got.error().text(), "too many links") << path;
  }
}

TEST_F(RootPathTest, LinkBudgetIs255) {
  // chain<i> -> chain<i+1>; the last one points at /etc.  Once more than 255
  // links have been followed, the next element looked at fails the walk.
  for (int i = 0; i < 300; ++i) Link("chain" + std::to_string(i + 1), "chain" + std::to_string(i));
  Link("/etc", "chain300");
  struct Case {
    int start;  // links followed: 301 - start
    bool ok;
  } cases[] = {{300, true}, {47, true}, {46, true}, {45, false}, {0, false}};
  for (const auto& c : cases) {
    std::string path = "/chain" + std::to_string(c.start) + "/file";
    auto got = RootPath(root(), path);
    EXPECT_EQ(got.has_value(), c.ok) << path << " following " << 301 - c.start << " links";
    if (got) {
      EXPECT_EQ(*got, root() + "/etc/file");
    } else {
      EXPECT_TRUE(got.error().Is(ErrTooManyLinks));
    }
  }
}

TEST_F(RootPathTest, FileInTheMiddleIsAnError) {
  auto got = RootPath(root(), "/etc/file/passwd");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrnoError(ENOTDIR)));
  EXPECT_FALSE(got.error().Is(ErrnoError(ENOENT)));
  EXPECT_EQ(got.error().text(), "lstat " + root() + "/etc/file/passwd: not a directory");
}

}  // namespace
}  // namespace ferrobake
