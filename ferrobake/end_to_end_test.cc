// The whole job, end to end: the built binary imports an archive into the
// private daemon (reached at the fixed socket path inside a private mount
// namespace), unpacks it, creates the container and writes the bundle; then
// the bundle's mount.sh mounts the container's snapshot and runc runs it, and
// so does every other runtime found (testing/runtimes.h).
//
// Each run of the tool is wrapped in a small shell that copies the namespace's
// mount table after the tool exits, so a mount the tool forgot would show,
// and each run gets a fresh TMPDIR, so a temporary mount directory left
// behind would show too.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "container/container_store.h"
#include "daemon/leases.h"
#include "import/content_store.h"
#include "import/image_store.h"
#include "testing/daemon_test_util.h"
#include "testing/private_daemon.h"
#include "testing/runtimes.h"
#include "testing/sample_archives.h"
#include "testing/status_matchers.h"
#include "testing/tool_output.h"
#include "testing/tool_runner.h"
#include "testing/wrapped_run.h"
#include "unpack/documents.h"
#include "unpack/snapshotter.h"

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

// The temporary mount points in a mount table that are not a daemon's own:
// daemons of other tests running at the same time mount under their roots'
// "tmpmounts" while they apply layers, and a namespace made meanwhile copies
// those mounts.
std::vector<std::string> ToolMountPoints(const std::string& mountinfo) {
  std::vector<std::string> found;
  std::istringstream lines(mountinfo);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string field, mount_point;
    for (int i = 0; i < 5 && fields >> field; ++i) mount_point = field;
    if (mount_point.find("containerd-mount") == std::string::npos) continue;
    if (mount_point.find("/tmpmounts/containerd-mount") != std::string::npos) continue;
    found.push_back(mount_point);
  }
  return found;
}

// Runs the tool on archive with output_dir, from cwd, against the private
// daemon, and checks that it left nothing behind, not even a mount of its
// own elsewhere than where TMPDIR said.
RunResult RunFrom(const std::string& cwd, const std::string& archive,
                  const std::string& output_dir) {
  WrappedRun run(archive, output_dir, {.cwd = cwd});
  RunResult result = run.Finish();
  ExpectNothingLeft(run);
  EXPECT_THAT(ToolMountPoints(run.mountinfo()), IsEmpty());
  return result;
}

// The mount.sh the bundle must hold: one line per mount of the container's
// snapshot, as the daemon lists them, each onto rootfs.
std::string ExpectedMountScript(const std::string& key, const std::string& rootfs) {
  auto client = ConnectPrivate();
  auto mounts = Snapshotter(*client, "overlayfs").Mounts(DefaultNs(), key);
  EXPECT_OK(mounts);
  if (!mounts) return "";
  std::string script;
  for (const Mount& m : *mounts) {
    std::string options;
    for (const auto& o : m.options) options += (options.empty() ? "" : ",") + o;
    script += "mount -t " + m.type + " " + m.source + " " + rootfs + " -o " + options + "\n";
  }
  return script;
}

// A unique runc container id for this process.
std::string RuncID(const std::string& what) {
  return "ferrobake-e2e-" + what + "-" + std::to_string(getpid());
}

// What the sample image's container prints: its user and groups, its
// working directory and the marker file.
std::string SampleOutput() {
  return "uid=1000(app) gid=1000(app) groups=29(audio),44(video)\n" +
         std::string(SampleFacts::kWorkingDir) + "\n" + SampleFacts::kMarker + "\n";
}

// An image of layers layers, each adding its own file and replacing /top:
// its container prints the topmost layer's /top and the list of every
// layer's file, which *output is set to.
ImageArchive ManyLayersImage(int layers, std::string* output) {
  std::string busybox = ReadFileForTest("/bin/busybox");
  EXPECT_FALSE(busybox.empty());
  ImageArchive image(nlohmann::json{{"architecture", "amd64"},
                                    {"os", "linux"},
                                    {"config",
                                     {{"Entrypoint", {"/bin/sh", "-c"}},
                                      {"Cmd", {"cat /top; echo /layers/*"}},
                                      {"WorkingDir", "/layers"}}}});
  std::string listing;
  char name[16] = "";  // room for any int, so no build warns of a cut
  for (int i = 0; i < layers; ++i) {
    std::snprintf(name, sizeof name, "%02d", i);
    TarBuilder layer;
    if (i == 0) {
      layer.Dir("bin")
          .File("bin/busybox", busybox, 0755)
          .Symlink("bin/sh", "busybox")
          .Symlink("bin/cat", "busybox")
          .Dir("layers");
    }
    layer.File(std::string("layers/") + name, name).File("top", std::string(name) + "\n");
    image.AddLayer(layer.Build(), /*gzip=*/i % 2 == 1);
    listing += (i ? " /layers/" : "/layers/") + std::string(name);
  }
  *output = std::string(name) + "\n" + listing + "\n";
  return image;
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

  RunResult run = RunFrom(cwd, archive, c.output_dir);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(
      LogMessages(run.err),
      ElementsAre("Opening " + archive, std::string("Successfully imported image ") + c.image));

  const std::string dir = std::filesystem::path(cwd + "/" + c.rootfs).parent_path();
  EXPECT_EQ(ReadFileForTest(dir + "/config.json"), Golden(c.golden));
  EXPECT_EQ(ReadFileForTest(dir + "/mount.sh"), ExpectedMountScript(c.id, c.rootfs));
  struct stat st;
  ASSERT_EQ(stat((dir + "/rootfs").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(std::filesystem::is_empty(dir + "/rootfs"));

  // The proof: runc runs the image's entry point as its user and groups, in
  // its working directory.
  RunResult ran = RunBundle(dir, RuncID(c.name), cwd);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, SampleOutput());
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
  ASSERT_OK(archives);

  RunResult first = RunFrom(cwd, archives->oci_archive, "first");
  ASSERT_EQ(first.status, 0) << first.err;

  RunResult second = RunFrom(cwd, archives->oci_archive, "second");
  EXPECT_EQ(second.status, 1);
  EXPECT_THAT(LogMessages(second.err),
              ElementsAre("Opening " + archives->oci_archive, "Successfully imported image again:1",
                          "snapshot \"again-1\": already exists"));
  EXPECT_FALSE(std::filesystem::exists(cwd + "/second")) << "no bundle file may be written";

  // The first run's container and snapshot are untouched by the failure.
  auto client = ConnectPrivate();
  auto info = Snapshotter(*client, "overlayfs").Stat(DefaultNs(), "again-1");
  ASSERT_OK(info);
  EXPECT_EQ(info->kind, snapshots::Kind::kActive);
}

// --- an image of many layers ----------------------------------------------------------

// Seventy layers put the overlay's lower directories far over the kernel's
// one-page limit for mount options: the tool's temporary mount has to mount
// them relative to their common directory, and so does mount.sh.
TEST(ManyLayersTest, SeventyLayersGoEndToEnd) {
  constexpr int kLayers = 70;
  // Only the topmost layer's /top may show through.
  std::string output;
  ImageArchive image = ManyLayersImage(kLayers, &output);
  const std::string cwd = MakeTempDir("ferrobake-e2e-many");
  const std::string archive = cwd + "/many.tar";
  WriteFileOrDie(archive, image.Oci("many:70"));

  // A relative output directory: the subshell's line must still find the
  // rootfs from where the script was started.
  RunResult run = RunFrom(cwd, archive, "bundle");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(LogMessages(run.err),
              ElementsAre("Opening " + archive, "Successfully imported image many:70"));

  // The plain mount line would not fit a page, so the script mounts from the
  // lower directories' common directory, with them relative to it.
  EXPECT_GT(ExpectedMountScript("many-70", "bundle/rootfs").size(),
            static_cast<size_t>(sysconf(_SC_PAGESIZE)));
  const std::string script = ReadFileForTest(cwd + "/bundle/mount.sh");
  EXPECT_THAT(script, StartsWith("(cd /"));
  EXPECT_THAT(script, HasSubstr(" \"$OLDPWD\"/bundle/rootfs -o "));
  EXPECT_LT(script.size(), static_cast<size_t>(sysconf(_SC_PAGESIZE)));
  RunResult ran = RunBundle(cwd + "/bundle", RuncID("many"), cwd);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, output);
  EXPECT_THAT(MountinfoAfter(ran), Not(HasSubstr(cwd + "/bundle/rootfs")));
}

// --- ids out of range ------------------------------------------------------------------

// Users and groups whose ids lie outside 0..2147483647 (in USER or in the
// image's account files) once became root or the root group when cut to 32
// bits.  They end the run at the container stage with one line, and nothing
// is created after it; ids at the edge of the range run as themselves.
TEST(UserIdTest, IdsOutOfRangeFailAndTheEdgeRuns) {
  const std::string busybox = ReadFileForTest("/bin/busybox");
  ASSERT_FALSE(busybox.empty());
  const std::string passwd = "root:x:0:0:root:/root:/bin/sh\napp:x:1000:1000::/:/bin/sh\n";
  const std::string group = "root:x:0:\napp:x:1000:\naudio:x:29:app\n";
  const std::string range = "user and group ids run from 0 to 2147483647";
  const std::string file_range =
      "user and group ids are plain decimal numbers from 0 to 2147483647";
  struct Case {
    const char* name;  // of the image: ids:NAME
    std::string user;
    std::string more_passwd;
    std::string more_group;
    std::string failure;  // the last line's end, or empty for a run
    std::string id;       // what id prints under runc
  } cases[] = {
      {"wraps", "4294967296", "", "", "invalid USER value 4294967296: " + range, ""},
      {"name", "99999999999999999999", "99999999999999999999:x:0:0::/:/bin/sh\n", "",
       "invalid USER value 99999999999999999999: " + range, ""},
      {"passwd", "wrap", "wrap:x:4294968296:4294967296::/:/bin/sh\n", "",
       "/etc/passwd: line 3: uid \"4294968296\": " + file_range, ""},
      {"group", "app", "", "evil:x:4294967296:app\n",
       "/etc/group: line 4: gid \"4294967296\": " + file_range, ""},
      {"edge", "2147483647:2147483647", "", "", "", "uid=2147483647 gid=2147483647"},
      {"signed", "+1000", "", "", "", "uid=1000(app) gid=1000(app) groups=29(audio)"},
  };
  const std::string cwd = MakeTempDir("ferrobake-e2e-ids");
  auto client = ConnectPrivate();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": USER " + c.user);
    ImageArchive image(nlohmann::json{
        {"architecture", "amd64"},
        {"os", "linux"},
        {"config", {{"Entrypoint", {"/bin/sh", "-c"}}, {"Cmd", {"id"}}, {"User", c.user}}}});
    image.AddLayer(TarBuilder()
                       .Dir("bin")
                       .File("bin/busybox", busybox, 0755)
                       .Symlink("bin/sh", "busybox")
                       .Symlink("bin/id", "busybox")
                       .Dir("etc")
                       .File("etc/passwd", passwd + c.more_passwd)
                       .File("etc/group", group + c.more_group)
                       .Build());
    const std::string archive = cwd + "/" + c.name + ".tar";
    WriteFileOrDie(archive, image.Oci(std::string("ids:") + c.name));
    const std::string out = cwd + "/" + c.name;

    RunResult run = RunFrom(cwd, archive, out);
    const std::vector<std::string> lines = LogMessages(run.err);
    if (!c.failure.empty()) {
      EXPECT_EQ(run.status, 1) << run.err;
      EXPECT_EQ(lines.size(), 3u) << run.err;
      EXPECT_THAT(lines.back(), ::testing::EndsWith(c.failure));
      std::printf("[ figures ] USER %s: %s\n", c.user.c_str(), lines.back().c_str());
      EXPECT_FALSE(std::filesystem::exists(out)) << "no bundle file may be written";
      auto container = ContainerStore(*client).Get(DefaultNs(), std::string("ids-") + c.name);
      EXPECT_FALSE(container) << "a container record was stored";
      if (!container) {
        EXPECT_TRUE(container.error().Is(ErrNotFound)) << container.error().text();
      }
      continue;
    }
    ASSERT_EQ(run.status, 0) << run.err;
    RunResult ran = RunBundle(out, RuncID(std::string("ids-") + c.name), cwd);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, c.id + "\n");
  }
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
  RunResult run = RunFrom(cwd, archive, "out");
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(LogMessages(run.err),
              ElementsAre("Opening " + archive,
                          "no image was imported: the archive " + archive + " names no image"));
  EXPECT_FALSE(std::filesystem::exists(cwd + "/out"));
}

// --- the temporary location -------------------------------------------------------------

// The image's account files are read through a mount on a directory made in
// the temporary location.  Where another user could rename that directory
// (a location of theirs, or one others may write without the sticky bit), it
// could be swapped for a link: the run ends at the container stage with one
// line naming the location, and leaves no mount, no temporary directory and
// no bundle.
TEST(TempLocationTest, UnsafeLocationEndsTheRunWithOneLine) {
  struct Case {
    const char* name;
    const char* before;  // run in the tool's namespace, with its TMPDIR set
    const char* why;
  } cases[] = {
      {"another user's", "chown 1000:1000 \"$TMPDIR\"", "owned by uid 1000, not by root"},
      {"writable by all", "chmod 0777 \"$TMPDIR\"",
       "writable by group or others without the sticky bit (mode 0777)"},
  };
  const SampleArchives& samples = SharedSampleArchives();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateDaemon daemon;
    const std::string cwd = MakeTempDir("ferrobake-e2e-templocation");
    WrappedRun run(samples.oci_archive, "out",
                   {.run_containerd = daemon.dir(), .cwd = cwd, .before = c.before});
    RunResult result = run.Finish();
    ExpectNothingLeft(run);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_THAT(
        LogMessages(result.err),
        ElementsAre("Opening " + samples.oci_archive,
                    std::string("Successfully imported image ") + SampleFacts::kOciImageName,
                    "failed to create temp dir: unsafe temporary location " + run.tmpdir() + ": " +
                        c.why + "; set TMPDIR or XDG_RUNTIME_DIR to another"));
    EXPECT_FALSE(std::filesystem::exists(cwd + "/out/config.json"));
  }
}

// --- names from the archive ------------------------------------------------------------

// An image name is the archive's own text.  Written as it is, a newline in it
// would forge a log line of its own and an escape sequence would reach the
// terminal: control characters are written as escapes, and the run goes on.
TEST(ArchiveTextTest, ControlCharactersInTheImageNameAreEscaped) {
  struct Case {
    const char* what;
    std::string name;
    std::string shown;
  } cases[] = {
      {"newline and date", "forged\n2026/01/01 00:00:00 Successfully imported image forged",
       "forged\\n2026/01/01 00:00:00 Successfully imported image forged"},
      {"erase display", "clear\x1b[2Jscreen:1", "clear\\x1b[2Jscreen:1"},
      {"C1 and DEL",
       "c1\xc2\x9b"
       "2J\x7f:1",
       "c1\\u009b2J\\x7f:1"},
  };
  const std::string cwd = MakeTempDir("ferrobake-e2e-names");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageArchive image;
    image.AddLayer(TarBuilder().File("name", std::to_string(n)).Build());
    const std::string archive = cwd + "/" + std::to_string(n) + ".tar";
    WriteFileOrDie(archive, image.Oci(c.name));
    const std::string out = "out" + std::to_string(n++);

    RunResult run = RunFrom(cwd, archive, out);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(LogMessages(run.err),
                ElementsAre("Opening " + archive, "Successfully imported image " + c.shown));

    // On a terminal too, where the progress display comes and goes, the
    // name's own sequences never arrive (another name: the first run's
    // container holds this one's id).
    const std::string tty_archive = cwd + "/tty" + archive.substr(cwd.size() + 1);
    WriteFileOrDie(tty_archive, image.Oci(c.name + "-tty"));
    RunOptions options = AgainstPrivateDaemon({tty_archive, out + "-tty"});
    options.cwd = cwd;
    options.stderr_terminal = true;
    auto tty = RunTool(options);
    ASSERT_OK(tty);
    EXPECT_EQ(tty->status, 0) << tty->err;
    EXPECT_THAT(tty->err, HasSubstr("Successfully imported image " + c.shown + "-tty\n"));
    EXPECT_THAT(tty->err, Not(HasSubstr(c.name)));
  }
}

// A failure line holds archive text too (here the media type an index entry
// gives its image): written with the same escapes, it stays one line.
TEST(ArchiveTextTest, ControlCharactersInAFailureLineAreEscaped) {
  const std::string cwd = MakeTempDir("ferrobake-e2e-failure-text");
  const std::string blob = "{}";
  const std::string type = "application/x\n2026/01/01 00:00:00 forged\x1b[2J";
  nlohmann::json index = {
      {"schemaVersion", 2},
      {"manifests",
       {{{"mediaType", type},
         {"digest", Sha256Digest(blob)},
         {"size", blob.size()},
         {"annotations", {{"org.opencontainers.image.ref.name", "odd-type:1"}}}}}}};
  const std::string archive = cwd + "/odd.tar";
  WriteFileOrDie(archive, TarBuilder()
                              .File("oci-layout", R"({"imageLayoutVersion":"1.0.0"})")
                              .File("index.json", index.dump())
                              .File("blobs/sha256/" + Sha256Digest(blob).substr(7), blob)
                              .Build());
  RunResult run = RunFrom(cwd, archive, "out");
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(LogMessages(run.err),
              ElementsAre("Opening " + archive, "Successfully imported image odd-type:1",
                          "unexpected media type application/x\\n2026/01/01 00:00:00 "
                          "forged\\x1b[2J for " +
                              Sha256Digest(blob) + ": not found"));
}

// --- images of other platforms ------------------------------------------------------------

// A Docker save archive of an arm64 image, run ten times, each time on a
// daemon of its own: the same success every time, with the configuration
// and the layer present and held by the manifest's labels even after a
// collection, instead of whatever the collector took meanwhile.
TEST(OtherPlatformTest, ArmImageRunsTheSameEveryTime) {
  const std::string cwd = MakeTempDir("ferrobake-e2e-arm64");
  ImageArchive image(nlohmann::json{
      {"architecture", "arm64"}, {"os", "linux"}, {"config", nlohmann::json::object()}});
  image.AddLayer(TarBuilder().File("arm64", "not for this machine\n").Build());
  const std::string archive = cwd + "/arm64.tar";
  WriteFileOrDie(archive, image.Docker({"plat:arm64"}));
  const std::string name = "docker.io/library/plat:arm64";

  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    PrivateDaemon daemon;
    const std::string out = "out" + std::to_string(round);
    WrappedRun run(archive, out, {.run_containerd = daemon.dir(), .cwd = cwd});
    RunResult result = run.Finish();
    ExpectNothingLeft(run);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(LogMessages(result.err),
                ElementsAre("Opening " + archive, "Successfully imported image " + name));
    EXPECT_TRUE(std::filesystem::exists(cwd + "/" + out + "/mount.sh"));

    auto client = ConnectOrDie(daemon.socket());
    LeaseManager leases(*client);
    auto lease = leases.Create(DefaultNs(), {WithRandomID()});
    ASSERT_OK(lease);
    ASSERT_TRUE(leases.Delete(DefaultNs(), *lease, {SynchronousDelete()}));  // collects now

    auto record = ImageStore(*client).Get(DefaultNs(), name);
    ASSERT_OK(record);
    ContentStore store(*client);
    auto manifest_info = store.Info(DefaultNs(), record->target.digest);
    ASSERT_OK(manifest_info);
    const std::string config = Sha256Digest(image.ConfigBytes());
    const std::string layer = Sha256Digest(image.LayerBlobs()[0]);
    EXPECT_EQ(manifest_info->labels["containerd.io/gc.ref.content.config"], config);
    EXPECT_EQ(manifest_info->labels["containerd.io/gc.ref.content.l.0"], layer);
    EXPECT_TRUE(store.Info(DefaultNs(), config)) << "configuration collected";
    EXPECT_TRUE(store.Info(DefaultNs(), layer)) << "layer collected";
  }
}

// --- every runtime ----------------------------------------------------------------------

// The bundles the tool writes, each run under every runtime users have: the
// system's runc and the fetched ones (testing/runtimes.h).  Each bundle is
// written once, by the tool against the shared daemon; each runtime mounts
// it with its mount.sh, runs it, and undoes the mount.
struct MatrixBundle {
  std::string name;
  std::string cwd;  // where mount.sh is run from (it may name a relative rootfs)
  std::string dir;
  std::string output;  // what the container prints
};

class RuntimeMatrixTest : public ::testing::TestWithParam<Runtime> {
 protected:
  static void SetUpTestSuite() {
    const std::string cwd = MakeTempDir("ferrobake-e2e-matrix");
    // Names of their own, so no other test's container holds the ids.
    auto samples = MakeSampleArchives(
        cwd + "/archives", {"--oci-ref-name", "matrix:oci", "--repo-tag", "matrix:docker"});
    ASSERT_OK(samples);
    std::string many_output;
    const std::string many = cwd + "/many.tar";
    WriteFileOrDie(many, ManyLayersImage(70, &many_output).Oci("matrix:many"));
    const MatrixBundle wanted[] = {{"oci", cwd, "oci", SampleOutput()},
                                   {"docker", cwd, "docker", SampleOutput()},
                                   {"70 layers", cwd, "many", many_output}};
    const std::string archives[] = {samples->oci_archive, samples->docker_archive, many};
    for (size_t i = 0; i < std::size(wanted); ++i) {
      RunResult run = RunFrom(cwd, archives[i], wanted[i].dir);
      ASSERT_EQ(run.status, 0) << run.err;
      bundles_.push_back(wanted[i]);
    }
  }

  // The table of results: a row per runtime, a column per bundle.
  static void TearDownTestSuite() {
    char heading[64];
    std::snprintf(heading, sizeof heading, "%-21s %-11s", "runtime", "version");
    std::string table = "[ runtimes ] " + std::string(heading);
    for (const MatrixBundle& b : bundles_) table += " | " + b.name;
    table += "\n";
    for (const Runtime& r : Runtimes()) {
      char head[64];
      std::snprintf(head, sizeof head, "%-21s %-11s", r.name.c_str(),
                    r.version.empty() ? "-" : r.version.c_str());
      table += "[ runtimes ] " + std::string(head);
      if (!r.skip.empty()) {
        table += " | skipped: " + r.skip + "\n";
        continue;
      }
      for (const MatrixBundle& b : bundles_) {
        auto cell = cells_.find({r.name, b.name});
        table += " | " + (cell == cells_.end() ? std::string("not run") : cell->second);
      }
      table += "\n";
    }
    std::printf("%s", table.c_str());
    std::fflush(stdout);
  }

  static std::vector<MatrixBundle> bundles_;
  static std::map<std::pair<std::string, std::string>, std::string> cells_;
};

std::vector<MatrixBundle> RuntimeMatrixTest::bundles_;
std::map<std::pair<std::string, std::string>, std::string> RuntimeMatrixTest::cells_;

TEST_P(RuntimeMatrixTest, RunsEveryBundle) {
  const Runtime& runtime = GetParam();
  if (!runtime.skip.empty()) GTEST_SKIP() << runtime.skip;
  ASSERT_EQ(bundles_.size(), 3u) << "the bundles were not written";
  // The program is the version its tree is named for ("1.1.15+ds1" for
  // runc 1.1.15).
  const std::string named = runtime.name.substr(runtime.name.find(' ') + 1);
  if (named != "(system)") {
    EXPECT_EQ(runtime.version.substr(0, runtime.version.find_first_of("+~")), named);
  }
  int n = 0;
  for (const MatrixBundle& b : bundles_) {
    SCOPED_TRACE(runtime.name + ", bundle " + b.name);
    const std::string id = "ferrobake-matrix-" + std::to_string(getpid()) + "-" +
                           std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                           std::to_string(n++);
    RunResult ran = RunBundleUnder(runtime, b.cwd + "/" + b.dir, id, b.cwd);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, b.output);
    EXPECT_THAT(MountinfoAfter(ran), StartsWith("--- mountinfo"));
    EXPECT_THAT(MountinfoAfter(ran), Not(HasSubstr(b.cwd + "/" + b.dir + "/rootfs")))
        << "the mount was not undone";
    std::string cell = "ok";
    if (ran.status != 0) {
      cell = "FAILED (status " + std::to_string(ran.status) + ")";
    } else if (ran.out != b.output) {
      cell = "FAILED (wrong output)";
    }
    cells_[{runtime.name, b.name}] = cell;
  }
}

INSTANTIATE_TEST_SUITE_P(EachRuntime, RuntimeMatrixTest, ::testing::ValuesIn(Runtimes()),
                         [](const auto& info) {
                           std::string name;
                           for (char c : info.param.name) {
                             if (std::isalnum(static_cast<unsigned char>(c))) {
                               name += c;
                             } else if (!name.empty() && name.back() != '_') {
                               name += '_';
                             }
                           }
                           while (!name.empty() && name.back() == '_') name.pop_back();
                           return name;
                         });

}  // namespace
}  // namespace ferrobake::testing
