#include "ferrobake/bundle_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "container/mount_linux.h"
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

// Splits path into its directory ("." for a bare name) and last element.
std::pair<std::string, std::string> SplitDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Writes a bundle file as root into a directory others may share, so the file
// is never opened by its name: a link planted there would redirect the write
// to any file on the host, and a hard link would truncate another's file.
// The text goes to a fresh file beside it (O_EXCL, no link followed), which
// then replaces the name in one rename, so the file is always the running
// user's.  An existing regular file's mode is kept; otherwise mode applies,
// before the umask; either way without the group and others write bits.  A failure leaves the old
// file as it was and removes the fresh one.  Errors name the final path:
// "open PATH: reason", "write PATH: reason", "close PATH: reason",
// "rename PATH: reason".
template <class Body>
Status WriteFileReplacing(const std::string& path, mode_t mode, Body write_body) {
  const auto [dir, base] = SplitDir(path);
  struct stat old;
  const bool keep_mode = ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);

  std::string temp;
  int fd = -1;
  for (int draw = 0; fd < 0; ++draw) {
    temp = dir + "/." + base + "." + std::to_string(RandomBelow(1000000000));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && (errno != EEXIST || draw >= 100)) return Fail(OsError("open", path, errno));
  }
  auto fail = [&](const char* op, int err) {
    ::unlink(temp.c_str());
    return Fail(OsError(op, path, err));
  };
  // Run as root, the script and the configuration decide what runs as root:
  // whoever may write them may run commands as root.  So neither is ever
  // writable by group or others, whether those bits came from an earlier
  // file (perhaps another user's, in a shared directory) or from a lax umask.
  struct stat made;
  if (::fstat(fd, &made) != 0) {
    int err = errno;
    ::close(fd);
    return fail("open", err);
  }
  const mode_t want =
      ((keep_mode ? old.st_mode : made.st_mode) & 07777) & ~mode_t{S_IWGRP | S_IWOTH};
  if ((made.st_mode & 07777) != want && ::fchmod(fd, want) != 0) {
    int err = errno;
    ::close(fd);
    return fail("open", err);
  }
  if (int err = write_body(fd); err != 0) {
    ::close(fd);
    return fail("write", err);
  }
  if (::close(fd) != 0) return fail("close", errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  return Ok();
}

}  // namespace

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

Status MkdirAll(const std::string& path, unsigned perm) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(OsError("mkdir", path, ENOTDIR));
  }
  // Make the parent first: skip trailing slashes, then the last element.
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) FB_RETURN_IF_ERROR(MkdirAll(path.substr(0, j - 1), perm));
  if (::mkdir(path.c_str(), perm) != 0) {
    int err = errno;
    // Someone else may have made it in between; a directory is all we need.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(OsError("mkdir", path, err));
  }
  return Ok();
}

Status WriteBundleConfig(std::string_view output_dir, const oci::Spec& spec) {
  const BundlePaths paths = BundlePathsFor(output_dir);
  FB_ASSIGN_OR_RETURN(std::string json, oci::MarshalSpec(spec, 2));
  FB_RETURN_IF_ERROR(MkdirAll(paths.rootfs, 0700));
  // mount.sh mounts onto rootfs as root: a link there would move that mount
  // anywhere on the host.
  struct stat st;
  if (::lstat(paths.rootfs.c_str(), &st) != 0) return Fail(OsError("mkdir", paths.rootfs, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(OsError("mkdir", paths.rootfs, ENOTDIR));
  return WriteFileReplacing(paths.config, 0666, [&](int fd) { return WriteAll(fd, json); });
}

Status WriteBundleMounts(std::string_view output_dir, const std::vector<Mount>& mounts) {
  const BundlePaths paths = BundlePathsFor(output_dir);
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
  // Replaced whole, so that lines of an earlier, longer run can never be left
  // behind to be run as root with this run's script.
  return WriteFileReplacing(paths.mount_script, 0700, [&](int fd) {
    for (const Mount& m : mounts) {
      if (int err = WriteAll(fd, MountScriptLine(m, paths.rootfs)); err != 0) return err;
    }
    return 0;
  });
}

}  // namespace ferrobake
