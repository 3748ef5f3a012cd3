#include "import/named_digest.h"

#include <gtest/gtest.h>

namespace ferrobake {
namespace {

const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(NamedDigestTest, OnlyDigestShapedNamesClaimADigest) {
  const std::optional<std::string> named = "sha256:" + kHex;
  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"blobs/sha256/" + kHex, named},
      {kHex + ".json", named},
      {kHex + ".tar", named},
      // Not SHA-256, or not the whole name.
      {"blobs/sha512/" + kHex, std::nullopt},
      {"blobs/sha256/" + kHex + "0", std::nullopt},
      {"blobs/sha256/" + kHex.substr(1), std::nullopt},
      {"blobs/sha256/" + kHex + "/x", std::nullopt},
      {"x/blobs/sha256/" + kHex, std::nullopt},
      // Digests are lower-case hex.
      {"blobs/sha256/0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef",
       std::nullopt},
      {"blobs/sha256/g123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
       std::nullopt},
      // The Docker form's names count at the top level only: "<hex>/layer.tar"
      // is named after a legacy id, not the file's content.
      {kHex + "/layer.tar", std::nullopt},
      {"dir/" + kHex + ".json", std::nullopt},
      {kHex + ".tar.gz", std::nullopt},
      {kHex, std::nullopt},
      {kHex + ".txt", std::nullopt},
      {"index.json", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NamedDigest(c.path), c.want) << c.path;
  }
}

}  // namespace
}  // namespace ferrobake
