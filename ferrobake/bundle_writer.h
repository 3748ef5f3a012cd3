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
// Thread safety: the functions keep no state; two writers must not target the
// same directory at once.

#ifndef FERROBAKE_FERROBAKE_BUNDLE_WRITER_H_
#define FERROBAKE_FERROBAKE_BUNDLE_WRITER_H_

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

// First half: serialises spec as JSON indented by two blanks, creates the
// rootfs directory with every missing parent (0700 before the umask; an
// existing rootfs must be a directory, not a link), then writes config.json
// with no final newline (0666 before the umask; an existing file keeps its
// mode; never writable by group or others, see WriteBundleMounts).  Bundle files are written to a
// fresh file in the output directory and renamed over the name, so no link or hard link there is
// ever written through, and a failed write leaves an earlier file whole. Fails with a serialisation
// error, or with "mkdir PATH: reason", "open PATH: reason", "write PATH: reason", "close PATH:
// reason" or "rename PATH: reason".
Status WriteBundleConfig(std::string_view output_dir, const oci::Spec& spec);

// Second half: writes mount.sh as config.json is written (0700 before the
// umask; an existing file keeps its mode), one line per mount, in order:
// "mount -t TYPE SOURCE ROOTFS -o OPTIONS\n", options joined with ",".
// Both files are always a fresh file of the running user's, without the group
// and others write bits whatever the earlier file or the umask had: the
// script is run as root, and the configuration tells the runtime what to run
// as root.  A relative rootfs that starts with "-" is written as
// "./-..." so mount does not take it for an option.
// No mounts give an empty file.  Fails with "open PATH: reason",
// "write PATH: reason", "close PATH: reason" or "rename PATH: reason", or,
// before touching the file, with "write PATH: mount "TYPE" of "SOURCE" holds
// a NUL byte" (ErrInvalidArgument) for a mount no shell script can carry.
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

// Creates path and every missing parent with mode perm (before the umask).
// An existing directory, or a link to one, is accepted.  Fails with
// "mkdir P: reason" for the first P that cannot be made, or
// "mkdir P: not a directory" when P exists and is something else.
Status MkdirAll(const std::string& path, unsigned perm);

}  // namespace ferrobake

#endif  // FERROBAKE_FERROBAKE_BUNDLE_WRITER_H_
