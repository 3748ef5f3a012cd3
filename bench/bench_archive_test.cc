/*
 * Generates small archives in a temporary directory and checks the returned description against
 * the bytes on disk. The archive is read back with libarchive and gzip layers are inflated with
 * zlib, so the generator's own tar writer and pigz are not what verifies them. Digests, sizes and
 * chain IDs are then recomputed and compared, and the plan is written out and read in again. A
 * second test feeds the reader a line of unknown kind.
 */
#include "bench/bench_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "import/digester.h"
#include "testing/status_matchers.h"
#include "testing/tool_runner.h"
#include "unpack/chain_id.h"

namespace ferrobake::testing {
namespace {

// Loads the whole file into memory. A file that cannot be opened gives an empty string, which the
// caller's digest and size checks then expose.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string Gunzip(const std::string& in) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer.
  EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
  std::string out;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  // All input is handed over at once; only the output is drained in pieces.
  z.avail_in = static_cast<uInt>(in.size());
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  // The loop stops at anything but Z_OK, so a cut-off or damaged stream is told apart from a
  // finished one here. Only the first gzip member is read.
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

struct Entry {
  std::string name;
  int64_t size;
  std::string digest;
};

// The regular files of a tar file, with the digest of each.
std::vector<Entry> RegularFiles(const std::string& path) {
  // The header loop ends alike on the end of the archive and on an error; entries lost that way
  // show up when the caller compares counts.
  std::vector<Entry> out;
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 65536), ARCHIVE_OK);
  struct archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    if (archive_entry_filetype(e) != AE_IFREG) continue;
    Sha256Digester d;
    char buf[65536];
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) {
      d.Update(std::string_view(buf, static_cast<size_t>(n)));
    }
    // The path belongs to libarchive's entry, which the next header read reuses, so it is copied
    // into the Entry now.
    out.push_back({archive_entry_pathname(e), archive_entry_size(e), d.Digest()});
  }
  archive_read_free(a);
  return out;
}

// The parameter says whether the layers are gzip-compressed.
class BenchArchiveTest : public ::testing::TestWithParam<bool> {};

// The plan must tell a client exactly what the archive holds: the names,
// sizes and digests of its files, and for every layer its stored digest, its
// diff ID and the chain ID the daemon will commit it under.
TEST_P(BenchArchiveTest, PlanDescribesTheArchive) {
  const bool gzip = GetParam();
  const std::string dir = MakeTempDir("ferrobake-bench-archive-test");
  auto made = MakeBenchArchive(dir, {.total_mib = 2, .layers = 3, .gzip = gzip});
  ASSERT_OK(made);

  EXPECT_EQ(made->small_files, 78);  // 40000 per GiB
  // (7 * 2 + 512) / 1024 is 0, so this size never reaches the 100 MB files.
  EXPECT_EQ(made->big_files, 0);
  ASSERT_EQ(made->layers.size(), 3u);

  std::vector<Entry> files = RegularFiles(made->path);
  // Five on both sides: config, three layers and manifest. The loop indexes both lists, so a
  // mismatch has to stop the test.
  ASSERT_EQ(files.size(), made->blobs.size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].name, made->blobs[i].name);
    EXPECT_EQ(files[i].size, made->blobs[i].size);
    EXPECT_EQ(files[i].digest, made->blobs[i].digest) << files[i].name;
  }

  std::vector<std::string> diff_ids;
  int64_t layer_files = 0;
  for (const BenchLayer& layer : made->layers) {
    const std::string stored = ReadFile(layer.path);
    EXPECT_EQ(Sha256Of(stored), layer.digest);
    EXPECT_EQ(static_cast<int64_t>(stored.size()), layer.size);
    // Diff ID and uncompressed size describe the plain tar, so gzip layers are unpacked before
    // comparing.
    const std::string plain = gzip ? Gunzip(stored) : stored;
    EXPECT_EQ(Sha256Of(plain), layer.diff_id);
    EXPECT_EQ(static_cast<int64_t>(plain.size()), layer.uncompressed_size);
    if (gzip) {
      EXPECT_EQ(layer.media_type, "application/vnd.docker.image.rootfs.diff.tar.gzip");
      // Letters of four bits each: gzip keeps well under three quarters.
      EXPECT_LT(layer.size * 4, layer.uncompressed_size * 3);
    } else {
      EXPECT_EQ(layer.media_type, "application/vnd.docker.image.rootfs.diff.tar");
    }
    // The list grows by one per round, so each chain ID is checked against exactly the layers up
    // to its own.
    diff_ids.push_back(layer.diff_id);
    EXPECT_EQ(layer.chain_id, ChainID(diff_ids));
    layer_files += layer.files;
  }
  // Shows that splitting the totals over the layers neither drops nor repeats a file.
  EXPECT_EQ(layer_files, made->small_files + made->big_files);
  EXPECT_EQ(made->image_name,
            std::string("docker.io/bench/whole-job:2-") + (gzip ? "gzip" : "plain"));

  const std::string plan = dir + "/plan";
  ASSERT_TRUE(WriteBenchPlan(*made, plan));
  auto read = ReadBenchPlan(plan);
  ASSERT_OK(read);
  EXPECT_EQ(read->path, made->path);
  EXPECT_EQ(read->size, made->size);
  EXPECT_EQ(read->image_name, made->image_name);
  ASSERT_EQ(read->blobs.size(), made->blobs.size());
  for (size_t i = 0; i < read->blobs.size(); ++i) {
    EXPECT_EQ(read->blobs[i].name, made->blobs[i].name);
    EXPECT_EQ(read->blobs[i].digest, made->blobs[i].digest);
    EXPECT_EQ(read->blobs[i].size, made->blobs[i].size);
  }
  ASSERT_EQ(read->layers.size(), made->layers.size());
  for (size_t i = 0; i < read->layers.size(); ++i) {
    EXPECT_EQ(read->layers[i].path, made->layers[i].path);
    // The chain ID is the seventh of eight fields on its line, so a field lost or added before it
    // would shift it.
    EXPECT_EQ(read->layers[i].chain_id, made->layers[i].chain_id);
    EXPECT_EQ(read->layers[i].uncompressed_size, made->layers[i].uncompressed_size);
  }
}

// The last argument names the two cases, giving test names that end in /Plain and /Gzip.
INSTANTIATE_TEST_SUITE_P(Layers, BenchArchiveTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Gzip" : "Plain"; });

TEST(BenchPlanTest, RejectsAnUnknownLine) {
  const std::string dir = MakeTempDir("ferrobake-bench-plan-test");
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // read. The first line is valid, which leaves the second as the cause of the failure.
  std::ofstream(dir + "/plan") << "archive /a 1 name 1 0\nsomething else\n";
  auto read = ReadBenchPlan(dir + "/plan");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "bad plan line in " + dir + "/plan: something else");
}

}  // namespace
}  // namespace ferrobake::testing
