// Container creation against the private daemon, with the sample image
// imported and unpacked, and against the fake daemon for the exact requests
// a creation sends.

#include "container/new_container.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "container/container_store.h"
#include "container/image_config_opts.h"
#include "containers.grpc.pb.h"
#include "content.grpc.pb.h"
#include "daemon/leases.h"
#include "import/image_import.h"
#include "leases.grpc.pb.h"
#include "namespaces.grpc.pb.h"
#include "snapshots.grpc.pb.h"
#include "testing/daemon_methods.h"
#include "testing/daemon_test_util.h"
#include "testing/fake_daemon.h"
#include "testing/mount_test_support.h"
#include "testing/sample_archives.h"
#include "testing/status_matchers.h"
#include "testing/tool_runner.h"
#include "unpack/chain_id.h"
#include "unpack/image.h"
#include "unpack/snapshotter.h"

namespace ferrobake {
namespace {

using ::ferrobake::testing::ConnectOrDie;
using ::ferrobake::testing::ConnectPrivate;
using ::ferrobake::testing::DefaultNs;
using ::ferrobake::testing::FailsWith;
using ::ferrobake::testing::FakeAnswer;
using ::ferrobake::testing::FakeDaemon;
using ::ferrobake::testing::FakeRequest;
using ::ferrobake::testing::ImageArchive;
using ::ferrobake::testing::LeaseIDs;
using ::ferrobake::testing::SampleFacts;
using ::ferrobake::testing::TarBuilder;

constexpr char kSpecTypeURL[] = "types.containerd.io/opencontainers/runtime-spec/1/Spec";
// Expected in both timestamps of a create request, with nanos 0, whatever times the record itself
// holds.
constexpr int64_t kZeroTimeSeconds = -62135596800;

// The creation options the tool passes, for key and image.
std::vector<NewContainerOpts> ToolOptions(const Client& client, const StoredImage& image,
                                          const std::string& key) {
  // The snapshot comes first, so a taken key ends the creation before any spec is generated. The
  // returned options refer to image, which must outlive the creation that runs them.
  return {WithNewSnapshot(key, image),
          WithNewSpec({WithImageConfigArgs(ImageConfigSourceFor(client, image.Record()), {})})};
}

// A spec option that counts its calls and answers with result.
SpecOpts CountingOpt(int* calls, Status result = Ok()) {
  // The option keeps the bare pointer, so the counter must outlive the creation. A failing result
  // is handed back on each call, which lets a test place a failure at a chosen position among the
  // spec options.
  return
      [calls, result](const Context&, const Client&, const ContainerRecord&, oci::Spec&) -> Status {
        ++*calls;
        return result;
      };
}

// --- against the private daemon ---------------------------------------------------

class NewContainerTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests share one daemon, one client and one unpacked image. A
  // fatal assertion returns early and leaves image_ null, which is why the tests that use it check
  // it first.
  static void SetUpTestSuite() {
    client_ = ConnectPrivate().release();
    const auto& archives = ::ferrobake::testing::SharedSampleArchives();
    int fd = open(archives.oci_archive.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << archives.oci_archive;
    auto records = Import(DefaultNs(), *client_, fd);
    // Closed before the result is checked, so that a failed import does not leave the descriptor
    // open.
    close(fd);
    ASSERT_OK(records);
    ASSERT_EQ(records->size(), 1u);
    auto image = GetImage(DefaultNs(), *client_, (*records)[0].name);
    ASSERT_OK(image);
    // The layers must be unpacked on the same snapshotter the creations resolve to, because
    // Prepare needs the image's chain ID to exist there as a parent.
    Status unpacked = image->Unpack(DefaultNs(), "overlayfs");
    ASSERT_OK(unpacked);
    image_ = new StoredImage(std::move(*image));
  }

  // Set by SetUpTestSuite and kept until the process ends. Containers and options made by the
  // tests borrow both objects.
  static const Client* client_;
  static const StoredImage* image_;
};
const Client* NewContainerTest::client_ = nullptr;
const StoredImage* NewContainerTest::image_ = nullptr;

TEST_F(NewContainerTest, StoresTheRecordAndReadsTheSpecBack) {
  ASSERT_NE(image_, nullptr);
  // The id doubles as snapshot key. The daemon is shared and the snapshots stay in it, so each
  // test picks names no other test uses.
  const std::string id = "nc-stored";
  // The minute of slack lets the daemon's clock lag a little behind this one without failing the
  // check on created_at.
  auto before = std::chrono::system_clock::now() - std::chrono::minutes(1);
  auto container = NewContainer(DefaultNs(), *client_, id, ToolOptions(*client_, *image_, id));
  ASSERT_OK(container);
  EXPECT_EQ(container->ID(), id);
  EXPECT_TRUE(LeaseIDs().empty()) << "the creation lease must be deleted";

  // What the daemon answered and what it reads back are the same record.
  auto stored = ContainerStore(*client_).Get(DefaultNs(), id);
  ASSERT_OK(stored);
  // The cast gives both pointers one type, which the braced list needs: Record() is const while
  // *stored is not.
  for (const ContainerRecord* r :
       {&container->Record(), static_cast<const ContainerRecord*>(&*stored)}) {
    EXPECT_EQ(r->id, id);
    EXPECT_TRUE(r->labels.empty());
    EXPECT_EQ(r->image, SampleFacts::kOciImageName);
    EXPECT_EQ(r->runtime.name, "io.containerd.runc.v2");
    EXPECT_FALSE(r->runtime.options.has_value());
    // Neither the test nor the client's options named a snapshotter, so this value comes from the
    // resolution in WithNewSnapshot, which writes it back into the record.
    EXPECT_EQ(r->snapshotter, "overlayfs");
    EXPECT_EQ(r->snapshot_key, id);
    // Fatal, since the next line and the comparison after the loop dereference the spec.
    ASSERT_TRUE(r->spec.has_value());
    EXPECT_EQ(r->spec->type_url(), kSpecTypeURL);
    EXPECT_TRUE(r->extensions.empty());
    // The daemon stamps both times itself.
    ASSERT_TRUE(r->created_at.has_value());
    EXPECT_GT(*r->created_at, before);
    ASSERT_TRUE(r->updated_at.has_value());
  }
  // Compares bytes, not parsed specs: the daemon must hand back the same text on Create and on
  // Get.
  EXPECT_EQ(stored->spec->value(), container->Record().spec->value());

  // The writable snapshot sits on the image's whole layer chain.
  auto diff_ids = image_->RootFS(DefaultNs());
  ASSERT_OK(diff_ids);
  auto info = Snapshotter(*client_, "overlayfs").Stat(DefaultNs(), id);
  ASSERT_OK(info);
  // Active means writable, as Prepare makes it; a committed layer could not serve as the
  // container's root.
  EXPECT_EQ(info->kind, snapshots::Kind::kActive);
  EXPECT_EQ(info->parent, ChainID(*diff_ids));

  // Spec() reads back exactly the spec generated for this record, which is
  // stored as its compact JSON.
  auto spec = container->Spec(DefaultNs());
  ASSERT_OK(spec);
  // Generates again from the returned record, which by now also carries a spec and times that the
  // option did not see. Equality therefore also shows that these fields do not influence the
  // result.
  auto generated =
      GenerateSpec(DefaultNs(), *client_, container->Record(),
                   {WithImageConfigArgs(ImageConfigSourceFor(*client_, image_->Record()), {})});
  ASSERT_OK(generated);
  EXPECT_EQ(*spec, *generated);
  auto compact = oci::MarshalSpec(*generated);
  ASSERT_TRUE(compact);
  EXPECT_EQ(stored->spec->value(), *compact);
  // The sample image's configured user reaches the process, so the image configuration option did
  // run and was not merely accepted.
  EXPECT_EQ(spec->process->user.uid, SampleFacts::kUid);
  // The path is the namespace followed by the container id, here "/default/nc-stored".
  EXPECT_EQ(spec->linux->cgroups_path, "/default/" + id);
}

TEST_F(NewContainerTest, FailingSpecOptionStoresNothingAndEndsTheLease) {
  ASSERT_NE(image_, nullptr);
  const std::string id = "nc-failing-spec";
  // Two counters tell apart the option that fails and the one placed after it within the same
  // WithNewSpec list.
  int failing = 0, later = 0;
  auto container = NewContainer(
      DefaultNs(), *client_, id,
      {WithNewSnapshot(id, *image_),
       WithNewSpec({CountingOpt(&failing, Fail(Error::OfKind(ErrInvalidArgument, "bad option"))),
                    CountingOpt(&later)})});
  // The option's own error must come through GenerateSpec, the creation option and the lease
  // wrapper with its kind and text intact.
  EXPECT_TRUE(FailsWith(container, ErrInvalidArgument, "bad option"));
  EXPECT_EQ(failing, 1);
  EXPECT_EQ(later, 0) << "options after a failure must not run";
  // The snapshot was already prepared when the spec failed, yet no record may exist, because
  // Create comes only after all options have succeeded.
  EXPECT_TRUE(FailsWith(ContainerStore(*client_).Get(DefaultNs(), id), ErrNotFound,
                        "container \"" + id + "\" in namespace \"default\": not found"));
  EXPECT_TRUE(LeaseIDs().empty()) << "the creation lease must be deleted";
}

// 1.5 million environment entries make a spec over the connection's 16 MiB
// message limit.  The failure says what was too large and what the limit is,
// instead of the connection's bare "Sent message larger than max".
TEST_F(NewContainerTest, SpecOverTheMessageLimitIsNamedAndNotSent) {
  ASSERT_NE(image_, nullptr);
  const std::string id = "nc-huge-spec";
  // Run by GenerateSpec like any other spec option, so the oversized spec takes the normal path
  // through packing and into the size check.
  SpecOpts huge_env = [](const Context&, const Client&, const ContainerRecord&,
                         oci::Spec& spec) -> Status {
    if (!spec.process) spec.process.emplace();
    // In compact JSON an entry costs its text, two quotes and a comma: "V100000=x" takes 9 + 3 =
    // 12 bytes. Entries 100000 to 999999 come to 10.8 million bytes and the 500000 after them to
    // 6.5 million at 13 each, which already exceeds 16777216.
    for (int i = 0; i < 1500000; ++i) spec.process->env.push_back("V" + std::to_string(i) + "=x");
    return Ok();
  };
  auto container = NewContainer(DefaultNs(), *client_, id,
                                {WithNewSnapshot(id, *image_), WithNewSpec({huge_env})});
  ASSERT_FALSE(container);
  const std::string text = container.error().text();
  // rfind with position 0 matches only at the start, so this is a prefix test. The two byte counts
  // are left out of the checks because they depend on the rest of the default spec.
  EXPECT_EQ(text.rfind("container \"" + id + "\": create request of at least ", 0), 0u) << text;
  EXPECT_NE(text.find(" bytes (container spec "), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(" bytes) is larger than the 16777216-byte message limit")) << text;
  // The size check runs after the options but before Create, so the daemon must not know the id.
  EXPECT_TRUE(ContainerStore(*client_).Get(DefaultNs(), id).error().Is(ErrNotFound));
  EXPECT_TRUE(LeaseIDs().empty()) << "the creation lease must be deleted";
}

TEST_F(NewContainerTest, TakenSnapshotKeyFailsBeforeAnySpecIsBuilt) {
  ASSERT_NE(image_, nullptr);
  const std::string key = "nc-taken";
  auto first = NewContainer(DefaultNs(), *client_, key, ToolOptions(*client_, *image_, key));
  ASSERT_OK(first);

  int built = 0;
  // The container id is new and only the snapshot key is taken, so the failure can come from
  // Prepare alone and not from Create.
  auto second = NewContainer(DefaultNs(), *client_, "nc-taken-again",
                             {WithNewSnapshot(key, *image_), WithNewSpec({CountingOpt(&built)})});
  EXPECT_TRUE(FailsWith(second, ErrAlreadyExists, "snapshot \"" + key + "\": already exists"));
  // NewContainer stops at the first failing option, so the spec option is never entered.
  EXPECT_EQ(built, 0);
  EXPECT_TRUE(ContainerStore(*client_).Get(DefaultNs(), "nc-taken-again").error().Is(ErrNotFound));
  EXPECT_TRUE(LeaseIDs().empty());
}

TEST_F(NewContainerTest, TakenContainerIDFailsAtCreate) {
  ASSERT_NE(image_, nullptr);
  // The two creations use different snapshot keys. With one key the second would already fail in
  // Prepare and never reach the clash of ids at Create.
  auto first = NewContainer(DefaultNs(), *client_, "nc-id",
                            {WithNewSnapshot("nc-id-1", *image_), WithNewSpec({})});
  ASSERT_OK(first);
  auto second = NewContainer(DefaultNs(), *client_, "nc-id",
                             {WithNewSnapshot("nc-id-2", *image_), WithNewSpec({})});
  ASSERT_FALSE(second);
  // Only the kind is checked, with the text printed on failure, since the wording is the daemon's
  // own.
  EXPECT_TRUE(second.error().Is(ErrAlreadyExists)) << second.error().text();
  EXPECT_TRUE(LeaseIDs().empty());
}

// An image without layers has nothing to stack on: its container's snapshot
// is prepared without a parent.
TEST_F(NewContainerTest, ImageWithoutLayersPreparesWithoutParent) {
  // Left without any AddLayer call, so its configuration lists no diff IDs.
  ImageArchive empty;
  const std::string archive = ::ferrobake::testing::MakeTempDir("nc-empty") + "/empty.tar";
  ::ferrobake::testing::WriteFileOrDie(archive, empty.Oci("empty:1"));
  int fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto records = Import(DefaultNs(), *client_, fd);
  close(fd);
  ASSERT_OK(records);
  auto image = GetImage(DefaultNs(), *client_, "empty:1");
  ASSERT_OK(image);
  // Unpacking must succeed even though there is no layer to apply.
  ASSERT_TRUE(image->Unpack(DefaultNs(), "overlayfs"));

  auto container =
      NewContainer(DefaultNs(), *client_, "nc-empty", ToolOptions(*client_, *image, "nc-empty"));
  ASSERT_OK(container);
  auto info = Snapshotter(*client_, "overlayfs").Stat(DefaultNs(), "nc-empty");
  ASSERT_OK(info);
  // An empty diff ID list gives an empty chain ID, which Prepare receives as the parent.
  EXPECT_EQ(info->parent, "");
  // No passwd or group file: root with no supplementary groups.
  auto spec = container->Spec(DefaultNs());
  ASSERT_OK(spec);
  EXPECT_EQ(spec->process->user, oci::User{});
}

// The daemon keeps the spec as opaque bytes; reading it back parses them.
TEST_F(NewContainerTest, SpecThatIsNotJSONFailsToReadBack) {
  // The first value fails at its first word. The second is valid up to its end and lacks only the
  // closing brace, so it fails only if the reader insists on a complete document.
  struct Case {
    const char* id;
    std::string value;
  } cases[] = {{"nc-not-json", "not json"}, {"nc-truncated", R"({"ociVersion":"1.0.2")"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Stored through ContainerStore directly, because WithNewSpec always packs a well-formed spec.
    // No snapshot or lease is involved.
    ContainerRecord record;
    record.id = c.id;
    record.runtime.name = "io.containerd.runc.v2";
    google::protobuf::Any any;
    any.set_type_url(kSpecTypeURL);
    any.set_value(c.value);
    record.spec = any;
    auto stored = ContainerStore(*client_).Create(DefaultNs(), record);
    ASSERT_OK(stored);
    // The daemon accepts the bytes and returns them unchanged, so the failure below belongs to the
    // reading side.
    EXPECT_EQ(stored->spec->value(), c.value);
    // Spec() fetches the record again by id, so what is parsed is the daemon's copy and not the
    // one passed in here.
    auto spec = Container(*client_, *stored).Spec(DefaultNs());
    ASSERT_FALSE(spec);
    EXPECT_FALSE(spec.error().text().empty());
  }
}

// --- against the fake daemon: the exact requests ---------------------------------

// A fake daemon that holds an image's blobs and answers a creation's calls.
class FakeCreationTest : public ::testing::Test {
 protected:
  // Connecting sends requests too, so the answers must be in place before it. Clear then drops
  // both the recorded requests and the answers, and the second AddAnswers restores the latter, so
  // a test sees only its own requests.
  void SetUp() override {
    AddAnswers();
    client_ = ConnectOrDie(fake_.socket());
    fake_.Clear();  // forget what connecting asked, and the answers
    AddAnswers();
  }

  // Called again after every Clear. The content handlers read blobs_ when a request arrives, so
  // images added later are served without registering the answers again.
  void AddAnswers() {
    // The id given here is what later calls must carry in their lease header and what the deletion
    // must name.
    fake_.Script(testing::kLeasesCreate, {Reply([] {
                   containerd::services::leases::v1::CreateResponse r;
                   r.mutable_lease()->set_id("lease-1");
                   return r;
                 }())});
    fake_.Handle(testing::kLeasesDelete,
                 [](const FakeRequest&) { return FakeAnswer::Reply(google::protobuf::Empty()); });
    fake_.Handle(testing::kContentInfo, [this](const FakeRequest& r) {
      auto req = r.As<containerd::services::content::v1::InfoRequest>();
      auto it = blobs_.find(req.digest());
      // An unknown digest is answered as an error status, whereas the read handler below expects
      // digests that exist and would throw from at().
      if (it == blobs_.end()) return FakeAnswer::Status(grpc::StatusCode::NOT_FOUND, "not found");
      containerd::services::content::v1::InfoResponse resp;
      resp.mutable_info()->set_digest(req.digest());
      resp.mutable_info()->set_size(static_cast<int64_t>(it->second.size()));
      return FakeAnswer::Reply(resp);
    });
    fake_.Handle(testing::kContentRead, [this](const FakeRequest& r) {
      auto req = r.As<containerd::services::content::v1::ReadContentRequest>();
      const std::string& blob = blobs_.at(req.digest());
      containerd::services::content::v1::ReadContentResponse resp;
      resp.set_offset(req.offset());
      // A size of 0 asks for everything from the offset on: for a 10-byte blob, offset 4 with size
      // 0 returns 6 bytes and with size 3 returns 3. The whole range goes out as a single stream
      // message.
      resp.set_data(blob.substr(req.offset(), req.size() > 0 ? req.size() : std::string::npos));
      return FakeAnswer::Stream({&resp});
    });
    // The namespace carries no labels, so the snapshotter resolves to the built-in "overlayfs".
    fake_.Handle(testing::kNamespacesGet, [](const FakeRequest&) {
      containerd::services::namespaces::v1::GetNamespaceResponse resp;
      resp.mutable_namespace_()->set_name("default");
      return FakeAnswer::Reply(resp);
    });
    fake_.Handle(testing::kSnapshotsPrepare, [](const FakeRequest&) {
      return FakeAnswer::Reply(containerd::services::snapshots::v1::PrepareSnapshotResponse());
    });
    // Echoes the container it was sent, as NewContainer builds its result from the answer and not
    // from its own record.
    fake_.Handle(testing::kContainersCreate, [](const FakeRequest& r) {
      auto req = r.As<containerd::services::containers::v1::CreateContainerRequest>();
      containerd::services::containers::v1::CreateContainerResponse resp;
      *resp.mutable_container() = req.container();
      return FakeAnswer::Reply(resp);
    });
  }

  template <class Msg>
  static FakeAnswer Reply(const Msg& m) {
    return FakeAnswer::Reply(m);
  }

  // An image record over blobs the fake serves: an OCI manifest and its
  // configuration with layers diff IDs.
  ImageRecord AddImage(const ImageArchive& image) {
    // Blobs are stored under the digest of their bytes, and the record's target names the manifest
    // by that digest and its exact size. Reading the image thus goes from the record to the
    // manifest and from there to the configuration. No layer blobs are stored.
    std::string config = image.ConfigBytes();
    std::string manifest = image.OciManifest();
    blobs_[::ferrobake::testing::Sha256Digest(config)] = config;
    blobs_[::ferrobake::testing::Sha256Digest(manifest)] = manifest;
    ImageRecord record;
    record.name = "fake:1";
    record.target.media_type = "application/vnd.oci.image.manifest.v1+json";
    record.target.digest = ::ferrobake::testing::Sha256Digest(manifest);
    record.target.size = static_cast<int64_t>(manifest.size());
    return record;
  }

  // Methods in the order the fake recorded them, for checks on the sequence of a creation.
  std::vector<std::string> Methods() const {
    std::vector<std::string> methods;
    for (const auto& r : fake_.requests()) methods.push_back(r.method);
    return methods;
  }

  FakeDaemon fake_;
  std::map<std::string, std::string> blobs_;
  // Declared after the fake, so it is destroyed first, while the daemon it is connected to still
  // exists.
  std::unique_ptr<Client> client_;
};

// A creation sends, in order: the lease, the image's documents, the
// namespace's labels (the record names no snapshotter yet), Prepare, Create,
// and the lease's deletion; every call but the first and the namespace
// lookup carries the lease.
TEST_F(FakeCreationTest, SendsTheRequestsInOrderWithTheRecordAsCreated) {
  struct Case {
    const char* name;
    int layers;
  } cases[] = {{"TwoLayers", 2}, {"NoLayers", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case with an empty request list, so that the positions and the at(0) lookups
    // below refer to this case alone. blobs_ is kept, which does no harm as its keys are digests.
    fake_.Clear();
    AddAnswers();
    ImageArchive archive;
    for (int i = 0; i < c.layers; ++i) {
      // Each layer holds a differently named file, f0 and f1, so the two archives differ and their
      // order matters to the chain ID.
      archive.AddLayer(TarBuilder().File("f" + std::to_string(i), "x").Build());
    }
    // A named local and not a temporary, because WithNewSnapshot keeps a reference that is used
    // inside NewContainer.
    StoredImage image(*client_, AddImage(archive));
    int spec_calls = 0;
    auto container =
        NewContainer(DefaultNs(), *client_, "web",
                     {WithNewSnapshot("web", image), WithNewSpec({CountingOpt(&spec_calls)})});
    ASSERT_OK(container);
    EXPECT_EQ(spec_calls, 1);

    std::vector<std::string> methods = Methods();
    // Fatal, because the lookups below count back from the end as far as size() - 4, which would
    // wrap around on a shorter list. Five is the sequence without any content reads.
    ASSERT_GE(methods.size(), 5u);
    EXPECT_EQ(methods.front(), testing::kLeasesCreate);
    EXPECT_EQ(methods[methods.size() - 3], testing::kSnapshotsPrepare);
    EXPECT_EQ(methods[methods.size() - 2], testing::kContainersCreate);
    EXPECT_EQ(methods.back(), testing::kLeasesDelete);
    // Between the lease and Prepare: content reads, then one namespace lookup.
    EXPECT_EQ(methods[methods.size() - 4], testing::kNamespacesGet);
    // With 9 requests, indexes 1 to 4 must be content calls, as 5 to 8 are the lookup, Prepare,
    // Create and the deletion. Adding 4 to i avoids an unsigned subtraction.
    for (size_t i = 1; i + 4 < methods.size(); ++i) {
      EXPECT_TRUE(methods[i] == testing::kContentInfo || methods[i] == testing::kContentRead)
          << methods[i];
    }
    for (const auto& r : fake_.requests()) {
      // The lease creation is the one request skipped, since the lease id is known only from its
      // answer. The namespace lookup goes through the checks like the rest.
      if (r.method == testing::kLeasesCreate) continue;
      // Comparing with a one-element list requires the header exactly once, so a duplicated lease
      // would fail as well as a missing one.
      EXPECT_EQ(r.Values("containerd-lease"), std::vector<std::string>{"lease-1"}) << r.method;
      EXPECT_EQ(r.Values("containerd-namespace"), std::vector<std::string>{"default"}) << r.method;
    }

    auto prepare = fake_.requests(testing::kSnapshotsPrepare)
                       .at(0)
                       .As<containerd::services::snapshots::v1::PrepareSnapshotRequest>();
    EXPECT_EQ(prepare.snapshotter(), "overlayfs");
    EXPECT_EQ(prepare.key(), "web");
    // The expected parent is computed from the archive's own diff IDs, independently of what the
    // client read through RootFS.
    EXPECT_EQ(prepare.parent(), ChainID(archive.DiffIDs()));
    EXPECT_TRUE(prepare.labels().empty());
    // States the value outright for the case without layers, since the comparison above would also
    // hold if ChainID gave the same wrong answer on both sides.
    if (c.layers == 0) {
      EXPECT_EQ(prepare.parent(), "");
    }

    auto create = fake_.requests(testing::kContainersCreate)
                      .at(0)
                      .As<containerd::services::containers::v1::CreateContainerRequest>();
    const auto& sent = create.container();
    EXPECT_EQ(sent.id(), "web");
    EXPECT_TRUE(sent.labels().empty());
    EXPECT_EQ(sent.image(), "fake:1");
    ASSERT_TRUE(sent.has_runtime());
    EXPECT_EQ(sent.runtime().name(), "io.containerd.runc.v2");
    EXPECT_FALSE(sent.runtime().has_options());
    EXPECT_EQ(sent.snapshotter(), "overlayfs");
    EXPECT_EQ(sent.snapshot_key(), "web");
    EXPECT_EQ(sent.spec().type_url(), kSpecTypeURL);
    for (const auto* t : {&sent.created_at(), &sent.updated_at()}) {
      EXPECT_EQ(t->seconds(), kZeroTimeSeconds);
      EXPECT_EQ(t->nanos(), 0);
    }
    EXPECT_TRUE(sent.has_created_at());
    EXPECT_TRUE(sent.has_updated_at());
    EXPECT_TRUE(sent.extensions().empty());

    auto deleted = fake_.requests(testing::kLeasesDelete)
                       .at(0)
                       .As<containerd::services::leases::v1::DeleteRequest>();
    EXPECT_EQ(deleted.id(), "lease-1");
  }
}

// Times on the record never travel: a new record is always sent with the
// zero time, and a refused Create still deletes the lease.
TEST_F(FakeCreationTest, RecordTimesAreNotSentAndRefusalEndsTheLease) {
  // Set after SetUp has registered the echoing handler for the same method; the test relies on
  // this refusal being the answer given.
  fake_.Script(
      testing::kContainersCreate,
      {FakeAnswer::Status(grpc::StatusCode::ALREADY_EXISTS, "container \"web\": already exists")});
  // Takes the place of WithNewSnapshot: it fills in the snapshot fields by hand, so there are no
  // content reads, no namespace lookup and no Prepare. It also sets both times, to show that they
  // are dropped on the way out.
  NewContainerOpts stamped = [](const Context&, const Client&, ContainerRecord& r) {
    r.created_at = r.updated_at = std::chrono::system_clock::now();
    r.snapshotter = "overlayfs";
    r.snapshot_key = "web";
    return Ok();
  };
  auto container = NewContainer(DefaultNs(), *client_, "web", {stamped, WithNewSpec({})});
  EXPECT_TRUE(FailsWith(container, ErrAlreadyExists, "container \"web\": already exists"));
  // The exact list shows that the refused Create is not repeated and that the lease is deleted
  // after it.
  EXPECT_EQ(Methods(), (std::vector<std::string>{testing::kLeasesCreate, testing::kContainersCreate,
                                                 testing::kLeasesDelete}));
  auto create = fake_.requests(testing::kContainersCreate)
                    .at(0)
                    .As<containerd::services::containers::v1::CreateContainerRequest>();
  // The request still has the zero time although the record held the current time when it was
  // passed to Create.
  EXPECT_EQ(create.container().created_at().seconds(), kZeroTimeSeconds);
  EXPECT_EQ(create.container().updated_at().seconds(), kZeroTimeSeconds);
  // The default spec, compact, with this id's cgroups path.
  auto spec = oci::UnmarshalSpec(create.container().spec().value());
  ASSERT_OK(spec);
  EXPECT_EQ(spec->linux->cgroups_path, "/default/web");
  // Compact JSON escapes line breaks inside strings, so a raw newline could only come from
  // indentation.
  EXPECT_EQ(create.container().spec().value().find('\n'), std::string::npos);
}

}  // namespace
}  // namespace ferrobake

// The variable exists only so that its initializer registers the environment before the tests run.
// GoogleTest takes ownership of the object, sets it up ahead of the first test suite and tears it
// down after the last, so it must not be deleted here.
static auto* const kPrivateMounts =
    ::testing::AddGlobalTestEnvironment(new ::ferrobake::testing::PrivateMountNamespace);
