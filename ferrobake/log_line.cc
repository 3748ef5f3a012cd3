#include "ferrobake/log_line.h"

#include <cstdio>

#include "daemon/local_time.h"
#include "daemon/logger.h"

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
  std::string line = FormatLogLine(LocalTime(std::chrono::system_clock::now()), message);
  // Under the lock shared with notices and the progress line, which the
  // before-log hook erases first, so the line starts at the left margin.
  WriteLogText(line, fd);
}

}  // namespace ferrobake
