// Fuzz harness for the digest an archive entry's name claims
// (NamedDigest), over entry names as an archive gives them, cleaned as the
// archive reader cleans them.
//
// Properties:
//  - cleaning is idempotent: a cleaned name cleans to itself;
//  - a claimed digest is "sha256:" and 64 lower-case hex digits, and the
//    cleaned name is exactly "blobs/sha256/<hex>", "<hex>.json" or
//    "<hex>.tar" for those digits; every name of those shapes claims it;
//  - the claim depends on the name alone: a name in another directory, or
//    with the hex in upper case, claims nothing.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/memory_content.h"
#include "import/clean_path.h"
#include "import/named_digest.h"

namespace fb = ferrobake;
using fb::fuzzing::AsText;

namespace {

bool IsLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The hex digits of the digest a name of one of the three shapes carries.
std::optional<std::string_view> ShapedHex(std::string_view path) {
  std::string_view hex;
  if (path.starts_with("blobs/sha256/")) {
    hex = path.substr(13);
  } else if (path.ends_with(".json")) {
    hex = path.substr(0, path.size() - 5);
  } else if (path.ends_with(".tar")) {
    hex = path.substr(0, path.size() - 4);
  } else {
    return std::nullopt;
  }
  if (!IsLowerHex64(hex)) return std::nullopt;
  return hex;
}

std::string Shown(const std::optional<std::string>& d) { return d ? *d : "nothing"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view name = AsText(data, size);
  const std::string path = fb::CleanPath(name);
  FUZZ_CHECK(fb::CleanPath(path) == path, path + " cleans to " + fb::CleanPath(path));

  const auto claimed = fb::NamedDigest(path);
  const auto hex = ShapedHex(path);
  if (hex) {
    FUZZ_CHECK(claimed == "sha256:" + std::string(*hex), path + " claims " + Shown(claimed));
  } else {
    FUZZ_CHECK(!claimed, path + " claims " + Shown(claimed));
  }

  // The same name elsewhere, or with its digits in upper case, claims
  // nothing; every shape of the name's own digest claims it.
  if (claimed) {
    FUZZ_CHECK(!fb::NamedDigest("x/" + path), "x/" + path + " claims a digest");
    std::string upper = path;
    for (char& c : upper) {
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    if (upper.find_first_of("ABCDEF") != std::string::npos) {
      FUZZ_CHECK(!fb::NamedDigest(upper), upper + " claims a digest");
    }
  }
  const std::string own = fb::fuzzing::Sha256Of(name).substr(7);
  for (const std::string& shaped : {"blobs/sha256/" + own, own + ".json", own + ".tar"}) {
    FUZZ_CHECK(fb::NamedDigest(shaped) == "sha256:" + own,
               shaped + " claims " + Shown(fb::NamedDigest(shaped)));
  }
  return 0;
}
