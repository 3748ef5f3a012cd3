#include "import/unpigz_reader.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <thread>

#include "daemon/child_process.h"
#include "daemon/os_error.h"

namespace ferrobake {

namespace {

constexpr char kStartVerb[] = "fork/exec";
constexpr char kProgram[] = "unpigz";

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

    Result<pid_t> pid = StartChild(kStartVerb, path, {kProgram, "-d", "-c"},
                                   {.in = in[0], .out = out[1], .err = err[1]});
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (!pid) {
      ::close(in[1]);
      ::close(out[0]);
      ::close(err[0]);
      return Fail(pid.error());
    }
    pid_ = *pid;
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
      Result<ExitStatus> status = WaitChild(pid_, kProgram);
      reaped_ = true;
      if (!closed_) {
        if (!status) {
          final_error_ = status.error();
        } else if (!status->success()) {
          final_error_ = Error(status->Text() + ": " + errors_);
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

}  // namespace

Error UnpigzStartError(int err) { return OsError(kStartVerb, kProgram, err); }

Result<std::unique_ptr<DecompressReader>> NewUnpigzReader(std::unique_ptr<BufferedSource> in,
                                                          const std::string& path) {
  auto reader = std::make_unique<UnpigzReader>(std::move(in));
  FB_RETURN_IF_ERROR(reader->Start(path));
  return std::unique_ptr<DecompressReader>(std::move(reader));
}

}  // namespace ferrobake
