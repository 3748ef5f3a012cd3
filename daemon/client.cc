#include "daemon/client.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

namespace ferrobake {

// Provisional connection: the Unix-socket dialer with its retry rules replaces
// this plain channel.
Result<std::unique_ptr<Client>> Client::New(const std::string& address,
                                            const std::vector<ClientOpt>& options) {
  ClientOptions opts;
  FB_RETURN_IF_ERROR(ApplyOptions(opts, options));
  if (opts.connect_timeout.count() == 0) opts.connect_timeout = std::chrono::seconds(10);
  std::unique_ptr<Client> client(new Client());
  client->default_namespace_ = opts.default_namespace;
  client->runtime_ = opts.default_runtime.empty() ? kDefaultRuntime : opts.default_runtime;
  client->platform_ = opts.default_platform.value_or(Platform{"amd64", "linux", "", {}, ""});
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(16 << 20);
  args.SetMaxSendMessageSize(16 << 20);
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, "localhost");
  auto channel =
      grpc::CreateCustomChannel("unix:" + address, grpc::InsecureChannelCredentials(), args);
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + opts.connect_timeout)) {
    return Fail(Error::Wrap(ErrDeadlineExceeded, "failed to dial " + Quote(address)));
  }
  client->channel_ = std::move(channel);
  return client;
}

Client::~Client() { (void)Close(); }

Status Client::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  channel_.reset();
  return Ok();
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

Result<std::string> Client::GetLabel(const Context&, const std::string&) const {
  return Fail(ErrNotImplemented, "namespace labels");
}

}  // namespace ferrobake
