// A file descriptor closed at the end of its scope.
//
// Thread safety: like the descriptor itself.

#ifndef FERROBAKE_CONTAINER_SCOPED_FD_H_
#define FERROBAKE_CONTAINER_SCOPED_FD_H_

#include <unistd.h>

namespace ferrobake {

class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace ferrobake

#endif  // FERROBAKE_CONTAINER_SCOPED_FD_H_
