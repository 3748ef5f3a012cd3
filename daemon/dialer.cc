#include "daemon/dialer.h"

#include <errno.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/support/channel_arguments.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "daemon/os_error.h"

namespace ferrobake {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kMissingPathRetry{10};
constexpr char kUnixPrefix[] = "unix://";

// Milliseconds left until deadline, rounded up so that a poll never wakes
// just before it; 0 once the deadline has passed.
int MillisLeft(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

// Waits for a non-blocking connect still in progress; returns its errno.
int FinishConnect(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int n = poll(&p, 1, MillisLeft(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ETIMEDOUT;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
  }
}

// Waits until the peer has sent the header of an HTTP/2 SETTINGS frame on
// the connection, without consuming it: gRPC's transport reads it next.
Status WaitForSettings(int fd, Clock::time_point deadline) {
  unsigned char head[9];
  for (;;) {
    int wait = MillisLeft(deadline);
    if (wait == 0) return std::unexpected(ErrDeadlineExceeded);
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, wait);
    if (n < 0 && errno != EINTR)
      return Fail(Error::Wrap(ErrnoError(errno), "http2 handshake: poll"));
    if (n <= 0) continue;
    ssize_t got = recv(fd, head, sizeof head, MSG_PEEK);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return Fail(Error::Wrap(ErrnoError(errno), "http2 handshake: read"));
    }
    if (got == 0) {
      return Fail(Error::OfKind(ErrUnavailable, "http2 handshake: connection closed by peer"));
    }
    if (got < static_cast<ssize_t>(sizeof head)) {
      // Part of the frame header so far; the rest follows shortly.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    // Frame header: 24-bit length, type, flags, 31-bit stream id.  SETTINGS is
    // type 4 on stream 0.
    bool settings =
        head[3] == 0x04 && (head[5] & 0x7f) == 0 && head[6] == 0 && head[7] == 0 && head[8] == 0;
    if (!settings) {
      return Fail(Error::OfKind(ErrUnavailable,
                                "http2 handshake: peer did not open with a SETTINGS frame"));
    }
    return Ok();
  }
}

}  // namespace

std::string SocketPathOf(const std::string& target) {
  const size_t prefix = sizeof kUnixPrefix - 1;
  if (target.size() > prefix && target.compare(0, prefix, kUnixPrefix) == 0) {
    return target.substr(prefix);
  }
  return target;
}

Result<int> DialUnix(const std::string& target, Clock::time_point deadline) {
  const std::string path = SocketPathOf(target);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return Fail(Error::Wrap(ErrnoError(ENAMETOOLONG), "connect"));
  }
  // The kernel would stop at a NUL and reach some other socket.
  if (path.find('\0') != std::string::npos) {
    return Fail(Error::Wrap(ErrnoError(EINVAL), "connect"));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  const socklen_t addr_len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);

  int fd = -1;
  for (;;) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(Error::Wrap(ErrnoError(errno), "socket"));
    int err = connect(fd, reinterpret_cast<const sockaddr*>(&addr), addr_len) == 0 ? 0 : errno;
    if (err == EINPROGRESS) err = FinishConnect(fd, deadline);
    if (err == 0) break;
    close(fd);
    // A missing path means the daemon has not made its socket yet; a full
    // listen queue (EAGAIN) will drain.  Both are worth waiting for.
    bool temporary = err == ENOENT || err == EAGAIN || err == EINTR || err == ETIMEDOUT;
    if (!temporary) return Fail(Error::Wrap(ErrnoError(err), "connect"));
    auto now = Clock::now();
    if (now >= deadline) return std::unexpected(ErrDeadlineExceeded);
    std::this_thread::sleep_for(std::min<Clock::duration>(kMissingPathRetry, deadline - now));
  }

  if (auto s = WaitForSettings(fd, deadline); !s) {
    close(fd);
    return std::unexpected(s.error());
  }
  return fd;
}

std::shared_ptr<grpc::Channel> ChannelFromSocket(const std::string& target, int fd) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxMessageSize);
  args.SetMaxSendMessageSize(kMaxMessageSize);
  // The default :authority differs across gRPC versions; the daemon ignores
  // it, so keep it fixed.
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, "localhost");
  return grpc::CreateCustomInsecureChannelFromFd(target, fd, args);
}

}  // namespace ferrobake
