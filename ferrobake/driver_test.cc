// End-to-end tests of the built ferrobake binary: command line, log lines,
// exit statuses and the connection and archive stages, run through
// testing/tool_runner.h in a private mount namespace.

#include "ferrobake/driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "import/digester.h"
#include "testing/private_daemon.h"
#include "testing/sample_archives.h"
#include "testing/status_matchers.h"
#include "testing/tool_output.h"
#include "testing/tool_runner.h"

namespace ferrobake::testing {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

RunResult MustRun(RunOptions options) {
  auto run = RunTool(std::move(options));
  if (!run) {
    ADD_FAILURE() << "could not run the tool: " << run.error().text();
    return {};
  }
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->out, "") << "the tool must never write to standard output";
  return *run;
}

// --- the command line: no daemon is reachable in these runs -------------------------

struct CommandLineCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  // Exact standard error; "{argv0}" stands for the program path as invoked.
  // Empty: a single log line with kUsageMessage is expected instead.
  std::string err;
};

class CommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineTest, AnswersBeforeAnyDaemonContact) {
  const CommandLineCase& c = GetParam();
  // Both the binary's full path and a bare name must appear verbatim.
  for (std::string argv0 : {ToolPath(), std::string("fb-renamed")}) {
    SCOPED_TRACE(argv0);
    RunOptions options;
    options.args = c.args;
    options.argv0 = argv0;
    RunResult run = MustRun(options);
    EXPECT_EQ(run.status, c.status);
    if (c.err.empty()) {
      EXPECT_THAT(LogMessages(run.err), ElementsAre(kUsageMessage));
    } else {
      std::string want = std::regex_replace(c.err, std::regex(R"(\{argv0\})"), argv0);
      EXPECT_EQ(run.err, want);
    }
    // No daemon exists in this namespace: any dial attempt would take 10 s.
    EXPECT_LT(run.wall, seconds(5));
  }
}

const CommandLineCase kCommandLines[] = {
    {"ShortHelp", {"-h"}, 0, "Usage of {argv0}:\n"},
    {"LongHelp", {"--help"}, 0, "Usage of {argv0}:\n"},
    {"HelpBeforePositional", {"-help=1", "a.tar", "out"}, 0, "Usage of {argv0}:\n"},
    {"Undefined", {"-x"}, 2, "flag provided but not defined: -x\nUsage of {argv0}:\n"},
    {"UndefinedTwoDashesShownWithOne",
     {"--x", "a.tar", "out"},
     2,
     "flag provided but not defined: -x\nUsage of {argv0}:\n"},
    {"ThreeDashes", {"---x"}, 2, "bad flag syntax: ---x\nUsage of {argv0}:\n"},
    {"DashEquals", {"-=x"}, 2, "bad flag syntax: -=x\nUsage of {argv0}:\n"},
    {"NoPositional", {}, 1, ""},
    {"OnePositional", {"a"}, 1, ""},
    {"ThreePositional", {"a", "b", "c"}, 1, ""},
    {"UndefinedAfterPositionalIsPositional", {"a", "-x", "b"}, 1, ""},
    {"TerminatorThenOne", {"--", "a"}, 1, ""},
};

INSTANTIATE_TEST_SUITE_P(Table, CommandLineTest, ::testing::ValuesIn(kCommandLines),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UsageFailureTest, IsExactlyOneStampedLine) {
  RunResult run = MustRun(RunOptions{.args = {"a"}});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(std::regex_match(
      run.err,
      std::regex(
          R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Usage: ferrobake image\.tar output_dir\n)")))
      << run.err;
}

// --- runs that reach the private daemon -----------------------------------------------

class AgainstDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir("ferrobake-driver"); }
  std::string dir_;
};

// Arguments that look like options become positional after "--" and after a
// lone "-": the run goes on to open the first as the archive.
TEST_F(AgainstDaemonTest, DashArgumentsArePositionalAfterTerminatorOrLoneDash) {
  struct Case {
    std::vector<std::string> args;
    std::string archive;
  };
  for (const Case& c : {Case{{"--", "-a", "b"}, "-a"}, Case{{"-", "b"}, "-"}}) {
    SCOPED_TRACE(c.archive);
    RunOptions options = AgainstPrivateDaemon(c.args);
    options.cwd = dir_;
    RunResult run = MustRun(options);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(
        LogMessages(run.err),
        ElementsAre("Opening " + c.archive, "open " + c.archive + ": no such file or directory"));
  }
}

TEST_F(AgainstDaemonTest, MissingArchiveIsReportedAfterOpeningLineAndNotCreated) {
  std::string archive = dir_ + "/missing.tar";
  RunResult run = MustRun(AgainstPrivateDaemon({archive, dir_ + "/out"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(LogMessages(run.err),
              ElementsAre("Opening " + archive, "open " + archive + ": no such file or directory"));
  struct stat st;
  EXPECT_NE(stat(archive.c_str(), &st), 0) << "the archive must be opened without creating it";
}

TEST_F(AgainstDaemonTest, ArchivePathIsUsedUnchanged) {
  // A relative path with "./" and "..": logged and opened as given, not cleaned.
  ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
  RunOptions options = AgainstPrivateDaemon({"./sub/../nope.tar", "out"});
  options.cwd = dir_;
  RunResult run = MustRun(options);
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(LogMessages(run.err),
              ElementsAre("Opening ./sub/../nope.tar",
                          "open ./sub/../nope.tar: no such file or directory"));
}

// A file name may hold a newline or an escape sequence: the "Opening" line
// shows it escaped, as the failure line does, so it neither forges a line of
// its own nor reaches the terminal.
TEST_F(AgainstDaemonTest, OpeningLineEscapesControlsInThePath) {
  const std::string archive = dir_ + "/line\n2027/01/01 00:00:00 forged \x1b[31mred.tar";
  const std::string shown = dir_ + "/line\\n2027/01/01 00:00:00 forged \\x1b[31mred.tar";
  RunResult run = MustRun(AgainstPrivateDaemon({archive, dir_ + "/out"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(LogMessages(run.err),
              ElementsAre("Opening " + shown, "open " + shown + ": no such file or directory"));
  EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// Low resource limits under the whole job.  A soft descriptor limit too low
// to run is raised to the hard one; a hard one too low is refused before
// anything is touched.  A low memory limit once kept the process from
// exiting after its bundle was written (the connection library's teardown
// waited for threads it could not start).
TEST_F(AgainstDaemonTest, LowResourceLimitsEndTheRunCleanly) {
  static int round = 0;
  struct Case {
    const char* name;
    std::string limit;  // prlimit's option
    int status;
    std::string failure;  // the one line of a refused run; empty: the run completes
  } cases[] = {
      {"descriptors-hard", "--nofile=10:10", 1,
       "too few file descriptors: a run needs 32 open at once, the limit is 10 (ulimit -n)"},
      {"descriptors-soft", "--nofile=10:4096", 0, ""},
      {"memory", "--as=" + std::to_string(1000000LL * 1024), 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (kAddressSanitizer && c.limit.starts_with("--as=")) {
      // The sanitizer reserves terabytes of address space at start.
      std::printf("[ skipped ] %s: the address sanitizer cannot start under a memory limit\n",
                  c.name);
      continue;
    }
    const std::string name = std::string("limits-") + c.name + "-" + std::to_string(++round) + "-" +
                             std::to_string(getpid()) + ":1";
    const std::string archive = dir_ + "/" + c.name + ".tar";
    WriteFileOrDie(
        archive, ImageArchive().AddLayer(TarBuilder().File("etc/limit", "x\n").Build()).Oci(name));
    const std::string bundle = dir_ + "/" + c.name;
    RunOptions options = AgainstPrivateDaemon({c.limit, ToolPath(), archive, bundle});
    // A run that hangs is ended here; a sound one takes a second or two.
    options.timeout = std::chrono::seconds(60);
    auto run = RunProcess("prlimit", options);
    ASSERT_OK(run);
    EXPECT_FALSE(run->timed_out) << "the process never exited";
    EXPECT_EQ(run->status, c.status) << run->err;
    EXPECT_EQ(run->out, "");
    if (c.failure.empty()) {
      EXPECT_THAT(LogMessages(run->err),
                  ElementsAre("Opening " + archive, StartsWith("Successfully imported image ")));
      struct stat st;
      EXPECT_EQ(stat((bundle + "/mount.sh").c_str(), &st), 0) << "no bundle was written";
    } else {
      EXPECT_THAT(LogMessages(run->err), ElementsAre(c.failure));
    }
  }
}

// The whole job on both sample forms: two progress lines, the first naming the
// image exactly (no quotes), exit 0, nothing on standard output, the archive
// untouched, and a bundle that runc runs as the image's user, in its working
// directory, with its command.
TEST_F(AgainstDaemonTest, SampleArchivesBecomeRunnableBundles) {
  struct Case {
    std::string archive;
    std::string image;
  };
  const SampleArchives& samples = SharedSampleArchives();
  int n = 0;
  for (const Case& c : {Case{samples.oci_archive, SampleFacts::kOciImageName},
                        Case{samples.docker_archive, SampleFacts::kDockerImageName}}) {
    SCOPED_TRACE(c.archive);
    struct stat before;
    ASSERT_EQ(stat(c.archive.c_str(), &before), 0);
    std::string bundle = dir_ + "/bundle" + std::to_string(++n);
    RunResult run = MustRun(AgainstPrivateDaemon({c.archive, bundle}));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(LogMessages(run.err),
                ElementsAre("Opening " + c.archive, "Successfully imported image " + c.image));
    struct stat after;
    ASSERT_EQ(stat(c.archive.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    if (run.status != 0) continue;

    struct stat st;
    ASSERT_EQ(stat((bundle + "/rootfs").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_EQ(stat((bundle + "/config.json").c_str(), &st), 0);
    ASSERT_EQ(stat((bundle + "/mount.sh").c_str(), &st), 0);

    // Mount and run in a namespace of their own, so the mount goes with it.
    auto ran = RunProcess(
        "sh", {.args = {"-c", "sh ./mount.sh && exec runc --root \"$1\" run --bundle . \"$2\"",
                        "sh", dir_ + "/runc", "sample" + std::to_string(n)},
               .cwd = bundle,
               .run_containerd = PrivateDaemon::Shared().dir(),
               .timeout = std::chrono::minutes(1)});
    ASSERT_OK(ran);
    EXPECT_EQ(ran->status, 0) << ran->err;
    EXPECT_EQ(ran->out, "uid=1000(app) gid=1000(app) groups=29(audio),44(video)\n" +
                            std::string(SampleFacts::kWorkingDir) + "\n" + SampleFacts::kMarker +
                            "\n");
  }
}

// An archive that names no image (a Docker form with an empty tag list) stops
// the run after the import with one failure line.
TEST_F(AgainstDaemonTest, ArchiveWithoutImageNamesFails) {
  ImageArchive image;
  image.AddLayer(TarBuilder().File("f", "x").Build());
  std::string archive = dir_ + "/untagged.tar";
  WriteFileOrDie(archive, image.Docker({}));
  RunResult run = MustRun(AgainstPrivateDaemon({archive, dir_ + "/out"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(LogMessages(run.err),
              ElementsAre("Opening " + archive,
                          "no image was imported: the archive " + archive + " names no image"));
}

// A member name that is not UTF-8 travels in a string field of the daemon's
// messages, which the daemon takes as bytes.  The run works, and the wire
// library's complaint about the bytes never reaches standard error beside
// the tool's own lines.
TEST_F(AgainstDaemonTest, MemberNameThatIsNotUtf8AddsNoLine) {
  ImageArchive image;
  image.AddLayer(TarBuilder().File("f", "x").Build());
  const std::string config = image.ConfigBytes();
  const std::string config_name = Sha256Of(config).substr(7) + ".json";
  const std::string manifest = "[{\"Config\":\"" + config_name +
                               "\",\"RepoTags\":[\"utf8:latest\"],\"Layers\":[\"0/layer.tar\"]}]";
  std::string archive = dir_ + "/not-utf8.tar";
  WriteFileOrDie(archive, TarBuilder()
                              .File(config_name, config)
                              .File("0/layer.tar", image.LayerBlobs()[0])
                              .File("stray-\xff\xfe", "x")
                              .File("manifest.json", manifest)
                              .Build());
  RunResult run = MustRun(AgainstPrivateDaemon({archive, dir_ + "/out"}));
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(LogMessages(run.err),
              ElementsAre("Opening " + archive,
                          "Successfully imported image docker.io/library/utf8:latest"));
}

// --- connection failures ----------------------------------------------------------------

// What stands at the socket path when no daemon answers there: each is
// told at once, in words that say what it is.
TEST(ConnectionTest, WrongThingAtSocketPathIsNamedWithinASecond) {
  // What starting and ending the tool costs here, which an instrumented build
  // on a busy machine stretches to seconds: a run that never dials (no
  // arguments, only the usage line).
  RunOptions usage;
  usage.run_containerd = MakeTempDir("ferrobake-usage");
  RunResult baseline = MustRun(usage);
  ASSERT_EQ(baseline.status, 1) << baseline.err;

  enum class Thing { kDeadSocket, kRegularFile, kDirectory, kHttp1Listener, kClosingListener };
  struct Case {
    const char* name;
    Thing thing;
    const char* reason;
  } cases[] = {
      {"dead socket", Thing::kDeadSocket, "nothing listens there: is containerd running?"},
      {"regular file", Thing::kRegularFile, "is a regular file, not a socket"},
      {"directory", Thing::kDirectory, "is a directory, not a socket"},
      {"HTTP/1 listener", Thing::kHttp1Listener,
       "what listens there does not speak HTTP/2: is it containerd?"},
      {"closing listener", Thing::kClosingListener,
       "what listens there closed the connection before the HTTP/2 handshake: is it "
       "containerd?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = MakeTempDir("ferrobake-socket-path");
    const std::string path = dir + "/containerd.sock";
    int fd = -1;
    std::thread peer;
    switch (c.thing) {
      case Thing::kRegularFile:
        WriteFileOrDie(path, "");
        break;
      case Thing::kDirectory:
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        break;
      case Thing::kDeadSocket:
      case Thing::kHttp1Listener:
      case Thing::kClosingListener: {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        if (c.thing == Thing::kDeadSocket) {
          close(fd);  // the file stays; nothing listens
          fd = -1;
          break;
        }
        ASSERT_EQ(listen(fd, 8), 0);
        const bool http1 = c.thing == Thing::kHttp1Listener;
        peer = std::thread([fd, http1] {
          int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (conn < 0) return;
          const std::string answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
          if (http1) (void)!write(conn, answer.data(), answer.size());
          close(conn);
        });
        break;
      }
    }
    RunOptions options;
    options.args = {"a.tar", "out"};
    options.run_containerd = dir;
    RunResult run = MustRun(options);
    if (peer.joinable()) {
      shutdown(fd, SHUT_RDWR);  // ends an accept that never came
      peer.join();
    }
    if (fd >= 0) close(fd);
    EXPECT_EQ(run.status, 1);
    // No "Opening" line: connecting comes first.
    EXPECT_THAT(LogMessages(run.err),
                ElementsAre(std::string("failed to dial \"/run/containerd/containerd.sock\": ") +
                            c.reason));
    EXPECT_LT(run.wall, baseline.wall + seconds(1));
  }
}

// No socket at all: the dialer keeps trying for the whole 10-second budget.
TEST(ConnectionTest, MissingSocketFailsAfterTenSeconds) {
  RunOptions options;
  options.args = {"a.tar", "out"};
  options.run_containerd = MakeTempDir("ferrobake-no-socket");
  RunResult run = MustRun(options);
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(LogMessages(run.err),
              ElementsAre("failed to dial \"/run/containerd/containerd.sock\": "
                          "no socket appeared there in time: is containerd running?"));
  EXPECT_GE(run.wall, seconds(9));
  EXPECT_LT(run.wall, seconds(15));
}

}  // namespace
}  // namespace ferrobake::testing
