#include "ferrobake/bundle_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "container/mount_plan.h"
#include "daemon/os_error.h"
#include "daemon/random.h"
#include "import/clean_path.h"

namespace ferrobake {

namespace {

// Writes all of data to fd, retrying short writes and interruptions.
// Returns 0 or the errno of the failed write.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

bool IsSafeShellChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || c == '/' || c == ',' || c == '=' || c == ':' || c == '+' ||
         c == '@' || c == '%';
}

// The permission bits root's fresh bundle file gets from mode, the mode of
// an earlier file under its name or that of the fresh file: never set-user-ID,
// set-group-ID or sticky, never writable by group or others.  Run as root, the
// script and the configuration decide what runs as root, so whoever may write
// them may run commands as root, whether those bits came from an earlier file
// (perhaps another user's, in a shared directory) or from a lax umask.  A
// script is always readable and executable by its owner, so "./mount.sh" runs
// whatever mode a file planted under its name had.
mode_t BundleFileMode(mode_t mode, bool script) {
  mode_t bits = mode & 0777 & ~mode_t{S_IWGRP | S_IWOTH};
  if (script) bits |= S_IRUSR | S_IXUSR;
  return bits;
}

// Writes the bundle file name in the directory dir_fd as root, into a
// directory others may share, so the file is never opened by its name: a
// link planted there would redirect the write to any file on the host, and a
// hard link would truncate another's file.  The text goes to a fresh file
// beside it (O_EXCL, no link followed), which then replaces the name in one
// rename, so the file is always the running user's.  Every call is relative
// to dir_fd, so the fresh file, the rename and the clean-up stay in the one
// directory whatever is renamed above it.  An existing regular file's mode is
// kept, otherwise mode applies before the umask; either way as BundleFileMode
// has it.  written is called once the fresh file is written and closed,
// before the rename.  A failure leaves the old file as it was and removes the
// fresh one.  Errors name path, the file's path as the user gave it:
// "open PATH: reason", "write PATH: reason", "close PATH: reason",
// "rename PATH: reason".
template <class Body>
Status WriteFileReplacing(int dir_fd, const std::string& name, const std::string& path, mode_t mode,
                          bool script, Body write_body, const std::function<void()>& written) {
  struct stat old;
  const bool keep_mode =
      ::fstatat(dir_fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);

  std::string temp;
  int fd = -1;
  for (int draw = 0; fd < 0; ++draw) {
    temp = "." + name + "." + std::to_string(RandomBelow(1000000000));
    fd = ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && (errno != EEXIST || draw >= 100)) return Fail(OsError("open", path, errno));
  }
  // Removed from the directory it was made in, whatever its name leads to now.
  auto fail = [&](const char* op, int err) {
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return Fail(OsError(op, path, err));
  };
  auto close_and_fail = [&](const char* op, int err) {
    ::close(fd);
    return fail(op, err);
  };
  struct stat made;
  if (::fstat(fd, &made) != 0) return close_and_fail("open", errno);
  const mode_t want = BundleFileMode(keep_mode ? old.st_mode : made.st_mode, script);
  if ((made.st_mode & 07777) != want && ::fchmod(fd, want) != 0) {
    return close_and_fail("open", errno);
  }
  if (int err = write_body(fd); err != 0) return close_and_fail("write", err);
  if (::close(fd) != 0) return fail("close", errno);
  written();
  if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) return fail("rename", errno);
  return Ok();
}

// Opens the directory named by path (cleaned), from the root or the working
// directory one element at a time, each looked up in the directory just
// opened and made with mode perm when missing and make is set.  Links are
// followed: they are the user's own path.  Returns the descriptor (O_PATH,
// close-on-exec) or -errno, with *failed_at set to the path up to the
// element that failed.
int OpenDirectoryElements(const std::string& path, bool make, unsigned perm,
                          std::string* failed_at) {
  constexpr int kFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  int fd = ::open(path.starts_with('/') ? "/" : ".", kFlags);
  if (fd < 0) {
    *failed_at = path.starts_with('/') ? "/" : ".";
    return -errno;
  }
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    int next = ::openat(fd, element.c_str(), kFlags);
    int err = next < 0 ? errno : 0;
    if (next < 0 && err == ENOENT && make) {
      if (::mkdirat(fd, element.c_str(), perm) == 0 || errno == EEXIST) {
        // Made here, or by someone else in between: a directory is all we need.
        next = ::openat(fd, element.c_str(), kFlags);
        err = next < 0 ? errno : 0;
      } else {
        err = errno;
      }
    }
    ::close(fd);
    if (next < 0) {
      *failed_at = path.substr(0, end);
      return -err;
    }
    fd = next;
  }
  return fd;
}

}  // namespace

BundleDir::BundleDir(std::string_view output_dir, StepObserver observer)
    : output_dir_(JoinPath({output_dir})),
      paths_(BundlePathsFor(output_dir)),
      observer_(std::move(observer)) {}

BundleDir::~BundleDir() {
  if (fd_ >= 0) ::close(fd_);
}

int BundleDir::Resolve(bool make, std::string* failed_at) {
  if (fd_ >= 0) return 0;
  int fd = OpenDirectoryElements(output_dir_.empty() ? "." : output_dir_, make, 0700, failed_at);
  if (fd < 0) return -fd;
  fd_ = fd;
  Reached("output directory");
  return 0;
}

void BundleDir::Reached(std::string_view step) const {
  if (observer_) observer_(step);
}

BundlePaths BundlePathsFor(std::string_view output_dir) {
  return BundlePaths{
      .rootfs = JoinPath({output_dir, "rootfs"}),
      .config = JoinPath({output_dir, "config.json"}),
      .mount_script = JoinPath({output_dir, "mount.sh"}),
  };
}

std::string ShellQuote(std::string_view word) {
  bool safe = !word.empty();
  for (char c : word) safe = safe && IsSafeShellChar(c);
  if (safe) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string MountScriptLine(const Mount& mount, std::string_view rootfs) {
  std::vector<std::string> option_list = mount.options;
  // The kernel takes at most one page of mount options.  An overlay over many
  // layers names more lower directories than that, so, like the temporary
  // mount, it is mounted from their common directory with the lower
  // directories relative to it.  The subshell changes directory; a relative
  // target is then named from the directory the script was started in.
  std::string workdir;
  if (mount.type == "overlay") {
    size_t total = 0;
    for (const auto& o : option_list) total += o.size();
    if (total >= PageSize() - 512) {
      CompactedOptions compacted = CompactLowerdirs(option_list);
      workdir = std::move(compacted.workdir);
      option_list = std::move(compacted.options);
    }
  }
  std::string options;
  for (size_t i = 0; i < option_list.size(); ++i) {
    if (i > 0) options += ',';
    options += option_list[i];
  }
  // mount takes a word that starts with "-" for an option: a relative
  // target such as "-out/rootfs" is named from the current directory.
  std::string target(rootfs);
  if (target.starts_with('-')) target.insert(0, "./");
  std::string line;
  // A relative directory is named from "./": cd would take one that starts
  // with "-" for an option, and look a bare one up in CDPATH.
  if (!workdir.empty() && !workdir.starts_with('/')) workdir.insert(0, "./");
  if (!workdir.empty()) line += "(cd " + ShellQuote(workdir) + " && ";
  line += "mount -t ";
  line += ShellQuote(mount.type);
  line += ' ';
  line += ShellQuote(mount.source);
  line += ' ';
  if (!workdir.empty() && !rootfs.starts_with('/')) line += "\"$OLDPWD\"/";
  line += ShellQuote(target);
  line += " -o ";
  // No options leave the flag's word empty, which the shell drops.
  if (!options.empty()) line += ShellQuote(options);
  if (!workdir.empty()) line += ')';
  line += '\n';
  return line;
}

Status WriteBundleConfig(BundleDir& dir, const oci::Spec& spec) {
  const BundlePaths& paths = dir.paths();
  FB_ASSIGN_OR_RETURN(std::string json, oci::MarshalSpec(spec, 2));
  std::string failed_at;
  if (int err = dir.Resolve(/*make=*/true, &failed_at); err != 0) {
    return Fail(OsError("mkdir", failed_at, err));
  }
  // mount.sh mounts onto rootfs as root: a link there would move that mount
  // anywhere on the host.
  if (::mkdirat(dir.fd_, "rootfs", 0700) != 0) {
    int err = errno;
    struct stat st;
    if (err != EEXIST) return Fail(OsError("mkdir", paths.rootfs, err));
    if (::fstatat(dir.fd_, "rootfs", &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(OsError("mkdir", paths.rootfs, errno));
    }
    if (!S_ISDIR(st.st_mode)) return Fail(OsError("mkdir", paths.rootfs, ENOTDIR));
  }
  dir.Reached("rootfs");
  FB_RETURN_IF_ERROR(WriteFileReplacing(
      dir.fd_, "config.json", paths.config, 0666, /*script=*/false,
      [&](int fd) { return WriteAll(fd, json); }, [&] { dir.Reached("config.json text"); }));
  dir.Reached("config.json");
  return Ok();
}

Status WriteBundleMounts(BundleDir& dir, const std::vector<Mount>& mounts) {
  const BundlePaths& paths = dir.paths();
  // A shell drops or refuses a NUL byte in its script, so such a line would
  // mount something other than the record names (and no mount call could
  // take it either): refused before the file is touched.
  auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  for (const Mount& m : mounts) {
    bool nul = has_nul(m.type) || has_nul(m.source);
    for (const std::string& o : m.options) nul = nul || has_nul(o);
    if (nul) {
      return Fail(Error::OfKind(ErrInvalidArgument, "write " + paths.mount_script + ": mount " +
                                                        Quote(m.type) + " of " + Quote(m.source) +
                                                        " holds a NUL byte"));
    }
  }
  std::string failed_at;
  if (int err = dir.Resolve(/*make=*/false, &failed_at); err != 0) {
    return Fail(OsError("open", paths.mount_script, err));
  }
  // Replaced whole, so that lines of an earlier, longer run can never be left
  // behind to be run as root with this run's script.
  FB_RETURN_IF_ERROR(WriteFileReplacing(
      dir.fd_, "mount.sh", paths.mount_script, 0700, /*script=*/true,
      [&](int fd) {
        for (const Mount& m : mounts) {
          if (int err = WriteAll(fd, MountScriptLine(m, paths.rootfs)); err != 0) return err;
        }
        return 0;
      },
      [&] { dir.Reached("mount.sh text"); }));
  dir.Reached("mount.sh");
  return Ok();
}

Status WriteBundleConfig(std::string_view output_dir, const oci::Spec& spec) {
  BundleDir dir(output_dir);
  return WriteBundleConfig(dir, spec);
}

Status WriteBundleMounts(std::string_view output_dir, const std::vector<Mount>& mounts) {
  BundleDir dir(output_dir);
  return WriteBundleMounts(dir, mounts);
}

}  // namespace ferrobake
