// The fake daemon, driven by plain gRPC stubs: it must record what a client
// really sent and answer exactly what a test scripted, or tests built on it
// prove nothing.

#include "testing/fake_daemon.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <thread>

#include "content.grpc.pb.h"
#include "leases.grpc.pb.h"
#include "testing/daemon_methods.h"

namespace ferrobake::testing {
namespace {

namespace leases = containerd::services::leases::v1;
namespace content = containerd::services::content::v1;

// Gives each test its own fake and raw generated stubs, so that what is checked is the fake and
// not the project's client.
class FakeDaemonTest : public ::testing::Test {
 protected:
  FakeDaemonTest()
      : channel_(grpc::CreateChannel("unix:" + fake_.socket(), grpc::InsecureChannelCredentials())),
        leases_(leases::Leases::NewStub(channel_)),
        content_(content::Content::NewStub(channel_)) {}

  grpc::Status CreateLease(const std::string& id, leases::CreateResponse* resp,
                           std::vector<std::pair<std::string, std::string>> metadata = {}) {
    // A ClientContext serves one call and cannot be reused, so each request makes a new one.
    grpc::ClientContext ctx;
    for (const auto& [k, v] : metadata) ctx.AddMetadata(k, v);
    leases::CreateRequest req;
    req.set_id(id);
    return leases_->Create(&ctx, req, resp);
  }

  // Declared first because members are built in this order: the channel needs the socket path, and
  // the stubs need the channel.
  FakeDaemon fake_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<leases::Leases::Stub> leases_;
  std::unique_ptr<content::Content::Stub> content_;
};

// Sends one key twice with different values to show that repeated metadata is neither merged nor
// reordered.
TEST_F(FakeDaemonTest, RecordsMethodMetadataInOrderAndMessage) {
  leases::CreateResponse answer;
  answer.mutable_lease()->set_id("daemon-chosen");
  fake_.Script(kLeasesCreate, {FakeAnswer::Reply(answer)});

  leases::CreateResponse resp;
  grpc::Status s = CreateLease("proposed", &resp,
                               {{"containerd-namespace", "newer"},
                                {"containerd-namespace", "older"},
                                {"containerd-lease", "l1"}});
  ASSERT_TRUE(s.ok()) << s.error_message();
  // Differs from the id sent, so the value can only have come from the scripted reply.
  EXPECT_EQ(resp.lease().id(), "daemon-chosen");

  auto got = fake_.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].call, 1);
  EXPECT_EQ(got[0].method, kLeasesCreate);
  EXPECT_EQ(got[0].Values("containerd-namespace"), (std::vector<std::string>{"newer", "older"}));
  EXPECT_EQ(got[0].Values("containerd-lease"), (std::vector<std::string>{"l1"}));
  EXPECT_TRUE(got[0].Values("containerd-missing").empty());
  EXPECT_EQ(got[0].As<leases::CreateRequest>().id(), "proposed");
}

// Walks one method through its sources: "a" takes the scripted error, "b" the scripted reply, and
// "c" finds the queue empty and reaches the handler. Delete has neither script nor handler, so it
// shows the default before and after SetDefault.
TEST_F(FakeDaemonTest, ScriptedAnswersAreTakenInOrderThenHandlerThenDefault) {
  leases::CreateResponse ok;
  ok.mutable_lease()->set_id("second");
  fake_.Script(kLeasesCreate,
               {FakeAnswer::Status(grpc::StatusCode::ALREADY_EXISTS, "lease x: already exists"),
                FakeAnswer::Reply(ok)});
  // Set while scripted answers are still queued, which shows that the handler does not displace
  // them.
  fake_.Handle(kLeasesCreate, [](const FakeRequest& r) {
    leases::CreateResponse echo;
    echo.mutable_lease()->set_id("echo-" + r.As<leases::CreateRequest>().id());
    return FakeAnswer::Reply(echo);
  });

  leases::CreateResponse resp;
  grpc::Status s = CreateLease("a", &resp);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(s.error_message(), "lease x: already exists");

  ASSERT_TRUE(CreateLease("b", &resp).ok());
  EXPECT_EQ(resp.lease().id(), "second");

  ASSERT_TRUE(CreateLease("c", &resp).ok());
  EXPECT_EQ(resp.lease().id(), "echo-c");

  // A method nobody scripted gets the default answer.
  grpc::ClientContext ctx;
  google::protobuf::Empty empty;
  leases::DeleteRequest del;
  del.set_id("x");
  s = leases_->Delete(&ctx, del, &empty);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED);

  fake_.SetDefault(FakeAnswer::Status(grpc::StatusCode::PERMISSION_DENIED, "no"));
  // The first context was used up by the earlier Delete.
  grpc::ClientContext ctx2;
  s = leases_->Delete(&ctx2, del, &empty);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::PERMISSION_DENIED);

  EXPECT_EQ(fake_.requests(kLeasesCreate).size(), 3u);
  EXPECT_EQ(fake_.requests(kLeasesDelete).size(), 2u);
  auto all = fake_.requests();
  ASSERT_EQ(all.size(), 5u);
  // Each of these calls carries one request, so call numbers match arrival positions: index 0 has
  // call 1 and index 4 has call 5.
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].call, static_cast<int>(i + 1));
}

// Both messages must arrive before the error: the failing status makes Read return false after the
// second one, and Finish then reports it.
TEST_F(FakeDaemonTest, AnswerStreamEndsWithScriptedStatus) {
  content::ListContentResponse first, second;
  first.add_info()->set_digest("sha256:a");
  second.add_info()->set_digest("sha256:b");
  fake_.Script(
      kContentList,
      {FakeAnswer::Stream({&first, &second}, grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"))});

  grpc::ClientContext ctx;
  auto reader = content_->List(&ctx, content::ListContentRequest());
  content::ListContentResponse resp;
  std::vector<std::string> digests;
  while (reader->Read(&resp)) digests.push_back(resp.info(0).digest());
  grpc::Status s = reader->Finish();
  EXPECT_EQ(digests, (std::vector<std::string>{"sha256:a", "sha256:b"}));
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(s.error_message(), "gone");
}

// The two-way stream: one answer per request from a handler that sees each
// request, which is how tests script a short write.
TEST_F(FakeDaemonTest, TwoWayStreamAnswersEachRequestThroughHandler) {
  fake_.Handle(kContentWrite, [](const FakeRequest& r) {
    auto req = r.As<content::WriteContentRequest>();
    content::WriteContentResponse resp;
    resp.set_action(req.action());
    // A short write: one byte fewer than sent.
    resp.set_offset(req.offset() + static_cast<int64_t>(req.data().size()) - 1);
    return FakeAnswer::Reply(resp);
  });

  grpc::ClientContext ctx;
  auto stream = content_->Write(&ctx);
  content::WriteContentRequest req;
  req.set_action(content::WRITE);
  req.set_ref("r");
  req.set_data("hello");
  ASSERT_TRUE(stream->Write(req));
  content::WriteContentResponse resp;
  ASSERT_TRUE(stream->Read(&resp));
  // Offset 0 plus 5 bytes of "hello", less 1, gives 4.
  EXPECT_EQ(resp.offset(), 4);

  // Resumes at the offset the fake acknowledged, as a client does after a short write.
  req.set_offset(4);
  req.set_data("xy");
  ASSERT_TRUE(stream->Write(req));
  ASSERT_TRUE(stream->Read(&resp));
  // Offset 4 plus 2 bytes of "xy", less 1, gives 5.
  EXPECT_EQ(resp.offset(), 5);

  // Half-closing makes the fake's pending read fail, and it answers that with OK. The Read below
  // then returns false because the stream has ended, not because of an error.
  ASSERT_TRUE(stream->WritesDone());
  EXPECT_FALSE(stream->Read(&resp));
  EXPECT_TRUE(stream->Finish().ok());

  auto got = fake_.requests(kContentWrite);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].call, got[1].call);  // one call carried both
  EXPECT_EQ(got[1].As<content::WriteContentRequest>().data(), "xy");
}

// Shows that a hanging answer leaves the call open until OnCancel finishes it.
TEST_F(FakeDaemonTest, HangingCallEndsWhenClientCancels) {
  fake_.Script(kLeasesCreate, {FakeAnswer::Hang()});
  grpc::ClientContext ctx;
  std::thread canceller([&] {
    // Waiting for the record makes sure the call has reached the fake; an earlier cancel could end
    // it on the client side without testing the hang.
    ASSERT_TRUE(fake_.WaitForRequests(1, std::chrono::seconds(5)));
    ctx.TryCancel();
  });
  leases::CreateResponse resp;
  grpc::Status s = leases_->Create(&ctx, leases::CreateRequest(), &resp);
  // Joined before ctx goes out of scope, since the thread holds a reference to it.
  canceller.join();
  EXPECT_EQ(s.error_code(), grpc::StatusCode::CANCELLED);
}

// Covers both effects of stopping: a call in progress is cut off, and a later one on the same
// channel fails to connect.
TEST_F(FakeDaemonTest, ShutdownEndsHangingCallAndRefusesNewOnes) {
  fake_.Script(kLeasesCreate, {FakeAnswer::Hang()});
  grpc::Status hung;
  std::thread caller([&] {
    grpc::ClientContext ctx;
    leases::CreateResponse resp;
    hung = leases_->Create(&ctx, leases::CreateRequest(), &resp);
  });
  // Shutdown must find the call already open, or the hang would not be exercised.
  ASSERT_TRUE(fake_.WaitForRequests(1, std::chrono::seconds(5)));
  fake_.Shutdown();
  // The join also makes hung readable here, as the other thread writes it.
  caller.join();
  EXPECT_FALSE(hung.ok());

  grpc::ClientContext ctx;
  // Bounds the test: a call that was neither served nor refused would end after 5 seconds with a
  // different status.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  leases::CreateResponse resp;
  grpc::Status s = leases_->Create(&ctx, leases::CreateRequest(), &resp);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE) << s.error_message();
  // Records outlive Shutdown, and the count of 1 shows that the second call never reached the
  // fake.
  EXPECT_EQ(fake_.requests().size(), 1u);
}

}  // namespace
}  // namespace ferrobake::testing
