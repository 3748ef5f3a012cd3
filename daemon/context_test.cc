// The request context: derivations leave their parent alone, and
// cancellation reaches sleeps, later calls and calls in flight.

#include "daemon/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "daemon/client.h"
#include "daemon/grpc_errors.h"
#include "daemon/namespaces.h"
#include "namespaces.pb.h"
#include "testing/daemon_methods.h"
#include "testing/daemon_test_util.h"
#include "testing/fake_daemon.h"

namespace ferrobake {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeAnswer;
using testing::FakeDaemon;

// Reads the steady clock, as the callers do for their start times, so a wall-clock adjustment
// during a test cannot skew the measured bounds.
double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(ContextTest, DerivationsLeaveParentUnchanged) {
  const Context bg = Context::Background();
  const Context a = bg.WithOutgoing("k", "1");
  // WithOutgoing edits a copy of the state and inserts at the front of the key's list: "k" goes
  // from {"1"} to {"2", "1"} here, while a still holds {"1"}.
  const Context b = a.WithOutgoing("k", "2").WithOutgoing("other", "x");
  const Context c = b.WithNamespaceValue("ns").WithLeaseValue("l").WithTtrpc("t", {"v"});

  EXPECT_TRUE(bg.outgoing().empty());
  EXPECT_EQ(a.outgoing(), (Metadata{{"k", {"1"}}}));
  EXPECT_EQ(b.outgoing(), (Metadata{{"k", {"2", "1"}}, {"other", {"x"}}}));
  EXPECT_EQ(c.outgoing(), b.outgoing());
  EXPECT_FALSE(b.namespace_value().has_value());
  EXPECT_FALSE(b.lease_value().has_value());
  EXPECT_TRUE(b.ttrpc().empty());
  EXPECT_EQ(c.namespace_value(), "ns");
  EXPECT_EQ(c.lease_value(), "l");
  EXPECT_EQ(c.ttrpc(), (Metadata{{"t", {"v"}}}));
}

TEST(ContextTest, CancelReachesDerivedContextsNotParents) {
  const Context bg = Context::Background();
  const Context parent = bg.WithCancel();
  const Context derived = parent.WithOutgoing("k", "v");
  // derived shares parent's signal, so this new signal is linked below parent's own even though
  // WithCancel is called on derived.
  const Context child = derived.WithCancel();
  const Context sibling = bg.WithCancel();

  child.Cancel();  // its own signal: the parent is untouched
  EXPECT_TRUE(child.cancelled());
  EXPECT_FALSE(parent.cancelled());

  // The intermediate WithCancel context dies at the end of this statement and the parent's signal
  // holds only a weak link; the new signal lives on because grandchild's copied state shares
  // ownership of it.
  const Context grandchild = parent.WithCancel().WithNamespaceValue("x");
  // Also walks down to child, which is already cancelled; its signal returns early, so the repeat
  // is harmless.
  parent.Cancel();
  EXPECT_TRUE(parent.cancelled());
  EXPECT_TRUE(derived.cancelled());
  EXPECT_TRUE(grandchild.cancelled());
  // bg has no signal to link to, so sibling and parent have unrelated signals.
  EXPECT_FALSE(sibling.cancelled());
  EXPECT_FALSE(bg.cancelled());
  bg.Cancel();  // nothing to cancel
  EXPECT_FALSE(bg.cancelled());

  // Made from a cancelled context: cancelled from the start.
  EXPECT_TRUE(parent.WithCancel().cancelled());
}

TEST(ContextTest, SleepForEndsOnCancel) {
  const Context ctx = Context::Background().WithCancel();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ctx.SleepFor(milliseconds(50)));
  // One millisecond of slack below the 50 ms asked for.
  EXPECT_GE(SecondsSince(start), 0.049);

  // The thread uses ctx by reference, so it must be joined before ctx goes out of scope.
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(100));
    ctx.Cancel();
  });
  start = std::chrono::steady_clock::now();
  // Sleeps on a derived context to show that it waits on the signal ctx cancels. Should Cancel()
  // win the race, the wait still returns true, because the flag is tested before blocking.
  EXPECT_TRUE(ctx.WithOutgoing("k", "v").SleepFor(seconds(30)));
  EXPECT_LT(SecondsSince(start), 5.0);
  canceller.join();
  EXPECT_TRUE(ctx.SleepFor(seconds(30)));  // already cancelled: at once
}

// A call waiting on the daemon ends when its context is cancelled; a call
// made with a cancelled context never reaches the daemon.
TEST(CallContextTest, CancelEndsCallInFlightAndStopsLaterCalls) {
  FakeDaemon fake;
  fake.Script(testing::kNamespacesGet, {FakeAnswer::Hang()});
  auto client = testing::ConnectOrDie(fake.socket());
  NamespaceStore store(*client);
  const Context ctx = testing::DefaultNs().WithCancel();

  Result<std::map<std::string, std::string>> in_flight;
  std::thread caller([&] { in_flight = store.Labels(ctx, "default"); });
  // Cancelling before the call has reached the daemon could exercise only the already-cancelled
  // path, so wait for the request to arrive first.
  ASSERT_TRUE(fake.WaitForRequests(1, seconds(5)));
  auto start = std::chrono::steady_clock::now();
  ctx.Cancel();
  caller.join();
  EXPECT_LT(SecondsSince(start), 2.0);
  // in_flight is written by the caller thread; the join above makes reading it here free of a
  // race.
  ASSERT_FALSE(in_flight.has_value());
  EXPECT_TRUE(in_flight.error().Is(ErrCanceled)) << in_flight.error().text();

  auto later = store.Labels(ctx, "default");
  ASSERT_FALSE(later.has_value());
  EXPECT_TRUE(later.error().Is(ErrCanceled)) << later.error().text();
  // Still only the first request: Register refuses a cancelled signal, so CallContext cancels the
  // call before it starts.
  EXPECT_EQ(fake.requests().size(), 1u);

  // The connection itself is unharmed.
  containerd::services::namespaces::v1::GetNamespaceResponse answer;
  fake.Script(testing::kNamespacesGet, {FakeAnswer::Reply(answer)});
  // Uses a context without the cancelled signal on the same client: TryCancel ended one call, not
  // the channel.
  EXPECT_TRUE(store.Labels(testing::DefaultNs(), "default").has_value());
}

// Metadata goes out in the context's order, newest value first.
TEST(CallContextTest, SendsOutgoingMetadata) {
  FakeDaemon fake;
  containerd::services::namespaces::v1::GetNamespaceResponse answer;
  fake.SetDefault(FakeAnswer::Reply(answer));
  auto client = testing::ConnectOrDie(fake.socket());
  const Context ctx =
      testing::DefaultNs().WithOutgoing("x-test", "old").WithOutgoing("x-test", "new");
  ASSERT_TRUE(NamespaceStore(*client).Labels(ctx, "default").has_value());
  auto got = fake.requests();
  ASSERT_EQ(got.size(), 1u);
  // CallContext adds the values in list order, and the later WithOutgoing put "new" in front of
  // "old".
  EXPECT_EQ(got[0].Values("x-test"), (std::vector<std::string>{"new", "old"}));
  EXPECT_EQ(got[0].Values("containerd-namespace"), std::vector<std::string>{"default"});
}

}  // namespace
}  // namespace ferrobake

namespace ferrobake {
namespace {

// Clean-up after an interruption is bounded from the cancellation, so the
// run can end within a second of the signal: a call made with ForCleanup to
// a daemon that never answers ends kInterruptedCleanupBudget after the
// cancellation, and one made late still gets kCleanupCallAtLeast.
TEST(ContextTest, CleanupAfterCancellationEndsSoonAfterIt) {
  FakeDaemon fake;
  fake.SetDefault(FakeAnswer::Hang());
  auto client = testing::ConnectOrDie(fake.socket());
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    milliseconds after_cancel;  // when the clean-up call is made
    milliseconds ends_from_cancel_at_least, ends_from_cancel_below;
  } cases[] = {
      {"at once", milliseconds(0), Context::kInterruptedCleanupBudget,
       Context::kInterruptedCleanupBudget + milliseconds(800)},
      {"late", Context::kInterruptedCleanupBudget + milliseconds(200),
       Context::kInterruptedCleanupBudget + milliseconds(200) + Context::kCleanupCallAtLeast,
       Context::kInterruptedCleanupBudget + milliseconds(1000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context run = testing::DefaultNs().WithCancel();
    run.Cancel();
    const auto cancelled = Clock::now();
    std::this_thread::sleep_for(c.after_cancel);
    auto got = NamespaceStore(*client).Labels(run.ForCleanup(), "default");
    const auto took = Clock::now() - cancelled;
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrDeadlineExceeded)) << got.error().text();
    EXPECT_GE(took, c.ends_from_cancel_at_least - milliseconds(20));
    EXPECT_LT(took, c.ends_from_cancel_below);
  }
}

}  // namespace
}  // namespace ferrobake
