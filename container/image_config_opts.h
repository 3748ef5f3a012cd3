// Spec options that turn the default runtime spec into the spec of one image:
// its arguments, environment, working directory, user and supplementary
// groups.
//
// User and group names are numbers only inside the image, so the options that
// need them read "/etc/passwd" and "/etc/group" of the container's own root
// filesystem.  That filesystem lives as a snapshot in the daemon: each lookup
// asks the snapshot service for the snapshot's mounts and mounts them on a
// temporary directory for the length of the lookup (WithTempMount), so the
// process must be allowed to mount.  A container record without a snapshot
// uses the spec's root path instead, which must then be absolute.
//
// Thread safety: the options keep no state; a Spec is edited by one thread.

#ifndef FERROBAKE_CONTAINER_IMAGE_CONFIG_OPTS_H_
#define FERROBAKE_CONTAINER_IMAGE_CONFIG_OPTS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "container/default_spec.h"
#include "daemon/descriptor.h"
#include "daemon/errors.h"
#include "import/image_store.h"
#include "unpack/documents.h"

namespace ferrobake {

// The environment of an image that sets none: the one PATH entry.
const std::vector<std::string>& DefaultUnixEnv();

// defaults with overrides applied: an override "NAME=value" replaces the
// default entry indexed under NAME (the last default of that name) or is
// appended; an override "NAME" blanks that default.  Appended entries are not
// indexed.  Empty entries are dropped at the end, in order.
std::vector<std::string> ReplaceOrAppendEnvValues(const std::vector<std::string>& defaults,
                                                  const std::vector<std::string>& overrides);

// What WithImageConfigArgs needs of an image: its configuration descriptor
// for the client's platform, and a way to read that blob whole.  Errors of
// either are returned unchanged by the option.
struct ImageConfigSource {
  std::function<Result<Descriptor>(const Context&)> config;
  std::function<Result<std::string>(const Context&, const Descriptor&)> read_blob;
};

// The source for an image record: its configuration for the client's platform
// found through the record's target in the daemon's content store.
ImageConfigSource ImageConfigSourceFor(const Client& client, ImageRecord image);

// Takes the image's run configuration into the spec: the environment
// (the image's, else DefaultUnixEnv(), with the spec's own entries applied
// over it), the arguments (Entrypoint, then args if not empty, else Cmd), the
// working directory ("/" when none), the user (WithUser of USER) and the
// supplementary groups (WithAdditionalGIDs of the resulting uid, or of "root"
// without USER).  Fails with "unknown image config media type TYPE" for a
// configuration of another type, "spec does not contain Linux or Windows
// section", or the first failing lookup's error.
SpecOpts WithImageConfigArgs(ImageConfigSource image, std::vector<std::string> args);

// The part of WithImageConfigArgs after the configuration was read.
SpecOpts WithImageConfig(ImageConfig config, std::vector<std::string> args);

// Sets the user from a USER value: "uid", "name", "uid:gid", or user and
// group each as a number or a name (looked up in the root filesystem; no
// mount when both are numbers).  A piece made of an optional sign and
// decimal digits is a number, never a name, and must name an id from 0 to
// kMaxAccountId ("+1000" and "-0" do; "-1" and "4294967296" do not).  Fails,
// before anything is looked up, with "invalid USER value VALUE" for three or
// more ":"-pieces and "invalid USER value VALUE: user and group ids run from
// 0 to 2147483647" for a number out of range.  A name that is not found
// fails with ErrNoUsersFound or ErrNoGroupsFound wrapped by the temporary
// mount; so does an entry for it whose ids are not valid (see
// GetUserFromPath).
SpecOpts WithUser(std::string value);

// Sets uid to uid and gid to that of the first passwd entry with that uid,
// or 0 when there is none or no passwd file.  The entries asked about are
// those whose uid the C library reads as uid (CLibraryAccountId), and each
// must be well formed.  A uid above kMaxAccountId fails with "invalid uid
// UID: user and group ids run from 0 to 2147483647".
SpecOpts WithUserID(uint32_t uid);

// Sets uid and gid from the first passwd entry named name.  Not found fails
// with ErrNoUsersFound; a missing passwd file with its open error.
SpecOpts WithUsername(std::string name);

// Sets the supplementary groups of a user (a decimal uid or a name): the
// gids of every group, in file order, that lists the user as a member and is
// not named after it.  An unknown uid, or a missing passwd or group file,
// changes nothing and is no error.  A number out of range fails with
// "invalid user TEXT: user and group ids run from 0 to 2147483647", and the
// entries asked about must be well formed, as for WithUserID.
SpecOpts WithAdditionalGIDs(std::string user);

// Runs fn with the container's root filesystem: the spec's root path when the
// record has no snapshot, else the snapshot's mounts under WithTempMount.
// Fails with "rootfs absolute path is required", "no snapshotter set for
// container", "rootfs snapshot not created for container", the Mounts error,
// or the temporary mount's errors (fn's error wrapped as "mount callback
// failed on DIR: ...").
Status WithContainerRoot(const Context& ctx, const Client& client, const ContainerRecord& container,
                         const oci::Spec& spec,
                         const std::function<Status(const std::string& root)>& fn);

}  // namespace ferrobake

#endif  // FERROBAKE_CONTAINER_IMAGE_CONFIG_OPTS_H_
