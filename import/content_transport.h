// The transport under the content store client: how ContentStore's requests
// reach the daemon's Content service and its answers come back.
//
// ContentStore builds the request messages and turns answers and statuses
// into results; a transport only carries them.  The tool's transport is
// gRPC (grpc_content_transport.h).  Another one can answer from memory in
// the same process, so that code over a ContentStore runs without
// encoding a message or handing a call to another thread.
//
// Every call carries the namespace and lease of the Context it is given, as
// far as the transport has a use for them.  Statuses are the daemon's, not
// mapped: the client decides which ones it maps to error kinds.
//
// Thread safety: a ContentTransport may be used from several threads.  A
// ContentWriteStream is used by one thread at a time.

#ifndef FERROBAKE_IMPORT_CONTENT_TRANSPORT_H_
#define FERROBAKE_IMPORT_CONTENT_TRANSPORT_H_

#include <grpcpp/support/status.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "content.pb.h"
#include "daemon/context.h"

namespace ferrobake {

namespace content_api = containerd::services::content::v1;

// One Write stream: requests and their answers, strictly paired by the
// client (each request's answer is received before the next request is
// sent).
class ContentWriteStream {
 public:
  virtual ~ContentWriteStream() = default;

  // Sends one request; false when the call is over (Finish tells why).
  virtual bool Send(const content_api::WriteContentRequest& request) = 0;
  // Sends {WRITE, offset, data}.  data is lent, not copied: it stays in use
  // until the next Receive or Finish returns, or this returns false.
  virtual bool SendWrite(int64_t offset, std::string_view data) = 0;
  // The answer to the request sent last; false when the call is over.
  virtual bool Receive(content_api::WriteContentResponse* answer) = 0;
  // Half-closes the stream: no more requests.  False when the call is over.
  virtual bool WritesDone() = 0;
  // Reads and drops whatever answers remain, then ends the call and returns
  // its status.  Only for a call whose sending side is closed or broken, so
  // that the daemon ends it.  Called at most once.
  virtual grpc::Status Finish() = 0;
};

class ContentTransport {
 public:
  // Receives the answers of a streamed call in arrival order; false asks for
  // no more (the rest of the call is cancelled, and its status is not
  // looked at).
  using ListReceiver = std::function<bool(const content_api::ListContentResponse&)>;
  using ReadReceiver = std::function<bool(const content_api::ReadContentResponse&)>;

  virtual ~ContentTransport() = default;

  virtual grpc::Status Info(const Context& ctx, const content_api::InfoRequest& request,
                            content_api::InfoResponse* answer) const = 0;
  virtual grpc::Status Update(const Context& ctx, const content_api::UpdateRequest& request,
                              content_api::UpdateResponse* answer) const = 0;
  virtual grpc::Status List(const Context& ctx, const content_api::ListContentRequest& request,
                            const ListReceiver& receive) const = 0;
  virtual grpc::Status Read(const Context& ctx, const content_api::ReadContentRequest& request,
                            const ReadReceiver& receive) const = 0;
  virtual grpc::Status Abort(const Context& ctx,
                             const content_api::AbortRequest& request) const = 0;
  // Opens a Write stream with ctx; the daemon sees nothing until the first
  // request.
  virtual std::unique_ptr<ContentWriteStream> OpenWrite(const Context& ctx) const = 0;
};

}  // namespace ferrobake

#endif  // FERROBAKE_IMPORT_CONTENT_TRANSPORT_H_
