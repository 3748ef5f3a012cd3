/*
 * Cuts a fixed prefix or suffix off an archive path and accepts the rest only if it is exactly 64
 * lower-case hex digits.
 */
#include "import/named_digest.h"

#include <algorithm>

namespace ferrobake {

namespace {

constexpr std::string_view kBlobsDir = "blobs/sha256/";
constexpr size_t kHexLength = 64;

bool IsLowerHex(std::string_view s) {
  return s.size() == kHexLength && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::optional<std::string> Sha256(std::string_view hex) {
  if (!IsLowerHex(hex)) return std::nullopt;
  return "sha256:" + std::string(hex);
}

}  // namespace

std::optional<std::string> NamedDigest(std::string_view path) {
  // Has to come before the slash test, which would reject every such path. It also returns at
  // once, so "blobs/sha256/<hex>.tar" never reaches the suffixes.
  if (path.starts_with(kBlobsDir)) return Sha256(path.substr(kBlobsDir.size()));
  if (path.find('/') != std::string_view::npos) return std::nullopt;
  for (std::string_view suffix : {std::string_view(".json"), std::string_view(".tar")}) {
    if (path.ends_with(suffix)) return Sha256(path.substr(0, path.size() - suffix.size()));
  }
  return std::nullopt;
}

}  // namespace ferrobake
