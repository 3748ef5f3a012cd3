/*
 * Checks how a short image name becomes a full reference, from the first domain split to the
 * locator and object read back from the result. Table tests feed text to SplitDockerDomain and
 * ParseDockerRef and compare whole results or exact error texts. Smaller tests cover what
 * ParseNormalizedNamed keeps, the length limit, the With constructors and TagNameOnly. The last
 * test chains ParseDockerRef, String() and ParseLocator, so it fails when normalising and locator
 * parsing stop agreeing.
 */
#include "import/normalize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/status_matchers.h"

namespace ferrobake::reference {
namespace {

// Sixteen hex digits repeated four times make 64, which is both the length a sha256 digest needs
// and the form of a bare identifier. Cases drop or add digits to step off that length.
const std::string kHex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Must stay below kHex64: both are initialised at run time, in order of definition within the
// file.
const std::string kDigest = "sha256:" + kHex64;
// The normalising parser puts "invalid reference format: " before the sentinel's own text, so this
// differs from what Parse alone reports.
const char kLowercase[] = "invalid reference format: repository name must be lowercase";

// The split does not check the grammar. "busybox:latest" has a ":" but no "/", so it has no first
// element to take as a domain and the tag stays in the remainder. "library/" is added only under
// the default domain and only when the remainder has no "/", hence "myorg/app" stays as it is.
TEST(SplitDockerDomainTest, Table) {
  struct {
    std::string name;
    DomainSplit want;
  } cases[] = {
      {"busybox", {"docker.io", "library/busybox"}},
      {"busybox:latest", {"docker.io", "library/busybox:latest"}},
      {"myorg/app", {"docker.io", "myorg/app"}},
      {"docker.io/busybox", {"docker.io", "library/busybox"}},
      {"index.docker.io/busybox", {"docker.io", "library/busybox"}},
      {"index.docker.io/myorg/app", {"docker.io", "myorg/app"}},
      {"localhost/app", {"localhost", "app"}},
      {"localhost:5000/app", {"localhost:5000", "app"}},
      {"example.com/app", {"example.com", "app"}},
      {"host:1/a/b", {"host:1", "a/b"}},
      // "localhost" is matched exactly and case-sensitively.
      {"Localhost/app", {"docker.io", "Localhost/app"}},
      {"localhostx/app", {"docker.io", "localhostx/app"}},
      {"", {"docker.io", "library/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares domain and remainder together through the defaulted operator==; the trace above
    // names the input that failed.
    EXPECT_EQ(SplitDockerDomain(c.name), c.want);
  }
}

// An empty err_text marks a success case, so entries with two values expect a parse and entries
// with three expect a failure.
struct DockerRefCase {
  std::string input;
  std::string want;      // String() of the result, or
  std::string err_text;  // the exact error text
};

class ParseDockerRefTest : public ::testing::TestWithParam<DockerRefCase> {};

TEST_P(ParseDockerRefTest, Normalises) {
  const DockerRefCase& c = GetParam();
  auto got = ParseDockerRef(c.input);
  if (!c.err_text.empty()) {
    // Stops here if the parse succeeded, because error() may be read only from a failed result.
    ASSERT_FALSE(got.has_value()) << got->String();
    EXPECT_EQ(got.error().text(), c.err_text);
    return;
  }
  ASSERT_OK(got);
  EXPECT_EQ(got->String(), c.want);
  // Two bools differ only when one is true, so this rejects both a bare name and a reference that
  // kept tag and digest.
  EXPECT_NE(got->has_tag(), got->has_digest()) << "exactly one of tag and digest";
  EXPECT_FALSE(got->domain.empty());
}

// "EXAMPLE.com" is a domain because of its dot, so its capitals pass; "Localhost" is not one, so
// its capital counts against the repository. Names of 63 and 65 hex digits are ordinary, and only
// exactly 64 is refused as an identifier. The digest cut to 62 digits still meets the grammar's
// minimum of 32 and fails later, on length.
INSTANTIATE_TEST_SUITE_P(
    Names, ParseDockerRefTest,
    ::testing::Values(
        DockerRefCase{"busybox", "docker.io/library/busybox:latest"},
        DockerRefCase{"busybox:latest", "docker.io/library/busybox:latest"},
        DockerRefCase{"busybox:1.31", "docker.io/library/busybox:1.31"},
        DockerRefCase{"myorg/app", "docker.io/myorg/app:latest"},
        DockerRefCase{"docker.io/library/busybox:1", "docker.io/library/busybox:1"},
        DockerRefCase{"index.docker.io/busybox", "docker.io/library/busybox:latest"},
        DockerRefCase{"index.docker.io/myorg/app:2", "docker.io/myorg/app:2"},
        DockerRefCase{"localhost/app", "localhost/app:latest"},
        DockerRefCase{"localhost:5000/app:1.0", "localhost:5000/app:1.0"},
        DockerRefCase{"registry.example.com/team/app", "registry.example.com/team/app:latest"},
        // Capitals are allowed in a domain and in a tag, not in the repository.
        DockerRefCase{"EXAMPLE.com/app", "EXAMPLE.com/app:latest"},
        DockerRefCase{"app:V1", "docker.io/library/app:V1"},
        DockerRefCase{"busybox@" + kDigest, "docker.io/library/busybox@" + kDigest},
        DockerRefCase{"busybox:1.31@" + kDigest, "docker.io/library/busybox@" + kDigest},
        DockerRefCase{kHex64.substr(1), "docker.io/library/" + kHex64.substr(1) + ":latest"},
        DockerRefCase{kHex64 + "0", "docker.io/library/" + kHex64 + "0:latest"},
        DockerRefCase{"Busybox", "", kLowercase}, DockerRefCase{"Localhost/app", "", kLowercase},
        DockerRefCase{"example.com:5000/Team/app:v1", "", kLowercase},
        DockerRefCase{"docker.io/Foo:tag", "", kLowercase},
        // Non-ASCII capitals count as capitals; invalid UTF-8 always changes
        // when lower-cased.
        DockerRefCase{"\u00c9t\u00e9", "", kLowercase}, DockerRefCase{"bad\xff", "", kLowercase},
        DockerRefCase{"caf\u00e9", "", "invalid reference format"},
        DockerRefCase{"", "", "invalid reference format"},
        DockerRefCase{"busybox:", "", "invalid reference format"},
        DockerRefCase{"app:" + std::string(129, 't'), "", "invalid reference format"},
        DockerRefCase{
            kHex64, "",
            "invalid repository name (" + kHex64 + "), cannot specify 64-byte hexadecimal strings"},
        DockerRefCase{"busybox@sha256:" + kHex64.substr(2), "", "invalid checksum digest length"}));

TEST(ParseNormalizedNamedTest, KeepsTagAndDigestAndKinds) {
  // ParseDockerRef would drop the tag "1" here; this function keeps both parts.
  auto both = ParseNormalizedNamed("busybox:1@" + kDigest);
  ASSERT_OK(both);
  EXPECT_EQ(both->domain, "docker.io");
  EXPECT_EQ(both->path, "library/busybox");
  EXPECT_EQ(both->tag, "1");
  EXPECT_EQ(both->digest, kDigest);

  // No "latest" is added at this stage, only the domain and "library/".
  auto bare = ParseNormalizedNamed("busybox");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->String(), "docker.io/library/busybox");

  auto upper = ParseNormalizedNamed("Busybox");
  ASSERT_FALSE(upper.has_value());
  // The sentinel must still be found by Is although the message has a prefix.
  EXPECT_TRUE(upper.error().Is(ErrNameContainsUppercase));

  auto id = ParseNormalizedNamed(kHex64);
  ASSERT_FALSE(id.has_value());
  // The refusal of a bare identifier is an error of its own, so callers cannot catch it as a
  // format error.
  EXPECT_FALSE(id.error().Is(ErrReferenceInvalidFormat));
}

// The name limit is measured after normalisation, domain and "/" included.
TEST(ParseNormalizedNamedTest, NameLengthAfterNormalisation) {
  // This prefix has 18 bytes, so 237 letters give a name of exactly 255 and pass, while 238 give
  // 256 and fail. The ":tag" does not count.
  const std::string prefix = "docker.io/library/";
  struct {
    size_t repo;
    bool ok;
  } cases[] = {{255 - prefix.size(), true}, {256 - prefix.size(), false}};
  for (const auto& c : cases) {
    const std::string input = std::string(c.repo, 'b') + ":tag";
    SCOPED_TRACE(c.repo);
    auto got = ParseNormalizedNamed(input);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->Name().size(), 255u);
    } else {
      EXPECT_TRUE(got.error().Is(ErrNameTooLong));
      EXPECT_EQ(got.error().text(), "repository name must not be more than 255 characters");
    }
  }
}

TEST(WithTest, ConstructorsCheckTheirPart) {
  auto name = WithName("example.com/team/app");
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(name->domain, "example.com");
  EXPECT_EQ(name->path, "team/app");

  struct {
    std::string name;
    std::string err_text;
  } bad_names[] = {
      {"app:1", "invalid reference format"},
      {"", "invalid reference format"},
      {"App", "invalid reference format"},
      {std::string(256, 'a'), "repository name must not be more than 255 characters"},
  };
  // WithName takes a name and nothing more, so "app:1" fails. "App" gives the plain format error
  // here, not the lowercase one.
  for (const auto& c : bad_names) {
    auto got = WithName(c.name);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().text(), c.err_text);
  }

  auto tagged = WithTag(*name, "v2");
  ASSERT_TRUE(tagged.has_value());
  EXPECT_EQ(tagged->String(), "example.com/team/app:v2");
  auto both = WithDigest(*tagged, kDigest);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->String(), "example.com/team/app:v2@" + kDigest);
  // Replacing the tag must leave the digest alone: "v2" becomes "v3" and the part after "@" is
  // unchanged.
  auto retagged = WithTag(*both, "v3");
  ASSERT_TRUE(retagged.has_value());
  EXPECT_EQ(retagged->String(), "example.com/team/app:v3@" + kDigest);

  // A tag is one word character and up to 127 more, so 129 characters are one too many.
  for (const std::string& tag : std::vector<std::string>{"", ".v1", "a/b", std::string(129, 'x')}) {
    auto got = WithTag(*name, tag);
    ASSERT_FALSE(got.has_value()) << tag;
    EXPECT_TRUE(got.error().Is(ErrTagInvalidFormat));
    EXPECT_EQ(got.error().text(), "invalid tag format");
  }
  // "sha256:abc" has fewer than 32 hex digits, and an algorithm name may not begin with a digit,
  // which rules out "1sha".
  for (const std::string& digest :
       std::vector<std::string>{"", "sha256", "sha256:abc", "1sha:" + kHex64}) {
    auto got = WithDigest(*name, digest);
    ASSERT_FALSE(got.has_value()) << digest;
    EXPECT_TRUE(got.error().Is(ErrDigestInvalidFormat));
    EXPECT_EQ(got.error().text(), "invalid digest format");
  }
}

TEST(TagNameOnlyTest, AddsLatestOnlyToBareNames) {
  const Reference bare{"docker.io", "library/busybox", "", ""};
  const Reference tagged{"docker.io", "library/busybox", "1", ""};
  const Reference digested{"docker.io", "library/busybox", "", kDigest};
  EXPECT_EQ(TagNameOnly(bare).String(), "docker.io/library/busybox:latest");
  EXPECT_EQ(TagNameOnly(tagged), tagged);
  EXPECT_EQ(TagNameOnly(digested), digested);
}

// What the archive reader does with every name an archive lists.
TEST(NormalizeAndLocatorTest, ObjectOfNormalisedNames) {
  struct {
    std::string name;
    std::string object;
  } cases[] = {
      {"busybox:latest", "latest"},
      {"busybox", "latest"},
      {"localhost:5000/app:1.0", "1.0"},
      {"busybox:1@" + kDigest, "@" + kDigest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ref = ParseDockerRef(c.name);
    ASSERT_TRUE(ref.has_value());
    auto spec = ParseLocator(ref->String());
    ASSERT_OK(spec);
    EXPECT_EQ(spec->object, c.object);
    // The port in "localhost:5000" belongs to the host, so its colon is not taken for the start of
    // a tag.
    EXPECT_EQ(spec->locator, ref->Name());
  }
}

}  // namespace
}  // namespace ferrobake::reference
