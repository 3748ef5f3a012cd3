// The progress line: one line on a terminal, rewritten in place, that shows
// what the run is doing: the stage, the archive bytes read of the archive's
// size with the average rate while importing, and "layer i of n" while
// unpacking.
//
// Each drawing is "\r", the text and erase-to-end-of-line ("\x1b[K"), so the
// cursor stays on that one line; erasing is "\r\x1b[K".  Byte counts are
// drawn at most once per kMinRedrawInterval, so a caller may report every
// chunk it reads: an undrawn report costs a clock read and a comparison.  A
// new stage or layer is drawn at once (there are only as many as layers).
//
// ProgressLine is the formatting and pacing, writing through an injected
// writer with an injected clock.  TerminalProgress puts one on standard error
// when that is a terminal, and erases it before every log line and notice
// (it is the logger's before-log hook), so the log lines read exactly as
// they do off a terminal.
//
// Thread safety: a ProgressLine is not synchronised; its owner serialises the
// calls.  TerminalProgress may be used from several threads: every method
// holds the lock that the writers of log lines and notices hold.

#ifndef FERROBAKE_FERROBAKE_PROGRESS_H_
#define FERROBAKE_FERROBAKE_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ferrobake {

// A byte count in binary units with one decimal: "512 B", "1.5 KiB",
// "412.0 MiB", "1.1 GiB", "2.0 TiB".  Negative counts read as 0 B.
std::string HumanBytes(int64_t bytes);

class ProgressLine {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Writer = std::function<void(std::string_view)>;

  // Byte counts are not redrawn more often than this.
  static constexpr std::chrono::milliseconds kMinRedrawInterval{100};

  // columns, when not 0, is the terminal's width: texts are cut to one less,
  // since a line that wraps could no longer be rewritten in place.
  // REQUIRES: write and clock are callable for the object's whole life.
  ProgressLine(Writer write, Clock clock, size_t columns = 0);

  // Shows a stage without figures ("Connecting", "Creating container"); at
  // once, unless that exact text is already shown.
  void Stage(std::string_view text);

  // Import progress: done bytes of the archive read of total (total < 0:
  // unknown), as "Importing D / T (R/s)".  The rate is the average since the
  // first call of this stage and appears once a redraw interval has passed.
  // Drawn at the first call and then at most once per kMinRedrawInterval.
  void ImportBytes(int64_t done, int64_t total);

  // Unpack progress: "Unpacking layer i of n", drawn at once.
  void UnpackLayer(size_t layer, size_t count);

  // Erases the line when one is shown; writes nothing otherwise.  The next
  // report draws it again.
  void Erase();

  // The text currently on the terminal, "" when none.
  const std::string& shown() const { return shown_; }

 private:
  void Draw(std::string text, std::chrono::steady_clock::time_point now);

  Writer write_;
  Clock clock_;
  size_t columns_;
  std::string shown_;
  // The last text drawn, erased or not: a stage shown again after an erase is
  // redrawn.
  std::string last_text_;
  std::optional<std::chrono::steady_clock::time_point> last_draw_;
  // When the import stage began; unset outside it.
  std::optional<std::chrono::steady_clock::time_point> import_start_;
};

class TerminalProgress {
 public:
  // A progress line on standard error when it is a terminal (and TERM is not
  // "dumb", whose terminals know no erase sequence); null otherwise, so a run
  // off a terminal writes nothing of it and pays nothing for it.
  static std::unique_ptr<TerminalProgress> ForStandardError();

  // A progress line on fd, installed as the logger's before-log hook, cut to
  // the terminal's width when fd is a terminal.  Tests pass a pipe and a fake
  // clock.
  // REQUIRES: at most one TerminalProgress exists at a time; fd stays open
  // for the object's life.
  explicit TerminalProgress(int fd, ProgressLine::Clock clock = std::chrono::steady_clock::now);
  // Erases the line and removes the hook.
  ~TerminalProgress();
  TerminalProgress(const TerminalProgress&) = delete;
  TerminalProgress& operator=(const TerminalProgress&) = delete;

  void Stage(std::string_view text);
  void ImportBytes(int64_t done, int64_t total);
  void UnpackLayer(size_t layer, size_t count);
  // Erases the line; later reports draw it again.
  void Erase();

 private:
  ProgressLine line_;
};

}  // namespace ferrobake

#endif  // FERROBAKE_FERROBAKE_PROGRESS_H_
