/*
 * Turns the first interrupt signal into one cancellation of the run. Start blocks the signals and
 * hands a signalfd and an eventfd to a thread running Watch, which polls both. The first signal is
 * kept in signal_, logged and passed on as a cancel; from then on the poll also times out to run
 * ticks. Stop writes to the eventfd to end the loop, then joins.
 */
#include "ferrobake/interrupt.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "daemon/logger.h"
#include "daemon/os_error.h"

namespace ferrobake {
namespace {

sigset_t InterruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : kInterruptSignals) sigaddset(&set, signo);
  return set;
}

}  // namespace

std::string SignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGQUIT:
      return "SIGQUIT";
    default:
      return "signal " + std::to_string(signo);
  }
}

Result<std::unique_ptr<InterruptWatcher>> InterruptWatcher::Start(Context run) {
  sigset_t set = InterruptSignals();
  sigset_t old;
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, &old); rc != 0) {
    return Fail(OsError("sigprocmask", "", rc));
  }
  // Puts back the caller's exact mask, so a signal it had already blocked stays blocked.
  auto restore = [&old] { pthread_sigmask(SIG_SETMASK, &old, nullptr); };
  int signal_fd = signalfd(-1, &set, SFD_CLOEXEC);
  if (signal_fd < 0) {
    int err = errno;
    restore();
    return Fail(OsError("signalfd", "", err));
  }
  int wake_fd = eventfd(0, EFD_CLOEXEC);
  if (wake_fd < 0) {
    // Saved first, since close and restore may overwrite errno.
    int err = errno;
    close(signal_fd);
    restore();
    return Fail(OsError("eventfd", "", err));
  }
  std::unique_ptr<InterruptWatcher> watcher(
      new InterruptWatcher(std::move(run), signal_fd, wake_fd));
  try {
    // The plain pointer stays valid when the unique_ptr moves to the caller.
    watcher->thread_ = std::thread([w = watcher.get()] { w->Watch(); });
  } catch (const std::system_error& e) {
    restore();
    return Fail("cannot start the signal watcher: " + std::string(e.what()));
  }
  return watcher;
}

InterruptWatcher::InterruptWatcher(Context run, int signal_fd, int wake_fd)
    : run_(std::move(run)), signal_fd_(signal_fd), wake_fd_(wake_fd) {}

InterruptWatcher::~InterruptWatcher() {
  // Joins before the descriptors close, or Watch could poll a closed or reused number.
  Stop();
  close(signal_fd_);
  close(wake_fd_);
}

void InterruptWatcher::Stop() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    ssize_t ignored = write(wake_fd_, &one, sizeof one);
    (void)ignored;
    thread_.join();
  }
}

void InterruptWatcher::WhileInterrupted(std::function<void()> tick) {
  // Watch holds this lock during a tick, so a replacement waits for it to finish; a tick must not
  // call this itself.
  std::lock_guard<std::mutex> lock(tick_mu_);
  tick_ = std::move(tick);
}

void InterruptWatcher::Watch() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point next_tick;
  for (;;) {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int timeout = -1;
    if (signal_.load() != 0) {
      // Rounded up: 0.4 ms left waits 1 ms, where a zero timeout would spin.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(next_tick - Clock::now());
      timeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
    }
    if (poll(fds, 2, timeout) < 0) {
      if (errno == EINTR) continue;
      return;  // cannot happen with two valid descriptors; nothing left to watch
    }
    // Tested before the signalfd, so a signal arriving together with the wake-up is not taken.
    if (fds[1].revents != 0) return;
    if (signal_.load() != 0 && Clock::now() >= next_tick) {
      // Counted from now: a tick due at 250 ms but run at 400 ms puts the next at 650 ms.
      next_tick = Clock::now() + kTickEvery;
      std::lock_guard<std::mutex> lock(tick_mu_);
      if (tick_) tick_();
    }
    // After a bare timeout the read would block, as the signalfd is a blocking one.
    if (fds[0].revents == 0) continue;
    signalfd_siginfo info;
    ssize_t n = read(signal_fd_, &info, sizeof info);
    if (n != static_cast<ssize_t>(sizeof info)) continue;
    int signo = static_cast<int>(info.ssi_signo);
    int none = 0;
    if (!signal_.compare_exchange_strong(none, signo)) continue;  // already cancelling
    // The notice goes first, so it precedes whatever the cancelled stage
    // reports while it unwinds.
    Log(LogLevel::kWarning, "interrupted, cancelling the run",
        {{"signal", SignalName(signo)}, {"stage", stage_.load()}});
    run_.Cancel();
    next_tick = Clock::now() + kTickEvery;
  }
}

}  // namespace ferrobake
