// Reading what a run of the built tool left behind: its standard error as
// log lines, and the files it wrote.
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

// The whole content of the file at path; a file that cannot be read fails
// the calling test and gives "".
std::string ReadFileForTest(const std::string& path);

}  // namespace ferrobake::testing

#endif  // FERROBAKE_TESTING_TOOL_OUTPUT_H_
