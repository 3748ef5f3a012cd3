// The connection dialer: reaches the daemon's Unix socket with our own retry
// loop and hands gRPC a socket that is already connected and speaking HTTP/2.
//
// gRPC C++ offers no pluggable dialer, so the rules live here: a socket path
// that does not exist yet is retried every 10 ms until the deadline (the
// daemon may still be starting), and so are the other passing connect
// failures: a full listen queue (EAGAIN), an interrupted connect (EINTR) and
// a connect still pending when its wait ran out (ETIMEDOUT).  Any other
// connect failure, such as a socket file nobody listens on or a refused
// permission, fails at once.  Both waits end as soon as the caller's context
// is cancelled (an interrupted run).  Once
// connected, the dialer waits for the daemon's first HTTP/2 frame (a server
// opens every connection with its SETTINGS frame), so that a peer which
// accepts but never speaks ends the dial at the deadline instead of hanging
// the first call.
//
// Thread safety: the functions keep no state; each may be called from any
// thread.

#ifndef FERROBAKE_DAEMON_DIALER_H_
#define FERROBAKE_DAEMON_DIALER_H_

#include <grpcpp/channel.h>

#include <chrono>
#include <memory>
#include <string>

#include "daemon/context.h"
#include "daemon/errors.h"

namespace ferrobake {

// Messages up to this size (16 MiB) pass in either direction.
inline constexpr int kMaxMessageSize = 16777216;

// The socket path of target: target without a leading "unix://" when it is
// longer than that prefix, else target unchanged.
std::string SocketPathOf(const std::string& target);

// Connects to the Unix socket named by target (see SocketPathOf) and waits
// for the peer's first HTTP/2 frame.  On success returns a connected socket
// (O_CLOEXEC) that the caller owns.  On failure returns a text that says
// what is wrong there:
//   - of kind ErrDeadlineExceeded when the deadline passes: "no socket
//     appeared there in time: is containerd running?" (the path still
//     missing), "the daemon did not accept the connection in time" (a full
//     listen queue), "what listens there did not begin the HTTP/2 handshake
//     in time: is it containerd?" (a silent peer);
//   - ErrCanceled ("context canceled") as soon as ctx is cancelled while
//     waiting (within a few tens of milliseconds);
//   - of ECONNREFUSED's kind (ErrnoError in os_error.h) when the connect is
//     refused: "is a regular file, not a socket" (or a directory, FIFO,
//     character or block device), else "nothing listens there: is
//     containerd running?";
//   - "connect: <reason>" for any other connect failure, of the errno's kind;
//   - of kind ErrUnavailable when the peer closes the connection or opens it
//     with something other than HTTP/2: "what listens there closed the
//     connection before the HTTP/2 handshake: is it containerd?", "what
//     listens there does not speak HTTP/2: is it containerd?".
Result<int> DialUnix(const std::string& target, std::chrono::steady_clock::time_point deadline,
                     const Context& ctx = Context::Background());

// A gRPC channel over the connected socket fd, which it takes over (it is
// closed with the channel's transport).  The channel is direct: one
// transport, no reconnection, so once the connection is lost every call fails
// with UNAVAILABLE.  Messages are limited to kMaxMessageSize both ways, and
// so are the headers of an answer (where the daemon's error text travels);
// the :authority of every call is "localhost".
std::shared_ptr<grpc::Channel> ChannelFromSocket(const std::string& target, int fd);

}  // namespace ferrobake

#endif  // FERROBAKE_DAEMON_DIALER_H_
