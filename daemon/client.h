// The client's side of the link to the daemon: one gRPC connection over the
// daemon's Unix socket, shared by every service client for the whole run.
//
// Service clients are built over channel(); building one makes no daemon call.
//
// Thread safety: a Client may be used from several threads; Close() must not
// race with calls in flight.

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
#include "unpack/descriptor.h"

namespace ferrobake {

// The fixed values of this tool.
inline constexpr char kDefaultSocket[] = "/run/containerd/containerd.sock";
inline constexpr char kDefaultNamespace[] = "default";
inline constexpr char kDefaultSnapshotter[] = "overlayfs";
inline constexpr char kDefaultRuntime[] = "io.containerd.runc.v2";
// The daemon's reserved label prefix; keys are written as this plus a suffix.
inline constexpr char kLabelDomain[] = "containerd.io";

struct ClientOptions {
  std::string default_namespace;
  std::string default_runtime;
  std::optional<Platform> default_platform;
  std::chrono::nanoseconds connect_timeout{0};
};
using ClientOpt = Option<ClientOptions>;

class Client {
 public:
  // Connects to the daemon socket at address; returns when the connection is
  // ready.  Fails with "failed to dial %q" and the reason.
  static Result<std::unique_ptr<Client>> New(const std::string& address,
                                             const std::vector<ClientOpt>& options = {});
  ~Client();

  // Closes the connection; later calls fail in the connection layer.
  Status Close();

  // The connection every service client is built on.
  std::shared_ptr<grpc::Channel> channel() const;

  const std::string& runtime() const { return runtime_; }
  const Platform& platform() const { return platform_; }
  const std::string& default_namespace() const { return default_namespace_; }

  // The snapshotter name to use: name itself when not empty, else the
  // namespace's default-snapshotter label, else "overlayfs".
  Result<std::string> ResolveSnapshotterName(const Context& ctx, const std::string& name) const;

  // The value of a label of the context's namespace ("" when absent).
  Result<std::string> GetLabel(const Context& ctx, const std::string& key) const;

 private:
  Client() = default;
  mutable std::mutex mu_;  // guards channel_
  std::shared_ptr<grpc::Channel> channel_;
  int fd_ = -1;  // the connected socket handed to gRPC
  std::string runtime_;
  std::string default_namespace_;
  Platform platform_;
};

}  // namespace ferrobake

#endif  // FERROBAKE_DAEMON_CLIENT_H_
