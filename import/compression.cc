#include "import/compression.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "daemon/child_signals.h"
#include "daemon/logger.h"
#include "daemon/os_error.h"
#include "import/buffer_pool.h"

extern char** environ;

namespace ferrobake {

namespace {

constexpr char kDisablePigzEnv[] = "CONTAINERD_DISABLE_PIGZ";
constexpr size_t kDetectBytes = 10;

// A read buffer over a stream, taken from the 32 KiB pool for the stream's
// life.  Reads of the underlying stream ask for at most the free space of
// the buffer, except that a caller's read of a whole buffer or more with
// nothing buffered goes straight through.
class BufferedSource final : public ByteSource {
 public:
  explicit BufferedSource(ByteSource& src) : src_(src), buf_(BufferPool::Read().Get()) {}

  // Up to n bytes without consuming them; fewer only at the end of the
  // stream.  REQUIRES: n <= the buffer size.
  Result<std::string_view> Peek(size_t n) {
    if (end_ - begin_ < n && begin_ > 0) Compact();
    while (end_ - begin_ < n && !eof_) {
      FB_RETURN_IF_ERROR(FillOnce());
    }
    return std::string_view(buf_.data() + begin_, std::min(n, end_ - begin_));
  }

  // The buffered bytes, reading the stream once when there are none; empty
  // only at the end of the stream.
  Result<std::string_view> Fill() {
    if (begin_ == end_) {
      begin_ = end_ = 0;
      while (begin_ == end_ && !eof_) FB_RETURN_IF_ERROR(FillOnce());
    }
    return std::string_view(buf_.data() + begin_, end_ - begin_);
  }

  void Consume(size_t n) { begin_ += std::min(n, end_ - begin_); }

  Result<size_t> Read(std::span<char> out) override {
    if (out.empty()) return 0;
    if (begin_ == end_) {
      if (eof_) return 0;
      if (out.size() >= buf_.size()) return src_.Read(out);
      FB_ASSIGN_OR_RETURN(std::string_view have, Fill());
      if (have.empty()) return 0;
    }
    size_t n = std::min(out.size(), end_ - begin_);
    std::memcpy(out.data(), buf_.data() + begin_, n);
    begin_ += n;
    return n;
  }

 private:
  void Compact() {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  Status FillOnce() {
    FB_ASSIGN_OR_RETURN(size_t n,
                        src_.Read(std::span<char>(buf_.data() + end_, buf_.size() - end_)));
    if (n == 0) eof_ = true;
    end_ += n;
    return Ok();
  }

  ByteSource& src_;
  PooledBuffer buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

class PlainReader final : public DecompressReader {
 public:
  explicit PlainReader(std::unique_ptr<BufferedSource> in) : in_(std::move(in)) {}
  Compression kind() const override { return Compression::kUncompressed; }
  Result<size_t> Read(std::span<char> buf) override {
    if (!in_) return Fail("read of a closed stream");
    return in_->Read(buf);
  }
  Status Close() override {
    in_.reset();  // the read buffer goes back to its pool
    return Ok();
  }

 private:
  std::unique_ptr<BufferedSource> in_;
};

// The built-in gzip reader: zlib over the buffered stream, output straight
// into the caller's buffer.  Concatenated gzip members are read as one
// stream, as gzip itself does.
class BuiltinGzipReader final : public DecompressReader {
 public:
  explicit BuiltinGzipReader(std::unique_ptr<BufferedSource> in) : in_(std::move(in)) {}
  ~BuiltinGzipReader() override { (void)Close(); }

  // Reads the first member's header; a damaged or cut header fails here.
  Status Start() {
    std::memset(&z_, 0, sizeof z_);
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) return Fail("gzip: cannot set up zlib");
    initialised_ = true;
    return ReadHeader();
  }

  Compression kind() const override { return Compression::kGzip; }

  Result<size_t> Read(std::span<char> buf) override {
    if (!in_) return Fail("read of a closed stream");
    if (done_ || buf.empty()) return 0;
    for (;;) {
      if (member_ended_) {
        FB_ASSIGN_OR_RETURN(std::string_view more, in_->Fill());
        if (more.empty()) {
          done_ = true;
          return 0;
        }
        inflateReset(&z_);
        member_ended_ = false;
        FB_RETURN_IF_ERROR(ReadHeader());
      }
      FB_ASSIGN_OR_RETURN(std::string_view input, in_->Fill());
      if (input.empty()) return Fail(ErrUnexpectedEOF);
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
      z_.avail_in = static_cast<uInt>(input.size());
      z_.next_out = reinterpret_cast<Bytef*>(buf.data());
      z_.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), 1u << 30));
      uInt asked = z_.avail_out;
      int ret = inflate(&z_, Z_NO_FLUSH);
      in_->Consume(input.size() - z_.avail_in);
      size_t produced = asked - z_.avail_out;
      if (ret == Z_STREAM_END) {
        member_ended_ = true;
      } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
        return Fail(DataError());
      }
      if (produced > 0) return produced;
    }
  }

  Status Close() override {
    if (initialised_) {
      inflateEnd(&z_);
      initialised_ = false;
    }
    in_.reset();
    return Ok();
  }

 private:
  Status ReadHeader() {
    std::memset(&header_, 0, sizeof header_);
    inflateGetHeader(&z_, &header_);
    Bytef none;
    while (header_.done == 0) {
      FB_ASSIGN_OR_RETURN(std::string_view input, in_->Fill());
      if (input.empty()) return Fail(ErrUnexpectedEOF);
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
      z_.avail_in = static_cast<uInt>(input.size());
      // No room for output: Z_BLOCK stops at the first block boundary, so
      // this consumes the header and nothing else.
      z_.next_out = &none;
      z_.avail_out = 0;
      int ret = inflate(&z_, Z_BLOCK);
      in_->Consume(input.size() - z_.avail_in);
      if (ret != Z_OK && ret != Z_BUF_ERROR && ret != Z_STREAM_END) return Fail(DataError());
    }
    return Ok();
  }

  Error DataError() const {
    if (header_.done == 0) return Error("gzip: invalid header");
    std::string msg = z_.msg != nullptr ? z_.msg : "corrupt input";
    if (msg.find("check") != std::string::npos) return Error("gzip: invalid checksum");
    return Error("flate: corrupt input: " + msg);
  }

  std::unique_ptr<BufferedSource> in_;
  z_stream z_;
  gz_header header_;
  bool initialised_ = false;
  bool member_ended_ = false;
  bool done_ = false;
};

Error SpawnError(int err) { return OsError("fork/exec", "unpigz", err); }

// "exit status N" or "signal: NAME", the way a failed program is reported.
std::string ExitText(int wstatus) {
  if (WIFEXITED(wstatus)) return "exit status " + std::to_string(WEXITSTATUS(wstatus));
  if (WIFSIGNALED(wstatus)) {
    const char* name = sigdescr_np(WTERMSIG(wstatus));
    std::string text = name != nullptr ? name : std::to_string(WTERMSIG(wstatus));
    if (!text.empty())
      text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return "signal: " + text;
  }
  return "exit status unknown";
}

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// The external decompressor: "unpigz -d -c" with its standard input fed from
// the stream by one thread, its error output collected by another, and its
// standard output read directly by Read.
class UnpigzReader final : public DecompressReader {
 public:
  explicit UnpigzReader(std::unique_ptr<BufferedSource> in) : in_(std::move(in)) {}
  ~UnpigzReader() override { (void)Close(); }

  Status Start(const std::string& path) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0) return Fail(OsError("pipe", "", errno));
    if (pipe2(out, O_CLOEXEC) != 0) {
      int e = errno;
      ::close(in[0]);
      ::close(in[1]);
      return Fail(OsError("pipe", "", e));
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
      int e = errno;
      for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
      return Fail(OsError("pipe", "", e));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const CleanSignalsSpawnAttr attr;
    char arg0[] = "unpigz", arg1[] = "-d", arg2[] = "-c";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    int rc = posix_spawn(&pid_, path.c_str(), &actions, attr.get(), argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(in[1]);
      ::close(out[0]);
      ::close(err[0]);
      return Fail(SpawnError(rc));
    }
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
    feeder_ = std::thread([this] { Feed(); });
    collector_ = std::thread([this] { Collect(); });
    return Ok();
  }

  Compression kind() const override { return Compression::kGzip; }

  Result<size_t> Read(std::span<char> buf) override {
    if (stdout_ < 0) {
      if (final_error_) return Fail(*final_error_);
      return closed_ ? Result<size_t>(Fail("read of a closed stream")) : Result<size_t>(0);
    }
    if (buf.empty()) return 0;
    for (;;) {
      ssize_t n = ::read(stdout_, buf.data(), buf.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(OsError("read", "unpigz output", errno));
      break;
    }
    // The program closed its output: wait for it and report how it ended.
    CloseFd(stdout_);
    Finish();
    if (final_error_) return Fail(*final_error_);
    return 0;
  }

  Status Close() override {
    if (closed_) return Ok();
    closed_ = true;
    if (pid_ > 0 && !reaped_) {
      stop_.store(true);
      ::kill(pid_, SIGKILL);
    }
    CloseFd(stdout_);
    Finish();
    in_.reset();
    return Ok();
  }

 private:
  // Joins the helper threads, reaps the program and records a failure.
  void Finish() {
    if (collector_.joinable()) collector_.join();
    if (feeder_.joinable()) feeder_.join();
    CloseFd(stderr_);
    if (pid_ > 0 && !reaped_) {
      int wstatus = 0;
      while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
      if (!closed_) {
        if (!(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0)) {
          final_error_ = Error(ExitText(wstatus) + ": " + errors_);
        } else if (feed_error_) {
          final_error_ = feed_error_;
        }
      }
    }
  }

  void Feed() {
    // A write to a pipe whose reader is gone raises SIGPIPE on this thread;
    // blocked here, it stays pending and the write fails with EPIPE instead.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    bool broken = false;
    while (!stop_.load()) {
      Result<std::string_view> chunk = in_->Fill();
      if (!chunk) {
        feed_error_ = chunk.error();
        break;
      }
      if (chunk->empty()) break;
      size_t done = 0;
      while (done < chunk->size()) {
        ssize_t n = ::write(stdin_, chunk->data() + done, chunk->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          broken = true;
          break;
        }
        done += static_cast<size_t>(n);
      }
      in_->Consume(done);
      if (broken) break;
    }
    CloseFd(stdin_);
    if (broken) {
      // Discard the pending SIGPIPE so it is not delivered elsewhere.
      timespec zero{0, 0};
      while (sigtimedwait(&pipe, nullptr, &zero) > 0) {
      }
    }
  }

  void Collect() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(stderr_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      errors_.append(buf, static_cast<size_t>(n));
    }
  }

  std::unique_ptr<BufferedSource> in_;
  pid_t pid_ = -1;
  int stdin_ = -1;  // owned by the feeder thread once started
  int stdout_ = -1;
  int stderr_ = -1;  // read by the collector thread
  std::thread feeder_;
  std::thread collector_;
  std::atomic<bool> stop_{false};
  std::optional<Error> feed_error_;  // written by the feeder, read after join
  std::string errors_;               // written by the collector, read after join
  std::optional<Error> final_error_;
  bool reaped_ = false;
  bool closed_ = false;
};

// The process-wide decompressor choice, made on the first gzip stream.
struct GzipChoice {
  GzipDecompressor which = GzipDecompressor::kBuiltin;
  std::string unpigz_path;
};

const GzipChoice& ProcessGzipChoice() {
  static const GzipChoice choice = [] {
    GzipChoice c;
    std::optional<std::string> path = LookPath("unpigz");
    const char* env = std::getenv(kDisablePigzEnv);
    std::optional<std::string> value;
    if (env != nullptr) value = env;
    c.which = ChooseGzipDecompressor(path, value);
    if (path) c.unpigz_path = *path;
    return c;
  }();
  return choice;
}

// The boolean texts accepted in the environment variable.
std::optional<bool> ParseBool(const std::string& s) {
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (s == t) return true;
  }
  for (const char* f : kFalse) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Compression writers.

class PassThroughWriter final : public ByteSink {
 public:
  explicit PassThroughWriter(ByteSink& sink) : sink_(sink) {}
  Result<size_t> Write(std::string_view data) override { return sink_.Write(data); }
  Status Close() override { return Ok(); }

 private:
  ByteSink& sink_;
};

class GzipWriter final : public ByteSink {
 public:
  explicit GzipWriter(ByteSink& sink) : sink_(sink) {}
  ~GzipWriter() override {
    if (initialised_) deflateEnd(&z_);
  }

  Status Start() {
    std::memset(&z_, 0, sizeof z_);
    if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      return Fail("gzip: cannot set up zlib");
    }
    initialised_ = true;
    out_.resize_and_overwrite(kChunk, [](char*, size_t) { return kChunk; });
    return Ok();
  }

  Result<size_t> Write(std::string_view data) override {
    if (closed_) return Fail("write to a closed gzip writer");
    size_t done = 0;
    while (done < data.size()) {
      // zlib counts in 32-bit units; feed big writes in slices.
      size_t slice = std::min<size_t>(data.size() - done, 1u << 30);
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + done));
      z_.avail_in = static_cast<uInt>(slice);
      FB_RETURN_IF_ERROR(Deflate(Z_NO_FLUSH));
      done += slice;
    }
    return data.size();
  }

  Status Close() override {
    if (closed_) return Ok();
    closed_ = true;
    z_.next_in = nullptr;
    z_.avail_in = 0;
    return Deflate(Z_FINISH);
  }

 private:
  static constexpr size_t kChunk = 1 << 20;

  // Runs deflate until it has taken all input (or finished the stream),
  // handing every full output chunk to the sink.
  Status Deflate(int flush) {
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(out_.data() + used_);
      z_.avail_out = static_cast<uInt>(kChunk - used_);
      int ret = deflate(&z_, flush);
      used_ = kChunk - z_.avail_out;
      if (ret == Z_STREAM_ERROR) return Fail("gzip: compression failed");
      bool finished = flush == Z_FINISH && ret == Z_STREAM_END;
      if (used_ == kChunk || (finished && used_ > 0)) {
        FB_RETURN_IF_ERROR(sink_.Write(std::string_view(out_.data(), used_)));
        used_ = 0;
      }
      if (finished) return Ok();
      if (flush != Z_FINISH && z_.avail_in == 0 && z_.avail_out > 0) return Ok();
    }
  }

  ByteSink& sink_;
  z_stream z_;
  std::string out_;
  size_t used_ = 0;
  bool initialised_ = false;
  bool closed_ = false;
};

}  // namespace

std::string_view Extension(Compression kind) { return kind == Compression::kGzip ? "gz" : ""; }

Compression DetectCompression(std::string_view leading) {
  static constexpr unsigned char kGzipMagic[] = {0x1F, 0x8B, 0x08};
  if (leading.size() >= 3 && std::memcmp(leading.data(), kGzipMagic, 3) == 0) {
    return Compression::kGzip;
  }
  return Compression::kUncompressed;
}

GzipDecompressor ChooseGzipDecompressor(const std::optional<std::string>& unpigz_path,
                                        const std::optional<std::string>& disable_pigz) {
  if (!unpigz_path) {
    Log(LogLevel::kDebug, "unpigz not found, using the built-in gzip reader",
        {{"error", "\"unpigz\": executable file not found in $PATH"}});
    return GzipDecompressor::kBuiltin;
  }
  if (disable_pigz && !disable_pigz->empty()) {
    std::optional<bool> disabled = ParseBool(*disable_pigz);
    if (!disabled) {
      Log(LogLevel::kWarning,
          std::string("could not parse ") + kDisablePigzEnv + ": " + *disable_pigz,
          {{"error", "parsing " + Quote(*disable_pigz) + ": invalid syntax"}});
    } else if (*disabled) {
      return GzipDecompressor::kBuiltin;
    }
  }
  Log(LogLevel::kDebug, "using pigz for decompression");
  return GzipDecompressor::kUnpigz;
}

std::optional<std::string> LookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      candidate += '/';
      candidate += name;
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

namespace {

// forced names the gzip decompressor; without it the process-wide choice,
// made here on the first gzip stream, is used.
Result<std::unique_ptr<DecompressReader>> Decompress(ByteSource& stream,
                                                     std::optional<GzipDecompressor> forced) {
  auto in = std::make_unique<BufferedSource>(stream);
  FB_ASSIGN_OR_RETURN(std::string_view leading, in->Peek(kDetectBytes));
  if (DetectCompression(leading) == Compression::kUncompressed) {
    return std::unique_ptr<DecompressReader>(new PlainReader(std::move(in)));
  }
  GzipDecompressor which;
  std::string path;
  if (forced) {
    which = *forced;
    if (which == GzipDecompressor::kUnpigz) {
      std::optional<std::string> found = LookPath("unpigz");
      if (!found) return Fail(SpawnError(ENOENT));
      path = *found;
    }
  } else {
    const GzipChoice& choice = ProcessGzipChoice();
    which = choice.which;
    path = choice.unpigz_path;
  }
  if (which == GzipDecompressor::kUnpigz) {
    auto reader = std::make_unique<UnpigzReader>(std::move(in));
    FB_RETURN_IF_ERROR(reader->Start(path));
    return std::unique_ptr<DecompressReader>(std::move(reader));
  }
  auto reader = std::make_unique<BuiltinGzipReader>(std::move(in));
  FB_RETURN_IF_ERROR(reader->Start());
  return std::unique_ptr<DecompressReader>(std::move(reader));
}

}  // namespace

Result<std::unique_ptr<DecompressReader>> DecompressStreamWith(ByteSource& stream,
                                                               GzipDecompressor gzip) {
  return Decompress(stream, gzip);
}

Result<std::unique_ptr<DecompressReader>> DecompressStream(ByteSource& stream) {
  return Decompress(stream, std::nullopt);
}

Result<std::unique_ptr<ByteSink>> CompressStream(ByteSink& sink, Compression kind) {
  switch (kind) {
    case Compression::kUncompressed:
      return std::unique_ptr<ByteSink>(new PassThroughWriter(sink));
    case Compression::kGzip: {
      auto writer = std::make_unique<GzipWriter>(sink);
      FB_RETURN_IF_ERROR(writer->Start());
      return std::unique_ptr<ByteSink>(std::move(writer));
    }
  }
  return Fail("unsupported compression format " + std::string(Extension(kind)));
}

}  // namespace ferrobake
