// The namespace of a request context, the validation of identifiers, and the
// client of the daemon's Namespaces service.
//
// Every daemon call is scoped by the namespace that its context carries as
// the "containerd-namespace" request header.
//
// Thread safety: the functions keep no state; a NamespaceStore may be used
// from several threads.

#ifndef FERROBAKE_DAEMON_NAMESPACES_H_
#define FERROBAKE_DAEMON_NAMESPACES_H_

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "daemon/context.h"
#include "daemon/errors.h"

namespace ferrobake {

class Client;
struct NamespacesStub;  // the generated service stub, defined in namespaces.cc

// ctx with the namespace value, the "containerd-namespace" header (new value
// first) and the other transport's "containerd-namespace-ttrpc" entry.
Context WithNamespace(const Context& ctx, const std::string& ns);

// The context's namespace, if any: its namespace value, else the first value
// of the other transport's namespace entry.
std::optional<std::string> Namespace(const Context& ctx);

// The validated namespace.  Fails with "namespace is required" wrapping
// ErrFailedPrecondition when there is none or it is empty, and with
// "namespace validation: <Validate's text>" (ErrInvalidArgument) when the name
// is not a valid identifier.
Result<std::string> NamespaceRequired(const Context& ctx);

// The longest identifier Validate accepts, in bytes.
inline constexpr size_t kMaxIdentifierLength = 76;

// Checks an identifier (a namespace name): not empty, at most 76 bytes, ASCII
// letters and digits joined by single ".", "_" or "-".  Every failure is of
// kind ErrInvalidArgument:
//   identifier must not be empty: invalid argument
//   identifier "<id>" greater than maximum length (76 characters): invalid argument
//   identifier "<id>" must match ^[A-Za-z0-9]+(?:[._-](?:[A-Za-z0-9]+))*$: invalid argument
Status Validate(const std::string& id);

// The client of the daemon's Namespaces service.  Building one makes no call.
class NamespaceStore {
 public:
  explicit NamespaceStore(const Client& client);

  // The labels of namespace name, from one Namespaces Get made with ctx.  A
  // refused call comes back through FromGRPC (a missing namespace is
  // ErrNotFound).
  Result<std::map<std::string, std::string>> Labels(const Context& ctx,
                                                    const std::string& name) const;

 private:
  std::shared_ptr<const NamespacesStub> stub_;
};

}  // namespace ferrobake

#endif  // FERROBAKE_DAEMON_NAMESPACES_H_
