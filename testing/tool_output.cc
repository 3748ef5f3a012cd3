/*
 * Parses captured standard error and reads files, reporting bad input as test failures while still
 * returning what was read. LogMessages demands log lines throughout; SplitErr also accepts
 * notices.
 */
#include "testing/tool_output.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace ferrobake::testing {

std::vector<std::string> LogMessages(const std::string& err) {
  static const std::regex kLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([^\n]*)\n)");
  std::vector<std::string> messages;
  size_t covered = 0;
  for (auto it = std::sregex_iterator(err.begin(), err.end(), kLine); it != std::sregex_iterator();
       ++it) {
    // The search skips unmatched text, so a gap shows as a late position: after a 23-byte first
    // line the next match must start at 23.
    if (static_cast<size_t>(it->position()) != covered) break;
    covered += it->length();
    messages.push_back((*it)[1]);
  }
  EXPECT_EQ(covered, err.size()) << "not only log lines:\n" << err;
  return messages;
}

std::string ReadFileForTest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ErrLines SplitErr(const std::string& err) {
  // No newline here: getline strips it, so an unterminated last line passes.
  static const std::regex kStamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  ErrLines lines;
  std::istringstream in(err);
  std::string line;
  bool seen_notice = false;
  lines.first_after_notice = std::string::npos;
  while (std::getline(in, line)) {
    std::smatch m;
    if (line.starts_with("time=")) {
      lines.notices.push_back(line);
      // Two messages before the first notice give 2.
      if (!seen_notice) lines.first_after_notice = lines.messages.size();
      seen_notice = true;
    } else if (std::regex_search(line, m, kStamp, std::regex_constants::match_continuous)) {
      // match_continuous ties the stamp to the line's start, so the suffix is the whole message.
      lines.messages.push_back(m.suffix());
    } else {
      ADD_FAILURE() << "neither a log line nor a notice: " << line;
    }
  }
  if (!seen_notice) lines.first_after_notice = lines.messages.size();
  return lines;
}

}  // namespace ferrobake::testing
