/*
 * Turns the JSON text of an archive's oci-layout and manifest into ImageLayout and
 * DockerImageEntry values. Each decoder passes the text and a shape of the members to keep through
 * ParseJson, then walks the tree and hands the values to the string helpers. The first value of a
 * wrong type ends the decode with a message naming its place, while null is accepted at every
 * level.
 */
#include "import/archive_documents.h"

#include "daemon/json_key.h"
#include "daemon/json_reader.h"

namespace ferrobake {

namespace {

using Json = JsonValue;

std::unexpected<Error> TypeError(const std::string& where, const char* want, const Json& got) {
  return Fail(where + ": expected " + want + ", got " + JsonTypeName(got));
}

// root names the document in a failure: "manifest[0].RepoTags[7]: ...".
Result<Json> ParseJson(std::string_view text, const JsonShape& shape, const std::string& root) {
  auto doc = ReadJson(text, shape);
  if (!doc) {
    // These two kinds are reported at a place, root followed by the reader's path; the others
    // count as malformed text and give the reason alone.
    if (doc.error().kind == JsonReadError::Kind::kTooLarge ||
        doc.error().kind == JsonReadError::Kind::kDuplicate) {
      return Fail(root + doc.error().path + ": " + doc.error().reason);
    }
    return Fail("invalid JSON: " + doc.error().reason);
  }
  return std::move(*doc);
}

// Null leaves out as it was, so a field keeps whatever the caller had put there.
Status DecodeString(const Json& v, const std::string& where, std::string& out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return TypeError(where, "string", v);
  out = v.get<std::string>();
  return Ok();
}

// Null empties out, unlike in DecodeString. Elements go into a local list that replaces out only
// once all have decoded, so a failure leaves out untouched. A null element becomes an empty
// string: ["a", null] gives "a" and "".
Status DecodeStringList(const Json& v, const std::string& where, std::vector<std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return Ok();
  }
  if (!v.is_array()) return TypeError(where, "array", v);
  std::vector<std::string> items(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    FB_RETURN_IF_ERROR(DecodeString(v[i], where + "[" + std::to_string(i) + "]", items[i]));
  }
  out = std::move(items);
  return Ok();
}

}  // namespace

// What each file keeps: the fields below, nothing of any other member.
const JsonShape& ImageLayoutShape() {
  static const JsonShape text = JsonShape::Scalar();
  static const JsonShape shape = JsonShape::Object({{"imageLayoutVersion", &text}});
  return shape;
}

const JsonShape& DockerImageListShape() {
  // Inner shapes are passed by address, so they are static like the shape returned by reference,
  // and each is declared before the one that uses it.
  static const JsonShape text = JsonShape::Scalar();
  static const JsonShape texts = JsonShape::ArrayOf(&text);
  static const JsonShape image = JsonShape::Object(
      {{"Config", &text}, {"RepoTags", &texts}, {"Layers", &texts}}, sizeof(DockerImageEntry));
  static const JsonShape shape = JsonShape::ArrayOf(&image);
  return shape;
}

Status DecodeImageLayout(std::string_view json, ImageLayout& layout) {
  FB_ASSIGN_OR_RETURN(Json doc, ParseJson(json, ImageLayoutShape(), "oci-layout"));
  // A null document succeeds and leaves layout unchanged.
  if (doc.is_null()) return Ok();
  if (!doc.is_object()) return TypeError("oci-layout", "object", doc);
  for (const auto& [key, value] : doc.items()) {
    if (JsonKeyNames(key, "imageLayoutVersion")) {
      FB_RETURN_IF_ERROR(DecodeString(value, "imageLayoutVersion", layout.version));
    }
  }
  return Ok();
}

Result<std::optional<std::vector<DockerImageEntry>>> DecodeDockerImageList(std::string_view json) {
  FB_ASSIGN_OR_RETURN(Json doc, ParseJson(json, DockerImageListShape(), "manifest"));
  // No value here means the document was null; an empty array gives an empty list instead.
  if (doc.is_null()) return std::nullopt;
  if (!doc.is_array()) return TypeError("manifest", "array", doc);
  // Sized up front so that entries keep their array positions: [null, {"Config": "c"}] gives two
  // images, the first left at its defaults.
  std::vector<DockerImageEntry> images(doc.size());
  for (size_t i = 0; i < doc.size(); ++i) {
    const Json& item = doc[i];
    const std::string where = "manifest[" + std::to_string(i) + "]";
    if (item.is_null()) continue;
    if (!item.is_object()) return TypeError(where, "object", item);
    for (const auto& [key, value] : item.items()) {
      if (JsonKeyNames(key, "Config")) {
        FB_RETURN_IF_ERROR(DecodeString(value, where + ".Config", images[i].config));
      } else if (JsonKeyNames(key, "RepoTags")) {
        FB_RETURN_IF_ERROR(DecodeStringList(value, where + ".RepoTags", images[i].repo_tags));
      } else if (JsonKeyNames(key, "Layers")) {
        FB_RETURN_IF_ERROR(DecodeStringList(value, where + ".Layers", images[i].layers));
      }
    }
  }
  return images;
}

}  // namespace ferrobake
