// Several runs of the built binary at once against one daemon (the private
// one, reached at the fixed socket path inside each run's private mount
// namespace).
//
// Runs of different images that share base layers meet on the same blobs
// (the same ingest refs, so one waits for the other) and on the same layer
// snapshots (the second commit finds the first and takes it as done): all of
// them must still succeed with the right bundle.  Two runs of the same archive
// meet everywhere: both imports and unpacks succeed, and the container
// snapshot key is taken by whichever prepares it first, so exactly one run
// writes a bundle and the other ends at Prepare with the daemon's
// already-exists answer.  (When both find the image name missing and both
// create its record, the daemon refuses the second, and that run ends there.)
// Afterwards the daemon's records and blobs are read back through the tool's
// own clients and verified digest by digest.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <latch>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "daemon/leases.h"
#include "testing/daemon_state.h"
#include "testing/daemon_test_util.h"
#include "testing/private_daemon.h"
#include "testing/sample_archives.h"
#include "testing/status_matchers.h"
#include "testing/tool_output.h"
#include "testing/tool_runner.h"
#include "testing/wrapped_run.h"

namespace ferrobake::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The base layer several images share: busybox, its applets as links, and
// account files naming two users and a group both belong to.
std::string BaseLayer() {
  static const std::string layer = [] {
    std::string busybox = ReadFileForTest("/bin/busybox");
    EXPECT_FALSE(busybox.empty());
    return TarBuilder()
        .Dir("bin")
        .File("bin/busybox", busybox, 0755)
        .Symlink("bin/sh", "busybox")
        .Symlink("bin/cat", "busybox")
        .Symlink("bin/id", "busybox")
        .Dir("etc")
        .File("etc/passwd",
              "root:x:0:0:root:/root:/bin/sh\n"
              "alpha:x:1001:1001::/:/bin/sh\n"
              "beta:x:1002:1002::/:/bin/sh\n")
        .File("etc/group",
              "root:x:0:\n"
              "alpha:x:1001:\n"
              "beta:x:1002:\n"
              "shared:x:2000:alpha,beta\n")
        .Build();
  }();
  return layer;
}

// An image whose command prints the content of /which and then the user's
// ids.  base: the shared base layer first; else a single layer of its own.
ImageArchive WhichImage(const std::string& which, const std::string& user, bool base,
                        bool gzip_top) {
  nlohmann::json config = {
      {"architecture", "amd64"},
      {"os", "linux"},
      {"config", {{"Entrypoint", {"/bin/sh", "-c"}}, {"Cmd", {"cat /which; id"}}, {"User", user}}}};
  ImageArchive image(config);
  TarBuilder top;
  if (base) {
    image.AddLayer(BaseLayer());
  } else {
    top.Dir("bin")
        .File("bin/busybox", ReadFileForTest("/bin/busybox"), 0755)
        .Symlink("bin/sh", "busybox")
        .Symlink("bin/cat", "busybox")
        .Symlink("bin/id", "busybox");
  }
  top.File("which", which + "\n");
  image.AddLayer(top.Build(), gzip_top);
  return image;
}

// What a test expects of one image once the tool has made its bundle.
struct Expected {
  std::string archive;
  std::string image;         // the name the progress line shows
  std::string container_id;  // and the container's snapshot key
  uint32_t uid;
  uint32_t gid;
  std::vector<uint32_t> additional_gids;
  std::string output;  // what the container prints under runc
};

// Checks the bundle in dir: config.json runs the image's command as its user,
// rootfs is an empty directory and mount.sh is there.
void ExpectBundle(const std::string& dir, const Expected& e) {
  SCOPED_TRACE(e.image);
  nlohmann::json config =
      nlohmann::json::parse(ReadFileForTest(dir + "/config.json"), nullptr, false);
  ASSERT_FALSE(config.is_discarded()) << "config.json is not JSON";
  EXPECT_EQ(config["process"]["args"], nlohmann::json({"/bin/sh", "-c", "cat /which; id"}));
  const nlohmann::json& user = config["process"]["user"];
  EXPECT_EQ(user.value("uid", -1), static_cast<int64_t>(e.uid));
  EXPECT_EQ(user.value("gid", -1), static_cast<int64_t>(e.gid));
  EXPECT_EQ(user.value("additionalGids", std::vector<uint32_t>{}), e.additional_gids);
  struct stat st;
  ASSERT_EQ(stat((dir + "/rootfs").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(std::filesystem::is_empty(dir + "/rootfs"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir + "/mount.sh"));
}

// Mounts the bundle with its mount.sh, runs it with runc, unmounts it and
// deletes the runc container; checks what the container printed.
void ExpectRunsUnderRunc(const std::string& dir, const Expected& e) {
  SCOPED_TRACE(e.image);
  RunResult ran =
      RunBundle(dir, "ferrobake-conc-" + e.container_id + "-" + std::to_string(getpid()));
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, e.output);
}

// Starts one run of the tool per archive at the same moment and waits for all.
std::vector<RunResult> RunAtOnce(const std::vector<std::pair<std::string, std::string>>& runs) {
  std::vector<RunResult> results(runs.size());
  std::vector<std::string> failures(runs.size());
  std::latch start(static_cast<std::ptrdiff_t>(runs.size()));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < runs.size(); ++i) {
    threads.emplace_back([&, i] {
      RunOptions options = AgainstPrivateDaemon({runs[i].first, runs[i].second});
      options.timeout = std::chrono::minutes(3);
      start.arrive_and_wait();
      auto r = RunTool(options);
      if (r) {
        results[i] = *r;
      } else {
        failures[i] = r.error().text();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(failures[i], "") << "run " << i << " could not start";
    EXPECT_FALSE(results[i].timed_out) << "run " << i << " hung:\n" << results[i].err;
    EXPECT_EQ(results[i].out, "") << "the tool must never write to standard output";
  }
  return results;
}

// What a run of e leaves in the daemon; oci, when given, is the archive the
// image came from in the OCI form, whose digests are known in advance.
void ExpectDaemonState(const Expected& e, const ImageArchive* oci, bool docker = false) {
  DaemonState want{.image_names = {e.image},
                   .container_id = e.container_id,
                   .docker = docker,
                   .every_layer_labelled = true};
  if (oci != nullptr) {
    want.target_digest = Sha256Digest(oci->OciManifest());
    want.config_digest = Sha256Digest(oci->ConfigBytes());
    for (const auto& b : oci->LayerBlobs()) want.layer_digests.push_back(Sha256Digest(b));
    want.diff_ids = oci->DiffIDs();
  }
  testing::ExpectDaemonState(want);
}

// Once every run has ended, nothing of theirs is in flight in the daemon: no
// lease (each stage ends its own) and no unfinished ingest.
void ExpectNothingInFlight() {
  auto client = ConnectPrivate();
  auto leases = LeaseManager(*client).List(DefaultNs());
  ASSERT_OK(leases);
  std::vector<std::string> ids;
  for (const Lease& l : *leases) ids.push_back(l.id);
  EXPECT_THAT(ids, IsEmpty()) << "a lease outlived its run";

  const std::string ingest =
      PrivateDaemon::Shared().dir() + "/root/io.containerd.content.v1.content/ingest";
  std::vector<std::string> left;
  if (std::filesystem::exists(ingest)) {
    for (const auto& entry : std::filesystem::directory_iterator(ingest)) {
      left.push_back(entry.path().filename());
    }
  }
  EXPECT_THAT(left, IsEmpty()) << "an ingest was left unfinished";
}

// --- four different images at once ---------------------------------------------

TEST(ConcurrentRunsTest, FourDifferentImagesAllSucceed) {
  const std::string dir = MakeTempDir("ferrobake-conc-four");
  // Three images share the base layer (two as OCI layouts, one as a Docker
  // save archive); the fourth has a single layer of its own.
  const ImageArchive a = WhichImage("a", "alpha", /*base=*/true, /*gzip_top=*/false);
  const ImageArchive b = WhichImage("b", "beta", /*base=*/true, /*gzip_top=*/true);
  const ImageArchive c = WhichImage("c", "1003:1003", /*base=*/true, /*gzip_top=*/true);
  const ImageArchive d = WhichImage("d", "", /*base=*/false, /*gzip_top=*/false);
  WriteFileOrDie(dir + "/a.tar", a.Oci("conc-a:1"));
  WriteFileOrDie(dir + "/b.tar", b.Oci("conc-b:1"));
  WriteFileOrDie(dir + "/c.tar", c.Docker({"conc-c:1"}));
  WriteFileOrDie(dir + "/d.tar", d.Oci("conc-d:1"));
  const std::vector<Expected> expected = {
      {dir + "/a.tar",
       "conc-a:1",
       "conc-a-1",
       1001,
       1001,
       {2000},
       "a\nuid=1001(alpha) gid=1001(alpha) groups=2000(shared)\n"},
      {dir + "/b.tar",
       "conc-b:1",
       "conc-b-1",
       1002,
       1002,
       {2000},
       "b\nuid=1002(beta) gid=1002(beta) groups=2000(shared)\n"},
      {dir + "/c.tar",
       "docker.io/library/conc-c:1",
       "docker.io-library-conc-c-1",
       1003,
       1003,
       {},
       "c\nuid=1003 gid=1003\n"},
      // No account files: the user stays root.
      {dir + "/d.tar", "conc-d:1", "conc-d-1", 0, 0, {}, "d\nuid=0 gid=0 groups=0\n"},
  };
  const ImageArchive* oci[] = {&a, &b, nullptr, &d};

  std::vector<std::pair<std::string, std::string>> runs;
  for (size_t i = 0; i < expected.size(); ++i) {
    runs.emplace_back(expected[i].archive, dir + "/out-" + std::to_string(i));
  }
  std::vector<RunResult> results = RunAtOnce(runs);

  for (size_t i = 0; i < expected.size(); ++i) {
    const Expected& e = expected[i];
    ASSERT_EQ(results[i].status, 0) << e.image << ":\n" << results[i].err;
    EXPECT_THAT(LogMessages(results[i].err),
                ElementsAre("Opening " + e.archive, "Successfully imported image " + e.image));
    ExpectBundle(runs[i].second, e);
    ExpectDaemonState(e, oci[i]);
  }
  ExpectNothingInFlight();
  // One image from the shared base in each form is the proof that the
  // snapshots the runs built on each other's layers hold the right trees.
  ExpectRunsUnderRunc(runs[0].second, expected[0]);
  ExpectRunsUnderRunc(runs[2].second, expected[2]);
}

// --- images on a base the daemon already holds, at once -------------------------

TEST(ConcurrentRunsTest, ImagesOnAHeldBaseAtOnceBothSucceed) {
  // A first run leaves the base layer in the daemon.  Two images on that base
  // then run at once: each finds the base held, hashes it instead of sending
  // it and takes it into its own import's lease, while the other does the
  // same; their own top layers are written as usual.
  const std::string dir = MakeTempDir("ferrobake-conc-held");
  const ImageArchive first = WhichImage("held first", "alpha", /*base=*/true, /*gzip_top=*/false);
  const ImageArchive e = WhichImage("held e", "alpha", /*base=*/true, /*gzip_top=*/false);
  const ImageArchive f = WhichImage("held f", "beta", /*base=*/true, /*gzip_top=*/true);
  WriteFileOrDie(dir + "/first.tar", first.Oci("held-first:1"));
  WriteFileOrDie(dir + "/e.tar", e.Oci("held-e:1"));
  WriteFileOrDie(dir + "/f.tar", f.Oci("held-f:1"));
  const Expected expected_first = {
      dir + "/first.tar",
      "held-first:1",
      "held-first-1",
      1001,
      1001,
      {2000},
      "held first\nuid=1001(alpha) gid=1001(alpha) groups=2000(shared)\n"};
  const std::vector<Expected> expected = {
      {dir + "/e.tar",
       "held-e:1",
       "held-e-1",
       1001,
       1001,
       {2000},
       "held e\nuid=1001(alpha) gid=1001(alpha) groups=2000(shared)\n"},
      {dir + "/f.tar",
       "held-f:1",
       "held-f-1",
       1002,
       1002,
       {2000},
       "held f\nuid=1002(beta) gid=1002(beta) groups=2000(shared)\n"},
  };
  const ImageArchive* oci[] = {&e, &f};

  std::vector<RunResult> alone = RunAtOnce({{expected_first.archive, dir + "/out-first"}});
  ASSERT_EQ(alone[0].status, 0) << alone[0].err;
  ExpectDaemonState(expected_first, &first);

  std::vector<std::pair<std::string, std::string>> runs;
  for (size_t i = 0; i < expected.size(); ++i) {
    runs.emplace_back(expected[i].archive, dir + "/out-" + std::to_string(i));
  }
  std::vector<RunResult> results = RunAtOnce(runs);
  for (size_t i = 0; i < expected.size(); ++i) {
    const Expected& x = expected[i];
    ASSERT_EQ(results[i].status, 0) << x.image << ":\n" << results[i].err;
    EXPECT_THAT(LogMessages(results[i].err),
                ElementsAre("Opening " + x.archive, "Successfully imported image " + x.image));
    ExpectBundle(runs[i].second, x);
    ExpectDaemonState(x, oci[i]);
  }
  ExpectNothingInFlight();
  ExpectRunsUnderRunc(runs[1].second, expected[1]);
}

// --- the same archive twice at once --------------------------------------------

// How one run of a same-archive pair ended.
enum class Outcome { kBundle, kSnapshotTaken, kImageRecordTaken, kOther };

Outcome Classify(const RunResult& r, const std::string& archive, const Expected& e,
                 const std::string& output_dir) {
  std::vector<std::string> lines = LogMessages(r.err);
  const std::string opening = "Opening " + archive;
  const std::string imported = "Successfully imported image " + e.image;
  if (r.status == 0 && lines == std::vector<std::string>{opening, imported}) {
    return Outcome::kBundle;
  }
  if (r.status != 1) return Outcome::kOther;
  // No bundle file may be written by a run that failed before it.
  if (std::filesystem::exists(output_dir)) return Outcome::kOther;
  if (lines == std::vector<std::string>{opening, imported,
                                        "snapshot \"" + e.container_id + "\": already exists"}) {
    return Outcome::kSnapshotTaken;
  }
  // Both imports find the name missing (Update answers not found) and both
  // create it: the daemon takes one record and refuses the other, and that
  // refusal ends the import.  Runs of one archive reach that point at nearly
  // the same moment, so this is not rare.
  if (lines == std::vector<std::string>{opening, "image \"" + e.image + "\": already exists"}) {
    return Outcome::kImageRecordTaken;
  }
  return Outcome::kOther;
}

TEST(ConcurrentRunsTest, SameArchiveTwiceMakesOneBundle) {
  // Fresh names and a fresh top layer each round, so that every round races
  // on new blobs, new snapshots and a new container key.  Rounds alternate
  // the two archive forms.
  constexpr int kRounds = 6;
  const std::string dir = MakeTempDir("ferrobake-conc-same");
  int bundles = 0, snapshot_taken = 0, record_taken = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string tag = std::to_string(round);
    const bool docker = round % 2 == 1;
    const ImageArchive image = WhichImage("round " + tag, "beta", /*base=*/true,
                                          /*gzip_top=*/round % 3 == 0);
    const std::string archive = dir + "/race-" + tag + ".tar";
    WriteFileOrDie(archive, docker ? image.Docker({"race:" + tag}) : image.Oci("race:" + tag));
    const Expected e = {archive,
                        docker ? "docker.io/library/race:" + tag : "race:" + tag,
                        docker ? "docker.io-library-race-" + tag : "race-" + tag,
                        1002,
                        1002,
                        {2000},
                        "round " + tag + "\nuid=1002(beta) gid=1002(beta) groups=2000(shared)\n"};
    const std::string out[] = {dir + "/out-" + tag + "-0", dir + "/out-" + tag + "-1"};

    std::vector<RunResult> results = RunAtOnce({{archive, out[0]}, {archive, out[1]}});
    Outcome outcomes[] = {Classify(results[0], archive, e, out[0]),
                          Classify(results[1], archive, e, out[1])};
    for (int i = 0; i < 2; ++i) {
      EXPECT_NE(outcomes[i], Outcome::kOther)
          << "run " << i << " exit " << results[i].status << ":\n"
          << results[i].err;
    }
    int winners = 0;
    for (int i = 0; i < 2; ++i) {
      if (outcomes[i] == Outcome::kBundle) {
        ++winners;
        ++bundles;
        ExpectBundle(out[i], e);
        if (round < 2) ExpectRunsUnderRunc(out[i], e);
      }
      if (outcomes[i] == Outcome::kSnapshotTaken) ++snapshot_taken;
      if (outcomes[i] == Outcome::kImageRecordTaken) ++record_taken;
    }
    ASSERT_EQ(winners, 1) << "exactly one run may create the container";
    ExpectDaemonState(e, docker ? nullptr : &image, docker);
    ExpectNothingInFlight();
  }
  std::printf(
      "same-archive pairs: %d rounds, %d bundles, %d ended at the taken snapshot, "
      "%d at the taken image record\n",
      kRounds, bundles, snapshot_taken, record_taken);
  RecordProperty("bundles", bundles);
  RecordProperty("snapshot_taken", snapshot_taken);
  RecordProperty("image_record_taken", record_taken);
}

}  // namespace
}  // namespace ferrobake::testing
