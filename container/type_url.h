// The registry of type URLs under which records travel packed in protobuf Any
// messages, and MarshalAny, which packs a record.
//
// The runtime configuration types are registered at start under the domain
// the daemon itself uses for them, so a packed spec reads as a runtime spec to
// the daemon and to every other client.
//
// Thread safety: the registry is filled before main and read under a lock;
// every function may be called from any thread.

#ifndef FERROBAKE_CONTAINER_TYPE_URL_H_
#define FERROBAKE_CONTAINER_TYPE_URL_H_

#include <google/protobuf/any.pb.h>
#include <google/protobuf/message.h>

#include <string>
#include <typeindex>
#include <vector>

#include "container/runtime_spec.h"
#include "daemon/errors.h"

namespace ferrobake {

// The first element of every registered type URL.
inline constexpr char kTypeURLDomain[] = "types.containerd.io";

// Registers type under the URL made of path joined with "/".
void RegisterTypeURL(std::type_index type, const std::vector<std::string>& path);

// The registered URL of type; "<name> not found" when it has none.
Result<std::string> TypeURL(std::type_index type, const std::string& name);

// A runtime spec packed as its compact JSON under its type URL.
Result<google::protobuf::Any> MarshalAny(const oci::Spec& spec);
// A protobuf message packed under its registered URL, or its full message
// name when it has none.  An Any is returned unchanged.
Result<google::protobuf::Any> MarshalAny(const google::protobuf::Message& message);

}  // namespace ferrobake

#endif  // FERROBAKE_CONTAINER_TYPE_URL_H_
