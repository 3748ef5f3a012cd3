/*
 * Finds programs on PATH, starts them with posix_spawn and turns their wait status into text or a
 * yes or no. The pid from StartChild goes to WaitChild, once only, since waitpid reaps the child.
 */
#include "daemon/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "daemon/child_signals.h"
#include "daemon/os_error.h"

extern char** environ;

namespace ferrobake {

std::optional<std::string> LookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // Empty and relative entries are skipped, so the current directory is never searched:
    // "/usr/bin::bin:/bin" tries only /usr/bin and /bin.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      candidate += '/';
      candidate += name;
      struct stat st;
      // stat follows symbolic links, so a link to a program counts. One execute bit of any class
      // is enough, even if this user may not run the file.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

Result<pid_t> StartChild(std::string_view start_verb, const std::string& path,
                         const std::vector<std::string>& argv, const ChildStdio& stdio) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int fds[] = {stdio.in, stdio.out, stdio.err};
  // The child applies these actions in order, so a descriptor given for a later target must not be
  // the number of an earlier one: err = 1 would copy the new standard output.
  for (int target = 0; target < 3; ++target) {
    if (fds[target] == ChildStdio::kNullDevice) {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                       target == 0 ? O_RDONLY : O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&actions, fds[target], target);
    }
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers refer to argv's own strings, which must stay unchanged until posix_spawn returns.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // A FUSE helper may leave a process serving the mount, and a decompressor
  // writes into a pipe that may close: neither may keep this tool's signals.
  const CleanSignalsSpawnAttr attr;
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, attr.get(), args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted. argv must not be
  // empty, as its first element names the program.
  if (rc != 0) return Fail(OsError(start_verb, argv.front(), rc));
  return pid;
}

bool ExitStatus::success() const {
  return WIFEXITED(wait_status_) && WEXITSTATUS(wait_status_) == 0;
}

std::string ExitStatus::Text() const {
  if (WIFEXITED(wait_status_)) return "exit status " + std::to_string(WEXITSTATUS(wait_status_));
  if (WIFSIGNALED(wait_status_)) {
    const int signo = WTERMSIG(wait_status_);
    // Null for a number without a description, in which case the number is shown; SIGKILL gives
    // "signal: killed".
    const char* name = sigdescr_np(signo);
    std::string text = name != nullptr ? name : std::to_string(signo);
    if (!text.empty()) {
      text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return "signal: " + text;
  }
  return "exit status unknown";
}

Result<ExitStatus> WaitChild(pid_t pid, std::string_view name) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A signal handled by this process can interrupt the wait, so EINTR means trying again.
    if (errno != EINTR) return Fail(OsError("wait", name, errno));
  }
  return ExitStatus(status);
}

}  // namespace ferrobake
