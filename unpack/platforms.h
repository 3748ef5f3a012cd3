// Platforms: normalisation of the (os, architecture, variant) words that image
// indexes use, the matchers and comparers that choose which manifest serves
// this host, the text form ("linux/amd64") and the parser of that form.
//
// A platform matches another when, after normalisation, their OS,
// architecture and variant are byte-for-byte equal; OS version and features
// never take part.  The host platform of this tool is linux on amd64 without
// a variant.
//
// Thread safety: everything here is pure or immutable after creation;
// comparers may be shared between threads.

#ifndef FERROBAKE_UNPACK_PLATFORMS_H_
#define FERROBAKE_UNPACK_PLATFORMS_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/descriptor.h"
#include "daemon/errors.h"

namespace ferrobake::platforms {

// Answers whether a platform is acceptable.
class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual bool Match(const Platform& platform) const = 0;
};

// A Matcher that also orders platforms by preference.
class MatchComparer : public Matcher {
 public:
  // True when p1 is preferred to p2.
  virtual bool Less(const Platform& p1, const Platform& p2) const = 0;
};

using MatcherPtr = std::shared_ptr<const Matcher>;
using MatchComparerPtr = std::shared_ptr<const MatchComparer>;

// The canonical form: OS lower-cased ("" -> "linux", "macos" -> "darwin"),
// architecture and variant lower-cased and mapped to canonical names
// ("x86_64" -> "amd64", "aarch64" -> "arm64", "armhf" -> arm/v7, ...), OS
// version and features emptied.
Platform Normalize(Platform platform);

// A matcher for exactly the platforms that normalise like platform.
MatcherPtr NewMatcher(const Platform& platform);

// Matches platform; an arm platform with variant v8, v7 or v6 also matches
// the lower arm variants down to v5, preferring the higher ones.
MatchComparerPtr Only(const Platform& platform);

// Matches any of platforms and prefers none of them over another.
MatchComparerPtr Any(const std::vector<Platform>& platforms);

// Matches every platform and prefers none.  One shared value.
MatchComparerPtr All();

// linux/amd64, no variant: the platform this tool serves.
Platform DefaultSpec();
// Only(DefaultSpec()).
MatchComparerPtr Default();

// "os/arch[/variant]" with empty parts left out; "unknown" when the OS is empty.
std::string Format(const Platform& platform);
// For tests: Format(DefaultSpec()), "linux/amd64".
std::string DefaultString();

// Parses a specifier "os", "arch", "os/arch" or "os/arch/variant" into a
// normalised platform.  Fails with an ErrInvalidArgument error on a wildcard,
// a component outside [A-Za-z0-9_-]+, an unknown single word, or the wrong
// number of components.
Result<Platform> Parse(std::string_view specifier);

}  // namespace ferrobake::platforms

#endif  // FERROBAKE_UNPACK_PLATFORMS_H_
