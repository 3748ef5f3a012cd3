// Imports a generated Docker-form archive of about 1 GiB (several layers,
// tens of thousands of files) into a private daemon, then unpacks it onto
// "overlayfs", and prints for each stage its throughput, the process's CPU time
// against the stage's wall time, and the process's peak resident memory.  The archive is generated into a temporary directory
// first, streaming, so generating it does not raise the peak.
//
// Usage: import_bench [total MiB (default 1100)] [files per layer (default 12000)]

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/client.h"
#include "daemon/namespaces.h"
#include "import/digester.h"
#include "import/image_import.h"
#include "testing/private_daemon.h"
#include "testing/sample_archives.h"
#include "testing/tool_runner.h"
#include "unpack/image.h"

namespace {

using ferrobake::Sha256Digester;

// Being noreturn, it lets callers use a result right after testing it. std::exit does not unwind
// the stack, so destructors of locals do not run.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "import_bench: %s\n", what.c_str());
  std::exit(1);
}

// Cheap bytes that do not repeat within a file.
void Fill(std::string& buf, uint64_t& state) {
  // Writes whole 8-byte words only; a shorter tail would keep its old bytes, which is why main
  // rounds the file size down to a multiple of 8. The state is passed by reference and carries on
  // from file to file, so consecutive files differ. It must not start at zero, because shifts and
  // XORs would keep it there.
  for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(&buf[i], &state, 8);
  }
}

struct archive* NewTarWriter(const std::string& path) {
  struct archive* a = archive_write_new();
  // Restricted pax writes plain ustar headers and adds extended ones only for entries that need
  // them.
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) Die(archive_error_string(a));
  return a;
}

// A tar header precedes its data, so the size must be known here, and the caller must then write
// exactly that many bytes. The fixed modification time keeps the tar, and so its digest, the same
// for the same arguments.
void AddHeader(struct archive* a, const std::string& name, int64_t size) {
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, size);
  archive_entry_set_mtime(e, 1704067200, 0);
  if (archive_write_header(a, e) != ARCHIVE_OK) Die(archive_error_string(a));
  archive_entry_free(e);
}

// archive_write_data may take fewer bytes than offered, so the loop moves on by what was accepted.
void WriteAll(struct archive* a, const char* data, size_t n) {
  while (n > 0) {
    la_ssize_t w = archive_write_data(a, data, n);
    if (w <= 0) Die(archive_error_string(a));
    data += w;
    n -= static_cast<size_t>(w);
  }
}

// One layer tar of files files of file_size bytes; returns its diff ID.
std::string MakeLayer(const std::string& path, int layer, int files, size_t file_size) {
  struct archive* a = NewTarWriter(path);
  std::string buf(file_size, '\0');
  // The + 1 keeps layer 0 from getting a zero seed, with which Fill would produce only zeros.
  // Different seeds give the layers different content and so different diff IDs.
  uint64_t state = 0x9e3779b97f4a7c15ull * (layer + 1);
  for (int i = 0; i < files; ++i) {
    Fill(buf, state);
    // Spreads the files over directories of 500: in layer 0, file 1234 becomes
    // "layer0/dir2/file1234".
    AddHeader(a,
              "layer" + std::to_string(layer) + "/dir" + std::to_string(i / 500) + "/file" +
                  std::to_string(i),
              static_cast<int64_t>(buf.size()));
    WriteAll(a, buf.data(), buf.size());
  }
  // Closing writes the end-of-archive blocks and flushes the file. The hash below reads the file
  // back, so it must come after this.
  archive_write_close(a);
  archive_write_free(a);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A diff ID is the digest of the uncompressed layer tar. These layers are never compressed, so
  // hashing the file as it stands gives it.
  Sha256Digester d;
  std::string chunk(1 << 20, '\0');
  for (ssize_t n; (n = ::read(fd, chunk.data(), chunk.size())) > 0;) {
    d.Update(std::string_view(chunk.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return d.Digest();
}

void AddFile(struct archive* a, const std::string& name, const std::string& from) {
  int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Die("open " + from);
  // Seeking to the end yields the size for the header; the offset must then return to 0, or the
  // copy loop would read nothing.
  off_t size = ::lseek(fd, 0, SEEK_END);
  ::lseek(fd, 0, SEEK_SET);
  AddHeader(a, name, size);
  std::string chunk(1 << 20, '\0');
  for (ssize_t n; (n = ::read(fd, chunk.data(), chunk.size())) > 0;) {
    WriteAll(a, chunk.data(), static_cast<size_t>(n));
  }
  ::close(fd);
}

void AddBytes(struct archive* a, const std::string& name, const std::string& bytes) {
  AddHeader(a, name, static_cast<int64_t>(bytes.size()));
  WriteAll(a, bytes.data(), bytes.size());
}

double Seconds(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  const int64_t total_mib = argc > 1 ? std::atoll(argv[1]) : 1100;
  const int files_per_layer = argc > 2 ? std::atoi(argv[2]) : 12000;
  constexpr int kLayers = 4;
  // With the defaults, 1100 MiB is 1153433600 bytes; divided by 4 * 12000 files that gives 24029,
  // and clearing the low three bits leaves 24024. The int64_t factor keeps the product from being
  // computed in int.
  const size_t file_size =
      static_cast<size_t>((total_mib << 20) / (int64_t{kLayers} * files_per_layer)) & ~size_t{7};

  const std::string dir = ferrobake::testing::MakeTempDir("ferrobake-import-bench");
  std::fprintf(stderr, "generating %d layers of %d files of %zu bytes in %s\n", kLayers,
               files_per_layer, file_size, dir.c_str());
  std::vector<std::string> diff_ids;
  for (int i = 0; i < kLayers; ++i) {
    diff_ids.push_back(
        MakeLayer(dir + "/layer" + std::to_string(i) + ".tar", i, files_per_layer, file_size));
  }
  std::string config =
      R"({"architecture":"amd64","os":"linux","config":{},"rootfs":{"type":"layers","diff_ids":[)";
  std::string layers_json;
  for (int i = 0; i < kLayers; ++i) {
    // The diff IDs and the layer paths are built in the same loop because both lists must name the
    // layers in the same order. A comma goes before each item but the first.
    config += (i ? ",\"" : "\"") + diff_ids[i] + "\"";
    layers_json += (i ? ",\"" : "\"") + std::to_string(i) + "/layer.tar\"";
  }
  config += "]}}";
  const std::string archive_path = dir + "/bench.tar";
  {
    struct archive* a = NewTarWriter(archive_path);
    // The manifest goes in last, so a reader going straight through meets the configuration and
    // layers before it learns their roles. NamedDigest finds no digest in any of these names.
    AddBytes(a, "config.json", config);
    for (int i = 0; i < kLayers; ++i) {
      // Each layer file is deleted once copied, so the disk holds at most about one layer more
      // than the full set.
      AddFile(a, std::to_string(i) + "/layer.tar", dir + "/layer" + std::to_string(i) + ".tar");
      ::unlink((dir + "/layer" + std::to_string(i) + ".tar").c_str());
    }
    AddBytes(a, "manifest.json",
             R"([{"Config":"config.json","RepoTags":["bench/import:1"],"Layers":[)" + layers_json +
                 "]}]");
    archive_write_close(a);
    archive_write_free(a);
  }

  auto& daemon = ferrobake::testing::PrivateDaemon::Shared();
  // Connecting is done before the first measurement, so it counts toward neither stage.
  auto client = ferrobake::Client::New(daemon.socket());
  if (!client) Die(client.error().text());
  const ferrobake::Context ctx =
      ferrobake::WithNamespace(ferrobake::Context::Background(), "default");

  int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  const off_t archive_size = ::lseek(fd, 0, SEEK_END);
  ::lseek(fd, 0, SEEK_SET);

  rusage before{};
  // RUSAGE_SELF covers all threads of this process but not the daemon, whose work shows only in
  // the wall time.
  getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  auto records = ferrobake::Import(ctx, **client, fd);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  ::close(fd);
  ::unlink(archive_path.c_str());
  ::rmdir(dir.c_str());
  // Checked only after the second measurement and the cleanup, so a failed import still removes
  // the archive.
  if (!records) Die(records.error().text());

  // User plus system time over the stage. With several busy threads it can exceed the wall time
  // and print as more than 100%.
  const double cpu = Seconds(after.ru_utime) - Seconds(before.ru_utime) + Seconds(after.ru_stime) -
                     Seconds(before.ru_stime);
  // Throughput uses decimal megabytes, while the memory figures below are in MiB.
  const double mb = static_cast<double>(archive_size) / 1e6;
  std::printf("archive: %.1f MB, %d files in %d layers\n", mb, kLayers * files_per_layer, kLayers);
  std::printf("import: %.2f s wall, %.1f MB/s\n", wall, mb / wall);
  std::printf("cpu: %.2f s (user %.2f, sys %.2f), %.0f%% of wall\n", cpu,
              Seconds(after.ru_utime) - Seconds(before.ru_utime),
              Seconds(after.ru_stime) - Seconds(before.ru_stime), 100 * cpu / wall);
  // On Linux ru_maxrss is in KiB. It is the highest value since the process started, not the
  // growth during the import, so generating the archive counts too.
  std::printf("peak RSS: %.1f MiB\n", after.ru_maxrss / 1024.0);
  std::printf("image: %s\n", records->empty() ? "(none)" : records->front().name.c_str());
  // Without a record there is no name to unpack, so the run ends here as a success.
  if (records->empty()) return 0;

  // Unpacking: the daemon decompresses and applies; the tool should only wait.
  auto image = ferrobake::GetImage(ctx, **client, records->front().name);
  if (!image) Die(image.error().text());
  // A new baseline, taken after the image lookup, keeps the import's CPU time out of the unpack
  // figures.
  rusage unpack_before{};
  getrusage(RUSAGE_SELF, &unpack_before);
  const auto unpack_start = std::chrono::steady_clock::now();
  auto unpacked = image->Unpack(ctx, "overlayfs");
  const double unpack_wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - unpack_start).count();
  rusage unpack_after{};
  getrusage(RUSAGE_SELF, &unpack_after);
  if (!unpacked) Die(unpacked.error().text());
  const double unpack_cpu = Seconds(unpack_after.ru_utime) - Seconds(unpack_before.ru_utime) +
                            Seconds(unpack_after.ru_stime) - Seconds(unpack_before.ru_stime);
  // The layers are plain tars, so the archive size stands for the layer bytes.
  std::printf("unpack: %.2f s wall, %.1f MB/s of layer content\n", unpack_wall,
              mb / unpack_wall);
  std::printf("unpack cpu: %.2f s, %.1f%% of wall\n", unpack_cpu, 100 * unpack_cpu / unpack_wall);
  // The same lifetime peak as above: it can equal the figure after the import but never be lower,
  // and it rises only if unpacking needed more.
  std::printf("peak RSS after unpack: %.1f MiB\n", unpack_after.ru_maxrss / 1024.0);
  return 0;
}
