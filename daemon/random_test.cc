// The URL-safe base64 of ids and keys, and the process-wide generator.

#include "daemon/random.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace ferrobake {
namespace {

TEST(Base64URLTest, RFC4648VectorsAndURLSafeAlphabet) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // The two characters that differ from standard base64.
      {"\xfb\xff", "-_8="},
      {"\xff\xff\xff", "____"},
      {"\xfb\xef\xbe", "----"},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64URL(c.in), c.want) << c.in;
}

TEST(RandomTest, RangeAndSharingAcrossThreads) {
  for (int i = 0; i < 1000; ++i) EXPECT_LT(RandomBelow(3), 3u);
  EXPECT_EQ(RandomBelow(1), 0u);
  EXPECT_EQ(RandomBytes(0).size(), 0u);
  EXPECT_EQ(RandomBytes(17).size(), 17u);

  // Drawn from several threads at once, the values stay distinct.
  std::vector<std::string> drawn(8);
  std::vector<std::thread> threads;
  for (auto& d : drawn) threads.emplace_back([&d] { d = RandomBytes(16); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(drawn.begin(), drawn.end()).size(), drawn.size());
}

}  // namespace
}  // namespace ferrobake
