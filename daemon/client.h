// The client's side of the link to the daemon: one gRPC connection over the
// daemon's Unix socket, shared by every service client for the whole run.
//
// Service clients are built over channel(); building one makes no daemon call.
// The connection is direct (see dialer.h): it is never re-made, so once the
// daemon goes away every call fails with ErrUnavailable instead of waiting.
// New sends one request only when given a default namespace and no default
// runtime: it reads that namespace's default-runtime label (GetLabel).
//
// Usage:
//   FB_ASSIGN_OR_RETURN(std::unique_ptr<Client> client, Client::New(kDefaultSocket));
//   Context ctx = WithNamespace(Context::Background(), kDefaultNamespace);
//   ... service clients built from *client, calls made with ctx ...
//   (void)client->Close();
//
// Thread safety: a Client may be used from several threads; calls in flight
// when Close() runs fail with ErrUnavailable.

#ifndef FERROBAKE_DAEMON_CLIENT_H_
#define FERROBAKE_DAEMON_CLIENT_H_

#include <grpcpp/channel.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/context.h"
#include "daemon/errors.h"
#include "daemon/options.h"
#include "daemon/platform.h"

namespace ferrobake {

// The fixed values of this tool.
inline constexpr char kDefaultSocket[] = "/run/containerd/containerd.sock";
inline constexpr char kDefaultNamespace[] = "default";
inline constexpr char kDefaultSnapshotter[] = "overlayfs";
inline constexpr char kDefaultRuntime[] = "io.containerd.runc.v2";
// The daemon's reserved label prefix; keys are written as this plus a suffix.
inline constexpr char kLabelDomain[] = "containerd.io";

// What New is told; every field is optional.
struct ClientOptions {
  std::string default_namespace;                // "": calls carry their own
  std::string default_runtime;                  // "": kDefaultRuntime
  std::optional<Platform> default_platform;     // none: linux/amd64
  std::chrono::nanoseconds connect_timeout{0};  // 0: 10 seconds
  // Cancelling it ends the connecting at once; none: connecting ends only
  // by success, failure or the connect timeout.
  std::optional<Context> dial_context;
};
using ClientOpt = Option<ClientOptions>;

// Makes connecting end as soon as ctx is cancelled: New then fails with
//   failed to dial "<address>": context canceled  (ErrCanceled)
ClientOpt WithDialContext(Context ctx);

class Client {
 public:
  // Connects to the daemon socket at address and returns once the daemon has
  // answered the HTTP/2 handshake.  A missing socket path is retried until
  // the connect timeout ends; then New fails with
  //   failed to dial "<address>": no socket appeared there in time: is containerd running?
  // (ErrDeadlineExceeded).  Any other connect failure ends New at once, e.g.
  //   failed to dial "<address>": nothing listens there: is containerd running?
  // See DialUnix (dialer.h) for every reason.
  // An empty address makes no connection and fails with "no grpc connection
  // or services is available: unavailable" (ErrUnavailable).
  static Result<std::unique_ptr<Client>> New(const std::string& address,
                                             const std::vector<ClientOpt>& options = {});
  // Closes the connection if Close has not.
  ~Client();

  // Closes the connection.  Calls in flight and later calls on channel() fail
  // with UNAVAILABLE in the connection layer.  Idempotent.
  Status Close();

  // What the kernel still holds of what was sent on the connection, because
  // the daemon has not read it yet (SIOCOUTQ, in the kernel's accounting,
  // not exact bytes); -1 once closed or when it cannot be told.  A daemon
  // that stopped (or hangs) leaves it above zero and unchanged.
  int64_t UnreadBytes() const;

  // The connection every service client is built on.
  std::shared_ptr<grpc::Channel> channel() const;

  const std::string& runtime() const { return runtime_; }
  const Platform& platform() const { return platform_; }
  const std::string& default_namespace() const { return default_namespace_; }

  // The snapshotter name to use: name itself when not empty, else the
  // namespace's default-snapshotter label, else "overlayfs".
  Result<std::string> ResolveSnapshotterName(const Context& ctx, const std::string& name) const;

  // The value of a label of the context's namespace ("" when absent), read
  // with one Namespaces Get.  The namespace is NamespaceRequired(ctx), else
  // the client's default namespace when set, else NamespaceRequired's error.
  // A refused Get comes back through FromGRPC.
  Result<std::string> GetLabel(const Context& ctx, const std::string& key) const;

 private:
  Client() = default;
  mutable std::mutex mu_;  // guards channel_ and fd_
  std::shared_ptr<grpc::Channel> channel_;
  // Our own duplicate of the socket gRPC owns: shutting it down ends the
  // transport even while stubs still hold the channel.  -1 once closed.
  int fd_ = -1;
  std::string runtime_;
  std::string default_namespace_;
  Platform platform_;
};

}  // namespace ferrobake

#endif  // FERROBAKE_DAEMON_CLIENT_H_
