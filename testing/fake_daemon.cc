/*
 * Serves any gRPC method from scripted answers. CreateReactor makes one Reactor per call, which
 * reads a request, passes it to Record to be stored and matched with an answer, then chains writes
 * until it ends the call, waits for cancellation or reads again. The daemon's mu_ guards the
 * records and answers shared by calls and test threads, while each Reactor has its own mu_ for the
 * progress of its call. Shutdown has to finish before the service goes away, since running calls
 * still reach back into the daemon.
 */
#include "testing/fake_daemon.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

namespace ferrobake::testing {
namespace {

// Larger than the client's own 16 MiB limits, so that tests of those limits
// see the client's refusal, not ours.
constexpr int kFakeMessageLimit = 64 << 20;

// Joins the slices, as a message may arrive in several pieces. A buffer that cannot be dumped
// gives an empty string.
std::string BufferToString(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

}  // namespace

std::vector<std::string> FakeRequest::Values(const std::string& key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : metadata) {
    if (k == key) out.push_back(v);
  }
  return out;
}

// ADD_FAILURE marks the test failed without stopping it, so As still returns its message
// afterwards.
void FakeRequest::ParseFailure(const std::string& method) {
  ADD_FAILURE() << "fake daemon: request on " << method << " does not parse as the asked type";
}

FakeAnswer FakeAnswer::Reply(const google::protobuf::MessageLite& m) {
  return ReplyBytes(m.SerializeAsString());
}

// Leaves status unset, which makes the reactor read again after the write; that is how one call
// can carry many requests.
FakeAnswer FakeAnswer::ReplyBytes(std::string bytes) {
  FakeAnswer a;
  a.messages.push_back(std::move(bytes));
  return a;
}

FakeAnswer FakeAnswer::Status(grpc::StatusCode code, std::string message) {
  FakeAnswer a;
  a.status = grpc::Status(code, std::move(message));
  return a;
}

FakeAnswer FakeAnswer::Stream(const std::vector<const google::protobuf::MessageLite*>& ms,
                              grpc::Status status) {
  FakeAnswer a;
  for (const auto* m : ms) a.messages.push_back(m->SerializeAsString());
  a.status = std::move(status);
  return a;
}

FakeAnswer FakeAnswer::Hang() {
  FakeAnswer a;
  a.hang = true;
  return a;
}

// One call.  Reads, writes and the end of the call are chained from gRPC's
// callbacks; mu_ keeps Finish from being called twice when a cancellation
// races with a read or a write.
class FakeDaemon::Reactor : public grpc::ServerGenericBidiReactor {
 public:
  Reactor(FakeDaemon* daemon, grpc::GenericCallbackServerContext* ctx)
      : daemon_(daemon), ctx_(ctx), call_(daemon->NextCall()) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    StartRead(&in_);
  }

  // Runs once per request. Record is called before mu_ is taken, so a slow handler does not block
  // OnCancel; if the call was finished meanwhile, WriteNextLocked sees finished_ and starts
  // nothing.
  void OnReadDone(bool ok) override {
    if (!ok) {  // the client half-closed, or the call is gone
      FinishOnce(grpc::Status::OK);
      return;
    }
    FakeRequest request;
    request.call = call_;
    request.method = ctx_->method();
    request.authority = ctx_->host();
    for (const auto& [k, v] : ctx_->client_metadata()) {
      request.metadata.emplace_back(std::string(k.data(), k.size()),
                                    std::string(v.data(), v.size()));
    }
    request.message = BufferToString(in_);
    // gRPC gives the largest time point as the deadline of a call that has none.
    request.has_deadline = ctx_->deadline() != std::chrono::system_clock::time_point::max();
    FakeAnswer answer = daemon_->Record(std::move(request));
    std::lock_guard<std::recursive_mutex> lock(mu_);
    pending_.assign(answer.messages.begin(), answer.messages.end());
    status_ = std::move(answer.status);
    hang_ = answer.hang;
    WriteNextLocked();
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      FinishOnce(grpc::Status(grpc::StatusCode::CANCELLED, "write failed"));
      return;
    }
    std::lock_guard<std::recursive_mutex> lock(mu_);
    WriteNextLocked();
  }

  void OnCancel() override {
    FinishOnce(grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled"));
  }

  // gRPC calls this last, when no other reaction can follow, so the object made by new in
  // CreateReactor can free itself here.
  void OnDone() override { delete this; }

 private:
  // Takes the next step of the call; the caller holds mu_. Each run starts at most one operation,
  // whose completion leads back here. For two messages and a status, the first run writes one
  // message, OnWriteDone brings the second, and the third run calls Finish.
  void WriteNextLocked() {
    if (finished_) return;
    if (!pending_.empty()) {
      grpc::Slice slice(pending_.front());
      pending_.pop_front();
      // The buffer has to stay alive until OnWriteDone, so it is a member and not a local.
      out_ = grpc::ByteBuffer(&slice, 1);
      StartWrite(&out_);
      return;
    }
    // A status wins over hang when an answer sets both.
    if (status_) {
      finished_ = true;
      Finish(*status_);
      return;
    }
    if (hang_) return;  // OnCancel ends the call
    StartRead(&in_);
  }

  // Ends the call from a reaction that may race with another. The first caller sets finished_, and
  // later ones return without touching gRPC, which accepts a single Finish per call.
  void FinishOnce(grpc::Status status) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (finished_) return;
    finished_ = true;
    Finish(status);
  }

  FakeDaemon* daemon_;
  grpc::GenericCallbackServerContext* ctx_;
  const int call_;
  // Recursive: gRPC may run a reaction on the thread that started the
  // operation.
  std::recursive_mutex mu_;
  bool finished_ = false;
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;
  std::deque<std::string> pending_;
  std::optional<grpc::Status> status_;
  bool hang_ = false;
};

class FakeDaemon::Service : public grpc::CallbackGenericService {
 public:
  explicit Service(FakeDaemon* daemon) : daemon_(daemon) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new Reactor(daemon_, ctx);
  }

 private:
  FakeDaemon* daemon_;
};

FakeDaemon::FakeDaemon() {
  char tmpl[] = "/tmp/ferrobake-fake-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::fprintf(stderr, "fake daemon: mkdtemp: %s\n", std::strerror(errno));
    std::abort();
  }
  // Set in this constructor alone, so the destructor leaves the directory of a path named by the
  // test in place.
  dir_ = tmpl;
  socket_ = dir_ + "/fake.sock";
  Start();
}

FakeDaemon::FakeDaemon(std::string socket_path) : socket_(std::move(socket_path)) { Start(); }

FakeDaemon::~FakeDaemon() {
  Shutdown();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void FakeDaemon::Start() {
  // Set before the server exists, because a call may arrive as soon as it is built.
  default_ = FakeAnswer::Status(grpc::StatusCode::UNIMPLEMENTED, "fake daemon: no answer scripted");
  service_ = std::make_unique<Service>(this);
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + socket_, grpc::InsecureServerCredentials());
  builder.RegisterCallbackGenericService(service_.get());
  builder.SetMaxReceiveMessageSize(kFakeMessageLimit);
  builder.SetMaxSendMessageSize(kFakeMessageLimit);
  server_ = builder.BuildAndStart();
  if (server_ == nullptr) {
    std::fprintf(stderr, "fake daemon: cannot listen on %s\n", socket_.c_str());
    std::abort();
  }
}

// Moves server_ out under the lock, so a second call finds null and returns. The lock is released
// before the wait, since calls still winding down may need mu_ in NextCall or Record and would
// otherwise deadlock with it.
void FakeDaemon::Shutdown() {
  std::unique_ptr<grpc::Server> server;
  {
    std::lock_guard<std::mutex> lock(mu_);
    server = std::move(server_);
  }
  if (server == nullptr) return;
  // An immediate deadline cancels calls still open instead of waiting for them.
  server->Shutdown(std::chrono::system_clock::now());
  server->Wait();
  unlink(socket_.c_str());
}

int FakeDaemon::NextCall() {
  std::lock_guard<std::mutex> lock(mu_);
  return ++calls_;
}

// Stores the request first, then picks the answer, so even a request that gets the default is on
// record. With two scripted answers and a handler, requests one and two drain the queue and the
// third reaches the handler.
FakeAnswer FakeDaemon::Record(FakeRequest request) {
  FakeHandler handler;
  FakeRequest copy;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(request);
    arrived_.notify_all();
    auto script = scripts_.find(request.method);
    if (script != scripts_.end() && !script->second.empty()) {
      FakeAnswer answer = std::move(script->second.front());
      script->second.pop_front();
      return answer;
    }
    auto h = handlers_.find(request.method);
    if (h == handlers_.end()) return default_;
    // Copied so that Handle or Clear can replace the entry while this handler runs unlocked.
    handler = h->second;
  }
  // Outside the lock: a handler may look at the recorded requests.
  return handler(request);
}

void FakeDaemon::Script(const std::string& method, std::vector<FakeAnswer> answers) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& queue = scripts_[method];
  for (auto& a : answers) queue.push_back(std::move(a));
}

void FakeDaemon::Handle(const std::string& method, FakeHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_[method] = std::move(handler);
}

void FakeDaemon::SetDefault(FakeAnswer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  default_ = std::move(answer);
}

std::vector<FakeRequest> FakeDaemon::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<FakeRequest> FakeDaemon::requests(const std::string& method) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<FakeRequest> out;
  for (const auto& r : requests_) {
    if (r.method == method) out.push_back(r);
  }
  return out;
}

// Checks the count at once and again on each arrival, so requests recorded before the call count
// too. After Clear the count starts from zero.
bool FakeDaemon::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

// calls_ is not reset, so the next call after three earlier ones is still numbered 4.
void FakeDaemon::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
  scripts_.clear();
  handlers_.clear();
}

}  // namespace ferrobake::testing
