// The default runtime configuration of a Linux container and the options that
// edit it.
//
// GenerateSpec builds the fixed default (process as root in "/", the default
// capability sets, one open-files limit, the standard /proc, /dev, /sys and
// /run mounts, new pid/ipc/uts/mount/network namespaces, all devices denied,
// the usual masked and read-only /proc paths) stamped with the container's
// cgroups path, then applies the spec options in order.
//
// Thread safety: the functions keep no state; a Spec is edited by one thread.

#ifndef FERROBAKE_CONTAINER_DEFAULT_SPEC_H_
#define FERROBAKE_CONTAINER_DEFAULT_SPEC_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "container/container_record.h"
#include "container/runtime_spec.h"
#include "daemon/client.h"
#include "daemon/context.h"
#include "daemon/errors.h"

namespace ferrobake {

// An edit of the spec of the container being assembled.  The client lets an
// option reach the daemon (for example the container's snapshot); the record
// says which container it is.  Returns an error to stop the option list.
using SpecOpts =
    std::function<Status(const Context&, const Client&, const ContainerRecord&, oci::Spec&)>;

// The cgroups path of a container: "/", ns and id joined with "/" and cleaned
// lexically, so an id holding "/" adds levels and ".." cannot climb above "/".
std::string CgroupsPath(std::string_view ns, std::string_view id);

// Replaces the whole of *spec with the Linux default for container id in the
// context's namespace.  Fails with the namespace error (no namespace, or an
// invalid one) and then leaves *spec untouched.
Status PopulateDefaultUnixSpec(const Context& ctx, oci::Spec& spec, const std::string& id);

// Runs opts in order on spec.  The first failing option stops the list and its
// error is returned unchanged; later options do not run.
Status ApplyOpts(const Context& ctx, const Client& client, const ContainerRecord& container,
                 oci::Spec& spec, const std::vector<SpecOpts>& opts);

// The default spec for container.id, with opts applied.  On failure the
// partly edited spec is dropped and the error returned unchanged.
Result<oci::Spec> GenerateSpec(const Context& ctx, const Client& client,
                               const ContainerRecord& container, const std::vector<SpecOpts>& opts);

}  // namespace ferrobake

#endif  // FERROBAKE_CONTAINER_DEFAULT_SPEC_H_
