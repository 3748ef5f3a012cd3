// The printable table: checked in, and the generator's output for the
// installed Unicode database.

#include "daemon/printable.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "testing/tool_output.h"

namespace ferrobake {
namespace {

constexpr char kUnicodeData[] = "/usr/share/unicode/UnicodeData.txt";

// The Unicode version a generated table names on its second line; empty
// when it names none.
std::string TableUnicodeVersion(const std::string& table) {
  constexpr std::string_view kMarker = "code points of Unicode ";
  size_t at = table.find(kMarker);
  if (at == std::string::npos) return "";
  at += kMarker.size();
  return table.substr(at, table.find(' ', at) - at);
}

TEST(PrintableTest, CheckedInTableIsTheGeneratorsOutput) {
  struct stat st;
  // The set-up script installs the data; without it the table cannot be
  // checked, which must not pass unnoticed.
  ASSERT_EQ(stat(kUnicodeData, &st), 0)
      << kUnicodeData << " is missing: install Debian's unicode-data (scripts/setup.sh does)";
  const std::string command = std::string("python3 ") + FERROBAKE_SOURCE_DIR +
                              "/scripts/gen_printable_ranges.py " + kUnicodeData;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string generated;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) generated.append(buf, n);
  ASSERT_EQ(pclose(pipe), 0) << command;
  const std::string checked_in =
      testing::ReadFileForTest(std::string(FERROBAKE_SOURCE_DIR) + "/daemon/printable_ranges.inc");
  ASSERT_FALSE(generated.empty());
  const std::string table_version = TableUnicodeVersion(checked_in);
  const std::string installed_version = TableUnicodeVersion(generated);
  ASSERT_FALSE(table_version.empty()) << "daemon/printable_ranges.inc names no Unicode version";
  ASSERT_FALSE(installed_version.empty()) << command << " names no Unicode version";
  // Each version assigns more code points, so the table can be checked only
  // against the database it was made from; the tool keeps that table
  // wherever it is built.
  if (installed_version != table_version) {
    GTEST_SKIP() << "daemon/printable_ranges.inc is from Unicode " << table_version
                 << ", the installed database is Unicode " << installed_version;
  }
  EXPECT_TRUE(generated == checked_in)
      << "daemon/printable_ranges.inc is stale: rerun scripts/gen_printable_ranges.py";
}

// Range edges, including ranges that the database gives as a first and a
// last entry.
TEST(PrintableTest, Table) {
  struct Case {
    uint32_t rune;
    bool printable;
  } cases[] = {
      {0x00, false},    {0x1f, false},     {0x20, true},      {0x7e, true},        {0x7f, false},
      {0x9f, false},    {0xa0, false},     {0xa1, true},      {0xad, false},       {0x377, true},
      {0x378, false},   {0x600, false},    {0x3400, true},    {0x4dbf, true},      {0xd7a3, true},
      {0xd800, false},  {0xdfff, false},   {0xe000, false},   {0xf8ff, false},     {0xfffd, true},
      {0xffff, false},  {0x20000, true},   {0x2a6df, true},   {0xe0001, false},    {0xe0100, true},
      {0xf0000, false}, {0x10ffff, false}, {0x110000, false}, {0xffffffff, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPrintable(c.rune), c.printable) << std::hex << c.rune;
}

}  // namespace
}  // namespace ferrobake
