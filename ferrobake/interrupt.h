// Interruption of a run by SIGINT, SIGTERM, SIGHUP or SIGQUIT.
//
// Each is a way people stop a run: Ctrl-C, kill, closing the terminal the
// run is in, Ctrl-\.  SIGQUIT conventionally also asks for a core dump; a
// core of a run that holds a mount on the host and leases in the daemon is
// worth less to its user than the clean-up, so it stops the run like the
// others.  (SIGPIPE is no way of stopping: the driver ignores it, so that
// writing to a standard error nobody reads any more cannot end a run
// halfway through.)
//
// An InterruptWatcher blocks these signals in the thread that starts it, so
// every thread started afterwards (the gRPC library's among them) inherits
// the blocked mask and no thread is ever interrupted by a handler.  One
// watcher thread takes the signals from a signalfd instead.  On the first
// signal it writes one warning notice naming the signal and the stage the run
// was in, and cancels the run's context: the call in flight ends with the
// cancellation, later calls fail at once, and the stage unwinds through its
// usual clean-up (lease deletion, unmounting), so the run ends with its one
// failure line and exit status 1.
//
// Later signals are taken and dropped.  Clean-up after a cancellation is
// bounded (the daemon's clean-up calls end half a second after the
// cancellation, see Context::ForCleanup; a connection the daemon stopped
// reading is closed, see stall_guard.h; unmounting retries for at most a few
// seconds), and dying halfway through it would leave exactly
// what the cancellation exists to remove: a mount on the host and a lease
// holding content for a day.  A user who must stop at once still has SIGKILL.
//
// Thread safety: EnterStage, signal() and stage() may be called from any
// thread; Stop() and the destructor from the thread that started it.  The
// destructor stops and joins the watcher thread; signals that arrive after
// that stay blocked and pending, and die with the process.

#ifndef FERROBAKE_FERROBAKE_INTERRUPT_H_
#define FERROBAKE_FERROBAKE_INTERRUPT_H_

#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "daemon/context.h"
#include "daemon/errors.h"

namespace ferrobake {

// The signals that interrupt a run.
inline constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The name a signal is known by in notices: "SIGINT", "SIGTERM", "SIGHUP",
// "SIGQUIT", or "signal N" for any other.
std::string SignalName(int signo);

class InterruptWatcher {
 public:
  // Blocks kInterruptSignals in the calling thread and starts the watcher,
  // which cancels run (a context made with WithCancel) on the first of them.
  // Call it before any other thread is started.  Fails, with the signals
  // unblocked again, when the signalfd, the wake-up descriptor or the thread
  // cannot be made.
  static Result<std::unique_ptr<InterruptWatcher>> Start(Context run);

  // Stops the watcher thread and waits for it.  The signals stay blocked.
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  // Stops the watcher thread and waits for it; idempotent.  Afterwards
  // signal() no longer changes, and no notice can be written.
  void Stop();

  // Names the stage the run is in now, for the notice.  stage must outlive
  // the watcher (a string literal).
  void EnterStage(const char* stage) { stage_.store(stage); }
  const char* stage() const { return stage_.load(); }

  // The first signal taken, or 0 when none has come.
  int signal() const { return signal_.load(); }

  // Once the run is cancelled, tick is called on the watcher's thread every
  // kTickEvery, until Stop or until replaced (an empty tick: none).  On
  // return no call of the previous tick is running or will run.  A tick must
  // not block: it holds up the watcher.
  static constexpr std::chrono::milliseconds kTickEvery{250};
  void WhileInterrupted(std::function<void()> tick);

 private:
  InterruptWatcher(Context run, int signal_fd, int wake_fd);
  void Watch();

  Context run_;
  int signal_fd_;
  int wake_fd_;
  std::atomic<const char*> stage_{"start"};
  std::atomic<int> signal_{0};
  std::mutex tick_mu_;
  std::function<void()> tick_;  // guarded by tick_mu_
  std::thread thread_;
};

}  // namespace ferrobake

#endif  // FERROBAKE_FERROBAKE_INTERRUPT_H_
