// The bundle files: the container's runtime configuration as config.json, an
// empty rootfs directory to mount onto, and mount.sh with one mount command
// per mount of the container's snapshot.
//
// Paths are the output directory joined with the fixed names and cleaned
// lexically; the rootfs path is never made absolute, so mount.sh targets the
// rootfs directory relative to where it is run when the output directory was
// given relative.
//
// mount.sh is a shell script meant to be run as root, and its fields come from
// outside (the output directory typed by the user, mount sources and options
// from the daemon).  Each field is therefore written bare only when it is made
// of characters from a conservative safe set, and single-quoted otherwise, so
// that no field can add words or commands.
//
// Thread safety: a BundleDir belongs to one thread; two writers must not
// target the same directory at once.

#ifndef FERROBAKE_FERROBAKE_BUNDLE_WRITER_H_
#define FERROBAKE_FERROBAKE_BUNDLE_WRITER_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "container/runtime_spec.h"
#include "daemon/errors.h"
#include "daemon/mount.h"

namespace ferrobake {

struct BundlePaths {
  std::string rootfs;        // output_dir/rootfs, cleaned
  std::string config;        // output_dir/config.json, cleaned
  std::string mount_script;  // output_dir/mount.sh, cleaned
};

// The bundle paths for output_dir (which may be empty, relative or end in "/").
BundlePaths BundlePathsFor(std::string_view output_dir);

// The output directory of one run, resolved once.  The first half made and
// opened it (with every missing parent, 0700 before the umask; links on the
// way are followed), or the second half alone only opens it; every bundle
// file is then made relative to that one directory.  Whatever another user
// renames meanwhile in a directory above (one they may write), the bundle
// lands whole in the directory first resolved.  Closes it when destroyed.
class BundleDir {
 public:
  // Called with a step's name right after each step of the writer:
  // "output directory" (resolved), "rootfs" (made), "config.json text" and
  // "mount.sh text" (the fresh file written, not yet renamed), "config.json"
  // and "mount.sh" (renamed over the name).  For tests that change the file
  // system between steps.
  using StepObserver = std::function<void(std::string_view step)>;

  explicit BundleDir(std::string_view output_dir, StepObserver observer = nullptr);
  BundleDir(const BundleDir&) = delete;
  BundleDir& operator=(const BundleDir&) = delete;
  ~BundleDir();

  const BundlePaths& paths() const { return paths_; }

 private:
  friend Status WriteBundleConfig(BundleDir& dir, const oci::Spec& spec);
  friend Status WriteBundleMounts(BundleDir& dir, const std::vector<Mount>& mounts);

  // Opens the output directory unless already open, making it and its
  // missing parents when make is set.  Returns 0 or the errno, with
  // *failed_at set to the path that could not be made or opened.
  int Resolve(bool make, std::string* failed_at);
  void Reached(std::string_view step) const;

  std::string output_dir_;  // cleaned
  BundlePaths paths_;
  int fd_ = -1;
  StepObserver observer_;
};

// First half: serialises spec as JSON indented by two blanks, resolves the
// output directory (see BundleDir), makes rootfs in it (0700 before the
// umask; an existing rootfs must be a directory, not a link), then writes
// config.json with no final newline (0666 before the umask; an existing
// file keeps its mode, see below).  Bundle files are written to a fresh file
// in the output directory and renamed over the name, so no link or hard link
// there is ever written through, and a failed write leaves an earlier file
// whole and no fresh file behind.  Fails with a serialisation error, or with
// "mkdir PATH: reason", "open PATH: reason", "write PATH: reason",
// "close PATH: reason" or "rename PATH: reason".
Status WriteBundleConfig(BundleDir& dir, const oci::Spec& spec);

// Second half: writes mount.sh into the same directory as config.json is
// written (0700 before the umask; an existing file keeps its mode), one line
// per mount, in order: "mount -t TYPE SOURCE ROOTFS -o OPTIONS\n", options
// joined with ",".  When the first half did not run, the output directory is
// opened here and not made.
// Both files are always a fresh file of the running user's, with only
// permission bits (never set-user-ID, set-group-ID or sticky) and without
// the group and others write bits, whatever the earlier file or the umask
// had: the script is run as root, and the configuration tells the runtime
// what to run as root.  mount.sh is always readable and executable by its
// owner, so that "./mount.sh" runs.  A relative rootfs that starts with "-"
// is written as "./-..." so mount does not take it for an option.
// No mounts give an empty file.  Fails with "open PATH: reason",
// "write PATH: reason", "close PATH: reason" or "rename PATH: reason", or,
// before touching the file, with "write PATH: mount "TYPE" of "SOURCE" holds
// a NUL byte" (ErrInvalidArgument) for a mount no shell script can carry.
Status WriteBundleMounts(BundleDir& dir, const std::vector<Mount>& mounts);

// One half on its own, resolving output_dir for this call alone.  A run that
// writes both halves uses one BundleDir, so that both land in one directory.
Status WriteBundleConfig(std::string_view output_dir, const oci::Spec& spec);
Status WriteBundleMounts(std::string_view output_dir, const std::vector<Mount>& mounts);

// One mount.sh line for mount onto rootfs.  An overlay whose options would
// not fit the kernel's one-page limit is mounted in a subshell from the
// common directory of its lower directories, named relative to it (as the
// temporary mount does); a relative rootfs is then prefixed with "$OLDPWD"/,
// the directory the script ran in.
std::string MountScriptLine(const Mount& mount, std::string_view rootfs);

// word as one shell word: bare when non-empty and made only of letters,
// digits and "_-./,=:+@%", otherwise in single quotes with each "'" written
// as '\''.  The empty word is ''.
std::string ShellQuote(std::string_view word);

}  // namespace ferrobake

#endif  // FERROBAKE_FERROBAKE_BUNDLE_WRITER_H_
