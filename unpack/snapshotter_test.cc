// The snapshot client against the private daemon (real overlayfs snapshots)
// and, for exact request fields and answers the daemon will not give on
// demand, against the fake daemon.

#include "unpack/snapshotter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "daemon/leases.h"
#include "snapshots.pb.h"
#include "testing/daemon_fixture.h"
#include "testing/daemon_methods.h"
#include "testing/daemon_test_util.h"
#include "testing/fake_daemon.h"
#include "testing/status_matchers.h"
#include "types.pb.h"

namespace ferrobake {
namespace {

using ::ferrobake::testing::DefaultNs;
using ::ferrobake::testing::FailsWith;
using ::ferrobake::testing::FakeAnswer;
using ::ferrobake::testing::FakeDaemonFixture;
using ::ferrobake::testing::PrivateDaemonLeaseFixture;
namespace pb = containerd::services::snapshots::v1;

// The outcome of a call without its value.
template <class T>
Status Drop(const Result<T>& r) {
  // Copies the error out unchanged, so its kind and text can still be checked. With the value
  // gone, Stat, Mounts and Prepare fit the same std::function<Status()> as Commit and Remove.
  if (!r) return Fail(r.error());
  return Ok();
}

// A protobuf map iterates in no fixed order. The sorted std::map can be compared whole with an
// expected literal; since keys are unique in the source, emplace never skips one.
std::map<std::string, std::string> MapOf(const google::protobuf::Map<std::string, std::string>& m) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : m) out.emplace(k, v);
  return out;
}

// --- against the real daemon ----------------------------------------------------

// Everything runs in a lease, as the tool's own stages do: a committed
// snapshot that nothing refers to is the daemon's garbage at once.
class RealSnapshotterTest : public PrivateDaemonLeaseFixture {
 protected:
  // Runs before the members and the base fixture are destroyed, so sn_ and ctx_ still work here.
  // Results are discarded because many keys are already gone by now, either committed away or
  // removed by the test, and those removals simply fail.
  ~RealSnapshotterTest() override {
    // Children before parents; whatever a failed test left behind.
    for (auto it = cleanup_.rbegin(); it != cleanup_.rend(); ++it) (void)sn_.Remove(ctx_, *it);
  }
  // A key unique to this test.
  std::string Key(const std::string& what) {
    // Needs a running test, which holds because the test bodies are the callers. In
    // PrepareCommitStatMountsRemove, Key("active") gives "PrepareCommitStatMountsRemove-active",
    // so two tests asking for "active" do not collide in the shared snapshotter.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string key = std::string(info->name()) + "-" + what;
    // Registered before the snapshot exists, so an ASSERT that ends the test halfway still leaves
    // the key to the destructor.
    cleanup_.push_back(key);
    return key;
  }

  // Initialised while the fixture is being constructed, ahead of SetUp, so the base class must
  // already have client_ in place by the end of its constructor.
  Snapshotter sn_{*client_, "overlayfs"};
  // Keys in the order they were asked for. The destructor walks it backwards, so a test must
  // register a parent before its child: active, committed, child is removed as child, committed,
  // active.
  std::vector<std::string> cleanup_;
};

TEST_F(RealSnapshotterTest, PrepareCommitStatMountsRemove) {
  const std::string active = Key("active");
  const std::string committed = Key("committed");
  const std::string child = Key("child");

  // The label value differs from the one given to Commit below, so the later Stat can tell which
  // of the two calls supplied it.
  auto mounts = sn_.Prepare(ctx_, active, "", {snapshots::WithLabels({{"stage", "one"}})});
  ASSERT_OK(mounts);
  // A snapshot without parent is a plain directory, handed out as a bind mount.
  ASSERT_EQ(mounts->size(), 1u);
  EXPECT_EQ((*mounts)[0].type, "bind");
  EXPECT_FALSE((*mounts)[0].source.empty());
  EXPECT_TRUE((*mounts)[0].target.empty());

  auto info = sn_.Stat(ctx_, active);
  ASSERT_OK(info);
  EXPECT_EQ(info->kind, snapshots::Kind::kActive);
  EXPECT_EQ(info->name, active);
  EXPECT_EQ(info->parent, "");
  EXPECT_EQ(info->labels.at("stage"), "one");
  ASSERT_TRUE(info->created.has_value());
  // Bounds the age from above only: five minutes leaves room for a slow run, and a creation time
  // slightly ahead of this clock gives a negative difference, which passes as well.
  EXPECT_LT(std::chrono::system_clock::now() - *info->created, std::chrono::minutes(5));

  auto again = sn_.Mounts(ctx_, active);
  ASSERT_OK(again);
  // Asking again for an existing key must give the same records that Prepare returned, in the same
  // order.
  EXPECT_EQ(*again, *mounts);

  ASSERT_TRUE(sn_.Commit(ctx_, committed, active, {snapshots::WithLabels({{"stage", "two"}})}));
  auto done = sn_.Stat(ctx_, committed);
  ASSERT_OK(done);
  EXPECT_EQ(done->kind, snapshots::Kind::kCommitted);
  EXPECT_EQ(done->labels.at("stage"), "two");
  EXPECT_TRUE(sn_.Stat(ctx_, active).error().Is(ErrNotFound)) << "commit consumes the key";

  // A child of a committed snapshot is an overlay on top of it.
  auto child_mounts = sn_.Prepare(ctx_, child, committed);
  ASSERT_OK(child_mounts);
  ASSERT_EQ(child_mounts->size(), 1u);
  EXPECT_EQ((*child_mounts)[0].type, "overlay");
  bool has_lower = false;
  // The flag accumulates over all options, so the lowerdir entry may stand anywhere in the list
  // and other options around it do not matter.
  for (const std::string& o : (*child_mounts)[0].options) has_lower |= o.starts_with("lowerdir=");
  EXPECT_TRUE(has_lower);
  auto child_info = sn_.Stat(ctx_, child);
  ASSERT_TRUE(child_info.has_value());
  EXPECT_EQ(child_info->parent, committed);
  // The parent was committed with stage=two, yet the child has no labels: they are not inherited,
  // and this Prepare was given no options.
  EXPECT_TRUE(child_info->labels.empty());

  auto busy = sn_.Remove(ctx_, committed);
  ASSERT_FALSE(busy.has_value()) << "a parent with a child must not be removable";
  EXPECT_TRUE(busy.error().Is(ErrFailedPrecondition)) << busy.error().text();

  // The child has to go first; with it in place, removing the parent is refused as just shown.
  ASSERT_TRUE(sn_.Remove(ctx_, child));
  ASSERT_TRUE(sn_.Remove(ctx_, committed));
  EXPECT_TRUE(sn_.Stat(ctx_, committed).error().Is(ErrNotFound));
  EXPECT_TRUE(sn_.Close());
}

TEST_F(RealSnapshotterTest, DaemonRefusalsKeepTheirKind) {
  const std::string active = Key("active");
  const std::string committed = Key("committed");
  const std::string other = Key("other");
  // The source key is consumed by the Commit two steps on. It is registered as well, in case that
  // Commit fails and leaves it behind.
  ASSERT_TRUE(sn_.Prepare(ctx_, committed + "-src", ""));
  cleanup_.push_back(committed + "-src");
  ASSERT_TRUE(sn_.Commit(ctx_, committed, committed + "-src"));
  ASSERT_TRUE(sn_.Prepare(ctx_, active, ""));
  // A second active snapshot, so that the commit onto an existing name below has a valid source
  // key and can be refused for the name alone.
  ASSERT_TRUE(sn_.Prepare(ctx_, other, ""));

  // Construction makes no call, so an unknown name is accepted here and refused only when the
  // first request, the Stat in the last case, reaches the daemon.
  Snapshotter unknown(*client_, "no-such-snapshotter");
  struct {
    const char* what;
    // Held as a callable so that each request is sent inside the loop, under its own trace, and
    // not while the table is being built.
    std::function<Status()> call;
    const Error& kind;
  } cases[] = {
      {"stat of a missing key", [&] { return Drop(sn_.Stat(ctx_, "missing")); }, ErrNotFound},
      {"mounts of a missing key", [&] { return Drop(sn_.Mounts(ctx_, "missing")); }, ErrNotFound},
      {"remove of a missing key", [&] { return sn_.Remove(ctx_, "missing"); }, ErrNotFound},
      {"prepare of an existing key", [&] { return Drop(sn_.Prepare(ctx_, active, "")); },
       ErrAlreadyExists},
      {"prepare of a committed name", [&] { return Drop(sn_.Prepare(ctx_, committed, "")); },
       ErrAlreadyExists},
      {"prepare on a missing parent",
       [&] {
         // If the daemon accepted this call after all, the snapshot would exist under a fixed name
         // and disturb later runs, so it is registered for removal first.
         cleanup_.push_back("orphan");
         return Drop(sn_.Prepare(ctx_, "orphan", "missing-parent"));
       },
       ErrNotFound},
      {"commit onto an existing name", [&] { return sn_.Commit(ctx_, committed, other); },
       ErrAlreadyExists},
      {"commit of a missing key", [&] { return sn_.Commit(ctx_, "never", "missing"); },
       ErrNotFound},
      {"unknown snapshotter", [&] { return Drop(unknown.Stat(ctx_, active)); }, ErrInvalidArgument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Status s = c.call();
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Is(c.kind)) << s.error().text();
    // The daemon's text is passed on without a prefix of ours.
    EXPECT_TRUE(s.error().text().ends_with(": " + c.kind.text()) ||
                s.error().text() == c.kind.text())
        << s.error().text();
  }
  // The refusals changed nothing.
  auto info = sn_.Stat(ctx_, active);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->kind, snapshots::Kind::kActive);
}

// --- against the fake daemon -------------------------------------------------------

class FakeSnapshotterTest : public FakeDaemonFixture {
 protected:
  // Takes a target although the client drops it: a non-empty one in the answer is what lets the
  // tests prove that it does not reach the caller.
  static containerd::types::Mount MountMsg(std::string type, std::string source, std::string target,
                                           std::vector<std::string> options) {
    containerd::types::Mount m;
    m.set_type(std::move(type));
    m.set_source(std::move(source));
    m.set_target(std::move(target));
    for (auto& o : options) m.add_options(std::move(o));
    return m;
  }

  Snapshotter sn_{*client_, "overlayfs"};
};

TEST_F(FakeSnapshotterTest, PrepareSendsExactFieldsAndDropsTargets) {
  pb::PrepareSnapshotResponse answer;
  *answer.add_mounts() =
      MountMsg("overlay", "overlay", "/ignored", {"lowerdir=/l2:/l1", "upperdir=/u"});
  *answer.add_mounts() = MountMsg("bind", "/src", "/also-ignored", {"rbind", "ro"});
  // Two copies of the answer, one for each of the two Prepare calls below.
  fake_.Script(testing::kSnapshotsPrepare, {FakeAnswer::Reply(answer), FakeAnswer::Reply(answer)});

  auto mounts = sn_.Prepare(ctx_, "k1", "");
  ASSERT_OK(mounts);
  // Same order as in the answer, with empty targets. The option "lowerdir=/l2:/l1" stays one
  // string and is not split at its colon.
  const std::vector<Mount> want = {{"overlay", "overlay", "", {"lowerdir=/l2:/l1", "upperdir=/u"}},
                                   {"bind", "/src", "", {"rbind", "ro"}}};
  EXPECT_EQ(*mounts, want);

  // The options run in order on one record: the first gives a=1, b=1, the second overwrites a and
  // adds c, so a=2, b=1, c="" is sent. The empty value must still travel as a key of its own.
  ASSERT_TRUE(sn_.Prepare(ctx_, "k2", "parent",
                          {snapshots::WithLabels({{"a", "1"}, {"b", "1"}}),
                           snapshots::WithLabels({{"a", "2"}, {"c", ""}})}));

  auto reqs = fake_.requests(testing::kSnapshotsPrepare);
  ASSERT_EQ(reqs.size(), 2u);
  auto first = reqs[0].As<pb::PrepareSnapshotRequest>();
  EXPECT_EQ(first.snapshotter(), "overlayfs");
  EXPECT_EQ(first.key(), "k1");
  EXPECT_EQ(first.parent(), "");
  EXPECT_TRUE(first.labels().empty());
  // The namespace travels as request metadata taken from ctx_, not as a message field. Comparing
  // the whole list also shows that it is sent exactly once.
  EXPECT_EQ(reqs[0].Values("containerd-namespace"), std::vector<std::string>{"default"});

  auto second = reqs[1].As<pb::PrepareSnapshotRequest>();
  EXPECT_EQ(second.key(), "k2");
  EXPECT_EQ(second.parent(), "parent");
  const auto labels = MapOf(second.labels());
  EXPECT_EQ(labels, (std::map<std::string, std::string>{{"a", "2"}, {"b", "1"}, {"c", ""}}));
}

TEST_F(FakeSnapshotterTest, CommitStatMountsRemoveSendTheirFields) {
  fake_.Script(testing::kSnapshotsCommit, {FakeAnswer::Reply(google::protobuf::Empty())});
  fake_.Script(testing::kSnapshotsRemove, {FakeAnswer::Reply(google::protobuf::Empty())});
  pb::MountsResponse mounts;
  *mounts.add_mounts() = MountMsg("bind", "/a", "/t", {"rbind"});
  fake_.Script(testing::kSnapshotsMounts, {FakeAnswer::Reply(mounts)});
  pb::StatSnapshotResponse stat;
  stat.mutable_info()->set_name("n");
  fake_.Script(testing::kSnapshotsStat, {FakeAnswer::Reply(stat)});

  // The lease is added to a derived context and used for the Commit alone, to show that metadata
  // set by the caller goes out with the request.
  Context leased = ctx_.WithOutgoing("containerd-lease", "l1");
  // Commit takes the new name before the key, whereas Prepare starts with the key. Both are plain
  // strings, so the compiler would not notice a swap; the distinct literals "name" and "key"
  // reveal it.
  ASSERT_TRUE(sn_.Commit(leased, "name", "key", {snapshots::WithLabels({{"x", "y"}})}));
  ASSERT_TRUE(sn_.Remove(ctx_, "gone"));
  auto got = sn_.Mounts(ctx_, "m");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<Mount>{{"bind", "/a", "", {"rbind"}}}));
  ASSERT_TRUE(sn_.Stat(ctx_, "s"));
  EXPECT_TRUE(sn_.Close());

  // Without a method argument the requests of all methods come back in order of arrival, so the
  // indexes below follow the calls above: Commit, Remove, Mounts, Stat.
  auto all = fake_.requests();
  ASSERT_EQ(all.size(), 4u) << "one request per operation, none for Close";
  EXPECT_EQ(all[0].method, testing::kSnapshotsCommit);
  auto commit = all[0].As<pb::CommitSnapshotRequest>();
  EXPECT_EQ(commit.snapshotter(), "overlayfs");
  EXPECT_EQ(commit.name(), "name");
  EXPECT_EQ(commit.key(), "key");
  // Checked with ASSERT because at() on the next line requires the key to be present.
  ASSERT_EQ(commit.labels().size(), 1u);
  EXPECT_EQ(commit.labels().at("x"), "y");
  EXPECT_EQ(all[0].Values("containerd-lease"), std::vector<std::string>{"l1"});

  auto remove = all[1].As<pb::RemoveSnapshotRequest>();
  EXPECT_EQ(remove.snapshotter(), "overlayfs");
  EXPECT_EQ(remove.key(), "gone");
  auto m = all[2].As<pb::MountsRequest>();
  EXPECT_EQ(m.snapshotter(), "overlayfs");
  EXPECT_EQ(m.key(), "m");
  auto s = all[3].As<pb::StatSnapshotRequest>();
  EXPECT_EQ(s.snapshotter(), "overlayfs");
  EXPECT_EQ(s.key(), "s");
}

TEST_F(FakeSnapshotterTest, StatMapsKindsAndTimes) {
  struct {
    // A plain int, so that the table can also hold 42, which matches none of the named kinds and
    // must take the same fallback as UNKNOWN.
    int kind;
    snapshots::Kind want;
  } cases[] = {
      {pb::UNKNOWN, snapshots::Kind::kCommitted}, {pb::VIEW, snapshots::Kind::kView},
      {pb::ACTIVE, snapshots::Kind::kActive},     {pb::COMMITTED, snapshots::Kind::kCommitted},
      {42, snapshots::Kind::kCommitted},
  };
  for (const auto& c : cases) {
    pb::StatSnapshotResponse answer;
    pb::Info* info = answer.mutable_info();
    info->set_name("n");
    info->set_parent("p");
    info->set_kind(static_cast<pb::Kind>(c.kind));
    (*info->mutable_labels())["l"] = "v";
    // This is 0001-01-01T00:00:00Z in seconds before 1970. It must read as unset, while the
    // updated time beside it must come through.
    info->mutable_created_at()->set_seconds(-62135596800);  // the zero time
    info->mutable_updated_at()->set_seconds(1700000000);
    // A tiny fraction shows that nanoseconds are added to the seconds and not dropped. The
    // comparison below therefore needs a clock type that resolves single nanoseconds.
    info->mutable_updated_at()->set_nanos(5);
    fake_.Script(testing::kSnapshotsStat, {FakeAnswer::Reply(answer)});

    SCOPED_TRACE(c.kind);
    auto got = sn_.Stat(ctx_, "n");
    ASSERT_OK(got);
    EXPECT_EQ(got->kind, c.want);
    EXPECT_EQ(got->name, "n");
    EXPECT_EQ(got->parent, "p");
    EXPECT_EQ(got->labels, (std::map<std::string, std::string>{{"l", "v"}}));
    EXPECT_FALSE(got->created.has_value());
    ASSERT_TRUE(got->updated.has_value());
    EXPECT_EQ(got->updated->time_since_epoch(),
              std::chrono::seconds(1700000000) + std::chrono::nanoseconds(5));
  }
  // An answer without its info reads as all defaults.
  fake_.Script(testing::kSnapshotsStat, {FakeAnswer::Reply(pb::StatSnapshotResponse())});
  auto empty = sn_.Stat(ctx_, "n");
  ASSERT_TRUE(empty.has_value());
  // Reading an absent submessage yields its default instance, whose kind is 0, UNKNOWN, and that
  // maps to kCommitted.
  EXPECT_EQ(empty->kind, snapshots::Kind::kCommitted);
  // An absent time is the message default, 1970-01-01, not the zero time.
  EXPECT_EQ(empty->created, std::chrono::system_clock::time_point());
}

TEST_F(FakeSnapshotterTest, StatusesMapToKindsWithoutWrapping) {
  struct {
    grpc::StatusCode code;
    std::string message;
    const Error& kind;
    // The expected text is the daemon's message, followed by ": " and the kind's text unless the
    // message already ends with it: "gone" becomes "gone: not found", while "already exists" stays
    // as it is. PERMISSION_DENIED has no kind of its own here and becomes ErrUnknown.
    std::string text;
  } cases[] = {
      {grpc::StatusCode::NOT_FOUND, "snapshot k does not exist: not found", ErrNotFound,
       "snapshot k does not exist: not found"},
      {grpc::StatusCode::NOT_FOUND, "gone", ErrNotFound, "gone: not found"},
      {grpc::StatusCode::ALREADY_EXISTS, "already exists", ErrAlreadyExists, "already exists"},
      {grpc::StatusCode::FAILED_PRECONDITION, "has children", ErrFailedPrecondition,
       "has children: failed precondition"},
      {grpc::StatusCode::UNAVAILABLE, "daemon going away", ErrUnavailable,
       "daemon going away: unavailable"},
      {grpc::StatusCode::PERMISSION_DENIED, "no", ErrUnknown, "no: unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fake_.Script(testing::kSnapshotsRemove, {FakeAnswer::Status(c.code, c.message)});
    // Remove returns a bare Status and Prepare a Result with a value; running every case through
    // both shows that the two forms report failures alike.
    EXPECT_TRUE(FailsWith(sn_.Remove(ctx_, "k"), c.kind, c.text));
    fake_.Script(testing::kSnapshotsPrepare, {FakeAnswer::Status(c.code, c.message)});
    EXPECT_TRUE(FailsWith(sn_.Prepare(ctx_, "k", ""), c.kind, c.text));
  }
}

TEST_F(FakeSnapshotterTest, FailingOptionStopsBeforeAnyRequest) {
  const Error refused("label refused");
  // Counts runs of the option placed after the failing one. It is checked once after both calls,
  // so it covers Prepare and Commit together.
  int later_runs = 0;
  // The first option succeeds, so the record already holds a label when the second fails; even
  // then nothing may be sent. The lambdas capture locals by reference, which works because the
  // list is used only within this test.
  const std::vector<snapshots::Opt> options = {
      snapshots::WithLabels({{"a", "1"}}),
      [&](snapshots::Info&) -> Status { return Fail(refused); },
      [&](snapshots::Info&) -> Status {
        ++later_runs;
        return Ok();
      }};
  auto prepared = sn_.Prepare(ctx_, "k", "", options);
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error(), refused) << "returned unchanged";
  auto committed = sn_.Commit(ctx_, "n", "k", options);
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error(), refused);
  EXPECT_EQ(later_runs, 0);
  EXPECT_TRUE(fake_.requests().empty());
}

}  // namespace
}  // namespace ferrobake
