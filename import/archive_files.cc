/*
 * Reads an archive's oci-layout and manifest by describing their records and leaving the walk to
 * the JSON codec. The VisitJsonFields overloads pair JSON names with members, and
 * ArchiveFileDialect words the failures for the file being read.
 */
#include "import/archive_files.h"

#include "daemon/json_codec.h"
#include "daemon/json_reader.h"

namespace ferrobake {

template <JsonRecordOf<ImageLayout> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("imageLayoutVersion", r.version, JsonRule::kAlways);
}

// What happens to a member is up to the callback; this list only fixes its JSON name and rule.
template <JsonRecordOf<DockerImageEntry> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("Config", r.config, JsonRule::kAlways);
  field("RepoTags", r.repo_tags, JsonRule::kAlways);
  field("Layers", r.layers, JsonRule::kAlways);
}

namespace {

// Failures named by the field from the file's root ("manifest[0].RepoTags[7]:
// expected string, got array"); fields are decoded in document order.
class ArchiveFileDialect : public JsonDialect {
 public:
  // name stands for the file in a failure; its value's path is root.
  ArchiveFileDialect(std::string name, std::string root)
      : name_(std::move(name)), root_(std::move(root)) {}

  std::string RootPath() const override { return root_; }

  // Uses name_ rather than root_, so an oci-layout failure still names its file although its root
  // is empty.
  Error Unreadable(const JsonReadError& e) const override {
    if (e.kind == JsonReadError::Kind::kTooLarge || e.kind == JsonReadError::Kind::kDuplicate) {
      return Error(name_ + e.path + ": " + e.reason);
    }
    return Error("invalid JSON: " + e.reason);
  }

  // An empty path falls back to the file's name, and "list" is worded as JSON's "array": with name
  // "oci-layout", type "list" and no path, the message opens "oci-layout: expected array".
  Error WrongType(const JsonValue& got, std::string_view type,
                  const std::string& path) const override {
    return Error((path.empty() ? name_ : path) + ": expected " +
                 std::string(type == "list" ? "array" : type) + ", got " + JsonTypeName(got));
  }

 private:
  std::string name_;
  std::string root_;
};

}  // namespace

const JsonShape& ImageLayoutShape() { return JsonShapeOf<ImageLayout>(); }

const JsonShape& DockerImageListShape() { return JsonShapeOf<std::vector<DockerImageEntry>>(); }

Status DecodeImageLayout(std::string_view json, ImageLayout& layout) {
  return ReadJsonRecord(json, ArchiveFileDialect("oci-layout", ""), layout);
}

Result<std::optional<std::vector<DockerImageEntry>>> DecodeDockerImageList(std::string_view json) {
  // The optional is part of the type being read, which keeps an absent list distinct from an empty
  // one.
  std::optional<std::vector<DockerImageEntry>> images;
  FB_RETURN_IF_ERROR(ReadJsonRecord(json, ArchiveFileDialect("manifest", "manifest"), images));
  return images;
}

}  // namespace ferrobake
