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
void SetBeforeLogHook(std::function<void()> hook);

}  // namespace ferrobake

#endif  // FERROBAKE_DAEMON_LOGGER_H_
