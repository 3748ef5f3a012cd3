// The one UTF-8 decoder and encoder: what counts as a valid sequence (the
// edges of each length, overlong forms, surrogates, values past U+10FFFF,
// sequences cut short) and that encoding gives back what decoding read.

#include "daemon/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace ferrobake {
namespace {

TEST(Utf8Test, DecodeRuneTable) {
  struct Case {
    std::string bytes;
    size_t want_len;  // 0: invalid at the first byte
    uint32_t want_rune;
  } cases[] = {
      {std::string("\0", 1), 1, 0},
      {"\x7f", 1, 0x7f},
      {"\xc2\x80", 2, 0x80},
      {"\xdf\xbf", 2, 0x7ff},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xed\x9f\xbf", 3, 0xd7ff},
      {"\xee\x80\x80", 3, 0xe000},
      {"\xef\xbf\xbf", 3, 0xffff},
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf4\x8f\xbf\xbf", 4, 0x10ffff},
      {"\x80", 0, 0},              // continuation byte first
      {"\xc0\x80", 0, 0},          // overlong NUL
      {"\xc1\xbf", 0, 0},          // overlong
      {"\xe0\x9f\xbf", 0, 0},      // overlong three-byte
      {"\xf0\x8f\xbf\xbf", 0, 0},  // overlong four-byte
      {"\xed\xa0\x80", 0, 0},      // first surrogate
      {"\xed\xbf\xbf", 0, 0},      // last surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},
      {"\xf8\x88\x80\x80\x80", 0, 0},
      {"\xff", 0, 0},
      {"\xc3", 0, 0},  // cut short
      {"\xe2\x82", 0, 0},
      {"\xf0\x9f\x90", 0, 0},
      {"\xc3\x28", 0, 0},  // second byte not a continuation
      {"\xe2\x28\xa1", 0, 0},
      {"\xf0\x90\x28\xbc", 0, 0},
  };
  for (const Case& c : cases) {
    uint32_t rune = 0xdeadbeef;
    const size_t len = DecodeRune(c.bytes, 0, &rune);
    EXPECT_EQ(len, c.want_len) << testing::PrintToString(c.bytes);
    if (len == 0) continue;
    EXPECT_EQ(rune, c.want_rune) << testing::PrintToString(c.bytes);
    std::string encoded;
    AppendRune(encoded, rune);
    EXPECT_EQ(encoded, c.bytes.substr(0, len));
  }
}

TEST(Utf8Test, DecodesInsideAText) {
  const std::string s = "a\xc3\xa9\xff\xe2\x82\xac";
  uint32_t rune = 0;
  EXPECT_EQ(DecodeRune(s, 1, &rune), 2u);
  EXPECT_EQ(rune, 0xe9u);
  EXPECT_EQ(DecodeRune(s, 3, &rune), 0u);
  EXPECT_EQ(DecodeRune(s, 4, &rune), 3u);
  EXPECT_EQ(rune, 0x20acu);
  // A sequence that runs past the end of the view is cut short.
  EXPECT_EQ(DecodeRune(std::string_view(s).substr(0, 6), 4, &rune), 0u);
}

TEST(Utf8Test, ValidUtf8Table) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},         {"plain", true},         {"caf\xc3\xa9 \xf0\x9f\x90\xb3", true},
      {"caf\xc3", false}, {"\xed\xa0\x80", false}, {"ok\xffok", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace ferrobake
