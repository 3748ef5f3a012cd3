#include "unpack/chain_id.h"

#include <gtest/gtest.h>

namespace ferrobake {
namespace {

// Expected values computed independently with sha256sum over the texts
// "sha256:aaaa sha256:bbbb" and then "<that digest> sha256:cccc".
TEST(ChainIDTest, FollowsTheLayerStack) {
  struct Case {
    std::vector<std::string> diff_ids;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"sha256:aaaa"}, "sha256:aaaa"},
      {{"sha256:aaaa", "sha256:bbbb"},
       "sha256:2c4d8760379f05d0ad1ed610712309f0114e7345e6e6a351494cff030ffdf197"},
      {{"sha256:aaaa", "sha256:bbbb", "sha256:cccc"},
       "sha256:10f847b3ece58353f298bec20c58125235b631360ad43ac162131980750211ff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChainID(c.diff_ids), c.want) << c.diff_ids.size() << " layers";
  }
}

}  // namespace
}  // namespace ferrobake
