/*
 * Runs containerd as a child process out of one temporary directory and tracks it by PID. The
 * constructor writes a configuration chosen by the daemon's reported version, then calls Start(),
 * which returns once the socket accepts a connection. pid_ carries the state between calls: above
 * 0 it names a child not yet reaped, so Start() does nothing then, and Stop() and Kill() do
 * nothing otherwise. The directory outlives Stop() and Kill(), so a later Start() finds the same
 * root, state and log; the destructor removes it. A daemon that cannot be started ends in abort().
 */
#include "testing/private_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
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

// Makes a real connection instead of looking for the file, because a killed daemon can leave a
// socket file behind that nobody listens on. addr is zeroed and one byte is held back from the
// copy, so the path stays terminated; it has to fit in sun_path.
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

// The first line a program prints with args, or "" when it cannot run.
std::string FirstLineOf(const std::string& program, const std::string& args) {
  // The quotes keep a program path with spaces whole, while args is left for the shell to split.
  std::string command = "'" + program + "' " + args + " 2>/dev/null";
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return "";
  char line[512] = "";
  if (std::fgets(line, sizeof line, out) == nullptr) line[0] = '\0';
  pclose(out);
  std::string text = line;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

std::string DaemonDir() {
  const char* dir = std::getenv("FERROBAKE_DAEMON_DIR");
  return dir != nullptr && *dir != '\0' ? dir : "/usr/bin";
}

std::string DaemonVersion() {
  static const std::string version = [] {
    // "containerd github.com/containerd/containerd[/v2] VERSION [REVISION]"
    const std::string program = DaemonDir() + "/containerd";
    // The leading digit matters because DaemonConfig() passes this string to std::stoi, which
    // throws when no number starts it. Empty output fails at the extraction.
    std::istringstream words(FirstLineOf(program, "--version"));
    std::string name, module, version;
    if (!(words >> name >> module >> version) || !std::isdigit(version[0])) {
      Die("cannot read the version of " + program);
    }
    return version;
  }();
  return version;
}

std::string DaemonConfig(const std::string& version) {
  // std::stoi stops at the first character that is no digit: "1.7.24~ds1" gives 1 and
  // "2.1.9+unknown" gives 2.
  const bool second_line = std::stoi(version) >= 2;
  // 1.6 warns that the devmapper snapshotter is not configured; 2.x loads
  // CRI's pod sandbox controller, and the service listing controllers, apart
  // from the CRI plugins, and both fail to load (with a warning) once those
  // are disabled.  None of them is used.
  std::vector<std::string> disabled = {"io.containerd.grpc.v1.cri"};
  if (second_line) {
    disabled.insert(disabled.end(), {"io.containerd.cri.v1.images", "io.containerd.cri.v1.runtime",
                                     "io.containerd.podsandbox.controller.v1.podsandbox",
                                     "io.containerd.grpc.v1.sandbox-controllers"});
  } else {
    disabled.push_back("io.containerd.snapshotter.v1.devmapper");
  }
  std::string config = second_line ? "version = 3\n" : "version = 2\n";
  config += "disabled_plugins = [";
  for (size_t i = 0; i < disabled.size(); ++i) {
    config += (i ? ", \"" : "\"") + disabled[i] + "\"";
  }
  config += "]\n[grpc]\n  max_recv_message_size = 16777216\n  max_send_message_size = 16777216\n";
  return config;
}

PrivateDaemon::PrivateDaemon(const std::string& log_level) : log_level_(log_level) {
  char tmpl[] = "/tmp/ferrobake-daemon-XXXXXX";
  // mkdtemp replaces the X's in tmpl itself, so tmpl holds the real path afterwards.
  if (mkdtemp(tmpl) == nullptr) Die(std::string("mkdtemp: ") + std::strerror(errno));
  dir_ = tmpl;
  std::ofstream config(dir_ + "/config.toml");
  config << DaemonConfig(DaemonVersion());
  // Closed before Start() so that the buffered text has reached the file when the daemon reads it.
  config.close();
  Start();
}

// The order matters: a running daemon could still mount or write below dir_, and remove_all would
// descend into anything still mounted there. The error_code overload reports a failed removal
// without throwing.
PrivateDaemon::~PrivateDaemon() {
  Stop();
  UnmountBelow(dir_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

PrivateDaemon& PrivateDaemon::Shared() {
  // Initialised once even when several threads ask first; deleted at exit so
  // the daemon is stopped and its mounts removed.
  static PrivateDaemon* daemon = [] {
    // Static because std::atexit takes a plain function pointer, so the lambda cannot capture
    // anything.
    static PrivateDaemon* made = new PrivateDaemon();
    std::atexit([] { delete made; });
    return made;
  }();
  return *daemon;
}

void PrivateDaemon::Start() {
  if (pid_ > 0) return;
  const std::string log = this->log();
  const std::string program = DaemonDir() + "/containerd";
  std::vector<std::string> args = {"containerd",          "--root",      dir_ + "/root", "--state",
                                   dir_ + "/state",       "--address",   socket(),       "--config",
                                   dir_ + "/config.toml", "--log-level", log_level_};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The daemon finds its shim on PATH: the one beside it comes first.
  std::vector<std::string> env_entries;
  const char* path = std::getenv("PATH");
  env_entries.push_back("PATH=" + DaemonDir() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  for (char** e = environ; *e != nullptr; ++e) {
    // The inherited PATH is left out, since the entry built above already includes it.
    if (std::strncmp(*e, "PATH=", 5) != 0) env_entries.push_back(*e);
  }
  // Pointers are taken only once env_entries is complete: a later push_back could move the strings
  // and leave them dangling.
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Appending keeps the output of earlier runs when the daemon is restarted on the same directory.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so rc is used here and not errno.
  if (rc != 0) Die("spawn " + program + ": " + std::strerror(rc));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!SocketAccepts(socket())) {
    int status;
    // Checked in each round so that a daemon that exits early is reported at once, not after the
    // 30 s deadline.
    if (waitpid(pid_, &status, WNOHANG) == pid_) Die("containerd exited at start; see " + log);
    if (std::chrono::steady_clock::now() > deadline) Die("containerd socket not ready; see " + log);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void PrivateDaemon::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status;
  // A signal can interrupt the wait; without the retry, pid_ would be cleared while the child was
  // still unreaped.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void PrivateDaemon::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // 1000 rounds of 10 ms make the 10 s of grace; WNOHANG returns 0 while the child still runs.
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
