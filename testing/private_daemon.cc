/*
 * Runs a containerd for tests, with its data, state, configuration and log in a temporary
 * directory. The constructor writes the configuration and calls Start, which returns once the
 * socket accepts connections. pid_ ties the methods together: positive while a child is owned, -1
 * after Kill or Stop, so Start can then bring up a new daemon on the same directory. A failed
 * setup aborts the process.
 */
#include "testing/private_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "testing/unmount_below.h"

extern char** environ;

namespace ferrobake::testing {
namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "private daemon: %s\n", what.c_str());
  std::abort();
}

// Connects instead of checking for the file, because a killed daemon can leave its socket file
// behind with nobody listening.
bool SocketAccepts(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

PrivateDaemon::PrivateDaemon() {
  char tmpl[] = "/tmp/ferrobake-daemon-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) Die(std::string("mkdtemp: ") + std::strerror(errno));
  dir_ = tmpl;
  std::ofstream config(dir_ + "/config.toml");
  config << "version = 2\n"
         << "disabled_plugins = [\"io.containerd.grpc.v1.cri\"]\n"
         << "[grpc]\n  max_recv_message_size = 16777216\n  max_send_message_size = 16777216\n";
  // Flushes the text to disk before the daemon reads it.
  config.close();
  Start();
}

PrivateDaemon::~PrivateDaemon() {
  Stop();
  // Mounts must go before the delete, which would otherwise descend into them; the daemon stops
  // first so that it makes no new ones.
  UnmountBelow(dir_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

PrivateDaemon& PrivateDaemon::Shared() {
  // Initialised once even when several threads ask first; deleted at exit so
  // the daemon is stopped and its mounts removed.
  static PrivateDaemon* daemon = [] {
    // Static so that the atexit callback, which takes no captures, can name it.
    static PrivateDaemon* made = new PrivateDaemon();
    std::atexit([] { delete made; });
    return made;
  }();
  return *daemon;
}

void PrivateDaemon::Start() {
  if (pid_ > 0) return;
  std::string log = dir_ + "/containerd.log";
  std::vector<std::string> args = {"containerd",          "--root",      dir_ + "/root", "--state",
                                   dir_ + "/state",       "--address",   socket(),       "--config",
                                   dir_ + "/config.toml", "--log-level", "warn"};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // O_APPEND keeps the log of earlier runs when the daemon is started again.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  int rc = posix_spawnp(&pid_, "containerd", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) Die(std::string("spawn containerd: ") + std::strerror(rc));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!SocketAccepts(socket())) {
    int status;
    // Catches an early exit at once, without waiting out the 30 seconds.
    if (waitpid(pid_, &status, WNOHANG) == pid_) Die("containerd exited at start; see " + log);
    if (std::chrono::steady_clock::now() > deadline) Die("containerd socket not ready; see " + log);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void PrivateDaemon::Kill() {
  if (pid_ <= 0) return;
  // Gives the daemon no chance to clean up, so a later Start meets whatever it left. The wait
  // reaps the child and is retried when a signal interrupts it.
  kill(pid_, SIGKILL);
  int status;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void PrivateDaemon::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // 1000 polls of 10 ms give about ten seconds for an orderly exit before SIGKILL.
  for (int i = 0; i < 1000; ++i) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  int status;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace ferrobake::testing
