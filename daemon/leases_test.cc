// Leases: the id and expiry options, the lease in the request context, the
// manager against the private containerd, and WithLease's request sequence
// through the fake daemon.

#include "daemon/leases.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "content.grpc.pb.h"
#include "daemon/client.h"
#include "daemon/grpc_errors.h"
#include "daemon/local_time.h"
#include "daemon/logger.h"
#include "daemon/random.h"
#include "leases.grpc.pb.h"
#include "testing/daemon_fixture.h"
#include "testing/daemon_methods.h"
#include "testing/daemon_test_util.h"
#include "testing/fake_daemon.h"
#include "testing/status_matchers.h"

namespace ferrobake {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;
using testing::FailsWith;
using testing::FakeAnswer;
using testing::FakeRequest;
namespace leases_v1 = containerd::services::leases::v1;

constexpr char kExpire[] = "containerd.io/gc.expire";

// Sets TZ for one test and restores the old value.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

system_clock::time_point At(int64_t unix_seconds, int64_t nanos = 0) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      seconds(unix_seconds) + std::chrono::nanoseconds(nanos)));
}

TEST(LeaseIDTest, NanosecondPartThenFourURLSafeCharacters) {
  struct Case {
    int64_t nanos;
    const char* prefix;
  } cases[] = {{5, "5-"}, {0, "0-"}, {999999999, "999999999-"}, {120000000, "120000000-"}};
  for (const auto& c : cases) {
    std::string id = NanosecondRandomID(At(1765870000, c.nanos));
    ASSERT_TRUE(id.starts_with(c.prefix)) << id;
    EXPECT_TRUE(RE2::FullMatch(id.substr(strlen(c.prefix)), "[A-Za-z0-9_-]{4}")) << id;
  }
  Lease lease;
  ASSERT_TRUE(WithRandomID()(lease).has_value());
  EXPECT_TRUE(RE2::FullMatch(lease.id, "(0|[1-9][0-9]{0,8})-[A-Za-z0-9_-]{4}")) << lease.id;
  // The random part differs between ids made at the same instant.
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) seen.insert(NanosecondRandomID(At(1765870000, 5)));
  EXPECT_GT(seen.size(), 40u);
}

TEST(RFC3339LocalTest, WholeSecondsInLocalZone) {
  struct Case {
    const char* tz;  // POSIX form, so no zone files are needed
    int64_t unix_seconds;
    const char* want;
  } cases[] = {
      {"UTC0", 1797408309, "2026-12-16T08:05:09Z"},
      {"IST-5:30", 1797408309, "2026-12-16T13:35:09+05:30"},
      {"NST3:30", 1797408309, "2026-12-16T04:35:09-03:30"},
      {"EST5", 1797408309, "2026-12-16T03:05:09-05:00"},
      {"IST-5:30", 1798759800, "2027-01-01T05:00:00+05:30"},  // 2026-12-31T23:30:00Z
      {"UTC0", 0, "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    ScopedTZ tz(c.tz);
    // Fractions of a second are dropped, never rounded up.
    EXPECT_EQ(RFC3339Local(At(c.unix_seconds, 999999999)), c.want) << c.tz;
  }
}

TEST(WithExpirationTest, LabelIsTwentyFourHoursAfterTheOptionRuns) {
  for (const char* zone : {"UTC0", "IST-5:30"}) {
    ScopedTZ tz(zone);
    Lease lease;
    lease.labels["kept"] = "yes";
    auto before = system_clock::now();
    ASSERT_TRUE(WithExpiration(std::chrono::hours(24))(lease).has_value());
    auto after = system_clock::now();
    EXPECT_EQ(lease.labels["kept"], "yes");
    const std::string& got = lease.labels[kExpire];
    EXPECT_TRUE(got == RFC3339Local(before + std::chrono::hours(24)) ||
                got == RFC3339Local(after + std::chrono::hours(24)))
        << got;
    EXPECT_EQ(got.ends_with("Z"), std::string(zone) == "UTC0") << got;
  }
}

TEST(LeaseContextTest, NewestLeaseFirstParentUnchanged) {
  const Context base = testing::DefaultNs();
  EXPECT_FALSE(LeaseFromContext(base).has_value());
  const Context one = WithLease(base, "l1");
  const Context two = WithLease(one, "l2");
  EXPECT_EQ(LeaseFromContext(one), "l1");
  EXPECT_EQ(LeaseFromContext(two), "l2");
  EXPECT_EQ(two.outgoing().at("containerd-lease"), (std::vector<std::string>{"l2", "l1"}));
  EXPECT_EQ(two.outgoing().at("containerd-namespace"), std::vector<std::string>{"default"});
  EXPECT_EQ(base.outgoing().count("containerd-lease"), 0u);
}

// Against the private containerd: the lease that WithLease makes is stored
// with the expiry label while held, and gone after delete_lease.
TEST(LeaseRealDaemonTest, HeldWhileWorkingGoneAfterDone) {
  ScopedTZ tz("IST-5:30");  // a non-zero offset must reach the daemon intact
  auto client = testing::ConnectPrivate();
  const Context ctx = testing::DefaultNs();
  LeaseManager manager(*client);

  auto before = system_clock::now();
  auto lease = WithLease(*client, ctx);
  auto after = system_clock::now();
  ASSERT_OK(lease);
  auto id = LeaseFromContext(lease->ctx);
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(RE2::FullMatch(*id, "[0-9]+-[A-Za-z0-9_-]{4}")) << *id;
  EXPECT_EQ(lease->ctx.outgoing().at("containerd-lease"), std::vector<std::string>{*id});

  auto listed = manager.List(ctx);
  ASSERT_OK(listed);
  auto it =
      std::find_if(listed->begin(), listed->end(), [&](const Lease& l) { return l.id == *id; });
  ASSERT_NE(it, listed->end()) << "lease " << *id << " not held by the daemon";
  const std::string& expire = it->labels[kExpire];
  EXPECT_TRUE(expire == RFC3339Local(before + std::chrono::hours(24)) ||
              expire == RFC3339Local(after + std::chrono::hours(24)))
      << expire;
  EXPECT_TRUE(expire.ends_with("+05:30")) << expire;
  EXPECT_LT(std::chrono::abs(it->created_at - before), seconds(60));

  ASSERT_TRUE(lease->delete_lease(lease->ctx).has_value());
  listed = manager.List(ctx);
  ASSERT_OK(listed);
  EXPECT_TRUE(
      std::none_of(listed->begin(), listed->end(), [&](const Lease& l) { return l.id == *id; }));
}

// The daemon's own refusals come back as kinds: no namespace header, a taken
// id, an unknown lease.
TEST(LeaseRealDaemonTest, DaemonRefusalsMapToKinds) {
  auto client = testing::ConnectPrivate();
  LeaseManager manager(*client);
  auto fixed = [](std::string id) -> LeaseOpt {
    return [id](Lease& l) {
      l.id = id;
      return Ok();
    };
  };

  auto no_ns = manager.Create(Context::Background(), {fixed("no-namespace")});
  ASSERT_FALSE(no_ns.has_value());
  EXPECT_TRUE(no_ns.error().Is(ErrFailedPrecondition)) << no_ns.error().text();
  EXPECT_EQ(no_ns.error().text(), "namespace is required: failed precondition");

  const Context ctx = testing::DefaultNs();
  auto first = manager.Create(ctx, {fixed("taken-id")});
  ASSERT_OK(first);
  auto second = manager.Create(ctx, {fixed("taken-id")});
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(ErrAlreadyExists)) << second.error().text();
  EXPECT_TRUE(second.error().text().ends_with(": already exists")) << second.error().text();
  EXPECT_TRUE(manager.Delete(ctx, *first).has_value());

  auto gone = manager.Delete(ctx, *first);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(ErrNotFound)) << gone.error().text();
}

// What the lease is for: a blob written with the lease context is kept by
// the daemon while the lease lives, and collected once it is deleted.
TEST(LeaseRealDaemonTest, LeaseHeaderHoldsContentUntilDeleted) {
  namespace content = containerd::services::content::v1;
  const std::string data = "held by a lease\n";
  const std::string digest =
      "sha256:bb7e5540fd8fdce681bf45949f960cc552108108abd182b6d0f4c4d336452d13";
  auto client = testing::ConnectPrivate();
  auto stub = content::Content::NewStub(client->channel());
  auto info = [&](const Context& ctx) {
    content::InfoRequest req;
    req.set_digest(digest);
    content::InfoResponse resp;
    CallContext call(ctx);
    return CheckGRPC(stub->Info(call.get(), req, &resp));
  };

  auto lease = WithLease(*client, testing::DefaultNs());
  ASSERT_OK(lease);
  {
    CallContext call(lease->ctx);
    auto stream = stub->Write(call.get());
    content::WriteContentRequest req;
    req.set_action(content::COMMIT);
    req.set_ref("lease-test");
    req.set_total(static_cast<int64_t>(data.size()));
    req.set_expected(digest);
    req.set_data(data);
    ASSERT_TRUE(stream->Write(req));
    content::WriteContentResponse resp;
    ASSERT_TRUE(stream->Read(&resp));
    EXPECT_EQ(resp.digest(), digest);
    stream->WritesDone();
    while (stream->Read(&resp)) {
    }
    grpc::Status s = stream->Finish();
    ASSERT_TRUE(s.ok()) << s.error_message();
  }
  ASSERT_TRUE(info(testing::DefaultNs()).has_value());

  // A collection while the lease lives (set off by synchronously deleting
  // another, empty lease) keeps the blob.
  LeaseManager manager(*client);
  auto other = manager.Create(testing::DefaultNs(), {WithRandomID()});
  ASSERT_OK(other);
  ASSERT_TRUE(manager.Delete(testing::DefaultNs(), *other, {SynchronousDelete()}).has_value());
  ASSERT_TRUE(info(testing::DefaultNs()).has_value());

  // Collect garbage now rather than some time later.
  ASSERT_TRUE(
      manager
          .Delete(lease->ctx, Lease{*LeaseFromContext(lease->ctx), {}, {}}, {SynchronousDelete()})
          .has_value());
  auto gone = info(testing::DefaultNs());
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(ErrNotFound)) << gone.error().text();
}

class LeaseFakeDaemonTest : public testing::FakeDaemonFixture {};

// The id the daemon answers, not the proposed one, names the lease in later
// headers and in the deletion, which itself carries the lease header.
TEST_F(LeaseFakeDaemonTest, DaemonChosenIdIsUsedForHeadersAndDelete) {
  leases_v1::CreateResponse answer;
  answer.mutable_lease()->set_id("daemon-id");
  answer.mutable_lease()->mutable_created_at()->set_seconds(1797408309);
  fake_.Script(testing::kLeasesCreate, {FakeAnswer::Reply(answer)});
  fake_.Script(testing::kLeasesDelete, {FakeAnswer::Reply(google::protobuf::Empty())});

  auto lease = WithLease(*client_, testing::DefaultNs());
  ASSERT_OK(lease);
  EXPECT_EQ(LeaseFromContext(lease->ctx), "daemon-id");
  ASSERT_TRUE(lease->delete_lease(lease->ctx).has_value());

  auto got = fake_.requests();
  ASSERT_EQ(got.size(), 2u);
  auto create = got[0].As<leases_v1::CreateRequest>();
  EXPECT_NE(create.id(), "daemon-id");
  EXPECT_TRUE(RE2::FullMatch(create.id(), "[0-9]+-[A-Za-z0-9_-]{4}")) << create.id();
  EXPECT_EQ(create.labels().size(), 1u);
  EXPECT_EQ(create.labels().count(kExpire), 1u);
  EXPECT_TRUE(got[0].Values("containerd-lease").empty());
  EXPECT_EQ(got[0].Values("containerd-namespace"), std::vector<std::string>{"default"});

  EXPECT_EQ(got[1].method, testing::kLeasesDelete);
  EXPECT_EQ(got[1].Values("containerd-lease"), std::vector<std::string>{"daemon-id"});
  EXPECT_EQ(got[1].Values("containerd-namespace"), std::vector<std::string>{"default"});
  // sync false is left out: the request is the id field alone.
  EXPECT_EQ(got[1].message, std::string("\x0a\x09") + "daemon-id");
}

// Inside a lease, WithLease and its delete_lease make no request at all.
TEST_F(LeaseFakeDaemonTest, NestedLeaseMakesNoRequest) {
  const Context outer = WithLease(testing::DefaultNs(), "outer");
  auto lease = WithLease(*client_, outer);
  ASSERT_OK(lease);
  EXPECT_EQ(LeaseFromContext(lease->ctx), "outer");
  EXPECT_EQ(lease->ctx.outgoing(), outer.outgoing());
  EXPECT_TRUE(lease->delete_lease(lease->ctx).has_value());
  EXPECT_TRUE(fake_.requests().empty());
}

// Failures: a failing option sends nothing; a refused Create is returned as
// its kind; a refused Delete is returned by delete_lease for the caller to ignore.
TEST_F(LeaseFakeDaemonTest, FailuresAreReturnedAsTheirKinds) {
  LeaseOpt bad = [](Lease&) -> Status { return Fail(ErrInvalidArgument, "bad lease option"); };
  EXPECT_TRUE(FailsWith(WithLease(*client_, testing::DefaultNs(), {WithRandomID(), bad}),
                        ErrInvalidArgument, "bad lease option: invalid argument"));
  EXPECT_TRUE(fake_.requests().empty());

  fake_.Script(testing::kLeasesCreate, {FakeAnswer::Status(grpc::StatusCode::ALREADY_EXISTS,
                                                           "lease \"x\": already exists")});
  EXPECT_TRUE(FailsWith(WithLease(*client_, testing::DefaultNs()), ErrAlreadyExists,
                        "lease \"x\": already exists"));

  leases_v1::CreateResponse answer;
  answer.mutable_lease()->set_id("x");
  fake_.Script(testing::kLeasesCreate, {FakeAnswer::Reply(answer)});
  fake_.Script(testing::kLeasesDelete,
               {FakeAnswer::Status(grpc::StatusCode::UNAVAILABLE, "going away")});
  auto lease = WithLease(*client_, testing::DefaultNs());
  ASSERT_OK(lease);
  EXPECT_TRUE(
      FailsWith(lease->delete_lease(lease->ctx), ErrUnavailable, "going away: unavailable"));
}

// An interruption that cancels the run while Create is in flight: the daemon
// may have made the lease although the answer is lost, so the proposed id is
// deleted, detached from the cancellation.  A plain refusal deletes nothing.
TEST_F(LeaseFakeDaemonTest, CancelledCreateDeletesTheProposedLease) {
  const Context run = testing::DefaultNs().WithCancel();
  fake_.Handle(testing::kLeasesCreate, [&](const testing::FakeRequest& req) {
    run.Cancel();
    // Answer only after the client has given up on the call.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    leases_v1::CreateResponse answer;
    answer.mutable_lease()->set_id(req.As<leases_v1::CreateRequest>().id());
    return FakeAnswer::Reply(answer);
  });
  fake_.Script(testing::kLeasesDelete, {FakeAnswer::Reply(google::protobuf::Empty())});

  auto lease = WithLease(*client_, run);
  ASSERT_FALSE(lease.has_value());
  EXPECT_TRUE(lease.error().Is(ErrCanceled)) << lease.error().text();
  auto got = fake_.requests();
  ASSERT_EQ(got.size(), 2u);
  const std::string proposed = got[0].As<leases_v1::CreateRequest>().id();
  EXPECT_EQ(got[1].method, testing::kLeasesDelete);
  EXPECT_EQ(got[1].As<leases_v1::DeleteRequest>().id(), proposed);
  EXPECT_EQ(got[1].Values("containerd-namespace"), std::vector<std::string>{"default"});

  fake_.Clear();
  fake_.Script(testing::kLeasesCreate, {FakeAnswer::Status(grpc::StatusCode::ALREADY_EXISTS,
                                                           "lease \"x\": already exists")});
  EXPECT_FALSE(WithLease(*client_, testing::DefaultNs()).has_value());
  EXPECT_EQ(fake_.requests().size(), 1u);
}

// The run is cancelled while delete_lease's deletion is in flight: the answer
// is lost, so the deletion goes out again detached, and its "not found" (the
// first one did arrive) counts as done.
TEST_F(LeaseFakeDaemonTest, DeletionCancelledInFlightIsSentAgain) {
  leases_v1::CreateResponse answer;
  answer.mutable_lease()->set_id("held");
  fake_.Script(testing::kLeasesCreate, {FakeAnswer::Reply(answer)});
  const Context run = testing::DefaultNs().WithCancel();
  int deletes = 0;
  fake_.Handle(testing::kLeasesDelete, [&](const testing::FakeRequest&) {
    if (++deletes == 1) {
      run.Cancel();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return FakeAnswer::Reply(google::protobuf::Empty());
    }
    return FakeAnswer::Status(grpc::StatusCode::NOT_FOUND, "lease \"held\": not found");
  });

  auto lease = WithLease(*client_, run);
  ASSERT_OK(lease);
  Status done = lease->delete_lease(lease->ctx);
  EXPECT_OK(done);
  auto got = fake_.requests(testing::kLeasesDelete);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& d : got) EXPECT_EQ(d.As<leases_v1::DeleteRequest>().id(), "held");
}

// Given options replace the defaults; a synchronous delete sets sync.
TEST_F(LeaseFakeDaemonTest, GivenOptionsReplaceDefaults) {
  leases_v1::CreateResponse answer;
  answer.mutable_lease()->set_id("mine");
  fake_.Script(testing::kLeasesCreate, {FakeAnswer::Reply(answer)});
  fake_.Script(testing::kLeasesDelete, {FakeAnswer::Reply(google::protobuf::Empty())});
  LeaseOpt mine = [](Lease& l) {
    l.id = "mine";
    return Ok();
  };
  auto lease = WithLease(*client_, testing::DefaultNs(), {mine});
  ASSERT_OK(lease);
  LeaseManager manager(*client_);
  ASSERT_TRUE(manager.Delete(lease->ctx, Lease{"mine", {}, {}}, {SynchronousDelete()}).has_value());

  auto got = fake_.requests();
  ASSERT_EQ(got.size(), 2u);
  auto create = got[0].As<leases_v1::CreateRequest>();
  EXPECT_EQ(create.id(), "mine");
  EXPECT_TRUE(create.labels().empty());
  EXPECT_TRUE(got[1].As<leases_v1::DeleteRequest>().sync());
}

// A lease the work is done with but that could not be deleted expires by
// itself, so the work stands; the failure leaves a notice that names the
// lease instead of vanishing.
TEST(EndLeaseTest, FailedDeletionLeavesANotice) {
  std::vector<std::string> notices;
  SetLogSink([&](const std::string& entry) { notices.push_back(entry); });
  LeaseScope scope{Context::Background().WithLeaseValue("lease-7"),
                   [](const Context&) -> Status { return Fail("delete refused"); }};
  Result<int> kept = EndLease(scope, Result<int>(5));
  Status failed_work = EndLease(scope, Status(Fail("the work failed")));
  LeaseScope fine{Context::Background().WithLeaseValue("lease-8"),
                  [](const Context&) { return Ok(); }};
  Status quiet = EndLease(fine, Ok());
  SetLogSink(nullptr);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, 5);
  ASSERT_FALSE(failed_work);
  EXPECT_EQ(failed_work.error().text(), "the work failed");
  EXPECT_TRUE(quiet.has_value());
  ASSERT_EQ(notices.size(), 2u);
  for (const std::string& notice : notices) {
    EXPECT_NE(notice.find("level=warning msg=\"failed to delete lease\""), std::string::npos)
        << notice;
    EXPECT_NE(notice.find("error=\"delete refused\" lease=lease-7"), std::string::npos) << notice;
  }
}

}  // namespace
}  // namespace ferrobake
