#include "container/detached_mount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include "container/mount_linux.h"
#include "container/scoped_fd.h"
#include "daemon/os_error.h"

namespace ferrobake {
namespace {

constexpr int kUnmountAttempts = 50;
constexpr auto kUnmountWait = std::chrono::milliseconds(50);

std::string Hex(unsigned long v) {
  char buf[32];
  snprintf(buf, sizeof buf, "0x%lx", v);
  return buf;
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The first error message the kernel left in a file-system context's log
// ("e overlay: Unknown parameter 'x'" gives "overlay: Unknown parameter
// 'x'"), or "".
std::string KernelMessage(int fsfd) {
  char buf[1024];
  for (;;) {
    ssize_t n = read(fsfd, buf, sizeof buf - 1);
    if (n <= 0) return "";
    std::string_view line(buf, static_cast<size_t>(n));
    while (line.ends_with('\n')) line.remove_suffix(1);
    if (line.starts_with("e ")) return std::string(line.substr(2));
  }
}

// The layers of an overlay's lower-directory list, split where the kernel
// splits it: at ":" not escaped by "\", the layers after "::" being data
// layers, and each layer with its escapes undone.  Empty when the list is
// malformed (an empty layer, ":::"), which is then left to the kernel.
std::vector<FsParameter> LowerLayers(std::string_view list) {
  std::vector<FsParameter> layers;
  std::string key = "lowerdir+";
  std::string layer;
  for (size_t i = 0; i <= list.size(); ++i) {
    if (i < list.size() && list[i] == '\\' && i + 1 < list.size()) {
      layer += list[++i];
      continue;
    }
    if (i < list.size() && list[i] != ':') {
      layer += list[i];
      continue;
    }
    if (layer.empty()) return {};
    layers.push_back({key, std::move(layer)});
    layer.clear();
    if (i + 1 < list.size() && list[i + 1] == ':') {
      if (key == "datadir+") return {};
      key = "datadir+";
      ++i;
    }
  }
  return layers;
}

// Sets one parameter on the context fsfd.  A value too long for the call
// is given as a descriptor of the directory it names, which the overlay takes
// for its layers, upper and work directories.
Status SetParameter(int fsfd, const FsParameter& p) {
  const std::string what = "option " + p.key + (p.value ? "=" + *p.value : "");
  int rc;
  if (!p.value) {
    rc = fsconfig(fsfd, FSCONFIG_SET_FLAG, p.key.c_str(), nullptr, 0);
  } else if (p.value->size() <= kMaxFsconfigValue) {
    rc = fsconfig(fsfd, FSCONFIG_SET_STRING, p.key.c_str(), p.value->c_str(), 0);
  } else {
    ScopedFd dir(open(p.value->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return Fail(OsError("open", *p.value, errno), what);
    rc = fsconfig(fsfd, FSCONFIG_SET_FD, p.key.c_str(), nullptr, dir.get());
  }
  if (rc == 0) return Ok();
  int err = errno;
  std::string message = KernelMessage(fsfd);
  return Fail(OsError(message.empty() ? what : what + " (" + message + ")", err));
}

// The detached mount of a bind source, with its attributes set.
Result<int> CloneBindSource(const Mount& m, unsigned long flags, uint64_t attrs) {
  const bool recursive = flags & MS_REC;
  int tree = open_tree(AT_FDCWD, m.source.c_str(),
                       OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | (recursive ? AT_RECURSIVE : 0));
  if (tree < 0) return Fail(OsError("clone " + m.source, errno));
  mount_attr attr{};
  attr.attr_set = attrs;
  // The clone keeps its source's access-time mode unless the record names one.
  if (flags & (MS_NOATIME | MS_STRICTATIME)) {
    attr.attr_clr = MOUNT_ATTR__ATIME;
  } else {
    attr.attr_set &= ~static_cast<uint64_t>(MOUNT_ATTR__ATIME);
  }
  if (mount_setattr(tree, "", AT_EMPTY_PATH | (recursive ? AT_RECURSIVE : 0), &attr, sizeof attr) !=
      0) {
    int err = errno;
    close(tree);
    return Fail(OsError("set attributes of the clone of " + m.source, err));
  }
  return tree;
}

// The detached mount of a new file system made from m's parameters.
Result<int> MakeFileSystem(const Mount& m, const MountFlagsAndData& parsed, uint64_t attrs) {
  ScopedFd fsfd(fsopen(m.type.c_str(), FSOPEN_CLOEXEC));
  if (fsfd.get() < 0) return Fail(ErrnoError(errno));
  for (const FsParameter& p : FsParametersFor(m, parsed)) {
    FB_RETURN_IF_ERROR(SetParameter(fsfd.get(), p));
  }
  if (fsconfig(fsfd.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) {
    int err = errno;
    std::string message = KernelMessage(fsfd.get());
    return Fail(OsError(message.empty() ? "create" : "create (" + message + ")", err));
  }
  int mnt = fsmount(fsfd.get(), FSMOUNT_CLOEXEC, static_cast<unsigned int>(attrs));
  if (mnt < 0) return Fail(OsError("fsmount", errno));
  return mnt;
}

}  // namespace

uint64_t MountAttrsFor(unsigned long flags) {
  uint64_t attrs = 0;
  if (flags & MS_RDONLY) attrs |= MOUNT_ATTR_RDONLY;
  if (flags & MS_NOSUID) attrs |= MOUNT_ATTR_NOSUID;
  if (flags & MS_NODEV) attrs |= MOUNT_ATTR_NODEV;
  if (flags & MS_NOEXEC) attrs |= MOUNT_ATTR_NOEXEC;
  if (flags & MS_NODIRATIME) attrs |= MOUNT_ATTR_NODIRATIME;
  if (flags & MS_STRICTATIME) {
    attrs |= MOUNT_ATTR_STRICTATIME;
  } else if (flags & MS_NOATIME) {
    attrs |= MOUNT_ATTR_NOATIME;
  } else {
    attrs |= MOUNT_ATTR_RELATIME;
  }
  return attrs;
}

std::vector<FsParameter> FsParametersFor(const Mount& m, const MountFlagsAndData& parsed) {
  std::vector<FsParameter> out;
  if (parsed.flags & MS_RDONLY) out.push_back({"ro", std::nullopt});
  if (parsed.flags & MS_SYNCHRONOUS) out.push_back({"sync", std::nullopt});
  if (parsed.flags & MS_DIRSYNC) out.push_back({"dirsync", std::nullopt});
  if (parsed.flags & MS_MANDLOCK) out.push_back({"mand", std::nullopt});
  if (!m.source.empty()) out.push_back({"source", m.source});
  for (const std::string& option : parsed.data) {
    size_t eq = option.find('=');
    if (eq == std::string::npos) {
      out.push_back({option, std::nullopt});
      continue;
    }
    FsParameter p{option.substr(0, eq), option.substr(eq + 1)};
    if (m.type == "overlay" && p.key == "lowerdir" && p.value->size() > kMaxFsconfigValue) {
      std::vector<FsParameter> layers = LowerLayers(*p.value);
      if (!layers.empty()) {
        // An empty list first drops the layers of any earlier list, as a
        // later "lowerdir=" replaces an earlier one.
        out.push_back({"lowerdir", ""});
        out.insert(out.end(), layers.begin(), layers.end());
        continue;
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

Status MountThroughLink(const Mount& m, int dirfd, const std::string& name, uint64_t extra_attrs) {
  unsigned long extra_flags = 0;
  if (extra_attrs & MOUNT_ATTR_RDONLY) extra_flags |= MS_RDONLY;
  if (extra_attrs & MOUNT_ATTR_NODEV) extra_flags |= MS_NODEV;
  if (extra_attrs & MOUNT_ATTR_NOSUID) extra_flags |= MS_NOSUID;
  if (extra_attrs & MOUNT_ATTR_NOEXEC) extra_flags |= MS_NOEXEC;
  const std::string what = "mount on " + name + " through " + FdPath(dirfd);
  auto calls = PlanMount(m, FdPath(dirfd));
  if (!calls) return Fail(calls.error(), what);
  for (MountCall& c : *calls) {
    // The link leads to the directory itself, where a new mount lands on top
    // of the others; a remount would need the mount's own root instead.
    if (c.flags & (MS_REMOUNT | MS_BIND)) {
      return Fail(Error::OfKind(ErrInvalidArgument, what + ": a bind or remount record"));
    }
    c.flags |= extra_flags;
    Status s = MakeMountCall(c);
    if (!s) return Fail(s.error(), what);
  }
  return Ok();
}

Status MountOnDirectory(const Mount& m, int dirfd, const std::string& name, uint64_t extra_attrs) {
  MountFlagsAndData parsed = ParseMountOptions(m.options);
  auto call_error = [&](const Error& cause) {
    return Error::Wrap(cause, "mount " + Quote(m.source) + " on " + Quote(name) + " type " +
                                  Quote(m.type) + " flags " + Hex(parsed.flags));
  };
  // A NUL would silently cut an argument short in the kernel's eyes.
  bool nul = HasNul(m.source) || HasNul(m.type);
  for (const std::string& o : m.options) nul = nul || HasNul(o);
  if (nul) return Fail(call_error(ErrnoError(EINVAL)));
  if (parsed.flags & MS_REMOUNT) {
    return Fail(call_error(Error::OfKind(
        ErrInvalidArgument, "remount of a fresh directory: there is no mount of its own")));
  }

  const uint64_t attrs = MountAttrsFor(parsed.flags) | extra_attrs;
  const bool bind = parsed.flags & MS_BIND;
  Result<int> detached =
      bind ? CloneBindSource(m, parsed.flags, attrs) : MakeFileSystem(m, parsed, attrs);
  if (!detached) {
    // Kernels before the context calls, and those whose overlay takes
    // neither its options one by one nor layers one at a time, cannot take a
    // value this long: the mount call can, planned as usual.
    const Error& e = detached.error();
    bool long_value = false;
    for (const FsParameter& p : FsParametersFor(m, parsed)) {
      long_value =
          long_value || p.key.ends_with('+') || (p.value && p.value->size() > kMaxFsconfigValue);
    }
    if (!bind && (e.Is(ErrnoError(ENOSYS)) || (long_value && e.Is(ErrnoError(EINVAL))))) {
      return MountThroughLink(m, dirfd, name, extra_attrs);
    }
    return Fail(call_error(e));
  }
  ScopedFd mnt(*detached);
  if (move_mount(mnt.get(), "", dirfd, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) !=
      0) {
    return Fail(call_error(OsError("move_mount", errno)));
  }
  return Ok();
}

Status UnmountTopOf(int dirfd, const std::string& name, int flags) {
  // The link is followed to the directory held, and the unmount goes on from
  // there to the topmost mount on it.
  const std::string path = FdPath(dirfd);
  for (int attempt = 0; attempt < kUnmountAttempts; ++attempt) {
    if (umount2(path.c_str(), flags) == 0) return Ok();
    if (errno != EBUSY) return Fail(OsError("unmount", name, errno));
    std::this_thread::sleep_for(kUnmountWait);
  }
  return Fail(OsError("failed to unmount target " + name, EBUSY));
}

Status UnmountAllOf(int dirfd, const std::string& name, int flags) {
  for (;;) {
    Status s = UnmountTopOf(dirfd, name, flags);
    if (s) continue;
    // EINVAL: the directory is no longer a mount point, so every layer is gone.
    if (s.error().Is(ErrnoError(EINVAL))) return Ok();
    return s;
  }
}

}  // namespace ferrobake
