/*
 * Drives ApplyLayerWithOpts against a fake daemon with scripted answers, then checks the returned
 * result and the requests the daemon received. SetUp scripts a not-found Stat, so a run goes on to
 * Prepare unless a test changes that; the tests add answers for the later steps they expect to
 * reach. Log lines pass through a sink into a list guarded by a mutex, which lets the tests tell a
 * quiet lost race from a reported failure. Answers must be scripted before the run, while requests
 * and notices are read after it.
 */
#include "unpack/apply_layer.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "daemon/logger.h"
#include "diff.pb.h"
#include "snapshots.pb.h"
#include "testing/daemon_methods.h"
#include "testing/daemon_test_util.h"
#include "testing/fake_daemon.h"
#include "testing/status_matchers.h"
#include "unpack/chain_id.h"

namespace ferrobake {
namespace {

using testing::FakeAnswer;
using testing::FakeDaemon;
namespace snap = containerd::services::snapshots::v1;
namespace dif = containerd::services::diff::v1;

constexpr char kParentDiff[] =
    "sha256:1111111111111111111111111111111111111111111111111111111111111111";
constexpr char kDiff[] = "sha256:2222222222222222222222222222222222222222222222222222222222222222";

// Scripts a fake daemon through one layer on top of one earlier layer, and
// collects the notices written meanwhile.
class ApplyLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = testing::ConnectOrDie(fake_.socket());
    // The sink captures this fixture, so TearDown has to clear it; a later log line would
    // otherwise write into a destroyed vector.
    SetLogSink([this](const std::string& entry) {
      std::lock_guard<std::mutex> lock(mu_);
      notices_.push_back(entry);
    });
    // A not-found answer is what lets a run get past the first check. A successful Stat would
    // return false before Prepare, and another error would end the run.
    fake_.Script(testing::kSnapshotsStat,
                 {FakeAnswer::Status(grpc::StatusCode::NOT_FOUND, "snapshot x: not found")});
    layer_.diff.media_type = kLayerDiffMediaType;
    layer_.diff.digest = kDiff;
    // The blob differs from the diff descriptor in media type, digest and size, so an Apply
    // request built from the wrong one fails the checks.
    layer_.blob.media_type = "application/vnd.docker.image.rootfs.diff.tar.gzip";
    layer_.blob.digest = "sha256:3333333333333333333333333333333333333333333333333333333333333333";
    layer_.blob.size = 42;
  }
  void TearDown() override { SetLogSink(nullptr); }

  // Zero bytes are the valid encoding of a protobuf message with no field set, which is enough for
  // the Commit and Remove calls scripted here.
  static FakeAnswer Empty() { return FakeAnswer::ReplyBytes(""); }
  // ApplyLayer compares this digest with layer_.diff.digest: kDiff lets the run go on to Commit,
  // another value ends it with the wrong diff id failure.
  static FakeAnswer Applied(const std::string& digest) {
    dif::ApplyResponse resp;
    resp.mutable_applied()->set_digest(digest);
    resp.mutable_applied()->set_media_type(kLayerDiffMediaType);
    return FakeAnswer::Reply(resp);
  }
  // The source path is only a mark: finding it again in the Apply request shows that the mounts
  // from Prepare were handed on.
  static FakeAnswer Prepared() {
    snap::PrepareSnapshotResponse resp;
    auto* m = resp.add_mounts();
    m->set_type("bind");
    m->set_source("/somewhere");
    return FakeAnswer::Reply(resp);
  }

  // Applies layer_ as the second layer of the chain {kParentDiff, kDiff}. The two clients are
  // built anew for each call, while scripted answers and recorded requests stay in fake_.
  Result<bool> Run() {
    Snapshotter sn(*client_, "overlayfs");
    DiffService differ(*client_);
    return ApplyLayerWithOpts(testing::DefaultNs(), layer_, {kParentDiff}, sn, differ);
  }

  // Returns a copy made under the lock, so the caller can read it without holding mu_.
  std::vector<std::string> Notices() {
    std::lock_guard<std::mutex> lock(mu_);
    return notices_;
  }

  // Declared before client_, so the client is destroyed first, while the daemon it is connected to
  // still exists.
  FakeDaemon fake_;
  std::unique_ptr<Client> client_;
  Layer layer_;
  std::mutex mu_;
  std::vector<std::string> notices_;
};

// Two already-exists answers and then a success make the loop in ApplyLayer go round three times;
// the key of the last round is the one to be committed.
TEST_F(ApplyLayerTest, PrepareCollisionsDrawNewKeys) {
  fake_.Script(testing::kSnapshotsPrepare,
               {FakeAnswer::Status(grpc::StatusCode::ALREADY_EXISTS, "snapshot k: already exists"),
                FakeAnswer::Status(grpc::StatusCode::ALREADY_EXISTS, "snapshot k: already exists"),
                Prepared()});
  fake_.Script(testing::kDiffApply, {Applied(kDiff)});
  fake_.Script(testing::kSnapshotsCommit, {Empty()});

  auto applied = Run();
  ASSERT_OK(applied);
  EXPECT_TRUE(*applied);

  // The digest of kParentDiff, a blank and kDiff. It must turn up as the Stat key, at the end of
  // each extraction key and as the commit name.
  const std::string chain = ChainID({kParentDiff, kDiff});
  auto stats = fake_.requests(testing::kSnapshotsStat);
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].As<snap::StatSnapshotRequest>().key(), chain);
  EXPECT_EQ(stats[0].As<snap::StatSnapshotRequest>().snapshotter(), "overlayfs");

  auto prepares = fake_.requests(testing::kSnapshotsPrepare);
  ASSERT_EQ(prepares.size(), 3u);
  // A set, so a key used twice would leave fewer than three entries.
  std::set<std::string> keys;
  // The nanoseconds of a second run from 0 to 999999999, hence one to nine digits without padding.
  // The chain can stand in the pattern unescaped, because a sha256 digest holds only letters,
  // digits and a colon.
  const std::regex key_form("extract-[0-9]{1,9}-[A-Za-z0-9_-]{4} " + chain);
  for (const auto& p : prepares) {
    auto req = p.As<snap::PrepareSnapshotRequest>();
    EXPECT_TRUE(std::regex_match(req.key(), key_form)) << req.key();
    // The chain ID of a single layer is its diff ID, so the parent is kParentDiff itself and not a
    // hash of it.
    EXPECT_EQ(req.parent(), kParentDiff);
    EXPECT_TRUE(req.labels().empty());
    keys.insert(req.key());
  }
  EXPECT_EQ(keys.size(), 3u) << "every retry must use a new key";

  auto apply = fake_.requests(testing::kDiffApply).at(0).As<dif::ApplyRequest>();
  // The daemon is sent the blob it has to read; the diff ID is only compared with its answer
  // afterwards.
  EXPECT_EQ(apply.diff().digest(), layer_.blob.digest);
  EXPECT_EQ(apply.diff().media_type(), layer_.blob.media_type);
  EXPECT_EQ(apply.diff().size(), 42);
  ASSERT_EQ(apply.mounts_size(), 1);
  EXPECT_EQ(apply.mounts(0).source(), "/somewhere");

  auto commit = fake_.requests(testing::kSnapshotsCommit).at(0).As<snap::CommitSnapshotRequest>();
  EXPECT_EQ(commit.name(), chain);
  EXPECT_EQ(commit.key(), prepares.back().As<snap::PrepareSnapshotRequest>().key());
  // The first two keys never became snapshots and the third was committed, so nothing is left to
  // remove.
  EXPECT_TRUE(fake_.requests(testing::kSnapshotsRemove).empty());
  EXPECT_TRUE(Notices().empty());
}

// The daemon reports a digest other than kDiff. The run must stop before Commit, or the content
// would be stored under a chain ID that does not describe it.
TEST_F(ApplyLayerTest, WrongDiffIDRemovesTheExtractionSnapshot) {
  const std::string reported =
      "sha256:9999999999999999999999999999999999999999999999999999999999999999";
  fake_.Script(testing::kSnapshotsPrepare, {Prepared()});
  fake_.Script(testing::kDiffApply, {Applied(reported)});
  fake_.Script(testing::kSnapshotsRemove, {Empty()});

  auto applied = Run();
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().text(), "wrong diff id calculated on extraction \"" + reported + "\"");
  EXPECT_TRUE(fake_.requests(testing::kSnapshotsCommit).empty());

  // The key is random, so it is read back from the recorded Prepare request.
  const std::string key =
      fake_.requests(testing::kSnapshotsPrepare).at(0).As<snap::PrepareSnapshotRequest>().key();
  auto removes = fake_.requests(testing::kSnapshotsRemove);
  ASSERT_EQ(removes.size(), 1u);
  EXPECT_EQ(removes[0].As<snap::RemoveSnapshotRequest>().key(), key);
  // The run was not interrupted: the removal waits for the daemon as long as
  // any other call does, instead of giving up after the clean-up budget.
  EXPECT_FALSE(removes[0].has_deadline);

  auto notices = Notices();
  ASSERT_EQ(notices.size(), 1u);
  // One line: level, message, then the fields in key order, quoted where needed.
  const std::string want_tail = " level=info msg=\"apply failure, attempting cleanup\" error=\"" +
                                std::string("wrong diff id calculated on extraction \\\"") +
                                reported + "\\\"\" key=\"" + key + "\"\n";
  // The timestamp changes from run to run, so the comparison starts at the level field. The quotes
  // around the digest are escaped there because the whole error text is quoted once more.
  EXPECT_EQ(notices[0].substr(notices[0].find(" level=")), want_tail);
  EXPECT_EQ(notices[0].rfind("time=", 0), 0u);
}

// An interruption cancels the run while the daemon applies the layer.  The
// extraction snapshot must still be removed: the cancelled context cannot
// carry that call, so the removal goes out detached from it.
TEST_F(ApplyLayerTest, CancelledRunStillRemovesTheExtractionSnapshot) {
  const Context run = testing::DefaultNs().WithCancel();
  fake_.Script(testing::kSnapshotsPrepare, {Prepared()});
  // A handler instead of a scripted answer, since the cancellation must come while Apply is under
  // way: Prepare has succeeded by then, so there is a snapshot to remove.
  fake_.Handle(testing::kDiffApply, [&](const testing::FakeRequest&) {
    run.Cancel();
    return FakeAnswer::Status(grpc::StatusCode::CANCELLED, "context canceled");
  });
  fake_.Script(testing::kSnapshotsRemove, {Empty()});

  // Run() passes a plain DefaultNs context, so the call is made directly here to hand over the
  // cancellable one.
  Snapshotter sn(*client_, "overlayfs");
  DiffService differ(*client_);
  auto applied = ApplyLayerWithOpts(run, layer_, {kParentDiff}, sn, differ);
  ASSERT_FALSE(applied);
  // A successful removal does not hide the cause: ApplyLayer returns the status of the failed
  // apply.
  EXPECT_TRUE(applied.error().Is(ErrCanceled)) << applied.error().text();
  const std::string key =
      fake_.requests(testing::kSnapshotsPrepare).at(0).As<snap::PrepareSnapshotRequest>().key();
  auto removes = fake_.requests(testing::kSnapshotsRemove);
  // The context is already cancelled when the clean-up begins, so the first Remove is skipped and
  // only the detached one is sent.
  ASSERT_EQ(removes.size(), 1u);
  EXPECT_EQ(removes[0].As<snap::RemoveSnapshotRequest>().key(), key);
  // Detached from the cancellation, so bounded by the clean-up budget.
  EXPECT_TRUE(removes[0].has_deadline);
  // Only the notice of the failed apply; no failed removal.
  auto notices = Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("msg=\"apply failure, attempting cleanup\""), std::string::npos);
}

// Commit finds the chain ID taken. ApplyLayer removes its own extraction snapshot without a notice
// and passes the error up, and ApplyLayerWithOpts turns it into false.
TEST_F(ApplyLayerTest, CommitAlreadyExistsMeansAnotherUnpackerWon) {
  fake_.Script(testing::kSnapshotsPrepare, {Prepared()});
  fake_.Script(testing::kDiffApply, {Applied(kDiff)});
  fake_.Script(testing::kSnapshotsCommit, {FakeAnswer::Status(grpc::StatusCode::ALREADY_EXISTS,
                                                              "snapshot c: already exists")});
  fake_.Script(testing::kSnapshotsRemove, {Empty()});

  auto applied = Run();
  ASSERT_OK(applied);
  EXPECT_FALSE(*applied) << "a layer committed by someone else is present, not applied";
  EXPECT_EQ(fake_.requests(testing::kSnapshotsRemove).size(), 1u);
  EXPECT_TRUE(Notices().empty());
}

// Lets Stat, Prepare, Apply and Commit fail in turn. The error must keep its kind under the added
// prefix, and a removal is expected only where Prepare had succeeded.
TEST_F(ApplyLayerTest, FailuresCarryTheirStepAndKind) {
  struct Case {
    const char* name;
    std::function<void(FakeDaemon&)> script;
    Error kind;
    std::string prefix;
    bool removes;
  } cases[] = {
      {"stat refused",
       [](FakeDaemon& f) {
         // Drops the not-found answer the loop has just scripted, so that this run gets the
         // refusal instead.
         f.Clear();
         f.Script(testing::kSnapshotsStat,
                  {FakeAnswer::Status(grpc::StatusCode::UNAVAILABLE, "going away")});
       },
       ErrUnavailable, "failed to stat snapshot ", false},
      {"prepare on a missing parent",
       [](FakeDaemon& f) {
         f.Script(testing::kSnapshotsPrepare,
                  {FakeAnswer::Status(grpc::StatusCode::NOT_FOUND, "parent: not found")});
       },
       ErrNotFound, "failed to prepare extraction snapshot \"extract-", false},
      {"apply refused",
       [](FakeDaemon& f) {
         f.Script(testing::kSnapshotsPrepare, {Prepared()});
         f.Script(testing::kDiffApply,
                  {FakeAnswer::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad blob")});
         f.Script(testing::kSnapshotsRemove, {Empty()});
       },
       ErrInvalidArgument, std::string("failed to extract layer ") + kDiff + ": bad blob", true},
      {"commit refused",
       [](FakeDaemon& f) {
         f.Script(testing::kSnapshotsPrepare, {Prepared()});
         f.Script(testing::kDiffApply, {Applied(kDiff)});
         f.Script(testing::kSnapshotsCommit,
                  {FakeAnswer::Status(grpc::StatusCode::FAILED_PRECONDITION, "busy")});
         f.Script(testing::kSnapshotsRemove, {Empty()});
       },
       ErrFailedPrecondition, "failed to commit snapshot extract-", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Also forgets the requests of the case before; otherwise the removal of "apply refused" would
    // be counted again under "commit refused".
    fake_.Clear();
    fake_.Script(testing::kSnapshotsStat,
                 {FakeAnswer::Status(grpc::StatusCode::NOT_FOUND, "snapshot x: not found")});
    c.script(fake_);
    auto applied = Run();
    ASSERT_FALSE(applied);
    EXPECT_TRUE(applied.error().Is(c.kind)) << applied.error().text();
    // Only the start is compared, because some messages go on with a random key.
    EXPECT_EQ(applied.error().text().rfind(c.prefix, 0), 0u) << applied.error().text();
    EXPECT_EQ(fake_.requests(testing::kSnapshotsRemove).size(), c.removes ? 1u : 0u);
  }
}

}  // namespace
}  // namespace ferrobake
