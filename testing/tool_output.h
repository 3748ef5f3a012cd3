// Reading what a run of the built tool left behind: its standard error as
// log lines (and notices), and the files it wrote.
//
// Thread safety: pure functions of their arguments (and the file system).

#ifndef FERROBAKE_TESTING_TOOL_OUTPUT_H_
#define FERROBAKE_TESTING_TOOL_OUTPUT_H_

#include <string>
#include <vector>

namespace ferrobake::testing {

// The messages of the "YYYY/MM/DD HH:MM:SS message\n" lines that make up err,
// in order.  Any other text in err (a notice, a library's own line, a
// sanitizer report, a line without its newline) fails the calling test, which
// is then shown err in full; the lines before it are still returned.
std::vector<std::string> LogMessages(const std::string& err);

// What the tool wrote to standard error, split into log lines (their
// messages, stamp removed) and notices (whole lines), in order.
struct ErrLines {
  std::vector<std::string> messages;
  std::vector<std::string> notices;
  // Index in messages of the first log line written after the first notice
  // (messages.size() when none).
  size_t first_after_notice = 0;
};

// err split into its log lines and notices ("time=..." lines).  A line that
// is neither fails the calling test.
ErrLines SplitErr(const std::string& err);

// The whole content of the file at path; a file that cannot be read fails
// the calling test and gives "".
std::string ReadFileForTest(const std::string& path);

}  // namespace ferrobake::testing

#endif  // FERROBAKE_TESTING_TOOL_OUTPUT_H_
