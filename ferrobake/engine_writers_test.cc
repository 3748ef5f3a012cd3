// Archives written by the image builders people use, imported by the built
// binary: podman and buildah (both formats, both archive kinds), skopeo
// converting one of them, and the engine (its classic builder, its BuildKit
// builder and its import) saving from its own default image store.  Each
// image is built from the probe layer (testing/process_probe.h) with
// FROM scratch, COPY, USER, ENV, WORKDIR, ENTRYPOINT and CMD, and the bundle
// must run what the writer's own configuration says, read from the written
// archive by a full JSON parse.
//
// A writer that is not installed skips its cases with the reason.  The
// engine runs with its data root, exec root, pid file, socket and key in a
// temporary directory, with a private mount namespace whose /run is a fresh
// tmpfs: it starts the containerd of its own it manages there, and can never
// reach one the machine runs.  These tests carry the ctest label "engine".

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "testing/process_probe.h"
#include "testing/sample_archives.h"
#include "testing/status_matchers.h"
#include "testing/tool_output.h"
#include "testing/tool_runner.h"
#include "testing/wrapped_run.h"

namespace ferrobake::testing {
namespace {

using ::testing::SizeIs;
using ::testing::StartsWith;

constexpr char kPodman[] = "/usr/bin/podman";
constexpr char kBuildah[] = "/usr/bin/buildah";
constexpr char kSkopeo[] = "/usr/bin/skopeo";
constexpr char kDockerd[] = "/usr/sbin/dockerd";
constexpr char kDocker[] = "/usr/bin/docker";  // the engine package's own client

bool Installed(const char* path) { return access(path, X_OK) == 0; }

// Whether process pid has exited (is gone or a zombie not yet waited for).
bool Exited(pid_t pid) {
  const std::string stat = ReadFileForTest("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(')');
  return end == std::string::npos || stat.substr(end + 2, 1) == "Z";
}

// Runs a writer's command; its failure is returned with what it said.
Result<RunResult> RunWriter(const std::string& program, std::vector<std::string> args,
                            const std::string& tmpdir, std::vector<std::string> extra_env = {}) {
  RunOptions options;
  options.args = std::move(args);
  options.env = EnvWithTmpdir(tmpdir);
  for (auto& e : extra_env) options.env->push_back(std::move(e));
  options.cwd = tmpdir;
  FB_ASSIGN_OR_RETURN(RunResult run, RunProcess(program, options));
  if (run.status != 0) {
    std::string command = program;
    for (const auto& a : options.args) command += " " + a;
    return Fail(command + ": exit status " + std::to_string(run.status) + ": " + run.err);
  }
  return run;
}

// A build context: the probe layer as rootfs/ and a Containerfile that
// copies it and sets the run configuration.
std::string MakeContext(const std::string& dir, const std::string& greeting,
                        const std::string& first_arg) {
  const std::string ctx = dir + "/context";
  std::filesystem::create_directories(ctx + "/rootfs");
  WriteFileOrDie(dir + "/probe.tar", ProbeLayerTar());
  auto untar = RunProcess("tar", {.args = {"-xf", dir + "/probe.tar", "-C", ctx + "/rootfs"}});
  EXPECT_TRUE(untar && untar->status == 0) << (untar ? untar->err : untar.error().text());
  const nlohmann::json entrypoint = {"/bin/sh", "-c", ProbeScript()};
  const nlohmann::json cmd = {first_arg, "two words"};
  WriteFileOrDie(ctx + "/Containerfile",
                 "FROM scratch\n"
                 "COPY rootfs/ /\n"
                 "USER app\n"
                 "ENV GREETING=\"" +
                     greeting +
                     "\"\n"
                     "WORKDIR /srv/work\n"
                     "ENTRYPOINT " +
                     entrypoint.dump() + "\nCMD " + cmd.dump() + "\n");
  return ctx;
}

// --- the archives each writer makes ----------------------------------------------

struct Written {
  std::string version;                          // the writer's version line
  std::map<std::string, std::string> archives;  // case name -> archive path
};

// Made once per test binary; a failure is kept for every case of the writer.
using Maker = Result<Written> (*)(const std::string& dir);

const Result<Written>& MadeBy(const std::string& writer, Maker make) {
  // Recursive: a writer may convert another's archive.
  static std::recursive_mutex mu;
  static std::map<std::string, Result<Written>>* made = new std::map<std::string, Result<Written>>;
  std::lock_guard lock(mu);
  auto it = made->find(writer);
  if (it == made->end()) {
    it = made->emplace(writer, make(MakeTempDir("ferrobake-engine-" + writer))).first;
  }
  return it->second;
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

Result<Written> MakePodman(const std::string& dir) {
  const std::vector<std::string> store = {
      "--root", dir + "/root",      "--runroot", dir + "/runroot",   "--storage-driver",
      "vfs",    "--events-backend", "none",      "--cgroup-manager", "cgroupfs"};
  auto podman = [&](std::vector<std::string> args) {
    args.insert(args.begin(), store.begin(), store.end());
    return RunWriter(kPodman, std::move(args), dir);
  };
  Written w;
  FB_ASSIGN_OR_RETURN(RunResult version, RunWriter(kPodman, {"--version"}, dir));
  w.version = FirstLine(version.out);
  for (const char* format : {"docker", "oci"}) {
    const std::string f = format;
    const std::string ctx = MakeContext(dir + "/" + f, "podman " + f, "podman-" + f);
    const std::string image = "writers/podman:" + f;
    FB_RETURN_IF_ERROR(podman(
        {"build", "--quiet", "--format", f, "-t", image, "-f", ctx + "/Containerfile", ctx}));
    // Each archive under a name of its own, so each import makes its own
    // container.
    for (const char* archive : {"docker-archive", "oci-archive"}) {
      const std::string name = "podman-" + f + "-" + archive;
      const std::string path = dir + "/" + name + ".tar";
      const std::string tag = "writers/" + name + ":1";
      FB_RETURN_IF_ERROR(podman({"tag", image, tag}));
      FB_RETURN_IF_ERROR(podman({"save", "--quiet", "--format", archive, "-o", path, tag}));
      w.archives[name] = path;
    }
  }
  return w;
}

Result<Written> MakeBuildah(const std::string& dir) {
  const std::vector<std::string> store = {"--root",         dir + "/root",      "--runroot",
                                          dir + "/runroot", "--storage-driver", "vfs"};
  auto buildah = [&](std::vector<std::string> args) {
    args.insert(args.begin(), store.begin(), store.end());
    return RunWriter(kBuildah, std::move(args), dir);
  };
  Written w;
  FB_ASSIGN_OR_RETURN(RunResult version, RunWriter(kBuildah, {"--version"}, dir));
  w.version = FirstLine(version.out);
  for (const char* format : {"docker", "oci"}) {
    const std::string f = format;
    const std::string ctx = MakeContext(dir + "/" + f, "buildah " + f, "buildah-" + f);
    const std::string image = "writers/buildah:" + f;
    FB_RETURN_IF_ERROR(buildah(
        {"build", "--quiet", "--format", f, "-t", image, "-f", ctx + "/Containerfile", ctx}));
    const std::string transport = f == "docker" ? "docker-archive" : "oci-archive";
    const std::string name = "buildah-" + f + "-" + transport;
    const std::string path = dir + "/" + name + ".tar";
    FB_RETURN_IF_ERROR(
        buildah({"push", "--quiet", image, transport + ":" + path + ":writers/" + name + ":1"}));
    w.archives[name] = path;
  }
  return w;
}

// skopeo turns podman's Docker-format save into an OCI archive: the
// engine-style configuration, unchanged, under an OCI manifest.
Result<Written> MakeSkopeo(const std::string& dir) {
  Written w;
  FB_ASSIGN_OR_RETURN(RunResult version, RunWriter(kSkopeo, {"--version"}, dir));
  w.version = FirstLine(version.out);
  FB_ASSIGN_OR_RETURN(Written podman, MadeBy("podman", MakePodman));
  const std::string path = dir + "/skopeo-oci-archive.tar";
  FB_RETURN_IF_ERROR(RunWriter(
      kSkopeo,
      {"copy", "--quiet", "docker-archive:" + podman.archives["podman-docker-docker-archive"],
       "oci-archive:" + path + ":writers-skopeo:1"},
      dir));
  w.archives["skopeo-oci-archive"] = path;
  return w;
}

// The engine's daemon, started in a private mount namespace over a fresh
// /run and with its own /etc/docker (where it keeps its key), all state in
// dir.  Stopped when destroyed.
class Engine {
 public:
  static Result<std::unique_ptr<Engine>> Start(const std::string& dir) {
    std::unique_ptr<Engine> e(new Engine(dir));
    std::filesystem::create_directories(dir + "/etc-docker");
    WriteFileOrDie(dir + "/daemon.json", "{}");
    RunOptions options;
    options.args = {"-c",
                    "set -e\n"
                    "mount -t tmpfs -o mode=0755 tmpfs /run\n"
                    "mount --bind \"$1/etc-docker\" /etc/docker\n"
                    "exec \"$2\" --config-file \"$1/daemon.json\" --data-root \"$1/data\" "
                    "--exec-root \"$1/exec\" --pidfile \"$1/engine.pid\" "
                    "-H \"unix://$1/engine.sock\" --storage-driver vfs --bridge none "
                    "--iptables=false --ip6tables=false --ip-masq=false --userland-proxy=false",
                    "sh", dir, kDockerd};
    options.env = EnvWithTmpdir(dir);
    options.run_containerd = MakeTempDir("ferrobake-engine-run");
    options.timeout = std::chrono::minutes(30);
    FB_ASSIGN_OR_RETURN(e->daemon_, StartProcess("/bin/sh", options));
    // Ready once its API answers on the socket.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (true) {
      auto answered = e->Client({"version", "--format", "{{.Server.Version}}"});
      if (answered) {
        e->version_ = "engine " + FirstLine(answered->out);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline || Exited(e->daemon_->pid())) {
        return Fail("the engine did not start: " + answered.error().text() + "\n" +
                    e->daemon_->ErrSoFar());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return e;
  }

  ~Engine() {
    if (daemon_ == nullptr) return;
    daemon_->Signal(SIGTERM);
    auto stopped = daemon_->Wait();
    EXPECT_OK(stopped);
  }

  Result<RunResult> Client(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), {"-H", "unix://" + dir_ + "/engine.sock"});
    env.push_back("DOCKER_CONFIG=" + dir_ + "/client");
    return RunWriter(kDocker, std::move(args), dir_, std::move(env));
  }

  const std::string& version() const { return version_; }

 private:
  explicit Engine(std::string dir) : dir_(std::move(dir)) {}

  std::string dir_;
  std::string version_;
  std::unique_ptr<StartedProcess> daemon_;
};

Result<Written> MakeEngine(const std::string& dir) {
  FB_ASSIGN_OR_RETURN(std::unique_ptr<Engine> engine, Engine::Start(dir));
  Written w;
  w.version = engine->version();
  auto save = [&](const std::string& name) -> Status {
    const std::string path = dir + "/" + name + ".tar";
    FB_RETURN_IF_ERROR(engine->Client({"save", "-o", path, "writers/" + name + ":1"}));
    w.archives[name] = path;
    return Ok();
  };
  for (const auto& [name, buildkit] : std::vector<std::pair<std::string, std::string>>{
           {"engine-classic", "0"}, {"engine-buildkit", "1"}}) {
    const std::string ctx = MakeContext(dir + "/" + name, name, name);
    FB_RETURN_IF_ERROR(engine->Client(
        {"build", "--quiet", "-t", "writers/" + name + ":1", "-f", ctx + "/Containerfile", ctx},
        {"DOCKER_BUILDKIT=" + buildkit}));
    FB_RETURN_IF_ERROR(save(name));
  }
  // An import of the probe layer with the run configuration given as changes.
  const std::string layer = dir + "/import-layer.tar";
  WriteFileOrDie(layer, ProbeLayerTar());
  const nlohmann::json cmd = {"/bin/sh", "-c", ProbeScript(), "engine-import"};
  FB_RETURN_IF_ERROR(engine->Client({"import", "-c", "USER app", "-c", "WORKDIR /srv/work", "-c",
                                     "ENV GREETING=imported", "-c", "CMD " + cmd.dump(), layer,
                                     "writers/engine-import:1"}));
  FB_RETURN_IF_ERROR(save("engine-import"));
  return w;
}

// --- the image configuration, from the archive itself --------------------------------

// The first image's configuration bytes: the archive unpacked by GNU tar,
// its documents followed by a full parse (an index's linux/amd64 entry).
std::string ConfigurationIn(const std::string& archive) {
  const std::string dir = MakeTempDir("ferrobake-engine-unpacked");
  auto untar = RunProcess("tar", {.args = {"-xf", archive, "-C", dir}});
  EXPECT_TRUE(untar && untar->status == 0) << (untar ? untar->err : untar.error().text());
  auto blob = [&](const std::string& digest) {
    return ReadFileForTest(dir + "/blobs/sha256/" + digest.substr(7));
  };
  if (!std::filesystem::exists(dir + "/index.json")) {
    const auto manifest = nlohmann::json::parse(ReadFileForTest(dir + "/manifest.json"));
    return ReadFileForTest(dir + "/" + manifest.at(0).at("Config").get<std::string>());
  }
  nlohmann::json entry =
      nlohmann::json::parse(ReadFileForTest(dir + "/index.json"))["manifests"][0];
  auto doc = nlohmann::json::parse(blob(entry.at("digest")));
  while (doc.contains("manifests")) {
    for (const auto& m : doc["manifests"]) {
      if (m["platform"]["os"] == "linux" && m["platform"]["architecture"] == "amd64") entry = m;
    }
    doc = nlohmann::json::parse(blob(entry.at("digest")));
  }
  return blob(doc.at("config").at("digest"));
}

// --- the cases ---------------------------------------------------------------------

struct EngineCase {
  const char* test_name;
  const char* writer;  // MadeBy key
  const char* needs;   // the program the writer is
  Maker make;
  const char* archive;  // Written::archives key
};

class WrittenByTest : public ::testing::TestWithParam<EngineCase> {};

TEST_P(WrittenByTest, BundleRunsWhatTheWritersConfigurationSays) {
  const EngineCase& c = GetParam();
  for (const char* program : {c.needs, c.needs == kDockerd ? kDocker : c.needs}) {
    if (!Installed(program)) GTEST_SKIP() << program << " is not installed (scripts/setup.sh)";
  }
  if (std::string(c.writer) == "skopeo" && !Installed(kPodman)) {
    GTEST_SKIP() << "skopeo converts podman's archive, and " << kPodman << " is not installed";
  }
  // Named, so that the cached result is not bound through a temporary key.
  const std::string writer = c.writer;
  const auto& written = MadeBy(writer, c.make);
  ASSERT_OK(written);
  RecordProperty("writer", written->version);
  const auto archive = written->archives.find(c.archive);
  ASSERT_NE(archive, written->archives.end());
  const std::string config = ConfigurationIn(archive->second);

  const std::string bundle = MakeTempDir("ferrobake-engine-bundle") + "/bundle";
  WrappedRun run(archive->second, bundle);
  RunResult result = run.Finish();
  ASSERT_EQ(result.status, 0) << result.err;
  const std::vector<std::string> log = LogMessages(result.err);
  ASSERT_THAT(log, SizeIs(2));
  EXPECT_EQ(log[0], "Opening " + archive->second);
  EXPECT_THAT(log[1], StartsWith("Successfully imported image "));
  ExpectNothingLeft(run);

  const std::string ran = ExpectBundleRunsConfiguration(
      bundle, config,
      std::string("ferrobake-engine-") + c.test_name + "-" + std::to_string(getpid()));
  std::printf("%s (%s): %s\n%s", c.test_name, written->version.c_str(), log[1].c_str(),
              ran.c_str());
}

const EngineCase kCases[] = {
    {"PodmanDockerFormatDockerArchive", "podman", kPodman, MakePodman,
     "podman-docker-docker-archive"},
    {"PodmanDockerFormatOciArchive", "podman", kPodman, MakePodman, "podman-docker-oci-archive"},
    {"PodmanOciFormatDockerArchive", "podman", kPodman, MakePodman, "podman-oci-docker-archive"},
    {"PodmanOciFormatOciArchive", "podman", kPodman, MakePodman, "podman-oci-oci-archive"},
    {"BuildahDockerFormat", "buildah", kBuildah, MakeBuildah, "buildah-docker-docker-archive"},
    {"BuildahOciFormat", "buildah", kBuildah, MakeBuildah, "buildah-oci-oci-archive"},
    {"SkopeoFromPodmanDockerArchive", "skopeo", kSkopeo, MakeSkopeo, "skopeo-oci-archive"},
    {"EngineClassicBuilder", "engine", kDockerd, MakeEngine, "engine-classic"},
    {"EngineBuildKit", "engine", kDockerd, MakeEngine, "engine-buildkit"},
    {"EngineImport", "engine", kDockerd, MakeEngine, "engine-import"},
};

INSTANTIATE_TEST_SUITE_P(Writers, WrittenByTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.test_name); });

}  // namespace
}  // namespace ferrobake::testing
