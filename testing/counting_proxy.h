// A relay in front of a daemon's socket that counts what its clients send.
//
// Thread safety: sent() may be read from any thread; the proxy relays on
// threads of its own, all joined when it goes.

#ifndef FERROBAKE_TESTING_COUNTING_PROXY_H_
#define FERROBAKE_TESTING_COUNTING_PROXY_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace ferrobake::testing {

// Forwards connections from dir()/containerd.sock to a daemon's socket and
// counts the bytes the clients sent, which is the traffic an import causes.
class CountingProxy {
 public:
  // Starts relaying to the daemon socket at target.
  explicit CountingProxy(std::string target);
  ~CountingProxy();
  CountingProxy(const CountingProxy&) = delete;
  CountingProxy& operator=(const CountingProxy&) = delete;

  const std::string& dir() const { return dir_; }
  int64_t sent() const { return sent_.load(); }

 private:
  void AcceptLoop();
  void Relay(int client, int daemon);

  std::string target_;
  std::string dir_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  std::atomic<int64_t> sent_{0};
  std::thread accept_thread_;
  std::vector<std::thread> relays_;  // touched by the accept thread only, then joined
};

}  // namespace ferrobake::testing

#endif  // FERROBAKE_TESTING_COUNTING_PROXY_H_
