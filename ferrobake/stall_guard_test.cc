// The stall guard against a peer that completes the HTTP/2 handshake and
// then reads what the client sends only when the test says: the client's
// opening bytes stay unread in the kernel, which is what a stopped daemon
// leaves.  Looks are taken by the test, so no clock decides anything.

#include "ferrobake/stall_guard.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "testing/status_matchers.h"
#include "testing/tool_runner.h"

namespace ferrobake {
namespace {

// A listener that accepts one connection and opens it with an empty HTTP/2
// SETTINGS frame; the connection is then the test's to read from.
class HandshakeOnlyPeer {
 public:
  explicit HandshakeOnlyPeer(const std::string& path) {
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listen_fd_, 1), 0);
    accepter_ = std::thread([this] {
      int conn = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      const unsigned char settings[9] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
      if (conn >= 0) (void)!write(conn, settings, sizeof settings);
      conn_.set_value(conn);
    });
  }
  ~HandshakeOnlyPeer() {
    accepter_.join();
    if (conn_fd_ >= 0) close(conn_fd_);
    close(listen_fd_);
  }
  // The accepted connection.
  int conn() {
    if (conn_fd_ < 0) conn_fd_ = conn_.get_future().get();
    return conn_fd_;
  }

 private:
  int listen_fd_ = -1;
  int conn_fd_ = -1;
  std::promise<int> conn_;
  std::thread accepter_;
};

// Waits until the client has sent something the peer has not read yet.
bool WaitForUnread(const Client& client) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < end;) {
    if (client.UnreadBytes() > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(StallGuardTest, ClosesOnlyAConnectionNothingIsReadFrom) {
  constexpr int kLooksToClose = StallGuard::kUnchangedFor / StallGuard::kLookEvery + 1;
  enum class Peer { kReadsNothing, kReadsEverything, kReadsEverythingLate };
  struct Case {
    const char* name;
    Peer peer;
    bool closed;
  } cases[] = {
      {"reads nothing", Peer::kReadsNothing, true},
      {"reads everything", Peer::kReadsEverything, false},
      // The first looks agree, then the daemon reads: it runs, so the
      // connection stays.
      {"reads everything late", Peer::kReadsEverythingLate, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = testing::MakeTempDir("ferrobake-stall") + "/peer.sock";
    HandshakeOnlyPeer peer(path);
    auto client = Client::New(path);
    ASSERT_OK(client);
    ASSERT_TRUE(WaitForUnread(**client)) << "the client sent nothing";
    StallGuard guard(**client);
    for (int look = 0; look < kLooksToClose * 2; ++look) {
      char buf[4096];
      if (c.peer == Peer::kReadsEverything ||
          (c.peer == Peer::kReadsEverythingLate && look == kLooksToClose - 1)) {
        while (recv(peer.conn(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
      }
      guard.Look();
      // Never before the looks of kUnchangedFor all agree.
      if (look + 1 < kLooksToClose) {
        EXPECT_FALSE(guard.closed()) << "look " << look;
      }
    }
    EXPECT_EQ(guard.closed(), c.closed);
    // Closed means closed: the connection is gone for the client too.
    EXPECT_EQ((**client).UnreadBytes() < 0, c.closed);
  }
}

}  // namespace
}  // namespace ferrobake
