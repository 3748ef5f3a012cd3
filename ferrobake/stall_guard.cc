#include "ferrobake/stall_guard.h"

#include <algorithm>
#include <deque>

namespace ferrobake {

StallGuard::StallGuard(const Context& run, Client& client)
    : client_(client), wake_(run.WithCancel()) {
  thread_ = std::thread([this] { Watch(); });
}

StallGuard::~StallGuard() { Stop(); }

void StallGuard::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  wake_.Cancel();
  if (thread_.joinable()) thread_.join();
}

bool StallGuard::WaitOrStop(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, d, [this] { return stopping_; });
}

void StallGuard::Watch() {
  // Until the run is interrupted or the guard stopped, whichever comes first.
  while (!wake_.SleepFor(std::chrono::hours(1))) {
  }
  // The looks of the last kUnchangedFor, oldest first.
  constexpr size_t kLooks = kUnchangedFor / kLookEvery + 1;
  std::deque<int64_t> looks;
  while (!WaitOrStop(kLookEvery)) {
    looks.push_back(client_.UnreadBytes());
    if (looks.size() > kLooks) looks.pop_front();
    if (looks.back() < 0) return;  // closed already
    if (looks.size() < kLooks || looks.back() == 0) continue;
    if (std::all_of(looks.begin(), looks.end(), [&](int64_t n) { return n == looks.back(); })) {
      closed_.store(true);
      (void)client_.Close();
      return;
    }
  }
}

}  // namespace ferrobake
