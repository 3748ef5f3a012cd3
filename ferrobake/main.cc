#include <unistd.h>

#include <cstdio>

#include "ferrobake/driver.h"

// The run's outcome is decided and written once RunMain returns.  Leaving by
// _exit skips the teardown of the connection library (its threads, its
// timers), which has nothing left to do for the run and can block the exit
// for ever when the process is short of memory or threads.
int main(int argc, char** argv) {
  int status = ferrobake::RunMain(argc, argv);
  std::fflush(nullptr);
  _exit(status);
}
