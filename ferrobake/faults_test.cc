// Faults during a run of the built binary, each against a real daemon: the
// daemon killed in the middle of an import and restarted, the daemon
// restarted between runs, SIGINT, SIGTERM, SIGHUP and SIGQUIT in each long
// stage and while connecting, standard error closed under the run, another
// archive's partial ingest under the same ref, and an output directory that
// cannot be written.  Every fault must end the run
// with exit status 1 and one failure line, leave nothing mounted and no
// temporary directory, and leave the daemon's data usable by a later run.
//
// Tests that kill or restart a daemon, or need a daemon that has not seen
// their image yet, start a private daemon of their own.  Each run of the tool
// is wrapped in a shell that copies the run's mount table after the tool
// exits (the tool runs in a private mount namespace that vanishes with it).

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "container/container_store.h"
#include "daemon/leases.h"
#include "ferrobake/interrupt.h"
#include "import/blob_io.h"
#include "import/content_store.h"
#include "leases.pb.h"
#include "testing/big_image.h"
#include "testing/counting_proxy.h"
#include "testing/daemon_methods.h"
#include "testing/daemon_probes.h"
#include "testing/daemon_test_util.h"
#include "testing/fake_daemon.h"
#include "testing/private_daemon.h"
#include "testing/sample_archives.h"
#include "testing/status_matchers.h"
#include "testing/tool_output.h"
#include "testing/tool_runner.h"
#include "testing/wrapped_run.h"
#include "unpack/snapshotter.h"

namespace ferrobake::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// How soon an interrupted run must end.  An instrumented build on a loaded
// machine runs its clean-up several times slower; the bound is about a hang,
// not a speed.
#if defined(__SANITIZE_ADDRESS__)
constexpr seconds kInterruptedRunEnds{60};
#else
constexpr seconds kInterruptedRunEnds{10};
#endif

// --- runs of the tool, watched ------------------------------------------------------

// The content of the file at path, or "" when it cannot be read (unlike
// ReadFileForTest, quietly: a process's /proc files go when it ends).
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The read() bytes of a live process (/proc/<pid>/io rchar), or -1.
int64_t ReadChars(pid_t pid) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/io"));
  std::string key;
  int64_t value;
  while (in >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

// Waits (up to a minute) until the tool has read at least bytes of its
// archive, the milestone the fault tests aim at; true when it has.
bool WaitUntilRead(pid_t tool, int64_t bytes) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       ReadChars(tool) < bytes && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ReadChars(tool) >= bytes;
}

// --- the daemon killed in the middle of an import -----------------------------------

TEST(DaemonFaultTest, KilledMidImportEndsTheRunAndTheNextRunResumesTheIngest) {
  PrivateDaemon daemon;
  const std::string dir = MakeTempDir("ferrobake-faults-big");
  const BigImage image =
      WriteBigImage(dir, {.name = "faults-killed:1", .big_bytes = 320 * kMiB, .seed = 11});

  WrappedRun first(image.archive, dir + "/out", {.run_containerd = daemon.dir()});
  ASSERT_TRUE(first.started());
  pid_t tool = first.ToolPid();
  ASSERT_GT(tool, 0);
  // Kill the daemon once the tool has read (and so sent) a good part of the
  // layer: the partial ingest is then well inside the blob.
  const int64_t cut = image.archive_size - image.layer_size + image.layer_size / 3;
  ASSERT_TRUE(WaitUntilRead(tool, cut)) << "the import did not get a third into the layer";
  daemon.Kill();
  auto killed = steady_clock::now();
  RunResult run = first.Finish();
  auto ended_after = steady_clock::now() - killed;

  EXPECT_LT(ended_after, seconds(10)) << "the tool must not wait for a dead daemon";
  EXPECT_EQ(run.status, 1) << run.err;
  ErrLines lines = SplitErr(run.err);
  // The import's lease went with the daemon's connection: a notice names it.
  ASSERT_EQ(lines.notices.size(), 1u) << run.err;
  EXPECT_THAT(lines.notices[0], HasSubstr("level=warning msg=\"failed to delete lease\" "
                                          "error=\"the daemon closed the connection: unavailable\" "
                                          "lease="));
  ASSERT_EQ(lines.messages.size(), 2u) << run.err;
  EXPECT_EQ(lines.messages[0], "Opening " + image.archive);
  EXPECT_THAT(lines.messages[1],
              StartsWith("failed to ingest \"blobs/sha256/" + Hex(image.layer_digest) + "\": "));
  EXPECT_THAT(lines.messages[1], HasSubstr(": the daemon closed the connection: unavailable"));
  ExpectNothingLeft(first);
  std::printf(
      "[ figures ] daemon killed %.1f MiB into the layer; tool ended %lld ms later\n",
      static_cast<double>(cut - (image.archive_size - image.layer_size)) / kMiB,
      static_cast<long long>(std::chrono::duration_cast<milliseconds>(ended_after).count()));

  daemon.Start();
  {
    // The blobs that were complete are intact, the partial one waits under
    // its ref (the killed run's lease, never deleted, still holds it).
    auto client = ConnectOrDie(daemon.socket());
    ContentStore store(*client);
    for (const auto& [digest, bytes] : {std::pair{image.config_digest, image.config},
                                        std::pair{image.manifest_digest, image.manifest}}) {
      auto read = ReadBlob(DefaultNs(), store, Descriptor{.digest = digest});
      ASSERT_OK(read) << digest;
      EXPECT_EQ(*read, bytes);
    }
    auto info = store.Info(DefaultNs(), image.layer_digest);
    EXPECT_TRUE(!info && info.error().Is(ErrNotFound)) << "the cut layer must not be committed";
  }
  const int64_t partial =
      IngestOffset(daemon.socket(), "tar-blobs/sha256/" + Hex(image.layer_digest));
  EXPECT_GT(partial, 0);
  EXPECT_LT(partial, image.layer_size);

  CountingProxy proxy(daemon.socket());
  WrappedRun second(image.archive, dir + "/out", {.run_containerd = proxy.dir()});
  ASSERT_TRUE(second.started());
  RunResult again = second.Finish();
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(SplitErr(again.err).messages,
              ElementsAre("Opening " + image.archive,
                          "Successfully imported image " + std::string("faults-killed:1")));
  ExpectNothingLeft(second);
  // Resumed: what the second run sent is the rest of the layer plus the
  // small blobs and calls, not the layer again.
  EXPECT_LT(proxy.sent(), image.archive_size - partial + 4 * kMiB);
  EXPECT_GE(proxy.sent(), image.layer_size - partial);
  std::printf(
      "[ figures ] ingest held %lld of %lld layer bytes after restart; second run sent "
      "%lld bytes for a %lld-byte archive\n",
      static_cast<long long>(partial), static_cast<long long>(image.layer_size),
      static_cast<long long>(proxy.sent()), static_cast<long long>(image.archive_size));

  auto client = ConnectOrDie(daemon.socket());
  auto layer = ContentStore(*client).Info(DefaultNs(), image.layer_digest);
  ASSERT_OK(layer);
  EXPECT_EQ(layer->size, image.layer_size);
  EXPECT_TRUE(std::filesystem::exists(dir + "/out/config.json"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/out/mount.sh"));
  std::filesystem::remove(image.archive);  // hundreds of MB; the rest goes at exit
}

// --- the daemon restarted between two runs ----------------------------------------

TEST(DaemonFaultTest, RestartedBetweenRunsKeepsWhatTheFirstRunMade) {
  PrivateDaemon daemon;
  const SampleArchives& samples = SharedSampleArchives();
  const std::string dir = MakeTempDir("ferrobake-faults-restart");

  WrappedRun first(samples.docker_archive, dir + "/one", {.run_containerd = daemon.dir()});
  RunResult one = first.Finish();
  ASSERT_EQ(one.status, 0) << one.err;
  ExpectNothingLeft(first);

  daemon.Stop();
  daemon.Start();

  // The same archive again: import and unpack find everything in place; the
  // container exists already, which is the one failure.
  WrappedRun second(samples.docker_archive, dir + "/two", {.run_containerd = daemon.dir()});
  RunResult two = second.Finish();
  EXPECT_EQ(two.status, 1);
  EXPECT_THAT(
      SplitErr(two.err).messages,
      ElementsAre("Opening " + samples.docker_archive,
                  "Successfully imported image " + std::string(SampleFacts::kDockerImageName),
                  HasSubstr("already exists")));
  ExpectNothingLeft(second);
  EXPECT_THAT(LeaseIDs(daemon.socket()), IsEmpty());

  // The other form of the same image names another container: the whole job
  // works on the restarted daemon, reusing the first run's layers.
  WrappedRun third(samples.oci_archive, dir + "/three", {.run_containerd = daemon.dir()});
  RunResult three = third.Finish();
  EXPECT_EQ(three.status, 0) << three.err;
  ExpectNothingLeft(third);
  EXPECT_EQ(ReadFile(dir + "/one/config.json").empty(), false);
  EXPECT_TRUE(std::filesystem::exists(dir + "/three/mount.sh"));
}

// --- signals in each stage ---------------------------------------------------------

enum class Stage { kImport, kUnpack, kContainer };

struct SignalCase {
  const char* name;
  int signo;
  Stage stage;
};

std::string StageWord(Stage s) {
  switch (s) {
    case Stage::kImport:
      return "import";
    case Stage::kUnpack:
      return "unpack";
    case Stage::kContainer:
      return "container";
  }
  return "";
}

// Waits for a temporary mount directory to appear under dir; true when one did.
bool WaitForMountDir(int inotify_fd, steady_clock::duration limit) {
  char buf[4096];
  for (auto end = steady_clock::now() + limit; steady_clock::now() < end;) {
    pollfd fd{inotify_fd, POLLIN, 0};
    if (poll(&fd, 1, 50) <= 0) continue;
    ssize_t n = read(inotify_fd, buf, sizeof buf);
    for (ssize_t at = 0; at < n;) {
      auto* ev = reinterpret_cast<inotify_event*>(buf + at);
      if (ev->len > 0 && std::string(ev->name).starts_with("containerd-mount")) return true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  return false;
}

class SignalTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalTest, CancelsTheStageAndCleansUp) {
  const SignalCase& c = GetParam();
  PrivateDaemon daemon;
  const std::string dir = MakeTempDir("ferrobake-faults-signal");
  // Import and unpack: one large layer keeps each stage busy for seconds.
  // Container creation: a long /etc/passwd keeps the temporary mount held
  // while the user is looked up.
  BigImageSpec spec{.name = std::string("faults-") + c.name + ":1",
                    .big_bytes = c.stage == Stage::kContainer ? 1 * kMiB : 192 * kMiB,
                    .seed = static_cast<uint64_t>(100 + c.signo * 10 + static_cast<int>(c.stage)),
                    .passwd_users = c.stage == Stage::kContainer ? 600000 : 0};
  const BigImage image = WriteBigImage(dir, spec);

  WrappedRun run(image.archive, dir + "/out", {.run_containerd = daemon.dir()});
  ASSERT_TRUE(run.started());
  int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  inotify_add_watch(watch, run.tmpdir().c_str(), IN_CREATE);
  pid_t tool = run.ToolPid();
  ASSERT_GT(tool, 0);
  switch (c.stage) {
    case Stage::kImport:
      ASSERT_TRUE(run.WaitForErr("Opening "));
      ASSERT_TRUE(WaitUntilRead(tool, image.layer_size / 4))
          << "the import did not get into the layer";
      break;
    case Stage::kUnpack:
      ASSERT_TRUE(run.WaitForErr("Successfully imported image"));
      // The import's lease is gone by that line; the next one is the
      // unpack's, made as it begins.
      for (auto end = steady_clock::now() + seconds(60);
           LeaseIDs(daemon.socket()).empty() && steady_clock::now() < end;) {
        std::this_thread::sleep_for(milliseconds(1));
      }
      ASSERT_FALSE(LeaseIDs(daemon.socket()).empty()) << "the unpack never began";
      break;
    case Stage::kContainer:
      ASSERT_TRUE(WaitForMountDir(watch, seconds(120))) << "no temporary mount was made";
      break;
  }
  close(watch);
  kill(tool, c.signo);
  auto sent = steady_clock::now();
  RunResult result = run.Finish();
  auto ended_after = steady_clock::now() - sent;

  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_LT(ended_after, kInterruptedRunEnds);
  ErrLines lines = SplitErr(result.err);
  // The interruption notice comes first; the stage may report its own
  // clean-up afterwards (an unpack notes the failed layer, and that removing
  // its extraction snapshot with the cancelled context failed: deleting the
  // lease lets the daemon collect it instead).
  ASSERT_GE(lines.notices.size(), 1u) << result.err;
  EXPECT_EQ(std::count_if(lines.notices.begin(), lines.notices.end(),
                          [](const std::string& n) { return n.find("interrupted") != n.npos; }),
            1)
      << result.err;
  if (c.stage != Stage::kUnpack) {
    EXPECT_EQ(lines.notices.size(), 1u) << result.err;
  }
  EXPECT_THAT(lines.notices[0],
              HasSubstr(" level=warning msg=\"interrupted, cancelling the run\" signal=" +
                        SignalName(c.signo) + " stage=" + StageWord(c.stage)));
  // The progress lines written before the signal, then the one failure line,
  // after the notice.
  const size_t progress = c.stage == Stage::kImport ? 1 : 2;
  ASSERT_EQ(lines.messages.size(), progress + 1) << result.err;
  EXPECT_EQ(lines.first_after_notice, progress) << result.err;
  EXPECT_THAT(lines.messages.back(), HasSubstr("context canceled"));
  ExpectNothingLeft(run);
  EXPECT_THAT(LeaseIDs(daemon.socket()), IsEmpty()) << "the stage's lease must be deleted";
  std::printf("[ figures ] %s: exit %d %lld ms after the signal; %s\n", c.name, result.status,
              static_cast<long long>(std::chrono::duration_cast<milliseconds>(ended_after).count()),
              lines.messages.back().c_str());

  // The daemon is left usable: a new run completes, once the daemon has
  // collected what the cut stage's lease held (the container stage's
  // snapshot among it).  Without the collection a new run that gets to the
  // container stage quickly, as it does when every blob is held already,
  // may still find that snapshot.
  CollectGarbage(daemon.socket());
  WrappedRun after(image.archive, dir + "/out", {.run_containerd = daemon.dir()});
  RunResult done = after.Finish();
  EXPECT_EQ(done.status, 0) << done.err;
  ExpectNothingLeft(after);
  EXPECT_THAT(LeaseIDs(daemon.socket()), IsEmpty());
  std::filesystem::remove(image.archive);
}

INSTANTIATE_TEST_SUITE_P(
    Stages, SignalTest,
    ::testing::Values(SignalCase{"sigint-import", SIGINT, Stage::kImport},
                      SignalCase{"sigterm-import", SIGTERM, Stage::kImport},
                      SignalCase{"sigint-unpack", SIGINT, Stage::kUnpack},
                      SignalCase{"sigterm-unpack", SIGTERM, Stage::kUnpack},
                      SignalCase{"sigint-container", SIGINT, Stage::kContainer},
                      SignalCase{"sigterm-container", SIGTERM, Stage::kContainer},
                      // The terminal closed: as Ctrl-C.
                      SignalCase{"sighup-import", SIGHUP, Stage::kImport},
                      SignalCase{"sighup-unpack", SIGHUP, Stage::kUnpack},
                      SignalCase{"sighup-container", SIGHUP, Stage::kContainer},
                      // Ctrl-\: as Ctrl-C, not a core dump that leaves the mount.
                      SignalCase{"sigquit-container", SIGQUIT, Stage::kContainer}),
    [](const auto& info) {
      std::string name = info.param.name;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

// Whether process pid has come to block signal within limit, as read from
// its main thread's blocked set in /proc, once the process is the tool
// itself: a shell blocks every signal for a moment in the child it forks,
// before that child becomes the tool, and must not be taken for the tool's
// signal watcher.
bool WaitUntilSignalBlocked(pid_t pid, int signal, std::chrono::nanoseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  const unsigned long long bit = 1ULL << (signal - 1);
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  const std::filesystem::path tool = std::filesystem::canonical(ToolPath(), ec);
  while (steady_clock::now() < deadline) {
    if (std::filesystem::read_symlink(proc + "/exe", ec) == tool) {
      std::ifstream status(proc + "/status");
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigBlk:", 0) != 0) continue;
        if (std::stoull(line.substr(7), nullptr, 16) & bit) return true;
      }
    }
    std::this_thread::sleep_for(milliseconds(2));
  }
  return false;
}

// A signal at any moment of a short run: whatever stage it lands in (or
// none), the outcome is one of three clean ones, and nothing is left behind.
// The moments are aimed at the run itself, not at the clock: each is counted
// from the tool's own milestone, its signal watcher in place, and they are
// spread over the span an uninterrupted run took on this machine just
// before, so the sweep reaches into the run however fast or loaded the
// machine is.  One more signal goes at the launch itself, before the
// watcher can be there.
class SignalSweepTest : public ::testing::TestWithParam<int> {};

TEST_P(SignalSweepTest, AnyMomentEndsCleanly) {
  const int signo = GetParam();
  // Names of their own on every repetition of the test (--gtest_repeat), and
  // for every signal, so an earlier round's container never stands in the way.
  static int round = 0;
  ++round;
  const std::string dir = MakeTempDir("ferrobake-faults-sweep");
  const std::string socket = PrivateDaemon::Shared().socket();
  // An image of its own per run, so a run that completes leaves no container
  // in the way of the next; its user is looked up through a temporary mount.
  // Every blob is its own too: the previous run's lease was just deleted, and
  // the daemon may be collecting what it held while this run asks for the
  // same digests, which is not what this test is about.
  auto write_image = [&](const std::string& label) {
    const std::string unique = label + "-" + std::to_string(round) + "-" + std::to_string(signo);
    nlohmann::json config = {
        {"architecture", "amd64"},
        {"os", "linux"},
        {"config", {{"User", "app"}, {"Cmd", {"/bin/sh"}}, {"Labels", {{"sweep", unique}}}}}};
    const std::string archive = dir + "/" + label + ".tar";
    WriteFileOrDie(archive, ImageArchive(config)
                                .AddLayer(TarBuilder()
                                              .Dir("etc")
                                              .File("etc/passwd", "app:x:1000:1000::/:/bin/sh\n")
                                              .File("etc/group", "app:x:1000:\n")
                                              .File("etc/sweep", unique)
                                              .Build())
                                .Oci("faults-sweep-" + unique));
    return archive;
  };

  // The span of an uninterrupted run, from its watcher in place to its end.
  steady_clock::duration span;
  {
    WrappedRun run(write_image("baseline"), dir + "/out-baseline");
    ASSERT_TRUE(run.started());
    pid_t tool = run.ToolPid();
    ASSERT_GT(tool, 0);
    ASSERT_TRUE(WaitUntilSignalBlocked(tool, signo, seconds(60)))
        << "the tool never started watching for signals";
    const auto watching = steady_clock::now();
    RunResult result = run.Finish();
    span = steady_clock::now() - watching;
    ASSERT_EQ(result.status, 0) << result.err;
    std::printf("[ figures ] sweep %s: an uninterrupted run took %lld ms after its watcher\n",
                SignalName(signo).c_str(),
                static_cast<long long>(std::chrono::duration_cast<milliseconds>(span).count()));
  }

  std::map<std::string, int> outcomes;
  // Per cent of the span; -1 is the launch, before the watcher.
  for (int percent : {-1, 0, 1, 2, 4, 6, 8, 10, 15, 20, 25, 30, 40, 50, 60, 70, 80, 90, 100, 120}) {
    const std::string label =
        percent < 0 ? std::string("at-launch") : std::to_string(percent) + "-percent";
    SCOPED_TRACE("signal " + label);
    const std::string archive = write_image(label);
    const auto delay = span * std::max(percent, 0) / 100;
    const int delay_ms = static_cast<int>(std::chrono::duration_cast<milliseconds>(delay).count());
    const std::string out = dir + "/out-" + label;
    WrappedRun run(archive, out);
    ASSERT_TRUE(run.started());
    pid_t tool = run.ToolPid();
    ASSERT_GT(tool, 0);
    if (percent >= 0) {
      // A run that ends before its watcher is seen has nothing to sweep.
      if (!WaitUntilSignalBlocked(tool, signo, seconds(60))) {
        ADD_FAILURE() << "the tool never started watching for signals";
      }
      std::this_thread::sleep_for(delay);
    }
    kill(tool, signo);
    RunResult result = run.Finish();
    std::string outcome;
    if (result.status == 128 + signo) {
      // Before the watcher took over: the default action (the shell passes
      // the status on), with nothing acquired and nothing written by the
      // tool.  The shell names some signals that ended its child ("Hangup").
      outcome = "ended by the signal before the run began";
      EXPECT_LT(percent, 0) << "a signal after the watcher was in place ended the tool";
      EXPECT_THAT(result.err, ::testing::AnyOf("", "Hangup\n"));
      ExpectNothingLeft(run);
      EXPECT_THAT(LeaseIDs(socket), IsEmpty());
      ++outcomes[outcome];
      std::printf("[ figures ] sweep %s %s (%d ms): %s\n", SignalName(signo).c_str(), label.c_str(),
                  delay_ms, outcome.c_str());
      continue;
    }
    ErrLines lines = SplitErr(result.err);
    if (result.status == 0) {
      // After the run was over: a complete bundle and no notice.
      outcome = "completed before the signal";
      EXPECT_THAT(lines.notices, IsEmpty());
      EXPECT_EQ(lines.messages.size(), 2u) << result.err;
      EXPECT_TRUE(std::filesystem::exists(out + "/mount.sh"));
    } else {
      EXPECT_EQ(result.status, 1) << result.err;
      ASSERT_FALSE(lines.notices.empty()) << result.err;
      static const std::regex kStage(R"(stage=(\w+))");
      std::smatch m;
      ASSERT_TRUE(std::regex_search(lines.notices[0], m, kStage)) << lines.notices[0];
      outcome = "interrupted in stage " + m[1].str();
      EXPECT_THAT(lines.notices[0],
                  HasSubstr("msg=\"interrupted, cancelling the run\" signal=" + SignalName(signo)));
      ASSERT_FALSE(lines.messages.empty());
      // The signal may land between a stage's end and its progress line (the
      // archive opened, the image imported): such a line still tells what
      // happened.  Anything else after the notice is the one failure line.
      for (size_t i = lines.first_after_notice; i + 1 < lines.messages.size(); ++i) {
        EXPECT_TRUE(lines.messages[i].starts_with("Opening ") ||
                    lines.messages[i].starts_with("Successfully imported image "))
            << result.err;
      }
      EXPECT_EQ(std::count_if(lines.messages.begin(), lines.messages.end(),
                              [](const std::string& m) {
                                return !m.starts_with("Opening ") &&
                                       !m.starts_with("Successfully imported image ");
                              }),
                1)
          << result.err;
      // Cancelled here ("context canceled") or, when the daemon saw the
      // cancellation first, in the daemon's words for it.
      EXPECT_THAT(lines.messages.back(),
                  ::testing::ContainsRegex("context canceled|code = Canceled"));
    }
    ExpectNothingLeft(run);
    EXPECT_THAT(LeaseIDs(socket), IsEmpty());
    ++outcomes[outcome];
    std::printf("[ figures ] sweep %s %s (%d ms): %s\n", SignalName(signo).c_str(), label.c_str(),
                delay_ms, outcome.c_str());
  }
  // The sweep must reach into the run, or it tested nothing.
  int interrupted = 0;
  for (const auto& [outcome, count] : outcomes) {
    if (outcome.starts_with("interrupted")) interrupted += count;
  }
  EXPECT_GT(interrupted, 0);
}

// Ctrl-C, and the terminal closing.
INSTANTIATE_TEST_SUITE_P(Signals, SignalSweepTest, ::testing::Values(SIGINT, SIGHUP),
                         [](const auto& info) { return SignalName(info.param).substr(3); });

// --- standard error closed under the run ---------------------------------------------

// Standard error is a pipe whose reader is gone, as when the output is piped
// into head and head has exited.  Writing there must not end the run: an
// interrupted run still cleans up (its notice is the write that fails), and
// an uninterrupted one still completes.
TEST(ClosedStandardErrorTest, NeitherEndsTheRunNorStopsTheCleanUp) {
  const std::string socket = PrivateDaemon::Shared().socket();
  const std::string dir = MakeTempDir("ferrobake-faults-epipe");
  const BigImage image =
      WriteBigImage(dir, {.name = "faults-epipe:1", .big_bytes = 96 * kMiB, .seed = 31});
  // A FIFO opened for reading and writing has a reader while standard error
  // is opened on it; closing that reader leaves none.  Only shell builtins
  // run before the tool, so the tool is the shell's one child.
  const std::string fifo = MakeTempDir("ferrobake-faults-fifo") + "/err";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const std::string broken_stderr =
      "exec 9<>'" + fifo + "' && exec 2>'" + fifo + "' && exec 9>&- || exit 97";

  {
    SCOPED_TRACE("interrupted in the import");
    WrappedRun run(image.archive, dir + "/out", {.before = broken_stderr});
    ASSERT_TRUE(run.started());
    pid_t tool = run.ToolPid();
    ASSERT_GT(tool, 0);
    ASSERT_TRUE(WaitUntilRead(tool, image.layer_size / 4))
        << "the import did not get into the layer";
    kill(tool, SIGINT);
    RunResult result = run.Finish();
    EXPECT_EQ(result.status, 1) << "128 + 13 is death by SIGPIPE";
    EXPECT_EQ(result.err, "");
    ExpectNothingLeft(run);
    EXPECT_THAT(LeaseIDs(socket), IsEmpty()) << "the import lease must be deleted";
  }
  {
    SCOPED_TRACE("not interrupted");
    WrappedRun run(image.archive, dir + "/out", {.before = broken_stderr});
    RunResult result = run.Finish();
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(std::filesystem::exists(dir + "/out/mount.sh"));
    ExpectNothingLeft(run);
    EXPECT_THAT(LeaseIDs(socket), IsEmpty());
  }
  std::filesystem::remove(image.archive);
}

// --- interrupted while the daemon has stopped reading ----------------------------

// A daemon that stops reading in the middle of a blob write (stopped here
// with SIGSTOP) leaves part of the write's payload queued on the connection.
// An interrupt cancels the write; once the daemon runs again the run must end
// and clean up, not wait for the connection to let go of that payload.
TEST(StalledDaemonTest, InterruptedWriteEndsOnceTheDaemonResumes) {
  PrivateDaemon daemon;
  const std::string dir = MakeTempDir("ferrobake-faults-stalled");
  const BigImage image =
      WriteBigImage(dir, {.name = "faults-stalled:1", .big_bytes = 96 * kMiB, .seed = 41});
  // Where the payload sits when the daemon stops (the socket, or the
  // connection's own queue) varies from run to run: a few rounds reach both.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    WrappedRun run(image.archive, dir + "/out", {.run_containerd = daemon.dir()});
    ASSERT_TRUE(run.started());
    pid_t tool = run.ToolPid();
    ASSERT_GT(tool, 0);
    // Each round's interrupted ingest is resumed by the next, so each reads
    // past what the one before sent.
    const int64_t into = image.layer_size / 8 * (round + 1);
    ASSERT_TRUE(WaitUntilRead(tool, into)) << "the import did not get into the layer";

    ASSERT_EQ(kill(daemon.pid(), SIGSTOP), 0) << std::strerror(errno);
    struct Resume {
      pid_t pid;
      ~Resume() { kill(pid, SIGCONT); }
    } resume_at_exit{daemon.pid()};
    // The tool's reading stops once its write is blocked on the connection.
    for (int64_t last = -1, now = ReadChars(tool); now != last;) {
      std::this_thread::sleep_for(milliseconds(300));
      last = now;
      now = ReadChars(tool);
    }
    kill(tool, SIGINT);
    // The watcher's notice says the signal was taken and the write cancelled.
    ASSERT_TRUE(run.WaitForErr("interrupted, cancelling the run"));
    ASSERT_EQ(kill(daemon.pid(), SIGCONT), 0) << std::strerror(errno);
    auto resumed = steady_clock::now();
    RunResult result = run.Finish();
    auto ended_after = steady_clock::now() - resumed;

    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_LT(ended_after, kInterruptedRunEnds);
    EXPECT_THAT(result.err, HasSubstr("context canceled"));
    ExpectNothingLeft(run);
    EXPECT_THAT(LeaseIDs(daemon.socket()), IsEmpty()) << "the import lease must be deleted";
  }
  std::filesystem::remove(image.archive);
}

// --- interrupted while the daemon answers nothing at all -------------------------

// How soon an interrupted run against a daemon that answers nothing must
// end: within the second the tool promises, with slack for a loaded
// machine; an instrumented build starts and tears down several times slower.
#if defined(__SANITIZE_ADDRESS__)
constexpr milliseconds kUnansweredInterruptEnds{10000};
#else
constexpr milliseconds kUnansweredInterruptEnds{1600};
#endif

// Sends SIGINT to tool and waits for it to exit; how long that took.
steady_clock::duration InterruptAndTime(pid_t tool) {
  kill(tool, SIGINT);
  const auto sent = steady_clock::now();
  while (kill(tool, 0) == 0 && steady_clock::now() - sent < seconds(120)) {
    std::this_thread::sleep_for(milliseconds(2));
  }
  return steady_clock::now() - sent;
}

// The lease id a "the daemon did not answer" line names; "" when it names none.
std::string LeaseNamedIn(const std::string& line) {
  static const std::regex kNamed(
      "^the daemon did not answer after the interruption: lease \"([^\"]+)\" may be left behind "
      "\\(it expires by itself within 24 hours\\): ");
  std::smatch m;
  return std::regex_search(line, m, kNamed) ? m[1].str() : "";
}

// The daemon stops (SIGSTOP) in the middle of a blob write and Ctrl-C comes:
// the lease's deletion can never be answered, and the write may be stuck on
// the connection, which the connection library does not let go of while the
// daemon reads nothing.  The run ends within a second of the signal anyway,
// saying that the daemon did not answer and naming the lease it left, which
// the daemon still holds once it runs again.  Whether the write is stuck
// when the signal comes varies from run to run: rounds go on until one was
// (it ends only once the tool closes the connection, late in the second).
TEST(UnansweringDaemonTest, StoppedMidImportEndsWithinASecondNamingTheLease) {
  PrivateDaemon daemon;
  const std::string dir = MakeTempDir("ferrobake-faults-unanswering");
  const BigImage image =
      WriteBigImage(dir, {.name = "faults-unanswering:1", .big_bytes = 256 * kMiB, .seed = 51});
  constexpr milliseconds kClosedAfter{750};  // when the tool closes a connection not read
  bool stuck_write_seen = false;
  std::vector<std::string> earlier;  // leases left by the rounds before
  for (int round = 0; round < 6 && !stuck_write_seen; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    WrappedRun run(image.archive, dir + "/out", {.run_containerd = daemon.dir()});
    ASSERT_TRUE(run.started());
    pid_t tool = run.ToolPid();
    ASSERT_GT(tool, 0);
    // Each round's cut ingest is resumed by the next, so each reads past
    // what the one before sent.
    const int64_t into = image.layer_size / 8 * (round + 1);
    ASSERT_TRUE(WaitUntilRead(tool, into)) << "the import did not get into the layer";
    // The run's lease, the one the daemon holds besides those of the rounds
    // before.  (Once the daemon runs again it may still carry out the
    // deletion it was sent, so only now can it be told.)
    std::vector<std::string> ours = LeaseIDs(daemon.socket());
    std::erase_if(ours, [&](const std::string& id) { return std::erase(earlier, id) > 0; });
    ASSERT_EQ(ours.size(), 1u) << "the import's lease is not in the daemon";
    ASSERT_EQ(kill(daemon.pid(), SIGSTOP), 0) << std::strerror(errno);
    struct Resume {
      pid_t pid;
      ~Resume() { kill(pid, SIGCONT); }
    } resume_at_exit{daemon.pid()};
    // The milestone: the tool's reading stops once it waits for the daemon.
    for (int64_t last = -1, now = ReadChars(tool); now != last;) {
      std::this_thread::sleep_for(milliseconds(300));
      last = now;
      now = ReadChars(tool);
    }
    const auto ended_after = InterruptAndTime(tool);
    RunResult result = run.Finish();
    ASSERT_EQ(kill(daemon.pid(), SIGCONT), 0) << std::strerror(errno);

    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_LT(ended_after, kUnansweredInterruptEnds);
    ErrLines lines = SplitErr(result.err);
    ASSERT_EQ(lines.notices.size(), 1u) << result.err;
    EXPECT_THAT(lines.notices[0], HasSubstr("signal=SIGINT stage=import"));
    ASSERT_EQ(lines.messages.size(), 2u) << result.err;
    const std::string lease = LeaseNamedIn(lines.messages[1]);
    ASSERT_NE(lease, "") << lines.messages[1];
    EXPECT_THAT(lines.messages[1],
                HasSubstr(": failed to ingest \"blobs/sha256/" + Hex(image.layer_digest) + "\": "));
    EXPECT_EQ(lease, ours[0]) << "the line names another lease";
    ExpectNothingLeft(run);
    earlier = LeaseIDs(daemon.socket());
    stuck_write_seen = ended_after >= kClosedAfter;
    std::printf(
        "[ figures ] stopped daemon, round %d: exit %lld ms after the signal; %s\n", round,
        static_cast<long long>(std::chrono::duration_cast<milliseconds>(ended_after).count()),
        lines.messages.back().c_str());
  }
  if (!stuck_write_seen) std::printf("[ figures ] no round found the write stuck\n");
  std::filesystem::remove(image.archive);
}

// A peer that completes the HTTP/2 handshake and then answers no call: the
// run waits in its first call (the import's lease) for as long as it takes,
// and Ctrl-C ends it within a second, naming the lease it proposed.
TEST(UnansweringDaemonTest, SilentPeerEndsWithinASecondNamingTheLease) {
  const std::string run_dir = MakeTempDir("ferrobake-faults-silent");
  FakeDaemon fake(run_dir + "/containerd.sock");
  fake.SetDefault(FakeAnswer::Hang());
  const std::string dir = MakeTempDir("ferrobake-faults-silent-archive");
  const std::string archive = dir + "/silent.tar";
  WriteFileOrDie(archive, ImageArchive()
                              .AddLayer(TarBuilder().File("etc/silent", "x\n").Build())
                              .Oci("faults-silent:1"));
  WrappedRun run(archive, dir + "/out", {.run_containerd = run_dir});
  ASSERT_TRUE(run.started());
  pid_t tool = run.ToolPid();
  ASSERT_GT(tool, 0);
  // The milestone: the lease's creation has arrived and waits for its answer.
  ASSERT_TRUE(fake.WaitForRequests(1, seconds(60)));
  const auto ended_after = InterruptAndTime(tool);
  RunResult result = run.Finish();

  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_LT(ended_after, kUnansweredInterruptEnds);
  ErrLines lines = SplitErr(result.err);
  ASSERT_EQ(lines.messages.size(), 2u) << result.err;
  EXPECT_EQ(lines.messages[0], "Opening " + archive);
  auto creates = fake.requests(kLeasesCreate);
  ASSERT_EQ(creates.size(), 1u);
  const std::string proposed =
      creates[0].As<containerd::services::leases::v1::CreateRequest>().id();
  EXPECT_EQ(LeaseNamedIn(lines.messages[1]), proposed) << lines.messages[1];
  EXPECT_THAT(lines.messages[1], HasSubstr("context canceled"));
  // The deletion was tried, and given up when the daemon stayed silent.
  EXPECT_EQ(fake.requests(kLeasesDelete).size(), 1u);
  ExpectNothingLeft(run);
  std::printf("[ figures ] silent peer: exit %lld ms after the signal; %s\n",
              static_cast<long long>(std::chrono::duration_cast<milliseconds>(ended_after).count()),
              lines.messages.back().c_str());
}

// --- interrupted while waiting for the archive -----------------------------------

// How soon a run waiting for its archive ends after a signal: nothing is in
// flight but the import's lease, so this is the tool's own reaction.  An
// instrumented build on a loaded machine starts and tears down several times
// slower.
#if defined(__SANITIZE_ADDRESS__)
constexpr milliseconds kArchiveWaitEnds{10000};
#else
constexpr milliseconds kArchiveWaitEnds{1000};
#endif

// Whether the main thread of pid is blocked in poll(2) within limit, as
// /proc tells: the tool waits for its archive there, and for the daemon in
// the connection library's own wait (epoll) instead.
bool WaitUntilInPoll(pid_t pid, std::chrono::nanoseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  while (steady_clock::now() < deadline) {
    std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/syscall"));
    std::string number;
    if (in >> number && number == std::to_string(SYS_poll)) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return false;
}

// The archive is a FIFO that nobody opens for writing, or one whose writer
// sends a few KB and then stalls: the run waits for it, and a signal must end
// that wait as it ends any other, cleaning up the import's lease.
TEST(ArchiveWaitInterruptTest, EndsWithinASecondAndCleansUp) {
  PrivateDaemon daemon;
  const std::string dir = MakeTempDir("ferrobake-faults-archive-wait");
  const std::string archive =
      ImageArchive().AddLayer(TarBuilder().File("etc/wait", "wait\n").Build()).Oci("faults-wait:1");
  struct Case {
    const char* name;
    int signo;
    bool writer;  // a writer that sends the archive's first 3000 bytes, then nothing
  } cases[] = {{"no-writer-sigint", SIGINT, false},
               {"no-writer-sigterm", SIGTERM, false},
               {"stalled-writer-sigint", SIGINT, true},
               {"stalled-writer-sigterm", SIGTERM, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fifo = dir + "/" + c.name + ".tar";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    WrappedRun run(fifo, dir + "/out-" + c.name, {.run_containerd = daemon.dir()});
    ASSERT_TRUE(run.started());
    pid_t tool = run.ToolPid();
    ASSERT_GT(tool, 0);
    ASSERT_TRUE(run.WaitForErr("Opening "));
    int writer = -1;
    if (c.writer) {
      // Opened once the tool has the FIFO open for reading (ENXIO before).
      for (auto end = steady_clock::now() + seconds(60); writer < 0 && steady_clock::now() < end;) {
        writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer < 0) std::this_thread::sleep_for(milliseconds(5));
      }
      ASSERT_GE(writer, 0) << "the tool never opened the archive";
      ASSERT_EQ(write(writer, archive.data(), 3000), 3000);
      // The milestone: the tool has read every byte sent and waits for more.
      int queued = 1;
      for (auto end = steady_clock::now() + seconds(60); queued > 0 && steady_clock::now() < end;) {
        ASSERT_EQ(ioctl(writer, FIONREAD, &queued), 0);
        if (queued > 0) std::this_thread::sleep_for(milliseconds(5));
      }
      ASSERT_EQ(queued, 0) << "the tool never read the archive's first bytes";
    } else {
      // The milestone: the import's lease exists, so the import has begun and
      // its first read of the archive waits for a writer.
      for (auto end = steady_clock::now() + seconds(60);
           LeaseIDs(daemon.socket()).empty() && steady_clock::now() < end;) {
        std::this_thread::sleep_for(milliseconds(5));
      }
      ASSERT_FALSE(LeaseIDs(daemon.socket()).empty()) << "the import never began";
    }
    ASSERT_TRUE(WaitUntilInPoll(tool, seconds(60))) << "the tool never waited for the archive";
    kill(tool, c.signo);
    const auto sent = steady_clock::now();
    while (kill(tool, 0) == 0 && steady_clock::now() - sent < seconds(120)) {
      std::this_thread::sleep_for(milliseconds(2));
    }
    const auto ended_after = steady_clock::now() - sent;
    RunResult result = run.Finish();
    if (writer >= 0) close(writer);

    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_LT(ended_after, kArchiveWaitEnds);
    ErrLines lines = SplitErr(result.err);
    ASSERT_EQ(lines.notices.size(), 1u) << result.err;
    EXPECT_THAT(lines.notices[0], HasSubstr("msg=\"interrupted, cancelling the run\" signal=" +
                                            SignalName(c.signo) + " stage=import"));
    ASSERT_EQ(lines.messages.size(), 2u) << result.err;
    EXPECT_EQ(lines.messages[0], "Opening " + fifo);
    EXPECT_THAT(lines.messages[1], HasSubstr("context canceled"));
    ExpectNothingLeft(run);
    EXPECT_THAT(LeaseIDs(daemon.socket()), IsEmpty()) << "the import's lease must be deleted";
    std::printf(
        "[ figures ] archive wait %s: exit %d %lld ms after the signal; %s\n", c.name,
        result.status,
        static_cast<long long>(std::chrono::duration_cast<milliseconds>(ended_after).count()),
        lines.messages.back().c_str());
  }
}

// --- interrupted while connecting ---------------------------------------------------

// Ctrl-C while the tool waits for the daemon (its socket missing, or a peer
// that accepts and never speaks) ends the run at once, not when the
// ten-second budget is spent, and says it was cancelled.
TEST(ConnectInterruptTest, EndsAtOnceAndSaysCancelled) {
  struct Case {
    const char* name;
    bool listening;
  } cases[] = {{"socket missing", false}, {"peer silent", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run_dir = MakeTempDir("ferrobake-faults-connect");
    int listener = -1;
    if (c.listening) {
      listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      const std::string path = run_dir + "/containerd.sock";
      std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ASSERT_EQ(listen(listener, 8), 0);
    }
    RunOptions options;
    options.args = {"never-opened.tar", MakeTempDir("ferrobake-faults-connect-out") + "/out"};
    options.run_containerd = run_dir;
    auto started = StartTool(options);
    ASSERT_OK(started);
    // The signal must find the watcher, which blocks the signals it takes:
    // a slow start (the sanitizer build, a loaded machine) can take longer
    // than any fixed wait.
    ASSERT_TRUE(WaitUntilSignalBlocked((*started)->pid(), SIGINT, seconds(8)))
        << "the tool never started watching for signals";
    std::this_thread::sleep_for(milliseconds(100));
    (*started)->Signal(SIGINT);
    auto sent = steady_clock::now();
    auto result = (*started)->Wait();
    auto ended_after = steady_clock::now() - sent;
    if (listener >= 0) close(listener);
    ASSERT_OK(result);
    EXPECT_EQ(result->status, 1) << result->err;
    // Well inside the 9.5 seconds of budget that were left.
    EXPECT_LT(ended_after, seconds(5));
    ErrLines lines = SplitErr(result->err);
    ASSERT_EQ(lines.notices.size(), 1u) << result->err;
    EXPECT_THAT(lines.notices[0],
                HasSubstr("msg=\"interrupted, cancelling the run\" signal=SIGINT stage=connect"));
    EXPECT_THAT(lines.messages, ElementsAre("failed to dial \"/run/containerd/containerd.sock\": "
                                            "context canceled"));
    std::printf(
        "[ figures ] connect interrupted (%s): exit %d %lld ms after the signal\n", c.name,
        result->status,
        static_cast<long long>(std::chrono::duration_cast<milliseconds>(ended_after).count()));
  }
}

// --- a partial ingest of another archive ---------------------------------------------

// A run on archive X stops inside an entry (X is cut short), leaving a
// partial ingest under the ref named after the entry's path.  Archive Y has
// an entry of the same path and size with other bytes.  Its run must store
// Y's bytes, not X's start followed by the rest of Y's.
TEST(ForeignIngestTest, AnotherArchivesPartialEntryIsNotResumed) {
  const std::string socket = PrivateDaemon::Shared().socket();
  const std::string dir = MakeTempDir("ferrobake-faults-foreign");
  const BigImage y =
      WriteBigImage(dir, {.name = "faults-foreign:1", .big_bytes = 8 * kMiB, .seed = 41});
  const std::string entry = "blobs/sha256/" + Hex(y.layer_digest);
  const std::string x = dir + "/x.tar";
  {
    auto writer = TarFileWriter::Create(x);
    ASSERT_OK(writer);
    ASSERT_OK(WriteRandomFile(**writer, entry, y.layer_size, 42));
  }
  std::filesystem::resize_file(x, 512 + y.layer_size / 2);

  WrappedRun first(x, dir + "/out-x");
  RunResult cut = first.Finish();
  EXPECT_EQ(cut.status, 1) << cut.err;
  ExpectNothingLeft(first);
  // The cut run's lease is gone, so the daemon may already have collected
  // its partial ingest; the same foreign start is then put back under a
  // lease of the test's own, as an interrupted run would have left it.
  auto client_x = ConnectOrDie(socket);
  auto held = WithLease(*client_x, DefaultNs());
  ASSERT_OK(held);
  if (IngestOffset(socket, "tar-" + entry) == 0) {
    std::ifstream in(x, std::ios::binary);
    std::string start(y.layer_size / 2, '\0');
    in.seekg(512);
    in.read(start.data(), static_cast<std::streamsize>(start.size()));
    ASSERT_TRUE(in) << "read " << x;
    ContentStore store_x(*client_x);
    auto w = store_x.Writer(held->ctx, {content::WithRef("tar-" + entry),
                                        content::WithDescriptor({.size = y.layer_size})});
    ASSERT_OK(w);
    ASSERT_TRUE((*w)->Write(start));
    ASSERT_TRUE((*w)->Close());
  }
  ASSERT_GT(IngestOffset(socket, "tar-" + entry), 0) << "no partial ingest is held";

  WrappedRun second(y.archive, dir + "/out-y");
  RunResult run = second.Finish();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(SplitErr(run.err).messages,
              ElementsAre("Opening " + y.archive, "Successfully imported image faults-foreign:1"));
  ExpectNothingLeft(second);
  auto client = ConnectOrDie(socket);
  // The layer is larger than a document may be, so it is streamed, not read whole.
  ContentStore store(*client);
  auto reader = store.ReaderAt(DefaultNs(), Descriptor{.digest = y.layer_digest});
  ASSERT_OK(reader);
  std::unique_ptr<ByteSource> source = NewReader(**reader);
  std::string layer;
  std::vector<char> chunk(1 << 20);
  while (true) {
    auto n = source->Read(chunk);
    ASSERT_OK(n);
    if (*n == 0) break;
    layer.append(chunk.data(), *n);
  }
  EXPECT_EQ(Sha256Digest(layer), y.layer_digest);
  (void)held->delete_lease(held->ctx);
  EXPECT_THAT(LeaseIDs(socket), IsEmpty());
}

// --- an output directory that cannot be written ------------------------------------

struct OutputCase {
  const char* name;
  // Shell commands run in the tool's namespace before it, with $OUT the
  // output directory (already created, empty).
  const char* before;
  // The path the failure must name, relative to the output directory
  // ("" for the directory itself), and the reason it must give.
  const char* path;
  const char* reason;
};

class OutputDirTest : public ::testing::TestWithParam<OutputCase> {};

TEST_P(OutputDirTest, FailsWithOneLineNamingThePath) {
  const OutputCase& c = GetParam();
  const std::string dir = MakeTempDir("ferrobake-faults-out");
  const std::string out = dir + "/out";
  std::filesystem::create_directory(out);
  // A tiny image of its own per case, so each run gets as far as the bundle.
  const std::string archive = dir + "/image.tar";
  WriteFileOrDie(archive, ImageArchive()
                              .AddLayer(TarBuilder().File("hello", "hello\n").Build())
                              .Oci(std::string("faults-out-") + c.name + ":1"));

  WrappedRun run(archive, out, {.before = std::string("OUT='") + out + "'\n" + c.before});
  RunResult result = run.Finish();
  EXPECT_EQ(result.status, 1) << result.err;
  ErrLines lines = SplitErr(result.err);
  EXPECT_THAT(lines.notices, IsEmpty());
  ASSERT_EQ(lines.messages.size(), 3u) << result.err;
  const std::string path = std::string(c.path).empty() ? out : out + "/" + c.path;
  EXPECT_THAT(lines.messages[2], HasSubstr(" " + path + ": "));
  EXPECT_THAT(lines.messages[2], ::testing::EndsWith(c.reason));
  ExpectNothingLeft(run);
  std::printf("[ figures ] %s: exit %d: %s\n", c.name, result.status, lines.messages[2].c_str());

  // Nothing is undone: the container record and its writable snapshot stay,
  // so the same command run again, into a directory that can be written,
  // stops at the snapshot's key before writing anything.
  const std::string id = std::string("faults-out-") + c.name + "-1";
  auto client = ConnectPrivate();
  auto container = ContainerStore(*client).Get(DefaultNs(), id);
  ASSERT_OK(container);
  EXPECT_EQ(container->snapshotter, "overlayfs");
  EXPECT_EQ(container->snapshot_key, id);
  auto snapshot = Snapshotter(*client, "overlayfs").Stat(DefaultNs(), id);
  ASSERT_OK(snapshot);
  EXPECT_EQ(snapshot->kind, snapshots::Kind::kActive);
  const std::string again_out = dir + "/again";
  WrappedRun again(archive, again_out);
  RunResult second = again.Finish();
  EXPECT_EQ(second.status, 1) << second.err;
  EXPECT_THAT(SplitErr(second.err).messages,
              ElementsAre("Opening " + archive,
                          "Successfully imported image faults-out-" + std::string(c.name) + ":1",
                          "snapshot \"" + id + "\": already exists"));
  EXPECT_FALSE(std::filesystem::exists(again_out)) << "no bundle file may be written";
}

INSTANTIATE_TEST_SUITE_P(
    Unwritable, OutputDirTest,
    ::testing::Values(
        // Root ignores file modes, so read-only must come from the mount.
        OutputCase{"read_only_bind",
                   "mount --bind \"$OUT\" \"$OUT\" && mount -o remount,bind,ro \"$OUT\"", "rootfs",
                   "read-only file system"},
        OutputCase{"read_only_tmpfs", "mount -t tmpfs -o ro,size=16k tmpfs \"$OUT\"", "rootfs",
                   "read-only file system"},
        OutputCase{"file_not_dir", "rmdir \"$OUT\" && echo x > \"$OUT\"", "", "not a directory"},
        OutputCase{"full_tmpfs",
                   "mount -t tmpfs -o size=16k tmpfs \"$OUT\" && mkdir \"$OUT/rootfs\" && "
                   "(cat /dev/zero > \"$OUT/fill\" 2>/dev/null; true)",
                   "config.json", "no space left on device"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the library pieces the faults rely on -----------------------------------------

// Deleting a lease must still reach the daemon after the work was cancelled:
// otherwise an interrupted run leaves a lease holding its content for a day.
TEST(LeaseFaultTest, DoneDeletesTheLeaseAfterCancellation) {
  auto client = ConnectPrivate();
  Context run = DefaultNs().WithCancel();
  auto lease = WithLease(*client, run);
  ASSERT_OK(lease);
  const std::string id = *LeaseFromContext(lease->ctx);
  run.Cancel();
  ASSERT_TRUE(lease->ctx.cancelled());
  Status done = lease->delete_lease(lease->ctx);
  EXPECT_OK(done);
  EXPECT_THAT(LeaseIDs(PrivateDaemon::Shared().socket()), Not(::testing::Contains(id)));
}

// A busy ref is worth waiting for; a daemon that is gone is not.
TEST(ContentFaultTest, OpenWriterGivesUpWhenTheDaemonIsGone) {
  PrivateDaemon daemon;
  auto client = ConnectOrDie(daemon.socket());
  ContentStore store(*client);
  daemon.Kill();
  // Cancelled when the wait runs too long, so a failure cannot hang the test.
  Context ctx = DefaultNs().WithCancel();
  auto opened = std::async(std::launch::async, [&] {
    return OpenWriter(ctx, store, {content::WithRef("faults-dead-daemon")});
  });
  bool ended = opened.wait_for(seconds(20)) == std::future_status::ready;
  ctx.Cancel();
  auto writer = opened.get();
  ASSERT_TRUE(ended) << "OpenWriter kept retrying against a dead daemon";
  ASSERT_FALSE(writer);
  EXPECT_TRUE(writer.error().Is(ErrUnavailable)) << writer.error().text();
}

}  // namespace
}  // namespace ferrobake::testing
