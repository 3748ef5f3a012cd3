// Ends the connection of an interrupted run once the daemon is seen to have
// stopped reading it.
//
// A signal cancels the run's calls, and a call that waits for an answer ends
// at once.  A call whose request is stuck on the connection because the
// daemon stopped reading (a stopped or hung daemon, a full socket) does not:
// the connection library lets go of it only once its bytes are sent, so the
// run would wait as long as the daemon does.  After the cancellation the
// guard looks at what the daemon has left unread (Client::UnreadBytes)
// every kLookEvery: when that is above zero and has not changed for
// kUnchangedFor, the daemon is taken as stopped and the connection is
// closed, which ends every call on it at once.  A daemon that reads even one
// more byte in that time is left alone, and so is a run that was not
// interrupted: its waits for the daemon stay unbounded.
//
// Thread safety: the guard's own thread looks and closes; closed() may be
// read from any thread, Stop() and the destructor from the thread that made
// the guard.

#ifndef FERROBAKE_FERROBAKE_STALL_GUARD_H_
#define FERROBAKE_FERROBAKE_STALL_GUARD_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "daemon/client.h"
#include "daemon/context.h"

namespace ferrobake {

class StallGuard {
 public:
  // The first closing comes kLookEvery + kUnchangedFor after the
  // cancellation, well inside the second an interrupted run may take; half a
  // second without a byte read is longer than any pause of a daemon that
  // still runs.
  static constexpr std::chrono::milliseconds kLookEvery{250};
  static constexpr std::chrono::milliseconds kUnchangedFor{500};

  // Starts watching run (a context the run's interruption cancels) and
  // client, which must outlive the guard.
  StallGuard(const Context& run, Client& client);
  // Stops the guard and waits for it.
  ~StallGuard();
  StallGuard(const StallGuard&) = delete;
  StallGuard& operator=(const StallGuard&) = delete;

  // Stops the guard and waits for it; idempotent.  It closes nothing
  // afterwards.
  void Stop();

  // Whether the guard closed the connection.
  bool closed() const { return closed_.load(); }

 private:
  void Watch();
  // Waits for d or until stopped; returns true when stopped.
  bool WaitOrStop(std::chrono::milliseconds d);

  Client& client_;
  // A child of the run's context: cancelled by the run's interruption, and
  // by Stop to wake the guard.
  Context wake_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

}  // namespace ferrobake

#endif  // FERROBAKE_FERROBAKE_STALL_GUARD_H_
