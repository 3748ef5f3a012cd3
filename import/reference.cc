#include "import/reference.h"

#include <re2/re2.h>

#include <string>
#include <vector>

#include "daemon/lower_case.h"

namespace ferrobake::reference {

const Error ErrReferenceInvalidFormat = Error::Sentinel("invalid reference format");
const Error ErrTagInvalidFormat = Error::Sentinel("invalid tag format");
const Error ErrDigestInvalidFormat = Error::Sentinel("invalid digest format");
const Error ErrNameContainsUppercase = Error::Sentinel("repository name must be lowercase");
const Error ErrNameEmpty = Error::Sentinel("repository name must have at least one component");
const Error ErrNameTooLong = Error::Sentinel("repository name must not be more than " +
                                             std::to_string(kNameTotalLengthMax) + " characters");
const Error ErrDigestChecksumFormat = Error::Sentinel("invalid checksum digest format");
const Error ErrDigestChecksumLength = Error::Sentinel("invalid checksum digest length");
const Error ErrDigestUnsupported = Error::Sentinel("unsupported digest algorithm");
const Error ErrLocatorInvalid = Error::Sentinel("invalid reference");
const Error ErrLocatorHostnameRequired = Error::Sentinel("hostname required");

namespace {

// The grammar, built from small pieces so that each reads as its rule.
const std::string kAlphaNumeric = "[a-z0-9]+";
// One dot, one underscore, two underscores, or any number of hyphens; the
// order of the alternatives matters for leftmost-first matching.
const std::string kSeparator = "(?:[._]|__|[-]*)";
const std::string kPathComponent = kAlphaNumeric + "(?:" + kSeparator + kAlphaNumeric + ")*";
const std::string kDomainComponent = "(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9])";
const std::string kDomain = kDomainComponent + "(?:\\." + kDomainComponent + ")*" + "(?::[0-9]+)?";
const std::string kPath = kPathComponent + "(?:/" + kPathComponent + ")*";
const std::string kName = "(?:" + kDomain + "/)?" + kPath;
const std::string kTag = "[\\w][\\w.-]{0,127}";
const std::string kDigest =
    "[A-Za-z][A-Za-z0-9]*(?:[-_+.][A-Za-z][A-Za-z0-9]*)*[:][[:xdigit:]]{32,}";

RE2::Options GrammarOptions() {
  RE2::Options options;
  // Hostile input may exhaust the DFA's memory budget; RE2 then falls back to
  // its linear NFA.  That is expected here and must not print anything.
  options.set_log_errors(false);
  options.set_max_mem(64 << 20);
  return options;
}

struct Grammar {
  RE2 reference{"^(" + kName + ")(?::(" + kTag + "))?(?:@(" + kDigest + "))?$", GrammarOptions()};
  RE2 anchored_name{"^(?:(" + kDomain + ")/)?(" + kPath + ")$", GrammarOptions()};
  RE2 anchored_tag{"^" + kTag + "$", GrammarOptions()};
  RE2 anchored_digest{"^" + kDigest + "$", GrammarOptions()};
  RE2 identifier{"^([a-f0-9]{64})$", GrammarOptions()};
  // Digests of algorithms this system does not know, to tell "unsupported"
  // from "malformed".
  RE2 other_digest{"^[a-z0-9]+(?:[.+_-][a-z0-9]+)*:[a-zA-Z0-9=_-]+$", GrammarOptions()};
};

const Grammar& G() {
  static const Grammar* grammar = new Grammar();  // never destroyed: used at exit too
  return *grammar;
}

re2::StringPiece Piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }
std::string_view View(const re2::StringPiece& s) { return std::string_view(s.data(), s.size()); }

bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string Reference::Name() const { return domain.empty() ? path : domain + "/" + path; }

std::string Reference::String() const {
  std::string out = Name();
  if (!tag.empty()) out += ":" + tag;
  if (!digest.empty()) out += "@" + digest;
  return out;
}

std::optional<NameParts> MatchName(std::string_view text) {
  re2::StringPiece domain, path;
  if (!RE2::FullMatch(Piece(text), G().anchored_name, &domain, &path)) return std::nullopt;
  return NameParts{std::string(View(domain)), std::string(View(path))};
}

bool MatchTag(std::string_view text) { return RE2::FullMatch(Piece(text), G().anchored_tag); }
bool MatchDigest(std::string_view text) { return RE2::FullMatch(Piece(text), G().anchored_digest); }
bool MatchIdentifier(std::string_view text) { return RE2::FullMatch(Piece(text), G().identifier); }

Status ValidateDigest(std::string_view digest) {
  const size_t colon = digest.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == digest.size()) {
    return Fail(ErrDigestChecksumFormat);
  }
  const std::string_view algorithm = digest.substr(0, colon);
  const std::string_view encoded = digest.substr(colon + 1);
  size_t want = 0;
  if (algorithm == "sha256") {
    want = 64;
  } else if (algorithm == "sha384") {
    want = 96;
  } else if (algorithm == "sha512") {
    want = 128;
  } else {
    if (!RE2::FullMatch(Piece(digest), G().other_digest)) return Fail(ErrDigestChecksumFormat);
    return Fail(ErrDigestUnsupported);
  }
  if (encoded.size() != want) return Fail(ErrDigestChecksumLength);
  if (!IsLowerHex(encoded)) return Fail(ErrDigestChecksumFormat);
  return Ok();
}

Result<Reference> Parse(std::string_view text) {
  re2::StringPiece name, tag, digest;
  if (!RE2::FullMatch(Piece(text), G().reference, &name, &tag, &digest)) {
    if (text.empty()) return Fail(ErrNameEmpty);
    if (RE2::FullMatch(LowerCase(text), G().reference)) return Fail(ErrNameContainsUppercase);
    return Fail(ErrReferenceInvalidFormat);
  }
  if (name.size() > kNameTotalLengthMax) return Fail(ErrNameTooLong);

  Reference ref;
  if (auto parts = MatchName(View(name))) {
    ref.domain = std::move(parts->domain);
    ref.path = std::move(parts->path);
  } else {
    ref.path = std::string(View(name));
  }
  if (!digest.empty()) FB_RETURN_IF_ERROR(ValidateDigest(View(digest)));
  ref.tag = std::string(View(tag));
  ref.digest = std::string(View(digest));
  return ref;
}

// --- locator form -----------------------------------------------------------------
//
// A small URL reader for "dummy://" + text: enough of the ordinary URL syntax
// to find the host and the (percent-decoded) path, and to refuse what a URL
// cannot hold, with errors worded "parse \"url\": reason".

namespace {

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// c is one of the characters of set (never the NUL byte).
bool OneOf(char c, std::string_view set) { return c != '\0' && set.find(c) != set.npos; }

// ASCII characters a host may hold unescaped.
bool HostChar(char c) { return IsAlnum(c) || OneOf(c, "-_.~!$&'()*+,;=:[]<>\""); }

enum class Component { kHost, kUserinfo, kPath, kFragment };

// Percent-decodes s; a malformed escape, or a character a host may not
// hold, is an error message (without the "parse" prefix).
Result<std::string> Unescape(std::string_view s, Component component) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return Fail("invalid URL escape " + Quote(s.substr(i, 3)));
      const int hi = Unhex(s[i + 1]);
      const int lo = Unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return Fail("invalid URL escape " + Quote(s.substr(i, 3)));
      // A host may escape only bytes that cannot appear in it literally.
      if (component == Component::kHost && hi < 8 && s.substr(i, 3) != "%25") {
        return Fail("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
      continue;
    }
    if (component == Component::kHost && static_cast<unsigned char>(c) < 0x80 && !HostChar(c)) {
      return Fail("invalid character " + Quote(std::string_view(&c, 1)) + " in host name");
    }
    out += c;
  }
  return out;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail(std::string("missing ']' in host"));
    const std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) {
      return Fail("invalid port " + Quote(port) + " after host");
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) {
      return Fail("invalid port " + Quote(port) + " after host");
    }
  }
  return Unescape(host, Component::kHost);
}

// Userinfo holds unreserved and sub-delimiter characters, ":" and escapes
// ("@" too: only the authority's last "@" ends it).
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (!IsAlnum(c) && !OneOf(c, "-._:~!$&'()*+,;=%@")) return false;
  }
  return true;
}

struct Url {
  std::string scheme;
  std::string host;
  std::string path;
};

Result<Url> ReadUrl(std::string_view raw) {
  for (char c : raw) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f)
      return Fail(std::string("net/url: invalid control character in URL"));
  }
  std::string_view rest = raw;
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    FB_RETURN_IF_ERROR(Unescape(rest.substr(hash + 1), Component::kFragment));
    rest = rest.substr(0, hash);
  }
  Url url;
  // Scheme: a letter, then letters, digits, "+", "-", "." up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == ':') {
      if (i == 0) return Fail(std::string("missing protocol scheme"));
      url.scheme = LowerCase(rest.substr(0, i));
      rest = rest.substr(i + 1);
      break;
    }
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    break;  // no scheme
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return Fail(std::string("net/url: invalid userinfo"));
      FB_RETURN_IF_ERROR(Unescape(userinfo, Component::kUserinfo));
      authority = authority.substr(at + 1);
    }
    FB_ASSIGN_OR_RETURN(url.host, ParseHost(authority));
  }
  FB_ASSIGN_OR_RETURN(url.path, Unescape(rest, Component::kPath));
  return url;
}

// Lexical cleaning of a slash-separated path: one "/" between elements, no
// "." elements, ".." removing the element before it, no trailing "/".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t dotdot = 0;  // leading ".." of a relative path that must stay
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (parts.size() > dotdot) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++dotdot;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

}  // namespace

Result<LocatorSpec> ParseLocator(std::string_view text) {
  const std::string raw = "dummy://" + std::string(text);
  auto url = ReadUrl(raw);
  if (!url) return Fail(Error("parse " + Quote(raw) + ": " + url.error().text()));
  if (url->scheme != "dummy") return Fail(ErrLocatorInvalid);
  if (url->host.empty()) return Fail(ErrLocatorHostnameRequired);

  LocatorSpec spec;
  std::string path = url->path;
  if (const size_t cut = path.find_first_of(":@"); cut != std::string::npos) {
    spec.object = path.substr(path[cut] == ':' ? cut + 1 : cut);
    path.resize(cut);
  }
  // Join host and path with "/", leaving out an empty path, then clean.
  spec.locator = CleanPath(path.empty() ? url->host : url->host + "/" + path);
  return spec;
}

}  // namespace ferrobake::reference
