// The one codec between JSON documents and typed records: each record type
// lists its fields once, and that table yields what the bounded reader keeps
// of a document (JsonShapeOf), the typed decoding of what it kept
// (DecodeJson, ReadJsonRecord) and the encoding through JsonWriter
// (EncodeJson).  A field cannot be written under one name and read under
// another, and a reader cannot keep a member that no record decodes.
//
// A record's table is a function template found by argument-dependent lookup,
// declared in the record's namespace before the codec is used on it:
//
//   template <JsonRecordOf<Platform> R, class F>
//   static void VisitJsonFields(R& r, F&& field) {
//     field("architecture", r.architecture, JsonRule::kAlways);
//     field("os.version", r.os_version, JsonRule::kOmitEmpty);
//   }
//
// Field values may be texts, booleans, integers (int64_t, uint16_t, uint32_t,
// uint64_t), std::optional, std::vector, std::map keyed by text, a
// std::set<std::string> (written as an object whose values are objects, as
// {"80/tcp": {}}), records, and leaf types for which JsonLeaf is specialized.
//
// Decoding: a member is matched to the field its key names (JsonShape's
// rule: the exactly named field first, else the first that JsonKeyNames
// matches); the reader has already refused a field named twice.  A JSON null
// or a missing member leaves a field as it was, except that null empties an
// optional, a list or a map.  Lists are decoded into the elements already
// present, maps keep the keys they held.  What failures say, and in what
// order fields are decoded, is the document's JsonDialect.
//
// Encoding: fields in table order; map and set keys in byte order.
//
// Thread safety: shapes are built once and shared; the functions keep no
// state.

#ifndef FERROBAKE_DAEMON_JSON_CODEC_H_
#define FERROBAKE_DAEMON_JSON_CODEC_H_

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "daemon/errors.h"
#include "daemon/json_reader.h"
#include "daemon/json_writer.h"

namespace ferrobake {

// How a field is written, and for kPresence how it is read.
enum class JsonRule {
  kAlways,         // always written
  kOmitEmpty,      // left out when empty (see JsonIsEmpty)
  kNullWhenEmpty,  // written as null when empty
  // A bool that says whether the document holds the member (not null); its
  // value is not kept, and the field is never written.
  kPresence,
};

// The document-kind specifics of decoding: where the root sits, how the text
// is read, and the wording of every failure, which each kind of document
// keeps in its own style.
class JsonDialect {
 public:
  virtual ~JsonDialect() = default;

  // The path of the document's value, the start of every path below.
  virtual std::string RootPath() const { return ""; }
  virtual JsonReadOptions ReadOptions() const { return {}; }
  // Whether a record's fields are decoded in table order, so that of two
  // wrong fields the first of the table is reported; otherwise in document
  // order.
  virtual bool DecodesInTableOrder() const { return false; }

  // The reader refused the text.
  virtual Error Unreadable(const JsonReadError& e) const = 0;
  // The value at path is not of the field's type.  type is "string",
  // "bool", "int64", "uint16", "uint32", "uint64", "list", "map", "object"
  // or a leaf's name; for an integer type, got may also be a number out of
  // its range or with a fraction.
  virtual Error WrongType(const JsonValue& got, std::string_view type,
                          const std::string& path) const = 0;
  // A leaf refused a value of the right type (a malformed time text).
  virtual Error Invalid(const Error& cause, const std::string& path) const {
    return Error::Wrap(cause, path);
  }
};

// Specialized for a leaf type T (a value read from one JSON value by rules
// of its own) with:
//   static const JsonShape& Shape();
//   static Status Decode(const JsonValue& v, T& out, const std::string& path,
//                        const JsonDialect& dialect);
//   static Status Encode(JsonWriter& w, const T& v);  // when T is written
//   static bool IsEmpty(const T& v);                  // when kOmitEmpty
template <class T>
struct JsonLeaf;

// For field tables: R is the record type T, possibly const.
template <class R, class T>
concept JsonRecordOf = std::same_as<std::remove_const_t<R>, T>;

namespace json_codec {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;
template <class T>
concept Leaf = requires {
  JsonLeaf<T>::Shape();
};
template <class T>
concept Record = requires(T& r) {
  VisitJsonFields(r, [](std::string_view, auto&, JsonRule) {});
};
using KeySet = std::set<std::string>;

template <class T>
constexpr const char* TypeName() {
  if constexpr (std::same_as<T, std::string>) return "string";
  if constexpr (std::same_as<T, bool>) return "bool";
  if constexpr (std::same_as<T, uint16_t>) return "uint16";
  if constexpr (std::same_as<T, uint32_t>) return "uint32";
  if constexpr (std::same_as<T, uint64_t>) return "uint64";
  if constexpr (std::same_as<T, int64_t>) return "int64";
  if constexpr (IsVector<T>::value) return "list";
  if constexpr (IsMap<T>::value || std::same_as<T, KeySet>) return "map";
  return "object";
}

inline std::string MemberPath(const std::string& path, std::string_view name) {
  return path.empty() ? std::string(name) : path + "." + std::string(name);
}

inline std::string ElementPath(const std::string& path, size_t i) {
  return path + "[" + std::to_string(i) + "]";
}

}  // namespace json_codec

// What the reader keeps of a value decoded as T.  Each kept value is charged
// against the reader's memory bound with the size of its typed copy.
template <class T>
const JsonShape& JsonShapeOf() {
  if constexpr (json_codec::Leaf<T>) {
    return JsonLeaf<T>::Shape();
  } else if constexpr (json_codec::IsOptional<T>::value) {
    return JsonShapeOf<typename T::value_type>();
  } else if constexpr (json_codec::IsVector<T>::value) {
    static const JsonShape shape =
        JsonShape::ArrayOf(&JsonShapeOf<typename T::value_type>(), sizeof(T));
    return shape;
  } else if constexpr (json_codec::IsMap<T>::value) {
    static const JsonShape shape = JsonShape::MapOf(&JsonShapeOf<typename T::mapped_type>(),
                                                    64 + sizeof(typename T::mapped_type));
    return shape;
  } else if constexpr (std::same_as<T, json_codec::KeySet>) {
    // Only the keys count: a scalar shape keeps each object value as an
    // empty one.
    static const JsonShape shape = JsonShape::MapOf(&JsonShapeOf<bool>(), 64);
    return shape;
  } else if constexpr (std::same_as<T, std::string> || std::same_as<T, bool> ||
                       json_codec::Integer<T>) {
    static const JsonShape shape = JsonShape::Scalar();
    return shape;
  } else {
    static_assert(json_codec::Record<T>, "a JSON field of a type without a field table");
    static const JsonShape shape = [] {
      std::vector<JsonShape::Field> fields;
      T probe{};
      VisitJsonFields(probe, [&](std::string_view name, auto& field, JsonRule) {
        fields.push_back({name, &JsonShapeOf<std::remove_cvref_t<decltype(field)>>()});
      });
      return JsonShape::Object(std::move(fields), sizeof(T));
    }();
    return shape;
  }
}

template <class T>
Status DecodeJson(const JsonValue& j, T& out, const std::string& path, const JsonDialect& dialect);

namespace json_codec {

// Decodes into out's field number index the value at path.
template <class T>
Status DecodeField(const JsonValue& value, T& out, int index, const std::string& path,
                   const JsonDialect& dialect) {
  Status status = Ok();
  int at = 0;
  VisitJsonFields(out, [&](std::string_view name, auto& field, JsonRule rule) {
    if (at++ != index) return;
    if constexpr (std::same_as<std::remove_cvref_t<decltype(field)>, bool>) {
      if (rule == JsonRule::kPresence) {
        field = !value.is_null();
        return;
      }
    }
    status = DecodeJson(value, field, MemberPath(path, name), dialect);
  });
  return status;
}

template <class T>
Status DecodeRecord(const JsonValue& j, T& out, const std::string& path,
                    const JsonDialect& dialect) {
  if (j.is_null()) return Ok();
  if (!j.is_object()) return Fail(dialect.WrongType(j, "object", path));
  const JsonShape& shape = JsonShapeOf<T>();
  if (dialect.DecodesInTableOrder()) {
    for (size_t field = 0; field < shape.field_count(); ++field) {
      for (const auto& [key, value] : j.items()) {
        if (shape.FieldIndex(key) != static_cast<int>(field)) continue;
        FB_RETURN_IF_ERROR(DecodeField(value, out, static_cast<int>(field), path, dialect));
        break;
      }
    }
    return Ok();
  }
  for (const auto& [key, value] : j.items()) {
    const int field = shape.FieldIndex(key);
    if (field >= 0) FB_RETURN_IF_ERROR(DecodeField(value, out, field, path, dialect));
  }
  return Ok();
}

template <class T>
Status DecodeInteger(const JsonValue& j, T& out, const std::string& path,
                     const JsonDialect& dialect) {
  if (j.is_number_unsigned()) {
    const uint64_t v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return Fail(dialect.WrongType(j, TypeName<T>(), path));
    }
    out = static_cast<T>(v);
    return Ok();
  }
  if (j.is_number_integer()) {
    const int64_t v = j.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<T>::max()) {
        return Fail(dialect.WrongType(j, TypeName<T>(), path));
      }
    } else {
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
        return Fail(dialect.WrongType(j, TypeName<T>(), path));
      }
    }
    out = static_cast<T>(v);
    return Ok();
  }
  // Fractions, exponents and anything that is not a number.
  return Fail(dialect.WrongType(j, TypeName<T>(), path));
}

}  // namespace json_codec

// Decodes j, a value the reader kept with JsonShapeOf<T>(), into out.
template <class T>
Status DecodeJson(const JsonValue& j, T& out, const std::string& path, const JsonDialect& dialect) {
  if constexpr (json_codec::Leaf<T>) {
    return JsonLeaf<T>::Decode(j, out, path, dialect);
  } else if constexpr (json_codec::IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return Ok();
    }
    if (!out) out.emplace();
    return DecodeJson(j, *out, path, dialect);
  } else if constexpr (json_codec::IsVector<T>::value) {
    if (j.is_null()) {
      out.clear();
      return Ok();
    }
    if (!j.is_array()) return Fail(dialect.WrongType(j, json_codec::TypeName<T>(), path));
    size_t i = 0;
    for (const auto& e : j) {
      if (i >= out.size()) out.emplace_back();
      FB_RETURN_IF_ERROR(DecodeJson(e, out[i], json_codec::ElementPath(path, i), dialect));
      ++i;
    }
    out.resize(i);
    return Ok();
  } else if constexpr (json_codec::IsMap<T>::value) {
    if (j.is_null()) {
      out.clear();
      return Ok();
    }
    if (!j.is_object()) return Fail(dialect.WrongType(j, json_codec::TypeName<T>(), path));
    for (const auto& [k, e] : j.items()) {
      typename T::mapped_type v{};
      FB_RETURN_IF_ERROR(DecodeJson(e, v, path + "." + k, dialect));
      out[k] = std::move(v);
    }
    return Ok();
  } else if constexpr (std::same_as<T, json_codec::KeySet>) {
    if (j.is_null()) {
      out.clear();
      return Ok();
    }
    if (!j.is_object()) return Fail(dialect.WrongType(j, json_codec::TypeName<T>(), path));
    for (const auto& [k, e] : j.items()) {
      if (!e.is_null() && !e.is_object()) {
        return Fail(dialect.WrongType(e, "object", path + "." + k));
      }
      out.insert(k);
    }
    return Ok();
  } else if constexpr (std::same_as<T, std::string>) {
    if (j.is_null()) return Ok();
    if (!j.is_string()) return Fail(dialect.WrongType(j, json_codec::TypeName<T>(), path));
    out = j.get<std::string>();
    return Ok();
  } else if constexpr (std::same_as<T, bool>) {
    if (j.is_null()) return Ok();
    if (!j.is_boolean()) return Fail(dialect.WrongType(j, json_codec::TypeName<T>(), path));
    out = j.get<bool>();
    return Ok();
  } else if constexpr (json_codec::Integer<T>) {
    if (j.is_null()) return Ok();
    return json_codec::DecodeInteger(j, out, path, dialect);
  } else {
    return json_codec::DecodeRecord(j, out, path, dialect);
  }
}

// Reads text as one document of type T and decodes it into out, which keeps
// what the text does not set.
template <class T>
Status ReadJsonRecord(std::string_view text, const JsonDialect& dialect, T& out) {
  auto doc = ReadJson(text, JsonShapeOf<T>(), dialect.ReadOptions());
  if (!doc) return Fail(dialect.Unreadable(doc.error()));
  return DecodeJson(*doc, out, dialect.RootPath(), dialect);
}

// True when a kOmitEmpty field holding v is left out: false, zero, the empty
// text, list, map or set, an absent optional.  A record held directly is
// never empty.
template <class T>
bool JsonIsEmpty(const T& v) {
  if constexpr (json_codec::Leaf<T>) {
    return JsonLeaf<T>::IsEmpty(v);
  } else if constexpr (std::same_as<T, std::string> || json_codec::IsVector<T>::value ||
                       json_codec::IsMap<T>::value || std::same_as<T, json_codec::KeySet>) {
    return v.empty();
  } else if constexpr (std::same_as<T, bool>) {
    return !v;
  } else if constexpr (json_codec::Integer<T>) {
    return v == 0;
  } else if constexpr (json_codec::IsOptional<T>::value) {
    return !v.has_value();
  } else {
    static_assert(json_codec::Record<const T>);
    return false;
  }
}

// Writes v at the writer's current position.  Fails only where a leaf cannot
// be written.
template <class T>
Status EncodeJson(JsonWriter& w, const T& v) {
  if constexpr (json_codec::Leaf<T>) {
    return JsonLeaf<T>::Encode(w, v);
  } else if constexpr (std::same_as<T, std::string>) {
    w.String(v);
  } else if constexpr (std::same_as<T, bool>) {
    w.Bool(v);
  } else if constexpr (json_codec::Integer<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (json_codec::Integer<T>) {
    w.Uint(v);
  } else if constexpr (json_codec::IsOptional<T>::value) {
    if (!v) {
      w.Null();
    } else {
      return EncodeJson(w, *v);
    }
  } else if constexpr (json_codec::IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) FB_RETURN_IF_ERROR(EncodeJson(w, e));
    w.EndArray();
  } else if constexpr (json_codec::IsMap<T>::value) {
    w.BeginObject();  // std::map iterates in byte order of the keys
    for (const auto& [k, e] : v) {
      w.Key(k);
      FB_RETURN_IF_ERROR(EncodeJson(w, e));
    }
    w.EndObject();
  } else if constexpr (std::same_as<T, json_codec::KeySet>) {
    w.BeginObject();
    for (const std::string& k : v) {
      w.Key(k);
      w.BeginObject();
      w.EndObject();
    }
    w.EndObject();
  } else {
    w.BeginObject();
    Status status = Ok();
    VisitJsonFields(v, [&](std::string_view key, const auto& field, JsonRule rule) {
      if (!status || rule == JsonRule::kPresence) return;
      if (rule == JsonRule::kOmitEmpty && JsonIsEmpty(field)) return;
      w.Key(key);
      if (rule == JsonRule::kNullWhenEmpty && JsonIsEmpty(field)) {
        w.Null();
        return;
      }
      status = EncodeJson(w, field);
    });
    FB_RETURN_IF_ERROR(status);
    w.EndObject();
  }
  return Ok();
}

}  // namespace ferrobake

#endif  // FERROBAKE_DAEMON_JSON_CODEC_H_
