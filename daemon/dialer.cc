#include "daemon/dialer.h"

#include <errno.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/support/channel_arguments.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
// The longest a wait goes without looking at the cancellation: an
// interrupted run must end within a fraction of a second.
constexpr int kCancelCheckMillis = 20;
constexpr char kUnixPrefix[] = "unix://";

// Milliseconds left until deadline, rounded up so that a poll never wakes
// just before it; 0 once the deadline has passed.
int MillisLeft(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

// One slice of a wait until deadline: at most kCancelCheckMillis, so the
// caller looks at the cancellation between slices.
int SliceMillis(Clock::time_point deadline) {
  return std::min(MillisLeft(deadline), kCancelCheckMillis);
}

// Waits for a non-blocking connect still in progress; returns its errno, or
// ECANCELED when ctx was cancelled first.
int FinishConnect(int fd, Clock::time_point deadline, const Context& ctx) {
  for (;;) {
    if (ctx.cancelled()) return ECANCELED;
    pollfd p{fd, POLLOUT, 0};
    int wait = SliceMillis(deadline);
    int n = poll(&p, 1, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0 && wait > 0) continue;
    if (n == 0) return ETIMEDOUT;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
  }
}

// Waits until the peer has sent the header of an HTTP/2 SETTINGS frame on
// the connection, without consuming it: gRPC's transport reads it next.
Status WaitForSettings(int fd, Clock::time_point deadline, const Context& ctx) {
  unsigned char head[9];
  for (;;) {
    if (ctx.cancelled()) return Fail(ErrCanceled);
    int wait = SliceMillis(deadline);
    if (wait == 0) {
      return Fail(Error::OfKind(ErrDeadlineExceeded,
                                "what listens there did not begin the HTTP/2 handshake in time: "
                                "is it containerd?"));
    }
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, wait);
    if (n < 0 && errno != EINTR) return Fail(OsError("http2 handshake: poll", errno));
    if (n <= 0) continue;
    ssize_t got = recv(fd, head, sizeof head, MSG_PEEK);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return Fail(OsError("http2 handshake: read", errno));
    }
    if (got == 0) {
      return Fail(Error::OfKind(ErrUnavailable,
                                "what listens there closed the connection before the HTTP/2 "
                                "handshake: is it containerd?"));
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
                                "what listens there does not speak HTTP/2: is it containerd?"));
    }
    return Ok();
  }
}

// Why a connect to path was refused, in words that say what to do about it:
// "connection refused" reads the same for a daemon that is not running and
// for a path that was never a socket.  Of ECONNREFUSED's kind.
Error RefusedConnect(const std::string& path) {
  struct stat st;
  const char* what = nullptr;
  if (stat(path.c_str(), &st) == 0) {
    switch (st.st_mode & S_IFMT) {
      case S_IFREG:
        what = "is a regular file, not a socket";
        break;
      case S_IFDIR:
        what = "is a directory, not a socket";
        break;
      case S_IFIFO:
        what = "is a FIFO, not a socket";
        break;
      case S_IFCHR:
        what = "is a character device, not a socket";
        break;
      case S_IFBLK:
        what = "is a block device, not a socket";
        break;
      default:
        break;
    }
  }
  // A socket file that nobody listens on is what a daemon that stopped or
  // died leaves behind.
  if (what == nullptr) what = "nothing listens there: is containerd running?";
  return Error::OfKind(ErrnoError(ECONNREFUSED), what);
}

}  // namespace

std::string SocketPathOf(const std::string& target) {
  const size_t prefix = sizeof kUnixPrefix - 1;
  if (target.size() > prefix && target.compare(0, prefix, kUnixPrefix) == 0) {
    return target.substr(prefix);
  }
  return target;
}

Result<int> DialUnix(const std::string& target, Clock::time_point deadline, const Context& ctx) {
  const std::string path = SocketPathOf(target);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return Fail(OsError("connect", ENAMETOOLONG));
  }
  // The kernel would stop at a NUL and reach some other socket.
  if (path.find('\0') != std::string::npos) {
    return Fail(OsError("connect", EINVAL));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  const socklen_t addr_len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);

  int fd = -1;
  for (;;) {
    if (ctx.cancelled()) return Fail(ErrCanceled);
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(OsError("socket", errno));
    int err = connect(fd, reinterpret_cast<const sockaddr*>(&addr), addr_len) == 0 ? 0 : errno;
    if (err == EINPROGRESS) err = FinishConnect(fd, deadline, ctx);
    if (err == 0) break;
    close(fd);
    if (err == ECANCELED) return Fail(ErrCanceled);
    // A missing path means the daemon has not made its socket yet; a full
    // listen queue (EAGAIN) will drain; an interrupted connect (EINTR) did
    // not fail; ETIMEDOUT comes from FinishConnect when the deadline passed,
    // which the check below turns into the deadline error.  All are worth
    // another try within the deadline.
    bool temporary = err == ENOENT || err == EAGAIN || err == EINTR || err == ETIMEDOUT;
    if (err == ECONNREFUSED) return Fail(RefusedConnect(path));
    if (!temporary) return Fail(OsError("connect", err));
    auto now = Clock::now();
    if (now >= deadline) {
      return Fail(Error::OfKind(ErrDeadlineExceeded,
                                err == ENOENT
                                    ? "no socket appeared there in time: is containerd running?"
                                    : "the daemon did not accept the connection in time"));
    }
    if (ctx.SleepFor(std::min<Clock::duration>(kMissingPathRetry, deadline - now))) {
      return Fail(ErrCanceled);
    }
  }

  if (auto s = WaitForSettings(fd, deadline, ctx); !s) {
    close(fd);
    return Fail(s.error());
  }
  return fd;
}

std::shared_ptr<grpc::Channel> ChannelFromSocket(const std::string& target, int fd) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxMessageSize);
  args.SetMaxSendMessageSize(kMaxMessageSize);
  // The daemon's error texts repeat what they are about (an image name, a
  // key), and travel as headers.  Under gRPC's default header limit of a few
  // kilobytes, a long name makes the answer arrive as a reset stream
  // ("Received RST_STREAM with error code 2") instead of the daemon's text.
  // Anything a request could carry may come back, so headers get the
  // message limit.
  args.SetInt(GRPC_ARG_MAX_METADATA_SIZE, kMaxMessageSize);
#ifdef GRPC_ARG_ABSOLUTE_MAX_METADATA_SIZE
  args.SetInt(GRPC_ARG_ABSOLUTE_MAX_METADATA_SIZE, kMaxMessageSize);
#endif
  // The default :authority differs across gRPC versions; the daemon ignores
  // it, so keep it fixed.
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, "localhost");
  return grpc::CreateCustomInsecureChannelFromFd(target, fd, args);
}

}  // namespace ferrobake
