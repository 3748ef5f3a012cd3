// Test support for the mount tests: a private mount namespace for the whole
// test binary, scratch directory trees, a look at the live mount table, and
// the option list of an overlay too long for one page.
//
// Thread safety: for single-threaded test code only.

#ifndef FERROBAKE_TESTING_MOUNT_TEST_SUPPORT_H_
#define FERROBAKE_TESTING_MOUNT_TEST_SUPPORT_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ferrobake::testing {

// Moves the test binary into a mount namespace of its own, with every mount
// private, so that a mount a failing test leaves behind never reaches the
// machine's own table.  Must run before any thread starts.
class PrivateMountNamespace : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "the mount tests mount real file systems and must run as root";
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << "unshare(CLONE_NEWNS): " << strerror(errno);
    ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
        << "making / private: " << strerror(errno);
  }
};

// A fresh directory under /tmp, removed with its contents at the end.  Any
// mount left under it is detached first, so a failed test cleans up too.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/ferrobake-mount-test-XXXXXX";
    char* made = mkdtemp(tmpl);
    if (made == nullptr) ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    path_ = made != nullptr ? made : "/nonexistent";
  }
  ~ScratchDir() {
    // Detach everything mounted below (in rounds, for stacked mounts), then
    // remove the tree.
    for (int round = 0; round < 100 && MountTableMentions(path_); ++round) {
      std::string table = ReadMountTable();
      std::istringstream lines(table);
      std::string line;
      while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string f;
        for (int i = 0; i < 5; ++i) fields >> f;
        if (f.starts_with(path_)) umount2(f.c_str(), MNT_DETACH);
      }
    }
    // Never remove a tree that still has something mounted in it: the files
    // would be those of the mounted file system, not the test's.
    if (MountTableMentions(path_)) {
      ADD_FAILURE() << "mounts left under " << path_ << "; not removing it";
      return;
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  static std::string ReadMountTable() {
    std::ifstream in("/proc/self/mountinfo");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // True when any mount point or source in the live table contains text.
  static bool MountTableMentions(const std::string& text) {
    return ReadMountTable().find(text) != std::string::npos;
  }

 private:
  std::string path_;
};

// The kernel's own words: the per-mount options (the sixth field of the raw
// table) of each mount on mount_point, bottom first.
inline std::vector<std::string> KernelMountOptions(const std::string& mount_point) {
  std::vector<std::string> found;
  std::istringstream lines(ScratchDir::ReadMountTable());
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string f[6];
    for (auto& field : f) fields >> field;
    if (f[4] == mount_point) found.push_back(f[5]);
  }
  return found;
}

// True when a comma-separated option list holds option.
inline bool HasOption(const std::string& options, const std::string& option) {
  return ("," + options + ",").find("," + option + ",") != std::string::npos;
}

// The options of an overlay of n lower directories under base, named as the
// daemon's snapshots are ("NNN/fs" below one long directory name), with
// upper and work directories beside them: long enough in total to need
// compacting when n is large.  The lower directories are added to *lowers,
// top-most first, unless it is null.
inline std::vector<std::string> LongOverlayOptions(const std::string& base, int n,
                                                   std::vector<std::string>* lowers) {
  std::string lowerdir = "lowerdir=";
  for (int i = 0; i < n; ++i) {
    char name[32];
    snprintf(name, sizeof name, "%03d", i);
    std::string dir = base + "/snapshots-with-a-rather-long-directory-name/" + name + "/fs";
    if (lowers != nullptr) lowers->push_back(dir);
    if (i > 0) lowerdir += ':';
    lowerdir += dir;
  }
  return {"index=off", lowerdir, "upperdir=" + base + "/upper", "workdir=" + base + "/work"};
}

// Writes content to path, making parent directories.
inline void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << "writing " << path;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace ferrobake::testing

#endif  // FERROBAKE_TESTING_MOUNT_TEST_SUPPORT_H_
