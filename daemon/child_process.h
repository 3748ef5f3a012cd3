// Starting the programs this tool runs (the gzip decompressor "unpigz", the
// FUSE mount helpers) and telling how they ended.
//
// One way for all of them: a program named without a slash is looked up in
// the absolute directories of PATH only (the tool runs as root, so a relative
// entry would run whatever the current directory holds); it is started with
// an argument vector, never through a shell, under the clean signal state of
// child_signals.h; and its end reads "exit status N" or "signal: NAME".
//
// Thread safety: pure functions; a child is waited for by the thread that
// owns its process id.

#ifndef FERROBAKE_DAEMON_CHILD_PROCESS_H_
#define FERROBAKE_DAEMON_CHILD_PROCESS_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/errors.h"

namespace ferrobake {

// The absolute path of an executable regular file named name in an absolute
// directory of PATH, the first in PATH's order, or nothing.
std::optional<std::string> LookPath(std::string_view name);

// The descriptors a child gets as its standard input, output and error;
// kNullDevice opens /dev/null in its place.  The caller keeps its own
// descriptors (made close-on-exec) and closes them after the start.
struct ChildStdio {
  static constexpr int kNullDevice = -1;
  int in = kNullDevice;
  int out = kNullDevice;
  int err = kNullDevice;
};

// Starts the program at path with argv (argv[0] is the name it sees) and
// returns its process id.  On failure returns "VERB NAME: reason" with the
// caller's start_verb and argv[0], of the errno's kind.
// REQUIRES: argv is not empty.
Result<pid_t> StartChild(std::string_view start_verb, const std::string& path,
                         const std::vector<std::string>& argv, const ChildStdio& stdio);

// How a child ended: the status waitpid reported.
class ExitStatus {
 public:
  explicit ExitStatus(int wait_status) : wait_status_(wait_status) {}

  // Exited with status 0.
  bool success() const;

  // "exit status N" for an exit, "signal: NAME" for a death by signal (NAME
  // the signal's description, first letter in lower case: "signal: killed").
  std::string Text() const;

 private:
  int wait_status_;
};

// Waits for the child pid, repeating the wait while it is interrupted.  A
// failing wait returns "wait NAME: reason" of the errno's kind (ECHILD when
// the child was reaped elsewhere).
Result<ExitStatus> WaitChild(pid_t pid, std::string_view name);

}  // namespace ferrobake

#endif  // FERROBAKE_DAEMON_CHILD_PROCESS_H_
