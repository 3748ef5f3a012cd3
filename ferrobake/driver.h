// The ferrobake command: parses the command line, runs the stages in order and
// turns the first failure into one log line and exit status 1.

#ifndef FERROBAKE_FERROBAKE_DRIVER_H_
#define FERROBAKE_FERROBAKE_DRIVER_H_

namespace ferrobake {

// Exit statuses of the command.
enum ExitStatus { kExitSuccess = 0, kExitFailure = 1, kExitUsage = 2 };

// Runs the whole command; returns the process exit status.
int RunMain(int argc, char** argv);

}  // namespace ferrobake

#endif  // FERROBAKE_FERROBAKE_DRIVER_H_
