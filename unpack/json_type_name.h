// The name of a parsed JSON value's type, for "expected X, got Y" messages.

#ifndef FERROBAKE_UNPACK_JSON_TYPE_NAME_H_
#define FERROBAKE_UNPACK_JSON_TYPE_NAME_H_

#include <nlohmann/json.hpp>

namespace ferrobake {

// "null", "boolean", "string", "array", "object", "binary" or "number"; a
// value the parser discarded (never one read from a document) is "nothing".
inline const char* JsonTypeName(const nlohmann::ordered_json& v) {
  using Type = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case Type::null:
      return "null";
    case Type::boolean:
      return "boolean";
    case Type::string:
      return "string";
    case Type::array:
      return "array";
    case Type::object:
      return "object";
    case Type::binary:
      return "binary";
    case Type::discarded:
      return "nothing";
    default:
      return "number";
  }
}

}  // namespace ferrobake

#endif  // FERROBAKE_UNPACK_JSON_TYPE_NAME_H_
