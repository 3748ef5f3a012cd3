// The container store client: the record's wire form, and Create and Get
// against the private daemon.

#include "container/container_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "containers.pb.h"
#include "testing/daemon_test_util.h"
#include "testing/private_daemon.h"
#include "testing/status_matchers.h"

namespace ferrobake {
namespace {

using ::ferrobake::testing::ConnectPrivate;
using ::ferrobake::testing::DefaultNs;
using ::ferrobake::testing::FailsWith;
namespace pb = containerd::services::containers::v1;

// Seconds from the Unix epoch back to 0001-01-01T00:00:00Z: 719162 days of 86400 seconds, negative
// because it lies before 1970.
constexpr int64_t kZeroTimeSeconds = -62135596800;

// Sets the two fields directly instead of using PackFrom, since the values in these tests are
// plain text or JSON and not serialized messages.
google::protobuf::Any AnyOf(const std::string& url, const std::string& value) {
  google::protobuf::Any any;
  any.set_type_url(url);
  any.set_value(value);
  return any;
}

// Every field set, times included.
ContainerRecord FullRecord(const std::string& id) {
  ContainerRecord r;
  r.id = id;
  r.labels = {{"a", "1"}, {"b", "2"}};
  r.image = "docker.io/library/busybox:latest";
  r.runtime.name = "io.containerd.runc.v2";
  r.runtime.options = AnyOf("example.org/options", "opts");
  r.spec =
      AnyOf("types.containerd.io/opencontainers/runtime-spec/1/Spec", R"({"ociVersion":"1.0.2"})");
  r.snapshotter = "overlayfs";
  r.snapshot_key = id;
  // Real times, so that the wire test can tell a record whose times were dropped from one that
  // never had them.
  r.created_at = r.updated_at = std::chrono::system_clock::now();
  r.extensions = {{"ext", AnyOf("example.org/ext", "e")}};
  return r;
}

// Runs the same checks on a record with every field set and on one with only an id. The bare one
// shows that absent parts stay absent in both directions.
TEST(ContainerWireTest, RecordToMessage) {
  struct Case {
    const char* name;
    ContainerRecord record;
  } cases[] = {{"Full", FullRecord("web")}, {"Bare", ContainerRecord{.id = "web"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::Container m;
    ContainerToProto(c.record, &m);
    EXPECT_EQ(m.id(), c.record.id);
    EXPECT_EQ(m.labels().size(), c.record.labels.size());
    EXPECT_EQ(m.image(), c.record.image);
    // The runtime always travels, even with an empty name.
    ASSERT_TRUE(m.has_runtime());
    EXPECT_EQ(m.runtime().name(), c.record.runtime.name);
    // Compares presence, not content: an unset optional must not turn into an empty message on the
    // wire, or it would read back as set.
    EXPECT_EQ(m.runtime().has_options(), c.record.runtime.options.has_value());
    EXPECT_EQ(m.has_spec(), c.record.spec.has_value());
    EXPECT_EQ(m.snapshotter(), c.record.snapshotter);
    EXPECT_EQ(m.snapshot_key(), c.record.snapshot_key);
    EXPECT_EQ(m.extensions().size(), c.record.extensions.size());
    // The record's times are never sent: always the zero time.
    ASSERT_TRUE(m.has_created_at());
    ASSERT_TRUE(m.has_updated_at());
    EXPECT_EQ(m.created_at().seconds(), kZeroTimeSeconds);
    EXPECT_EQ(m.created_at().nanos(), 0);
    EXPECT_EQ(m.updated_at().seconds(), kZeroTimeSeconds);
    EXPECT_EQ(m.updated_at().nanos(), 0);

    // Back again, everything but the times survives.
    ContainerRecord back = ContainerFromProto(m);
    EXPECT_EQ(back.id, c.record.id);
    EXPECT_EQ(back.labels, c.record.labels);
    EXPECT_EQ(back.image, c.record.image);
    EXPECT_EQ(back.runtime.name, c.record.runtime.name);
    EXPECT_EQ(back.runtime.options.has_value(), c.record.runtime.options.has_value());
    EXPECT_EQ(back.spec.has_value(), c.record.spec.has_value());
    // The bare record has no spec, and an empty optional must not be dereferenced.
    if (back.spec) {
      EXPECT_EQ(back.spec->value(), c.record.spec->value());
    }
    EXPECT_EQ(back.snapshot_key, c.record.snapshot_key);
    EXPECT_EQ(back.extensions.size(), c.record.extensions.size());
    EXPECT_FALSE(back.created_at.has_value()) << "the zero time reads back as unset";
  }
}

// With only the id set, both presence checks at the top level of ContainerFromProto are false, so
// the runtime and the spec keep their default-constructed values.
TEST(ContainerWireTest, MessageWithoutRuntimeReadsAsEmptyRuntime) {
  pb::Container m;
  m.set_id("web");
  ContainerRecord r = ContainerFromProto(m);
  EXPECT_EQ(r.runtime.name, "");
  EXPECT_FALSE(r.runtime.options.has_value());
  EXPECT_FALSE(r.spec.has_value());
}

// --- against the private daemon ---------------------------------------------------

TEST(ContainerStoreTest, CreateThenGet) {
  auto client = ConnectPrivate();
  ContainerStore store(*client);
  ContainerRecord record = FullRecord("cs-created");
  // The minute of slack keeps a small clock difference or rounding of the stored time from failing
  // the comparison below.
  auto before = std::chrono::system_clock::now() - std::chrono::minutes(1);
  // The id is used by no other test here. Nothing in these tests deletes a record, and storing an
  // id twice fails with ErrAlreadyExists.
  auto created = store.Create(DefaultNs(), record);
  ASSERT_OK(created);
  auto got = store.Get(DefaultNs(), "cs-created");
  ASSERT_OK(got);
  // Both answers go through the same checks, so what Create reports must match what a later Get
  // reads.
  for (const ContainerRecord* r : {static_cast<const ContainerRecord*>(&*created),
                                   static_cast<const ContainerRecord*>(&*got)}) {
    EXPECT_EQ(r->id, record.id);
    EXPECT_EQ(r->labels, record.labels);
    EXPECT_EQ(r->image, record.image);
    EXPECT_EQ(r->runtime.name, record.runtime.name);
    ASSERT_TRUE(r->runtime.options.has_value());
    // The type URL is made up for the test; the daemon has to hand the Any back as it came,
    // without knowing the type.
    EXPECT_EQ(r->runtime.options->type_url(), "example.org/options");
    ASSERT_TRUE(r->spec.has_value());
    EXPECT_EQ(r->spec->type_url(), record.spec->type_url());
    EXPECT_EQ(r->spec->value(), record.spec->value());
    EXPECT_EQ(r->snapshotter, record.snapshotter);
    EXPECT_EQ(r->snapshot_key, record.snapshot_key);
    ASSERT_EQ(r->extensions.count("ext"), 1u);
    EXPECT_EQ(r->extensions.at("ext").value(), "e");
    // The daemon's own times, not the ones the record held.
    ASSERT_TRUE(r->created_at.has_value());
    EXPECT_GT(*r->created_at, before);
    ASSERT_TRUE(r->updated_at.has_value());
  }
}

TEST(ContainerStoreTest, RefusalsAreMappedToTheirKinds) {
  auto client = ConnectPrivate();
  ContainerStore store(*client);
  // Takes the id for the duplicate Create further down.
  ASSERT_TRUE(store.Create(DefaultNs(), FullRecord("cs-taken")));

  // The expected text names the id and the namespace, so it also shows that the namespace in the
  // context reached the daemon.
  EXPECT_TRUE(FailsWith(store.Get(DefaultNs(), "cs-missing"), ErrNotFound,
                        "container \"cs-missing\" in namespace \"default\": not found"));
  auto taken = store.Create(DefaultNs(), FullRecord("cs-taken"));
  ASSERT_FALSE(taken);
  // Only the kind is checked here; the daemon's text is printed if it differs.
  EXPECT_TRUE(taken.error().Is(ErrAlreadyExists)) << taken.error().text();

  // The daemon's own rules: an id that is no identifier (which is why the
  // tool turns image names holding "/" into one) and a record without spec.
  auto slash = store.Create(DefaultNs(), FullRecord("docker.io/library/busybox-latest"));
  ASSERT_FALSE(slash);
  EXPECT_TRUE(slash.error().Is(ErrInvalidArgument)) << slash.error().text();
  // 1.6 also refuses a record without spec; later daemons take it.
  ContainerRecord no_spec = FullRecord("cs-no-spec");
  // The rest of the record stays valid, so a refusal can come only from the absent spec.
  no_spec.spec.reset();
  // The dot after the 6 matters: without it the prefix would also match a version such as 1.60.0.
  if (testing::DaemonVersion().starts_with("1.6.")) {
    EXPECT_TRUE(FailsWith(store.Create(DefaultNs(), no_spec), ErrInvalidArgument,
                          "create container failed validation: container.Spec must be set: "
                          "invalid argument"));
  } else {
    auto created = store.Create(DefaultNs(), no_spec);
    ASSERT_OK(created);
    // Reads the record again to show that it was stored without a spec, and that the absence
    // survives the way back as an empty optional.
    auto read = store.Get(DefaultNs(), "cs-no-spec");
    ASSERT_OK(read);
    EXPECT_FALSE(read->spec.has_value());
  }
}

}  // namespace
}  // namespace ferrobake
