/*
 * Expands the short image names people type into full references and builds references from
 * checked parts. ParseDockerRef goes through ParseNormalizedNamed, which uses SplitDockerDomain to
 * fill in a missing domain before the strict Parse. The With functions check only the part they
 * are given and return a changed copy.
 */
#include "import/normalize.h"

#include "daemon/lower_case.h"

namespace ferrobake::reference {

DomainSplit SplitDockerDomain(std::string_view name) {
  DomainSplit split;
  const size_t slash = name.find('/');
  const std::string_view first = name.substr(0, slash);
  // The first component is a domain only if it has a dot or colon or is "localhost":
  // "localhost/app" splits there, while "team/app" stays whole under kDefaultDomain.
  if (slash != std::string_view::npos &&
      (first.find_first_of(".:") != std::string_view::npos || first == "localhost")) {
    split.domain = std::string(first);
    split.remainder = std::string(name.substr(slash + 1));
  } else {
    split.domain = kDefaultDomain;
    split.remainder = std::string(name);
  }
  // The legacy domain is replaced first, so that a single-component name under it also gets the
  // official prefix below.
  if (split.domain == kLegacyDefaultDomain) split.domain = kDefaultDomain;
  if (split.domain == kDefaultDomain && split.remainder.find('/') == std::string::npos) {
    split.remainder = std::string(kOfficialRepoPrefix) + "/" + split.remainder;
  }
  return split;
}

Result<Reference> ParseNormalizedNamed(std::string_view text) {
  if (MatchIdentifier(text)) {
    return Fail(Error("invalid repository name (" + std::string(text) +
                      "), cannot specify 64-byte hexadecimal strings"));
  }
  const DomainSplit split = SplitDockerDomain(text);
  // Only the part before the first colon must be lower-case: "app:RC1" passes, "App:1" fails.
  const std::string remote = split.remainder.substr(0, split.remainder.find(':'));
  if (LowerCase(remote) != remote) {
    return Fail(ErrNameContainsUppercase, ErrReferenceInvalidFormat.text());
  }
  return Parse(split.domain + "/" + split.remainder);
}

Result<Reference> ParseDockerRef(std::string_view text) {
  FB_ASSIGN_OR_RETURN(Reference named, ParseNormalizedNamed(text));
  // When both are present the digest wins; rebuilding from the bare name drops the tag.
  if (named.has_tag() && named.has_digest()) {
    FB_ASSIGN_OR_RETURN(Reference name_only, WithName(named.Name()));
    return WithDigest(name_only, named.digest);
  }
  return TagNameOnly(named);
}

Result<Reference> WithName(std::string_view name) {
  if (name.size() > kNameTotalLengthMax) return Fail(ErrNameTooLong);
  auto parts = MatchName(name);
  if (!parts) return Fail(ErrReferenceInvalidFormat);
  return Reference{std::move(parts->domain), std::move(parts->path), "", ""};
}

Result<Reference> WithTag(const Reference& ref, std::string_view tag) {
  if (!MatchTag(tag)) return Fail(ErrTagInvalidFormat);
  Reference out = ref;
  out.tag = std::string(tag);
  return out;
}

Result<Reference> WithDigest(const Reference& ref, std::string_view digest) {
  if (!MatchDigest(digest)) return Fail(ErrDigestInvalidFormat);
  Reference out = ref;
  out.digest = std::string(digest);
  return out;
}

Reference TagNameOnly(const Reference& ref) {
  if (ref.has_tag() || ref.has_digest()) return ref;
  Reference out = ref;
  out.tag = kDefaultTag;
  return out;
}

}  // namespace ferrobake::reference
