// Compression detection, both gzip decompressors (built-in and unpigz), the
// once-per-process choice between them, and the compressing writer.

#include "import/compression.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "daemon/logger.h"
#include "daemon/random.h"
#include "import/buffer_pool.h"
#include "testing/status_matchers.h"

namespace ferrobake {
namespace {

// Compressible but not trivial: words from a small vocabulary.
std::string Text(size_t n) {
  static const char* kWords[] = {"layer ", "blob ", "digest ", "snapshot ", "image\n", "tar "};
  std::string s;
  // The loop stops at the first length of at least n, and the longest word has 9 characters, so
  // the string peaks at n + 8 and never outgrows this reservation.
  s.reserve(n + 16);
  // A fixed seed makes the text the same on each run, and a shorter text is a prefix of a longer
  // one. The seed must not be zero: the shifts and xors below would then yield zero for ever and
  // repeat one word.
  uint64_t x = 88172645463325252ull;
  while (s.size() < n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s += kWords[x % 6];
  }
  s.resize(n);
  return s;
}

// Packs data with the writer under test, so the tests that unpack it show only that both sides
// agree; CompressStreamTest checks the writer against zlib itself. Close has to come before the
// sink is read, because the gzip trailer is written only once the input is known to be complete.
std::string Gzip(std::string_view data) {
  StringSink sink;
  auto w = CompressStream(sink, Compression::kGzip);
  EXPECT_TRUE(w);
  EXPECT_TRUE((*w)->Write(data));
  EXPECT_TRUE((*w)->Close());
  return sink.data();
}

// A plain stream that hands out at most chunk bytes per read, and can fail
// once fail_at bytes were read.
class StreamSource final : public ByteSource {
 public:
  explicit StreamSource(std::string data, size_t chunk = 7000)
      : data_(std::move(data)), chunk_(chunk) {}
  // Returns 0 at the end of the data, which readers take as the end of the stream. With chunk 7000
  // and fail_at 10000, a large buffer gets 7000 bytes, then 3000, then the failure. A fail_at
  // beyond the data is never reached, so the stream just ends.
  Result<size_t> Read(std::span<char> buf) override {
    if (fail_at && pos_ >= *fail_at) return Fail("source broke");
    size_t n = std::min({buf.size(), data_.size() - pos_, chunk_});
    // The check above has already returned when pos_ reached fail_at, so this unsigned subtraction
    // cannot wrap.
    if (fail_at) n = std::min(n, *fail_at - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // Set by a test before reading starts; unset means that the source never fails.
  std::optional<size_t> fail_at;
  size_t pos() const { return pos_; }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// Gathers a stream until a read returns 0. A failed read returns its error and drops what was
// gathered, so a caller sees either the whole content or a failure, never a shortened result.
Result<std::string> ReadAll(ByteSource& r) {
  std::string out;
  char buf[10000];
  for (;;) {
    FB_ASSIGN_OR_RETURN(size_t n, r.Read(buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

TEST(DetectCompressionTest, OnlyGzipIsRecognised) {
  struct Case {
    std::string leading;
    Compression want;
  };
  // The explicit lengths keep embedded zero bytes, at which a plain literal would end. The xz
  // literal is in two pieces because the escape \xfd would otherwise swallow the 7 after it as one
  // more hex digit.
  const Case cases[] = {
      {std::string("\x1f\x8b\x08", 3), Compression::kGzip},
      {std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10), Compression::kGzip},
      {std::string("\x1f\x8b", 2), Compression::kUncompressed},      // too short
      {std::string("\x1f\x8b\x07", 3), Compression::kUncompressed},  // not deflate
      {"", Compression::kUncompressed},
      {"BZh91AY&SY", Compression::kUncompressed},  // bzip2
      {std::string("\xfd"
                   "7zXZ\x00",
                   6),
       Compression::kUncompressed},                                      // xz
      {std::string("\x28\xb5\x2f\xfd", 4), Compression::kUncompressed},  // zstd
      {"ustar\0", Compression::kUncompressed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DetectCompression(c.leading), c.want) << ::testing::PrintToString(c.leading);
  }
  EXPECT_EQ(Extension(Compression::kGzip), "gz");
  EXPECT_EQ(Extension(Compression::kUncompressed), "");
}

TEST(DecompressStreamTest, UncompressedPassesThroughUnchanged) {
  // The first three inputs are shorter than the 10 bytes wanted for detection: running out of
  // input while peeking is not an error, and the bytes already peeked must still come out of the
  // stream.
  const std::string cases[] = {"", "x", std::string("\x1f\x8b", 2), "BZh91AY&SY" + Text(5000),
                               Text(100000)};
  for (const auto& data : cases) {
    StreamSource source(data, 3);  // tiny reads: peeking must gather 10 bytes
    auto r = DecompressStream(source);
    ASSERT_OK(r);
    EXPECT_EQ((*r)->kind(), Compression::kUncompressed);
    auto got = ReadAll(**r);
    ASSERT_TRUE(got);
    // Compared as a bool, so that a mismatch does not print up to 100000 bytes.
    EXPECT_TRUE(*got == data);
    EXPECT_TRUE((*r)->Close());
  }
}

TEST(DecompressStreamTest, DetectionReadsOnlyTheStart) {
  // The packed form must stay longer than 32 KiB, or the position checked below would show the end
  // of the data instead of the buffer's limit. The 1 MiB chunk keeps the source itself from
  // limiting the read.
  const std::string data = Gzip(Text(1 << 20));
  StreamSource source(data, 1 << 20);
  auto r = DecompressStreamWith(source, GzipDecompressor::kBuiltin);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->kind(), Compression::kGzip);
  // One read of at most the 32 KiB buffer.
  EXPECT_EQ(source.pos(), 32u << 10);
  EXPECT_TRUE((*r)->Close());

  StreamSource failing("abc");
  // The very first read fails although data is there. Detection has to return that error and not
  // treat the stream as a short uncompressed one.
  failing.fail_at = 0;
  auto broken = DecompressStream(failing);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "source broke");
}

// Each test here runs once per decompressor, named explicitly through DecompressStreamWith so that
// the process-wide choice plays no part. The kUnpigz runs need the unpigz program to be installed.
class GzipTest : public ::testing::TestWithParam<GzipDecompressor> {};

TEST_P(GzipTest, RoundTrip) {
  const std::string plain = Text(3 << 20);
  const std::string packed = Gzip(plain);
  ASSERT_LT(packed.size(), plain.size() / 2);
  // Two members back to back read as one stream.
  const std::string twice = packed + Gzip("tail");
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"one member", packed, plain},
      {"two members", twice, plain + "tail"},
      {"empty content", Gzip(""), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamSource source(c.input);
    auto r = DecompressStreamWith(source, GetParam());
    ASSERT_OK(r);
    EXPECT_EQ((*r)->kind(), Compression::kGzip);
    auto got = ReadAll(**r);
    ASSERT_OK(got);
    EXPECT_EQ(got->size(), c.want.size());
    EXPECT_TRUE(*got == c.want);
    EXPECT_TRUE((*r)->Close());
  }
}

// Damaged input must fail, never read as a shorter stream.
TEST_P(GzipTest, CorruptInputFails) {
  const std::string packed = Gzip(Text(200000));
  std::string flipped = packed;
  flipped[packed.size() / 2] ^= 0x55;
  std::string bad_crc = packed;
  // A gzip member ends in 8 bytes, a 4-byte checksum and then the 4-byte length, so the sixth byte
  // from the end lies in the checksum. The compressed data stays intact and only the final
  // comparison can notice.
  bad_crc[packed.size() - 6] ^= 0x01;
  struct Case {
    const char* name;
    std::string input;
  };
  // Cutting 4 bytes removes just the length field: all content and the checksum are present, yet
  // the stream must still count as incomplete.
  const Case cases[] = {
      {"cut in the middle", packed.substr(0, packed.size() / 2)},
      {"cut before the trailer", packed.substr(0, packed.size() - 4)},
      {"flipped byte in the data", flipped},
      {"wrong checksum", bad_crc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamSource source(c.input);
    auto r = DecompressStreamWith(source, GetParam());
    // The header is intact in all four inputs, so opening succeeds and the damage must show up
    // while reading.
    ASSERT_OK(r);
    auto got = ReadAll(**r);
    EXPECT_FALSE(got) << "read " << got->size() << " bytes without error";
    // Closing succeeds even after a failed read; the error is reported by the read alone.
    EXPECT_TRUE((*r)->Close());
  }
}

TEST_P(GzipTest, SourceFailureSurfaces) {
  const std::string packed = Gzip(Text(1 << 20));
  StreamSource source(packed);
  // The header is handed out well before this point, so opening succeeds and the failure comes in
  // the middle of reading.
  source.fail_at = packed.size() / 2;
  auto r = DecompressStreamWith(source, GetParam());
  ASSERT_OK(r);
  auto got = ReadAll(**r);
  ASSERT_FALSE(got);
  if (GetParam() == GzipDecompressor::kBuiltin) {
    EXPECT_EQ(got.error().text(), "source broke");
  } else {
    // The program sees its input end early and fails: "%s: %s".
    EXPECT_EQ(got.error().text().rfind("exit status ", 0), 0u) << got.error().text();
  }
  EXPECT_TRUE((*r)->Close());
}

// The last argument names the runs, as in BothDecompressors/GzipTest.RoundTrip/Unpigz, where an
// index would otherwise stand.
INSTANTIATE_TEST_SUITE_P(BothDecompressors, GzipTest,
                         ::testing::Values(GzipDecompressor::kBuiltin, GzipDecompressor::kUnpigz),
                         [](const auto& info) {
                           return info.param == GzipDecompressor::kBuiltin ? "Builtin" : "Unpigz";
                         });

// 1F 8B 08 then reserved flag bits: the built-in reader reads the header at
// once and refuses it; unpigz only fails once its output is read.
const std::string kDamagedHeader("\x1f\x8b\x08\xe0\x00\x00\x00\x00\x00\xff garbage", 19);

TEST(DamagedHeaderTest, BuiltinRefusesAtOnceUnpigzFailsOnRead) {
  StreamSource a(kDamagedHeader);
  auto builtin = DecompressStreamWith(a, GzipDecompressor::kBuiltin);
  ASSERT_FALSE(builtin);
  EXPECT_EQ(builtin.error().text(), "gzip: invalid header");

  StreamSource b(kDamagedHeader);
  auto unpigz = DecompressStreamWith(b, GzipDecompressor::kUnpigz);
  ASSERT_OK(unpigz);
  EXPECT_EQ((*unpigz)->kind(), Compression::kGzip);
  auto got = ReadAll(**unpigz);
  ASSERT_FALSE(got);
  // "%s: %s": how the program ended, then what it wrote to its error output.
  const std::string text = got.error().text();
  EXPECT_EQ(text.rfind("exit status ", 0), 0u) << text;
  EXPECT_NE(text.find("unpigz"), std::string::npos) << text;
  EXPECT_TRUE((*unpigz)->Close());

  // The fixed gzip header is 10 bytes long and this input stops after 4. What is there is valid,
  // so the error is an unexpected end and not an invalid header.
  StreamSource c(std::string("\x1f\x8b\x08\x00", 4));
  EXPECT_TRUE(DecompressStreamWith(c, GzipDecompressor::kBuiltin).error().Is(ErrUnexpectedEOF));
}

// The child processes of this process, from /proc.
std::vector<pid_t> Children() {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  const std::string self = std::to_string(getpid());
  while (dirent* e = readdir(d)) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string pid, comm, state, ppid;
    // The fourth field of a process's stat file is its parent's pid. An entry without a readable
    // stat file fails the extraction and is skipped. A zombie keeps its entry until it is reaped,
    // so it is counted too.
    if (stat >> pid >> comm >> state >> ppid && ppid == self) out.push_back(std::stoi(pid));
  }
  closedir(d);
  return out;
}

// Counts the entries of /proc/self/task, one per thread, leaving out "." and "..".
size_t Threads() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

TEST(UnpigzTest, ClosingEarlyKillsTheProgramAndLeavesNothingBehind) {
  // Incompressible input: the program blocks on its full output pipe while
  // its input is still being fed.
  const std::string packed = Gzip(RandomBytes(8 << 20));
  // The child counts below mean something only if no earlier test left a process behind.
  ASSERT_TRUE(Children().empty());
  // A baseline is measured, not assumed to be 1, since the test process may have threads of its
  // own.
  const size_t threads = Threads();
  for (int i = 0; i < 3; ++i) {
    StreamSource source(packed);
    auto r = DecompressStreamWith(source, GzipDecompressor::kUnpigz);
    ASSERT_OK(r);
    char buf[1024];
    auto n = (*r)->Read(buf);
    ASSERT_OK(n);
    EXPECT_GT(*n, 0u);
    EXPECT_EQ(Children().size(), 1u);
    EXPECT_GT(Threads(), threads);

    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE((*r)->Close());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Killed and reaped: no child, zombie or otherwise; helper threads gone.
    EXPECT_TRUE(Children().empty());
    EXPECT_EQ(Threads(), threads);
    // The source has no lock, so its position is read only after Close has ended the helper
    // threads. It shows that closing does not first drain the remaining input.
    EXPECT_LT(source.pos(), packed.size());
  }
  // Destroying an open reader closes it too.
  {
    // Declared before r and therefore destroyed after it: the source is still alive while the
    // reader's destructor stops whatever is feeding from it.
    StreamSource source(packed);
    auto r = DecompressStreamWith(source, GzipDecompressor::kUnpigz);
    ASSERT_TRUE(r);
  }
  EXPECT_TRUE(Children().empty());
  EXPECT_EQ(Threads(), threads);
}

TEST(ChooseGzipDecompressorTest, EnvironmentTable) {
  struct Case {
    std::optional<std::string> path;
    std::optional<std::string> env;
    GzipDecompressor want;
    bool warns;
  };
  const std::string unpigz = "/usr/bin/unpigz";
  // Without a path the answer is the built-in reader. With one, unpigz is used unless the variable
  // holds an accepted true value. Empty counts as unset, while "TRue" and " 1" show that neither
  // case nor blanks are adjusted: such values warn and leave unpigz enabled.
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt, GzipDecompressor::kBuiltin, false},
      {std::nullopt, "false", GzipDecompressor::kBuiltin, false},
      {unpigz, std::nullopt, GzipDecompressor::kUnpigz, false},
      {unpigz, "", GzipDecompressor::kUnpigz, false},
      {unpigz, "yes", GzipDecompressor::kUnpigz, true},
      {unpigz, "TRue", GzipDecompressor::kUnpigz, true},
      {unpigz, " 1", GzipDecompressor::kUnpigz, true},
  };
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    cases.push_back({unpigz, t, GzipDecompressor::kBuiltin, false});
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    cases.push_back({unpigz, f, GzipDecompressor::kUnpigz, false});
  }
  std::vector<std::string> entries;
  SetLogSink([&](const std::string& e) { entries.push_back(e); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>"));
    entries.clear();
    EXPECT_EQ(ChooseGzipDecompressor(c.path, c.env), c.want);
    if (!c.warns) {
      EXPECT_TRUE(entries.empty()) << entries.front();  // debug entries are dropped
      continue;
    }
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(entries[0].find("level=warning"), std::string::npos) << entries[0];
    EXPECT_NE(entries[0].find("msg=\"could not parse CONTAINERD_DISABLE_PIGZ: " + *c.env + "\""),
              std::string::npos)
        << entries[0];
    // The value is quoted inside an already quoted field, so its quotes arrive escaped. For yes
    // the entry contains error="parsing \"yes\": invalid syntax".
    EXPECT_NE(entries[0].find("error=\"parsing \\\"" + *c.env + "\\\": invalid syntax\""),
              std::string::npos)
        << entries[0];
  }
  // The sink refers to the local entries, so it has to be removed before that goes out of scope.
  SetLogSink({});
}

// The process-wide choice, made on the first gzip stream: each case runs in
// a fresh process so the choice is made again.  The damaged header tells the
// two apart: only the built-in reader refuses it in DecompressStream.
TEST(ProcessChoiceDeathTest, EnvironmentDecidesOnFirstUse) {
  // This style runs the test binary afresh for each child. A plain fork would inherit a choice
  // that earlier tests had already made.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* env;  // nullptr: unset
    bool builtin;
  };
  // The cases expecting false need unpigz to be found on the machine; without it the built-in
  // reader is chosen and the child exits with 1.
  const Case cases[] = {
      {"true", true}, {"1", true}, {"false", false}, {"junk", false}, {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "<unset>");
    // The child reports through its exit code. For "true" the first stream is refused, the
    // variable turns "false", and the second must be refused as well, giving 0. Were the variable
    // read again, unpigz would accept the second stream and the code would be 1.
    EXPECT_EXIT(
        {
          if (c.env) {
            setenv("CONTAINERD_DISABLE_PIGZ", c.env, 1);
          } else {
            unsetenv("CONTAINERD_DISABLE_PIGZ");
          }
          StreamSource first(kDamagedHeader);
          bool refused = !DecompressStream(first).has_value();
          // Later changes of the variable do not matter any more.
          setenv("CONTAINERD_DISABLE_PIGZ", c.builtin ? "false" : "true", 1);
          StreamSource second(kDamagedHeader);
          bool refused_again = !DecompressStream(second).has_value();
          std::_Exit(refused == c.builtin && refused_again == c.builtin ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// A sink that records each write and whether it was closed.
class RecordingSink final : public ByteSink {
 public:
  Result<size_t> Write(std::string_view d) override {
    if (closed) return Fail("closed");
    // Copies the bytes, since the view need not outlive the call. Empty writes are recorded too,
    // which lets a test see whether they were passed on.
    writes.emplace_back(d);
    return d.size();
  }
  Status Close() override {
    closed = true;
    return Ok();
  }
  std::vector<std::string> writes;
  bool closed = false;
};

TEST(CompressStreamTest, KindsAndTheirWriters) {
  RecordingSink plain;
  auto w = CompressStream(plain, Compression::kUncompressed);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write("abc"));
  ASSERT_TRUE((*w)->Write(""));
  ASSERT_TRUE((*w)->Close());
  EXPECT_FALSE(plain.closed);  // closing the writer leaves the sink open
  EXPECT_EQ(plain.writes, (std::vector<std::string>{"abc", ""}));

  RecordingSink packed;
  auto g = CompressStream(packed, Compression::kGzip);
  ASSERT_TRUE(g);
  const std::string data = RandomBytes(3 << 20);  // incompressible: several chunks
  ASSERT_TRUE((*g)->Write(data));
  ASSERT_TRUE((*g)->Close());
  EXPECT_FALSE(packed.closed);
  // Random bytes do not shrink, so 3 MiB of input gives at least 3 MiB of output; at no more than
  // 1 MiB per write that takes three writes or more.
  ASSERT_GE(packed.writes.size(), 3u);
  std::string all;
  for (const auto& part : packed.writes) {
    EXPECT_LE(part.size(), 1u << 20);
    all += part;
  }
  EXPECT_EQ(DetectCompression(all), Compression::kGzip);
  // zlib's own reader agrees with ours.
  std::string check(data.size(), '\0');
  uLongf len = check.size();
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip wrapper and verify its checksum and
  // length.
  ASSERT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(all.data());
  z.avail_in = all.size();
  z.next_out = reinterpret_cast<Bytef*>(check.data());
  z.avail_out = len;
  // The output buffer is exactly as long as the original, so Z_STREAM_END in this single call
  // means that the whole stream fitted and its trailer matched.
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(z.total_out, data.size());
  inflateEnd(&z);
  EXPECT_TRUE(check == data);

  RecordingSink none;
  // An unsupported value is refused when the writer is requested. The message ends in a space
  // because no format name follows.
  auto bad = CompressStream(none, static_cast<Compression>(7));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unsupported compression format ");
}

TEST(ReadBufferPoolTest, StreamsGiveTheirBufferBack) {
  const std::string packed = Gzip(Text(100000));
  // These streams are destroyed unread, so a buffer must come back from an abandoned reader too.
  // They also fill the pool before the count is taken.
  for (int i = 0; i < 3; ++i) {
    StreamSource s(packed);
    auto r = DecompressStreamWith(s, GzipDecompressor::kBuiltin);
    ASSERT_TRUE(r);
  }
  size_t made = BufferPool::Read().made();
  for (int i = 0; i < 20; ++i) {
    StreamSource s(packed);
    auto r = DecompressStreamWith(s, GzipDecompressor::kBuiltin);
    ASSERT_TRUE(r);
    ASSERT_TRUE(ReadAll(**r));
  }
  // The streams ran one after another, so a returned buffer was there for each; one lost per
  // stream would have raised the count by 20.
  EXPECT_EQ(BufferPool::Read().made(), made);
}

}  // namespace
}  // namespace ferrobake
