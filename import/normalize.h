// Normalisation of image references to their full form: the default registry
// domain when none is given, "library/" before an official image's name, the
// legacy registry alias rewritten, and the default tag "latest" where a
// reference has neither tag nor digest.  "busybox" becomes
// "docker.io/library/busybox:latest".
//
// Thread safety: pure functions; safe from any thread.

#ifndef FERROBAKE_IMPORT_NORMALIZE_H_
#define FERROBAKE_IMPORT_NORMALIZE_H_

#include <string>
#include <string_view>

#include "daemon/errors.h"
#include "import/reference.h"

namespace ferrobake::reference {

inline constexpr char kDefaultDomain[] = "docker.io";
inline constexpr char kLegacyDefaultDomain[] = "index.docker.io";
inline constexpr char kOfficialRepoPrefix[] = "library";
inline constexpr char kDefaultTag[] = "latest";

struct DomainSplit {
  std::string domain;
  std::string remainder;
  bool operator==(const DomainSplit&) const = default;
};

// Splits a name into its registry domain and the rest.  The first element is
// the domain only when it holds "." or ":" or is exactly "localhost";
// otherwise the default domain applies.  Never fails.
DomainSplit SplitDockerDomain(std::string_view name);

// Parses text into a reference whose full name always begins with a registry
// domain.  The parsed domain field itself may still be empty: when the text's
// own first element was taken as the domain but the grammar refuses it as one
// ("docker_io/x" under "index.docker.io/"), the grammar keeps it in the path,
// with the same full name.  Fails with
// "invalid repository name (<text>), cannot specify 64-byte hexadecimal
// strings" for a bare identifier, with "invalid reference format: repository
// name must be lowercase" (Is ErrNameContainsUppercase) for capitals in the
// repository, or with the error of Parse.
Result<Reference> ParseNormalizedNamed(std::string_view text);

// ParseNormalizedNamed, then: a reference with both tag and digest loses its
// tag; one with neither gets "latest".  The result has exactly one of them.
Result<Reference> ParseDockerRef(std::string_view text);

// A name-only reference.  Fails with ErrNameTooLong or
// ErrReferenceInvalidFormat.
Result<Reference> WithName(std::string_view name);
// For tests and the reference fuzz harness: ref with its tag replaced (a
// digest stays).  Fails with ErrTagInvalidFormat.
Result<Reference> WithTag(const Reference& ref, std::string_view tag);
// ref with its digest replaced (a tag stays).  Fails with ErrDigestInvalidFormat.
Result<Reference> WithDigest(const Reference& ref, std::string_view digest);

// ref with the tag "latest" when it has neither tag nor digest; else ref.
Reference TagNameOnly(const Reference& ref);

}  // namespace ferrobake::reference

#endif  // FERROBAKE_IMPORT_NORMALIZE_H_
