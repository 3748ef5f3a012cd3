// The request context handed to every daemon call.
//
// A Context is an immutable value: each With... derivation returns a new
// Context and leaves its parent unchanged.  It carries the namespace, the lease
// id, the outgoing request metadata (sent as gRPC headers on every call made
// with it), a second metadata map kept for the daemon's other transport (filled,
// never sent), and a cancellation signal shared by every context derived from
// the one that made it.
//
// Thread safety: Contexts may be copied and read from any thread; Cancel() may
// be called from any thread, including a signal-watching one.

#ifndef FERROBAKE_DAEMON_CONTEXT_H_
#define FERROBAKE_DAEMON_CONTEXT_H_

#include <grpcpp/client_context.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/errors.h"

namespace ferrobake {

using Metadata = std::map<std::string, std::vector<std::string>>;

class CancelSignal;

class Context {
 public:
  // The empty background context: no values, no metadata, never cancelled.
  static Context Background();

  // A context with a cancellation signal of its own: its Cancel() cancels it
  // and everything derived from it, while the parent stays as it is.
  // Cancelling the parent (or any ancestor) cancels it too.
  Context WithCancel() const;

  // Derivations.  Metadata values for an existing key are joined with the new
  // value first.
  Context WithNamespaceValue(std::string ns) const;
  Context WithLeaseValue(std::string lease_id) const;
  Context WithOutgoing(const std::string& key, std::string value) const;
  Context WithTtrpc(const std::string& key, std::vector<std::string> values) const;
  // The same values and metadata, detached from every cancellation signal:
  // for clean-up (deleting a lease) that must still reach the daemon after
  // the work it belongs to was cancelled.
  Context WithoutCancel() const;
  // Calls made with the result (and its derivations) end with
  // DEADLINE_EXCEEDED once deadline has passed.  Only clean-up uses one.
  Context WithDeadline(std::chrono::system_clock::time_point deadline) const;
  // For clean-up after the work was cancelled (deleting its lease, removing
  // what it left half made): WithoutCancel, with a deadline, so the clean-up
  // reaches the daemon but cannot hang a run whose user wants it over (a
  // lease left behind only lives until it expires).  The deadline is
  // kCleanupBudget from now; when this context was cancelled (an interrupted
  // run, which must end within a second of the signal), it is
  // kInterruptedCleanupBudget after the cancellation instead, but never less
  // than kCleanupCallAtLeast from now, so a clean-up that comes late in the
  // unwinding is still sent to a daemon that answers at once.
  static constexpr std::chrono::seconds kCleanupBudget{5};
  static constexpr std::chrono::milliseconds kInterruptedCleanupBudget{500};
  static constexpr std::chrono::milliseconds kCleanupCallAtLeast{100};
  Context ForCleanup() const;

  const std::optional<std::string>& namespace_value() const { return state_->ns; }
  const std::optional<std::string>& lease_value() const { return state_->lease; }
  const Metadata& outgoing() const { return state_->outgoing; }
  const Metadata& ttrpc() const { return state_->ttrpc; }

  // Cancels this context and every context derived from it: calls in flight
  // made with them end with CANCELLED, later ones fail at once, SleepFor
  // returns.  Shares the signal of the nearest WithCancel above; a context
  // with none (Background and its derivations) cannot be cancelled and
  // Cancel() does nothing.  Idempotent.
  void Cancel() const;
  bool cancelled() const;
  // Waits for d or until cancelled; returns true when cancelled.
  bool SleepFor(std::chrono::nanoseconds d) const;

 private:
  friend class CallContext;
  struct State {
    std::optional<std::string> ns;
    std::optional<std::string> lease;
    Metadata outgoing;
    Metadata ttrpc;
    std::shared_ptr<CancelSignal> cancel;
    std::optional<std::chrono::system_clock::time_point> deadline;
  };
  explicit Context(std::shared_ptr<const State> s) : state_(std::move(s)) {}
  // A copy of this context's state, changed by edit(State&).
  template <class Edit>
  Context Derive(Edit edit) const {
    auto s = std::make_shared<State>(*state_);
    edit(*s);
    return Context(std::move(s));
  }
  std::shared_ptr<const State> state_;
};

// The gRPC call context of one daemon call made with a Context: the outgoing
// metadata is copied onto it and cancelling the Context cancels the call.
// Make one per call and keep it alive until the call has finished.
class CallContext {
 public:
  explicit CallContext(const Context& ctx);
  ~CallContext();
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  grpc::ClientContext* get() { return &call_; }
  grpc::ClientContext* operator->() { return &call_; }

 private:
  grpc::ClientContext call_;
  std::shared_ptr<CancelSignal> cancel_;
};

}  // namespace ferrobake

#endif  // FERROBAKE_DAEMON_CONTEXT_H_
