#include "daemon/lower_case.h"

#include <gtest/gtest.h>

#include <string>

namespace ferrobake {
namespace {

TEST(LowerCaseTest, Table) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"Busybox:V1", "busybox:v1"},
      {"already-lower_09", "already-lower_09"},
      {"\u00c9T\u00c9", "\u00e9t\u00e9"},  // Latin-1 capitals
      {"\u212A", "k"},                     // Kelvin sign lowers to ASCII
      {"\u0130", "i"},                     // dotted capital I
      {"\u0394\u03b4", "\u03b4\u03b4"},    // Greek
      {"\U0001D400", "\U0001D400"},        // no lower-case form: unchanged
      {"a\xff"
       "b",
       "a\uFFFDb"},                            // invalid byte
      {"\xc3", "\uFFFD"},                      // truncated sequence
      {"\xc0\xaf", "\uFFFD\uFFFD"},            // overlong form
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\uFFFD", "\uFFFD"},                    // a real U+FFFD stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(LowerCase(c.in), c.want);
  }
}

}  // namespace
}  // namespace ferrobake
