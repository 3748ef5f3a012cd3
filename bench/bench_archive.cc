/*
 * Builds a Docker save archive out of generated layers and keeps a text record of it.
 * MakeBenchArchive writes each layer as its own tar, digests it, and in gzip mode compresses it
 * and digests the result too. Only then can it compose the config, which lists the diff IDs and is
 * named after its own digest, and the manifest, which names config and layers. The archive is put
 * together last from those pieces, each noted as a blob as it goes in. One scratch buffer is
 * passed through generating, digesting and copying, so its contents never outlive a call.
 * WriteBenchPlan and ReadBenchPlan must agree on the order of fields.
 */
#include "bench/bench_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "daemon/os_error.h"
#include "import/digester.h"

// POSIX leaves this declaration to the program; Gzip hands the environment on to pigz unchanged.
extern char** environ;

namespace ferrobake::testing {
namespace {

// Also the size of the shared buffer. WriteLayer fills up to this much of it at once, and
// kMaxSmallFile has to stay below it for the same reason.
constexpr size_t kChunk = 1 << 20;
constexpr int64_t kBigFileSize = 100'000'000;
// Per GiB of layer content: about a third in small files, the rest in big ones.
constexpr int64_t kSmallFilesPerGiB = 40000;
// Seven files make 700 MB; 40000 small ones averaging about 8.3 kB add some 332 MB, and tar
// headers and padding bring the sum close to 1 GiB.
constexpr int64_t kBigFilesPerGiB = 7;
constexpr size_t kMaxSmallFile = 16384;
constexpr int kFilesPerDir = 500;

constexpr char kLayerTar[] = "application/vnd.docker.image.rootfs.diff.tar";
constexpr char kLayerTarGzip[] = "application/vnd.docker.image.rootfs.diff.tar.gzip";

// xorshift64: cheap, and no two files come out alike.
class Letters {
 public:
  // Xorshift maps zero to zero for good, so the low bit is forced on. Seeds 2 and 3 therefore give
  // the same sequence.
  explicit Letters(uint64_t seed) : state_(seed | 1) {}

  // Fills buf with letters 'a' to 'p': four bits of entropy per byte, so
  // gzip shrinks them to a bit over half, close to what real layers do.
  void Fill(char* buf, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      // The mask leaves 0 to 15 in each byte and the sum adds 'a' to it. 0x0f + 0x61 is 0x70, 'p',
      // so no byte carries into its neighbour.
      uint64_t v = (Next() & 0x0f0f0f0f0f0f0f0full) + 0x6161616161616161ull;
      std::memcpy(buf + i, &v, 8);
    }
    // The tail takes one draw per byte: for n = 203, 25 words cover 200 bytes and three draws the
    // rest.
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

// Owns one libarchive writer. Call Header, then Data with exactly the size announced there, for
// each entry in turn, and Close at the end.
class TarWriter {
 public:
  static Result<std::unique_ptr<TarWriter>> Open(const std::string& path) {
    std::unique_ptr<TarWriter> w(new TarWriter());
    w->a_ = archive_write_new();
    // Restricted pax keeps to plain ustar headers where an entry fits one, the form
    // minimal_client_bench reads at fixed offsets.
    archive_write_set_format_pax_restricted(w->a_);
    if (archive_write_open_filename(w->a_, path.c_str()) != ARCHIVE_OK) {
      return Fail("open " + path + ": " + archive_error_string(w->a_));
    }
    return w;
  }
  // Freeing also closes a writer that is still open, but the outcome is lost here, so success has
  // to be learned from Close.
  ~TarWriter() {
    if (a_ != nullptr) archive_write_free(a_);
  }

  Status Header(const std::string& name, mode_t type, int64_t size) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, type == AE_IFDIR ? 0755 : 0644);
    archive_entry_set_size(e, size);
    // A constant time keeps the tar bytes, and with them the diff IDs, the same from run to run
    // for the same seed.
    archive_entry_set_mtime(e, 1704067200, 0);
    int rc = archive_write_header(a_, e);
    archive_entry_free(e);
    // The message belongs to the writer, not the entry, so freeing the entry first does no harm. A
    // mere warning counts as failure too.
    if (rc != ARCHIVE_OK) return Fail(std::string("tar header: ") + archive_error_string(a_));
    return Ok();
  }
  Status Data(const char* data, size_t n) {
    // The library may take less than offered, so the rest is offered again. A return of 0 has to
    // end the loop as well, or n would never shrink.
    while (n > 0) {
      la_ssize_t w = archive_write_data(a_, data, n);
      if (w <= 0) return Fail(std::string("tar data: ") + archive_error_string(a_));
      data += w;
      n -= static_cast<size_t>(w);
    }
    return Ok();
  }
  Status Close() {
    int rc = archive_write_close(a_);
    if (rc != ARCHIVE_OK) return Fail(std::string("tar close: ") + archive_error_string(a_));
    return Ok();
  }

 private:
  TarWriter() = default;
  struct archive* a_ = nullptr;
};

struct FileFacts {
  std::string digest;
  int64_t size = 0;
};

// Reads in steps of buf.size(), which must not be 0, and overwrites buf. The size is counted from
// the bytes hashed, so digest and size describe the same read.
Result<FileFacts> DigestFile(const std::string& path, std::string& buf) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(OsError("open", path, errno));
  Sha256Digester d;
  FileFacts facts;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // close may change errno, so it is saved first.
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
// big ones.
Status WriteLayer(const std::string& path, int layer, uint64_t seed, int64_t small, int64_t big,
                  std::string& buf) {
  FB_ASSIGN_OR_RETURN(auto tar, TarWriter::Open(path));
  // Seed 0 selects a fixed seed per layer, which makes the layer repeatable; layer + 1 keeps layer
  // 0 from multiplying to zero.
  Letters letters(seed != 0 ? seed : 0x9e3779b97f4a7c15ull * static_cast<uint64_t>(layer + 1));
  const std::string top = "layer" + std::to_string(layer);
  FB_RETURN_IF_ERROR(tar->Header(top, AE_IFDIR, 0));
  for (int64_t i = 0; i < small; ++i) {
    std::string dir = top + "/d" + std::to_string(i / kFilesPerDir);
    // A directory's entry comes just before its first file, at i = 0, 500, 1000 and so on; file
    // 1234 lands in d2.
    if (i % kFilesPerDir == 0) FB_RETURN_IF_ERROR(tar->Header(dir, AE_IFDIR, 0));
    // The remainder is 0 to 16183, so sizes run from 200 to 16383 bytes.
    size_t size = 200 + static_cast<size_t>(letters.Next() % (kMaxSmallFile - 200));
    letters.Fill(buf.data(), size);
    FB_RETURN_IF_ERROR(
        tar->Header(dir + "/f" + std::to_string(i), AE_IFREG, static_cast<int64_t>(size)));
    FB_RETURN_IF_ERROR(tar->Data(buf.data(), size));
  }
  for (int64_t i = 0; i < big; ++i) {
    FB_RETURN_IF_ERROR(tar->Header(top + "/big" + std::to_string(i), AE_IFREG, kBigFileSize));
    for (int64_t done = 0; done < kBigFileSize;) {
      // 100,000,000 bytes take 95 full chunks and a last one of 385,280, so the data matches the
      // size in the header exactly.
      size_t n = static_cast<size_t>(std::min<int64_t>(kBigFileSize - done, kChunk));
      letters.Fill(buf.data(), n);
      FB_RETURN_IF_ERROR(tar->Data(buf.data(), n));
      done += static_cast<int64_t>(n);
    }
  }
  return tar->Close();
}

// Runs pigz on from, writing to to; from stays.
Status Gzip(const std::string& from, const std::string& to) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output is opened on the target file, which is where -c sends the
  // compressed data.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, to.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // argv wants writable char pointers, hence the local copies instead of literals.
  std::string prog = "pigz", c = "-c";
  std::string src = from;
  char* argv[] = {prog.data(), c.data(), src.data(), nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, "pigz", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so rc is reported and not errno.
  if (rc != 0) return Fail(OsError("spawn", "pigz", rc));
  int status = 0;
  // Death by a signal counts as failure just like a nonzero exit code.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail("pigz " + from + " failed");
  }
  return Ok();
}

// The header carries size before any data is read, so the source must already have its final
// length.
Status CopyInto(TarWriter& tar, const std::string& name, const std::string& from, int64_t size,
                std::string& buf) {
  FB_RETURN_IF_ERROR(tar.Header(name, AE_IFREG, size));
  int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(OsError("open", from, errno));
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // End of file and error share the close; the saved errno matters only when n is negative.
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      if (n < 0) return Fail(OsError("read", from, e));
      return Ok();
    }
    Status s = tar.Data(buf.data(), static_cast<size_t>(n));
    if (!s) {
      ::close(fd);
      return s;
    }
  }
}

}  // namespace

// File names inside dir are fixed, so a second call with the same dir overwrites the first one's
// files. On failure, what was written so far stays there.
Result<BenchArchive> MakeBenchArchive(const std::string& dir, const BenchArchiveSpec& spec) {
  BenchArchive out;
  std::string buf(kChunk, '\0');
  // Each layer gets at least one small file. For 2 MiB, 40000 * 2 / 1024 gives 78.
  const int64_t small_total =
      std::max<int64_t>(spec.layers, kSmallFilesPerGiB * spec.total_mib / 1024);
  // Adding 512 rounds to the nearest count: 1024 MiB gives 7, 100 MiB gives 1 and 2 MiB gives 0.
  const int64_t big_total = (kBigFilesPerGiB * spec.total_mib + 512) / 1024;
  out.small_files = small_total;
  out.big_files = big_total;

  std::string chain;
  for (int i = 0; i < spec.layers; ++i) {
    // The first layers take the remainder: seven big files over five layers become 2, 2, 1, 1, 1.
    int64_t small = small_total / spec.layers + (i < small_total % spec.layers ? 1 : 0);
    int64_t big = big_total / spec.layers + (i < big_total % spec.layers ? 1 : 0);
    BenchLayer layer;
    const std::string tar_path = dir + "/layer" + std::to_string(i) + ".tar";
    const uint64_t seed = i + 1 == spec.layers ? spec.top_layer_seed : 0;
    FB_RETURN_IF_ERROR(WriteLayer(tar_path, i, seed, small, big, buf));
    FB_ASSIGN_OR_RETURN(FileFacts plain, DigestFile(tar_path, buf));
    layer.diff_id = plain.digest;
    layer.uncompressed_size = plain.size;
    layer.files = small + big;
    // The first chain ID is the diff ID itself; each later one hashes the previous chain ID, a
    // space and the layer's diff ID. The order of layers thus matters.
    chain = chain.empty() ? layer.diff_id : Sha256Of(chain + " " + layer.diff_id);
    layer.chain_id = chain;
    if (spec.gzip) {
      layer.path = tar_path + ".gz";
      FB_RETURN_IF_ERROR(Gzip(tar_path, layer.path));
      ::unlink(tar_path.c_str());
      // The stored blob is now the compressed file, while diff_id keeps the digest of the plain
      // tar.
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
  // Serves both the manifest and the entry names, so the two cannot drift apart. It needs
  // out.layers complete; substr(7) drops "sha256:".
  auto layer_name = [&spec, &out](size_t i) {
    if (spec.digest_names) return "blobs/sha256/" + out.layers[i].digest.substr(7);
    return std::to_string(i) + "/layer.tar";
  };
  for (size_t i = 0; i < out.layers.size(); ++i) {
    config += (i ? ",\"" : "\"") + out.layers[i].diff_id + "\"";
    layer_names += (i ? ",\"" : "\"") + layer_name(i) + "\"";
  }
  config += "]}}";
  const std::string config_name = Sha256Of(config).substr(7) + ".json";
  // Gives for example "bench/whole-job:1024-gzip-next". digest_names leaves no trace in it, so
  // specs differing only there share an image name.
  const std::string repo_tag = "bench/whole-job:" + std::to_string(spec.total_mib) +
                               (spec.gzip ? "-gzip" : "-plain") +
                               (spec.top_layer_seed != 0 ? "-next" : "");
  const std::string manifest = R"([{"Config":")" + config_name + R"(","RepoTags":[")" + repo_tag +
                               R"("],"Layers":[)" + layer_names + "]}]";
  out.image_name = "docker.io/" + repo_tag;

  out.path = dir + "/archive.tar";
  FB_ASSIGN_OR_RETURN(auto tar, TarWriter::Open(out.path));
  FB_RETURN_IF_ERROR(tar->Header(config_name, AE_IFREG, static_cast<int64_t>(config.size())));
  FB_RETURN_IF_ERROR(tar->Data(config.data(), config.size()));
  out.blobs.push_back({config_name, Sha256Of(config), static_cast<int64_t>(config.size())});
  for (size_t i = 0; i < out.layers.size(); ++i) {
    const BenchLayer& l = out.layers[i];
    const std::string name = layer_name(i);
    // Directories get no blob record, as the plan covers regular files only.
    if (!spec.digest_names) FB_RETURN_IF_ERROR(tar->Header(std::to_string(i), AE_IFDIR, 0));
    FB_RETURN_IF_ERROR(CopyInto(*tar, name, l.path, l.size, buf));
    out.blobs.push_back({name, l.digest, l.size});
  }
  FB_RETURN_IF_ERROR(tar->Header("manifest.json", AE_IFREG, static_cast<int64_t>(manifest.size())));
  FB_RETURN_IF_ERROR(tar->Data(manifest.data(), manifest.size()));
  out.blobs.push_back({"manifest.json", Sha256Of(manifest), static_cast<int64_t>(manifest.size())});
  // Closing writes the end of the archive, so the size is taken after it.
  FB_RETURN_IF_ERROR(tar->Close());
  struct stat st {};
  if (::stat(out.path.c_str(), &st) != 0) return Fail(OsError("stat", out.path, errno));
  out.size = st.st_size;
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
  // Closing flushes, so the one check below catches a failed open, write or flush.
  f.close();
  if (!f) return Fail("write " + path + " failed");
  return Ok();
}

Result<BenchArchive> ReadBenchPlan(const std::string& path) {
  std::ifstream f(path);
  if (!f) return Fail(OsError("open", path, errno));
  BenchArchive a;
  std::string line;
  while (std::getline(f, line)) {
    // Parsing each line on its own keeps a short line from borrowing fields from the next.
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
      // An empty line ends up here too, since kind stays empty.
      return Fail("bad plan line in " + path + ": " + line);
    }
    // Reaching the end of the line on the last field is no failure, but a missing or non-numeric
    // field is. Extra fields at the end are ignored.
    if (in.fail()) return Fail("bad plan line in " + path + ": " + line);
  }
  return a;
}

}  // namespace ferrobake::testing
