// Hostile archives given to the built binary, as a user would meet them:
// tar damage that the tar library would step over, a type it would misread,
// and a sparse entry it would expand to a terabyte of zeros.  Each run must
// end at once with exit status 1 and one clear failure line, and leave no
// lease, no ingest and no mount behind.
//
// The runs use a daemon of their own, so that every lease and ingest seen
// afterwards can only be theirs.  Each case also prints the run's peak
// memory and wall time, as /usr/bin/time measures them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "testing/daemon_test_util.h"
#include "testing/private_daemon.h"
#include "testing/raw_tar.h"
#include "testing/sample_archives.h"
#include "testing/tool_output.h"
#include "testing/tool_runner.h"
#include "testing/wrapped_run.h"

namespace ferrobake::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The refs of the daemon's unfinished ingests: one directory each.
std::vector<std::string> Ingests(const PrivateDaemon& daemon) {
  std::vector<std::string> found;
  const std::filesystem::path dir = daemon.dir() + "/root/io.containerd.content.v1.content/ingest";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    found.push_back(e.path().filename());
  }
  return found;
}

// A good one-layer Docker-form image, then entries made by hand, then the end.
std::string ImageThen(const std::string& tag, const std::string& more) {
  ImageArchive image;
  image.AddLayer(TarBuilder().File("etc/" + tag, tag + "\n").Build());
  std::string tar = image.Docker({"hostile/" + tag + ":1"});
  tar.resize(tar.size() - RawTarEnd().size());
  return tar + more + RawTarEnd();
}

// The OCI layout of a one-layer image, without the archive's end.
std::string OciWithoutEnd(const std::string& tag) {
  ImageArchive image;
  image.AddLayer(TarBuilder().File("etc/" + tag, tag + "\n").Build());
  std::string tar = image.Oci("hostile-" + tag + ":1");
  tar.resize(tar.size() - RawTarEnd().size());
  return tar;
}

struct Case {
  std::string name;
  std::string archive;
  std::string line;  // the one failure line
};

std::vector<Case> Cases() {
  return {
      {"sparse",
       // Three bytes of data declared as a file of 2^40 bytes.
       ImageThen("sparse", RawPaxHeader({{"GNU.sparse.realsize", "1099511627776"},
                                         {"GNU.sparse.map", "1099511627773,3"}}) +
                               RawTarEntry({.name = "holes"}, "abc")),
       R"(tar: sparse file "holes" is not supported)"},
      {"damaged-last-header",
       ImageThen("damaged", RawTarEntry({.name = "extra", .checksum_error = 1}, "x")),
       "tar: Damaged tar archive"},
      {"non-octal-size",
       ImageThen("non-octal",
                 RawTarEntry({.name = "b", .size_field = std::string("0000000x013\0", 12)},
                             std::string(512, '\0'))),
       R"(tar: damaged header of "b": size "0000000x013\x00" is not a number)"},
      {"many-extension-headers",
       // As many and as large extension headers as the tar library reads
       // before it gives up on the entry: the most one entry's headers hold.
       ImageThen("many",
                 [] {
                   std::string headers;
                   const std::string record =
                       "1048576 comment=" + std::string(1048576 - 17, 'c') + "\n";
                   for (int i = 0; i < 33; ++i)
                     headers += RawTarEntry({.name = "g", .type = 'g'}, record);
                   return headers + RawTarEntry({.name = "f"}, "abc");
                 }()),
       R"(tar: damaged header of "": headers do not end where the data starts )"
       R"((Too many special headers))"},
      // Image A as GNU tar and strict readers list the archive; image B
      // hidden where the tar library alone would read it as entries.
      {"image-hidden-in-an-old-style-directory",
       OciWithoutEnd("seen") +
           RawTarEntry({.name = "dir/", .type = '0'}, OciWithoutEnd("hidden") + RawTarEnd()),
       [] {
         const std::string hidden = std::to_string(OciWithoutEnd("hidden").size() + 1024);
         return R"(tar: damaged header of "dir/": an old-style directory with )" + hidden +
                " bytes of data (GNU tar skips them, the tar library 0 bytes)";
       }()},
      {"index-behind-an-oversized-pax-record",
       OciWithoutEnd("seen-pax") +
           RawPaxHeader({{"comment", std::string(1000100, 'c')}, {"path", "junk/index.json"}}) +
           [] {
             // The entry every other reader calls junk/index.json.
             ImageArchive image;
             image.AddLayer(TarBuilder().File("etc/hidden-pax", "hidden\n").Build());
             const std::string oci = image.Oci("hostile-hidden-pax:1");
             return oci.substr(0, oci.size() - RawTarEnd().size());
           }(),
       R"(tar: damaged header of "oci-layout": Rejecting pax extended attribute > 1MB)"},
      // Zeros as a volume label's data: the tar library takes them for the
      // archive's end, GNU tar and Python skip them and list the image.
      {"volume-label-of-zeros",
       RawTarEntry({.name = "label", .type = 'V'}, std::string(512, '\0')) +
           OciWithoutEnd("behind-label") + RawTarEnd(),
       R"(tar: damaged header of "label": a volume label declares 512 bytes of data)"},
      {"manifest-of-type-7",
       RawTarEntry({.name = "manifest.json", .type = '7'}, "[]") + RawTarEnd(),
       "unrecognized image format"},
  };
}

// Peak resident memory (KiB) and wall time of the tool on archive, measured
// by /usr/bin/time; -1 when it cannot tell.
struct Figures {
  long max_rss_kib = -1;
  std::string wall;
};

Figures Measure(const PrivateDaemon& daemon, const std::string& archive, const std::string& out) {
  RunOptions options;
  options.args = {"-v", ToolPath(), archive, out};
  options.run_containerd = daemon.dir();
  auto ran = RunProcess("/usr/bin/time", options);
  Figures f;
  if (!ran) return f;
  std::smatch m;
  if (std::regex_search(ran->err, m,
                        std::regex(R"(Maximum resident set size \(kbytes\): (\d+))"))) {
    f.max_rss_kib = std::stol(m[1]);
  }
  if (std::regex_search(ran->err, m,
                        std::regex(R"(Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\S+))"))) {
    f.wall = m[1];
  }
  return f;
}

TEST(HostileArchiveTest, EndsWithOneLineAndLeavesNothing) {
  PrivateDaemon daemon;
  const std::string dir = MakeTempDir("ferrobake-hostile");
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string archive = dir + "/" + c.name + ".tar";
    std::ofstream(archive, std::ios::binary) << c.archive;

    WrappedRun run(archive, dir + "/out-" + c.name, {.run_containerd = daemon.dir()});
    ASSERT_TRUE(run.started());
    RunResult result = run.Finish();
    EXPECT_EQ(result.status, 1) << result.err;
    // A bound on a hang, not a speed: an expanded sparse file would take
    // hours.
    EXPECT_LT(result.wall, std::chrono::seconds(30));
    EXPECT_THAT(LogMessages(result.err), ElementsAre("Opening " + archive, c.line));
    EXPECT_THAT(LeaseIDs(daemon.socket()), IsEmpty()) << "the import's lease must be deleted";
    EXPECT_THAT(Ingests(daemon), IsEmpty()) << "no ingest may be left";
    ExpectNothingLeft(run);
    EXPECT_FALSE(std::filesystem::exists(dir + "/out-" + c.name + "/config.json"));

    Figures f = Measure(daemon, archive, dir + "/measured-" + c.name);
    std::printf("[ figures ] %s: %zu-byte archive, peak RSS %ld KiB, wall %s\n", c.name.c_str(),
                c.archive.size(), f.max_rss_kib, f.wall.c_str());
  }
}

}  // namespace
}  // namespace ferrobake::testing
