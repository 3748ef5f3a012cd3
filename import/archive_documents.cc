#include "import/archive_documents.h"

#include <nlohmann/json.hpp>

#include "daemon/lower_case.h"
#include "unpack/json_type_name.h"

namespace ferrobake {

namespace {

// Keeps members in document order, so that when two keys name one field the
// later one wins, as if each were assigned in turn.
using Json = nlohmann::ordered_json;

std::unexpected<Error> TypeError(const std::string& where, const char* want, const Json& got) {
  return Fail(where + ": expected " + want + ", got " + JsonTypeName(got));
}

Result<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    // Keep the reason, not the library's "[json.exception.parse_error.101] " tag.
    std::string reason = e.what();
    if (size_t tag = reason.find("] ");
        reason.starts_with("[json.exception") && tag != std::string::npos) {
      reason.erase(0, tag + 2);
    }
    return Fail("invalid JSON: " + reason);
  }
}

// True when key names the field regardless of letter case.  Besides ASCII,
// two characters fold onto field letters: the Kelvin sign (whose lower-case
// form is "k") and the long s (which folds to "s").
bool KeyNames(const std::string& key, std::string_view lower_name) {
  std::string folded = LowerCase(key);
  for (size_t at = folded.find("\xc5\xbf"); at != std::string::npos;
       at = folded.find("\xc5\xbf", at)) {
    folded.replace(at, 2, "s");
  }
  return folded == lower_name;
}

Status DecodeString(const Json& v, const std::string& where, std::string& out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return TypeError(where, "string", v);
  out = v.get<std::string>();
  return Ok();
}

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

Status DecodeImageLayout(std::string_view json, ImageLayout& layout) {
  FB_ASSIGN_OR_RETURN(Json doc, ParseJson(json));
  if (doc.is_null()) return Ok();
  if (!doc.is_object()) return TypeError("oci-layout", "object", doc);
  for (const auto& [key, value] : doc.items()) {
    if (KeyNames(key, "imagelayoutversion")) {
      FB_RETURN_IF_ERROR(DecodeString(value, "imageLayoutVersion", layout.version));
    }
  }
  return Ok();
}

Result<std::optional<std::vector<DockerImageEntry>>> DecodeDockerImageList(std::string_view json) {
  FB_ASSIGN_OR_RETURN(Json doc, ParseJson(json));
  if (doc.is_null()) return std::nullopt;
  if (!doc.is_array()) return TypeError("manifest", "array", doc);
  std::vector<DockerImageEntry> images(doc.size());
  for (size_t i = 0; i < doc.size(); ++i) {
    const Json& item = doc[i];
    const std::string where = "manifest[" + std::to_string(i) + "]";
    if (item.is_null()) continue;
    if (!item.is_object()) return TypeError(where, "object", item);
    for (const auto& [key, value] : item.items()) {
      if (KeyNames(key, "config")) {
        FB_RETURN_IF_ERROR(DecodeString(value, where + ".Config", images[i].config));
      } else if (KeyNames(key, "repotags")) {
        FB_RETURN_IF_ERROR(DecodeStringList(value, where + ".RepoTags", images[i].repo_tags));
      } else if (KeyNames(key, "layers")) {
        FB_RETURN_IF_ERROR(DecodeStringList(value, where + ".Layers", images[i].layers));
      }
    }
  }
  return images;
}

}  // namespace ferrobake
