// The signal watcher on its own: which signal cancels, what the notice says,
// that later signals change nothing, and that it stops cleanly.  This binary
// starts no other thread before a watcher, so process-directed signals can
// only be taken by the watcher.

#include "ferrobake/interrupt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/logger.h"
#include "testing/status_matchers.h"

namespace ferrobake {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Collects the notices written while it lives.
class NoticeCapture {
 public:
  NoticeCapture() {
    SetLogSink([this](const std::string& entry) {
      std::lock_guard<std::mutex> lock(mu_);
      entries_.push_back(entry);
    });
  }
  ~NoticeCapture() { SetLogSink({}); }
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

struct SignalCase {
  int signo;
  const char* stage;
  const char* fields;  // the notice's fields as written
};

class InterruptWatcherTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(InterruptWatcherTest, FirstSignalCancelsOnceWithOneNotice) {
  const SignalCase& c = GetParam();
  NoticeCapture notices;
  Context run = Context::Background().WithCancel();
  Context derived = run.WithNamespaceValue("default");
  auto watcher = InterruptWatcher::Start(run);
  ASSERT_OK(watcher);
  (*watcher)->EnterStage(c.stage);
  EXPECT_FALSE(derived.cancelled());

  ASSERT_EQ(kill(getpid(), c.signo), 0);
  EXPECT_TRUE(derived.SleepFor(std::chrono::seconds(10))) << "the run was not cancelled";
  EXPECT_EQ((*watcher)->signal(), c.signo);

  // Another signal of either kind while cleaning up: taken, nothing else.
  (*watcher)->EnterStage("later");
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  watcher->reset();  // joins the watcher thread

  std::vector<std::string> entries = notices.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_THAT(entries[0], HasSubstr(std::string(" level=warning msg=\"interrupted, cancelling the "
                                                "run\" ") +
                                    c.fields + "\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Signals, InterruptWatcherTest,
    ::testing::Values(SignalCase{SIGINT, "import", "signal=SIGINT stage=import"},
                      SignalCase{SIGTERM, "container", "signal=SIGTERM stage=container"},
                      SignalCase{SIGHUP, "unpack", "signal=SIGHUP stage=unpack"},
                      SignalCase{SIGQUIT, "connect", "signal=SIGQUIT stage=connect"}));

TEST(InterruptWatcher, WithoutASignalStopsQuietlyAndLeavesTheRunAlone) {
  NoticeCapture notices;
  Context run = Context::Background().WithCancel();
  auto watcher = InterruptWatcher::Start(run);
  ASSERT_OK(watcher);
  EXPECT_EQ((*watcher)->stage(), std::string("start"));
  auto started = std::chrono::steady_clock::now();
  watcher->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_FALSE(run.cancelled());
  EXPECT_THAT(notices.entries(), IsEmpty());

  // The signals stay blocked after the watcher is gone: one sent now stays
  // pending instead of ending the process with its default action.
  sigset_t blocked;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &blocked), 0);
  for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    EXPECT_TRUE(sigismember(&blocked, signo)) << signo;
  }
}

}  // namespace
}  // namespace ferrobake
