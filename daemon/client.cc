#include "daemon/client.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "daemon/dialer.h"
#include "daemon/namespaces.h"
#include "daemon/os_error.h"

namespace ferrobake {

ClientOpt WithDialContext(Context ctx) {
  return [ctx = std::move(ctx)](ClientOptions& o) {
    o.dial_context = ctx;
    return Ok();
  };
}

Result<std::unique_ptr<Client>> Client::New(const std::string& address,
                                            const std::vector<ClientOpt>& options) {
  ClientOptions opts;
  FB_RETURN_IF_ERROR(ApplyOptions(opts, options));
  if (opts.connect_timeout.count() == 0) opts.connect_timeout = std::chrono::seconds(10);

  std::unique_ptr<Client> client(new Client());
  client->default_namespace_ = opts.default_namespace;
  client->runtime_ = opts.default_runtime.empty() ? kDefaultRuntime : opts.default_runtime;
  client->platform_ = opts.default_platform.value_or(Platform{"amd64", "linux", "", {}, ""});

  if (!address.empty()) {
    const std::string target = "unix://" + address;
    auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts.connect_timeout);
    auto fd = DialUnix(target, deadline, opts.dial_context.value_or(Context::Background()));
    if (!fd) return Fail(fd.error(), "failed to dial " + Quote(address));
    // Best effort: without the duplicate, Close cannot cut a connection that
    // stubs still hold, but the client works the same.
    client->fd_ = fcntl(*fd, F_DUPFD_CLOEXEC, 0);
    client->channel_ = ChannelFromSocket(target, *fd);
  }
  if (client->channel_ == nullptr) {
    return Fail(ErrUnavailable, "no grpc connection or services is available");
  }

  if (opts.default_runtime.empty() && !client->default_namespace_.empty()) {
    FB_ASSIGN_OR_RETURN(
        std::string runtime,
        client->GetLabel(Context::Background(), std::string(kLabelDomain) + "/defaults/runtime"));
    if (!runtime.empty()) client->runtime_ = runtime;
  }
  return client;
}

Client::~Client() { (void)Close(); }

Status Client::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return Ok();
  int fd = fd_;
  fd_ = -1;
  // Shutting the socket down (not just closing our duplicate) ends gRPC's
  // transport; the channel object stays, so later calls fail in the
  // connection layer rather than on a missing channel.
  shutdown(fd, SHUT_RDWR);
  if (close(fd) != 0) return Fail(OsError("close", "daemon connection", errno));
  return Ok();
}

int64_t Client::UnreadBytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return -1;
  int queued = 0;
  if (ioctl(fd_, SIOCOUTQ, &queued) != 0) return -1;
  return queued;
}

std::shared_ptr<grpc::Channel> Client::channel() const {
  std::lock_guard<std::mutex> lock(mu_);
  return channel_;
}

Result<std::string> Client::ResolveSnapshotterName(const Context& ctx,
                                                   const std::string& name) const {
  if (!name.empty()) return name;
  FB_ASSIGN_OR_RETURN(std::string label,
                      GetLabel(ctx, std::string(kLabelDomain) + "/defaults/snapshotter"));
  return label.empty() ? std::string(kDefaultSnapshotter) : label;
}

Result<std::string> Client::GetLabel(const Context& ctx, const std::string& key) const {
  Context call_ctx = ctx;
  std::string ns;
  if (auto required = NamespaceRequired(ctx)) {
    ns = *required;
  } else if (!default_namespace_.empty()) {
    // As every call of a client with a default namespace, the request
    // carries that namespace when the context names none.
    ns = default_namespace_;
    call_ctx = WithNamespace(ctx, ns);
  } else {
    return Fail(required.error());
  }
  FB_ASSIGN_OR_RETURN(auto labels, NamespaceStore(*this).Labels(call_ctx, ns));
  auto it = labels.find(key);
  return it == labels.end() ? std::string() : it->second;
}

}  // namespace ferrobake
