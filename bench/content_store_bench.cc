// Writes one big blob from a pipe into a private containerd through the
// content store client and prints the rate and the writing process's peak
// resident memory.  A blob copy should stream through two 1 MiB buffers, so
// the peak stays small however big the blob is.
//
// Usage: content_store_bench [MiB]   (default 1024)

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "daemon/client.h"
#include "daemon/namespaces.h"
#include "daemon/random.h"
#include "import/byte_source.h"
#include "import/blob_io.h"
#include "import/content_store.h"
#include "testing/private_daemon.h"

namespace {

double Seconds(const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  using namespace ferrobake;
  const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const int64_t size = mib << 20;

  auto& daemon = testing::PrivateDaemon::Shared();
  auto client = Client::New(daemon.socket());
  if (!client) {
    std::fprintf(stderr, "connect: %s\n", client.error().text().c_str());
    return 1;
  }
  ContentStore store(**client);
  Context ctx = WithNamespace(Context::Background(), "default");

  int fds[2];
  if (pipe(fds) != 0) {
    std::perror("pipe");
    return 1;
  }
  // The producer writes a fixed random 1 MiB block over and over; random so
  // that nothing along the way can shortcut the bytes.
  std::thread producer([fd = fds[1], size] {
    const std::string block = RandomBytes(1 << 20);
    int64_t left = size;
    while (left > 0) {
      size_t n = static_cast<size_t>(std::min<int64_t>(left, block.size()));
      size_t done = 0;
      while (done < n) {
        ssize_t w = write(fd, block.data() + done, n - done);
        if (w <= 0) {
          std::perror("write");
          std::exit(1);
        }
        done += static_cast<size_t>(w);
      }
      left -= static_cast<int64_t>(n);
    }
    close(fd);
  });

  FdSource source(fds[0]);
  rusage before;
  getrusage(RUSAGE_SELF, &before);
  auto start = std::chrono::steady_clock::now();
  Status s = WriteBlob(ctx, store, "bench-" + NanosecondRandomID(), source, {.size = size});
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  producer.join();
  close(fds[0]);
  if (!s) {
    std::fprintf(stderr, "write blob: %s\n", s.error().text().c_str());
    return 1;
  }
  rusage after;
  getrusage(RUSAGE_SELF, &after);
  double cpu = Seconds(after.ru_utime) - Seconds(before.ru_utime) + Seconds(after.ru_stime) -
               Seconds(before.ru_stime);
  std::printf("blob            %lld MiB from a pipe\n", static_cast<long long>(mib));
  std::printf("wall            %.2f s\n", wall);
  std::printf("rate            %.1f MB/s\n", size / 1e6 / wall);
  std::printf("client cpu      %.2f s (%.0f%% of wall)\n", cpu, 100 * cpu / wall);
  std::printf("peak rss        %.1f MiB\n", after.ru_maxrss / 1024.0);
  return 0;
}
