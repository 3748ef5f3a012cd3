// Leases: daemon records that keep what a run creates (blobs, snapshots)
// safe from the daemon's garbage collector until something else refers to it.
//
// A lease's id travels as the "containerd-lease" request header; the daemon
// counts everything made by requests carrying it as held by the lease.  Each
// long operation (import, unpacking, container creation) runs in a lease of
// its own:
//
//   Result<T> DoWork(const Client& client, const Context& ctx) {
//     auto lease = WithLease(client, ctx);
//     if (!lease) return Fail(lease.error());
//     return InLease(client, ctx, "work", [&](const Context& lease_ctx) {
//       return Work(lease_ctx);                  // every call with lease_ctx
//     });                                        // the lease ends on every way out
//   }
//
// When ctx already carries a lease, WithLease makes no call and delete_lease
// does nothing: the surrounding lease covers the work.  A lease never deleted
// (the process was killed) expires 24 hours after its creation.
//
// Thread safety: the functions keep no state of their own (the id's random
// part comes from the process-wide generator); a LeaseManager may be used from
// several threads.

#ifndef FERROBAKE_DAEMON_LEASES_H_
#define FERROBAKE_DAEMON_LEASES_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/allocation_failure.h"
#include "daemon/context.h"
#include "daemon/errors.h"
#include "daemon/options.h"

namespace ferrobake {

class Client;
struct LeasesStub;  // the generated service stub, defined in leases.cc

// The request header that names the lease of a call.
inline constexpr char kLeaseHeader[] = "containerd-lease";

struct Lease {
  std::string id;
  std::chrono::system_clock::time_point created_at;  // set by the daemon
  std::map<std::string, std::string> labels;
};

// Edits applied in order to a new lease before it is sent.
using LeaseOpt = Option<Lease>;

// Sets the id: the nanosecond part of the current wall-clock second in
// decimal, "-", and four URL-safe base64 characters of three random bytes.
LeaseOpt WithRandomID();

// Sets the label "containerd.io/gc.expire" to now + d, in RFC 3339 local time
// with whole seconds (RFC3339Local, daemon/local_time.h).  The daemon may drop the lease after
// that time.
LeaseOpt WithExpiration(std::chrono::seconds d);

struct DeleteOptions {
  bool synchronous = false;  // true: the daemon collects garbage before answering
};
using DeleteOpt = Option<DeleteOptions>;

// For tests: asks the daemon to collect what the lease held before Delete
// returns, so that a test sees the collection's outcome at once.
DeleteOpt SynchronousDelete();

// ctx with the lease value and the "containerd-lease" header (new value first).
Context WithLease(const Context& ctx, const std::string& lease_id);

// The lease id that ctx carries, if any.
std::optional<std::string> LeaseFromContext(const Context& ctx);

// The client of the daemon's Leases service.  Building one makes no call.
class LeaseManager {
 public:
  explicit LeaseManager(const Client& client);

  // Applies opts to an empty lease (the first failing option ends Create with
  // its error, before any request) and stores it in the daemon.  Returns the
  // lease as the daemon answered it, whose id the daemon may have chosen.  A
  // refused call comes back through FromGRPC (a taken id: ErrAlreadyExists).
  Result<Lease> Create(const Context& ctx, const std::vector<LeaseOpt>& opts = {}) const;

  // Deletes lease.id in the daemon.  Refusals come back through FromGRPC.
  Status Delete(const Context& ctx, const Lease& lease,
                const std::vector<DeleteOpt>& opts = {}) const;

  // For tests: the leases of ctx's namespace that match any of filters (all
  // when none), to see which leases a run left behind.
  Result<std::vector<Lease>> List(const Context& ctx,
                                  const std::vector<std::string>& filters = {}) const;

 private:
  std::shared_ptr<const LeasesStub> stub_;
};

// What WithLease hands back: the context to do the work with, and the
// function that ends the lease.  delete_lease(ctx) deletes the lease with ctx
// (pass the lease context, so that the deletion carries the lease header) and
// returns Delete's result; it may outlive the Client only as long as the
// connection does.  When ctx was cancelled, the deletion is still sent, with
// ctx's metadata, no cancellation and a deadline of 5 seconds.
struct LeaseScope {
  Context ctx;
  std::function<Status(const Context&)> delete_lease;
};

// When a lease's deletion went unanswered after the run was interrupted
// (the daemon stopped answering, or the connection to it was closed for
// that), the words that say so before the work's own error: "the daemon did
// not answer after the interruption: lease "ID" may be left behind (it
// expires by itself within 24 hours): <work's text>", of work's kinds.
// ("May": a deletion that was sent may still be carried out once the daemon
// runs again.)
Error LeaseLeftBehind(const Error& work, const std::string& lease_id);
// The words that begin it.
inline constexpr char kDaemonDidNotAnswer[] = "the daemon did not answer after the interruption";

// The part of EndLease that does not depend on the result's type: the error
// to report instead of the work's outcome (work: its error, or null when it
// succeeded) once delete_lease returned ended, or none when the outcome
// stands; it leaves the notice of a failed deletion.
std::optional<Error> LeaseOutcome(const LeaseScope& lease, const Error* work, const Status& ended);

// Ends the lease (done with the lease's own context) after work ran in it,
// and returns work's outcome.  A deletion that failed is otherwise no failure
// of the work (the lease expires by itself), except when the run was
// interrupted and the daemon did not answer it: the run is over anyway, and
// its line then says that the daemon did not answer and names the lease
// left behind (LeaseLeftBehind; ErrCanceled stands for work that succeeded).
//
// A deletion that failed and is no failure of the work leaves a notice
// (warning "failed to delete lease", with the lease and the error), so that a
// lease left to expire is never left without a trace.
template <class T>
Result<T> EndLease(const LeaseScope& lease, Result<T> work) {
  Status ended = lease.delete_lease(lease.ctx);
  if (auto error = LeaseOutcome(lease, work ? nullptr : &work.error(), ended)) {
    return Fail(std::move(*error));
  }
  return work;
}
inline Status EndLease(const LeaseScope& lease, Status work) {
  Status ended = lease.delete_lease(lease.ctx);
  if (auto error = LeaseOutcome(lease, work ? nullptr : &work.error(), ended)) {
    return Fail(std::move(*error));
  }
  return work;
}

// Runs work(lease context) as one long stage does: inside a lease of its own
// (WithLease with the default options), with an allocation that fails inside
// it reported as "<stage>: out of memory" (CatchAllocationFailure), and the
// lease ended on every way out (EndLease).  Returns work's outcome, or the
// error that creating the lease gave.
template <class Work>
auto InLease(const Client& client, const Context& ctx, const std::string& stage, Work&& work)
    -> decltype(work(ctx));

// Runs the work of one operation inside a lease.  When ctx already carries a
// lease id: returns ctx unchanged and a delete_lease that does nothing,
// without any request.  Otherwise creates a lease with opts (when empty: WithRandomID and
// WithExpiration of 24 hours) and returns ctx with the id the daemon returned.
// On failure returns Create's error, after deleting the proposed id when
// the creation was cut short (it may have been made); when that deletion
// too went unanswered after an interruption, the error is LeaseLeftBehind's.
Result<LeaseScope> WithLease(const Client& client, const Context& ctx,
                             const std::vector<LeaseOpt>& opts = {});

template <class Work>
auto InLease(const Client& client, const Context& ctx, const std::string& stage, Work&& work)
    -> decltype(work(ctx)) {
  FB_ASSIGN_OR_RETURN(LeaseScope lease, WithLease(client, ctx));
  return EndLease(lease, CatchAllocationFailure(stage, [&] { return work(lease.ctx); }));
}

}  // namespace ferrobake

#endif  // FERROBAKE_DAEMON_LEASES_H_
