/*
 * Puts a namespace into a request context, reads it back, checks identifiers and fetches a
 * namespace's labels from the daemon. WithNamespace writes the name in three places, but Namespace
 * looks in only two of them, the context value and the ttrpc entry, so a bare outgoing header
 * doesn't count. NamespaceRequired builds on Namespace and Validate, while Labels sends its name
 * argument as given, without validating it.
 */
#include "daemon/namespaces.h"

#include "daemon/client.h"
#include "daemon/grpc_errors.h"
#include "namespaces.grpc.pb.h"

namespace ferrobake {
namespace {

// Used only as text in Validate's message. MatchesIdentifier does the checking, so the two must
// change together.
constexpr char kIdentifierPattern[] = "^[A-Za-z0-9]+(?:[._-](?:[A-Za-z0-9]+))*$";

// Fixed ASCII ranges keep the answer independent of the locale, and every byte of a multi-byte
// UTF-8 character is refused.
bool IsAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The identifier pattern, checked by hand: runs of ASCII letters and digits
// separated by exactly one of ".", "_", "-".
bool MatchesIdentifier(const std::string& id) {
  bool after_alnum = false;  // false at the start and right after a separator
  for (char c : id) {
    if (IsAlnum(c)) {
      after_alnum = true;
    } else if ((c == '.' || c == '_' || c == '-') && after_alnum) {
      // A second separator in a row finds the flag false and is rejected: "a__b" fails at its
      // second "_".
      after_alnum = false;
    } else {
      return false;
    }
  }
  // False for an empty id and for one ending in a separator, such as "a.".
  return after_alnum;
}

}  // namespace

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

Result<std::string> NamespaceRequired(const Context& ctx) {
  std::optional<std::string> ns = Namespace(ctx);
  // An empty name counts as missing here, before Validate could report it as an invalid argument.
  if (!ns || ns->empty()) return Fail(ErrFailedPrecondition, "namespace is required");
  if (auto s = Validate(*ns); !s) return Fail(s.error(), "namespace validation");
  return *ns;
}

Status Validate(const std::string& id) {
  if (id.empty()) return Fail(ErrInvalidArgument, "identifier must not be empty");
  if (id.size() > kMaxIdentifierLength) {
    return Fail(ErrInvalidArgument, "identifier " + Quote(id) + " greater than maximum length (" +
                                        std::to_string(kMaxIdentifierLength) + " characters)");
  }
  if (!MatchesIdentifier(id)) {
    return Fail(ErrInvalidArgument,
                "identifier " + Quote(id) + " must match " + kIdentifierPattern);
  }
  return Ok();
}

// The generated stub of the Namespaces service, kept out of the header.
struct NamespacesStub {
  explicit NamespacesStub(const std::shared_ptr<grpc::Channel>& channel)
      : stub(containerd::services::namespaces::v1::Namespaces::NewStub(channel)) {}
  std::unique_ptr<containerd::services::namespaces::v1::Namespaces::StubInterface> stub;
};

NamespaceStore::NamespaceStore(const Client& client)
    : stub_(std::make_shared<NamespacesStub>(client.channel())) {}

Result<std::map<std::string, std::string>> NamespaceStore::Labels(const Context& ctx,
                                                                  const std::string& name) const {
  containerd::services::namespaces::v1::GetNamespaceRequest req;
  req.set_name(name);
  containerd::services::namespaces::v1::GetNamespaceResponse resp;
  CallContext call(ctx);
  FB_RETURN_IF_ERROR(CheckGRPC(stub_->stub->Get(call.get(), req, &resp)));
  const auto& labels = resp.namespace_().labels();
  // Copied into an ordered map, so callers iterate by key; a protobuf map promises no order.
  return std::map<std::string, std::string>(labels.begin(), labels.end());
}

}  // namespace ferrobake
