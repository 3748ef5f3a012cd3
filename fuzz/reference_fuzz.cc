// Fuzz harness for image reference parsing and normalisation.
//
// Properties: a parsed reference prints back as the text it came from and
// parses again to itself; every failure is one of the documented sentinels;
// normalisation always yields a registry first, is idempotent, and the Docker form
// carries exactly one of tag and digest; a digest that validates also fits
// the digest grammar; the anchored matchers agree with the constructors.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "import/normalize.h"
#include "import/reference.h"

namespace ref = ferrobake::reference;
using ferrobake::Error;
using ferrobake::fuzzing::AsText;
using ferrobake::fuzzing::Outcome;

namespace {

bool IsParseSentinel(const Error& e) {
  for (const Error* s :
       {&ref::ErrReferenceInvalidFormat, &ref::ErrTagInvalidFormat, &ref::ErrDigestInvalidFormat,
        &ref::ErrNameContainsUppercase, &ref::ErrNameEmpty, &ref::ErrNameTooLong,
        &ref::ErrDigestChecksumFormat, &ref::ErrDigestChecksumLength, &ref::ErrDigestUnsupported}) {
    if (e.Is(*s)) return true;
  }
  return false;
}

bool IsLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void CheckParse(std::string_view text) {
  auto parsed = ref::Parse(text);
  if (!parsed) {
    FUZZ_CHECK(IsParseSentinel(parsed.error()), parsed.error().text());
    return;
  }
  const ref::Reference& r = *parsed;
  FUZZ_CHECK(!r.path.empty(), std::string(text));
  FUZZ_CHECK(r.String() == text, r.String() + " != " + std::string(text));
  FUZZ_CHECK(r.Name().size() <= ref::kNameTotalLengthMax, r.Name());
  auto again = ref::Parse(r.String());
  FUZZ_CHECK(again && *again == r, Outcome(again));
  if (r.has_digest()) {
    FUZZ_CHECK(ref::ValidateDigest(r.digest).has_value(), r.digest);
    FUZZ_CHECK(ref::MatchDigest(r.digest), r.digest);
  }
  if (r.has_tag()) FUZZ_CHECK(ref::MatchTag(r.tag), r.tag);
  auto name = ref::MatchName(r.Name());
  FUZZ_CHECK(name && name->domain == r.domain && name->path == r.path, r.Name());
}

void CheckNormalized(std::string_view text) {
  auto named = ref::ParseNormalizedNamed(text);
  if (named) {
    // The full form's first element is a registry: it holds a "." or a ":"
    // or is "localhost".  (When that element is no valid domain, as
    // "a.b_c", the grammar keeps it in the path, but the name reads the same.)
    const std::string full = named->Name();
    const std::string first = full.substr(0, full.find('/'));
    FUZZ_CHECK(full.find('/') != std::string::npos &&
                   (first.find_first_of(".:") != std::string::npos || first == "localhost"),
               full);
    auto again = ref::ParseNormalizedNamed(named->String());
    FUZZ_CHECK(again && *again == *named, named->String() + ": " + Outcome(again));
  }
  auto docker = ref::ParseDockerRef(text);
  FUZZ_CHECK(docker.has_value() == named.has_value(),
             "ParseDockerRef " + Outcome(docker) + ", ParseNormalizedNamed " + Outcome(named));
  if (!docker) return;
  FUZZ_CHECK(docker->has_tag() != docker->has_digest(), docker->String());
  FUZZ_CHECK(docker->Name() == named->Name(), docker->Name() + " != " + named->Name());
  auto again = ref::ParseDockerRef(docker->String());
  FUZZ_CHECK(again && *again == *docker, docker->String() + ": " + Outcome(again));
  // The locator split of a full reference gives back its name and its object.
  auto spec = ref::ParseLocator(docker->String());
  if (spec) {
    const std::string object = docker->has_tag() ? docker->tag : "@" + docker->digest;
    FUZZ_CHECK(spec->object == object, spec->object + " != " + object);
  }
}

void CheckPieces(std::string_view text) {
  FUZZ_CHECK(ref::MatchIdentifier(text) == IsLowerHex64(text), std::string(text));
  if (ref::ValidateDigest(text)) FUZZ_CHECK(ref::MatchDigest(text), std::string(text));

  ref::DomainSplit split = ref::SplitDockerDomain(text);
  FUZZ_CHECK(!split.domain.empty(), std::string(text));
  FUZZ_CHECK(split.domain != ref::kLegacyDefaultDomain, split.domain);

  const ref::Reference base{"docker.io", "library/x", "", ""};
  auto tagged = ref::WithTag(base, text);
  FUZZ_CHECK(tagged.has_value() == ref::MatchTag(text), Outcome(tagged));
  if (tagged) FUZZ_CHECK(ref::Parse(tagged->String()).has_value(), tagged->String());
  auto digested = ref::WithDigest(base, text);
  FUZZ_CHECK(digested.has_value() == ref::MatchDigest(text), Outcome(digested));
  auto named = ref::WithName(text);
  if (named) {
    FUZZ_CHECK(named->Name() == text, named->Name());
    FUZZ_CHECK(ref::MatchName(text).has_value(), std::string(text));
  } else {
    FUZZ_CHECK(
        named.error().Is(ref::ErrNameTooLong) || named.error().Is(ref::ErrReferenceInvalidFormat),
        named.error().text());
  }

  auto spec = ref::ParseLocator(text);
  if (!spec) {
    const Error& e = spec.error();
    FUZZ_CHECK(e.Is(ref::ErrLocatorInvalid) || e.Is(ref::ErrLocatorHostnameRequired) ||
                   e.text().starts_with("parse \"dummy://"),
               e.text());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = AsText(data, size);
  CheckParse(text);
  CheckNormalized(text);
  CheckPieces(text);
  return 0;
}
