// The blob routines against a scripted fake daemon: the exact sequence of
// requests on the Write stream (chunking, resume offsets, commit fields), the
// answers a real daemon will not give on demand (short writes, odd commit
// answers, a ref that stays busy), and the Info + Read pairing of ReadBlob.

#include "import/blob_io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "content.grpc.pb.h"
#include "import/buffer_pool.h"
#include "import/digester.h"
#include "testing/daemon_test_util.h"
#include "testing/fake_daemon.h"
#include "testing/status_matchers.h"

namespace ferrobake {
namespace {

namespace api = containerd::services::content::v1;
using testing::FailsWith;
using testing::FakeAnswer;
using testing::FakeDaemon;
using testing::FakeRequest;

constexpr char kWrite[] = "/containerd.services.content.v1.Content/Write";
constexpr char kInfo[] = "/containerd.services.content.v1.Content/Info";
constexpr char kRead[] = "/containerd.services.content.v1.Content/Read";
constexpr char kUpdate[] = "/containerd.services.content.v1.Content/Update";
constexpr char kList[] = "/containerd.services.content.v1.Content/List";
constexpr int64_t kMiB = 1 << 20;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// A source over a string that offers exactly the capabilities it is told
// to, and counts what was asked of it.
struct SourceCaps {
  bool seek = false;
  bool read_at = false;
  bool in_memory = false;
  int64_t seek_reports = -1;        // >= 0: Seek reports this position instead
  const char* fail_with = nullptr;  // fail every Read with this once fail_at bytes were read
  size_t fail_at = 0;
  bool throw_bad_alloc = false;  // with fail_at: throw std::bad_alloc there instead
};

class TestSource final : public ByteSource {
 public:
  TestSource(std::string data, SourceCaps caps = {}) : data_(std::move(data)), caps_(caps) {}

  Result<size_t> Read(std::span<char> buf) override {
    ++reads;
    const bool failing = caps_.fail_with || caps_.throw_bad_alloc;
    if (failing && pos_ >= caps_.fail_at) {
      if (caps_.throw_bad_alloc) throw std::bad_alloc();
      return Fail(caps_.fail_with);
    }
    size_t n = std::min(buf.size(), data_.size() - pos_);
    if (failing) n = std::min(n, caps_.fail_at - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    bytes_read += n;
    return n;
  }
  bool CanSeek() const override { return caps_.seek; }
  Result<int64_t> Seek(int64_t offset) override {
    ++seeks;
    pos_ = std::min<size_t>(offset, data_.size());
    return caps_.seek_reports >= 0 ? caps_.seek_reports : offset;
  }
  bool CanReadAt() const override { return caps_.read_at; }
  ReadAtResult ReadAt(std::span<char> buf, int64_t offset) override {
    ++read_ats;
    size_t start = std::min<size_t>(offset, data_.size());
    size_t n = std::min(buf.size(), data_.size() - start);
    std::memcpy(buf.data(), data_.data() + start, n);
    bytes_read += n;
    if (n < buf.size()) return {n, ErrEOF};
    return {n, std::nullopt};
  }
  bool HoldsRemainingInMemory() const override { return caps_.in_memory; }
  std::string TakeRemaining() override {
    ++takes;
    std::string rest = data_.substr(pos_);
    bytes_read += rest.size();
    pos_ = data_.size();
    return rest;
  }

  int reads = 0, seeks = 0, read_ats = 0, takes = 0;
  size_t bytes_read = 0;

 private:
  std::string data_;
  SourceCaps caps_;
  size_t pos_ = 0;
};

// A well-behaved ingest as the daemon keeps it, with knobs for misbehaving.
struct FakeIngest {
  std::mutex mu;
  std::string held;                      // bytes accepted so far
  size_t short_by = 0;                   // a WRITE accepts this many bytes fewer
  std::optional<int64_t> commit_offset;  // COMMIT answers this offset instead
  std::optional<std::string> commit_digest;
  std::optional<grpc::Status> commit_status;
  std::optional<grpc::Status> write_status;
  std::optional<grpc::Status> second_stat_status;
  int stats = 0;

  FakeAnswer Answer(const FakeRequest& r) {
    std::lock_guard<std::mutex> lock(mu);
    auto req = r.As<api::WriteContentRequest>();
    api::WriteContentResponse resp;
    resp.set_action(req.action());
    switch (req.action()) {
      case api::STAT:
        if (++stats == 2 && second_stat_status) {
          return FakeAnswer::Status(second_stat_status->error_code(),
                                    second_stat_status->error_message());
        }
        break;
      case api::WRITE: {
        if (write_status) {
          return FakeAnswer::Status(write_status->error_code(), write_status->error_message());
        }
        if (req.offset() != static_cast<int64_t>(held.size())) {
          return FakeAnswer::Status(grpc::StatusCode::INVALID_ARGUMENT, "offset mismatch");
        }
        size_t take = req.data().size() - std::min(short_by, req.data().size());
        held.append(req.data(), 0, take);
        resp.set_digest(Sha256Of(held));
        break;
      }
      case api::COMMIT:
        if (commit_status) {
          return FakeAnswer::Status(commit_status->error_code(), commit_status->error_message());
        }
        resp.set_digest(commit_digest.value_or(Sha256Of(held)));
        resp.set_offset(commit_offset.value_or(static_cast<int64_t>(held.size())));
        return FakeAnswer::Reply(resp);
      default:
        break;
    }
    resp.set_offset(static_cast<int64_t>(held.size()));
    resp.set_total(req.total());
    return FakeAnswer::Reply(resp);
  }
};

// One Write request reduced to what the tests compare.
struct Sent {
  api::WriteAction action;
  int64_t offset;
  size_t data;
  bool operator==(const Sent&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Sent& s) {
  return os << "{" << api::WriteAction_Name(s.action) << " offset=" << s.offset
            << " data=" << s.data << "}";
}

class ContentRoutinesTest : public ::testing::Test {
 protected:
  ContentRoutinesTest()
      : client_(testing::ConnectOrDie(fake_.socket())),
        store_(*client_),
        ctx_(testing::DefaultNs()),
        ingest_(std::make_shared<FakeIngest>()) {
    auto ingest = ingest_;
    fake_.Handle(kWrite, [ingest](const FakeRequest& r) { return ingest->Answer(r); });
  }

  std::vector<Sent> WriteSequence() const {
    std::vector<Sent> out;
    for (const auto& r : fake_.requests(kWrite)) {
      auto req = r.As<api::WriteContentRequest>();
      out.push_back({req.action(), req.offset(), req.data().size()});
    }
    return out;
  }

  FakeDaemon fake_;
  std::unique_ptr<Client> client_;
  ContentStore store_;
  Context ctx_;
  std::shared_ptr<FakeIngest> ingest_;
};

TEST_F(ContentRoutinesTest, WriteMessagesFollowTheSourceKind) {
  const std::string big = Pattern(2 * kMiB + 1);
  struct Case {
    const char* name;
    std::string data;
    SourceCaps caps;
    std::vector<Sent> writes;  // the WRITE messages between the two STATs and the COMMIT
  };
  const Case cases[] = {
      {"plain stream of 2 MiB + 1",
       big,
       {},
       {{api::WRITE, 0, kMiB}, {api::WRITE, kMiB, kMiB}, {api::WRITE, 2 * kMiB, 1}}},
      {"plain stream of exactly 1 MiB", big.substr(0, kMiB), {}, {{api::WRITE, 0, kMiB}}},
      {"in-memory source in one message",
       big,
       {.seek = true, .read_at = true, .in_memory = true},
       {{api::WRITE, 0, 2 * kMiB + 1}}},
      {"in-memory source too big for one message",
       Pattern(9 * kMiB + 2),
       {.in_memory = true},
       {{api::WRITE, 0, kMiB},
        {api::WRITE, kMiB, kMiB},
        {api::WRITE, 2 * kMiB, kMiB},
        {api::WRITE, 3 * kMiB, kMiB},
        {api::WRITE, 4 * kMiB, kMiB},
        {api::WRITE, 5 * kMiB, kMiB},
        {api::WRITE, 6 * kMiB, kMiB},
        {api::WRITE, 7 * kMiB, kMiB},
        {api::WRITE, 8 * kMiB, kMiB},
        {api::WRITE, 9 * kMiB, 2}}},
      {"empty plain stream", "", {}, {}},
      {"empty in-memory source", "", {.in_memory = true}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Clear();
    auto ingest = std::make_shared<FakeIngest>();
    fake_.Handle(kWrite, [ingest](const FakeRequest& r) { return ingest->Answer(r); });

    Descriptor desc{.digest = Sha256Of(c.data), .size = static_cast<int64_t>(c.data.size())};
    TestSource source(c.data, c.caps);
    ASSERT_TRUE(
        WriteBlob(ctx_, store_, "ref-1", source, desc, {content::WithLabels({{"k", "v"}})}));
    EXPECT_EQ(ingest->held, c.data);

    std::vector<Sent> want = {{api::STAT, 0, 0}, {api::STAT, 0, 0}};
    want.insert(want.end(), c.writes.begin(), c.writes.end());
    want.push_back({api::COMMIT, desc.size, 0});
    EXPECT_EQ(WriteSequence(), want);

    auto requests = fake_.requests(kWrite);
    ASSERT_EQ(requests.size(), want.size());
    // Every request is on one stream and carries the namespace header.
    for (const auto& r : requests) {
      EXPECT_EQ(r.call, requests[0].call);
      EXPECT_EQ(r.Values("containerd-namespace"), std::vector<std::string>{"default"});
    }
    auto first = requests.front().As<api::WriteContentRequest>();
    EXPECT_EQ(first.ref(), "ref-1");
    EXPECT_EQ(first.total(), desc.size);
    EXPECT_EQ(first.expected(), desc.digest);
    // The second STAT is bare: an empty message.
    EXPECT_EQ(requests[1].message, "");
    auto commit = requests.back().As<api::WriteContentRequest>();
    EXPECT_EQ(commit.total(), desc.size);
    EXPECT_EQ(commit.expected(), desc.digest);
    EXPECT_EQ(commit.ref(), "");
    EXPECT_EQ(commit.labels().size(), 1u);
    EXPECT_EQ(commit.labels().at("k"), "v");
  }
}

TEST_F(ContentRoutinesTest, CopiesReuseTheirPooledBuffers) {
  const std::string data = Pattern(3 * kMiB);
  Descriptor desc{.digest = Sha256Of(data), .size = static_cast<int64_t>(data.size())};
  {
    TestSource warm(data);
    ASSERT_TRUE(WriteBlob(ctx_, store_, "warm", warm, desc));
  }
  size_t made = BufferPool::Copy().made();
  for (int i = 0; i < 5; ++i) {
    fake_.Clear();
    auto ingest = std::make_shared<FakeIngest>();
    fake_.Handle(kWrite, [ingest](const FakeRequest& r) { return ingest->Answer(r); });
    TestSource source(data);
    ASSERT_TRUE(WriteBlob(ctx_, store_, "again", source, desc));
  }
  EXPECT_EQ(BufferPool::Copy().made(), made);
}

// The daemon already holds 300 bytes under the ref: the source is moved past
// them by the best means it offers and the first WRITE continues at 300.
TEST_F(ContentRoutinesTest, ResumesAtTheDaemonsOffset) {
  const std::string data = Pattern(kMiB + 500);
  struct Case {
    const char* name;
    SourceCaps caps;
    int seeks, read_ats, takes;
    size_t bytes_read;  // from the source, the dropped 300 included
  };
  const Case cases[] = {
      {"plain stream: read and drop", {}, 0, 0, 0, data.size()},
      {"seekable", {.seek = true}, 1, 0, 0, data.size() - 300},
      {"read at a position", {.read_at = true}, 0, 3, 0, data.size() - 300},
      {"in memory", {.seek = true, .in_memory = true}, 1, 0, 1, data.size() - 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Clear();
    auto ingest = std::make_shared<FakeIngest>();
    ingest->held = data.substr(0, 300);
    fake_.Handle(kWrite, [ingest](const FakeRequest& r) { return ingest->Answer(r); });

    TestSource source(data, c.caps);
    Descriptor desc{.digest = Sha256Of(data), .size = static_cast<int64_t>(data.size())};
    ASSERT_TRUE(WriteBlob(ctx_, store_, "partial", source, desc));
    EXPECT_EQ(ingest->held, data);
    EXPECT_EQ(source.seeks, c.seeks);
    EXPECT_EQ(source.read_ats, c.read_ats);
    EXPECT_EQ(source.takes, c.takes);
    EXPECT_EQ(source.bytes_read, c.bytes_read);

    auto seq = WriteSequence();
    ASSERT_GE(seq.size(), 4u);
    EXPECT_EQ(seq[0], (Sent{api::STAT, 0, 0}));
    EXPECT_EQ(seq[2].action, api::WRITE);
    EXPECT_EQ(seq[2].offset, 300);
    EXPECT_EQ(seq.back(), (Sent{api::COMMIT, static_cast<int64_t>(data.size()), 0}));
  }
}

TEST_F(ContentRoutinesTest, ResumeFailures) {
  struct Case {
    const char* name;
    std::string data;
    SourceCaps caps;
    std::string text;
  };
  const Case cases[] = {
      {"stream shorter than the held bytes",
       Pattern(200),
       {},
       "unable to resume write to partial: unable to discard to offset"},
      {"read failure while dropping",
       Pattern(1000),
       {.fail_with = "boom", .fail_at = 100},
       "unable to resume write to partial: failed to discard to offset: boom"},
      {"seek lands elsewhere",
       Pattern(1000),
       {.seek = true, .seek_reports = 7},
       "unable to resume write to partial: failed to seek to offset 300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Clear();
    auto ingest = std::make_shared<FakeIngest>();
    ingest->held = Pattern(300);
    fake_.Handle(kWrite, [ingest](const FakeRequest& r) { return ingest->Answer(r); });
    TestSource source(c.data, c.caps);
    // Held bytes are resumed only when the commit can check them.
    Status s = WriteBlob(ctx_, store_, "partial", source, {.digest = Sha256Of(c.data)});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.text);
    // Nothing was sent after the two STATs.
    EXPECT_EQ(WriteSequence().size(), 2u);
  }
}

TEST_F(ContentRoutinesTest, CommitAnswersAreChecked) {
  const std::string data = "hello!";
  const std::string digest = Sha256Of(data);
  const std::string other = Sha256Of("other");
  struct Case {
    const char* name;
    int64_t size;
    std::string expected;
    std::function<void(FakeIngest&)> edit;
    std::string text;           // empty: the write succeeds
    std::optional<Error> kind;  // the failure's kind, when it has one
  };
  const Case cases[] = {
      {"answer offset differs from the size", 6, digest, [](FakeIngest& i) { i.commit_offset = 5; },
       "failed commit on ref \"r\\n\": unexpected size: 5 != 6", std::nullopt},
      {"size 0 is not checked", 0, digest, [](FakeIngest& i) { i.commit_offset = 5; }, "",
       std::nullopt},
      {"answer digest differs", 6, digest, [&](FakeIngest& i) { i.commit_digest = other; },
       "failed commit on ref \"r\\n\": unexpected digest: " + other + " != " + digest,
       std::nullopt},
      {"empty expected digest is not checked", 6, "",
       [&](FakeIngest& i) { i.commit_digest = other; }, "", std::nullopt},
      {"already exists counts as success", 6, "",
       [](FakeIngest& i) {
         i.commit_status =
             grpc::Status(grpc::StatusCode::ALREADY_EXISTS, "content sha256:x: already exists");
       },
       "", std::nullopt},
      {"other refusals are wrapped", 6, digest,
       [](FakeIngest& i) {
         i.commit_status = grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "bad digest");
       },
       "failed commit on ref \"r\\n\": commit failed: bad digest: failed precondition",
       ErrFailedPrecondition},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Clear();
    auto ingest = std::make_shared<FakeIngest>();
    c.edit(*ingest);
    fake_.Handle(kWrite, [ingest](const FakeRequest& r) { return ingest->Answer(r); });
    TestSource source(data);
    Status s = WriteBlob(ctx_, store_, "r\n", source, {.digest = c.expected, .size = c.size});
    if (c.text.empty()) {
      EXPECT_OK(s);
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.text);
    if (c.kind) {
      EXPECT_TRUE(s.error().Is(*c.kind));
    }
  }
}

TEST_F(ContentRoutinesTest, WriteFailuresAreWrappedWithTheirKinds) {
  struct Case {
    const char* name;
    std::function<void(FakeIngest&)> edit;
    Error kind;
    std::string text;
  };
  const Case cases[] = {
      {"daemon accepts one byte fewer", [](FakeIngest& i) { i.short_by = 1; }, ErrShortWrite,
       "failed to copy: short write"},
      {"write refused",
       [](FakeIngest& i) {
         i.write_status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "daemon going away");
       },
       ErrUnavailable, "failed to copy: failed to send write: daemon going away: unavailable"},
      {"second STAT refused",
       [](FakeIngest& i) {
         i.second_stat_status = grpc::Status(grpc::StatusCode::NOT_FOUND, "not found");
       },
       ErrNotFound, "failed to get status: error getting writer status: not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Clear();
    auto ingest = std::make_shared<FakeIngest>();
    c.edit(*ingest);
    fake_.Handle(kWrite, [ingest](const FakeRequest& r) { return ingest->Answer(r); });
    TestSource source(Pattern(5000));
    EXPECT_TRUE(FailsWith(WriteBlob(ctx_, store_, "r", source, {}), c.kind, c.text));
  }
}

TEST_F(ContentRoutinesTest, SourceFailureStopsTheCopyAfterSendingWhatWasRead) {
  TestSource source(Pattern(3000), {.fail_with = "disk on fire", .fail_at = 1000});
  Status s = WriteBlob(ctx_, store_, "r", source, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "failed to copy: disk on fire");
  EXPECT_EQ(WriteSequence(),
            (std::vector<Sent>{{api::STAT, 0, 0}, {api::STAT, 0, 0}, {api::WRITE, 0, 1000}}));
}

// A plain stream whose progress another thread can watch.  With a stall
// point it stops there until ctx is cancelled, then fails with ErrCanceled
// (as the archive reader does when the run is cancelled while it waits).
class WatchedSource final : public ByteSource {
 public:
  explicit WatchedSource(std::string data, size_t stall_at = std::string::npos,
                         const Context* ctx = nullptr)
      : data_(std::move(data)), stall_at_(stall_at), ctx_(ctx) {}

  Result<size_t> Read(std::span<char> buf) override {
    size_t pos = bytes_read();
    if (pos == stall_at_) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        stalled_ = true;
      }
      moved_.notify_all();
      (void)ctx_->SleepFor(std::chrono::hours(1));
      return Fail(ErrCanceled);
    }
    size_t n = std::min({buf.size(), data_.size() - pos, stall_at_ - pos});
    std::memcpy(buf.data(), data_.data() + pos, n);
    {
      std::lock_guard<std::mutex> lock(mu_);
      pos_ = pos + n;
    }
    moved_.notify_all();
    return n;
  }

  size_t bytes_read() const {
    std::lock_guard<std::mutex> lock(mu_);
    return pos_;
  }
  // Whether n bytes have been read within timeout.
  bool WaitForRead(size_t n, std::chrono::seconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return moved_.wait_for(lock, timeout, [&] { return pos_ >= n; });
  }
  // Whether the source has come to its stall point within timeout.
  bool WaitForStall(std::chrono::seconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return moved_.wait_for(lock, timeout, [&] { return stalled_; });
  }

 private:
  const std::string data_;
  const size_t stall_at_;
  const Context* ctx_;
  mutable std::mutex mu_;
  mutable std::condition_variable moved_;
  size_t pos_ = 0;  // guarded by mu_
  bool stalled_ = false;
};

// While the daemon works on one WRITE, the copy reads the next chunk: each
// WRITE's answer is held back until the source has given the chunk after it.
// It reads no further than that before the answer (the request after it
// waits for the answer), and the daemon sees the same requests as ever.
TEST_F(ContentRoutinesTest, TheNextChunkIsReadWhileTheDaemonAnswers) {
  const std::string data = Pattern(3 * kMiB + 5);
  WatchedSource source(data);
  struct Seen {
    int64_t offset;
    size_t read_on_arrival;  // what the source had given when the WRITE arrived
    size_t read_ahead_to;    // what it must give before the WRITE is answered
    bool read_ahead;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  bool gave_up = false;
  auto ingest = ingest_;
  fake_.Handle(kWrite, [&, ingest](const FakeRequest& r) {
    auto req = r.As<api::WriteContentRequest>();
    if (req.action() == api::WRITE) {
      Seen s{req.offset(), source.bytes_read(), 0, false};
      s.read_ahead_to =
          std::min(data.size(), static_cast<size_t>(req.offset()) + req.data().size() + kMiB);
      // A copy that reads only after the answer never gets there: give up
      // on it after a while rather than hang, and once only.
      s.read_ahead = source.WaitForRead(s.read_ahead_to, std::chrono::seconds(gave_up ? 0 : 10));
      std::lock_guard<std::mutex> lock(mu);
      gave_up = gave_up || !s.read_ahead;
      seen.push_back(s);
    }
    return ingest->Answer(r);
  });

  Descriptor desc{.digest = Sha256Of(data), .size = static_cast<int64_t>(data.size())};
  ASSERT_TRUE(WriteBlob(ctx_, store_, "ahead", source, desc));
  EXPECT_TRUE(ingest_->held == data) << ingest_->held.size() << " bytes held";
  EXPECT_EQ(WriteSequence(), (std::vector<Sent>{{api::STAT, 0, 0},
                                                {api::STAT, 0, 0},
                                                {api::WRITE, 0, kMiB},
                                                {api::WRITE, kMiB, kMiB},
                                                {api::WRITE, 2 * kMiB, kMiB},
                                                {api::WRITE, 3 * kMiB, 5},
                                                {api::COMMIT, desc.size, 0}}));
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(seen.size(), 4u);
  for (const Seen& s : seen) {
    SCOPED_TRACE("WRITE at " + std::to_string(s.offset));
    EXPECT_TRUE(s.read_ahead) << "the source had given " << source.bytes_read() << " bytes, not "
                              << s.read_ahead_to;
    EXPECT_LE(s.read_on_arrival, s.read_ahead_to);
  }
}

// Takes every idle buffer out of the copy pool while it lives, so that each
// buffer taken meanwhile is a new one and made() counts them.
class EmptiedCopyPool {
 public:
  EmptiedCopyPool() {
    // More than the pool keeps idle.
    for (int i = 0; i < 16; ++i) held_.push_back(BufferPool::Copy().Get());
  }

 private:
  std::vector<PooledBuffer> held_;
};

// A stream goes through two buffers (one when it ends inside the first), and
// both are back in the pool however the copy ends.  A copy that fails on an
// answer reads at most one chunk ahead and sends nothing of it.
TEST_F(ContentRoutinesTest, AStreamTakesTwoBuffersAndGivesThemBackOnEveryWayOut) {
  const std::string data = Pattern(3 * kMiB + 5);
  struct Case {
    const char* name;
    size_t size;
    SourceCaps caps;
    std::function<void(FakeIngest&)> edit;
    std::string text;  // empty: the write succeeds
    std::vector<Sent> writes;
    size_t most_read;  // bytes of the source read (at most, when call_ends)
    size_t buffers;
    // The daemon ends the call: the send of the WRITE it refuses may then
    // fail too, before the next chunk is read, and take one buffer only.
    bool call_ends = false;
  };
  const Case cases[] = {
      {"under one chunk", 1000, {}, {}, "", {{api::WRITE, 0, 1000}}, 1000, 1},
      {"exactly one chunk", kMiB, {}, {}, "", {{api::WRITE, 0, kMiB}}, kMiB, 2},
      {"several chunks",
       data.size(),
       {},
       {},
       "",
       {{api::WRITE, 0, kMiB},
        {api::WRITE, kMiB, kMiB},
        {api::WRITE, 2 * kMiB, kMiB},
        {api::WRITE, 3 * kMiB, 5}},
       data.size(),
       2},
      {"short write while the next chunk is read",
       data.size(),
       {},
       [](FakeIngest& i) { i.short_by = 1; },
       "failed to copy: short write",
       {{api::WRITE, 0, kMiB}},
       2 * kMiB,
       2},
      {"write refused while the next chunk is read",
       data.size(),
       {},
       [](FakeIngest& i) {
         i.write_status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "daemon going away");
       },
       "failed to copy: failed to send write: daemon going away: unavailable",
       {{api::WRITE, 0, kMiB}},
       2 * kMiB,
       2,
       true},
      {"source fails inside the chunk read ahead",
       data.size(),
       {.fail_with = "disk on fire", .fail_at = kMiB + kMiB / 2},
       {},
       "failed to copy: disk on fire",
       {{api::WRITE, 0, kMiB}, {api::WRITE, kMiB, kMiB / 2}},
       kMiB + kMiB / 2,
       2},
      {"source fails where the chunk read ahead starts",
       data.size(),
       {.fail_with = "disk on fire", .fail_at = kMiB},
       {},
       "failed to copy: disk on fire",
       {{api::WRITE, 0, kMiB}},
       kMiB,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Clear();
    auto ingest = std::make_shared<FakeIngest>();
    if (c.edit) c.edit(*ingest);
    fake_.Handle(kWrite, [ingest](const FakeRequest& r) { return ingest->Answer(r); });
    TestSource source(data.substr(0, c.size), c.caps);
    {
      EmptiedCopyPool emptied;
      const size_t made = BufferPool::Copy().made();
      Status s = WriteBlob(ctx_, store_, "r", source, {});
      if (c.text.empty()) {
        EXPECT_OK(s);
      } else {
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().text(), c.text);
      }
      const size_t taken = BufferPool::Copy().made() - made;
      if (c.call_ends) {
        EXPECT_GE(taken, 1u);
        EXPECT_LE(taken, c.buffers);
      } else {
        EXPECT_EQ(taken, c.buffers);
      }
      // Back in the pool: taking them again makes none.
      std::vector<PooledBuffer> again;
      for (size_t i = 0; i < taken; ++i) again.push_back(BufferPool::Copy().Get());
      EXPECT_EQ(BufferPool::Copy().made() - made, taken);
    }
    if (c.call_ends) {
      EXPECT_LE(source.bytes_read, c.most_read);
    } else {
      EXPECT_EQ(source.bytes_read, c.most_read);
    }
    if (c.text.empty()) {
      EXPECT_TRUE(ingest->held == data.substr(0, c.size)) << ingest->held.size() << " bytes held";
    }
    std::vector<Sent> want = {{api::STAT, 0, 0}, {api::STAT, 0, 0}};
    want.insert(want.end(), c.writes.begin(), c.writes.end());
    if (c.text.empty()) want.push_back({api::COMMIT, static_cast<int64_t>(c.size), 0});
    EXPECT_EQ(WriteSequence(), want);
  }
}

// An allocation failure thrown while the next chunk is read passes through
// the copy, which first lets the write in flight end: its payload must not
// go back to the pool while the connection may still send it.
TEST_F(ContentRoutinesTest, AThrowWhileAWriteIsInFlightEndsTheWriteFirst) {
  auto writer = store_.Writer(ctx_, {content::WithRef("thrown")});
  ASSERT_OK(writer);
  TestSource source(Pattern(3 * kMiB), {.fail_at = kMiB + 10, .throw_bad_alloc = true});
  EXPECT_THROW((void)Copy(ctx_, **writer, source, 0, ""), std::bad_alloc);
  EXPECT_FALSE((*writer)->write_in_flight());
  EXPECT_EQ(WriteSequence(),
            (std::vector<Sent>{{api::STAT, 0, 0}, {api::STAT, 0, 0}, {api::WRITE, 0, kMiB}}));
  EXPECT_TRUE(ingest_->held == Pattern(kMiB)) << ingest_->held.size() << " bytes held";
}

// A cancelled run ends a copy within a second wherever it waits: on the
// daemon's answer to a WRITE, or on the source while it reads ahead.
TEST_F(ContentRoutinesTest, CancellingEndsTheCopyWithinASecond) {
  const std::string data = Pattern(4 * kMiB);
  enum Where { kAnswer, kSource };
  struct Case {
    const char* name;
    Where where;
    std::vector<Sent> writes;
  } cases[] = {
      {"waiting for an answer", kAnswer, {{api::WRITE, 0, kMiB}}},
      {"reading the next chunk", kSource, {{api::WRITE, 0, kMiB}, {api::WRITE, kMiB, kMiB}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Clear();
    auto ingest = std::make_shared<FakeIngest>();
    fake_.Handle(kWrite, [&c, ingest](const FakeRequest& r) {
      if (c.where == kAnswer && r.As<api::WriteContentRequest>().action() == api::WRITE) {
        return FakeAnswer::Hang();
      }
      return ingest->Answer(r);
    });
    Context cancellable = ctx_.WithCancel();
    // Where kSource stalls: inside the chunk read while the second WRITE is
    // in flight.
    WatchedSource source(data, c.where == kSource ? 2 * kMiB + 100 : std::string::npos,
                         &cancellable);
    std::chrono::steady_clock::time_point cancelled_at;
    std::thread canceller([&] {
      // The copy's own milestones: the held WRITE has arrived and the chunk
      // after it has been read; or the source has stalled and the WRITE
      // sent before has arrived.
      bool there = c.where == kAnswer ? fake_.WaitForRequests(3, std::chrono::seconds(10)) &&
                                            source.WaitForRead(2 * kMiB, std::chrono::seconds(10))
                                      : source.WaitForStall(std::chrono::seconds(10)) &&
                                            fake_.WaitForRequests(4, std::chrono::seconds(10));
      EXPECT_TRUE(there);
      cancelled_at = std::chrono::steady_clock::now();
      cancellable.Cancel();
    });
    Status s = WriteBlob(cancellable, store_, "cancelled", source, {});
    auto ended = std::chrono::steady_clock::now();
    canceller.join();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(ErrCanceled)) << s.error().text();
    EXPECT_EQ(s.error().text().rfind("failed to copy: ", 0), 0u) << s.error().text();
    EXPECT_LT(ended - cancelled_at, std::chrono::seconds(1));
    std::vector<Sent> want = {{api::STAT, 0, 0}, {api::STAT, 0, 0}};
    want.insert(want.end(), c.writes.begin(), c.writes.end());
    EXPECT_EQ(WriteSequence(), want);
  }
}

// Between StartWrite and FinishWrite nothing else goes out on the stream:
// the request would take the write's answer.
TEST_F(ContentRoutinesTest, NothingElseIsSentWhileAWriteWaitsForItsAnswer) {
  auto writer = store_.Writer(ctx_, {content::WithRef("halves")});
  ASSERT_OK(writer);
  ContentWriter& w = **writer;
  const std::string a = Pattern(100), b = Pattern(200);
  ASSERT_TRUE(w.StartWrite(a));
  EXPECT_TRUE(w.write_in_flight());
  const std::string refused = "a write is still waiting for its answer";
  EXPECT_EQ(w.StartWrite(b).error().text(), "failed to send write: " + refused);
  EXPECT_EQ(w.Stat().error().text(), "error getting writer status: " + refused);
  EXPECT_EQ(w.Commit(ctx_, 0, "").error().text(), "commit failed: " + refused);
  auto n = w.FinishWrite();
  ASSERT_OK(n);
  EXPECT_EQ(*n, a.size());
  EXPECT_EQ(w.offset(), 100);
  EXPECT_FALSE(w.write_in_flight());
  EXPECT_EQ(w.FinishWrite().error().text(),
            "failed to send write: no write is waiting for its answer");

  // Closing with a write in flight drops its answer and ends the call.
  ASSERT_TRUE(w.StartWrite(b));
  EXPECT_TRUE(w.Close());
  EXPECT_FALSE(w.write_in_flight());
  EXPECT_EQ(WriteSequence(),
            (std::vector<Sent>{{api::STAT, 0, 0}, {api::WRITE, 0, 100}, {api::WRITE, 100, 200}}));
  EXPECT_EQ(ingest_->held, a + b);
}

TEST_F(ContentRoutinesTest, FirstStatAnswers) {
  fake_.Clear();
  // Three attempts: held already; refused; then a normal write.
  fake_.Script(kWrite, {FakeAnswer::Status(grpc::StatusCode::ALREADY_EXISTS,
                                           "content sha256:abc: already exists"),
                        FakeAnswer::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad ref")});
  TestSource held(Pattern(100));
  EXPECT_TRUE(WriteBlob(ctx_, store_, "r", held, {.digest = Sha256Of(Pattern(100)), .size = 100}));
  EXPECT_EQ(held.reads + held.seeks + held.read_ats + held.takes, 0);
  EXPECT_EQ(fake_.requests(kWrite).size(), 1u);

  TestSource refused(Pattern(100));
  EXPECT_TRUE(FailsWith(WriteBlob(ctx_, store_, "r", refused, {}), ErrInvalidArgument,
                        "failed to open writer: bad ref: invalid argument"));
  EXPECT_EQ(refused.reads, 0);
}

// The ref stays busy for a while: OpenWriter waits below 16, 32, ... 1024 ms,
// then below 2048 ms each time, opening a new stream per attempt.
TEST_F(ContentRoutinesTest, OpenWriterBacksOffWhileTheRefIsBusy) {
  constexpr int kBusy = 40;
  fake_.Clear();
  std::vector<FakeAnswer> busy;
  for (int i = 0; i < kBusy; ++i) {
    busy.push_back(FakeAnswer::Status(grpc::StatusCode::UNAVAILABLE, "ref r locked"));
  }
  fake_.Script(kWrite, std::move(busy));
  auto ingest = std::make_shared<FakeIngest>();
  fake_.Handle(kWrite, [ingest](const FakeRequest& r) { return ingest->Answer(r); });

  std::vector<int64_t> waits;
  auto writer = OpenWriter(ctx_, store_, {content::WithRef("r")},
                           [&](const Context&, std::chrono::milliseconds d) {
                             waits.push_back(d.count());
                             return false;
                           });
  ASSERT_OK(writer);
  (void)(*writer)->Close();

  ASSERT_EQ(waits.size(), static_cast<size_t>(kBusy));
  int64_t capped_max = 0;
  for (size_t i = 0; i < waits.size(); ++i) {
    int64_t bound = std::min<int64_t>(int64_t{16} << i, 2048);
    EXPECT_GE(waits[i], 0);
    EXPECT_LT(waits[i], bound) << "attempt " << i;
    if (bound == 2048) capped_max = std::max(capped_max, waits[i]);
  }
  // 33 draws below 2048: all of them below 1024 would mean the cap is lower.
  EXPECT_GE(capped_max, 1024);

  // One stream per attempt.
  std::set<int> calls;
  for (const auto& r : fake_.requests(kWrite)) calls.insert(r.call);
  EXPECT_EQ(calls.size(), static_cast<size_t>(kBusy + 1));
}

TEST_F(ContentRoutinesTest, OpenWriterStopsOnOtherErrorsAndOnCancellation) {
  fake_.Clear();
  fake_.Script(kWrite, {FakeAnswer::Status(grpc::StatusCode::NOT_FOUND, "no such thing")});
  int sleeps = 0;
  auto counting = [&](const Context&, std::chrono::milliseconds) {
    ++sleeps;
    return false;
  };
  EXPECT_TRUE(
      FailsWith(OpenWriter(ctx_, store_, {}, counting), ErrNotFound, "no such thing: not found"));
  EXPECT_EQ(sleeps, 0);

  // Busy for ever: only cancelling the context ends it, with the last failure.
  fake_.Clear();
  fake_.SetDefault(FakeAnswer::Status(grpc::StatusCode::UNAVAILABLE, "ref r locked"));
  // The daemon itself is there: it answers a lookup, so the wait goes on.
  fake_.Handle(kInfo, [](const FakeRequest&) {
    return FakeAnswer::Status(grpc::StatusCode::NOT_FOUND, "no such blob");
  });
  Context cancellable = ctx_.WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancellable.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto writer = OpenWriter(cancellable, store_, {content::WithRef("r")});
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_TRUE(FailsWith(writer, ErrUnavailable, "ref r locked: unavailable"));
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_GT(fake_.requests(kWrite).size(), 1u);
}

api::InfoResponse InfoAnswer(const std::string& digest, int64_t size) {
  api::InfoResponse resp;
  resp.mutable_info()->set_digest(digest);
  resp.mutable_info()->set_size(size);
  return resp;
}

TEST_F(ContentRoutinesTest, ReadBlobIsOneInfoAndOneRead) {
  api::ReadContentResponse a, b, c;
  a.set_data("0123");
  b.set_data("456789");
  c.set_data("extra");
  struct Case {
    const char* name;
    int64_t size;
    std::vector<const google::protobuf::MessageLite*> answers;
    grpc::Status end;
    std::optional<std::string> want;  // nullopt: fails with text
    std::string text;
  };
  const Case cases[] = {
      {"two answers fill the blob", 10, {&a, &b}, grpc::Status::OK, "0123456789", ""},
      {"bytes beyond the size are dropped", 10, {&a, &b, &c}, grpc::Status::OK, "0123456789", ""},
      {"stream ends early", 10, {&a}, grpc::Status::OK, std::nullopt, "unexpected EOF"},
      {"stream fails",
       10,
       {&a},
       grpc::Status(grpc::StatusCode::NOT_FOUND, "gone"),
       std::nullopt,
       "rpc error: code = NotFound desc = gone"},
      {"empty blob", 0, {}, grpc::Status::OK, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Clear();
    fake_.Script(kInfo, {FakeAnswer::Reply(InfoAnswer("sha256:abc", c.size))});
    fake_.Script(kRead, {FakeAnswer::Stream(c.answers, c.end)});
    // The descriptor's size is not what is read: the daemon's is.
    Result<std::string> got = ReadBlob(ctx_, store_, {.digest = "sha256:abc", .size = 999});
    if (c.want) {
      ASSERT_OK(got);
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.text);
      if (c.text == "unexpected EOF") {
        EXPECT_TRUE(got.error().Is(ErrUnexpectedEOF));
      }
    }
    auto all = fake_.requests();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].method, kInfo);
    EXPECT_EQ(all[0].As<api::InfoRequest>().digest(), "sha256:abc");
    EXPECT_EQ(all[1].method, kRead);
    auto read = all[1].As<api::ReadContentRequest>();
    EXPECT_EQ(read.digest(), "sha256:abc");
    EXPECT_EQ(read.offset(), 0);
    EXPECT_EQ(read.size(), c.size);
  }
}

TEST_F(ContentRoutinesTest, ReadBlobInfoFailureIsMapped) {
  fake_.Script(kInfo, {FakeAnswer::Status(grpc::StatusCode::NOT_FOUND,
                                          "content digest sha256:abc: not found")});
  EXPECT_TRUE(FailsWith(ReadBlob(ctx_, store_, {.digest = "sha256:abc"}), ErrNotFound,
                        "content digest sha256:abc: not found"));
  EXPECT_TRUE(fake_.requests(kRead).empty());
}

// NewReader turns each Read into one ReadAt at the current position, asking
// for no more than is left, and asks nothing once at the end.
TEST_F(ContentRoutinesTest, NewReaderReadsInOrderWithoutReadingPastTheSize) {
  api::ReadContentResponse part;
  part.set_data("abcdefg");
  fake_.Script(kInfo, {FakeAnswer::Reply(InfoAnswer("sha256:abc", 7))});
  fake_.Script(kRead, {FakeAnswer::Stream({&part}), FakeAnswer::Stream({&part})});
  auto reader = store_.ReaderAt(ctx_, {.digest = "sha256:abc"});
  ASSERT_TRUE(reader);
  EXPECT_EQ((*reader)->Size(), 7);
  auto source = NewReader(**reader);
  char buf[5];
  auto n = source->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "abcde");
  n = source->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "ab");  // the second stream restarts at offset 5
  n = source->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);

  auto reads = fake_.requests(kRead);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].As<api::ReadContentRequest>().offset(), 0);
  EXPECT_EQ(reads[0].As<api::ReadContentRequest>().size(), 5);
  EXPECT_EQ(reads[1].As<api::ReadContentRequest>().offset(), 5);
  EXPECT_EQ(reads[1].As<api::ReadContentRequest>().size(), 2);

  // A zero-size blob ends without any Read stream.
  fake_.Clear();
  fake_.Script(kInfo, {FakeAnswer::Reply(InfoAnswer("sha256:empty", 0))});
  auto empty = store_.ReaderAt(ctx_, {.digest = "sha256:empty"});
  ASSERT_TRUE(empty);
  auto empty_source = NewReader(**empty);
  n = empty_source->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(fake_.requests(kRead).empty());
}

TEST_F(ContentRoutinesTest, UpdateSendsEveryFieldAndTheMaskEvenWhenEmpty) {
  api::UpdateResponse resp;
  resp.mutable_info()->set_digest("sha256:abc");
  resp.mutable_info()->set_size(3);
  (*resp.mutable_info()->mutable_labels())["x"] = "1";
  resp.mutable_info()->mutable_created_at()->set_seconds(1700000000);
  resp.mutable_info()->mutable_created_at()->set_nanos(5);
  fake_.Script(kUpdate, {FakeAnswer::Reply(resp), FakeAnswer::Reply(resp)});

  ContentInfo info{.digest = "sha256:abc", .labels = {{"x", "1"}, {"empty", ""}}};
  auto got = store_.Update(ctx_, info, {"labels.x", "labels.empty"});
  ASSERT_OK(got);
  EXPECT_EQ(got->digest, "sha256:abc");
  EXPECT_EQ(got->size, 3);
  EXPECT_EQ(got->labels, (std::map<std::string, std::string>{{"x", "1"}}));
  EXPECT_EQ(got->created_at, (ContentTime{1700000000, 5}));
  ASSERT_TRUE(store_.Update(ctx_, info, {}));

  auto sent = fake_.requests(kUpdate);
  ASSERT_EQ(sent.size(), 2u);
  auto req = sent[0].As<api::UpdateRequest>();
  EXPECT_EQ(req.info().digest(), "sha256:abc");
  EXPECT_TRUE(req.info().has_created_at());
  EXPECT_EQ(req.info().created_at().seconds(), -62135596800);
  EXPECT_EQ(req.info().updated_at().seconds(), -62135596800);
  EXPECT_EQ(req.info().labels().at("empty"), "");
  EXPECT_EQ(
      std::vector<std::string>(req.update_mask().paths().begin(), req.update_mask().paths().end()),
      (std::vector<std::string>{"labels.x", "labels.empty"}));
  auto bare = sent[1].As<api::UpdateRequest>();
  EXPECT_TRUE(bare.has_update_mask());
  EXPECT_EQ(bare.update_mask().paths_size(), 0);
}

TEST_F(ContentRoutinesTest, WalkStopsAtTheCallbacksFirstError) {
  api::ListContentResponse page1, page2;
  page1.add_info()->set_digest("sha256:1");
  page1.add_info()->set_digest("sha256:2");
  page2.add_info()->set_digest("sha256:3");
  const Error stop = Error::Sentinel("enough");
  fake_.Script(kList, {FakeAnswer::Stream({&page1, &page2}), FakeAnswer::Stream({&page1, &page2}),
                       FakeAnswer::Stream({&page1}, grpc::Status(grpc::StatusCode::UNAVAILABLE,
                                                                 "daemon stopping"))});
  std::vector<std::string> seen;
  ASSERT_TRUE(store_.Walk(ctx_,
                          [&](const ContentInfo& i) -> Status {
                            seen.push_back(i.digest);
                            return Ok();
                          },
                          {"labels.a==b"}));
  EXPECT_EQ(seen, (std::vector<std::string>{"sha256:1", "sha256:2", "sha256:3"}));
  auto list = fake_.requests(kList);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].As<api::ListContentRequest>().filters(0), "labels.a==b");

  seen.clear();
  Status s = store_.Walk(ctx_, [&](const ContentInfo& i) -> Status {
    seen.push_back(i.digest);
    if (seen.size() == 2) return Fail(stop);
    return Ok();
  });
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error() == stop);  // returned as it is, not wrapped
  EXPECT_EQ(seen.size(), 2u);

  EXPECT_TRUE(FailsWith(store_.Walk(ctx_, [](const ContentInfo&) { return Ok(); }), ErrUnavailable,
                        "daemon stopping: unavailable"));
}

// A WRITE carries its payload without a copy into a message: its bytes on
// the wire must still be exactly the serialized request, zero fields left out.
TEST(WriteEncodingTest, AWriteIsTheSerializedRequest) {
  // Takes every WRITE whole, wherever it starts.
  const testing::FakeHandler take_all = [](const FakeRequest& r) {
    auto req = r.As<api::WriteContentRequest>();
    api::WriteContentResponse resp;
    resp.set_action(req.action());
    resp.set_offset(req.offset() + static_cast<int64_t>(req.data().size()));
    return FakeAnswer::Reply(resp);
  };
  FakeDaemon fake;
  fake.Handle(kWrite, take_all);
  auto client = testing::ConnectOrDie(fake.socket());
  ContentStore store(*client);
  struct Case {
    int64_t offset;
    size_t size;
  };
  const Case cases[] = {
      {0, 0},
      {0, 1},
      {1, 0},
      {127, 127},
      {128, 128},
      {300, 16383},
      {kMiB, 16384},
      {int64_t{1} << 40, static_cast<size_t>(kMiB)},
      {0, 2 * kMiB + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + " + " + std::to_string(c.size));
    auto writer = store.Writer(testing::DefaultNs(), {content::WithRef("encoding")});
    ASSERT_OK(writer);
    (*writer)->Truncate(c.offset);
    const std::string data = Pattern(c.size);
    auto written = (*writer)->Write(data);
    ASSERT_OK(written);
    EXPECT_EQ(*written, c.size);
    EXPECT_EQ((*writer)->offset(), c.offset + static_cast<int64_t>(c.size));
    api::WriteContentRequest want;
    want.set_action(api::WRITE);
    want.set_offset(c.offset);
    want.set_data(data);
    std::vector<FakeRequest> sent = fake.requests(kWrite);
    ASSERT_FALSE(sent.empty());
    EXPECT_TRUE(sent.back().message == want.SerializeAsString());
    fake.Clear();
    fake.Handle(kWrite, take_all);
  }
}

}  // namespace
}  // namespace ferrobake

namespace ferrobake {
namespace {

// A daemon that goes away in the middle of a write or a read: the call ends
// with an error instead of waiting for ever.
TEST(ContentDaemonGoneTest, WriteAndReadEndWhenTheDaemonDies) {
  struct Case {
    const char* name;
    size_t requests;  // the fake dies once these have arrived
    std::function<Status(const Context&, const ContentStore&)> run;
  };
  const std::string data = Pattern(3 * kMiB);
  const Case cases[] = {
      {"write", 3,
       [&](const Context& ctx, const ContentStore& store) {
         TestSource source(data);
         return WriteBlob(ctx, store, "r", source, {});
       }},
      {"read", 2,
       [](const Context& ctx, const ContentStore& store) -> Status {
         FB_RETURN_IF_ERROR(ReadBlob(ctx, store, {.digest = "sha256:abc"}));
         return Ok();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon fake;
    auto ingest = std::make_shared<FakeIngest>();
    fake.Handle(kWrite, [ingest](const FakeRequest& r) {
      if (r.As<api::WriteContentRequest>().action() == api::WRITE) return FakeAnswer::Hang();
      return ingest->Answer(r);
    });
    fake.Script(kInfo, {FakeAnswer::Reply(InfoAnswer("sha256:abc", 100))});
    fake.Script(kRead, {FakeAnswer::Hang()});
    auto client = testing::ConnectOrDie(fake.socket());
    ContentStore store(*client);
    std::thread killer([&] {
      EXPECT_TRUE(fake.WaitForRequests(c.requests, std::chrono::seconds(5)));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      fake.Shutdown();
    });
    auto start = std::chrono::steady_clock::now();
    Status s = c.run(testing::DefaultNs(), store);
    auto took = std::chrono::steady_clock::now() - start;
    killer.join();
    ASSERT_FALSE(s);
    EXPECT_LT(took, std::chrono::seconds(10));
    if (std::string(c.name) == "write") {
      EXPECT_TRUE(s.error().Is(ErrUnavailable)) << s.error().text();
      EXPECT_EQ(s.error().text().rfind("failed to copy: failed to send write: ", 0), 0u)
          << s.error().text();
    } else {
      EXPECT_EQ(s.error().text().rfind("rpc error: code = Unavailable", 0), 0u) << s.error().text();
    }
  }
}

}  // namespace
}  // namespace ferrobake
