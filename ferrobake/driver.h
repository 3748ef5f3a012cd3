// The ferrobake command: parses the command line, runs the stages in order and
// turns the first failure into one log line and exit status 1.
//
// A run holds two resources: the daemon connection (made first, released last)
// and the open archive file (released before the connection).  Both are
// released on every way out, and only then is a failure reported.  Nothing is
// ever written to standard output.
//
// Thread safety: RunMain and Run run on the caller's thread, one run per process.

#ifndef FERROBAKE_FERROBAKE_DRIVER_H_
#define FERROBAKE_FERROBAKE_DRIVER_H_

#include <string>
#include <vector>

#include "daemon/context.h"
#include "daemon/errors.h"

namespace ferrobake {

class InterruptWatcher;
class TerminalProgress;

// Exit statuses of the command.
enum ExitStatus { kExitSuccess = 0, kExitFailure = 1, kExitUsage = 2 };

// The text of the failure when the positional arguments are not exactly two.
inline constexpr char kUsageMessage[] = "Usage: ferrobake image.tar output_dir";

// The values of one run, from the two positional arguments, used unchanged.
struct Args {
  std::string archive_path;
  std::string output_dir;
};

// Args from the positional arguments, or the usage failure when there are not
// exactly two.
Result<Args> ArgsFromPositional(const std::vector<std::string>& positional);

// Runs the stages for args: connect, open the archive, and the stages after,
// with every daemon call made with ctx (a context in the namespace "default";
// cancelling it ends the run with the cancellation), the stages named to
// watcher as they start (may be null), and the stages, archive bytes and
// layers shown on progress (may be null).  Returns the first failure, after
// the archive and the connection were closed.  The client object itself is
// never freed (see Run): one run per process, ended by _exit.
Status Run(const Args& args, const Context& ctx, InterruptWatcher* watcher,
           TerminalProgress* progress = nullptr);

// Runs the whole command; returns the process exit status.  Writes the parser's
// messages, the progress lines and at most one failure line to standard error.
int RunMain(int argc, char** argv);

}  // namespace ferrobake

#endif  // FERROBAKE_FERROBAKE_DRIVER_H_
