#include "ferrobake/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "daemon/logger.h"

namespace ferrobake {
namespace {

constexpr char kReturnAndErase[] = "\r\x1b[K";

// The width of the terminal fd refers to, or 0 when it is none or tells none.
size_t TerminalColumns(int fd) {
  struct winsize size {};
  if (ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace

std::string HumanBytes(int64_t bytes) {
  if (bytes < 0) bytes = 0;
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // Moves up a unit also when one decimal would round the value to 1024.0.
  while (std::round(value * 10) >= 1024 * 10 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

ProgressLine::ProgressLine(Writer write, Clock clock, size_t columns)
    : write_(std::move(write)), clock_(std::move(clock)), columns_(columns) {}

void ProgressLine::Stage(std::string_view text) {
  import_start_.reset();
  if (text == shown_) return;
  Draw(std::string(text), clock_());
}

void ProgressLine::ImportBytes(int64_t done, int64_t total) {
  const auto now = clock_();
  if (!import_start_) {
    import_start_ = now;
  } else if (last_draw_ && now - *last_draw_ < kMinRedrawInterval) {
    return;
  }
  std::string text = "Importing " + HumanBytes(done);
  if (total >= 0) text += " / " + HumanBytes(total);
  const auto elapsed = now - *import_start_;
  if (elapsed >= kMinRedrawInterval) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    text += " (" + HumanBytes(static_cast<int64_t>(static_cast<double>(done) / seconds)) + "/s)";
  }
  if (text == shown_) return;
  Draw(std::move(text), now);
}

void ProgressLine::UnpackLayer(size_t layer, size_t count) {
  import_start_.reset();
  std::string text = "Unpacking layer " + std::to_string(layer) + " of " + std::to_string(count);
  if (text == shown_) return;
  Draw(std::move(text), clock_());
}

void ProgressLine::Erase() {
  if (shown_.empty()) return;
  write_(kReturnAndErase);
  shown_.clear();
}

void ProgressLine::Draw(std::string text, std::chrono::steady_clock::time_point now) {
  // One write per drawing: the return, the text, and erase-to-end, which
  // clears what a longer earlier text left to the right.
  std::string_view visible = text;
  if (columns_ > 0 && visible.size() >= columns_) visible = visible.substr(0, columns_ - 1);
  // Appended in place: g++ 12 at -O3 misreads `"\r" + std::string&&` (an
  // insert at the front) as an overlapping copy and raises -Wrestrict.
  std::string line = "\r";
  line.append(visible).append("\x1b[K");
  write_(line);
  shown_ = std::move(text);
  last_draw_ = now;
}

std::unique_ptr<TerminalProgress> TerminalProgress::ForStandardError() {
  if (!isatty(STDERR_FILENO)) return nullptr;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::strcmp(term, "dumb") == 0) return nullptr;
  return std::make_unique<TerminalProgress>(STDERR_FILENO);
}

TerminalProgress::TerminalProgress(int fd, ProgressLine::Clock clock)
    : line_([fd](std::string_view text) { WriteLogTextLocked(text, fd); }, std::move(clock),
            TerminalColumns(fd)) {
  // The hook runs with StderrLock() held, as every method below does.
  SetBeforeLogHook([this] { line_.Erase(); });
}

TerminalProgress::~TerminalProgress() {
  SetBeforeLogHook({});
  std::lock_guard<std::mutex> lock(StderrLock());
  line_.Erase();
}

void TerminalProgress::Stage(std::string_view text) {
  std::lock_guard<std::mutex> lock(StderrLock());
  line_.Stage(text);
}

void TerminalProgress::ImportBytes(int64_t done, int64_t total) {
  std::lock_guard<std::mutex> lock(StderrLock());
  line_.ImportBytes(done, total);
}

void TerminalProgress::UnpackLayer(size_t layer, size_t count) {
  std::lock_guard<std::mutex> lock(StderrLock());
  line_.UnpackLayer(layer, count);
}

void TerminalProgress::Erase() {
  std::lock_guard<std::mutex> lock(StderrLock());
  line_.Erase();
}

}  // namespace ferrobake
