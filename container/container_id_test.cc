/*
 * Checks ids against exact strings for names that fit, and by shape for names that need a hash,
 * with Validate confirming that the results meet the daemon's rule.
 */
#include "container/container_id.h"

#include <gtest/gtest.h>

#include "daemon/namespaces.h"

namespace ferrobake {
namespace {

// In the "caf" case the two bytes outside ASCII and the colon turn into three dashes, which
// collapse to one.
TEST(ContainerIDForImageTest, KeepsAcceptedIdsAndRepairsOthers) {
  const std::string long_name = "registry.example/" + std::string(90, 'a') + ":1";
  struct Case {
    std::string image;
    std::string id;
  } cases[] = {
      // Accepted by the daemon once ":" is "-": unchanged otherwise.
      {"latest", "latest"},
      {"busybox:latest", "busybox-latest"},
      {"a::b", "a-b"},  // "a--b" has a doubled separator; collapsed
      {"x@sha256:abc", "x-sha256-abc"},
      {"docker.io/library/busybox:latest", "docker.io-library-busybox-latest"},
      {"localhost:5000/a/b:1.0", "localhost-5000-a-b-1.0"},
      {"/leading/and/trailing/", "leading-and-trailing"},
      {"caf\xc3\xa9:1", "caf-1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ContainerIDForImage(c.image), c.id) << c.image;
    EXPECT_TRUE(Validate(ContainerIDForImage(c.image))) << c.image;
  }
}

TEST(ContainerIDForImageTest, LongNamesKeepAPrefixAndAHashOfTheName) {
  // Both names have 104 characters and clean to the same first 63, so their ids can differ only in
  // the hash.
  const std::string a = "registry.example/team/" + std::string(80, 'a') + ":1";
  const std::string b = "registry.example/team/" + std::string(80, 'a') + ":2";
  const std::string id_a = ContainerIDForImage(a);
  const std::string id_b = ContainerIDForImage(b);
  EXPECT_LE(id_a.size(), 76u);
  EXPECT_TRUE(Validate(id_a)) << id_a;
  // With position 0, rfind matches at the start or not at all, which makes this a prefix check.
  EXPECT_EQ(id_a.rfind("registry.example-team-aaaa", 0), 0u) << id_a;
  EXPECT_NE(id_a, id_b) << "names differing only past the cut must not share an id";
  // The tail is 12 hex digits of the name's digest.
  EXPECT_EQ(id_a[id_a.size() - 13], '-');
  for (char c : id_a.substr(id_a.size() - 12)) EXPECT_TRUE(isxdigit(c)) << id_a;
  EXPECT_EQ(ContainerIDForImage(a), id_a) << "the same name always gives the same id";
}

}  // namespace
}  // namespace ferrobake
