#include "daemon/namespaces.h"

namespace ferrobake {

Context WithNamespace(const Context& ctx, const std::string& ns) {
  return ctx.WithNamespaceValue(ns)
      .WithOutgoing("containerd-namespace", ns)
      .WithTtrpc("containerd-namespace-ttrpc", {ns});
}

std::optional<std::string> Namespace(const Context& ctx) {
  if (ctx.namespace_value()) return ctx.namespace_value();
  auto it = ctx.ttrpc().find("containerd-namespace-ttrpc");
  if (it != ctx.ttrpc().end() && !it->second.empty()) return it->second.front();
  return std::nullopt;
}

}  // namespace ferrobake
