/*
 * Builds a synthetic image archive in two passes and stores a text plan of it. The first pass
 * writes each layer as its own tar, fills it with pseudo-random letters, optionally compresses it
 * and records its digests and sizes. The second builds the config and manifest from those records
 * and copies everything into one archive. The layers have to come first, because the config lists
 * their diff IDs and is itself named by its own hash. One 1 MiB buffer, owned by MakeBenchArchive,
 * is lent to the helpers that write and digest layers. The plan's writer and reader must agree on
 * field order.
 */
#include "bench/bench_archive.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "daemon/os_error.h"
#include "import/digester.h"
#include "testing/tar_file_writer.h"

extern char** environ;

namespace ferrobake::testing {
namespace {

constexpr size_t kChunk = 1 << 20;
constexpr int64_t kBigFileSize = 100'000'000;
// Per GiB of layer content: about a third in small files, the rest in big ones.
constexpr int64_t kSmallFilesPerGiB = 40000;
// 40000 small files averaging about 8.3 kB come to some 332 MB and seven big ones to 700 MB; tar
// headers and padding bring the sum close to the 1074 MB of a GiB.
constexpr int64_t kBigFilesPerGiB = 7;
// Must not exceed kChunk: WriteLayer fills a small file into the shared buffer in one go.
constexpr size_t kMaxSmallFile = 16384;
constexpr int kFilesPerDir = 500;

constexpr char kLayerTar[] = "application/vnd.docker.image.rootfs.diff.tar";
constexpr char kLayerTarGzip[] = "application/vnd.docker.image.rootfs.diff.tar.gzip";

// xorshift64: cheap, and no two files come out alike.
class Letters {
 public:
  // A zero state would stay zero through every shift and xor, so the lowest bit is forced on. As a
  // result seeds 2 and 3 give the same stream.
  explicit Letters(uint64_t seed) : state_(seed | 1) {}

  // Fills buf with letters 'a' to 'p': four bits of entropy per byte, so
  // gzip shrinks them to a bit over half, close to what real layers do.
  void Fill(char* buf, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      // Each byte keeps its low four bits (0 to 15) and gains 0x61, so the largest is 0x70, 'p',
      // and no addition carries into the next byte.
      uint64_t v = (Next() & 0x0f0f0f0f0f0f0f0full) + 0x6161616161616161ull;
      std::memcpy(buf + i, &v, 8);
    }
    for (; i < n; ++i) buf[i] = static_cast<char>('a' + (Next() & 15));
  }
  uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

 private:
  uint64_t state_;
};

struct FileFacts {
  std::string digest;
  int64_t size = 0;
};

// Reads in pieces of buf.size() and overwrites buf. It must not be empty: a read of zero bytes
// looks like the end of the file.
Result<FileFacts> DigestFile(const std::string& path, std::string& buf) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(OsError("open", path, errno));
  Sha256Digester d;
  FileFacts facts;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // close may change errno, so the read's error is saved first.
      int e = errno;
      ::close(fd);
      return Fail(OsError("read", path, e));
    }
    if (n == 0) break;
    d.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    facts.size += n;
  }
  ::close(fd);
  facts.digest = d.Digest();
  return facts;
}

// Writes one layer tar: small files in directories of kFilesPerDir, then the
// big ones.  Gives the tar's digest and size.
Result<FileFacts> WriteLayer(const std::string& path, int layer, uint64_t seed, int64_t small,
                             int64_t big, std::string& buf) {
  FB_ASSIGN_OR_RETURN(auto tar, TarFileWriter::Create(path));
  // Without a seed the content depends on the layer number alone, so equal layers come out of
  // separate runs with the same letters. The + 1 keeps layer 0 from multiplying to zero.
  Letters letters(seed != 0 ? seed : 0x9e3779b97f4a7c15ull * static_cast<uint64_t>(layer + 1));
  const std::string top = "layer" + std::to_string(layer);
  FB_RETURN_IF_ERROR(tar->Dir(top));
  for (int64_t i = 0; i < small; ++i) {
    std::string dir = top + "/d" + std::to_string(i / kFilesPerDir);
    // The directory entry goes in just before its first file, at i = 0, 500, 1000 and so on.
    if (i % kFilesPerDir == 0) FB_RETURN_IF_ERROR(tar->Dir(dir));
    // Gives 200 to 16383 bytes. Sizes and contents draw on the same stream, so an extra Next()
    // anywhere changes everything after it.
    size_t size = 200 + static_cast<size_t>(letters.Next() % (kMaxSmallFile - 200));
    letters.Fill(buf.data(), size);
    FB_RETURN_IF_ERROR(
        tar->Header(dir + "/f" + std::to_string(i), '0', static_cast<int64_t>(size)));
    FB_RETURN_IF_ERROR(tar->Data(std::string_view(buf.data(), size)));
  }
  for (int64_t i = 0; i < big; ++i) {
    FB_RETURN_IF_ERROR(tar->Header(top + "/big" + std::to_string(i), '0', kBigFileSize));
    for (int64_t done = 0; done < kBigFileSize;) {
      // 100,000,000 bytes take 95 full chunks and a last one of 385,280. The pieces must add up to
      // the size already announced in the header.
      size_t n = static_cast<size_t>(std::min<int64_t>(kBigFileSize - done, kChunk));
      letters.Fill(buf.data(), n);
      FB_RETURN_IF_ERROR(tar->Data(std::string_view(buf.data(), n)));
      done += static_cast<int64_t>(n);
    }
  }
  FileFacts facts;
  FB_ASSIGN_OR_RETURN(facts.digest, tar->Finish());
  facts.size = tar->size();
  return facts;
}

// Runs pigz on from, writing to to; from stays.
Status Gzip(const std::string& from, const std::string& to) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child opens the target as its standard output, where -c sends the compressed bytes; the
  // parent never holds that descriptor.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, to.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // argv wants mutable char pointers, hence these local copies.
  std::string prog = "pigz", c = "-c";
  std::string src = from;
  char* argv[] = {prog.data(), c.data(), src.data(), nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, "pigz", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) return Fail(OsError("spawn", "pigz", rc));
  int status = 0;
  // Waiting matters beyond the exit code: the caller digests the output and deletes the input as
  // soon as this returns.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail("pigz " + from + " failed");
  }
  return Ok();
}

}  // namespace

Result<BenchArchive> MakeBenchArchive(const std::string& dir, const BenchArchiveSpec& spec) {
  BenchArchive out;
  std::string buf(kChunk, '\0');
  // 2 MiB gives 40000 * 2 / 1024 = 78. The lower bound leaves at least one file for each layer,
  // however small the total.
  const int64_t small_total =
      std::max<int64_t>(spec.layers, kSmallFilesPerGiB * spec.total_mib / 1024);
  // Adding 512 rounds to the nearest whole file: 73 MiB gives 1023 / 1024 = 0, 74 MiB gives 1030 /
  // 1024 = 1.
  const int64_t big_total = (kBigFilesPerGiB * spec.total_mib + 512) / 1024;
  out.small_files = small_total;
  out.big_files = big_total;

  std::string chain;
  for (int i = 0; i < spec.layers; ++i) {
    // The first layers take the remainder: 78 files over five layers are 16, 16, 16, 15, 15.
    int64_t small = small_total / spec.layers + (i < small_total % spec.layers ? 1 : 0);
    int64_t big = big_total / spec.layers + (i < big_total % spec.layers ? 1 : 0);
    BenchLayer layer;
    const std::string tar_path = dir + "/layer" + std::to_string(i) + ".tar";
    const uint64_t seed = i + 1 == spec.layers ? spec.top_layer_seed : 0;
    FB_ASSIGN_OR_RETURN(FileFacts plain, WriteLayer(tar_path, i, seed, small, big, buf));
    // The diff ID is the digest of the uncompressed tar, so it is taken before any compression.
    layer.diff_id = plain.digest;
    layer.uncompressed_size = plain.size;
    layer.files = small + big;
    // The first chain ID is the first diff ID itself; each later one hashes the previous chain ID,
    // a blank and the layer's diff ID. The order of layers therefore matters.
    chain = chain.empty() ? layer.diff_id : Sha256Of(chain + " " + layer.diff_id);
    layer.chain_id = chain;
    if (spec.gzip) {
      layer.path = tar_path + ".gz";
      FB_RETURN_IF_ERROR(Gzip(tar_path, layer.path));
      ::unlink(tar_path.c_str());
      FB_ASSIGN_OR_RETURN(FileFacts packed, DigestFile(layer.path, buf));
      layer.digest = packed.digest;
      layer.size = packed.size;
      layer.media_type = kLayerTarGzip;
    } else {
      layer.path = tar_path;
      layer.digest = plain.digest;
      layer.size = plain.size;
      layer.media_type = kLayerTar;
    }
    out.layers.push_back(std::move(layer));
  }

  std::string config = R"({"architecture":"amd64","os":"linux","config":{"Cmd":["/bin/sh"]},)"
                       R"("rootfs":{"type":"layers","diff_ids":[)";
  std::string layer_names;
  // Reads the digest from out.layers when called, so it works only once the loop above has filled
  // them. substr(7) drops the "sha256:" prefix.
  auto layer_name = [&spec, &out](size_t i) {
    if (spec.digest_names) return "blobs/sha256/" + out.layers[i].digest.substr(7);
    return std::to_string(i) + "/layer.tar";
  };
  for (size_t i = 0; i < out.layers.size(); ++i) {
    config += (i ? ",\"" : "\"") + out.layers[i].diff_id + "\"";
    layer_names += (i ? ",\"" : "\"") + layer_name(i) + "\"";
  }
  config += "]}}";
  // The config must be complete here; a later change would no longer match its name.
  const std::string config_name = Sha256Of(config).substr(7) + ".json";
  const std::string repo_tag = "bench/whole-job:" + std::to_string(spec.total_mib) +
                               (spec.gzip ? "-gzip" : "-plain") +
                               (spec.top_layer_seed != 0 ? "-next" : "");
  const std::string manifest = R"([{"Config":")" + config_name + R"(","RepoTags":[")" + repo_tag +
                               R"("],"Layers":[)" + layer_names + "]}]";
  out.image_name = "docker.io/" + repo_tag;

  out.path = dir + "/archive.tar";
  FB_ASSIGN_OR_RETURN(auto tar, TarFileWriter::Create(out.path));
  FB_RETURN_IF_ERROR(tar->File(config_name, config));
  // Blobs are recorded in the order the entries are written, config, layers, manifest. Directory
  // entries get no record.
  out.blobs.push_back({config_name, Sha256Of(config), static_cast<int64_t>(config.size())});
  for (size_t i = 0; i < out.layers.size(); ++i) {
    const BenchLayer& l = out.layers[i];
    const std::string name = layer_name(i);
    if (!spec.digest_names) FB_RETURN_IF_ERROR(tar->Dir(std::to_string(i)));
    FB_RETURN_IF_ERROR(tar->CopyFile(name, l.path));
    out.blobs.push_back({name, l.digest, l.size});
  }
  FB_RETURN_IF_ERROR(tar->File("manifest.json", manifest));
  out.blobs.push_back({"manifest.json", Sha256Of(manifest), static_cast<int64_t>(manifest.size())});
  FB_RETURN_IF_ERROR(tar->Finish());
  out.size = tar->size();
  return out;
}

// One line per record, fields separated by blanks; names hold no blanks.
Status WriteBenchPlan(const BenchArchive& a, const std::string& path) {
  std::ofstream f(path, std::ios::trunc);
  f << "archive " << a.path << ' ' << a.size << ' ' << a.image_name << ' ' << a.small_files << ' '
    << a.big_files << '\n';
  for (const auto& b : a.blobs) f << "blob " << b.name << ' ' << b.digest << ' ' << b.size << '\n';
  for (const auto& l : a.layers) {
    f << "layer " << l.path << ' ' << l.media_type << ' ' << l.digest << ' ' << l.size << ' '
      << l.diff_id << ' ' << l.uncompressed_size << ' ' << l.chain_id << ' ' << l.files << '\n';
  }
  // Closing flushes the buffer, so the check below also catches a late write error, as well as a
  // failed open.
  f.close();
  if (!f) return Fail("write " + path + " failed");
  return Ok();
}

// An empty file gives an empty archive without error, while a blank line is rejected as an unknown
// kind.
Result<BenchArchive> ReadBenchPlan(const std::string& path) {
  std::ifstream f(path);
  if (!f) return Fail(OsError("open", path, errno));
  BenchArchive a;
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "archive") {
      in >> a.path >> a.size >> a.image_name >> a.small_files >> a.big_files;
    } else if (kind == "blob") {
      BenchBlob b;
      in >> b.name >> b.digest >> b.size;
      a.blobs.push_back(std::move(b));
    } else if (kind == "layer") {
      BenchLayer l;
      in >> l.path >> l.media_type >> l.digest >> l.size >> l.diff_id >> l.uncompressed_size >>
          l.chain_id >> l.files;
      a.layers.push_back(std::move(l));
    } else {
      return Fail("bad plan line in " + path + ": " + line);
    }
    // Catches a missing or non-numeric field. Reading the last field up to the end of the line
    // sets only eof, so a complete line passes.
    if (in.fail()) return Fail("bad plan line in " + path + ": " + line);
  }
  return a;
}

}  // namespace ferrobake::testing
