// A scripted stand-in for the daemon, for what the real one will not do on
// demand: refuse with a chosen status, answer a short write, vanish, or show
// the exact sequence of calls a client made.
//
// FakeDaemon runs an in-process gRPC server on a Unix socket in a fresh
// temporary directory (or at a path the test names).  One generic service
// answers every method, so no service needs to be declared.  Each request is
// recorded with its call number, full method name, client metadata and raw
// message bytes.  Answers come, in this order of preference, from the queue
// scripted for the method, from the handler set for it, then from the default
// answer (UNIMPLEMENTED unless set).
//
// How a call proceeds: the fake reads a request, records it, picks its
// Answer, writes the Answer's messages in order, then either ends the call
// with the Answer's status, waits for the client to cancel (Hang), or reads
// the next request; when the client half-closes, the call ends with OK.
// So a single call gets Reply(resp) or Status(code, msg); an answer stream gets
// Stream({a, b}, status); the two-way Write stream gets one Answer per
// request from a handler.
//
// Thread safety: every method may be called from any thread; the server runs
// its calls on gRPC's own threads.

#ifndef FERROBAKE_TESTING_FAKE_DAEMON_H_
#define FERROBAKE_TESTING_FAKE_DAEMON_H_

#include <google/protobuf/message_lite.h>
#include <grpcpp/server.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ferrobake::testing {

// One request as the fake received it.
struct FakeRequest {
  int call = 0;        // 1 for the first call the fake accepted, 2 for the next...
  std::string method;  // "/containerd.services.leases.v1.Leases/Create"
  std::string authority;
  // Client metadata in arrival order; keys are lower case.
  std::vector<std::pair<std::string, std::string>> metadata;
  std::string message;  // the serialized request
  // Whether the client gave the call a deadline.
  bool has_deadline = false;

  // The request parsed as Msg.  Fails the current test when it does not parse.
  template <class Msg>
  Msg As() const {
    Msg m;
    if (!m.ParseFromString(message)) ParseFailure(method);
    return m;
  }
  // Every value of metadata key, in arrival order.
  std::vector<std::string> Values(const std::string& key) const;

 private:
  static void ParseFailure(const std::string& method);
};

// What the fake does with one request.
struct FakeAnswer {
  std::vector<std::string> messages;   // written in order
  std::optional<grpc::Status> status;  // set: the call ends with it after the messages
  bool hang = false;                   // wait until the client cancels

  // One answer message; the call ends with OK once the client half-closes.
  static FakeAnswer Reply(const google::protobuf::MessageLite& m);
  static FakeAnswer ReplyBytes(std::string bytes);
  // Ends the call with code and message, no answer message.
  static FakeAnswer Status(grpc::StatusCode code, std::string message);
  // Writes every message, then ends the call with status.
  static FakeAnswer Stream(const std::vector<const google::protobuf::MessageLite*>& ms,
                           grpc::Status status = grpc::Status::OK);
  // Answers nothing until the client cancels the call or the fake stops.
  static FakeAnswer Hang();
};

using FakeHandler = std::function<FakeAnswer(const FakeRequest&)>;

class FakeDaemon {
 public:
  // Listens on a socket in a fresh temporary directory.
  FakeDaemon();
  // Listens on socket_path (its directory must exist).
  explicit FakeDaemon(std::string socket_path);
  // Stops the server (cancelling calls still open) and removes the socket.
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  const std::string& socket() const { return socket_; }

  // Appends answers for method: each request on it takes the next one.
  void Script(const std::string& method, std::vector<FakeAnswer> answers);
  // Answers every request on method that no scripted answer is left for.
  void Handle(const std::string& method, FakeHandler handler);
  // The answer when neither a script nor a handler applies.
  void SetDefault(FakeAnswer answer);

  // A snapshot of every request received so far, in arrival order.
  std::vector<FakeRequest> requests() const;
  // The requests on one method.
  std::vector<FakeRequest> requests(const std::string& method) const;
  // Waits until at least n requests have arrived; false on timeout.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  // Forgets recorded requests, scripts and handlers; the default stays.
  void Clear();

  // Stops serving: closes the socket and every open connection at once, as a
  // daemon that died would.  Idempotent; the destructor calls it.
  void Shutdown();

 private:
  class Service;
  class Reactor;
  friend class Reactor;

  void Start();
  int NextCall();
  FakeAnswer Record(FakeRequest request);

  std::string dir_;  // removed at the end when we made it
  std::string socket_;

  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  int calls_ = 0;
  std::vector<FakeRequest> requests_;
  std::map<std::string, std::deque<FakeAnswer>> scripts_;
  std::map<std::string, FakeHandler> handlers_;
  FakeAnswer default_;

  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace ferrobake::testing

#endif  // FERROBAKE_TESTING_FAKE_DAEMON_H_
