#include "unpack/documents.h"

#include <limits>

#include "daemon/json_reader.h"

namespace ferrobake {

const Error ErrInvalidDocument = Error::Sentinel("invalid document");

namespace {

using Json = JsonValue;

// --- reading -------------------------------------------------------------------

std::unexpected<Error> DecodeError(const std::string& path, const std::string& what) {
  return Fail(Error::OfKind(ErrInvalidDocument, "decode " + path + ": " + what));
}

std::unexpected<Error> TypeError(const std::string& path, const char* want, const Json& got) {
  return DecodeError(path, std::string("expected ") + want + ", got " + JsonTypeName(got));
}

const Json* Member(const Json& object, std::string_view name) { return JsonMember(object, name); }

bool Absent(const Json* v) { return v == nullptr || v->is_null(); }

// Each Decode function leaves *out unchanged when the value is absent or null.

Status DecodeString(const Json* v, const std::string& path, std::string* out) {
  if (Absent(v)) return Ok();
  if (!v->is_string()) return TypeError(path, "string", *v);
  *out = v->get<std::string>();
  return Ok();
}

Status DecodeInt(const Json* v, const std::string& path, int64_t* out) {
  if (Absent(v)) return Ok();
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    *out = v->get<int64_t>();
    return Ok();
  }
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return DecodeError(path, "integer out of range: " + v->dump());
    }
    *out = static_cast<int64_t>(u);
    return Ok();
  }
  if (v->is_number_float()) return DecodeError(path, "expected integer, got number " + v->dump());
  return TypeError(path, "integer", *v);
}

Status DecodeBool(const Json* v, const std::string& path, bool* out) {
  if (Absent(v)) return Ok();
  if (!v->is_boolean()) return TypeError(path, "boolean", *v);
  *out = v->get<bool>();
  return Ok();
}

// An object value: true when present, false when absent or null.
Result<bool> DecodeObject(const Json* v, const std::string& path) {
  if (Absent(v)) return false;
  if (!v->is_object()) return TypeError(path, "object", *v);
  return true;
}

Result<bool> DecodeArray(const Json* v, const std::string& path) {
  if (Absent(v)) return false;
  if (!v->is_array()) return TypeError(path, "array", *v);
  return true;
}

std::string Elem(const std::string& path, size_t i) { return path + "[" + std::to_string(i) + "]"; }

Status DecodeStringList(const Json* v, const std::string& path, std::vector<std::string>* out) {
  FB_ASSIGN_OR_RETURN(bool present, DecodeArray(v, path));
  if (!present) return Ok();
  std::vector<std::string> list(v->size());
  for (size_t i = 0; i < v->size(); ++i) {
    FB_RETURN_IF_ERROR(DecodeString(&(*v)[i], Elem(path, i), &list[i]));
  }
  *out = std::move(list);
  return Ok();
}

Status DecodeStringMap(const Json* v, const std::string& path,
                       std::map<std::string, std::string>* out) {
  FB_ASSIGN_OR_RETURN(bool present, DecodeObject(v, path));
  if (!present) return Ok();
  std::map<std::string, std::string> map;
  for (const auto& [key, value] : v->items()) {
    FB_RETURN_IF_ERROR(DecodeString(&value, path + "." + key, &map[key]));
  }
  *out = std::move(map);
  return Ok();
}

// A set written as an object whose values are empty objects ({"80/tcp": {}}).
Status DecodeKeySet(const Json* v, const std::string& path, std::set<std::string>* out) {
  FB_ASSIGN_OR_RETURN(bool present, DecodeObject(v, path));
  if (!present) return Ok();
  std::set<std::string> set;
  for (const auto& [key, value] : v->items()) {
    FB_RETURN_IF_ERROR(DecodeObject(&value, path + "." + key));
    set.insert(key);
  }
  *out = std::move(set);
  return Ok();
}

Status DecodeTime(const Json* v, const std::string& path, std::optional<DocumentTime>* out) {
  if (Absent(v)) return Ok();
  if (!v->is_string()) return TypeError(path, "RFC 3339 time text", *v);
  auto t = ParseRFC3339(v->get_ref<const std::string&>());
  if (!t) return Fail(t.error(), "decode " + path);
  *out = *t;
  return Ok();
}

Status DecodePlatform(const Json* v, const std::string& path, std::optional<Platform>* out) {
  FB_ASSIGN_OR_RETURN(bool present, DecodeObject(v, path));
  if (!present) return Ok();
  Platform p;
  FB_RETURN_IF_ERROR(
      DecodeString(Member(*v, "architecture"), path + ".architecture", &p.architecture));
  FB_RETURN_IF_ERROR(DecodeString(Member(*v, "os"), path + ".os", &p.os));
  FB_RETURN_IF_ERROR(DecodeString(Member(*v, "os.version"), path + ".os.version", &p.os_version));
  FB_RETURN_IF_ERROR(
      DecodeStringList(Member(*v, "os.features"), path + ".os.features", &p.os_features));
  FB_RETURN_IF_ERROR(DecodeString(Member(*v, "variant"), path + ".variant", &p.variant));
  *out = std::move(p);
  return Ok();
}

Status DecodeDescriptor(const Json* v, const std::string& path, Descriptor* out) {
  FB_ASSIGN_OR_RETURN(bool present, DecodeObject(v, path));
  if (!present) return Ok();
  Descriptor d;
  FB_RETURN_IF_ERROR(DecodeString(Member(*v, "mediaType"), path + ".mediaType", &d.media_type));
  FB_RETURN_IF_ERROR(DecodeString(Member(*v, "digest"), path + ".digest", &d.digest));
  FB_RETURN_IF_ERROR(DecodeInt(Member(*v, "size"), path + ".size", &d.size));
  FB_RETURN_IF_ERROR(DecodeStringList(Member(*v, "urls"), path + ".urls", &d.urls));
  FB_RETURN_IF_ERROR(
      DecodeStringMap(Member(*v, "annotations"), path + ".annotations", &d.annotations));
  FB_RETURN_IF_ERROR(DecodePlatform(Member(*v, "platform"), path + ".platform", &d.platform));
  *out = std::move(d);
  return Ok();
}

Status DecodeDescriptorList(const Json* v, const std::string& path, std::vector<Descriptor>* out) {
  FB_ASSIGN_OR_RETURN(bool present, DecodeArray(v, path));
  if (!present) return Ok();
  std::vector<Descriptor> list(v->size());
  for (size_t i = 0; i < v->size(); ++i) {
    FB_RETURN_IF_ERROR(DecodeDescriptor(&(*v)[i], Elem(path, i), &list[i]));
  }
  *out = std::move(list);
  return Ok();
}

Status DecodeImageConfig(const Json* v, const std::string& path, ImageConfig* out) {
  FB_ASSIGN_OR_RETURN(bool present, DecodeObject(v, path));
  if (!present) return Ok();
  ImageConfig c;
  FB_RETURN_IF_ERROR(DecodeString(Member(*v, "User"), path + ".User", &c.user));
  FB_RETURN_IF_ERROR(
      DecodeKeySet(Member(*v, "ExposedPorts"), path + ".ExposedPorts", &c.exposed_ports));
  FB_RETURN_IF_ERROR(DecodeStringList(Member(*v, "Env"), path + ".Env", &c.env));
  FB_RETURN_IF_ERROR(
      DecodeStringList(Member(*v, "Entrypoint"), path + ".Entrypoint", &c.entrypoint));
  FB_RETURN_IF_ERROR(DecodeStringList(Member(*v, "Cmd"), path + ".Cmd", &c.cmd));
  FB_RETURN_IF_ERROR(DecodeKeySet(Member(*v, "Volumes"), path + ".Volumes", &c.volumes));
  FB_RETURN_IF_ERROR(DecodeString(Member(*v, "WorkingDir"), path + ".WorkingDir", &c.working_dir));
  FB_RETURN_IF_ERROR(DecodeStringMap(Member(*v, "Labels"), path + ".Labels", &c.labels));
  FB_RETURN_IF_ERROR(DecodeString(Member(*v, "StopSignal"), path + ".StopSignal", &c.stop_signal));
  *out = std::move(c);
  return Ok();
}

Status DecodeRootFS(const Json* v, const std::string& path, RootFS* out) {
  FB_ASSIGN_OR_RETURN(bool present, DecodeObject(v, path));
  if (!present) return Ok();
  RootFS r;
  FB_RETURN_IF_ERROR(DecodeString(Member(*v, "type"), path + ".type", &r.type));
  FB_RETURN_IF_ERROR(DecodeStringList(Member(*v, "diff_ids"), path + ".diff_ids", &r.diff_ids));
  *out = std::move(r);
  return Ok();
}

Status DecodeHistory(const Json* v, const std::string& path, std::vector<History>* out) {
  FB_ASSIGN_OR_RETURN(bool present, DecodeArray(v, path));
  if (!present) return Ok();
  std::vector<History> list(v->size());
  for (size_t i = 0; i < v->size(); ++i) {
    const Json* e = &(*v)[i];
    std::string at = Elem(path, i);
    FB_ASSIGN_OR_RETURN(bool entry, DecodeObject(e, at));
    if (!entry) continue;
    History& h = list[i];
    FB_RETURN_IF_ERROR(DecodeTime(Member(*e, "created"), at + ".created", &h.created));
    FB_RETURN_IF_ERROR(DecodeString(Member(*e, "created_by"), at + ".created_by", &h.created_by));
    FB_RETURN_IF_ERROR(DecodeString(Member(*e, "author"), at + ".author", &h.author));
    FB_RETURN_IF_ERROR(DecodeString(Member(*e, "comment"), at + ".comment", &h.comment));
    FB_RETURN_IF_ERROR(DecodeBool(Member(*e, "empty_layer"), at + ".empty_layer", &h.empty_layer));
  }
  *out = std::move(list);
  return Ok();
}

Result<Json> ParseJson(std::string_view text, const JsonShape& shape, const std::string& what) {
  auto doc = ReadJson(text, shape, {.replace_invalid_utf8 = true});
  if (!doc) {
    if (doc.error().kind == JsonReadError::Kind::kTooLarge ||
        doc.error().kind == JsonReadError::Kind::kDuplicate) {
      return DecodeError(what + doc.error().path, doc.error().reason);
    }
    return DecodeError(what, "invalid JSON: " + doc.error().reason);
  }
  return std::move(*doc);
}

// What each document keeps: the fields of its record, nothing of any other
// member.
const JsonShape kScalar = JsonShape::Scalar();
const JsonShape kScalars = JsonShape::ArrayOf(&kScalar, sizeof(std::string));
const JsonShape kScalarMap = JsonShape::MapOf(&kScalar, 64);
const JsonShape kPlatform = JsonShape::Object({{"architecture", &kScalar},
                                               {"os", &kScalar},
                                               {"os.version", &kScalar},
                                               {"os.features", &kScalars},
                                               {"variant", &kScalar}},
                                              sizeof(Platform));
const JsonShape kDescriptor = JsonShape::Object({{"mediaType", &kScalar},
                                                 {"digest", &kScalar},
                                                 {"size", &kScalar},
                                                 {"urls", &kScalars},
                                                 {"annotations", &kScalarMap},
                                                 {"platform", &kPlatform}},
                                                sizeof(Descriptor));
const JsonShape kDescriptors = JsonShape::ArrayOf(&kDescriptor);
// A member of the other document kind counts by its presence alone: a scalar
// shape keeps an array or object as an empty one, so none of its contents is
// held.
const JsonShape& kPresence = kScalar;
const JsonShape kIndexShape = JsonShape::Object({{"schemaVersion", &kScalar},
                                                 {"mediaType", &kScalar},
                                                 {"manifests", &kDescriptors},
                                                 {"annotations", &kScalarMap},
                                                 {"config", &kPresence},
                                                 {"layers", &kPresence}});
const JsonShape kManifestShape = JsonShape::Object({{"schemaVersion", &kScalar},
                                                    {"mediaType", &kScalar},
                                                    {"config", &kDescriptor},
                                                    {"layers", &kDescriptors},
                                                    {"annotations", &kScalarMap},
                                                    {"manifests", &kPresence}});
// Sets written as objects keep their keys only.
const JsonShape kKeySet = JsonShape::MapOf(&kScalar, 64);
const JsonShape kRunConfig = JsonShape::Object({{"User", &kScalar},
                                                {"ExposedPorts", &kKeySet},
                                                {"Env", &kScalars},
                                                {"Entrypoint", &kScalars},
                                                {"Cmd", &kScalars},
                                                {"Volumes", &kKeySet},
                                                {"WorkingDir", &kScalar},
                                                {"Labels", &kScalarMap},
                                                {"StopSignal", &kScalar}});
const JsonShape kRootFS = JsonShape::Object({{"type", &kScalar}, {"diff_ids", &kScalars}});
const JsonShape kHistoryEntry = JsonShape::Object({{"created", &kScalar},
                                                   {"created_by", &kScalar},
                                                   {"author", &kScalar},
                                                   {"comment", &kScalar},
                                                   {"empty_layer", &kScalar}},
                                                  sizeof(History));
const JsonShape kHistory = JsonShape::ArrayOf(&kHistoryEntry);
const JsonShape kImageShape = JsonShape::Object({{"created", &kScalar},
                                                 {"author", &kScalar},
                                                 {"architecture", &kScalar},
                                                 {"os", &kScalar},
                                                 {"config", &kRunConfig},
                                                 {"rootfs", &kRootFS},
                                                 {"history", &kHistory}});

// --- times -------------------------------------------------------------------------

bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && LeapYear(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// --- writing -------------------------------------------------------------------------

void WriteStringMapMember(JsonWriter& w, const char* key,
                          const std::map<std::string, std::string>& map) {
  if (map.empty()) return;
  w.Key(key);
  w.StringMap(map);
}

void WriteDescriptorList(JsonWriter& w, const std::vector<Descriptor>& list) {
  w.BeginArray();
  for (const Descriptor& d : list) WriteDescriptor(w, d);
  w.EndArray();
}

}  // namespace

Result<DocumentTime> ParseRFC3339(std::string_view s) {
  auto bad = [&]() {
    return Fail(Error::OfKind(ErrInvalidDocument, "invalid RFC 3339 time " + Quote(s)));
  };
  int year, month, day, hour, minute, second;
  if (!Digits(s, 0, 4, &year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, &month) ||
      s[7] != '-' || !Digits(s, 8, 2, &day) || s[10] != 'T' || !Digits(s, 11, 2, &hour) ||
      s[13] != ':' || !Digits(s, 14, 2, &minute) || s[16] != ':' || !Digits(s, 17, 2, &second)) {
    return bad();
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return bad();
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    int32_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;  // digits past the ninth are dropped
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (s[pos] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  int64_t secs = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return DocumentTime{secs - offset, nanos};
}

const JsonShape& IndexShape() { return kIndexShape; }
const JsonShape& ManifestShape() { return kManifestShape; }
const JsonShape& ImageShape() { return kImageShape; }

Result<Index> ParseIndex(std::string_view json) {
  const std::string root = "index";
  FB_ASSIGN_OR_RETURN(Json doc, ParseJson(json, kIndexShape, root));
  Index index;
  FB_ASSIGN_OR_RETURN(bool present, DecodeObject(&doc, root));
  if (!present) return index;
  FB_RETURN_IF_ERROR(
      DecodeInt(Member(doc, "schemaVersion"), root + ".schemaVersion", &index.schema_version));
  FB_RETURN_IF_ERROR(
      DecodeString(Member(doc, "mediaType"), root + ".mediaType", &index.media_type));
  FB_RETURN_IF_ERROR(
      DecodeDescriptorList(Member(doc, "manifests"), root + ".manifests", &index.manifests));
  FB_RETURN_IF_ERROR(
      DecodeStringMap(Member(doc, "annotations"), root + ".annotations", &index.annotations));
  index.has_config = !Absent(Member(doc, "config"));
  index.has_layers = !Absent(Member(doc, "layers"));
  return index;
}

Result<Manifest> ParseManifest(std::string_view json) {
  const std::string root = "manifest";
  FB_ASSIGN_OR_RETURN(Json doc, ParseJson(json, kManifestShape, root));
  Manifest m;
  FB_ASSIGN_OR_RETURN(bool present, DecodeObject(&doc, root));
  if (!present) return m;
  FB_RETURN_IF_ERROR(
      DecodeInt(Member(doc, "schemaVersion"), root + ".schemaVersion", &m.schema_version));
  FB_RETURN_IF_ERROR(DecodeString(Member(doc, "mediaType"), root + ".mediaType", &m.media_type));
  FB_RETURN_IF_ERROR(DecodeDescriptor(Member(doc, "config"), root + ".config", &m.config));
  FB_RETURN_IF_ERROR(DecodeDescriptorList(Member(doc, "layers"), root + ".layers", &m.layers));
  FB_RETURN_IF_ERROR(
      DecodeStringMap(Member(doc, "annotations"), root + ".annotations", &m.annotations));
  m.has_manifests = !Absent(Member(doc, "manifests"));
  return m;
}

Result<Image> ParseImage(std::string_view json) {
  const std::string root = "image config";
  FB_ASSIGN_OR_RETURN(Json doc, ParseJson(json, kImageShape, root));
  Image image;
  FB_ASSIGN_OR_RETURN(bool present, DecodeObject(&doc, root));
  if (!present) return image;
  FB_RETURN_IF_ERROR(DecodeTime(Member(doc, "created"), root + ".created", &image.created));
  FB_RETURN_IF_ERROR(DecodeString(Member(doc, "author"), root + ".author", &image.author));
  FB_RETURN_IF_ERROR(
      DecodeString(Member(doc, "architecture"), root + ".architecture", &image.architecture));
  FB_RETURN_IF_ERROR(DecodeString(Member(doc, "os"), root + ".os", &image.os));
  FB_RETURN_IF_ERROR(DecodeImageConfig(Member(doc, "config"), root + ".config", &image.config));
  FB_RETURN_IF_ERROR(DecodeRootFS(Member(doc, "rootfs"), root + ".rootfs", &image.rootfs));
  FB_RETURN_IF_ERROR(DecodeHistory(Member(doc, "history"), root + ".history", &image.history));
  return image;
}

void WritePlatform(JsonWriter& w, const Platform& p) {
  w.BeginObject();
  w.Key("architecture");
  w.String(p.architecture);
  w.Key("os");
  w.String(p.os);
  if (!p.os_version.empty()) {
    w.Key("os.version");
    w.String(p.os_version);
  }
  if (!p.os_features.empty()) {
    w.Key("os.features");
    w.StringArray(p.os_features);
  }
  if (!p.variant.empty()) {
    w.Key("variant");
    w.String(p.variant);
  }
  w.EndObject();
}

void WriteDescriptor(JsonWriter& w, const Descriptor& d) {
  w.BeginObject();
  if (!d.media_type.empty()) {
    w.Key("mediaType");
    w.String(d.media_type);
  }
  w.Key("digest");
  w.String(d.digest);
  w.Key("size");
  w.Int(d.size);
  if (!d.urls.empty()) {
    w.Key("urls");
    w.StringArray(d.urls);
  }
  WriteStringMapMember(w, "annotations", d.annotations);
  if (d.platform) {
    w.Key("platform");
    WritePlatform(w, *d.platform);
  }
  w.EndObject();
}

std::string EncodeIndex(const Index& index) {
  JsonWriter w;
  w.BeginObject();
  w.Key("schemaVersion");
  w.Int(index.schema_version);
  if (!index.media_type.empty()) {
    w.Key("mediaType");
    w.String(index.media_type);
  }
  w.Key("manifests");
  if (index.manifests.empty()) {
    w.Null();
  } else {
    WriteDescriptorList(w, index.manifests);
  }
  WriteStringMapMember(w, "annotations", index.annotations);
  w.EndObject();
  return w.Take();
}

std::string EncodeManifest(const Manifest& manifest) {
  JsonWriter w;
  w.BeginObject();
  w.Key("schemaVersion");
  w.Int(manifest.schema_version);
  if (!manifest.media_type.empty()) {
    w.Key("mediaType");
    w.String(manifest.media_type);
  }
  w.Key("config");
  WriteDescriptor(w, manifest.config);
  w.Key("layers");
  WriteDescriptorList(w, manifest.layers);
  WriteStringMapMember(w, "annotations", manifest.annotations);
  w.EndObject();
  return w.Take();
}

}  // namespace ferrobake
