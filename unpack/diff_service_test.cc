// The diff client: real layer application by the private daemon, and exact
// request fields and odd answers through the fake daemon.

#include "unpack/diff_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/leases.h"
#include "diff.pb.h"
#include "import/byte_source.h"
#include "import/blob_io.h"
#include "import/content_store.h"
#include "import/digester.h"
#include "testing/daemon_fixture.h"
#include "testing/daemon_methods.h"
#include "testing/daemon_test_util.h"
#include "testing/fake_daemon.h"
#include "testing/sample_archives.h"
#include "testing/status_matchers.h"
#include "types.pb.h"
#include "unpack/snapshotter.h"

namespace ferrobake {
namespace {

using ::ferrobake::testing::DefaultNs;
using ::ferrobake::testing::FailsWith;
using ::ferrobake::testing::FakeAnswer;
using ::ferrobake::testing::FakeDaemonFixture;
using ::ferrobake::testing::Gzip;
using ::ferrobake::testing::PrivateDaemonLeaseFixture;
using ::ferrobake::testing::TarBuilder;
namespace pb = containerd::services::diff::v1;

constexpr char kLayerTar[] = "application/vnd.oci.image.layer.v1.tar";
constexpr char kLayerGzip[] = "application/vnd.oci.image.layer.v1.tar+gzip";

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, so a
// comparison with the expected text fails.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// --- against the real daemon ----------------------------------------------------

// Everything made here lives in a lease, so the daemon's collector cannot
// take a blob or snapshot between its making and its use.
class RealDiffTest : public PrivateDaemonLeaseFixture {
 protected:
  // Removes the newest snapshots first, because the daemon refuses to remove one that still has
  // children. Errors are dropped, as the list may also name a key whose Prepare failed.
  ~RealDiffTest() override {
    for (auto it = keys_.rbegin(); it != keys_.rend(); ++it) (void)sn_.Remove(ctx_, *it);
  }

  // Puts the blob into the content store, since Apply sends only a descriptor and the daemon reads
  // the bytes itself. Digest and size are taken from the blob as given, so for a gzip layer they
  // describe the compressed bytes.
  Descriptor Store(const std::string& media_type, const std::string& blob) {
    Descriptor desc{media_type, Sha256Of(blob), static_cast<int64_t>(blob.size())};
    ContentStore store(*client_);
    MemorySource source(blob);
    // The digest in the reference keeps the writes of different blobs apart.
    auto written = WriteBlob(ctx_, store, "diff-test-" + desc.digest, source, desc);
    EXPECT_OK(written);
    return desc;
  }

  std::vector<Mount> Prepare(const std::string& key, const std::string& parent) {
    // Recorded before the call, so the destructor also covers a snapshot the daemon made although
    // its answer failed.
    keys_.push_back(key);
    auto mounts = sn_.Prepare(ctx_, key, parent);
    EXPECT_OK(mounts);
    // EXPECT_OK has recorded a failure by now; the empty list merely lets the test run on.
    return mounts.value_or(std::vector<Mount>{});
  }

  // The initializer dereferences client_ while the fixture is being constructed, so the base class
  // has to connect in its constructor; SetUp would be too late.
  DiffService diff_{*client_};
  Snapshotter sn_{*client_, "overlayfs"};
  std::vector<std::string> keys_;
};

// Applies a plain tar and then a gzip one on top of its committed snapshot. The second layer adds
// a file and deletes etc/doomed of the first through a whiteout, so both additions and deletions
// are seen.
TEST_F(RealDiffTest, AppliesPlainAndGzipLayersOntoSnapshots) {
  const std::string tar1 = TarBuilder()
                               .Dir("etc")
                               .File("etc/hello.txt", "hello from layer one\n")
                               .File("etc/doomed", "x")
                               .Build();
  const std::string tar2 =
      TarBuilder().File("etc/second.txt", "two\n").Whiteout("etc/doomed").Build();
  const std::string gz2 = Gzip(tar2);

  struct {
    const char* what;
    Descriptor blob;
    std::string uncompressed;
  } layers[] = {
      {"plain", Store(kLayerTar, tar1), tar1},
      {"gzip", Store(kLayerGzip, gz2), tar2},
  };
  // Neither field is part of the request, so setting them must not disturb the call, and the
  // answer must come back without them.
  layers[0].blob.urls = {"https://example.com/ignored"};
  layers[0].blob.platform = Platform{"amd64", "linux", "", {}, ""};

  // Empty in the first round, which means no parent. After it, the name is apply-plain-committed,
  // and the gzip layer is prepared on top of that.
  std::string parent;
  std::vector<Mount> last;
  for (size_t i = 0; i < std::size(layers); ++i) {
    SCOPED_TRACE(layers[i].what);
    const std::string key = std::string("apply-") + layers[i].what;
    last = Prepare(key, parent);
    auto applied = diff_.Apply(ctx_, layers[i].blob, last);
    ASSERT_OK(applied);
    // The answer describes the uncompressed content: its digest is the diff ID.
    EXPECT_EQ(applied->digest, Sha256Of(layers[i].uncompressed));
    EXPECT_EQ(applied->size, static_cast<int64_t>(layers[i].uncompressed.size()));
    // Plain tar for the gzip layer too, because the answer describes the unpacked content.
    EXPECT_EQ(applied->media_type, kLayerTar);
    EXPECT_TRUE(applied->urls.empty());
    EXPECT_FALSE(applied->platform.has_value());
    const std::string name = key + "-committed";
    ASSERT_TRUE(sn_.Commit(ctx_, name, key));
    // Commit uses up the active key and leaves a snapshot under the new name, so the clean-up list
    // has to follow the change.
    keys_.back() = name;
    parent = name;
  }

  // The first layer went into a plain directory; the second into the upper
  // directory of an overlay over it, with the whiteout as a device node.
  auto first = sn_.Prepare(ctx_, "view-first", "apply-plain-committed");
  // This snapshot is a child of apply-plain-committed; at the end of the list it is removed before
  // its parent.
  keys_.push_back("view-first");
  ASSERT_TRUE(first.has_value());
  std::string lower;
  for (const std::string& o : (*first)[0].options) {
    // Cuts off the nine characters of "lowerdir=". With a single parent the option names one
    // directory, so the rest can be used as a path.
    if (o.starts_with("lowerdir=")) lower = o.substr(9);
  }
  ASSERT_FALSE(lower.empty());
  EXPECT_EQ(ReadFile(lower + "/etc/hello.txt"), "hello from layer one\n");

  std::string upper;
  // The mounts of the second round, handed out before its commit. Their upper directory holds that
  // layer's own changes, which can be read there without mounting the overlay.
  for (const std::string& o : last[0].options) {
    if (o.starts_with("upperdir=")) upper = o.substr(9);
  }
  ASSERT_FALSE(upper.empty());
  EXPECT_EQ(ReadFile(upper + "/etc/second.txt"), "two\n");
  struct stat st {};
  // The whiteout hides the file only in a mounted overlay; in the bare upper directory it is a
  // node of its own, and lstat reports on that node.
  ASSERT_EQ(lstat((upper + "/etc/doomed").c_str(), &st), 0) << "whiteout missing";
  EXPECT_TRUE(S_ISCHR(st.st_mode)) << "an overlay whiteout is a character device";
}

TEST_F(RealDiffTest, MissingBlobIsNotFound) {
  const std::vector<Mount> mounts = Prepare("apply-missing", "");
  // A well-formed descriptor, with 12 the true length of the text, so the only thing wrong is that
  // the blob was never stored.
  const Descriptor absent{kLayerTar, Sha256Of("no such blob"), 12};
  auto applied = diff_.Apply(ctx_, absent, mounts);
  ASSERT_FALSE(applied.has_value());
  EXPECT_TRUE(applied.error().Is(ErrNotFound)) << applied.error().text();
}

// --- against the fake daemon -------------------------------------------------------

class FakeDiffTest : public FakeDaemonFixture {
 protected:
  DiffService diff_{*client_};
};

// Makes two calls, one with mounts and no options, one with options and no mounts, and then
// compares the recorded requests field by field.
TEST_F(FakeDiffTest, SendsDescriptorMountsAndPayloadsOnly) {
  pb::ApplyResponse answer;
  answer.mutable_applied()->set_media_type(kLayerTar);
  answer.mutable_applied()->set_digest("sha256:applied");
  answer.mutable_applied()->set_size(99);
  (*answer.mutable_applied()->mutable_annotations())["k"] = "v";
  fake_.Script(testing::kDiffApply, {FakeAnswer::Reply(answer), FakeAnswer::Reply(answer)});

  Descriptor blob{kLayerGzip,   "sha256:blob",
                  42,           {"https://example.com/l"},
                  {{"a", "b"}}, Platform{"amd64", "linux", "", {}, ""}};
  const std::vector<Mount> mounts = {
      {"overlay", "overlay", "/target", {"lowerdir=/l", "upperdir=/u"}}, {"bind", "/src", "", {}}};
  auto applied = diff_.Apply(ctx_, blob, mounts);
  ASSERT_OK(applied);
  EXPECT_EQ(*applied,
            (Descriptor{kLayerTar, "sha256:applied", 99, {}, {{"k", "v"}}, std::nullopt}));

  Descriptor seen;
  auto with_payloads =
      diff_.Apply(ctx_, blob, {},
                  {diff::WithPayloads({{"p1", {"type/one", "\x01\x02"}}, {"p2", {"type/two", ""}}}),
                   [&](const Context&, const Descriptor& d, diff::ApplyConfig& c) -> Status {
                     seen = d;
                     // This option runs after WithPayloads, so it replaces p2 and leaves p1 alone:
                     // p2 goes out as type/replaced with the value z.
                     c.processor_payloads["p2"] = {"type/replaced", "z"};
                     return Ok();
                   }});
  ASSERT_OK(with_payloads);
  EXPECT_EQ(seen, blob) << "options see the descriptor being applied";

  auto reqs = fake_.requests(testing::kDiffApply);
  ASSERT_EQ(reqs.size(), 2u);
  auto first = reqs[0].As<pb::ApplyRequest>();
  ASSERT_TRUE(first.has_diff());
  EXPECT_EQ(first.diff().media_type(), kLayerGzip);
  EXPECT_EQ(first.diff().digest(), "sha256:blob");
  EXPECT_EQ(first.diff().size(), 42);
  ASSERT_EQ(first.diff().annotations().size(), 1u);
  EXPECT_EQ(first.diff().annotations().at("a"), "b");
  // Nothing beyond the four descriptor fields travels: the encoding of what
  // was received equals that of a descriptor built from those fields alone.
  containerd::types::Descriptor bare;
  bare.set_media_type(kLayerGzip);
  bare.set_digest("sha256:blob");
  bare.set_size(42);
  (*bare.mutable_annotations())["a"] = "b";
  // Comparing the encoded bytes also catches a field that no check above names. With a single
  // annotation, the order of map entries cannot make equal messages encode differently.
  EXPECT_EQ(first.diff().SerializeAsString(), bare.SerializeAsString());
  ASSERT_EQ(first.mounts_size(), 2);
  EXPECT_EQ(first.mounts(0).type(), "overlay");
  EXPECT_EQ(first.mounts(0).source(), "overlay");
  EXPECT_EQ(first.mounts(0).target(), "") << "the target never travels";
  ASSERT_EQ(first.mounts(0).options_size(), 2);
  EXPECT_EQ(first.mounts(0).options(1), "upperdir=/u");
  EXPECT_EQ(first.mounts(1).source(), "/src");
  EXPECT_TRUE(first.payloads().empty());
  // The namespace travels as call metadata and not in the message, so it is looked up on the
  // request record.
  EXPECT_EQ(reqs[0].Values("containerd-namespace"), std::vector<std::string>{"default"});

  auto second = reqs[1].As<pb::ApplyRequest>();
  EXPECT_EQ(second.mounts_size(), 0);
  ASSERT_EQ(second.payloads().size(), 2u);
  EXPECT_EQ(second.payloads().at("p1").type_url(), "type/one");
  // Bytes that are not printable text must arrive unchanged, since the value is an already
  // serialized message.
  EXPECT_EQ(second.payloads().at("p1").value(), "\x01\x02");
  EXPECT_EQ(second.payloads().at("p2").type_url(), "type/replaced");
  EXPECT_EQ(second.payloads().at("p2").value(), "z");
}

TEST_F(FakeDiffTest, RefusalsAndEmptyAnswers) {
  const Descriptor blob{kLayerTar, "sha256:x", 1};
  // The answers are used up in order, one for each of the three calls below. The last is a
  // successful call whose message lacks the applied descriptor, which the gRPC status alone would
  // not show.
  fake_.Script(
      testing::kDiffApply,
      {FakeAnswer::Status(grpc::StatusCode::NOT_FOUND, "content digest sha256:x: not found"),
       FakeAnswer::Status(grpc::StatusCode::UNAVAILABLE, "shutting down"),
       FakeAnswer::Reply(pb::ApplyResponse())});
  EXPECT_TRUE(
      FailsWith(diff_.Apply(ctx_, blob, {}), ErrNotFound, "content digest sha256:x: not found"));
  // The text gains ": unavailable" here, whereas the not-found message above comes back as the
  // daemon sent it.
  EXPECT_TRUE(FailsWith(diff_.Apply(ctx_, blob, {}), ErrUnavailable, "shutting down: unavailable"));
  EXPECT_TRUE(FailsWith(diff_.Apply(ctx_, blob, {}), ErrUnknown,
                        "diff service answered without the applied descriptor"));

  const Error refused("no payload for you");
  auto failed = diff_.Apply(ctx_, blob, {},
                            {[&](const Context&, const Descriptor&, diff::ApplyConfig&) -> Status {
                              // The option's own error must come back equal to the one it
                              // returned, with no prefix added by Apply.
                              return Fail(refused);
                            }});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), refused);
  // No method is named, so requests of every kind count; the three are the scripted calls above.
  EXPECT_EQ(fake_.requests().size(), 3u) << "a failed option sends nothing";
}

}  // namespace
}  // namespace ferrobake
