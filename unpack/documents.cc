/*
 * Maps image documents between JSON and records. The VisitJsonFields overloads are tables that
 * pair a record's fields with JSON keys and omission rules, and the codec follows them. For
 * reading, ParseDocument passes the text and a DocumentDialect, which words the errors and sets
 * the reader's options, to ReadJsonRecord; for writing, WriteRecord passes a record to EncodeJson.
 * The public functions choose the record type and, when parsing, the root name that starts each
 * error path.
 */
#include "unpack/documents.h"

#include "daemon/json_codec.h"
#include "daemon/json_reader.h"

namespace ferrobake {

const Error ErrInvalidDocument = Error::Sentinel("invalid document");

// "created" times: a text in RFC 3339 form.
template <>
struct JsonLeaf<DocumentTime> {
  // The shape is that of a plain string, since the value stays text until Decode parses it.
  static const JsonShape& Shape() { return JsonShapeOf<std::string>(); }
  static Status Decode(const JsonValue& v, DocumentTime& out, const std::string& path,
                       const JsonDialect& dialect) {
    // The type is tested before the string reference is taken, which needs the value to be a
    // string.
    if (!v.is_string()) return Fail(dialect.WrongType(v, "RFC 3339 time text", path));
    auto time = ParseRFC3339(v.get_ref<const std::string&>());
    if (!time) return Fail(dialect.Invalid(time.error(), path));
    out = *time;
    return Ok();
  }
};

// The field tables, in the order of the documents' keys.

template <JsonRecordOf<Platform> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  // Both keys are written even when empty: a default Platform encodes as
  // {"architecture":"","os":""}.
  field("architecture", r.architecture, JsonRule::kAlways);
  field("os", r.os, JsonRule::kAlways);
  field("os.version", r.os_version, JsonRule::kOmitEmpty);
  field("os.features", r.os_features, JsonRule::kOmitEmpty);
  field("variant", r.variant, JsonRule::kOmitEmpty);
}

template <JsonRecordOf<Descriptor> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("mediaType", r.media_type, JsonRule::kOmitEmpty);
  field("digest", r.digest, JsonRule::kAlways);
  field("size", r.size, JsonRule::kAlways);
  field("urls", r.urls, JsonRule::kOmitEmpty);
  field("annotations", r.annotations, JsonRule::kOmitEmpty);
  field("platform", r.platform, JsonRule::kOmitEmpty);
}

// Each of an index and a manifest notes whether it holds a member of the
// other kind, by its presence alone: none of its contents is kept.
template <JsonRecordOf<Index> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  // Reordering these lines or changing a rule changes the bytes of a generated index, and with
  // them its digest. The same holds for the tables of Manifest, Descriptor and Platform.
  field("schemaVersion", r.schema_version, JsonRule::kAlways);
  field("mediaType", r.media_type, JsonRule::kOmitEmpty);
  field("manifests", r.manifests, JsonRule::kNullWhenEmpty);
  field("annotations", r.annotations, JsonRule::kOmitEmpty);
  field("config", r.has_config, JsonRule::kPresence);
  field("layers", r.has_layers, JsonRule::kPresence);
}

template <JsonRecordOf<Manifest> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("schemaVersion", r.schema_version, JsonRule::kAlways);
  field("mediaType", r.media_type, JsonRule::kOmitEmpty);
  field("config", r.config, JsonRule::kAlways);
  field("layers", r.layers, JsonRule::kAlways);
  field("annotations", r.annotations, JsonRule::kOmitEmpty);
  field("manifests", r.has_manifests, JsonRule::kPresence);
}

// The records of an image configuration are read, never written.

template <JsonRecordOf<ImageConfig> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("User", r.user, JsonRule::kOmitEmpty);
  // A JSON object whose values must be objects too, as for "Volumes": {"80/tcp":true} is refused
  // with "expected object, got boolean".
  field("ExposedPorts", r.exposed_ports, JsonRule::kOmitEmpty);
  field("Env", r.env, JsonRule::kOmitEmpty);
  field("Entrypoint", r.entrypoint, JsonRule::kOmitEmpty);
  field("Cmd", r.cmd, JsonRule::kOmitEmpty);
  field("Volumes", r.volumes, JsonRule::kOmitEmpty);
  field("WorkingDir", r.working_dir, JsonRule::kOmitEmpty);
  field("Labels", r.labels, JsonRule::kOmitEmpty);
  field("StopSignal", r.stop_signal, JsonRule::kOmitEmpty);
}

template <JsonRecordOf<RootFS> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("type", r.type, JsonRule::kAlways);
  field("diff_ids", r.diff_ids, JsonRule::kAlways);
}

template <JsonRecordOf<History> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  // A missing or null time leaves the optional unset, which keeps it apart from a real time of
  // 1970-01-01T00:00:00Z.
  field("created", r.created, JsonRule::kOmitEmpty);
  field("created_by", r.created_by, JsonRule::kOmitEmpty);
  field("author", r.author, JsonRule::kOmitEmpty);
  field("comment", r.comment, JsonRule::kOmitEmpty);
  field("empty_layer", r.empty_layer, JsonRule::kOmitEmpty);
}

template <JsonRecordOf<Image> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("created", r.created, JsonRule::kOmitEmpty);
  field("author", r.author, JsonRule::kOmitEmpty);
  field("architecture", r.architecture, JsonRule::kAlways);
  field("os", r.os, JsonRule::kAlways);
  field("config", r.config, JsonRule::kOmitEmpty);
  field("rootfs", r.rootfs, JsonRule::kAlways);
  field("history", r.history, JsonRule::kOmitEmpty);
}

namespace {

// Failures of kind ErrInvalidDocument, named by the field from the
// document's root: "decode manifest.layers[1].size: expected integer, got
// string".  Fields are decoded in table order.
class DocumentDialect : public JsonDialect {
 public:
  explicit DocumentDialect(std::string root) : root_(std::move(root)) {}

  std::string RootPath() const override { return root_; }
  // Replacement applies inside texts; a stray byte between tokens still makes the document invalid
  // JSON.
  JsonReadOptions ReadOptions() const override { return {.replace_invalid_utf8 = true}; }
  bool DecodesInTableOrder() const override { return true; }

  Error Unreadable(const JsonReadError& e) const override {
    // These two kinds belong to a place in the document, so the message names it. The reader's
    // path carries its own separator: "image config" + ".config.User". Other read errors concern
    // the text as a whole and name the root alone.
    if (e.kind == JsonReadError::Kind::kTooLarge || e.kind == JsonReadError::Kind::kDuplicate) {
      return Failure(root_ + e.path, e.reason);
    }
    return Failure(root_, "invalid JSON: " + e.reason);
  }

  Error WrongType(const JsonValue& got, std::string_view type,
                  const std::string& path) const override {
    if (type == "int64") {
      // A number can still mismatch int64. An unsigned one gets here by being too large, such as
      // 9223372036854775808, which is 2^63. A float is refused even when its value is whole: 1e3
      // is reported as "number 1000.0".
      if (got.is_number_unsigned()) return Failure(path, "integer out of range: " + got.dump());
      if (got.is_number_float()) return Failure(path, "expected integer, got number " + got.dump());
    }
    return Failure(
        path, "expected " + std::string(DocumentTypeName(type)) + ", got " + JsonTypeName(got));
  }

  Error Invalid(const Error& cause, const std::string& path) const override {
    // Adds the path and keeps the kind of the cause, which ParseRFC3339 has already set to
    // ErrInvalidDocument.
    return Error::Wrap(cause, "decode " + path);
  }

 private:
  static Error Failure(const std::string& path, const std::string& what) {
    return Error::OfKind(ErrInvalidDocument, "decode " + path + ": " + what);
  }

  // The JSON names of the codec's types.
  static std::string_view DocumentTypeName(std::string_view type) {
    if (type == "bool") return "boolean";
    if (type == "int64") return "integer";
    if (type == "list") return "array";
    if (type == "map") return "object";
    // Other names pass through unchanged, among them the "RFC 3339 time text" that the
    // DocumentTime leaf gives.
    return type;
  }

  std::string root_;
};

template <class T>
Result<T> ParseDocument(std::string_view json, std::string root) {
  // The defaults of the record are what a caller sees for missing or null keys: the text "null"
  // read as a manifest equals Manifest{}.
  T record;
  FB_RETURN_IF_ERROR(ReadJsonRecord(json, DocumentDialect(std::move(root)), record));
  return record;
}

// These records hold no leaf, so writing them cannot fail.
template <class T>
void WriteRecord(JsonWriter& w, const T& record) {
  // The leaf defined above, for DocumentTime, has a Decode and no counterpart for writing. Image
  // and History hold such times, so they must not be passed here: a failure would be dropped.
  IgnoreError(EncodeJson(w, record));
}

template <class T>
std::string EncodeDocument(const T& record) {
  JsonWriter w;
  WriteRecord(w, record);
  return w.Take();
}

}  // namespace

const JsonShape& IndexShape() { return JsonShapeOf<Index>(); }
const JsonShape& ManifestShape() { return JsonShapeOf<Manifest>(); }
const JsonShape& ImageShape() { return JsonShapeOf<Image>(); }

Result<Index> ParseIndex(std::string_view json) { return ParseDocument<Index>(json, "index"); }

Result<Manifest> ParseManifest(std::string_view json) {
  return ParseDocument<Manifest>(json, "manifest");
}

// The root name is followed by the record's own "config" key, hence paths such as "image
// config.config.User".
Result<Image> ParseImage(std::string_view json) {
  return ParseDocument<Image>(json, "image config");
}

std::string EncodeIndex(const Index& index) { return EncodeDocument(index); }
std::string EncodeManifest(const Manifest& manifest) { return EncodeDocument(manifest); }

void WriteDescriptor(JsonWriter& w, const Descriptor& d) { WriteRecord(w, d); }
void WritePlatform(JsonWriter& w, const Platform& p) { WriteRecord(w, p); }

}  // namespace ferrobake
