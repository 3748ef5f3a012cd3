// The whole job, end to end: the built binary imports an archive into the
// private daemon (reached at the fixed socket path inside a private mount
// namespace), unpacks it, creates the container and writes the bundle; then
// the bundle's mount.sh mounts the container's snapshot and runc runs it.
//
// Each run of the tool is wrapped in a small shell that copies the namespace's
// mount table after the tool exits, so a mount the tool forgot would show,
// and each run gets a fresh TMPDIR, so a temporary mount directory left
// behind would show too.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/daemon_test_util.h"
#include "testing/private_daemon.h"
#include "testing/sample_archives.h"
#include "testing/tool_output.h"
#include "testing/tool_runner.h"
#include "unpack/snapshotter.h"

extern char** environ;

namespace ferrobake::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

std::string Golden(const std::string& name) {
  return ReadFileForTest(std::string(FERROBAKE_SOURCE_DIR) + "/testing/golden/" + name);
}

// What one wrapped run of the tool did.
struct ToolRun {
  RunResult result;
  std::string mountinfo;  // the namespace's mount table right after the tool exited
  std::string tmpdir;     // the run's TMPDIR
};

// Our environment without XDG_RUNTIME_DIR (which would be preferred over
// TMPDIR for temporary mounts) and with TMPDIR set to tmpdir.
std::vector<std::string> EnvWithTmpdir(const std::string& tmpdir,
                                       const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (entry.starts_with("XDG_RUNTIME_DIR=") || entry.starts_with("TMPDIR=")) continue;
    env.push_back(entry);
  }
  env.push_back("TMPDIR=" + tmpdir);
  for (const auto& x : extra) env.push_back(x);
  return env;
}

// Runs the tool on archive with output_dir, from cwd, against the private
// daemon, and copies the mount table of its namespace once it has exited.
ToolRun RunWrapped(const std::string& cwd, const std::string& archive,
                   const std::string& output_dir) {
  ToolRun run;
  run.tmpdir = MakeTempDir("ferrobake-e2e-tmp");
  const std::string mountinfo = MakeTempDir("ferrobake-e2e-mi") + "/mountinfo";
  RunOptions options;
  options.args = {"-c", R"("$0" "$@"; s=$?; cat /proc/self/mountinfo > "$FB_MOUNTINFO"; exit $s)",
                  ToolPath(), archive, output_dir};
  options.env = EnvWithTmpdir(run.tmpdir, {"FB_MOUNTINFO=" + mountinfo});
  options.cwd = cwd;
  options.run_containerd = PrivateDaemon::Shared().dir();
  options.timeout = std::chrono::minutes(3);
  auto result = RunProcess("/bin/sh", options);
  if (!result) {
    ADD_FAILURE() << "could not run the tool: " << result.error().text();
    return run;
  }
  EXPECT_FALSE(result->timed_out);
  EXPECT_EQ(result->out, "") << "the tool must never write to standard output";
  run.result = *result;
  run.mountinfo = ReadFileForTest(mountinfo);
  return run;
}

// Nothing of the run is left: no mount of the temporary location in the
// namespace's table, and no directory under it.
void ExpectNothingLeft(const ToolRun& run) {
  EXPECT_THAT(run.mountinfo, Not(HasSubstr(run.tmpdir))) << "a temporary mount was left";
  EXPECT_THAT(run.mountinfo, Not(HasSubstr("containerd-mount")));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(run.tmpdir)) {
    left.push_back(e.path());
  }
  EXPECT_THAT(left, IsEmpty()) << "the temporary location must be empty afterwards";
}

// The mount.sh the bundle must hold: one line per mount of the container's
// snapshot, as the daemon lists them, each onto rootfs.
std::string ExpectedMountScript(const std::string& key, const std::string& rootfs) {
  auto client = ConnectPrivate();
  auto mounts = Snapshotter(*client, "overlayfs").Mounts(DefaultNs(), key);
  EXPECT_TRUE(mounts) << mounts.error().text();
  if (!mounts) return "";
  std::string script;
  for (const Mount& m : *mounts) {
    std::string options;
    for (const auto& o : m.options) options += (options.empty() ? "" : ",") + o;
    script += "mount -t " + m.type + " " + m.source + " " + rootfs + " -o " + options + "\n";
  }
  return script;
}

// Mounts the bundle with its mount.sh (run from cwd, where the tool ran),
// runs it with runc under runc_id, unmounts it and deletes the runc
// container.  The result's output is the container's; its error output ends
// with the mount table after the unmount, after a "--- mountinfo" line.
RunResult MountAndRun(const std::string& cwd, const std::string& bundle,
                      const std::string& runc_id) {
  RunOptions options;
  options.args = {"-c",
                  "sh \"$1\"/mount.sh || exit 90\n"
                  "runc --root \"$2\" run --bundle \"$1\" \"$3\" </dev/null; s=$?\n"
                  "umount \"$1\"/rootfs; u=$?\n"
                  "runc --root \"$2\" delete -f \"$3\" >/dev/null 2>&1\n"
                  "echo '--- mountinfo' >&2; cat /proc/self/mountinfo >&2\n"
                  "[ $u -eq 0 ] || exit 91\n"
                  "exit $s",
                  "sh",
                  bundle,
                  MakeTempDir("ferrobake-e2e-runc"),
                  runc_id};
  options.cwd = cwd;
  options.run_containerd = PrivateDaemon::Shared().dir();
  options.timeout = std::chrono::minutes(1);
  auto ran = RunProcess("/bin/sh", options);
  EXPECT_TRUE(ran) << ran.error().text();
  return ran ? *ran : RunResult{};
}

std::string MountinfoAfter(const RunResult& r) {
  size_t at = r.err.find("--- mountinfo\n");
  return at == std::string::npos ? "" : r.err.substr(at);
}

// A unique runc container id for this process.
std::string RuncID(const std::string& what) {
  return "ferrobake-e2e-" + what + "-" + std::to_string(getpid());
}

// --- the sample image, both archive forms ------------------------------------------

struct SampleCase {
  const char* name;
  bool docker;             // which sample archive
  const char* image;       // the image name the progress line shows
  const char* id;          // the container id (and snapshot key)
  const char* golden;      // testing/golden/<golden>
  const char* output_dir;  // as typed on the command line, relative to the run's cwd
  const char* rootfs;      // the cleaned rootfs path mount.sh targets
};

class SampleTest : public ::testing::TestWithParam<SampleCase> {};

TEST_P(SampleTest, BecomesARunnableBundle) {
  const SampleCase& c = GetParam();
  const SampleArchives& samples = SharedSampleArchives();
  const std::string archive = c.docker ? samples.docker_archive : samples.oci_archive;
  const std::string cwd = MakeTempDir("ferrobake-e2e-sample");

  ToolRun run = RunWrapped(cwd, archive, c.output_dir);
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_THAT(
      LogMessages(run.result.err),
      ElementsAre("Opening " + archive, std::string("Successfully imported image ") + c.image));
  ExpectNothingLeft(run);

  const std::string dir = std::filesystem::path(cwd + "/" + c.rootfs).parent_path();
  EXPECT_EQ(ReadFileForTest(dir + "/config.json"), Golden(c.golden));
  EXPECT_EQ(ReadFileForTest(dir + "/mount.sh"), ExpectedMountScript(c.id, c.rootfs));
  struct stat st;
  ASSERT_EQ(stat((dir + "/rootfs").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(std::filesystem::is_empty(dir + "/rootfs"));

  // The proof: runc runs the image's entry point as its user and groups, in
  // its working directory.
  RunResult ran = MountAndRun(cwd, dir, RuncID(c.name));
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "uid=1000(app) gid=1000(app) groups=29(audio),44(video)\n" +
                         std::string(SampleFacts::kWorkingDir) + "\n" + SampleFacts::kMarker +
                         "\n");
  EXPECT_THAT(MountinfoAfter(ran), StartsWith("--- mountinfo"));
  EXPECT_THAT(MountinfoAfter(ran), Not(HasSubstr(dir + "/rootfs"))) << "the mount was not undone";
}

const SampleCase kSamples[] = {
    // A relative output directory with a doubled trailing slash: mount.sh
    // names the cleaned relative rootfs, and works from where the tool ran.
    {"Oci", false, SampleFacts::kOciImageName, "busybox-latest", "sample-oci-config.json",
     "oci-out//", "oci-out/rootfs"},
    // The Docker form's name holds "/", which the daemon refuses in ids: the
    // id is the name with every refused character turned into "-".
    {"Docker", true, SampleFacts::kDockerImageName, "docker.io-library-busybox-latest",
     "sample-docker-config.json", "./docker/out", "docker/out/rootfs"},
};

INSTANTIATE_TEST_SUITE_P(BothForms, SampleTest, ::testing::ValuesIn(kSamples),
                         [](const auto& info) { return std::string(info.param.name); });

// --- a second run of the same image ----------------------------------------------

// The container's snapshot key is taken by the first run, so the second one
// ends at Prepare with the daemon's answer: after the import and the unpack
// (which find everything in place), before any spec is built or any bundle
// file written.
TEST(SecondRunTest, FailsAtPrepareOfTheTakenKey) {
  const std::string cwd = MakeTempDir("ferrobake-e2e-again");
  // An image name of its own, so no other test's container is in the way.
  auto archives = MakeSampleArchives(cwd + "/archives", {"--oci-ref-name", "again:1"});
  ASSERT_TRUE(archives) << archives.error().text();

  ToolRun first = RunWrapped(cwd, archives->oci_archive, "first");
  ASSERT_EQ(first.result.status, 0) << first.result.err;

  ToolRun second = RunWrapped(cwd, archives->oci_archive, "second");
  EXPECT_EQ(second.result.status, 1);
  EXPECT_THAT(LogMessages(second.result.err),
              ElementsAre("Opening " + archives->oci_archive, "Successfully imported image again:1",
                          "snapshot \"again-1\": already exists"));
  EXPECT_FALSE(std::filesystem::exists(cwd + "/second")) << "no bundle file may be written";
  ExpectNothingLeft(second);

  // The first run's container and snapshot are untouched by the failure.
  auto client = ConnectPrivate();
  auto info = Snapshotter(*client, "overlayfs").Stat(DefaultNs(), "again-1");
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->kind, snapshots::Kind::kActive);
}

// --- an image of many layers ----------------------------------------------------------

// Seventy layers put the overlay's lower directories far over the kernel's
// one-page limit for mount options: the tool's temporary mount has to mount
// them relative to their common directory, and so does mount.sh.
TEST(ManyLayersTest, SeventyLayersGoEndToEnd) {
  constexpr int kLayers = 70;
  std::string busybox = ReadFileForTest("/bin/busybox");
  ASSERT_FALSE(busybox.empty());
  ImageArchive image(nlohmann::json{{"architecture", "amd64"},
                                    {"os", "linux"},
                                    {"config",
                                     {{"Entrypoint", {"/bin/sh", "-c"}},
                                      {"Cmd", {"cat /top; echo /layers/*"}},
                                      {"WorkingDir", "/layers"}}}});
  std::string listing;
  for (int i = 0; i < kLayers; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "%02d", i);
    TarBuilder layer;
    if (i == 0) {
      layer.Dir("bin")
          .File("bin/busybox", busybox, 0755)
          .Symlink("bin/sh", "busybox")
          .Symlink("bin/cat", "busybox")
          .Dir("layers");
    }
    // Every layer adds its own file and replaces /top: only the topmost
    // layer's /top may show through.
    layer.File(std::string("layers/") + name, name).File("top", std::string(name) + "\n");
    image.AddLayer(layer.Build(), /*gzip=*/i % 2 == 1);
    listing += (i ? " /layers/" : "/layers/") + std::string(name);
  }
  const std::string cwd = MakeTempDir("ferrobake-e2e-many");
  const std::string archive = cwd + "/many.tar";
  WriteFileOrDie(archive, image.Oci("many:70"));

  // A relative output directory: the subshell's line must still find the
  // rootfs from where the script was started.
  ToolRun run = RunWrapped(cwd, archive, "bundle");
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_THAT(LogMessages(run.result.err),
              ElementsAre("Opening " + archive, "Successfully imported image many:70"));
  ExpectNothingLeft(run);

  // The plain mount line would not fit a page, so the script mounts from the
  // lower directories' common directory, with them relative to it.
  EXPECT_GT(ExpectedMountScript("many-70", "bundle/rootfs").size(),
            static_cast<size_t>(sysconf(_SC_PAGESIZE)));
  const std::string script = ReadFileForTest(cwd + "/bundle/mount.sh");
  EXPECT_THAT(script, StartsWith("(cd /"));
  EXPECT_THAT(script, HasSubstr(" \"$OLDPWD\"/bundle/rootfs -o "));
  EXPECT_LT(script.size(), static_cast<size_t>(sysconf(_SC_PAGESIZE)));
  RunResult ran = MountAndRun(cwd, cwd + "/bundle", RuncID("many"));
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "69\n" + listing + "\n");
  EXPECT_THAT(MountinfoAfter(ran), Not(HasSubstr(cwd + "/bundle/rootfs")));
}

// --- archives that name no image ----------------------------------------------------

// An OCI index entry without a reference name brings content in but names no
// image: the run stops after the import with one line.
TEST(NoImageTest, OciArchiveWithoutReferenceNameFails) {
  ImageArchive image;
  image.AddLayer(TarBuilder().File("f", "x").Build());
  const std::string cwd = MakeTempDir("ferrobake-e2e-noname");
  const std::string archive = cwd + "/unnamed.tar";
  WriteFileOrDie(archive, image.Oci(""));
  ToolRun run = RunWrapped(cwd, archive, "out");
  EXPECT_EQ(run.result.status, 1);
  EXPECT_THAT(LogMessages(run.result.err),
              ElementsAre("Opening " + archive,
                          "no image was imported: the archive " + archive + " names no image"));
  EXPECT_FALSE(std::filesystem::exists(cwd + "/out"));
}

}  // namespace
}  // namespace ferrobake::testing
