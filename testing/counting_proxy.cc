/*
 * Listens on a socket in a temporary directory and gives each accepted client its own connection
 * to the target and its own relay thread. That thread copies bytes both ways and adds those from
 * the client to sent_. One eventfd, stop_fd_, is polled by the accept thread and the relays alike,
 * and the destructor uses it to end them.
 */
#include "testing/counting_proxy.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "testing/tool_runner.h"

namespace ferrobake::testing {

namespace {

sockaddr_un Address(const std::string& path) {
  // Zeroed first and filled to one byte short of the end, so the path stays null-terminated.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  return addr;
}

}  // namespace

CountingProxy::CountingProxy(std::string target)
    : target_(std::move(target)), dir_(MakeTempDir("ferrobake-faults-proxy")) {
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = Address(dir_ + "/containerd.sock");
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 16) != 0) {
    ADD_FAILURE() << "proxy: " << std::strerror(errno);
  }
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

CountingProxy::~CountingProxy() {
  uint64_t one = 1;
  // Nobody reads the eventfd, so it stays readable and this one write wakes every thread.
  ssize_t ignored = write(stop_fd_, &one, sizeof one);
  (void)ignored;
  // The accept thread goes first, as it alone adds to relays_; the descriptors are closed only
  // after the last thread using them has ended.
  accept_thread_.join();
  for (auto& t : relays_) t.join();
  close(listen_fd_);
  close(stop_fd_);
}

void CountingProxy::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int daemon = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = Address(target_);
    if (connect(daemon, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(client);
      close(daemon);
      continue;
    }
    relays_.emplace_back([this, client, daemon] { Relay(client, daemon); });
  }
}

void CountingProxy::Relay(int client, int daemon) {
  std::vector<char> buf(256 * 1024);
  for (;;) {
    pollfd fds[3] = {{client, POLLIN, 0}, {daemon, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) continue;
    if (fds[2].revents != 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      // A hangup also sets revents; the read then returns 0 or an error and ends the relay in both
      // directions.
      if (fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf.data(), buf.size());
      if (n <= 0) {
        done = true;
        break;
      }
      // Counted when read from the client, before being passed on; replies from the daemon are not
      // counted.
      if (i == 0) sent_ += n;
      int to = i == 0 ? daemon : client;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = write(to, buf.data() + off, static_cast<size_t>(n - off));
        if (w <= 0) {
          done = true;
          break;
        }
        // A write may take only part: of 1000 bytes, 600 may go first and the other 400 on the
        // next turn.
        off += w;
      }
    }
    if (done) break;
  }
  close(client);
  close(daemon);
}

}  // namespace ferrobake::testing
