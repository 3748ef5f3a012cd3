#include "container/mount_linux.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>
#include <thread>

#include "container/mountinfo.h"
#include "daemon/child_process.h"
#include "daemon/logger.h"
#include "daemon/os_error.h"

namespace ferrobake {
namespace {

constexpr long kFuseSuperMagic = 0x65735546;
constexpr int kUnmountAttempts = 50;
constexpr auto kUnmountWait = std::chrono::milliseconds(50);
constexpr int kHelperAttempts = 10;

std::string Hex(unsigned long v) {
  char buf[32];
  snprintf(buf, sizeof buf, "0x%lx", v);
  return buf;
}

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// The error of one failed mount call, naming what was asked of the kernel.
Error MountCallError(const MountCall& c, const Error& cause) {
  return Error::Wrap(cause, "mount " + Quote(c.source) + " on " + Quote(c.target) + " type " +
                                Quote(c.fstype) + " flags " + Hex(c.flags));
}

// "[a b c]": a list as the error texts print it.
std::string Bracketed(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    out += list[i];
  }
  return out + "]";
}

// Runs program (found in an absolute directory of PATH) with args, standard input from /dev/null
// and standard output and error collected together into *output.  Fails with the start error, "wait
// PROGRAM: reason" (ErrnoError(ECHILD) when the child was reaped elsewhere), "exit status N" or
// "signal: NAME".
Status RunProgram(const std::string& program, const std::vector<std::string>& args,
                  std::string* output) {
  output->clear();
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    std::optional<std::string> found = LookPath(program);
    if (!found) return Fail("exec " + program + ": executable file not found in $PATH");
    path = std::move(*found);
  }
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return Fail(OsError("pipe for", program, errno));

  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  Result<pid_t> pid = StartChild("exec", path, argv, {.out = pipefd[1], .err = pipefd[1]});
  close(pipefd[1]);
  if (!pid) {
    close(pipefd[0]);
    return Fail(pid.error());
  }

  char buf[4096];
  for (;;) {
    ssize_t n = read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output->append(buf, static_cast<size_t>(n));
  }
  close(pipefd[0]);

  FB_ASSIGN_OR_RETURN(ExitStatus status, WaitChild(*pid, program));
  if (!status.success()) return Fail(Error(status.Text()));
  return Ok();
}

Status MountWithHelper(const std::string& helper, const std::string& type_prefix, const Mount& m,
                       const std::string& target) {
  std::vector<std::string> args = {m.source, target};
  for (const auto& o : m.options) {
    args.push_back("-o");
    args.push_back(o);
  }
  args.push_back("-t");
  args.push_back(m.type.substr(type_prefix.size()));
  const std::string call = "mount helper [" + helper + " " + Bracketed(args) + "]";

  // A helper reaped by someone else reports ECHILD even when it mounted; the
  // mount ID of the target tells whether a mount of ours must be undone
  // before the next try.
  FB_ASSIGN_OR_RETURN(MountInfo before, Lookup(target));
  for (int attempt = 0; attempt < kHelperAttempts; ++attempt) {
    std::string output;
    Status s = RunProgram(helper, args, &output);
    if (s) return Ok();
    if (!s.error().Is(ErrnoError(ECHILD))) {
      return Fail(s.error(), call + " failed: " + Quote(output));
    }
    FB_ASSIGN_OR_RETURN(MountInfo now, Lookup(target));
    if (now.id != before.id) umount2(target.c_str(), 0);
  }
  return Fail(call + " failed with ECHILD (retired " + std::to_string(kHelperAttempts) + " times)");
}

// The mount call of c from its working directory.
Status MountFromWorkdir(const MountCall& c) {
  int dirfd = open(c.workdir.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (dirfd < 0) return Fail(OsError("open", c.workdir, errno), "failed to mountat");
  struct stat st;
  Status s;
  if (fstat(dirfd, &st) != 0) {
    s = Fail(OsError("stat", c.workdir, errno), "failed to mountat");
  } else if (!S_ISDIR(st.st_mode)) {
    s = Fail(Error(c.workdir + " is not dir"), "failed to mountat");
  } else {
    // The child looks the target up from the working directory too, so a
    // relative target must be made absolute first.
    std::string target = c.target;
    if (!target.starts_with('/')) {
      char cwd[PATH_MAX];
      if (getcwd(cwd, sizeof cwd) == nullptr) {
        s = Fail(OsError("getcwd for", target, errno), "failed to mountat");
      } else {
        target = std::string(cwd) + "/" + target;
      }
    }
    if (s) {
      s = FMountat(dirfd, c.source, target, c.fstype, c.flags, c.data);
      if (!s) s = Fail(s.error(), "failed to mountat");
    }
  }
  close(dirfd);
  return s;
}

bool IsFuse(const std::string& path) {
  struct statfs fs;
  if (statfs(path.c_str(), &fs) != 0) return false;
  return static_cast<long>(fs.f_type) == kFuseSuperMagic;
}

// Removes the topmost mount of path.
Status UnmountOne(const std::string& path, int flags) {
  if (UnmountWithFuseHelpers(path)) return Ok();
  for (int attempt = 0; attempt < kUnmountAttempts; ++attempt) {
    if (umount2(path.c_str(), flags) == 0) return Ok();
    if (errno != EBUSY) return Fail(OsError("unmount", path, errno));
    std::this_thread::sleep_for(kUnmountWait);
  }
  return Fail(OsError("failed to unmount target " + path, EBUSY));
}

}  // namespace

bool UnmountWithFuseHelpers(const std::string& path) {
  if (!IsFuse(path)) return false;
  for (const char* program : {"fusermount3", "fusermount"}) {
    std::string output;
    if (RunProgram(program, {"-u", path}, &output)) return true;
  }
  return false;
}

Status MakeMountCall(const MountCall& c) {
  if (!c.workdir.empty()) return MountFromWorkdir(c);
  // A NUL would silently cut an argument short in the kernel's eyes.
  if (HasNul(c.source) || HasNul(c.target) || HasNul(c.fstype) || HasNul(c.data)) {
    return Fail(MountCallError(c, ErrnoError(EINVAL)));
  }
  if (mount(c.source.c_str(), c.target.c_str(), c.fstype.c_str(), c.flags,
            c.data.empty() ? nullptr : c.data.c_str()) != 0) {
    return Fail(MountCallError(c, ErrnoError(errno)));
  }
  return Ok();
}

Status MountOne(const Mount& m, const std::string& target) {
  std::string helper = MountHelperFor(m.type);
  if (!helper.empty()) {
    return MountWithHelper(helper, helper.substr(std::string_view("mount.").size()) + ".", m,
                           target);
  }
  FB_ASSIGN_OR_RETURN(std::vector<MountCall> calls, PlanMount(m, target));
  for (const MountCall& c : calls) FB_RETURN_IF_ERROR(MakeMountCall(c));
  return Ok();
}

Status MountAll(const std::vector<Mount>& mounts, const std::string& target) {
  for (const Mount& m : mounts) FB_RETURN_IF_ERROR(MountOne(m, target));
  return Ok();
}

Status FMountat(int dirfd, const std::string& source, const std::string& target,
                const std::string& fstype, unsigned long flags, const std::string& data) {
  if (HasNul(source) || HasNul(target) || HasNul(fstype) || HasNul(data)) {
    return Fail(ErrnoError(EINVAL));
  }
  // Everything the child touches is prepared here: after the clone it may
  // only make raw system calls, since other threads of this process may have
  // held locks (the allocator's, say) at the moment of the copy.
  const char* src = source.c_str();
  const char* tgt = target.c_str();
  const char* typ = fstype.c_str();
  const char* dat = data.empty() ? nullptr : data.c_str();

  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return Fail(OsError("failed to open pipe", errno));

  // Signals stay blocked across the clone so that no handler runs in the
  // child before it has restored the mask.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  long pid = syscall(SYS_clone, CLONE_FILES | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  int clone_errno = errno;
  if (pid == 0) {
    // The child: a copy of this thread sharing the descriptor table.
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, _NSIG / 8);
    int64_t err = 0;
    if (syscall(SYS_fchdir, dirfd) != 0) {
      err = errno;
    } else if (syscall(SYS_mount, src, tgt, typ, flags, dat) != 0) {
      err = errno;
    }
    syscall(SYS_write, pipefd[1], &err, sizeof err);
    syscall(SYS_exit_group, 0);
    __builtin_unreachable();
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    close(pipefd[0]);
    close(pipefd[1]);
    return Fail(OsError("failed to fork thread", clone_errno));
  }

  // The child's 8 bytes fit in the pipe, so it never blocks writing them.
  // Waiting before reading means a child that died without writing gives a
  // read error instead of a read that waits forever: the write end stays
  // open in the shared table after the child is gone.
  int status = 0;
  while (waitpid(static_cast<pid_t>(pid), &status, 0) < 0) {
    if (errno == EINTR) continue;
    Log(LogLevel::kDebug, "failed to find pid=" + std::to_string(pid) + " process",
        {{"error", ErrnoText(errno)}});
    break;
  }

  int64_t err = 0;
  fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
  ssize_t n;
  do {
    n = read(pipefd[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  int read_errno = errno;
  close(pipefd[0]);
  close(pipefd[1]);
  if (n < 0) return Fail(OsError("failed to read pipe", read_errno));
  if (n != sizeof err) return Fail(ErrUnexpectedEOF, "failed to read pipe");
  if (err != 0) return Fail(OsError("failed to mount", static_cast<int>(err)));
  return Ok();
}

Status UnmountAll(const std::string& path, int flags) {
  if (path.empty()) return Ok();
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return Ok();
  for (;;) {
    Status s = UnmountOne(path, flags);
    if (s) continue;
    // EINVAL: no longer a mount point, so every layer is gone.
    if (s.error().Is(ErrnoError(EINVAL))) return Ok();
    return s;
  }
}

}  // namespace ferrobake
