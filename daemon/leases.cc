#include "daemon/leases.h"

#include <time.h>

#include <cstdio>

#include "daemon/client.h"
#include "daemon/grpc_errors.h"
#include "daemon/local_time.h"
#include "daemon/logger.h"
#include "daemon/random.h"
#include "daemon/timestamp.h"
#include "leases.grpc.pb.h"

namespace ferrobake {

namespace leases_v1 = containerd::services::leases::v1;

// The generated stub of the Leases service, kept out of the header.
struct LeasesStub {
  explicit LeasesStub(const std::shared_ptr<grpc::Channel>& channel)
      : stub(leases_v1::Leases::NewStub(channel)) {}
  std::unique_ptr<leases_v1::Leases::StubInterface> stub;
};

namespace {

constexpr std::chrono::hours kDefaultLeaseLife{24};

Lease FromWire(const leases_v1::Lease& l) {
  Lease out;
  out.id = l.id();
  // The daemon's times are real ones; one the clock cannot hold (such as an
  // unset zero time) reads as the epoch.
  out.created_at = TimeFromProto(l.created_at()).value_or(std::chrono::system_clock::time_point{});
  out.labels.insert(l.labels().begin(), l.labels().end());
  return out;
}

}  // namespace

LeaseOpt WithRandomID() {
  return [](Lease& l) {
    l.id = NanosecondRandomID();
    return Ok();
  };
}

LeaseOpt WithExpiration(std::chrono::seconds d) {
  return [d](Lease& l) {
    l.labels[std::string(kLabelDomain) + "/gc.expire"] =
        RFC3339Local(std::chrono::system_clock::now() + d);
    return Ok();
  };
}

DeleteOpt SynchronousDelete() {
  return [](DeleteOptions& o) {
    o.synchronous = true;
    return Ok();
  };
}

Context WithLease(const Context& ctx, const std::string& lease_id) {
  return ctx.WithLeaseValue(lease_id).WithOutgoing(kLeaseHeader, lease_id);
}

std::optional<std::string> LeaseFromContext(const Context& ctx) { return ctx.lease_value(); }

LeaseManager::LeaseManager(const Client& client)
    : stub_(std::make_shared<LeasesStub>(client.channel())) {}

Result<Lease> LeaseManager::Create(const Context& ctx, const std::vector<LeaseOpt>& opts) const {
  Lease lease;
  FB_RETURN_IF_ERROR(ApplyOptions(lease, opts));
  leases_v1::CreateRequest req;
  req.set_id(lease.id);
  req.mutable_labels()->insert(lease.labels.begin(), lease.labels.end());
  leases_v1::CreateResponse resp;
  CallContext call(ctx);
  FB_RETURN_IF_ERROR(CheckGRPC(stub_->stub->Create(call.get(), req, &resp)));
  return FromWire(resp.lease());
}

Status LeaseManager::Delete(const Context& ctx, const Lease& lease,
                            const std::vector<DeleteOpt>& opts) const {
  DeleteOptions options;
  FB_RETURN_IF_ERROR(ApplyOptions(options, opts));
  leases_v1::DeleteRequest req;
  req.set_id(lease.id);
  req.set_sync(options.synchronous);
  google::protobuf::Empty resp;
  CallContext call(ctx);
  return CheckGRPC(stub_->stub->Delete(call.get(), req, &resp));
}

Result<std::vector<Lease>> LeaseManager::List(const Context& ctx,
                                              const std::vector<std::string>& filters) const {
  leases_v1::ListRequest req;
  for (const auto& f : filters) req.add_filters(f);
  leases_v1::ListResponse resp;
  CallContext call(ctx);
  FB_RETURN_IF_ERROR(CheckGRPC(stub_->stub->List(call.get(), req, &resp)));
  std::vector<Lease> out;
  for (const auto& l : resp.leases()) out.push_back(FromWire(l));
  return out;
}

Error LeaseLeftBehind(const Error& work, const std::string& lease_id) {
  return Error::Wrap(work, std::string(kDaemonDidNotAnswer) + ": lease " + Quote(lease_id) +
                               " may be left behind (it expires by itself within " +
                               std::to_string(kDefaultLeaseLife.count()) + " hours)");
}

std::optional<Error> LeaseOutcome(const LeaseScope& lease, const Error* work, const Status& ended) {
  // Once interrupted, a deletion runs out of time when the daemon does not
  // answer, or finds the connection gone when it was closed for that.
  const bool unanswered =
      !ended && lease.ctx.cancelled() &&
      (ended.error().Is(ErrDeadlineExceeded) || ended.error().Is(ErrUnavailable));
  if (!unanswered) {
    if (!ended) {
      Log(LogLevel::kWarning, "failed to delete lease",
          {{"error", ended.error().text()}, {"lease", LeaseFromContext(lease.ctx).value_or("")}});
    }
    if (work == nullptr) return std::nullopt;
    return *work;
  }
  auto id = LeaseFromContext(lease.ctx);
  return LeaseLeftBehind(work != nullptr ? *work : ErrCanceled, id.value_or(""));
}

Result<LeaseScope> WithLease(const Client& client, const Context& ctx,
                             const std::vector<LeaseOpt>& opts) {
  if (LeaseFromContext(ctx)) {
    return LeaseScope{ctx, [](const Context&) { return Ok(); }};
  }
  LeaseManager manager(client);
  const std::vector<LeaseOpt> defaults = {WithRandomID(), WithExpiration(kDefaultLeaseLife)};
  // The options are applied here, once, so that the proposed id is known
  // even when the answer never arrives.
  Lease proposed;
  FB_RETURN_IF_ERROR(ApplyOptions(proposed, opts.empty() ? defaults : opts));
  auto created = manager.Create(ctx, {[&proposed](Lease& l) {
                                  l = proposed;
                                  return Ok();
                                }});
  if (!created) {
    // A call cancelled (an interrupted run) or timed out after it was sent
    // may still have made the lease in the daemon, where it would hold what
    // the run wrote for a day.  Delete the proposed id, briefly and detached
    // from the cancellation; "not found" just means it was never made.
    if (created.error().Is(ErrCanceled) || created.error().Is(ErrDeadlineExceeded)) {
      Status deleted = manager.Delete(ctx.ForCleanup(), proposed);
      if (!deleted && ctx.cancelled() &&
          (deleted.error().Is(ErrDeadlineExceeded) || deleted.error().Is(ErrUnavailable))) {
        return Fail(LeaseLeftBehind(created.error(), proposed.id));
      }
    }
    return Fail(created.error());
  }
  Lease lease = std::move(*created);
  // The daemon's id, not the proposed one, is what names the lease from now on.
  Context lease_ctx = WithLease(ctx, lease.id);
  // A cancelled context would refuse the call at once, and one cancelled
  // during the call loses it, either way leaving the lease, with all it
  // holds, for a day: the deletion then goes out detached from the
  // cancellation.  "Not found" after a lost call means the first deletion
  // did reach the daemon.
  auto done = [manager = std::move(manager), lease = std::move(lease)](const Context& done_ctx) {
    if (!done_ctx.cancelled()) {
      Status deleted = manager.Delete(done_ctx, lease);
      if (deleted || !deleted.error().Is(ErrCanceled)) return deleted;
    }
    Status deleted = manager.Delete(done_ctx.ForCleanup(), lease);
    if (!deleted && deleted.error().Is(ErrNotFound)) return Ok();
    return deleted;
  };
  return LeaseScope{std::move(lease_ctx), std::move(done)};
}

}  // namespace ferrobake
