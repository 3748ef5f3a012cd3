// The content store client against a real private containerd: blobs written
// through the Write stream are what the daemon stores and reads back,
// partial ingests resume, labels change through field paths, listings
// filter by label, and a busy ref makes OpenWriter wait.

#include "import/content_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include "daemon/leases.h"
#include "daemon/random.h"
#include "import/blob_io.h"
#include "import/digester.h"
#include "testing/daemon_test_util.h"
#include "testing/status_matchers.h"

namespace ferrobake {
namespace {

using testing::FailsWith;

std::string RandomBlob(size_t n) { return RandomBytes(n); }

// A plain stream over a string: no capability but sequential reading.  Cut
// at a point, every read from there fails with "source cut".
class PlainSource final : public ByteSource {
 public:
  explicit PlainSource(std::string data, size_t cut = std::string::npos)
      : data_(std::move(data)), cut_(cut) {}
  Result<size_t> Read(std::span<char> buf) override {
    ++reads;
    if (pos_ == cut_) return Fail("source cut");
    size_t n = std::min({buf.size(), data_.size() - pos_, cut_ - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    bytes_read += n;
    return n;
  }
  int reads = 0;
  size_t bytes_read = 0;

 private:
  std::string data_;
  size_t cut_;
  size_t pos_ = 0;
};

// A ref no other test (or earlier run against the same daemon) uses.
std::string FreshRef(const std::string& what) { return what + "-" + NanosecondRandomID(); }

class ContentStoreTest : public ::testing::Test {
 protected:
  // The daemon collects unreferenced blobs as soon as they are committed, so
  // every test works under a lease of its own, deleted at the end.
  ContentStoreTest()
      : client_(testing::ConnectPrivate()), store_(*client_), ctx_(testing::DefaultNs()) {
    auto lease = WithLease(*client_, ctx_);
    EXPECT_OK(lease);
    if (lease) {
      ctx_ = lease->ctx;
      done_ = std::move(lease->delete_lease);
    }
  }
  ~ContentStoreTest() override {
    if (done_) (void)done_(ctx_);
  }

  // Writes data as a verified blob and returns its descriptor.
  Descriptor Put(const std::string& data, const std::vector<CommitOpt>& opts = {}) {
    Descriptor desc{.digest = Sha256Of(data), .size = static_cast<int64_t>(data.size())};
    MemorySource source(data);
    Status s = WriteBlob(ctx_, store_, FreshRef("put"), source, desc, opts);
    EXPECT_OK(s);
    return desc;
  }

  std::unique_ptr<Client> client_;
  ContentStore store_;
  Context ctx_;
  std::function<Status(const Context&)> done_;
};

TEST_F(ContentStoreTest, PlainStreamRoundTrip) {
  const std::string data = RandomBlob((2 << 20) + 1);
  Descriptor desc{.digest = Sha256Of(data), .size = static_cast<int64_t>(data.size())};
  PlainSource source(data);
  ASSERT_TRUE(WriteBlob(ctx_, store_, FreshRef("roundtrip"), source, desc));
  EXPECT_EQ(source.bytes_read, data.size());

  auto info = store_.Info(ctx_, desc.digest);
  ASSERT_OK(info);
  EXPECT_EQ(info->digest, desc.digest);
  EXPECT_EQ(info->size, desc.size);
  EXPECT_FALSE(info->created_at.IsZero());

  auto back = ReadBlob(ctx_, store_, desc);
  ASSERT_OK(back);
  EXPECT_TRUE(*back == data);

  // Sequential reading in odd-sized pieces gives the same bytes.
  auto reader = store_.ReaderAt(ctx_, desc);
  ASSERT_TRUE(reader);
  auto seq = NewReader(**reader);
  std::string got;
  std::string piece(300001, '\0');
  for (;;) {
    auto n = seq->Read(piece);
    ASSERT_OK(n);
    if (*n == 0) break;
    got.append(piece.data(), *n);
  }
  EXPECT_TRUE(got == data);

  // A positioned read in the middle, and one running past the end.
  char mid[16];
  ReadAtResult r = (*reader)->ReadAt(mid, 1000);
  EXPECT_EQ(r.count, sizeof mid);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(std::string(mid, sizeof mid), data.substr(1000, sizeof mid));
  r = (*reader)->ReadAt(mid, desc.size - 4);
  EXPECT_EQ(r.count, 4u);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Is(ErrEOF));
}

TEST_F(ContentStoreTest, KnownDigestEndsAtTheFirstStat) {
  const std::string data = RandomBlob(4096);
  Descriptor desc = Put(data);

  PlainSource again(data);
  ASSERT_TRUE(WriteBlob(ctx_, store_, FreshRef("again"), again, desc));
  EXPECT_EQ(again.reads, 0);

  // Without the digest the daemon cannot tell: everything is sent and the
  // commit's "already exists" counts as success.
  PlainSource unknown(data);
  ASSERT_TRUE(WriteBlob(ctx_, store_, FreshRef("unknown"), unknown, {.size = desc.size}));
  EXPECT_EQ(unknown.bytes_read, data.size());

  // Writer itself reports the held digest as ErrAlreadyExists.
  auto w = store_.Writer(ctx_, {content::WithRef(FreshRef("w")), content::WithDescriptor(desc)});
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrAlreadyExists)) << w.error().text();
}

TEST_F(ContentStoreTest, PartialIngestIsResumed) {
  const std::string data = RandomBlob(100000);
  Descriptor desc{.digest = Sha256Of(data), .size = static_cast<int64_t>(data.size())};
  const std::string ref = FreshRef("partial");
  {
    auto w = store_.Writer(ctx_, {content::WithRef(ref), content::WithDescriptor(desc)});
    ASSERT_OK(w);
    EXPECT_EQ((*w)->offset(), 0);
    auto n = (*w)->Write(std::string_view(data).substr(0, 300));
    ASSERT_OK(n);
    EXPECT_EQ((*w)->offset(), 300);
    EXPECT_FALSE((*w)->Digest().empty());
    auto st = (*w)->Stat();
    ASSERT_OK(st);
    EXPECT_EQ(st->ref, ref);
    EXPECT_EQ(st->offset, 300);
    EXPECT_EQ(st->total, desc.size);
    ASSERT_TRUE((*w)->Close());
  }
  {
    // The daemon kept the 300 bytes under the ref.
    auto w = store_.Writer(ctx_, {content::WithRef(ref)});
    ASSERT_OK(w);
    EXPECT_EQ((*w)->offset(), 300);
  }
  // A plain stream: its first 300 bytes are read and dropped, the rest is
  // sent from offset 300, and the daemon's digest check at commit proves the
  // bytes line up.
  PlainSource source(data);
  ASSERT_TRUE(WriteBlob(ctx_, store_, ref, source, desc));
  EXPECT_EQ(source.bytes_read, data.size());
  auto back = ReadBlob(ctx_, store_, desc);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == data);
}

// A stream is read one chunk ahead of the daemon's answers.  A copy stopped
// by a read failure leaves the daemon exactly the bytes read before it,
// wherever the failure falls (in the first chunk, in a chunk read ahead, at
// a chunk's end), and the next write of the ref resumes there.
TEST_F(ContentStoreTest, AStreamCutShortResumesWhereTheDaemonStands) {
  constexpr size_t kMiB = 1 << 20;
  const size_t cuts[] = {1000, 2 * kMiB + 12345, 3 * kMiB};
  for (size_t cut : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const std::string data = RandomBlob(5 * kMiB + 17);
    const Descriptor desc{.digest = Sha256Of(data), .size = static_cast<int64_t>(data.size())};
    const std::string ref = FreshRef("cut");
    PlainSource first(data, cut);
    Status s = WriteBlob(ctx_, store_, ref, first, desc);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "failed to copy: source cut");
    {
      auto w = store_.Writer(ctx_, {content::WithRef(ref), content::WithDescriptor(desc)});
      ASSERT_OK(w);
      EXPECT_EQ((*w)->offset(), static_cast<int64_t>(cut));
    }
    PlainSource again(data);
    ASSERT_TRUE(WriteBlob(ctx_, store_, ref, again, desc));
    EXPECT_EQ(again.bytes_read, data.size());
    auto back = ReadBlob(ctx_, store_, desc);
    ASSERT_OK(back);
    EXPECT_TRUE(*back == data);
  }
}

// An archive entry is written without a known digest under a ref named
// after its path.  Bytes left under that ref by an earlier, stopped write may
// be another archive's entry of the same name and size: they are never
// committed as part of this blob.  With a check (the source's digest once
// read, and a way to read it again) held bytes are resumed and proven by the
// commit, and written again when they prove foreign; without one they are
// dropped up front.  Either way the blob stored is exactly this source.
TEST_F(ContentStoreTest, HeldBytesOfUnknownDigestCountOnlyOnceProven) {
  constexpr size_t kSize = 100000;
  enum Held { kForeignStart, kForeignWhole, kOwnStart };
  struct Case {
    const char* name;
    Held held;
    bool check;
    size_t rereads;  // fresh sources asked for
  } cases[] = {
      {"another archive's start, checked", kForeignStart, true, 1},
      {"another archive's whole entry, checked", kForeignWhole, true, 1},
      {"this entry's own start, checked: resumed", kOwnStart, true, 0},
      {"another archive's start, unchecked", kForeignStart, false, 0},
      {"another archive's whole entry, unchecked", kForeignWhole, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Blobs of their own per case: none is in the store before.
    const std::string mine = RandomBlob(kSize);
    const std::string other = RandomBlob(kSize);
    const std::string held = c.held == kForeignWhole   ? other
                             : c.held == kForeignStart ? other.substr(0, 30000)
                                                       : mine.substr(0, 30000);
    const std::string ref = FreshRef("tar-blobs/sha256/layer");
    const Descriptor unknown{.size = static_cast<int64_t>(mine.size())};
    {
      auto w = store_.Writer(ctx_, {content::WithRef(ref), content::WithDescriptor(unknown)});
      ASSERT_OK(w);
      ASSERT_TRUE((*w)->Write(held));
      ASSERT_TRUE((*w)->Close());
    }
    PlainSource source(mine);
    size_t rereads = 0;
    ResumeCheck check{[&source, &mine] {
                        // What a hashing source reports: the digest of the bytes it gave.
                        return Sha256Of(mine.substr(0, source.bytes_read));
                      },
                      [&rereads, &mine]() -> Result<std::unique_ptr<ByteSource>> {
                        ++rereads;
                        return std::unique_ptr<ByteSource>(new PlainSource(mine));
                      }};
    Status s = WriteBlob(ctx_, store_, ref, source, unknown, {}, c.check ? &check : nullptr);
    ASSERT_OK(s);
    EXPECT_EQ(rereads, c.rereads);
    EXPECT_EQ(source.bytes_read, mine.size());
    auto back = ReadBlob(ctx_, store_, {.digest = Sha256Of(mine)});
    ASSERT_OK(back);
    EXPECT_TRUE(*back == mine);
    // The ingest is gone: nothing is left for a later write to pick up.
    EXPECT_TRUE(store_.Abort(ctx_, ref).error().Is(ErrNotFound));
  }
}

TEST_F(ContentStoreTest, DaemonRefusesAWrongDigestAtCommit) {
  const std::string data = RandomBlob(1000);
  const std::string ref = FreshRef("wrong");
  MemorySource source(data);
  Descriptor desc{.digest = Sha256Of("something else"), .size = 1000};
  Status s = WriteBlob(ctx_, store_, ref, source, desc);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrFailedPrecondition)) << s.error().text();
  EXPECT_EQ(s.error().text().rfind("failed commit on ref " + Quote(ref) + ": commit failed: ", 0),
            0u)
      << s.error().text();
  ASSERT_TRUE(store_.Abort(ctx_, ref));
  EXPECT_TRUE(store_.Abort(ctx_, ref).error().Is(ErrNotFound));
}

TEST_F(ContentStoreTest, EmptyBlob) {
  Descriptor desc = Put("");
  EXPECT_EQ(desc.size, 0);
  auto back = ReadBlob(ctx_, store_, desc);
  ASSERT_OK(back);
  EXPECT_EQ(*back, "");
}

TEST_F(ContentStoreTest, MissingBlob) {
  const std::string digest = Sha256Of("never written " + NanosecondRandomID());
  auto info = store_.Info(ctx_, digest);
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().Is(ErrNotFound)) << info.error().text();
  auto blob = ReadBlob(ctx_, store_, {.digest = digest});
  ASSERT_FALSE(blob);
  EXPECT_TRUE(blob.error().Is(ErrNotFound)) << blob.error().text();
}

TEST_F(ContentStoreTest, UpdateChangesOnlyTheNamedLabels) {
  Descriptor desc = Put(RandomBlob(64), {content::WithLabels({{"keep", "yes"}})});
  auto info = store_.Info(ctx_, desc.digest);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->labels, (std::map<std::string, std::string>{{"keep", "yes"}}));

  ContentInfo edit{.digest = desc.digest, .labels = {{"x", "1"}, {"y", "2"}}};
  auto updated = store_.Update(ctx_, edit, {"labels.x"});
  ASSERT_OK(updated);
  EXPECT_EQ(updated->labels, (std::map<std::string, std::string>{{"keep", "yes"}, {"x", "1"}}));
  info = store_.Info(ctx_, desc.digest);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->labels, (std::map<std::string, std::string>{{"keep", "yes"}, {"x", "1"}}));

  // A named label absent from the record is removed.
  updated = store_.Update(ctx_, {.digest = desc.digest}, {"labels.keep"});
  ASSERT_OK(updated);
  EXPECT_EQ(updated->labels, (std::map<std::string, std::string>{{"x", "1"}}));

  auto missing =
      store_.Update(ctx_, {.digest = Sha256Of("absent " + NanosecondRandomID())}, {"labels.x"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotFound)) << missing.error().text();
}

TEST_F(ContentStoreTest, WalkFiltersByLabel) {
  const std::string tag = NanosecondRandomID();
  Descriptor a = Put(RandomBlob(10), {content::WithLabels({{"test.walk", tag}})});
  Descriptor b = Put(RandomBlob(11), {content::WithLabels({{"test.walk", tag}})});
  Put(RandomBlob(12), {content::WithLabels({{"test.walk", "other"}})});

  std::set<std::string> seen;
  ASSERT_TRUE(store_.Walk(ctx_,
                          [&](const ContentInfo& i) -> Status {
                            seen.insert(i.digest);
                            EXPECT_EQ(i.labels.at("test.walk"), tag);
                            return Ok();
                          },
                          {"labels.\"test.walk\"==" + tag}));
  EXPECT_EQ(seen, (std::set<std::string>{a.digest, b.digest}));

  // Another namespace sees none of them.
  int other = 0;
  ASSERT_TRUE(store_.Walk(WithNamespace(Context::Background(), "elsewhere"),
                          [&](const ContentInfo&) -> Status {
                            ++other;
                            return Ok();
                          },
                          {"labels.\"test.walk\"==" + tag}));
  EXPECT_EQ(other, 0);
}

// A second writer for a ref that is in use waits with back-off until the
// first one lets go.
TEST_F(ContentStoreTest, OpenWriterWaitsForABusyRef) {
  const std::string ref = FreshRef("busy");
  auto first = store_.Writer(ctx_, {content::WithRef(ref)});
  ASSERT_OK(first);

  auto direct = store_.Writer(ctx_, {content::WithRef(ref)});
  ASSERT_FALSE(direct);
  EXPECT_TRUE(direct.error().Is(ErrUnavailable)) << direct.error().text();

  std::atomic<bool> released{false};
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    released = true;
    (void)(*first)->Close();
  });
  auto second = OpenWriter(ctx_, store_, {content::WithRef(ref)});
  bool was_released = released;
  releaser.join();
  ASSERT_OK(second);
  EXPECT_TRUE(was_released);
  ASSERT_TRUE((*second)->Close());
}

}  // namespace
}  // namespace ferrobake
