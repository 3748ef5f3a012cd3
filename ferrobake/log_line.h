// The driver's log lines: progress and failure messages for the user, on
// standard error, as "YYYY/MM/DD HH:MM:SS message\n" in local time.  A newline
// is appended only when the message does not already end with one, and each
// line reaches standard error in one write, so lines from concurrent writers
// never interleave.
//
// Thread safety: LogLine may be called from several threads.

#ifndef FERROBAKE_FERROBAKE_LOG_LINE_H_
#define FERROBAKE_FERROBAKE_LOG_LINE_H_

#include <ctime>
#include <string>
#include <string_view>

namespace ferrobake {

// The line for message at the broken-down local time `when`.
std::string FormatLogLine(const std::tm& when, std::string_view message);

// Writes the line for message, stamped with the current local time, to fd
// (standard error by default), in one write under the lock shared with the
// notices and after their before-log hook, which erases a progress line.
// Write failures are ignored: there is nowhere left to report them.
void LogLine(std::string_view message, int fd = 2);

}  // namespace ferrobake

#endif  // FERROBAKE_FERROBAKE_LOG_LINE_H_
