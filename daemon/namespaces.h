// The namespace of a request context, and the client of the daemon's
// Namespaces service.

#ifndef FERROBAKE_DAEMON_NAMESPACES_H_
#define FERROBAKE_DAEMON_NAMESPACES_H_

#include <map>
#include <optional>
#include <string>

#include "daemon/context.h"
#include "daemon/errors.h"

namespace ferrobake {

// ctx with the namespace value, the "containerd-namespace" header (new value
// first) and the other transport's "containerd-namespace-ttrpc" entry.
Context WithNamespace(const Context& ctx, const std::string& ns);

// The context's namespace, if any.
std::optional<std::string> Namespace(const Context& ctx);

// The validated namespace, or "namespace is required: failed precondition".
Result<std::string> NamespaceRequired(const Context& ctx);

// Checks an identifier (namespace, container id): not empty, at most 76 bytes,
// letters and digits joined by single ".", "_" or "-".
Status Validate(const std::string& id);

}  // namespace ferrobake

#endif  // FERROBAKE_DAEMON_NAMESPACES_H_
