// The image documents: the records of an image index (or manifest list), an
// image manifest and an image configuration, how they are read from JSON, and
// how generated indexes and manifests are written as JSON.
//
// Reading is lenient about what a document says and strict about how it says
// it: object keys are matched without regard to ASCII letter case; a document
// in which two members name one field (or a map holds one key twice) is
// refused, e.g.
//   decode image config.config.User: the field is named twice ("User" and "user")
// keys that name no field are ignored; a missing key or a JSON null leaves the
// field empty.  A value of the wrong JSON type, a non-integral or out-of-range
// integer, a "created" time that is not an RFC 3339 date-time, and text that is not JSON are errors
// of kind ErrInvalidDocument whose text names the offending field, e.g.
//   decode manifest.layers[1].size: expected integer, got string
// Media types, digests, "schemaVersion" and "rootfs"."type" are taken as
// written and not validated.  Reading and writing follow the records' field
// tables through the JSON codec (daemon/json_codec.h); reading goes through
// the bounded JSON reader (daemon/json_reader.h): members no record names are skipped while
// parsing, and nesting past its depth limit or fields past its memory bound fail as invalid
// documents ("decode manifest: invalid JSON: nested deeper than 1000 levels").  Bytes that are not
// UTF-8 read as U+FFFD.
//
// Writing produces compact JSON: keys in record-field order, empty optional
// fields left out, map keys in ascending byte order, texts escaped by
// JsonWriter.  Encoding the same record twice gives the same bytes, so the
// digest of a generated document is stable across runs.
//
// Thread safety: pure functions over values; safe from any thread.

#ifndef FERROBAKE_UNPACK_DOCUMENTS_H_
#define FERROBAKE_UNPACK_DOCUMENTS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/descriptor.h"
#include "daemon/errors.h"
#include "daemon/json_writer.h"
#include "unpack/document_time.h"

namespace ferrobake {

class JsonShape;

// The kind of every error that reports a malformed document.
extern const Error ErrInvalidDocument;  // "invalid document"

// An image index or Docker manifest list.
struct Index {
  int64_t schema_version = 0;
  std::string media_type;  // left out of JSON when empty
  // Written as null when empty: a generated index fills this list by
  // appending, and one over no images has never been filled.
  std::vector<Descriptor> manifests;
  std::map<std::string, std::string> annotations;  // left out when empty
  // Whether the document holds a "config" or a "layers" member (not null),
  // the members of a manifest.  Only their presence is kept: a document that
  // reads as both kinds is refused by its readers.  Never written.
  bool has_config = false;
  bool has_layers = false;

  bool operator==(const Index&) const = default;
};

// An image manifest (OCI or Docker version 2).
struct Manifest {
  int64_t schema_version = 0;
  std::string media_type;  // left out of JSON when empty
  Descriptor config;
  // Written as [] when empty: a manifest's layer list always exists, even for
  // an image without layers.
  std::vector<Descriptor> layers;
  std::map<std::string, std::string> annotations;  // left out when empty
  // Whether the document holds a "manifests" member (not null), the entries
  // of an index.  Only its presence is kept, as for Index::has_config.  Never
  // written.
  bool has_manifests = false;

  bool operator==(const Manifest&) const = default;
};

// The run configuration of an image: how a container of it starts.
struct ImageConfig {
  std::string user;
  std::set<std::string> exposed_ports;  // the keys of "ExposedPorts"
  std::vector<std::string> env;
  std::vector<std::string> entrypoint;
  std::vector<std::string> cmd;
  std::set<std::string> volumes;  // the keys of "Volumes"
  std::string working_dir;
  std::map<std::string, std::string> labels;
  std::string stop_signal;

  bool operator==(const ImageConfig&) const = default;
};

// The layers of an image by their uncompressed digests, base layer first.
struct RootFS {
  std::string type;
  std::vector<std::string> diff_ids;

  bool operator==(const RootFS&) const = default;
};

// One step of an image's build history.
struct History {
  std::optional<DocumentTime> created;
  std::string created_by;
  std::string author;
  std::string comment;
  bool empty_layer = false;

  bool operator==(const History&) const = default;
};

// An image configuration.
struct Image {
  std::optional<DocumentTime> created;
  std::string author;
  std::string architecture;
  std::string os;
  ImageConfig config;
  RootFS rootfs;
  std::vector<History> history;

  bool operator==(const Image&) const = default;
};

// Parse json as one document.  On failure the error is of kind
// ErrInvalidDocument and says which field was wrong and how.
Result<Index> ParseIndex(std::string_view json);
Result<Manifest> ParseManifest(std::string_view json);
Result<Image> ParseImage(std::string_view json);

// What each reader keeps of its document: for tests that check the reader
// against a full parse.
const JsonShape& IndexShape();
const JsonShape& ManifestShape();
const JsonShape& ImageShape();

// The compact JSON text of a generated document (no final newline).
std::string EncodeIndex(const Index& index);
std::string EncodeManifest(const Manifest& manifest);

// Write one descriptor or platform as a JSON object at the writer's current
// position, with the document keys and omission rules.
void WriteDescriptor(JsonWriter& w, const Descriptor& d);
void WritePlatform(JsonWriter& w, const Platform& p);

}  // namespace ferrobake

#endif  // FERROBAKE_UNPACK_DOCUMENTS_H_
