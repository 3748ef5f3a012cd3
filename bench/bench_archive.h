// Large generated image archives for benchmarks, and their plan.
//
// MakeBenchArchive writes a Docker save archive of about the requested size
// whose layers each hold thousands of small files (a few hundred bytes to
// 16 KiB) and, spread over the layers, a few files of 100 MB.  The file
// contents are pseudo-random letters, so gzip layers shrink to about 60 %
// as real layers do, and no two files are alike.  Layers are written as
// separate files first (kept, for floors such as `tar -x`), then copied into
// the archive; everything streams through buffers of a few MiB, so generating a
// 4 GiB archive needs no more memory than a 1 GiB one.
//
// The plan records, for every regular file of the archive, its name, digest
// and size, and for every layer its blob, media type, diff ID and chain ID:
// what a program that only does the daemon's work needs to know in advance.
// WriteBenchPlan and ReadBenchPlan store it as lines of text.
//
// Thread safety: none needed; each call works on its own files.

#ifndef FERROBAKE_BENCH_BENCH_ARCHIVE_H_
#define FERROBAKE_BENCH_BENCH_ARCHIVE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "daemon/errors.h"

namespace ferrobake::testing {

struct BenchArchiveSpec {
  // Approximate uncompressed layer bytes, in MiB; 1024 gives five layers of
  // about 40000 small files and seven 100 MB files in all.
  int64_t total_mib = 1024;
  int layers = 5;
  // Store every layer gzip-compressed (through pigz) instead of plain.
  bool gzip = false;
  // Name the layer files "blobs/sha256/<hex>" after their digest, as newer
  // save tools do, instead of "<n>/layer.tar".
  bool digest_names = false;
  // Not 0: the last layer's content is drawn from this seed, so archives that
  // differ only in it share every other layer.
  uint64_t top_layer_seed = 0;
};

struct BenchBlob {
  std::string name;    // entry name in the archive
  std::string digest;  // "sha256:..." of the stored bytes
  int64_t size = 0;
};

struct BenchLayer {
  std::string path;  // the layer file as stored in the archive (plain or gzip)
  std::string media_type;
  std::string digest;  // of the stored bytes
  int64_t size = 0;    // stored bytes
  std::string diff_id;
  int64_t uncompressed_size = 0;
  std::string chain_id;
  int64_t files = 0;
};

struct BenchArchive {
  std::string path;
  int64_t size = 0;
  std::string image_name;  // the name the tool gives the image record
  int64_t small_files = 0;
  int64_t big_files = 0;
  std::vector<BenchBlob> blobs;  // in archive order
  std::vector<BenchLayer> layers;
};

// Writes the layers and the archive into dir (which must exist) and returns
// what they hold.  Fails on any file error or when pigz cannot be run.
Result<BenchArchive> MakeBenchArchive(const std::string& dir, const BenchArchiveSpec& spec);

Status WriteBenchPlan(const BenchArchive& archive, const std::string& path);
Result<BenchArchive> ReadBenchPlan(const std::string& path);

}  // namespace ferrobake::testing

#endif  // FERROBAKE_BENCH_BENCH_ARCHIVE_H_
