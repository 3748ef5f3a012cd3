#include "import/archive_files.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/address_space_limit.h"

namespace ferrobake {
namespace {

using ::ferrobake::testing::WithinAddressSpace;

std::string Nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// About size bytes of empty arrays and objects, as one JSON array.
std::string Filler(size_t size) {
  std::string s = "[";
  while (s.size() < size) s += "[],{},[[]],";
  return s + "0]";
}

TEST(DecodeImageLayoutTest, Values) {
  struct Case {
    const char* text;
    std::string version;  // after decoding onto "old"
  } cases[] = {
      {R"({"imageLayoutVersion":"1.0.0"})", "1.0.0"},
      {R"({"IMAGELAYOUTVERSION":"1.0.1","other":[{"x":1}]})", "1.0.1"},
      {R"({"imageLayoutVersion":null})", "old"},  // null leaves the field
      {"null", "old"},
      {R"({"IMAGELAYOUTVERSION":"b"})", "b"},
  };
  for (const auto& c : cases) {
    ImageLayout layout{"old"};
    auto decoded = DecodeImageLayout(c.text, layout);
    ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().text();
    EXPECT_EQ(layout.version, c.version) << c.text;
  }
}

TEST(DecodeDockerImageListTest, Values) {
  auto images = DecodeDockerImageList(
      R"([{"Config":"c.json","RepoTags":["a:1"],"Layers":["l/layer.tar"],"Extra":{"x":[1]}},)"
      R"(null,{"config":null,"LAYERS":null}])");
  ASSERT_TRUE(images) << images.error().text();
  ASSERT_TRUE(*images);
  ASSERT_EQ((*images)->size(), 3u);
  EXPECT_EQ((**images)[0], (DockerImageEntry{"c.json", {"a:1"}, {"l/layer.tar"}}));
  EXPECT_EQ((**images)[1], DockerImageEntry{});
  EXPECT_EQ((**images)[2], DockerImageEntry{});
  auto none = DecodeDockerImageList("null");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

struct BadCase {
  const char* name;
  bool layout;  // "oci-layout", else "manifest.json"
  std::string text;
  std::string error;
};

TEST(ArchiveDocumentsTest, Failures) {
  const std::string deep = "invalid JSON: nested deeper than 1000 levels";
  const BadCase cases[] = {
      // Arrays nested this deep once crashed the reader on its stack, however
      // little of the document it needed.
      {"LayoutDeepInIgnoredMember", true,
       R"({"imageLayoutVersion":"1.0.0","x":)" + Nested(50000) + "}", deep},
      {"ManifestDeepInIgnoredMember", false, R"([{"Config":"c","x":)" + Nested(50000) + "}]", deep},
      {"ManifestDeepInLayers", false, R"([{"Layers":)" + Nested(1001) + "}]", deep},
      {"LayoutDeepAtTop", true, Nested(1001), deep},
      {"LayoutNotObject", true, "[]", "oci-layout: expected object, got array"},
      {"LayoutWrongType", true, R"({"imageLayoutVersion":{"a":1}})",
       "imageLayoutVersion: expected string, got object"},
      {"ManifestNotArray", false, "{}", "manifest: expected array, got object"},
      {"ManifestEntryWrongType", false, R"([{"Config":"c"},{"RepoTags":"a:1"}])",
       "manifest[1].RepoTags: expected array, got string"},
      {"ManifestTagWrongType", false, R"([{"RepoTags":["a",[1]]}])",
       "manifest[0].RepoTags[1]: expected string, got array"},
      {"ManifestNotJson", false, "[", "invalid JSON: "},
      // Readers that take the first, the last or the exact spelling would
      // store the image under other names, or another configuration.
      {"ManifestConfigNamedTwice", false, R"([{"Config":"safe.json","config":"victim.json"}])",
       R"(manifest[0].Config: the field is named twice ("Config" and "config"))"},
      {"ManifestTagsNamedTwice", false,
       R"([{"RepoTags":["safe:1"],"Layers":[],"REPOTAGS":["victim:latest"]}])",
       R"(manifest[0].RepoTags: the field is named twice ("RepoTags" and "REPOTAGS"))"},
      {"LayoutVersionNamedTwice", true, R"({"imageLayoutVersion":"1","imageLayoutVersion":"2"})",
       R"(oci-layout.imageLayoutVersion: the field is named twice ("imageLayoutVersion" and )"
       R"("imageLayoutVersion"))"},
  };
  for (const BadCase& c : cases) {
    std::string error;
    if (c.layout) {
      ImageLayout layout;
      auto decoded = DecodeImageLayout(c.text, layout);
      ASSERT_FALSE(decoded) << c.name;
      error = decoded.error().text();
    } else {
      auto decoded = DecodeDockerImageList(c.text);
      ASSERT_FALSE(decoded) << c.name;
      error = decoded.error().text();
    }
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(error.starts_with(c.error)) << c.name << ": " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.name;
    }
  }
}

TEST(ArchiveDocumentsTest, MemoryFollowsWhatIsKept) {
  // 10 MB of empty arrays in a member neither file names: parsed whole, they
  // took about 400 MB.
  const std::string filler = Filler(10 << 20);
  // The parser holds a run of brackets between two texts or numbers, here
  // the whole filler; everything else it takes stays small.
  constexpr size_t kBound = size_t{48} << 20;
  const std::string layout = R"({"x":)" + filler + R"(,"imageLayoutVersion":"1.0.0"})";
  const std::string manifest = R"([{"x":)" + filler + R"(,"Config":"c.json"}])";
  EXPECT_TRUE(WithinAddressSpace(kBound, [&] {
    ImageLayout l;
    return DecodeImageLayout(layout, l) && l.version == "1.0.0";
  }));
  EXPECT_TRUE(WithinAddressSpace(kBound, [&] {
    auto images = DecodeDockerImageList(manifest);
    return images && *images && (*images)->size() == 1 && (**images)[0].config == "c.json";
  }));
}

}  // namespace
}  // namespace ferrobake
