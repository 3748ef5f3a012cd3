// An archive held in memory behind a file descriptor, for code that reads
// archives from a descriptor: a memfd holding the bytes, positioned at its
// start, closed when the object goes.

#ifndef FERROBAKE_TESTING_MEM_FD_H_
#define FERROBAKE_TESTING_MEM_FD_H_

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string_view>

namespace ferrobake::testing {

class MemFd {
 public:
  explicit MemFd(std::string_view bytes) : fd_(memfd_create("archive", MFD_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(::lseek(fd_, 0, SEEK_SET), 0);
  }
  ~MemFd() { ::close(fd_); }
  MemFd(const MemFd&) = delete;
  MemFd& operator=(const MemFd&) = delete;

  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace ferrobake::testing

#endif  // FERROBAKE_TESTING_MEM_FD_H_
