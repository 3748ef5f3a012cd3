#include "daemon/json_key.h"

#include <gtest/gtest.h>

#include <string>

namespace ferrobake {
namespace {

struct KeyCase {
  std::string key;
  std::string name;
  bool names;
};

TEST(JsonKeyNamesTest, MatchesFieldNamesWithoutRegardToCase) {
  const KeyCase cases[] = {
      {"config", "config", true},
      {"Config", "config", true},
      {"REPOTAGS", "RepoTags", true},
      {"imageLayoutVersion", "imageLayoutVersion", true},
      // Only ASCII letters fold: a key that other readers take for another
      // field never names one here.
      {"\xe2\x84\xaa" "ey", "key", false},        // Kelvin sign is not k
      {"U\xc5\xbf" "er", "User", false},          // long s is not s
      {"LAYER\xc5\xbf", "Layers", false},
      {"\xc4\xb0" "d", "id", false},              // dotted capital I is not i
      {"\xc3\x89tat", "etat", false},             // other non-ASCII letters match nothing
      {"\xe2\x84\xaa", "kk", false},              // one Kelvin sign is one letter
      {"config ", "config", false},
      {"confi", "config", false},
      {"", "", true},
      {"", "x", false},
      {"x", "", false},
      {"user_ns", "USER_NS", true},
      {"\xe2\x84", "k", false},                   // a cut sequence is not the sign
  };
  for (const KeyCase& c : cases) {
    EXPECT_EQ(JsonKeyNames(c.key, c.name), c.names) << "key \"" << c.key << "\", name " << c.name;
  }
}

}  // namespace
}  // namespace ferrobake
