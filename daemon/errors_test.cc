// Error values: text of a chain, kinds through any number of wrappings,
// sentinels by identity, and the %q quoting used in messages.

#include "daemon/errors.h"

#include <gtest/gtest.h>

#include "daemon/utf8.h"

namespace ferrobake {
namespace {

TEST(ErrorTest, WrappedTextAndKindThroughChain) {
  const Error kind_only = Error::OfKind(ErrNotFound, "blob sha256:x");
  const Error wrapped = Error::Wrap(Error::Wrap(kind_only, "read"), "unpack");
  EXPECT_EQ(kind_only.text(), "blob sha256:x");
  EXPECT_EQ(wrapped.text(), "unpack: read: blob sha256:x");
  EXPECT_TRUE(wrapped.Is(ErrNotFound));
  EXPECT_TRUE(wrapped.Is(kind_only));
  EXPECT_FALSE(wrapped.Is(ErrAlreadyExists));
  EXPECT_EQ(wrapped.message(), "unpack");
  ASSERT_TRUE(wrapped.cause().has_value());
  EXPECT_EQ(wrapped.cause()->text(), "read: blob sha256:x");
  EXPECT_FALSE(kind_only.cause().has_value());

  // A kind itself wrapped shows its text at the end of the chain.
  auto failed = Fail(ErrAlreadyExists, "content x");
  EXPECT_EQ(failed.error().text(), "content x: already exists");
  EXPECT_TRUE(failed.error().Is(ErrAlreadyExists));

  // Sentinels compare by identity, not text.
  const Error same_text("not found");
  EXPECT_FALSE(same_text.Is(ErrNotFound));
  EXPECT_FALSE(ErrNotFound.Is(same_text));
  const Error sentinel = Error::Sentinel("stop");
  EXPECT_TRUE(Error::Wrap(sentinel, "walk").Is(sentinel));
  // A kind whose own identity is of another kind passes both on.
  const Error sub = Error::OfKind(ErrUnavailable, "locked");
  EXPECT_TRUE(Error::OfKind(sub, "ref r").Is(ErrUnavailable));
}

TEST(ErrorTest, Macros) {
  auto inner = [](bool fail) -> Result<int> {
    if (fail) return Fail(ErrInvalidArgument, "bad");
    return 7;
  };
  auto outer = [&](bool fail) -> Result<int> {
    FB_ASSIGN_OR_RETURN(int v, inner(fail));
    FB_RETURN_IF_ERROR(Status(Ok()));
    return v + 1;
  };
  EXPECT_EQ(outer(false).value(), 8);
  ASSERT_FALSE(outer(true).has_value());
  EXPECT_EQ(outer(true).error().text(), "bad: invalid argument");
}

TEST(QuoteTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "\"\""},
      {"/run/containerd/containerd.sock", "\"/run/containerd/containerd.sock\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl\r\a\b\f\v", "\"tab\\there\\nnl\\r\\a\\b\\f\\v\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x1b[0m\x7f", "\"\\x1b[0m\\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\xb3",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\xb3\""},
      // Invalid UTF-8: each byte escaped.
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"\xc3", "\"\\xc3\""},                             // cut short
      {"\xc0\xaf", "\"\\xc0\\xaf\""},                    // overlong
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},           // surrogate
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},  // beyond U+10FFFF
      // Valid but not printable.
      {"\xc2\x85", "\"\\u0085\""},      // C1 control
      {"\xc2\xa0", "\"\\u00a0\""},      // no-break space
      {"\xe2\x80\x8b", "\"\\u200b\""},  // zero width space
      {"\xef\xbb\xbf", "\"\\ufeff\""},
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},  // private use plane
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

// Every code point outside Unicode's letters, marks, numbers, punctuation and
// symbols (and the ASCII space) is escaped, whatever its category: controls,
// format characters, separators, private use and unassigned ones, at the
// edges of the table's ranges and inside the ranges the database gives as a
// first and a last entry.
TEST(QuoteTest, EscapesEveryNonPrintableCodePoint) {
  struct Case {
    uint32_t rune;
    const char* want;  // between the quotes; nullptr: the character as it is
  } cases[] = {
      {0x0020, nullptr},          // the ASCII space
      {0x0377, nullptr},          // Ll, last before a gap
      {0x0378, "\\u0378"},        // unassigned
      {0x037A, nullptr},          // Lm, first after the gap
      {0x00A0, "\\u00a0"},        // Zs other than the ASCII space
      {0x00A1, nullptr},          // Po
      {0x00AD, "\\u00ad"},        // Cf
      {0x0300, nullptr},          // Mn
      {0x0600, "\\u0600"},        // Cf
      {0x2028, "\\u2028"},        // Zl
      {0x2029, "\\u2029"},        // Zp
      {0x4E00, nullptr},          // first of a First/Last range
      {0x7000, nullptr},          // inside it
      {0x9FFF, nullptr},          // its last
      {0xD7A3, nullptr},          // last Hangul syllable
      {0xD7A4, "\\ud7a4"},        // unassigned after it
      {0xE000, "\\ue000"},        // Co
      {0xFFFD, nullptr},          // So
      {0xFFFE, "\\ufffe"},        // non-character
      {0x1F600, nullptr},         // So, astral
      {0x323AF, nullptr},         // last of an astral First/Last range
      {0x323B0, "\\U000323b0"},   // unassigned after it
      {0xE0001, "\\U000e0001"},   // Cf, astral
      {0xE0100, nullptr},         // Mn, astral
      {0x10FFFD, "\\U0010fffd"},  // last private use
      {0x10FFFF, "\\U0010ffff"},
  };
  for (const Case& c : cases) {
    std::string raw;
    AppendRune(raw, c.rune);
    const std::string want = "\"" + (c.want != nullptr ? std::string(c.want) : raw) + "\"";
    EXPECT_EQ(Quote(raw), want) << std::hex << c.rune;
  }
}

}  // namespace
}  // namespace ferrobake
