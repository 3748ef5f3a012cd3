// Closes the connection of an interrupted run once the daemon is seen to
// have stopped reading it.
//
// A signal cancels the run's calls, and a call that waits for an answer ends
// at once.  A call whose request is stuck on the connection because the
// daemon stopped reading (a stopped or hung daemon) does not: the connection
// library lets go of it only once its bytes are sent, so the run would wait
// as long as the daemon does.  After the cancellation Look is called every
// kLookEvery (by the signal watcher, InterruptWatcher::WhileInterrupted); it
// reads what the daemon has left unread (Client::UnreadBytes), and when that
// is above zero and has not changed for kUnchangedFor, the daemon is taken as
// stopped and the connection is closed, which ends every call on it at once.
// A daemon that reads in that time is left alone (the kernel counts what it
// still holds, which shrinks by whole messages read), and a
// run that was not interrupted is never looked at: its waits for the daemon
// stay unbounded.
//
// Thread safety: Look and closed() may be called from any thread.

#ifndef FERROBAKE_FERROBAKE_STALL_GUARD_H_
#define FERROBAKE_FERROBAKE_STALL_GUARD_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>

#include "daemon/client.h"

namespace ferrobake {

class StallGuard {
 public:
  // The first closing comes kLookEvery + kUnchangedFor after the
  // cancellation, well inside the second an interrupted run may take; half a
  // second without a byte read is longer than any pause of a daemon that
  // still runs.
  static constexpr std::chrono::milliseconds kLookEvery{250};
  static constexpr std::chrono::milliseconds kUnchangedFor{500};

  // Guards client's connection; client must outlive the guard.
  explicit StallGuard(Client& client) : client_(client) {}
  StallGuard(const StallGuard&) = delete;
  StallGuard& operator=(const StallGuard&) = delete;

  // Takes one look; closes the connection when the last kUnchangedFor of
  // looks all saw the same unread bytes above zero.
  void Look();

  // Whether the guard closed the connection.
  bool closed() const { return closed_.load(); }

 private:
  Client& client_;
  std::mutex mu_;
  std::deque<int64_t> looks_;  // the looks of the last kUnchangedFor, oldest first
  std::atomic<bool> closed_{false};
};

}  // namespace ferrobake

#endif  // FERROBAKE_FERROBAKE_STALL_GUARD_H_
