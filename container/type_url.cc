/*
 * Keeps one process-wide map from C++ types to type URLs and packs records into protobuf Any
 * messages with it. A static initialiser enters the runtime configuration types, and both
 * MarshalAny overloads look their URL up through TypeURL. Without an entry the spec overload
 * fails, while the message overload falls back to the message's full name.
 */
#include "container/type_url.h"

#include <map>
#include <mutex>

namespace ferrobake {
namespace {

// A function-local static is built on first use, so registration works from static initialisers in
// whatever order they run.
std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
std::map<std::type_index, std::string>& Registry() {
  // Never deleted, so the map stays usable while other static objects are being destroyed.
  static auto* registry = new std::map<std::type_index, std::string>();
  return *registry;
}

// The runtime configuration types, under the daemon's own domain and the
// runtime specification's major version.
const bool kRegistered = [] {
  const std::string major = "1";
  RegisterTypeURL(typeid(oci::Spec),
                  {kTypeURLDomain, "opencontainers/runtime-spec", major, "Spec"});
  RegisterTypeURL(typeid(oci::Process),
                  {kTypeURLDomain, "opencontainers/runtime-spec", major, "Process"});
  RegisterTypeURL(typeid(oci::LinuxResources),
                  {kTypeURLDomain, "opencontainers/runtime-spec", major, "LinuxResources"});
  RegisterTypeURL(typeid(oci::WindowsResources),
                  {kTypeURLDomain, "opencontainers/runtime-spec", major, "WindowsResources"});
  return true;
}();

}  // namespace

void RegisterTypeURL(std::type_index type, const std::vector<std::string>& path) {
  std::string url;
  for (const auto& p : path) {
    if (!url.empty()) url += '/';
    url += p;
  }
  std::lock_guard<std::mutex> lock(Mu());
  // Registering a type again replaces its URL.
  Registry()[type] = url;
}

Result<std::string> TypeURL(std::type_index type, const std::string& name) {
  std::lock_guard<std::mutex> lock(Mu());
  auto it = Registry().find(type);
  if (it == Registry().end()) return Fail(ErrNotFound, "type " + name);
  // The string is copied before the lock is released, so a later registration cannot change it
  // under the caller.
  return it->second;
}

Result<google::protobuf::Any> MarshalAny(const oci::Spec& spec) {
  (void)kRegistered;
  FB_ASSIGN_OR_RETURN(std::string url, TypeURL(typeid(oci::Spec), "oci.Spec"));
  FB_ASSIGN_OR_RETURN(std::string json, oci::MarshalSpec(spec));
  google::protobuf::Any any;
  any.set_type_url(std::move(url));
  any.set_value(std::move(json));
  return any;
}

Result<google::protobuf::Any> MarshalAny(const google::protobuf::Message& message) {
  if (auto* any = dynamic_cast<const google::protobuf::Any*>(&message)) return *any;
  std::string url;
  // typeid on a reference to a polymorphic class gives the dynamic type, so the concrete message's
  // entry is found.
  if (auto registered = TypeURL(typeid(message), message.GetTypeName())) {
    url = *registered;
  } else {
    url = message.GetTypeName();
  }
  google::protobuf::Any out;
  out.set_type_url(std::move(url));
  if (!message.SerializeToString(out.mutable_value())) {
    return Fail("marshal " + message.GetTypeName() + ": encoding failed");
  }
  return out;
}

}  // namespace ferrobake
