/*
 * Turns notices into text and delivers each under one process-wide mutex, which also guards the
 * replaceable sink and hook. Log drops debug entries, runs the hook, then hands the entry to the
 * sink or, without one, to standard error. WriteLogText takes the same lock and hook but bypasses
 * the sink.
 */
#include "daemon/logger.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

#include "daemon/errors.h"
#include "daemon/local_time.h"

namespace ferrobake {
namespace {

std::mutex& Mu() { return StderrLock(); }
// Heap-allocated and never freed, so logging during process exit still finds it alive. Access it
// only with Mu() held.
std::function<void(const std::string&)>& Sink() {
  static auto* sink = new std::function<void(const std::string&)>();
  return *sink;
}
std::function<void()>& BeforeHook() {
  static auto* hook = new std::function<void()>();
  return *hook;
}

const char* LevelWord(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kWarning:
      return "warning";
    case LogLevel::kError:
      return "error";
  }
  return "unknown";
}

// An empty value is made of nothing outside the bare set, so it is written
// bare too ("key=").
bool NeedsQuoting(std::string_view v) {
  // The unsigned type matters: isalnum is undefined for negative values other than EOF, which
  // bytes from 0x80 up could become.
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '/' || c == '@' || c == '^' || c == '_' ||
        c == '+') {
      continue;
    }
    return true;
  }
  return false;
}

std::string Value(std::string_view v) { return NeedsQuoting(v) ? Quote(v) : std::string(v); }


std::string FormatTerminal(LogLevel level, std::string_view message, const LogFields& fields) {
  // Indexed by the numeric LogLevel, so the order must follow the enum.
  static const char* kColour[] = {"37", "36", "33", "31"};
  char head[64];
  const std::tm tm = LocalTime(std::chrono::system_clock::now());
  char clock[16];
  strftime(clock, sizeof clock, "%H:%M:%S", &tm);
  std::string word = LevelWord(level);
  for (auto& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // %.4s cuts the word to four letters, so "WARNING" shows as WARN.
  snprintf(head, sizeof head, "\x1b[%sm%.4s\x1b[0m[%s] ", kColour[static_cast<int>(level)],
           word.c_str(), clock);
  std::string out = head;
  out += message;
  for (const auto& [k, v] : fields) {
    out += " \x1b[";
    out += kColour[static_cast<int>(level)];
    out += "m";
    out += k;
    out += "\x1b[0m=";
    out += Value(v);
  }
  out += '\n';
  return out;
}

}  // namespace

std::string FormatLogEntry(LogLevel level, std::string_view message, const LogFields& fields) {
  // The timestamp's colons make Value quote it.
  std::string out = "time=" + Value(RFC3339Local(std::chrono::system_clock::now()));
  out += " level=";
  out += LevelWord(level);
  out += " msg=" + Value(message);
  for (const auto& [k, v] : fields) {
    out += ' ';
    out += k;
    out += '=';
    out += Value(v);
  }
  out += '\n';
  return out;
}

void Log(LogLevel level, std::string_view message, const LogFields& fields) {
  if (level == LogLevel::kDebug) return;
  std::lock_guard<std::mutex> lock(Mu());
  if (BeforeHook()) BeforeHook()();
  // The sink gets the one-line form even on a terminal. It runs with the non-recursive lock held,
  // so it must not call Log.
  if (Sink()) {
    Sink()(FormatLogEntry(level, message, fields));
    return;
  }
  std::string line = isatty(STDERR_FILENO) ? FormatTerminal(level, message, fields)
                                           : FormatLogEntry(level, message, fields);
  WriteLogTextLocked(line, STDERR_FILENO);
}

std::mutex& StderrLock() {
  // Never destroyed: a notice may be written while the process exits.
  static auto* mu = new std::mutex();
  return *mu;
}

void WriteLogText(std::string_view text, int fd) {
  std::lock_guard<std::mutex> lock(StderrLock());
  if (BeforeHook()) BeforeHook()();
  WriteLogTextLocked(text, fd);
}

void WriteLogTextLocked(std::string_view text, int fd) {
  size_t done = 0;
  while (done < text.size()) {
    // After a short write the loop resumes at the first unsent byte: 4 of 10 written leaves 6 from
    // offset 4.
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;
    done += static_cast<size_t>(n);
  }
}

// Taking the lock waits out any entry in progress, so after return the old sink is no longer
// running and what it captured may go.
void SetLogSink(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> lock(Mu());
  Sink() = std::move(sink);
}

void SetBeforeLogHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(Mu());
  BeforeHook() = std::move(hook);
}

}  // namespace ferrobake
