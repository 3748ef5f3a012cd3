/*
 * Forks and execs a program, captures its output and reports how it ended. StartProcess builds all
 * strings and descriptors before the fork, ChildMain sets the child up, and a close-on-exec pipe
 * tells the parent whether the exec was reached. The parent then hands its pipe ends to a thread
 * running Pump, which fills out_ and err_ under mu_ and enforces the deadline. Wait joins that
 * thread before it reaps the child and moves the text out. Temporary directories go into one
 * process-wide list that an exit handler empties from disk.
 */
#include "testing/tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "daemon/os_error.h"
#include "testing/private_daemon.h"
#include "testing/unmount_below.h"

extern char** environ;

namespace ferrobake::testing {
namespace {

constexpr char kRunContainerd[] = "/run/containerd";

// What the child reports through the error pipe when setting up fails.
struct ChildFailure {
  int step;  // index into kSteps
  int err;   // errno
};
// Indexed by the number ChildMain passes to die, so the order must match: die(1) after a failed
// chdir selects "chdir".
constexpr const char* kSteps[] = {
    "dup2", "chdir", "unshare", "make / private", "bind mount on /run/containerd", "exec"};

// Closes a descriptor on scope exit.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes the held descriptor before taking the new one; without an argument it leaves -1, so the
  // destructor does not close twice.
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

Status MakePipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  // Close-on-exec keeps these ends out of the program; only the copies dup2 makes in the child
  // survive the exec.
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(OsError("pipe", "", errno));
  read_end.Reset(fds[0]);
  write_end.Reset(fds[1]);
  return Ok();
}

// The program's path: itself when it holds a "/", else the first executable
// match on PATH.  Resolved before forking, since the child may only make
// async-signal-safe calls.
Result<std::string> ResolveProgram(const std::string& program) {
  // A path is not checked here: a missing file shows up as the child's failed exec.
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH element means the current directory: "/bin::/sbin" tries /bin, then ".", then
    // /sbin.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return Fail(OsError("exec", program, ENOENT));
}

// Runs in the child between fork and exec: system calls only.
[[noreturn]] void ChildMain(int in_fd, int out_fd, int err_fd, int report_fd, const char* cwd,
                            const char* bind_dir, const char* path, char* const* argv,
                            char* const* envp) {
  auto die = [report_fd](int step) {
    // errno is saved before write can change it. _exit skips the exit handlers, which in this
    // forked copy would otherwise run RemoveTempDirs on the parent's directories.
    ChildFailure failure{step, errno};
    ssize_t ignored = write(report_fd, &failure, sizeof failure);
    (void)ignored;
    _exit(127);
  };
  // Its own process group, so a timeout kills whatever it started too.
  setpgid(0, 0);
  if (dup2(in_fd, STDIN_FILENO) < 0 || dup2(out_fd, STDOUT_FILENO) < 0 ||
      dup2(err_fd, STDERR_FILENO) < 0) {
    die(0);
  }
  // Done before the mounts, so cwd is resolved in the host's view of the file system.
  if (cwd != nullptr && chdir(cwd) != 0) die(1);
  if (bind_dir != nullptr) {
    if (unshare(CLONE_NEWNS) != 0) die(2);
    // Private propagation first, so the bind mount never leaks back to the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die(3);
    // MS_REC carries along whatever is mounted below bind_dir.
    if (mount(bind_dir, kRunContainerd, nullptr, MS_BIND | MS_REC, nullptr) != 0) die(4);
  }
  // Returns only on failure. On success the exec closes report_fd, and the parent reads end of
  // file instead of a ChildFailure.
  execve(path, argv, envp);
  die(5);
  _exit(127);  // not reached: die exits
}

// Builds the null-terminated array execve expects. The pointers lead into strings, which must
// outlive the result and not be changed meanwhile.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::mutex temp_mu;
// Created by the first MakeTempDir and never deleted, so it still exists when the exit handler
// runs. Guarded by temp_mu.
std::vector<std::string>* temp_dirs = nullptr;

void RemoveTempDirs() {
  std::lock_guard<std::mutex> lock(temp_mu);
  for (const auto& dir : *temp_dirs) {
    // Unmounting comes first, or remove_all would descend into file systems still mounted there.
    // Errors go to ec because an exception must not leave an exit handler.
    UnmountBelow(dir);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

}  // namespace

// Reads the child's output (and feeds its input) on a thread of its own, so
// that the test can watch the output while the child runs.
struct StartedProcess::Pipes {
  // The parent's ends. in_write stays -1 when there is no input to feed; err_read is the
  // terminal's master side when stderr_terminal is set.
  Fd in_write, out_read, err_read;
  std::string stdin_data;
  std::chrono::steady_clock::time_point deadline;
};

Result<std::unique_ptr<StartedProcess>> StartProcess(const std::string& program,
                                                     const RunOptions& options) {
  FB_ASSIGN_OR_RETURN(std::string path, ResolveProgram(program));

  std::vector<std::string> args;
  args.push_back(options.argv0.empty() ? program : options.argv0);
  args.insert(args.end(), options.args.begin(), options.args.end());
  // args must be complete by now: a later push_back could move the strings argv points to.
  std::vector<char*> argv = CStrings(args);
  std::vector<std::string> env_strings;
  if (options.env) {
    env_strings = *options.env;
  } else {
    for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  }
  std::vector<char*> envp = CStrings(env_strings);

  if (options.run_containerd) {
    // The mount point must exist on the host; an empty directory there is harmless.
    if (mkdir(kRunContainerd, 0711) != 0 && errno != EEXIST) {
      return Fail(OsError("mkdir", kRunContainerd, errno));
    }
  }

  auto pipes = std::make_unique<StartedProcess::Pipes>();
  Fd in_read, out_write, err_write, report_read, report_write;
  if (options.stdin_data.empty()) {
    in_read.Reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (in_read.get() < 0) return Fail(OsError("open", "/dev/null", errno));
  } else {
    FB_RETURN_IF_ERROR(MakePipe(in_read, pipes->in_write));
  }
  FB_RETURN_IF_ERROR(MakePipe(pipes->out_read, out_write));
  if (options.stderr_terminal) {
    // Raw mode: no newline translation or echo, so err is exactly what the
    // child wrote.
    struct termios raw;
    cfmakeraw(&raw);
    int master, slave;
    if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) {
      return Fail(OsError("openpty", "", errno));
    }
    pipes->err_read.Reset(master);
    err_write.Reset(slave);
    // openpty takes no close-on-exec flag, so it is set afterwards; otherwise the program would
    // inherit both descriptors.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
  } else {
    FB_RETURN_IF_ERROR(MakePipe(pipes->err_read, err_write));
  }
  FB_RETURN_IF_ERROR(MakePipe(report_read, report_write));

  // Taken before the fork, so both the wall time and the timeout include the child's set-up.
  auto start = std::chrono::steady_clock::now();
  // _Fork runs no fork handlers: the child only makes system calls and execs,
  // so the libraries' handlers (gRPC's among them) have nothing to protect.
  pid_t pid = _Fork();
  if (pid < 0) return Fail(OsError("fork", path, errno));
  if (pid == 0) {
    ChildMain(in_read.get(), out_write.get(), err_write.get(), report_write.get(),
              options.cwd.empty() ? nullptr : options.cwd.c_str(),
              options.run_containerd ? options.run_containerd->c_str() : nullptr, path.c_str(),
              argv.data(), envp.data());
  }
  setpgid(pid, pid);  // also from this side, so a kill never misses the group
  // The parent must drop its copies of the child's ends. While it held a write end, the read below
  // and the reads in Pump would never see end of file.
  in_read.Reset();
  out_write.Reset();
  err_write.Reset();
  report_write.Reset();

  ChildFailure failure{};
  ssize_t n;
  // Blocks until the child has exec'd (0 bytes) or failed (a whole ChildFailure), so a set-up
  // error is returned here and not as an exit status of 127.
  do {
    n = read(report_read.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    int status;
    // No StartedProcess will own this child, so it is reaped here.
    waitpid(pid, &status, 0);
    return Fail(OsError(kSteps[failure.step], path, failure.err));
  }

  pipes->stdin_data = options.stdin_data;
  pipes->deadline = start + options.timeout;
  std::unique_ptr<StartedProcess> process(new StartedProcess(pid, start));
  // The closure owns the pipes, which close when the thread is done. The raw pointer stays valid
  // because Wait, called by the destructor if need be, joins the thread first.
  process->io_ = std::thread([p = process.get(), pipes = std::move(pipes)] { p->Pump(*pipes); });
  return process;
}

StartedProcess::StartedProcess(pid_t pid, std::chrono::steady_clock::time_point start)
    : pid_(pid), start_(start) {}

// Destroying a joinable std::thread would terminate the test binary, so Wait must run. The kill
// comes first so that Wait need not sit out the program's remaining time.
StartedProcess::~StartedProcess() {
  if (!waited_) {
    kill(-pid_, SIGKILL);
    (void)Wait();
  }
}

// Meant for use before Wait: once the child is reaped, its number may belong to another process.
void StartedProcess::Signal(int signo) const { kill(pid_, signo); }

std::string StartedProcess::ErrSoFar() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

void StartedProcess::Pump(Pipes& pipes) {
  // Poll reports room for some bytes, not for all. A blocking write of a large input could stall
  // while the child itself stalls on a full output pipe, and neither would move.
  if (pipes.in_write.get() >= 0) fcntl(pipes.in_write.get(), F_SETFL, O_NONBLOCK);
  size_t written = 0;
  bool timed_out = false;
  char buf[65536];
  // Only the outputs keep the loop going; input still unsent when both have closed is dropped.
  while (pipes.out_read.get() >= 0 || pipes.err_read.get() >= 0) {
    pollfd fds[3];
    int count = 0;
    std::string* sinks[3];
    Fd* owners[3];
    // fds, sinks and owners are parallel arrays rebuilt each round from the descriptors still
    // open. A null sink marks the input pipe.
    for (auto [fd, sink] : {std::pair{&pipes.out_read, &out_}, std::pair{&pipes.err_read, &err_}}) {
      if (fd->get() < 0) continue;
      fds[count] = {fd->get(), POLLIN, 0};
      sinks[count] = sink;
      owners[count++] = fd;
    }
    if (pipes.in_write.get() >= 0) {
      fds[count] = {pipes.in_write.get(), POLLOUT, 0};
      sinks[count] = nullptr;
      owners[count++] = &pipes.in_write;
    }
    // After the kill there is no deadline left: wait without limit for the outputs to close.
    int wait_ms = -1;
    if (!timed_out) {
      // Rounded up, so that the poll never ends before the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(pipes.deadline -
                                                               std::chrono::steady_clock::now());
      // With 0.4 ms left this waits 1 ms; a deadline already past gives 0, and poll returns at
      // once.
      wait_ms = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    int ready = poll(fds, count, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0 && std::chrono::steady_clock::now() < pipes.deadline) continue;
    if (ready == 0) {
      timed_out = true;
      timed_out_ = true;
      // The negative number addresses the whole process group. The loop then goes on, so output
      // already in the pipes is still collected.
      kill(-pid_, SIGKILL);
      continue;
    }
    for (int i = 0; i < count; ++i) {
      // Hang-ups and errors count too: the read below takes what is left and then finds the end.
      if (fds[i].revents == 0) continue;
      if (sinks[i] == nullptr) {
        ssize_t w = write(pipes.in_write.get(), pipes.stdin_data.data() + written,
                          pipes.stdin_data.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // Closing after the last byte gives the child its end of file; a program like cat would
        // wait for more input otherwise.
        if ((w < 0 && errno != EAGAIN) || written == pipes.stdin_data.size()) {
          pipes.in_write.Reset();
        }
        continue;
      }
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        // The lock covers the append alone, not the read, so ErrSoFar is held up only briefly.
        std::lock_guard<std::mutex> lock(mu_);
        sinks[i]->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        // A terminal's master reports an error, not 0 bytes, once the other side is closed, so
        // errors other than EINTR also end the stream.
        owners[i]->Reset();
      }
    }
  }
  pipes.in_write.Reset();
}

Result<RunResult> StartedProcess::Wait() {
  if (waited_) return Fail("the process was already waited for");
  waited_ = true;
  // Joining before reaping keeps pid_ reserved while Pump may still kill the group, and lets
  // timed_out_ be read without the lock.
  io_.join();
  RunResult result;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Measured after both outputs closed, so it includes time a background grandchild held them
  // open.
  result.wall = std::chrono::steady_clock::now() - start_;
  result.timed_out = timed_out_;
  {
    std::lock_guard<std::mutex> lock(mu_);
    result.out = std::move(out_);
    result.err = std::move(err_);
  }
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
    // The shell's convention: SIGKILL (9) gives 137.
    result.status = 128 + result.term_signal;
  }
  return result;
}

Result<RunResult> RunProcess(const std::string& program, const RunOptions& options) {
  FB_ASSIGN_OR_RETURN(std::unique_ptr<StartedProcess> process, StartProcess(program, options));
  return process->Wait();
}

std::string ToolPath() { return FERROBAKE_BINARY; }

Result<RunResult> RunTool(RunOptions options) {
  // Each such call makes a new directory, which stays until the test binary exits.
  if (!options.run_containerd) options.run_containerd = MakeTempDir("ferrobake-no-daemon");
  return RunProcess(ToolPath(), options);
}

Result<std::unique_ptr<StartedProcess>> StartTool(RunOptions options) {
  if (!options.run_containerd) options.run_containerd = MakeTempDir("ferrobake-no-daemon");
  return StartProcess(ToolPath(), options);
}

RunOptions AgainstPrivateDaemon(std::vector<std::string> args) {
  RunOptions options;
  options.args = std::move(args);
  options.run_containerd = PrivateDaemon::Shared().dir();
  return options;
}

std::string MakeTempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp replaces the six X's in place, so tmpl then holds the real path.
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::fprintf(stderr, "mkdtemp %s: %s\n", tmpl.c_str(), std::strerror(errno));
    std::abort();
  }
  // The lock also covers the first-use branch, so the handler is registered once even when threads
  // race here.
  std::lock_guard<std::mutex> lock(temp_mu);
  if (temp_dirs == nullptr) {
    temp_dirs = new std::vector<std::string>();
    std::atexit(RemoveTempDirs);
  }
  temp_dirs->push_back(tmpl);
  return tmpl;
}

}  // namespace ferrobake::testing
