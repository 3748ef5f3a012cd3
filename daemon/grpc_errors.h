// Mapping of the daemon's gRPC status errors onto ferrobake's error kinds.

#ifndef FERROBAKE_DAEMON_GRPC_ERRORS_H_
#define FERROBAKE_DAEMON_GRPC_ERRORS_H_

#include <grpcpp/support/status.h>

#include "daemon/errors.h"

namespace ferrobake {

// The kind for a status code: NotFound -> ErrNotFound, ...; unlisted -> ErrUnknown.
const Error& KindOfCode(grpc::StatusCode code);

// The status as an error of its kind: the kind alone when the message is the
// kind's text, else "message: kind text" (a message already ending in ": kind
// text" is not doubled).  The connection library's statuses for a lost
// connection ("Socket closed" and the like) read "the daemon closed the
// connection: unavailable".  REQUIRES: !status.ok().
Error FromGRPC(const grpc::Status& status);

// Convenience: Ok() for an ok status, else FromGRPC.
Status CheckGRPC(const grpc::Status& status);

// The unmapped form: "rpc error: code = NotFound desc = message".
Error RawGRPCError(const grpc::Status& status);

}  // namespace ferrobake

#endif  // FERROBAKE_DAEMON_GRPC_ERRORS_H_
