// Imports a generated Docker-form archive of about 1 GiB (five layers, tens
// of thousands of small files and a few of 100 MB; bench/bench_archive.h)
// into a private daemon in-process through the library, then unpacks it onto
// "overlayfs", and prints for each stage its throughput, the process's CPU
// time against the stage's wall time, and the process's peak resident memory.
// The archive is generated into a temporary directory first, streaming, so
// generating it does not raise the peak.  scripts/bench.sh measures the built
// binary instead, against its floors.
//
// Usage: import_bench [total MiB (default 1024)] [--gzip]

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench/bench_archive.h"
#include "daemon/client.h"
#include "daemon/namespaces.h"
#include "import/image_import.h"
#include "testing/private_daemon.h"
#include "testing/tool_runner.h"
#include "unpack/image.h"

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "import_bench: %s\n", what.c_str());
  std::exit(1);
}

double Seconds(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  int64_t total_mib = 1024;
  bool gzip = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--gzip") == 0) {
      gzip = true;
    } else {
      total_mib = std::atoll(argv[i]);
    }
  }
  if (total_mib <= 0) Die("usage: import_bench [total MiB] [--gzip]");

  const std::string dir = ferrobake::testing::MakeTempDir("ferrobake-import-bench");
  std::fprintf(stderr, "generating about %lld MiB of %s layers in %s\n",
               static_cast<long long>(total_mib), gzip ? "gzip" : "plain", dir.c_str());
  auto made = ferrobake::testing::MakeBenchArchive(
      dir, {.total_mib = total_mib, .layers = 5, .gzip = gzip});
  if (!made) Die(made.error().text());
  const std::string archive_path = made->path;
  int64_t files = 0, layer_bytes = 0;
  for (const auto& l : made->layers) {
    files += l.files;
    layer_bytes += l.size;
    ::unlink(l.path.c_str());
  }
  const size_t layer_count = made->layers.size();

  auto& daemon = ferrobake::testing::PrivateDaemon::Shared();
  auto client = ferrobake::Client::New(daemon.socket());
  if (!client) Die(client.error().text());
  const ferrobake::Context ctx =
      ferrobake::WithNamespace(ferrobake::Context::Background(), "default");

  int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  const off_t archive_size = ::lseek(fd, 0, SEEK_END);
  ::lseek(fd, 0, SEEK_SET);

  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  auto records = ferrobake::Import(ctx, **client, fd);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  ::close(fd);
  ::unlink(archive_path.c_str());
  if (!records) Die(records.error().text());

  const double cpu = Seconds(after.ru_utime) - Seconds(before.ru_utime) + Seconds(after.ru_stime) -
                     Seconds(before.ru_stime);
  const double mb = static_cast<double>(archive_size) / 1e6;
  std::printf("archive: %.1f MB, %lld files in %zu layers\n", mb, static_cast<long long>(files),
              layer_count);
  std::printf("import: %.2f s wall, %.1f MB/s\n", wall, mb / wall);
  std::printf("cpu: %.2f s (user %.2f, sys %.2f), %.0f%% of wall\n", cpu,
              Seconds(after.ru_utime) - Seconds(before.ru_utime),
              Seconds(after.ru_stime) - Seconds(before.ru_stime), 100 * cpu / wall);
  std::printf("peak RSS: %.1f MiB\n", after.ru_maxrss / 1024.0);
  std::printf("image: %s\n", records->empty() ? "(none)" : records->front().name.c_str());
  if (records->empty()) return 0;

  // Unpacking: the daemon decompresses and applies; the tool should only wait.
  auto image = ferrobake::GetImage(ctx, **client, records->front().name);
  if (!image) Die(image.error().text());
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
  std::printf("unpack: %.2f s wall, %.1f MB/s of layer content as stored\n", unpack_wall,
              static_cast<double>(layer_bytes) / 1e6 / unpack_wall);
  std::printf("unpack cpu: %.2f s, %.1f%% of wall\n", unpack_cpu, 100 * unpack_cpu / unpack_wall);
  std::printf("peak RSS after unpack: %.1f MiB\n", unpack_after.ru_maxrss / 1024.0);
  return 0;
}
