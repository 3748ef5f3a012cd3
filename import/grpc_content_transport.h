// The content store client's transport over gRPC: the daemon's Content
// service on a channel (see content_transport.h).
//
// A WRITE request is not built as a message: its head is encoded by hand and
// its payload travels as a slice of the caller's memory, so that a chunk goes
// onto the connection without being copied.

#ifndef FERROBAKE_IMPORT_GRPC_CONTENT_TRANSPORT_H_
#define FERROBAKE_IMPORT_GRPC_CONTENT_TRANSPORT_H_

#include <memory>

#include "import/content_transport.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace ferrobake {

// Makes no call; the transport keeps the channel alive.
std::shared_ptr<const ContentTransport> NewGrpcContentTransport(
    std::shared_ptr<grpc::Channel> channel);

}  // namespace ferrobake

#endif  // FERROBAKE_IMPORT_GRPC_CONTENT_TRANSPORT_H_
