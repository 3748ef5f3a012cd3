/*
 * Checks the reference grammar, digest validation, the anchored matchers and the locator split,
 * without any normalisation. Parse first matches the whole text, then checks the name's length,
 * then validates the digest, and the cases are chosen to stop at each of these stages. Errors are
 * compared by sentinel, by exact text or by both. One test times Parse on inputs of about 100 KiB,
 * and the locator table follows text through URL reading, percent-decoding and path cleaning.
 */
#include "import/reference.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "testing/status_matchers.h"

namespace ferrobake::reference {
namespace {

// Has 64 lower-case hex digits, so it serves as a sha256 value, as a valid repository name and, in
// pieces, as digests of other lengths.
const std::string kHex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A null err selects the success branch, so entries that give only input and want expect a parse.
// Failure entries pass {} for want.
struct ParseCase {
  std::string input;
  // Expected parts when the parse succeeds.
  Reference want;
  // Expected error when it fails (then want is ignored).
  const Error* err = nullptr;
  std::string err_text;
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, SplitsOrRefuses) {
  const ParseCase& c = GetParam();
  auto got = Parse(c.input);
  if (c.err != nullptr) {
    ASSERT_FALSE(got.has_value()) << "parsed as " << got->String();
    // Kind and wording are checked apart: callers test the sentinel, while users see the text.
    EXPECT_TRUE(got.error().Is(*c.err)) << got.error().text();
    EXPECT_EQ(got.error().text(), c.err_text);
    return;
  }
  ASSERT_OK(got);
  EXPECT_EQ(got->domain, c.want.domain);
  EXPECT_EQ(got->path, c.want.path);
  EXPECT_EQ(got->tag, c.want.tag);
  EXPECT_EQ(got->digest, c.want.digest);
  // The text form gives back exactly what was parsed.
  EXPECT_EQ(got->String(), c.input);
}

// Parse returns its sentinels without a prefix, so these are the bare texts.
const char kInvalid[] = "invalid reference format";
const char kUpper[] = "repository name must be lowercase";

// A domain needs a "/" after it, so "localhost:5000" can only be a name with a tag. The digest
// cases pass the grammar, which takes 32 or more hex digits of either case, and then fail
// validation: 63 digits on length, 64 capital "A" on format, and 32 digits of md5 as unsupported.
// "Sha256" is not a known algorithm and does not fit the lower-case pattern for unknown ones, so
// it is malformed, not unsupported.
INSTANTIATE_TEST_SUITE_P(
    Grammar, ParseTest,
    ::testing::Values(
        ParseCase{"busybox", {"", "busybox", "", ""}},
        ParseCase{"busybox:1.31", {"", "busybox", "1.31", ""}},
        ParseCase{"docker.io/library/busybox:latest",
                  {"docker.io", "library/busybox", "latest", ""}},
        // A first part that is a valid domain is taken as the domain even
        // without dot or colon; normalisation decides otherwise later.
        ParseCase{"myorg/app", {"myorg", "app", "", ""}},
        ParseCase{"localhost:5000/app:1.0", {"localhost:5000", "app", "1.0", ""}},
        // Without a "/", "host:port" is a name and a tag.
        ParseCase{"localhost:5000", {"", "localhost", "5000", ""}},
        ParseCase{"Registry.Example.COM/a/b/c", {"Registry.Example.COM", "a/b/c", "", ""}},
        ParseCase{"a-b.example:443/x", {"a-b.example:443", "x", "", ""}},
        ParseCase{"app:V1", {"", "app", "V1", ""}},
        ParseCase{"app:_x.y-Z", {"", "app", "_x.y-Z", ""}},
        ParseCase{"a.b_c__d---e", {"", "a.b_c__d---e", "", ""}},
        ParseCase{"busybox@sha256:" + kHex64, {"", "busybox", "", "sha256:" + kHex64}},
        ParseCase{"busybox:1@sha256:" + kHex64, {"", "busybox", "1", "sha256:" + kHex64}},
        ParseCase{kHex64, {"", kHex64, "", ""}},
        ParseCase{"", {}, &ErrNameEmpty, "repository name must have at least one component"},
        ParseCase{"Busybox", {}, &ErrNameContainsUppercase, kUpper},
        ParseCase{"example.com/Team/app", {}, &ErrNameContainsUppercase, kUpper},
        // U+212A KELVIN SIGN lowers to an ASCII "k".
        ParseCase{"\u212Aube", {}, &ErrNameContainsUppercase, kUpper},
        ParseCase{"caf\u00e9", {}, &ErrReferenceInvalidFormat, kInvalid},
        ParseCase{"busybox:", {}, &ErrReferenceInvalidFormat, kInvalid},
        ParseCase{":latest", {}, &ErrReferenceInvalidFormat, kInvalid},
        ParseCase{"a//b", {}, &ErrReferenceInvalidFormat, kInvalid},
        ParseCase{"a/", {}, &ErrReferenceInvalidFormat, kInvalid},
        ParseCase{"a___b", {}, &ErrReferenceInvalidFormat, kInvalid},
        ParseCase{"-a", {}, &ErrReferenceInvalidFormat, kInvalid},
        ParseCase{"a-", {}, &ErrReferenceInvalidFormat, kInvalid},
        ParseCase{"-host.com/a", {}, &ErrReferenceInvalidFormat, kInvalid},
        ParseCase{"example.com:port/a", {}, &ErrReferenceInvalidFormat, kInvalid},
        ParseCase{"app:-x", {}, &ErrReferenceInvalidFormat, kInvalid},
        ParseCase{"busybox@sha256", {}, &ErrReferenceInvalidFormat, kInvalid},
        ParseCase{"busybox@sha256:abc", {}, &ErrReferenceInvalidFormat, kInvalid},
        ParseCase{"a b", {}, &ErrReferenceInvalidFormat, kInvalid},
        // The digest grammar admits what digest validation then refuses.
        ParseCase{"busybox@sha256:" + kHex64.substr(1),
                  {},
                  &ErrDigestChecksumLength,
                  "invalid checksum digest length"},
        ParseCase{"busybox@sha256:" + std::string(64, 'A'),
                  {},
                  &ErrDigestChecksumFormat,
                  "invalid checksum digest format"},
        ParseCase{"busybox@md5:" + kHex64.substr(0, 32),
                  {},
                  &ErrDigestUnsupported,
                  "unsupported digest algorithm"},
        ParseCase{"busybox@Sha256:" + kHex64,
                  {},
                  &ErrDigestChecksumFormat,
                  "invalid checksum digest format"}));

// Lengths at the limits: the name (domain and path) may have 255 bytes, a tag
// 128 characters.
TEST(ParseLimitsTest, NameAndTagLengths) {
  // Twelve bytes with its "/", so 243 letters reach the limit of 255 and 244 pass it. A name that
  // is too long still fits the grammar and gets its own error. The tag limit is part of the
  // grammar, so 129 characters give only the general format error.
  const std::string domain = "example.com/";
  struct {
    std::string input;
    bool ok;
    std::string err_text;
  } cases[] = {
      {domain + std::string(255 - domain.size(), 'a'), true, ""},
      {domain + std::string(256 - domain.size(), 'a'), false,
       "repository name must not be more than 255 characters"},
      {std::string(255, 'a') + ":tag", true, ""},
      {std::string(256, 'a') + ":tag", false,
       "repository name must not be more than 255 characters"},
      {"app:" + std::string(128, 't'), true, ""},
      {"app:" + std::string(129, 't'), false, "invalid reference format"},
  };
  for (const auto& c : cases) {
    // Traces the size, since the inputs differ mainly in length and would fill the output.
    SCOPED_TRACE(c.input.size());
    auto got = Parse(c.input);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? got->String() : got.error().text());
    if (!c.ok) {
      EXPECT_EQ(got.error().text(), c.err_text);
    }
  }
  // The table compares only texts; this checks that the sentinel can be found too.
  auto too_long = Parse(domain + std::string(300, 'a'));
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().Is(ErrNameTooLong));
}

// For known algorithms length is checked before the digits, so the entries ending in "g" and "F"
// keep 64 characters to reach the digit check. sha384 needs 96 digits, made here from 64 and 32.
// For other algorithms the whole digest must fit a general pattern: "md5" does and is unsupported,
// while "MD5" and a "/" in the value do not and are malformed.
TEST(ValidateDigestTest, Table) {
  struct {
    std::string digest;
    const Error* err;  // nullptr: valid
  } cases[] = {
      {"sha256:" + kHex64, nullptr},
      {"sha384:" + kHex64 + kHex64.substr(0, 32), nullptr},
      {"sha512:" + kHex64 + kHex64, nullptr},
      {"sha512:" + kHex64, &ErrDigestChecksumLength},
      {"sha256:" + kHex64 + "0", &ErrDigestChecksumLength},
      {"sha256:" + kHex64.substr(0, 63) + "g", &ErrDigestChecksumFormat},
      {"sha256:" + kHex64.substr(0, 63) + "F", &ErrDigestChecksumFormat},
      {"", &ErrDigestChecksumFormat},
      {":" + kHex64, &ErrDigestChecksumFormat},
      {"sha256:", &ErrDigestChecksumFormat},
      {"sha256" + kHex64, &ErrDigestChecksumFormat},
      {"md5:d41d8cd98f00b204e9800998ecf8427e", &ErrDigestUnsupported},
      {"multihash+base58:QmRZxt2b1FVZPNqd8hsiykDL3TdBDeTSPX9Kv46HmX4Gx8", &ErrDigestUnsupported},
      {"MD5:d41d8cd98f00b204e9800998ecf8427e", &ErrDigestChecksumFormat},
      {"md5:d41d/8cd", &ErrDigestChecksumFormat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digest);
    auto got = ValidateDigest(c.digest);
    if (c.err == nullptr) {
      EXPECT_OK(got);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(*c.err)) << got.error().text();
    }
  }
}

TEST(MatchTest, AnchoredPieces) {
  auto name = MatchName("localhost:5000/a/b");
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(name->domain, "localhost:5000");
  EXPECT_EQ(name->path, "a/b");
  name = MatchName("busybox");
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(name->domain, "");
  EXPECT_EQ(name->path, "busybox");
  // The pattern is anchored at both ends, so a tag after a valid name makes the whole match fail.
  EXPECT_FALSE(MatchName("busybox:latest"));
  EXPECT_FALSE(MatchName(""));

  EXPECT_TRUE(MatchTag("V1.0-rc_1"));
  EXPECT_FALSE(MatchTag(".x"));
  EXPECT_FALSE(MatchTag(""));
  EXPECT_FALSE(MatchTag("a/b"));

  // Fitting the grammar is weaker than being valid: ValidateDigest would refuse this one, as
  // sha256 needs 64 lower-case digits.
  EXPECT_TRUE(MatchDigest("sha256:" + std::string(32, 'F')));
  EXPECT_FALSE(MatchDigest("sha256:" + std::string(31, 'f')));

  // One digit fewer, one more, or capitals, and the text is no longer an identifier.
  EXPECT_TRUE(MatchIdentifier(kHex64));
  EXPECT_FALSE(MatchIdentifier(kHex64.substr(1)));
  EXPECT_FALSE(MatchIdentifier(kHex64 + "a"));
  EXPECT_FALSE(MatchIdentifier(std::string(64, 'A')));
}

// Matching must stay linear on long hostile input: no backtracking blow-up
// on the nested repetitions of the path grammar.
TEST(ParseHostileTest, HundredKilobytesAnsweredQuickly) {
  struct {
    const char* what;
    std::string input;
    const Error* err;
  } cases[] = {
      // Almost a name, refused at its last character.
      {"separators, trailing hyphen",
       [] {
         // Builds 51,200 pairs, 102,400 bytes. A hyphen needs a letter or digit after it, so the
         // final one spoils the match.
         std::string s;
         while (s.size() < 100 * 1024) s += "a-";
         return s;
       }(),
       &ErrReferenceInvalidFormat},
      {"mixed separators and a capital at the end",
       [] {
         // The "!" fits nowhere in the grammar, so the lower-cased retry fails as well and the
         // error is not the one for capitals.
         std::string s;
         while (s.size() < 100 * 1024) s += "a._a__a--";
         return s + "aA!";
       }(),
       &ErrReferenceInvalidFormat},
      // A well-formed name that is far too long.
      {"many path components",
       [] {
         // Ends at 102,403 bytes. The text matches the grammar in full, so this case reaches the
         // length check that follows matching.
         std::string s = "example.com";
         while (s.size() < 100 * 1024) s += "/a.b";
         return s;
       }(),
       &ErrNameTooLong},
      {"long tag-like tail", "a:" + std::string(100 * 1024, 'b'), &ErrReferenceInvalidFormat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The steady clock never jumps back. The grammar is compiled on first use, so when this test
    // runs alone the first case also pays for that.
    const auto start = std::chrono::steady_clock::now();
    auto got = Parse(c.input);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
    std::printf("Parse of %zu bytes (%s): %.2f ms\n", c.input.size(), c.what, ms);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(*c.err)) << got.error().text();
    // Covers all of Parse: text the grammar refuses is lower-cased and matched a second time, so
    // those inputs cost two passes.
    EXPECT_LT(ms, 1000.0);
  }
}

struct LocatorCase {
  std::string input;
  LocatorSpec want;
  std::string err_text;  // non-empty: expected failure
};

class ParseLocatorTest : public ::testing::TestWithParam<LocatorCase> {};

// Compares only error texts, since failures of the URL reader are worded for each input and have
// no sentinel to test.
TEST_P(ParseLocatorTest, SplitsObject) {
  const LocatorCase& c = GetParam();
  auto got = ParseLocator(c.input);
  if (!c.err_text.empty()) {
    ASSERT_FALSE(got.has_value()) << got->locator << " " << got->object;
    EXPECT_EQ(got.error().text(), c.err_text);
    return;
  }
  ASSERT_OK(got);
  EXPECT_EQ(got->locator, c.want.locator);
  EXPECT_EQ(got->object, c.want.object);
}

// The path is cut at its first ":" or "@"; a ":" is dropped but an "@" stays in the object, so
// ":1@sha256:..." gives "1@sha256:...". Decoding comes before the cut, so "a%3ab" becomes "a:b"
// and yields the object "b". Cleaning comes last: "//a/./b/../c" loses its empty and "." elements,
// and ".." removes "b", leaving "a/c". Query, fragment and user name do not reach the result.
INSTANTIATE_TEST_SUITE_P(
    Locator, ParseLocatorTest,
    ::testing::Values(
        LocatorCase{"docker.io/library/busybox:latest", {"docker.io/library/busybox", "latest"}},
        LocatorCase{"docker.io/library/busybox@sha256:" + kHex64,
                    {"docker.io/library/busybox", "@sha256:" + kHex64}},
        LocatorCase{"docker.io/library/busybox", {"docker.io/library/busybox", ""}},
        LocatorCase{"docker.io/library/busybox:1@sha256:" + kHex64,
                    {"docker.io/library/busybox", "1@sha256:" + kHex64}},
        LocatorCase{"localhost:5000/app:1.0", {"localhost:5000/app", "1.0"}},
        LocatorCase{"example.com", {"example.com", ""}},
        LocatorCase{"example.com//a/./b/../c:t", {"example.com/a/c", "t"}},
        LocatorCase{"example.com/a%3ab", {"example.com/a", "b"}},
        LocatorCase{"example.com/a:b?x=1#frag", {"example.com/a", "b"}},
        LocatorCase{"user@example.com/a", {"example.com/a", ""}},
        LocatorCase{"/app:1", {}, "hostname required"}, LocatorCase{"", {}, "hostname required"},
        LocatorCase{"bad host/app",
                    {},
                    "parse \"dummy://bad host/app\": invalid character \" \" in host name"},
        LocatorCase{
            "host:abc/app", {}, "parse \"dummy://host:abc/app\": invalid port \":abc\" after host"},
        LocatorCase{"host/a%zzb", {}, "parse \"dummy://host/a%zzb\": invalid URL escape \"%zz\""},
        LocatorCase{"host/a%2", {}, "parse \"dummy://host/a%2\": invalid URL escape \"%2\""},
        LocatorCase{"host/a\nb",
                    {},
                    "parse \"dummy://host/a\\nb\": net/url: invalid control character in URL"}));

}  // namespace
}  // namespace ferrobake::reference
