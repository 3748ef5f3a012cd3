// Connecting to the daemon: the dialer's retry and failure rules, the
// handshake check, message limits, Close, and the namespace-label lookups,
// against real sockets, the fake daemon and the private containerd.

#include "daemon/client.h"

#include <errno.h>
#include <fcntl.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "content.grpc.pb.h"
#include "daemon/dialer.h"
#include "daemon/grpc_errors.h"
#include "daemon/namespaces.h"
#include "daemon/os_error.h"
#include "images.grpc.pb.h"
#include "namespaces.grpc.pb.h"
#include "testing/daemon_methods.h"
#include "testing/daemon_test_util.h"
#include "testing/fake_daemon.h"
#include "testing/private_daemon.h"
#include "testing/status_matchers.h"

namespace ferrobake {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FailsWith;
using testing::FakeAnswer;
using testing::FakeDaemon;
using testing::FakeRequest;
namespace nsv1 = containerd::services::namespaces::v1;
namespace content = containerd::services::content::v1;

ClientOpt Timeout(std::chrono::nanoseconds t) {
  return [t](ClientOptions& o) {
    o.connect_timeout = t;
    return Ok();
  };
}

// A fresh directory for sockets, removed at the end.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/ferrobake-dial-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// A Unix socket bound at path.  With listen, the kernel completes connects
// into its backlog even though nobody ever accepts.
int BoundSocket(const std::string& path, bool listen_too) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
  if (listen_too) {
    EXPECT_EQ(listen(fd, 8), 0);
  }
  return fd;
}

// A listener that accepts one connection, writes greeting (may be empty),
// then closes it.
class OneShotPeer {
 public:
  OneShotPeer(const std::string& path, std::string greeting)
      : fd_(BoundSocket(path, true)), thread_([this, greeting] {
          int conn = accept(fd_, nullptr, nullptr);
          if (conn < 0) return;
          if (!greeting.empty()) (void)!write(conn, greeting.data(), greeting.size());
          close(conn);
        }) {}
  ~OneShotPeer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }

 private:
  int fd_;
  std::thread thread_;
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(SocketPathOfTest, StripsUnixSchemeOnlyBeforeAPath) {
  struct Case {
    const char* target;
    const char* path;
  } cases[] = {
      {"unix:///run/containerd/containerd.sock", "/run/containerd/containerd.sock"},
      {"/run/containerd/containerd.sock", "/run/containerd/containerd.sock"},
      {"unix://relative.sock", "relative.sock"},
      {"unix://", "unix://"},  // nothing after the scheme: kept as it is
      {"unix:/x", "unix:/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(SocketPathOf(c.target), c.path) << c.target;
}

// Failures that are not worth waiting for end New at once, whatever the
// budget, with the reason after the quoted address.
TEST(ClientNewTest, PermanentDialErrorsFailAtOnce) {
  TempDir dir;
  const std::string refused = dir.Path("refused.sock");
  close(BoundSocket(refused, false));  // the file stays; nobody listens
  const std::string closing = dir.Path("closing.sock");
  OneShotPeer closer(closing, "");
  const std::string http1 = dir.Path("http1.sock");
  OneShotPeer talker(http1, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  const std::string too_long = "/tmp/" + std::string(120, 'x');
  const std::string regular = dir.Path("regular.sock");
  close(open(regular.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  const std::string directory = dir.Path("directory.sock");
  std::filesystem::create_directory(directory);
  const std::string fifo = dir.Path("fifo.sock");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    std::string address;
    const Error& kind;
    std::string reason;
  } cases[] = {
      // All four are refused alike by the kernel; the text says which it is.
      {refused, ErrnoError(ECONNREFUSED), "nothing listens there: is containerd running?"},
      {regular, ErrnoError(ECONNREFUSED), "is a regular file, not a socket"},
      {directory, ErrnoError(ECONNREFUSED), "is a directory, not a socket"},
      {fifo, ErrnoError(ECONNREFUSED), "is a FIFO, not a socket"},
      {"/etc/passwd/containerd.sock", ErrnoError(ENOTDIR), "connect: not a directory"},
      {too_long, ErrnoError(ENAMETOOLONG), "connect: file name too long"},
      {std::string("/tmp/a\0b", 8), ErrnoError(EINVAL), "connect: invalid argument"},
      {closing, ErrUnavailable,
       "what listens there closed the connection before the HTTP/2 handshake: is it "
       "containerd?"},
      {http1, ErrUnavailable, "what listens there does not speak HTTP/2: is it containerd?"},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto client = Client::New(c.address, {Timeout(seconds(5))});
    EXPECT_LT(SecondsSince(start), 1.0) << c.address;
    EXPECT_TRUE(FailsWith(client, c.kind, "failed to dial " + Quote(c.address) + ": " + c.reason))
        << c.address;
  }
}

// A missing socket and a peer that never speaks both use up the budget.
TEST(ClientNewTest, MissingOrSilentDaemonFailsAtDeadline) {
  TempDir dir;
  const std::string silent = dir.Path("silent.sock");
  int listener = BoundSocket(silent, true);
  struct Case {
    std::string address;
    std::string reason;
  } cases[] = {
      {dir.Path("missing.sock"), "no socket appeared there in time: is containerd running?"},
      {silent, "what listens there did not begin the HTTP/2 handshake in time: is it containerd?"},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto client = Client::New(c.address, {Timeout(milliseconds(700))});
    double took = SecondsSince(start);
    EXPECT_GE(took, 0.69) << c.address;
    EXPECT_LT(took, 1.5) << c.address;
    EXPECT_TRUE(FailsWith(client, ErrDeadlineExceeded,
                          "failed to dial " + Quote(c.address) + ": " + c.reason));
  }
  close(listener);
}

// An interrupted run cancels the dial context: New ends at once, however
// much of its budget is left, while the path is still missing, while a peer
// stays silent, and when the context was cancelled before it began.
TEST(ClientNewTest, CancelledDialContextEndsConnectingAtOnce) {
  TempDir dir;
  const std::string silent = dir.Path("silent.sock");
  int listener = BoundSocket(silent, true);
  struct Case {
    std::string address;
    milliseconds cancel_after;
  } cases[] = {
      {dir.Path("missing.sock"), milliseconds(200)},
      {silent, milliseconds(200)},
      {dir.Path("missing.sock"), milliseconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const Context ctx = Context::Background().WithCancel();
    if (c.cancel_after.count() == 0) ctx.Cancel();
    std::thread canceller([&] {
      if (c.cancel_after.count() == 0) return;
      std::this_thread::sleep_for(c.cancel_after);
      ctx.Cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto client = Client::New(c.address, {Timeout(seconds(10)), WithDialContext(ctx)});
    double took = SecondsSince(start);
    canceller.join();
    // Well before the ten-second budget (a generous bound for a loaded machine).
    EXPECT_LT(took, 5.0);
    EXPECT_TRUE(FailsWith(client, ErrCanceled,
                          "failed to dial " + Quote(c.address) + ": context canceled"));
  }
  close(listener);
}

// No option given: the budget is ten seconds.
TEST(ClientNewTest, DefaultBudgetIsTenSeconds) {
  TempDir dir;
  const std::string address = dir.Path("never.sock");
  auto start = std::chrono::steady_clock::now();
  auto client = Client::New(address);
  double took = SecondsSince(start);
  EXPECT_GE(took, 9.99);
  EXPECT_LT(took, 11.0);
  EXPECT_TRUE(FailsWith(client, ErrDeadlineExceeded,
                        "failed to dial " + Quote(address) +
                            ": no socket appeared there in time: is containerd running?"));
}

// A daemon that makes its socket while New waits is reached, and the
// connection is ready for calls when New returns.
TEST(ClientNewTest, ReachesDaemonThatStartsWithinBudget) {
  TempDir dir;
  const std::string address = dir.Path("late.sock");
  std::unique_ptr<FakeDaemon> fake;
  std::thread starter([&] {
    std::this_thread::sleep_for(milliseconds(300));
    // Listening before the name appears: a socket file caught between bind
    // and listen refuses connections, which ends New at once by design.
    fake = std::make_unique<FakeDaemon>(dir.Path("staging.sock"));
    ASSERT_EQ(rename(dir.Path("staging.sock").c_str(), address.c_str()), 0);
  });
  auto start = std::chrono::steady_clock::now();
  auto client = Client::New(address, {Timeout(seconds(5))});
  double took = SecondsSince(start);
  starter.join();
  ASSERT_OK(client);
  EXPECT_GE(took, 0.29);
  EXPECT_LT(took, 2.0);
  EXPECT_TRUE(fake->requests().empty()) << "New must not call any service";

  nsv1::GetNamespaceResponse answer;
  (*answer.mutable_namespace_()->mutable_labels())["k"] = "v";
  fake->Script(testing::kNamespacesGet, {FakeAnswer::Reply(answer)});
  auto labels = NamespaceStore(**client).Labels(testing::DefaultNs(), "default");
  ASSERT_OK(labels);
  EXPECT_EQ(labels->at("k"), "v");
  auto got = fake->requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].authority, "localhost");
  EXPECT_EQ(got[0].As<nsv1::GetNamespaceRequest>().name(), "default");
}

TEST(ClientNewTest, DefaultsAndEmptyAddress) {
  FakeDaemon fake;
  auto client = Client::New(fake.socket());
  ASSERT_OK(client);
  EXPECT_EQ((*client)->runtime(), "io.containerd.runc.v2");
  EXPECT_EQ((*client)->platform(), (Platform{"amd64", "linux", "", {}, ""}));
  EXPECT_EQ((*client)->default_namespace(), "");

  EXPECT_TRUE(FailsWith(Client::New(""), ErrUnavailable,
                        "no grpc connection or services is available: unavailable"));

  // A failing option ends New before any dial.
  auto failing = Client::New(fake.socket(), {[](ClientOptions&) -> Status {
                               return Fail(ErrInvalidArgument, "bad option");
                             }});
  EXPECT_TRUE(FailsWith(failing, ErrInvalidArgument, "bad option: invalid argument"));
  EXPECT_TRUE(fake.requests().empty());
}

// With a default namespace and no runtime option, New reads the namespace's
// default-runtime label; the request carries that namespace.
TEST(ClientNewTest, DefaultNamespaceReadsRuntimeLabel) {
  FakeDaemon fake;
  nsv1::GetNamespaceResponse answer;
  (*answer.mutable_namespace_()->mutable_labels())["containerd.io/defaults/runtime"] = "rt.v9";
  fake.Script(testing::kNamespacesGet, {FakeAnswer::Reply(answer)});
  auto client = Client::New(fake.socket(), {[](ClientOptions& o) {
                              o.default_namespace = "team-a";
                              return Ok();
                            }});
  ASSERT_OK(client);
  EXPECT_EQ((*client)->runtime(), "rt.v9");
  auto got = fake.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].As<nsv1::GetNamespaceRequest>().name(), "team-a");
  EXPECT_EQ(got[0].Values("containerd-namespace"), std::vector<std::string>{"team-a"});
}

// Snapshotter names: a given name needs no request; an empty one asks the
// namespace once and falls back to "overlayfs".
TEST(ClientLabelsTest, ResolveSnapshotterName) {
  FakeDaemon fake;
  auto client = testing::ConnectOrDie(fake.socket());
  const Context ctx = testing::DefaultNs();

  auto named = client->ResolveSnapshotterName(ctx, "native");
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(*named, "native");
  EXPECT_TRUE(fake.requests().empty());

  nsv1::GetNamespaceResponse without, with;
  (*without.mutable_namespace_()->mutable_labels())["other"] = "x";
  (*with.mutable_namespace_()->mutable_labels())["containerd.io/defaults/snapshotter"] = "btrfs";
  fake.Script(testing::kNamespacesGet,
              {FakeAnswer::Reply(without), FakeAnswer::Reply(with),
               FakeAnswer::Status(grpc::StatusCode::NOT_FOUND, "namespace default: not found")});
  auto fallback = client->ResolveSnapshotterName(ctx, "");
  ASSERT_OK(fallback);
  EXPECT_EQ(*fallback, "overlayfs");
  auto labelled = client->ResolveSnapshotterName(ctx, "");
  ASSERT_OK(labelled);
  EXPECT_EQ(*labelled, "btrfs");
  EXPECT_TRUE(FailsWith(client->ResolveSnapshotterName(ctx, ""), ErrNotFound,
                        "namespace default: not found"));

  auto got = fake.requests();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& r : got) {
    EXPECT_EQ(r.method, testing::kNamespacesGet);
    EXPECT_EQ(r.As<nsv1::GetNamespaceRequest>().name(), "default");
    EXPECT_EQ(r.Values("containerd-namespace"), std::vector<std::string>{"default"});
  }

  // Without a namespace nothing is asked.
  fake.Clear();
  EXPECT_TRUE(FailsWith(client->GetLabel(Context::Background(), "k"), ErrFailedPrecondition,
                        "namespace is required: failed precondition"));
  EXPECT_TRUE(fake.requests().empty());
}

// Both limits are 16 MiB: a message of exactly that size passes, one byte
// more fails in the connection layer with RESOURCE_EXHAUSTED (ErrUnknown).
TEST(ClientLimitsTest, SixteenMebibytesEachWay) {
  FakeDaemon fake;
  auto client = testing::ConnectOrDie(fake.socket());
  auto stub = content::Content::NewStub(client->channel());
  // Serialized: tag (1 byte) + 4-byte length varint + data.
  auto data_for = [](size_t serialized) { return std::string(serialized - 5, 'x'); };

  for (size_t size : {size_t{kMaxMessageSize}, size_t{kMaxMessageSize} + 1}) {
    SCOPED_TRACE(size);
    content::ReadContentResponse big;
    big.set_data(data_for(size));
    ASSERT_EQ(big.ByteSizeLong(), size);
    fake.Script(testing::kContentRead, {FakeAnswer::Stream({&big})});
    CallContext call(testing::DefaultNs());
    auto reader = stub->Read(call.get(), content::ReadContentRequest());
    content::ReadContentResponse got;
    bool read = reader->Read(&got);
    grpc::Status s = reader->Finish();
    if (size == size_t{kMaxMessageSize}) {
      EXPECT_TRUE(read);
      EXPECT_TRUE(s.ok()) << s.error_message();
    } else {
      EXPECT_FALSE(read);
      EXPECT_EQ(s.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
      EXPECT_TRUE(FromGRPC(s).Is(ErrUnknown));
    }

    fake.Handle(testing::kContentWrite, [](const FakeRequest&) {
      return FakeAnswer::Reply(content::WriteContentResponse());
    });
    CallContext wcall(testing::DefaultNs());
    auto stream = stub->Write(wcall.get());
    content::WriteContentRequest req;
    req.set_data(data_for(size));
    ASSERT_EQ(req.ByteSizeLong(), size);
    stream->Write(req);
    stream->WritesDone();
    content::WriteContentResponse resp;
    while (stream->Read(&resp)) {
    }
    s = stream->Finish();
    if (size == size_t{kMaxMessageSize}) {
      EXPECT_TRUE(s.ok()) << s.error_message();
    } else {
      EXPECT_EQ(s.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << s.error_message();
    }
  }
  // The oversized write never reached the fake.
  EXPECT_EQ(fake.requests(testing::kContentWrite).size(), 1u);
}

// Close cuts the connection even while a stub holds the channel: the call in
// flight and every later call fail promptly with UNAVAILABLE.
TEST(ClientCloseTest, EndsCallsInFlightAndLater) {
  FakeDaemon fake;
  fake.Script(testing::kNamespacesGet, {FakeAnswer::Hang()});
  auto client = testing::ConnectOrDie(fake.socket());
  NamespaceStore store(*client);
  Result<std::map<std::string, std::string>> in_flight;
  std::thread caller([&] { in_flight = store.Labels(testing::DefaultNs(), "default"); });
  ASSERT_TRUE(fake.WaitForRequests(1, seconds(5)));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client->Close().has_value());
  caller.join();
  EXPECT_LT(SecondsSince(start), 2.0);
  ASSERT_FALSE(in_flight.has_value());
  EXPECT_TRUE(in_flight.error().Is(ErrUnavailable)) << in_flight.error().text();

  auto later = store.Labels(testing::DefaultNs(), "default");
  ASSERT_FALSE(later.has_value());
  EXPECT_TRUE(later.error().Is(ErrUnavailable)) << later.error().text();
  EXPECT_TRUE(client->Close().has_value());  // idempotent
  EXPECT_EQ(fake.requests().size(), 1u);
}

// Against the real daemon: a namespace without the default-snapshotter label
// resolves an empty name to "overlayfs"; a namespace the daemon has never seen
// reads as one without labels.
TEST(ClientRealDaemonTest, ResolvesEmptySnapshotterNameToOverlayfs) {
  auto client = testing::ConnectPrivate();
  auto name = client->ResolveSnapshotterName(testing::DefaultNs(), "");
  ASSERT_OK(name);
  EXPECT_EQ(*name, "overlayfs");
  auto labels = NamespaceStore(*client).Labels(testing::DefaultNs(), "never-used-namespace");
  ASSERT_OK(labels);
  EXPECT_TRUE(labels->empty());
}

// The daemon's answer about an image with an 8,000-character name repeats
// the name in its error text, which travels as a header: it must arrive as
// the daemon wrote it, not as a reset stream.
TEST(ClientRealDaemonTest, LongDaemonAnswersArriveWhole) {
  auto client = testing::ConnectPrivate();
  const std::string name = "example.com/" + std::string(8000, 'n') + ":latest";
  auto stub = containerd::services::images::v1::Images::NewStub(client->channel());
  containerd::services::images::v1::GetImageRequest req;
  req.set_name(name);
  containerd::services::images::v1::GetImageResponse resp;
  CallContext call(testing::DefaultNs());
  grpc::Status status = stub->Get(call.get(), req, &resp);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND) << status.error_message();
  EXPECT_NE(status.error_message().find(name), std::string::npos)
      << status.error_message().substr(0, 200);
}

// A daemon that dies under a live client: calls fail at once with
// UNAVAILABLE; the direct connection is never re-made.
TEST(ClientRealDaemonTest, DaemonDeathFailsCallsPromptly) {
  testing::PrivateDaemon daemon;
  auto client = testing::ConnectOrDie(daemon.socket());
  NamespaceStore store(*client);
  auto before = store.Labels(testing::DefaultNs(), "default");
  ASSERT_OK(before);

  ASSERT_EQ(kill(daemon.pid(), SIGKILL), 0);
  daemon.Stop();  // reaps it
  auto start = std::chrono::steady_clock::now();
  auto after = store.Labels(testing::DefaultNs(), "default");
  EXPECT_LT(SecondsSince(start), 2.0);
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().Is(ErrUnavailable)) << after.error().text();

  // Even with the daemon back on the same socket, this client stays cut off.
  daemon.Start();
  auto again = store.Labels(testing::DefaultNs(), "default");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrUnavailable)) << again.error().text();
}

}  // namespace
}  // namespace ferrobake
