#include "ferrobake/stall_guard.h"

#include <algorithm>

namespace ferrobake {

void StallGuard::Look() {
  constexpr size_t kLooks = kUnchangedFor / kLookEvery + 1;
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_.load()) return;
  looks_.push_back(client_.UnreadBytes());
  if (looks_.size() > kLooks) looks_.pop_front();
  const int64_t last = looks_.back();
  // Nothing unread: the daemon is answering, or will.  Below zero: the
  // connection is closed already.
  if (looks_.size() < kLooks || last <= 0) return;
  if (std::all_of(looks_.begin(), looks_.end(), [last](int64_t n) { return n == last; })) {
    closed_.store(true);
    (void)client_.Close();
  }
}

}  // namespace ferrobake
