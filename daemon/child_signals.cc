/*
 * Fills a posix_spawn attribute object at construction and releases it at destruction, so it must
 * outlive each spawn that uses it.
 */
#include "daemon/child_signals.h"

#include <signal.h>

#include <initializer_list>

namespace ferrobake {

CleanSignalsSpawnAttr::CleanSignalsSpawnAttr() {
  posix_spawnattr_init(&attr_);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int signo : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, signo);
  posix_spawnattr_setsigmask(&attr_, &none);
  posix_spawnattr_setsigdefault(&attr_, &defaults);
  // posix_spawn ignores the stored mask and default set unless their flags are raised here.
  posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

CleanSignalsSpawnAttr::~CleanSignalsSpawnAttr() { posix_spawnattr_destroy(&attr_); }

}  // namespace ferrobake
