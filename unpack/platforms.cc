/*
 * Parses, normalises, formats and compares platform descriptions. Normalize maps aliases and
 * letter case to one spelling, and matchers normalise both sides, so "x86_64" and "amd64" compare
 * equal. On top of the plain matcher sit comparers whose Match says whether a platform is
 * acceptable and whose Less puts the preferred one first. Only, Any, All and Default build these
 * comparers, while Parse turns text such as "linux/arm/v7" into a Platform.
 */
#include "unpack/platforms.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <utility>

#include "daemon/lower_case.h"

namespace ferrobake::platforms {
namespace {

// Parse uses the two lists below to tell what a single word names. Entries must be in lower case
// and in normalised spelling, because the lookup comes after normalisation: "macos" is found as
// "darwin".
constexpr std::array<std::string_view, 16> kKnownOS = {
    "aix",   "android", "darwin", "dragonfly", "freebsd", "hurd",    "illumos", "js",
    "linux", "nacl",    "netbsd", "openbsd",   "plan9",   "solaris", "windows", "zos"};

constexpr std::array<std::string_view, 23> kKnownArch = {
    "386",     "amd64",   "amd64p32", "arm",    "armbe",    "arm64",     "arm64be",     "ppc64",
    "ppc64le", "mips",    "mipsle",   "mips64", "mips64le", "mips64p32", "mips64p32le", "ppc",
    "riscv",   "riscv64", "s390",     "s390x",  "sparc",    "sparc64",   "wasm"};

template <size_t N>
bool Contains(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

std::string NormalizeOS(std::string_view os) {
  if (os.empty()) return "linux";  // the operating system this tool runs on
  std::string out = LowerCase(os);
  if (out == "macos") out = "darwin";
  return out;
}

// Returns the architecture and variant in their normal spelling. The result owns its strings, so
// callers may assign it back to the fields the arguments point into.
std::pair<std::string, std::string> NormalizeArch(std::string_view arch_in,
                                                  std::string_view variant_in) {
  std::string arch = LowerCase(arch_in);
  std::string variant = LowerCase(variant_in);
  if (arch == "i386") return {"386", ""};
  if (arch == "x86_64" || arch == "x86-64") return {"amd64", ""};
  if (arch == "aarch64" || arch == "arm64") {
    // v8 is the baseline for arm64 and is stored as an empty variant, so "arm64" and "arm64/v8"
    // match each other.
    if (variant == "8" || variant == "v8") variant.clear();
    return {"arm64", variant};
  }
  if (arch == "armhf") return {"arm", "v7"};
  if (arch == "armel") return {"arm", "v6"};
  if (arch == "arm") {
    // For 32-bit arm an empty variant means v7. Bare digits gain a "v", so "6" becomes "v6", and
    // other variants pass through unchanged.
    if (variant.empty() || variant == "7") return {"arm", "v7"};
    if (variant == "5" || variant == "6" || variant == "8") return {"arm", "v" + variant};
    return {"arm", variant};
  }
  return {arch, variant};
}

class PlatformMatcher final : public Matcher {
 public:
  // p must be normalised already, since Match normalises the candidate alone.
  explicit PlatformMatcher(Platform p) : platform_(std::move(p)) {}
  bool Match(const Platform& candidate) const override {
    const Platform n = Normalize(candidate);
    return n.os == platform_.os && n.architecture == platform_.architecture &&
           n.variant == platform_.variant;
  }

 private:
  const Platform platform_;  // normalised
};

class SingleComparer final : public MatchComparer {
 public:
  explicit SingleComparer(MatcherPtr m) : matcher_(std::move(m)) {}
  bool Match(const Platform& p) const override { return matcher_->Match(p); }
  // Two platforms that both match, or both fail, are equal in order, as a strict ordering for
  // sorting requires.
  bool Less(const Platform& p1, const Platform& p2) const override {
    return matcher_->Match(p1) && !matcher_->Match(p2);
  }

 private:
  const MatcherPtr matcher_;
};

// Treats the list as a ranking, with the most preferred matcher first.
class OrderedComparer final : public MatchComparer {
 public:
  explicit OrderedComparer(std::vector<MatcherPtr> m) : matchers_(std::move(m)) {}
  bool Match(const Platform& p) const override {
    return std::any_of(matchers_.begin(), matchers_.end(),
                       [&](const MatcherPtr& m) { return m->Match(p); });
  }
  bool Less(const Platform& p1, const Platform& p2) const override {
    for (const MatcherPtr& m : matchers_) {
      const bool m1 = m->Match(p1);
      const bool m2 = m->Match(p2);
      // The first matcher that accepts either platform decides. With the list v7, v6, v5,
      // comparing v7 with v6 stops at the v7 matcher and puts v7 first; if both match there, they
      // tie.
      if (m1 || m2) return m1 && !m2;
    }
    return false;
  }

 private:
  const std::vector<MatcherPtr> matchers_;
};

// Accepts what any matcher accepts but gives the list's order no weight: two platforms matched by
// different entries tie. An empty list matches nothing.
class AnyComparer final : public MatchComparer {
 public:
  explicit AnyComparer(std::vector<MatcherPtr> m) : matchers_(std::move(m)) {}
  bool Match(const Platform& p) const override {
    return std::any_of(matchers_.begin(), matchers_.end(),
                       [&](const MatcherPtr& m) { return m->Match(p); });
  }
  bool Less(const Platform& p1, const Platform& p2) const override {
    bool p1_matched = false;
    bool p2_matched = false;
    for (const MatcherPtr& m : matchers_) {
      if (!p1_matched && m->Match(p1)) p1_matched = true;
      if (!p2_matched && m->Match(p2)) p2_matched = true;
      if (p1_matched && p2_matched) return false;
    }
    return p1_matched && !p2_matched;
  }

 private:
  const std::vector<MatcherPtr> matchers_;
};

class AllComparer final : public MatchComparer {
 public:
  bool Match(const Platform&) const override { return true; }
  bool Less(const Platform&, const Platform&) const override { return false; }
};

}  // namespace

Platform Normalize(Platform platform) {
  platform.os = NormalizeOS(platform.os);
  std::tie(platform.architecture, platform.variant) =
      NormalizeArch(platform.architecture, platform.variant);
  // The version and features are dropped, so they play no part in matching.
  platform.os_version.clear();
  platform.os_features.clear();
  return platform;
}

MatcherPtr NewMatcher(const Platform& platform) {
  return std::make_shared<PlatformMatcher>(Normalize(platform));
}

MatchComparerPtr Only(const Platform& platform) {
  const Platform p = Normalize(platform);
  if (p.architecture == "arm" && (p.variant == "v8" || p.variant == "v7" || p.variant == "v6")) {
    // An arm CPU runs code built for the lower arm variants as well; prefer
    // the closest one.
    std::vector<MatcherPtr> matchers;
    // Counts down from the platform's own variant to v5: "v7" yields matchers for v7, v6 and v5,
    // in that order of preference. The variant was checked above to be "v" and one digit, which
    // makes index 1 valid.
    for (char v = p.variant[1]; v >= '5'; --v) {
      Platform lower = p;
      lower.variant = std::string("v") + v;
      matchers.push_back(std::make_shared<PlatformMatcher>(std::move(lower)));
    }
    return std::make_shared<OrderedComparer>(std::move(matchers));
  }
  return std::make_shared<SingleComparer>(std::make_shared<PlatformMatcher>(p));
}

MatchComparerPtr Any(const std::vector<Platform>& platforms) {
  std::vector<MatcherPtr> matchers;
  matchers.reserve(platforms.size());
  for (const Platform& p : platforms) matchers.push_back(NewMatcher(p));
  return std::make_shared<AnyComparer>(std::move(matchers));
}

MatchComparerPtr All() {
  // Created once on first use and never destroyed, so it remains usable while other static objects
  // are torn down at exit.
  static const MatchComparerPtr* all = new MatchComparerPtr(std::make_shared<AllComparer>());
  return *all;
}

Platform DefaultSpec() { return Platform{"amd64", "linux", "", {}, ""}; }

MatchComparerPtr Default() { return Only(DefaultSpec()); }

// Joins the parts that are not empty with slashes, so an empty variant leaves no trailing slash.
// Without an operating system the result is "unknown", whatever the other fields hold.
std::string Format(const Platform& platform) {
  if (platform.os.empty()) return "unknown";
  std::string out;
  for (const std::string* part : {&platform.os, &platform.architecture, &platform.variant}) {
    if (part->empty()) continue;
    if (!out.empty()) out += '/';
    out += *part;
  }
  return out;
}

std::string DefaultString() { return Format(DefaultSpec()); }

Result<Platform> Parse(std::string_view specifier) {
  static constexpr char kComponentPattern[] = "^[A-Za-z0-9_-]+$";
  static const RE2* component_re = new RE2(kComponentPattern);
  const std::string quoted = Quote(specifier);
  // Tested before the component pattern, which would also reject "*" but with a less helpful
  // message.
  if (specifier.find('*') != std::string_view::npos) {
    return Fail(ErrInvalidArgument, quoted + ": wildcards not yet supported");
  }
  std::vector<std::string_view> parts;
  for (size_t i = 0;;) {
    const size_t slash = specifier.find('/', i);
    // A count of npos takes the rest of the string. A trailing slash therefore yields an empty
    // last part, and an empty specifier yields one empty part.
    parts.push_back(specifier.substr(i, slash == std::string_view::npos ? slash : slash - i));
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  for (std::string_view part : parts) {
    // The pattern needs at least one character, so empty parts fail here. Otherwise NormalizeOS
    // would turn an empty name into "linux".
    if (!RE2::FullMatch(re2::StringPiece(part.data(), part.size()), *component_re)) {
      return Fail(ErrInvalidArgument, Quote(part) + " is an invalid component of " + quoted +
                                          ": platform specifier component must match " +
                                          Quote(kComponentPattern));
    }
  }

  Platform p;
  switch (parts.size()) {
    case 1: {
      // One word names either an operating system (on the default
      // architecture) or an architecture (on linux).
      p.os = NormalizeOS(parts[0]);
      // Operating systems are tried first: "windows" becomes windows/amd64, while "aarch64" falls
      // through and becomes linux/arm64.
      if (Contains(kKnownOS, p.os)) {
        p.architecture = "amd64";
        return p;
      }
      std::tie(p.architecture, p.variant) = NormalizeArch(parts[0], "");
      // v7 is the default for arm and is left out of the short forms: "armhf" gives plain arm, but
      // "armel" keeps v6. Normalize puts v7 back before matching.
      if (p.architecture == "arm" && p.variant == "v7") p.variant.clear();
      if (Contains(kKnownArch, p.architecture)) {
        p.os = "linux";
        return p;
      }
      return Fail(ErrInvalidArgument, quoted + ": unknown operating system or architecture");
    }
    case 2:
      p.os = NormalizeOS(parts[0]);
      // With two or three parts the position tells what each one names, so the known lists are not
      // consulted.
      std::tie(p.architecture, p.variant) = NormalizeArch(parts[1], "");
      if (p.architecture == "arm" && p.variant == "v7") p.variant.clear();
      return p;
    case 3:
      p.os = NormalizeOS(parts[0]);
      std::tie(p.architecture, p.variant) = NormalizeArch(parts[1], parts[2]);
      // NormalizeArch clears v8 for arm64; a variant spelled out in the specifier is restored
      // here, so "linux/arm64/v8" formats back to the same text.
      if (p.architecture == "arm64" && p.variant.empty()) p.variant = "v8";
      return p;
    default:
      return Fail(ErrInvalidArgument, quoted + ": cannot parse platform specifier");
  }
}

}  // namespace ferrobake::platforms
