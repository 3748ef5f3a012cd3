#include "ferrobake/log_line.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace ferrobake {

std::string FormatLogLine(const std::tm& when, std::string_view message) {
  char stamp[32];
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", when.tm_year + 1900,
                        when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
  std::string line(stamp, static_cast<size_t>(n));
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

void LogLine(std::string_view message, int fd) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string line = FormatLogLine(local, message);
  // One write call for the whole line; the loop only finishes a write the
  // kernel cut short or a signal interrupted.
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace ferrobake
