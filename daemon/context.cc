#include "daemon/context.h"

#include <grpcpp/client_context.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace ferrobake {

// Shared by a context made by WithCancel and everything derived from it.  Calls
// in flight register themselves so that cancelling ends them at once; signals
// of contexts made by WithCancel below this one register as children, so
// cancelling a context also cancels those.
class CancelSignal {
 public:
  void Cancel() {
    std::vector<std::weak_ptr<CancelSignal>> children;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (cancelled_) return;
      cancelled_ = true;
      cancelled_at_ = std::chrono::system_clock::now();
      children.swap(children_);
      // Under the lock: the call may end on its own thread as soon as it is
      // cancelled, and its CallContext unregisters (taking this lock) before
      // the grpc::ClientContext is destroyed, so TryCancel never runs on a
      // context that is being destroyed.
      for (auto* c : calls_) c->TryCancel();
    }
    cv_.notify_all();
    for (auto& weak : children) {
      if (auto child = weak.lock()) child->Cancel();
    }
  }
  // Links child to this signal: cancelled now if this one already is.
  void AddChild(const std::shared_ptr<CancelSignal>& child) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!cancelled_) {
        // Drop links to children that are gone, so a long-lived parent does
        // not grow without bound.
        std::erase_if(children_, [](const auto& w) { return w.expired(); });
        children_.push_back(child);
        return;
      }
    }
    child->Cancel();
  }
  bool cancelled() {
    std::lock_guard<std::mutex> lock(mu_);
    return cancelled_;
  }
  // When Cancel ran; none while not cancelled.
  std::optional<std::chrono::system_clock::time_point> cancelled_at() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!cancelled_) return std::nullopt;
    return cancelled_at_;
  }
  bool SleepFor(std::chrono::nanoseconds d) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, d, [this] { return cancelled_; });
  }
  // Returns false when already cancelled.
  bool Register(grpc::ClientContext* call) {
    std::lock_guard<std::mutex> lock(mu_);
    if (cancelled_) return false;
    calls_.push_back(call);
    return true;
  }
  void Unregister(grpc::ClientContext* call) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.erase(std::remove(calls_.begin(), calls_.end(), call), calls_.end());
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  std::chrono::system_clock::time_point cancelled_at_;
  std::vector<grpc::ClientContext*> calls_;
  std::vector<std::weak_ptr<CancelSignal>> children_;
};

Context Context::Background() { return Context(std::make_shared<const State>()); }

Context Context::WithCancel() const {
  auto signal = std::make_shared<CancelSignal>();
  if (state_->cancel) state_->cancel->AddChild(signal);
  return Derive([&](State& s) { s.cancel = std::move(signal); });
}

Context Context::WithNamespaceValue(std::string ns) const {
  return Derive([&](State& s) { s.ns = std::move(ns); });
}

Context Context::WithLeaseValue(std::string lease_id) const {
  return Derive([&](State& s) { s.lease = std::move(lease_id); });
}

Context Context::WithOutgoing(const std::string& key, std::string value) const {
  return Derive([&](State& s) {
    auto& values = s.outgoing[key];
    values.insert(values.begin(), std::move(value));
  });
}

Context Context::WithTtrpc(const std::string& key, std::vector<std::string> values) const {
  return Derive([&](State& s) { s.ttrpc[key] = std::move(values); });
}

Context Context::WithoutCancel() const {
  return Derive([](State& s) { s.cancel.reset(); });
}

Context Context::WithDeadline(std::chrono::system_clock::time_point deadline) const {
  return Derive([&](State& s) { s.deadline = deadline; });
}

Context Context::ForCleanup() const {
  const auto now = std::chrono::system_clock::now();
  auto deadline = now + kCleanupBudget;
  if (auto at = state_->cancel ? state_->cancel->cancelled_at() : std::nullopt) {
    deadline =
        std::min(deadline, std::max(*at + kInterruptedCleanupBudget, now + kCleanupCallAtLeast));
  }
  return WithoutCancel().WithDeadline(deadline);
}

void Context::Cancel() const {
  if (state_->cancel) state_->cancel->Cancel();
}

bool Context::cancelled() const { return state_->cancel && state_->cancel->cancelled(); }

bool Context::SleepFor(std::chrono::nanoseconds d) const {
  if (!state_->cancel) {
    std::this_thread::sleep_for(d);
    return false;
  }
  return state_->cancel->SleepFor(d);
}

CallContext::CallContext(const Context& ctx) : cancel_(ctx.state_->cancel) {
  for (const auto& [key, values] : ctx.outgoing()) {
    for (const auto& v : values) call_.AddMetadata(key, v);
  }
  if (ctx.state_->deadline) call_.set_deadline(*ctx.state_->deadline);
  if (cancel_ && !cancel_->Register(&call_)) {
    call_.TryCancel();
    cancel_.reset();
  }
}

CallContext::~CallContext() {
  if (cancel_) cancel_->Unregister(&call_);
}

}  // namespace ferrobake
