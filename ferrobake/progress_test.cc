// The progress line: byte units, what each report draws and when (with a fake
// clock), erasing before log lines and notices from other threads, and the
// built binary's standard error on a pseudo-terminal and on a pipe.

#include "ferrobake/progress.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/logger.h"
#include "ferrobake/log_line.h"
#include "testing/sample_archives.h"
#include "testing/status_matchers.h"
#include "testing/tool_runner.h"

extern char** environ;

namespace ferrobake {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kGiB = int64_t{1} << 30;

TEST(HumanBytesTest, Units) {
  struct Case {
    int64_t bytes;
    const char* want;
  } cases[] = {
      {-5, "0 B"},
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      // One decimal would show 1024.0 KiB: the next unit reads better.
      {kMiB - 1, "1.0 MiB"},
      {412 * kMiB, "412.0 MiB"},
      {1181116006, "1.1 GiB"},
      {2 * kGiB * 1024, "2.0 TiB"},
      {INT64_MAX, "8.0 EiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(HumanBytes(c.bytes), c.want) << c.bytes;
}

// A ProgressLine over a string, with a clock the test moves.
class ProgressLineTest : public ::testing::Test {
 protected:
  ProgressLineTest()
      : line_([this](std::string_view text) { out_ += text; }, [this] { return now_; }) {}

  // What the calls since the last Take wrote.
  std::string Take() { return std::exchange(out_, ""); }
  void Advance(milliseconds d) { now_ += d; }

  std::chrono::steady_clock::time_point now_{};
  std::string out_;
  ProgressLine line_;
};

TEST_F(ProgressLineTest, ImportBytesIsPacedAndShowsTheAverageRate) {
  struct Step {
    int advance_ms;
    int64_t done;
    int64_t total;
    const char* want;  // what this report writes; "" when it draws nothing
  } steps[] = {
      // The first report draws at once; there is no rate to tell yet.
      {0, 0, kGiB, "\rImporting 0 B / 1.0 GiB\x1b[K"},
      {10, 1 * kMiB, kGiB, ""},
      {89, 2 * kMiB, kGiB, ""},
      // 100 ms after the last drawing: drawn, with bytes over time since the start.
      {1, 10 * kMiB, kGiB, "\rImporting 10.0 MiB / 1.0 GiB (100.0 MiB/s)\x1b[K"},
      {99, 11 * kMiB, kGiB, ""},
      {1, 12 * kMiB, kGiB, "\rImporting 12.0 MiB / 1.0 GiB (60.0 MiB/s)\x1b[K"},
      // A file of unknown size (a pipe): no total.
      {800, 100 * kMiB, -1, "\rImporting 100.0 MiB (100.0 MiB/s)\x1b[K"},
  };
  for (const auto& s : steps) {
    Advance(milliseconds(s.advance_ms));
    line_.ImportBytes(s.done, s.total);
    EXPECT_EQ(Take(), s.want) << "at +" << s.advance_ms << " ms, " << s.done << " bytes";
  }
}

TEST_F(ProgressLineTest, StagesAndLayersDrawAtOnceButNeverTwice) {
  line_.Stage("Connecting");
  EXPECT_EQ(Take(), "\rConnecting\x1b[K");
  line_.Stage("Connecting");
  EXPECT_EQ(Take(), "");

  line_.ImportBytes(0, 5);
  EXPECT_EQ(Take(), "\rImporting 0 B / 5 B\x1b[K");
  // A layer right after a byte count is not held back by the pacing.
  Advance(milliseconds(1));
  line_.UnpackLayer(1, 3);
  EXPECT_EQ(Take(), "\rUnpacking layer 1 of 3\x1b[K");
  line_.UnpackLayer(1, 3);
  EXPECT_EQ(Take(), "");
  line_.UnpackLayer(2, 3);
  EXPECT_EQ(Take(), "\rUnpacking layer 2 of 3\x1b[K");
  line_.Stage("Creating container");
  EXPECT_EQ(Take(), "\rCreating container\x1b[K");
  EXPECT_EQ(line_.shown(), "Creating container");
}

TEST_F(ProgressLineTest, EraseOnlyWhatIsShownAndDrawAgainAfterwards) {
  line_.Erase();
  EXPECT_EQ(Take(), "") << "nothing shown, nothing to erase";

  line_.Stage("Writing bundle");
  Take();
  line_.Erase();
  EXPECT_EQ(Take(), "\r\x1b[K");
  EXPECT_EQ(line_.shown(), "");
  line_.Erase();
  EXPECT_EQ(Take(), "");
  // The same stage reported after an erase is drawn again.
  line_.Stage("Writing bundle");
  EXPECT_EQ(Take(), "\rWriting bundle\x1b[K");
}

TEST_F(ProgressLineTest, ANewImportMeasuresItsRateFromItsOwnStart) {
  line_.ImportBytes(0, 100 * kMiB);
  Advance(milliseconds(5000));
  line_.Stage("Unpacking");
  Take();
  line_.ImportBytes(0, 100 * kMiB);
  EXPECT_EQ(Take(), "\rImporting 0 B / 100.0 MiB\x1b[K");
  Advance(milliseconds(500));
  line_.ImportBytes(50 * kMiB, 100 * kMiB);
  EXPECT_EQ(Take(), "\rImporting 50.0 MiB / 100.0 MiB (100.0 MiB/s)\x1b[K");
}

// A text as wide as the terminal or wider would wrap, and "\r" would then
// return only to the start of its last row: it is cut to one less column.
TEST(ProgressLineWidthTest, TextsAreCutShortOfTheTerminalWidth) {
  struct Case {
    size_t columns;
    const char* want;
  } cases[] = {
      {0, "\rUnpacking layer 12 of 20\x1b[K"},
      {80, "\rUnpacking layer 12 of 20\x1b[K"},
      {25, "\rUnpacking layer 12 of 20\x1b[K"},
      {24, "\rUnpacking layer 12 of 2\x1b[K"},
      {10, "\rUnpacking\x1b[K"},
      {1, "\r\x1b[K"},
  };
  for (const auto& c : cases) {
    std::string out;
    ProgressLine line([&out](std::string_view text) { out += text; },
                      [] { return std::chrono::steady_clock::time_point{}; }, c.columns);
    line.UnpackLayer(12, 20);
    EXPECT_EQ(out, c.want) << c.columns << " columns";
    // What is shown is still the whole text: the same report is not redrawn.
    line.UnpackLayer(12, 20);
    EXPECT_EQ(out, c.want) << c.columns << " columns";
  }
}

// --- on a descriptor, with log lines and notices ------------------------------------

// Collects everything written to a pipe on a thread of its own, so writers
// never block on a full pipe.
class PipeCapture {
 public:
  PipeCapture() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = read(read_fd_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
    });
  }
  ~PipeCapture() {
    if (write_fd_ >= 0) Finish();
    close(read_fd_);
  }
  int fd() const { return write_fd_; }
  // Closes the writing end and returns everything written.
  std::string Finish() {
    close(write_fd_);
    write_fd_ = -1;
    reader_.join();
    return text_;
  }

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::thread reader_;
  std::string text_;
};

// Drawings and erasures: "\r", text without a line end, erase-to-end.
const std::regex& ProgressSegment() {
  static const std::regex kSegment("\r[^\r\n]*\x1b\\[K");
  return kSegment;
}

std::string WithoutProgress(const std::string& text) {
  return std::regex_replace(text, ProgressSegment(), "");
}

// What a terminal shows after text: the finished lines, and the row the
// cursor is on.  "\r" returns to the left margin, "\x1b[K" clears from the
// cursor to the end of the row, other bytes overwrite the row at the cursor.
struct Screen {
  std::vector<std::string> lines;
  std::string row;
};

Screen Render(const std::string& text) {
  Screen screen;
  size_t col = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n') {
      screen.lines.push_back(std::exchange(screen.row, ""));
      col = 0;
    } else if (c == '\r') {
      col = 0;
    } else if (text.compare(i, 3, "\x1b[K") == 0) {
      screen.row.resize(std::min(col, screen.row.size()));
      i += 2;
    } else {
      if (col < screen.row.size()) {
        screen.row[col] = c;
      } else {
        screen.row.resize(col, ' ');
        screen.row.push_back(c);
      }
      ++col;
    }
  }
  return screen;
}

TEST(TerminalProgressTest, LogLinesAndNoticesEraseTheLineFirst) {
  PipeCapture capture;
  SetLogSink([fd = capture.fd()](const std::string& entry) {
    ssize_t n = write(fd, entry.data(), entry.size());
    (void)n;
  });
  {
    TerminalProgress progress(capture.fd());
    progress.Stage("Connecting");
    LogLine("Opening a.tar\n", capture.fd());
    progress.UnpackLayer(1, 2);
    Log(LogLevel::kWarning, "cleanup failed", {{"key", "k"}});
    progress.UnpackLayer(2, 2);
  }
  // Without a progress line nothing is erased.
  LogLine("after", capture.fd());
  SetLogSink({});
  std::string out = capture.Finish();

  std::string want_pattern =
      "\rConnecting\x1b\\[K\r\x1b\\[K\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Opening a\\.tar\n"
      "\rUnpacking layer 1 of 2\x1b\\[K\r\x1b\\[Ktime=\\S+ level=warning msg=\"cleanup failed\" "
      "key=k\n"
      "\rUnpacking layer 2 of 2\x1b\\[K\r\x1b\\[K"
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d after\n";
  EXPECT_TRUE(std::regex_match(out, std::regex(want_pattern))) << ::testing::PrintToString(out);
}

// Lines written from other threads while the progress line is redrawn as fast
// as it may be: each line starts on a clean line and none is lost or torn.
TEST(TerminalProgressTest, LinesFromOtherThreadsNeverShareTheProgressRow) {
  PipeCapture capture;
  SetLogSink([fd = capture.fd()](const std::string& entry) {
    ssize_t n = write(fd, entry.data(), entry.size());
    (void)n;
  });
  constexpr int kLines = 300;
  {
    // Every clock read moves on by a redraw interval, so every report draws.
    std::atomic<int64_t> ticks{0};
    TerminalProgress progress(capture.fd(), [&ticks] {
      return std::chrono::steady_clock::time_point(ProgressLine::kMinRedrawInterval * ++ticks);
    });
    std::atomic<bool> stop{false};
    std::thread reporter([&] {
      for (int64_t i = 0; !stop; ++i) {
        progress.ImportBytes(i * kMiB, -1);
        progress.UnpackLayer(static_cast<size_t>(i % 7) + 1, 7);
      }
    });
    std::thread notices([&] {
      for (int i = 0; i < kLines; ++i) Log(LogLevel::kInfo, "notice", {{"n", std::to_string(i)}});
    });
    for (int i = 0; i < kLines; ++i) LogLine("line " + std::to_string(i), capture.fd());
    notices.join();
    stop = true;
    reporter.join();
  }
  SetLogSink({});
  std::string out = capture.Finish();

  // On the terminal, every line reads as it would without the progress line
  // and nothing is left on the row.
  Screen screen = Render(out);
  EXPECT_EQ(screen.row, "");
  std::vector<std::string> log_lines, notice_lines;
  for (const std::string& l : screen.lines) {
    (l.starts_with("time=") ? notice_lines : log_lines).push_back(l);
  }
  ASSERT_EQ(log_lines.size(), static_cast<size_t>(kLines));
  ASSERT_EQ(notice_lines.size(), static_cast<size_t>(kLines));
  const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d line (\d+))");
  const std::regex notice(R"(time=\S+ level=info msg=notice n=(\d+))");
  for (int i = 0; i < kLines; ++i) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(log_lines[i], m, stamp) && m[1] == std::to_string(i))
        << log_lines[i];
    EXPECT_TRUE(std::regex_match(notice_lines[i], m, notice) && m[1] == std::to_string(i))
        << notice_lines[i];
  }
}

// --- the built binary ---------------------------------------------------------------

using testing::RunOptions;

// Our environment with TERM set to a terminal that knows the erase sequence.
std::vector<std::string> EnvWithTerm(const char* term) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string(*e).starts_with("TERM=")) env.emplace_back(*e);
  }
  env.push_back(std::string("TERM=") + term);
  return env;
}

// The texts the progress line showed, in order, erasures left out.
std::vector<std::string> Drawn(const std::string& err) {
  std::vector<std::string> texts;
  for (auto it = std::sregex_iterator(err.begin(), err.end(), ProgressSegment());
       it != std::sregex_iterator(); ++it) {
    std::string segment = it->str();
    std::string text = segment.substr(1, segment.size() - 4);
    if (!text.empty()) texts.push_back(text);
  }
  return texts;
}

// The messages of the log lines that remain once the progress segments are
// removed; every one must carry the stamp.
std::vector<std::string> Messages(const std::string& rest) {
  static const std::regex kLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([^\n]*)\n)");
  std::vector<std::string> messages;
  size_t covered = 0;
  for (auto it = std::sregex_iterator(rest.begin(), rest.end(), kLine);
       it != std::sregex_iterator(); ++it) {
    EXPECT_EQ(static_cast<size_t>(it->position()), covered) << "stray text in: " << rest;
    covered = it->position() + it->length();
    messages.push_back((*it)[1]);
  }
  EXPECT_EQ(covered, rest.size()) << "not log lines: " << ::testing::PrintToString(rest);
  return messages;
}

// What a run on a terminal must show and leave.
enum class Outcome {
  kSuccess,    // the bundle is written
  kMissing,    // the archive does not exist: fails right after connecting
  kNameTaken,  // an earlier run took the container's name: fails at its creation
};

struct BinaryCase {
  const char* name;
  bool terminal;
  const char* term;
  Outcome outcome;
};

class BinaryProgressTest : public ::testing::TestWithParam<BinaryCase> {};

TEST_P(BinaryProgressTest, StandardErrorReadsAsOffATerminal) {
  const BinaryCase& c = GetParam();
  const std::string dir = testing::MakeTempDir("ferrobake-progress");
  // An image name of the case's own, so no other run's container is in the way.
  std::string ref = std::string("progress-") + c.name + ":1";
  for (char& ch : ref) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string archive = dir + "/none.tar";
  if (c.outcome != Outcome::kMissing) {
    auto samples = testing::MakeSampleArchives(dir + "/archives", {"--oci-ref-name", ref});
    ASSERT_OK(samples);
    archive = samples->oci_archive;
  }
  if (c.outcome == Outcome::kNameTaken) {
    auto first = testing::RunTool(testing::AgainstPrivateDaemon({archive, dir + "/first"}));
    ASSERT_OK(first);
    ASSERT_EQ(first->status, 0) << first->err;
  }

  RunOptions options = testing::AgainstPrivateDaemon({archive, dir + "/bundle"});
  options.env = EnvWithTerm(c.term);
  options.stderr_terminal = c.terminal;
  options.timeout = std::chrono::minutes(3);
  auto run = testing::RunTool(options);
  ASSERT_OK(run);
  ASSERT_FALSE(run->timed_out);
  EXPECT_EQ(run->out, "");

  std::string id = ref;
  std::replace(id.begin(), id.end(), ':', '-');
  std::vector<std::string> want_messages = {"Opening " + archive};
  std::vector<std::string> want_stages = {"Connecting"};
  switch (c.outcome) {
    case Outcome::kSuccess:
      EXPECT_EQ(run->status, 0) << run->err;
      want_messages.push_back("Successfully imported image " + ref);
      want_stages = {
          "Connecting",         "Unpacking",     "Unpacking layer 1 of 2", "Unpacking layer 2 of 2",
          "Creating container", "Writing bundle"};
      break;
    case Outcome::kMissing:
      EXPECT_EQ(run->status, 1) << run->err;
      want_messages.push_back("open " + archive + ": no such file or directory");
      break;
    case Outcome::kNameTaken:
      EXPECT_EQ(run->status, 1) << run->err;
      want_messages.push_back("Successfully imported image " + ref);
      want_messages.push_back("snapshot \"" + id + "\": already exists");
      want_stages = {"Connecting", "Unpacking", "Unpacking layer 1 of 2", "Unpacking layer 2 of 2",
                     "Creating container"};
      break;
  }

  // What the terminal shows is exactly what a pipe would get, and nothing is
  // left on the progress row.
  Screen screen = Render(run->err);
  EXPECT_EQ(screen.row, "") << "left on the progress row";
  std::string shown;
  for (const std::string& line : screen.lines) shown += line + "\n";
  EXPECT_EQ(Messages(shown), want_messages);
  EXPECT_EQ(WithoutProgress(run->err), shown);

  const bool shows = c.terminal && std::string(c.term) != "dumb";
  if (!shows) {
    EXPECT_THAT(run->err, Not(HasSubstr("\r")));
    EXPECT_THAT(run->err, Not(HasSubstr("\x1b")));
    return;
  }
  std::vector<std::string> drawn = Drawn(run->err);
  std::vector<std::string> stages, imports;
  for (const std::string& text : drawn) {
    (text.starts_with("Importing ") ? imports : stages).push_back(text);
  }
  EXPECT_EQ(stages, want_stages) << ::testing::PrintToString(run->err);
  if (c.outcome == Outcome::kMissing) {
    EXPECT_THAT(imports, ::testing::IsEmpty());
    return;
  }
  // Drawn between connecting and unpacking, against the archive's size.
  ASSERT_FALSE(imports.empty());
  EXPECT_EQ(drawn[1], imports.front());
  const std::string size = HumanBytes(static_cast<int64_t>(std::filesystem::file_size(archive)));
  for (const std::string& text : imports) {
    EXPECT_TRUE(std::regex_match(
        text, std::regex("Importing \\S+ \\S+ / " + size + R"(( \(\S+ \S+/s\))?)")))
        << text;
  }
}

const BinaryCase kBinaryCases[] = {
    {"Terminal", true, "xterm", Outcome::kSuccess},
    {"Pipe", false, "xterm", Outcome::kSuccess},
    {"DumbTerminal", true, "dumb", Outcome::kSuccess},
    {"MissingArchiveOnTerminal", true, "xterm", Outcome::kMissing},
    {"TakenNameOnTerminal", true, "xterm", Outcome::kNameTaken},
};

INSTANTIATE_TEST_SUITE_P(Table, BinaryProgressTest, ::testing::ValuesIn(kBinaryCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ferrobake
