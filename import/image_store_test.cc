/*
 * Tests the store in two ways. Against a daemon, a record goes through Create, Get and Update, so
 * each step relies on what the earlier ones stored. Against a FakeDaemon, scripted replies are set
 * before the calls, and the captured requests are then read back to check what was sent, down to
 * the bytes. The fake also gives answers that lack an image.
 */
#include "import/image_store.h"

#include <gtest/gtest.h>

#include "images.pb.h"
#include "testing/daemon_methods.h"
#include "testing/daemon_test_util.h"
#include "testing/fake_daemon.h"
#include "testing/status_matchers.h"

namespace ferrobake {
namespace {

namespace images = containerd::services::images::v1;
using ::ferrobake::testing::ConnectOrDie;
using ::ferrobake::testing::ConnectPrivate;
using ::ferrobake::testing::DefaultNs;
using ::ferrobake::testing::FailsWith;
using ::ferrobake::testing::FakeAnswer;
using ::ferrobake::testing::FakeDaemon;

// The tests upload no content for these digests; they only need two values that differ, so that a
// changed target shows.
constexpr char kDigestA[] =
    "sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr char kDigestB[] =
    "sha256:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// Fills the fields that travel and the two that do not, so a comparison shows which come back. The
// name is also the annotation's value: SampleRecord("x") carries the annotation "x".
ImageRecord SampleRecord(const std::string& name) {
  ImageRecord r;
  r.name = name;
  r.labels = {{"team", "build"}};
  r.target.media_type = "application/vnd.oci.image.index.v1+json";
  r.target.digest = kDigestA;
  r.target.size = 1234;
  r.target.annotations = {{"io.containerd.image.name", name}};
  // Neither travels: the daemon's descriptor has no such fields.
  r.target.urls = {"https://example.invalid/blob"};
  r.target.platform = Platform{.architecture = "amd64", .os = "linux"};
  return r;
}

// The record as the daemon gives it back: no URLs, no platform.
ImageRecord WithoutLocalFields(ImageRecord r) {
  // r is a copy, so the caller's record keeps its URLs and platform.
  r.target.urls.clear();
  r.target.platform.reset();
  return r;
}

TEST(ImageStoreTest, CreateGetAndUpdateAgainstDaemon) {
  auto client = ConnectPrivate();
  ImageStore store(*client);
  const Context ctx = DefaultNs();
  const ImageRecord record = SampleRecord("example.com/store/create:1");

  auto created = store.Create(ctx, record);
  ASSERT_OK(created);
  ASSERT_TRUE(created->created_at.has_value());
  // This time is dereferenced below, when the update's time is compared with it.
  ASSERT_TRUE(created->updated_at.has_value());

  auto got = store.Get(ctx, record.name);
  ASSERT_OK(got);
  EXPECT_EQ(*got, *created);
  ImageRecord expected = WithoutLocalFields(record);
  // The daemon picks the times, so they are taken from the answer; the comparison then covers the
  // name, labels and target.
  expected.created_at = got->created_at;
  expected.updated_at = got->updated_at;
  EXPECT_EQ(*got, expected);

  EXPECT_TRUE(FailsWith(store.Create(ctx, record), ErrAlreadyExists,
                        "image \"example.com/store/create:1\": already exists"));

  // Only the named field changes: the labels sent along are not applied.
  ImageRecord change = record;
  change.target.digest = kDigestB;
  // The path "target" replaces the whole descriptor: with the annotations cleared here, a merge
  // would leave the old one in place and fail the check below.
  change.target.annotations.clear();
  change.labels = {{"other", "x"}};
  auto updated = store.Update(ctx, change, {"target"});
  ASSERT_OK(updated);
  EXPECT_EQ(updated->target.digest, kDigestB);
  EXPECT_TRUE(updated->target.annotations.empty());
  EXPECT_EQ(updated->labels, record.labels);
  EXPECT_EQ(updated->created_at, created->created_at);
  EXPECT_GT(*updated->updated_at, *created->updated_at);

  // Reads the record again to show that Update returned what the daemon now holds.
  auto reread = store.Get(ctx, record.name);
  ASSERT_TRUE(reread);
  EXPECT_EQ(*reread, *updated);
}

TEST(ImageStoreTest, UnknownNamesAreNotFound) {
  auto client = ConnectPrivate();
  ImageStore store(*client);
  const Context ctx = DefaultNs();
  EXPECT_TRUE(FailsWith(store.Get(ctx, "example.com/store/none:1"), ErrNotFound,
                        "image \"example.com/store/none:1\": not found"));
  // Update does not create a missing record, even when it is sent a complete one.
  EXPECT_TRUE(FailsWith(store.Update(ctx, SampleRecord("example.com/store/none:2"), {"target"}),
                        ErrNotFound, "image \"example.com/store/none:2\": not found"));
}

TEST(ImageStoreTest, RecordTravelsFieldForField) {
  FakeDaemon fake;
  auto client = ConnectOrDie(fake.socket());
  ImageStore store(*client);
  images::UpdateImageResponse answer;
  answer.mutable_image()->set_name("answered");
  // One reply for each call below: two updates and one create. The create reply has no image, and
  // Create is still expected to succeed.
  fake.Script(testing::kImagesUpdate, {FakeAnswer::Reply(answer), FakeAnswer::Reply(answer)});
  fake.Script(testing::kImagesCreate, {FakeAnswer::Reply(images::CreateImageResponse())});

  // Only the name is set, which shows how default fields are sent.
  ImageRecord empty;
  empty.name = "n";
  // A label with an empty value still travels as an entry.
  ImageRecord labelled = SampleRecord("x");
  labelled.labels["empty"] = "";
  ASSERT_TRUE(store.Update(DefaultNs(), labelled, {"target", "labels.team"}));
  ASSERT_TRUE(store.Update(DefaultNs(), empty));
  ASSERT_TRUE(store.Create(DefaultNs(), empty));

  auto updates = fake.requests(testing::kImagesUpdate);
  // Stops the test before updates[0] and updates[1] are indexed; they stand in the order of the
  // calls above.
  ASSERT_EQ(updates.size(), 2u);
  auto first = updates[0].As<images::UpdateImageRequest>();
  ASSERT_TRUE(first.has_update_mask());
  EXPECT_EQ(std::vector<std::string>(first.update_mask().paths().begin(),
                                     first.update_mask().paths().end()),
            (std::vector<std::string>{"target", "labels.team"}));
  EXPECT_EQ(first.image().name(), "x");
  EXPECT_EQ(first.image().labels().at("empty"), "");
  EXPECT_EQ(first.image().target().digest(), kDigestA);
  EXPECT_EQ(first.image().target().size(), 1234);
  EXPECT_EQ(first.image().target().annotations().at("io.containerd.image.name"), "x");
  // Comparing the whole list shows that the namespace header is sent exactly once.
  EXPECT_EQ(updates[0].Values("containerd-namespace"), std::vector<std::string>{"default"});

  // No paths: no mask at all.  An empty target and unset times still travel,
  // the times as the zero time.
  auto second = updates[1].As<images::UpdateImageRequest>();
  EXPECT_FALSE(second.has_update_mask());
  EXPECT_TRUE(second.image().has_target());
  // This is 0001-01-01 00:00:00 UTC counted in seconds from 1970, hence negative.
  EXPECT_EQ(second.image().created_at().seconds(), -62135596800);
  EXPECT_EQ(second.image().updated_at().seconds(), -62135596800);
  EXPECT_EQ(second.image().created_at().nanos(), 0);
  // The exact bytes of that image: name, an empty target, two zero times.
  const std::string zero_time("\x08\x80\x92\xb8\xc3\x98\xfe\xff\xff\xff\x01", 11);
  // The length 5 is passed because the literal ends in a zero byte, which a plain C string would
  // lose. Each 0x0b is the length of zero_time, 11: one tag byte and the ten bytes protobuf uses
  // for a negative int64. Zero nanos and empty labels add no bytes.
  EXPECT_EQ(second.image().SerializeAsString(),
            std::string("\x0a\x01n\x1a\x00", 5) + "\x3a\x0b" + zero_time + "\x42\x0b" + zero_time);
}

TEST(ImageStoreTest, AnswerWithoutRecordIsNotFound) {
  FakeDaemon fake;
  auto client = ConnectOrDie(fake.socket());
  ImageStore store(*client);
  // The call itself succeeds with an empty response, so the error comes from the store's own check
  // and not from a gRPC status.
  fake.Script(testing::kImagesGet, {FakeAnswer::Reply(images::GetImageResponse())});
  EXPECT_TRUE(
      FailsWith(store.Get(DefaultNs(), "x"), ErrNotFound, "image \"x\": no record in answer"));
}

}  // namespace
}  // namespace ferrobake
