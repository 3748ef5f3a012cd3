// The process-wide structured logger for notices: clean-up failures and other
// events that do not end the run.  Threshold info: debug entries are dropped.
//
// Off a terminal each entry is one line on standard error:
//   time="2026-12-16T07:13:15Z" level=info msg="apply failure" error="..." key=k
// with fields in ascending key order; a value made only of letters, digits and
// "-./@^_+" is written bare, any other in double quotes with backslash escapes.
// On a terminal a short coloured form is written instead.
//
// Thread safety: Log may be called from any thread; each entry is one write.

#ifndef FERROBAKE_DAEMON_LOGGER_H_
#define FERROBAKE_DAEMON_LOGGER_H_

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace ferrobake {

enum class LogLevel { kDebug, kInfo, kWarning, kError };

using LogFields = std::map<std::string, std::string>;

void Log(LogLevel level, std::string_view message, const LogFields& fields = {});

// Formats one entry in the one-line form (including the final newline).
std::string FormatLogEntry(LogLevel level, std::string_view message, const LogFields& fields);

// Redirects entries (tests; the progress display).  The sink receives the full
// text of each entry.  An empty function restores standard error.
void SetLogSink(std::function<void(const std::string&)> sink);

// Called before each entry is written, so a progress line can erase itself.
// It runs with StderrLock() held and must not take that lock itself.
void SetBeforeLogHook(std::function<void()> hook);

// The one lock that orders everything written to standard error: notices,
// the driver's log lines and the progress line, so that no line is ever
// written into the middle of another or of the progress line.
std::mutex& StderrLock();

// Writes text to fd in one piece (finishing short writes, retrying
// interrupted ones) while holding StderrLock(), after running the before-log
// hook.  Write failures are ignored: there is nowhere left to report them.
void WriteLogText(std::string_view text, int fd = 2);

// Writes text to fd without taking the lock or running the hook.
// REQUIRES: StderrLock() is held by the caller.
void WriteLogTextLocked(std::string_view text, int fd = 2);

}  // namespace ferrobake

#endif  // FERROBAKE_DAEMON_LOGGER_H_
