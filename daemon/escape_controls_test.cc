#include "daemon/escape_controls.h"

#include <gtest/gtest.h>

#include <string>

#include "daemon/errors.h"

namespace ferrobake {
namespace {

TEST(EscapeControlsTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      // Texts without controls come back unchanged, whatever else they hold.
      {"", ""},
      {"docker.io/library/busybox:latest", "docker.io/library/busybox:latest"},
      {"quote\" back\\slash", "quote\" back\\slash"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\xb3 \xc2\xa0 \xe2\x80\x8b",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\xb3 \xc2\xa0 \xe2\x80\x8b"},
      {"\xff\xfe \xc3 \xc0\xaf", "\xff\xfe \xc3 \xc0\xaf"},  // invalid, but no control
      // C0 controls: the letter escapes where C has one, else hex.
      {"forged\n2026/01/01 00:00:00 Successfully imported image forged",
       "forged\\n2026/01/01 00:00:00 Successfully imported image forged"},
      {"\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[2Jclear", "\\x1b[2Jclear"},
      {"\x1f\x20", "\\x1f "},
      // DEL, and the C1 code points in UTF-8.
      {"del\x7f", "del\\x7f"},
      {"\xc2\x80 \xc2\x9b"
       "2J \xc2\x9f",
       "\\u0080 \\u009b2J \\u009f"},
      // Bytes 0x80..0x9f outside UTF-8: C1 controls to an 8-bit terminal.
      {"\x9b"
       "2J \x80\x9f",
       "\\x9b2J \\x80\\x9f"},
      // The same bytes inside a sequence are part of a printable character.
      {"\xc3\x9b \xe2\x80\x9c", "\xc3\x9b \xe2\x80\x9c"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.want) << Quote(c.in);
}

// Quote writes its escapes the same way.
TEST(EscapeControlsTest, SameEscapesAsQuote) {
  const std::string texts[] = {"\n", "\x1b", "\x7f", "\xc2\x85", std::string(1, '\0')};
  for (const std::string& s : texts) {
    EXPECT_EQ("\"" + EscapeControls(s) + "\"", Quote(s)) << EscapeControls(s);
  }
}

}  // namespace
}  // namespace ferrobake
