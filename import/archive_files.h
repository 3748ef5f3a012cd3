// The two files of an image archive that describe it rather than hold blobs:
// "oci-layout" (the OCI image layout version) and "manifest.json" (the list of
// images of the Docker save form).  Keys are matched without regard to ASCII
// letter case, keys that name no field are ignored (skipped while parsing), a
// field named by two members ("Config" and "config") is refused, and a JSON
// null leaves a field as it was.  Both are read by the bounded JSON
// reader (daemon/json_reader.h): nesting past its depth limit fails with
// "invalid JSON: nested deeper than 1000 levels".
//
// Thread safety: pure functions; safe from any thread.

#ifndef FERROBAKE_IMPORT_ARCHIVE_FILES_H_
#define FERROBAKE_IMPORT_ARCHIVE_FILES_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/errors.h"

namespace ferrobake {

class JsonShape;

// The content of "oci-layout".
struct ImageLayout {
  std::string version;  // "imageLayoutVersion"
};

// One image of "manifest.json".
struct DockerImageEntry {
  std::string config;                  // "Config": path of the configuration file
  std::vector<std::string> repo_tags;  // "RepoTags": image names
  std::vector<std::string> layers;     // "Layers": layer file paths, base first

  bool operator==(const DockerImageEntry&) const = default;
};

// Decodes json into layout, changing only the fields the text sets (so a
// second "oci-layout" of the archive overrides the first field by field).
// Fails on text that is not JSON or values of the wrong type.
Status DecodeImageLayout(std::string_view json, ImageLayout& layout);

// Decodes "manifest.json": the list of images, or nullopt when the text is
// the JSON null.  Fails on text that is not JSON or values of the wrong type.
Result<std::optional<std::vector<DockerImageEntry>>> DecodeDockerImageList(std::string_view json);

// What each decoder keeps of its text: for tests that check the reader
// against a full parse.
const JsonShape& ImageLayoutShape();
const JsonShape& DockerImageListShape();

}  // namespace ferrobake

#endif  // FERROBAKE_IMPORT_ARCHIVE_FILES_H_
