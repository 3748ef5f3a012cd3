/*
 * Measures the address space mapped at the moment, forks, and has the child cap itself at that
 * size plus the allowance before it runs the work. The child reports through its exit code,
 * because its changes to ordinary memory never reach the parent. The parent waits for it and turns
 * the code, or a fatal signal, into a test result.
 */
#include "testing/address_space_limit.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace ferrobake::testing {
namespace {

// Bytes of address space the process has mapped now.
size_t MappedBytes() {
  unsigned long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "re")) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  // The first field of statm counts pages, so 1000 pages of 4096 bytes give 4096000.
  return static_cast<size_t>(pages) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

::testing::AssertionResult WithinAddressSpace(size_t extra_bytes,
                                              const std::function<bool()>& work) {
  // Text still buffered here would be copied into the child, and a flush there would print it a
  // second time.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return ::testing::AssertionFailure() << "fork: " << std::strerror(errno);
  if (child == 0) {
    const rlim_t limit = MappedBytes() + extra_bytes;
    const struct rlimit rl = {limit, limit};
    if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(3);
    int code;
    try {
      code = work() ? 0 : 1;
    } catch (const std::bad_alloc&) {
      code = 2;
    } catch (...) {
      code = 4;
    }
    // _exit skips the exit handlers and static destructors the child inherited from the test
    // binary.
    _exit(code);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    switch (WEXITSTATUS(status)) {
      case 0:
        return ::testing::AssertionSuccess();
      case 1:
        return ::testing::AssertionFailure() << "the work failed within the bound";
      case 2:
        return ::testing::AssertionFailure()
               << "ran out of memory: needed more than " << (extra_bytes >> 20) << " MiB";
      case 3:
        return ::testing::AssertionFailure() << "could not set the address-space limit";
      default:
        return ::testing::AssertionFailure() << "threw an exception";
    }
  }
  return ::testing::AssertionFailure()
         << "died of signal " << WTERMSIG(status) << " within " << (extra_bytes >> 20) << " MiB";
}

}  // namespace ferrobake::testing
