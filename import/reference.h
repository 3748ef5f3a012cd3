// Image references: the grammar of names such as
// "registry.example.com:5000/team/app:1.0@sha256:...", split into domain, path,
// tag and digest; digest validation; and the locator/object split that gives
// the part after the repository ("1.0", or "@sha256:...").
//
// Matching is leftmost-first (at every choice the earlier alternative and the
// longer repetition win) and runs in time linear in the input, so hostile text
// of any length is answered quickly.  Normalisation to the full form (default
// registry, "library/", default tag) lives in normalize.h.
//
// Thread safety: pure functions over constant tables; safe from any thread.

#ifndef FERROBAKE_IMPORT_REFERENCE_H_
#define FERROBAKE_IMPORT_REFERENCE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/errors.h"

namespace ferrobake::reference {

// The longest name (domain, "/" and path) a reference may have, in bytes.
inline constexpr size_t kNameTotalLengthMax = 255;

// Errors of parsing.  Each is a distinct sentinel, tested with Error::Is.
extern const Error ErrReferenceInvalidFormat;  // "invalid reference format"
extern const Error ErrTagInvalidFormat;        // "invalid tag format"
extern const Error ErrDigestInvalidFormat;     // "invalid digest format"
extern const Error ErrNameContainsUppercase;   // "repository name must be lowercase"
extern const Error ErrNameEmpty;               // "repository name must have at least one component"
extern const Error ErrNameTooLong;  // "repository name must not be more than 255 characters"
// Digest validation.
extern const Error ErrDigestChecksumFormat;  // "invalid checksum digest format"
extern const Error ErrDigestChecksumLength;  // "invalid checksum digest length"
extern const Error ErrDigestUnsupported;     // "unsupported digest algorithm"
// Locator form.
extern const Error ErrLocatorInvalid;           // "invalid reference"
extern const Error ErrLocatorHostnameRequired;  // "hostname required"

// A parsed reference.  path is never empty in a reference made by this
// module; tag and digest may each be empty (four shapes: name only, name and
// tag, name and digest, all three).
struct Reference {
  std::string domain;  // may be empty
  std::string path;
  std::string tag;     // may be empty
  std::string digest;  // may be empty

  // domain + "/" + path, or path alone when there is no domain.
  std::string Name() const;
  // Name(), then ":" tag if any, then "@" digest if any.
  std::string String() const;

  bool has_tag() const { return !tag.empty(); }
  bool has_digest() const { return !digest.empty(); }
  bool operator==(const Reference&) const = default;
};

// Parses text against the reference grammar without normalising it.
// On failure: ErrNameEmpty for "", ErrNameContainsUppercase when only the
// lower-cased text would fit, else ErrReferenceInvalidFormat; ErrNameTooLong
// when the name exceeds kNameTotalLengthMax; a digest error from ValidateDigest.
Result<Reference> Parse(std::string_view text);

// Checks "algorithm:hex".  sha256, sha384 and sha512 need exactly 64, 96 and
// 128 lower-case hex digits.  Fails with ErrDigestChecksumFormat,
// ErrDigestChecksumLength or ErrDigestUnsupported.
Status ValidateDigest(std::string_view digest);

// Anchored pieces of the grammar, for the normalising constructors.
// The whole text is a name: returns its (domain, path) split, domain possibly
// empty; std::nullopt when the text is not a name.
struct NameParts {
  std::string domain;
  std::string path;
};
std::optional<NameParts> MatchName(std::string_view text);
// The whole text is a tag: a word character then up to 127 of [\w.-].
bool MatchTag(std::string_view text);
// The whole text fits the digest grammar (algorithm, ":", 32 or more hex).
bool MatchDigest(std::string_view text);
// The whole text is exactly 64 lower-case hex digits.
bool MatchIdentifier(std::string_view text);

// The locator/object split of a full reference.
struct LocatorSpec {
  std::string locator;  // host and path, cleaned: "docker.io/library/busybox"
  std::string object;   // the tag, "@" and a digest, or empty

  bool operator==(const LocatorSpec&) const = default;
};

// Reads "dummy://" + text as a URL and splits its path at the first ":" or
// "@".  Fails with the URL reader's error ("parse \"dummy://...\": reason"),
// ErrLocatorInvalid, or ErrLocatorHostnameRequired when the host is empty.
Result<LocatorSpec> ParseLocator(std::string_view text);

}  // namespace ferrobake::reference

#endif  // FERROBAKE_IMPORT_REFERENCE_H_
