// An independent reading of a document, to check the bounded JSON reader
// against: the JSON library parses the whole text into its own tree (its DOM
// parser, not the event stream the reader builds from), every member kept,
// repeated keys included; then the tree is cut down to what a reader of the
// given shape must keep.  Because the cut works on a finished tree, a fault
// in how the reader follows the event stream (a skipped value that swallows
// the next member, say) cannot be shared by it.
//
// Keys are matched to fields the way the tool matches them (JsonKeyNames,
// exact spelling first); a field named by two members, or a kept object
// holding one key twice, is reported rather than resolved.
//
// Header-only, so that the fuzz harnesses (which do not link the test
// library) can use it too.
//
// Thread safety: pure functions.

#ifndef FERROBAKE_TESTING_FULL_PARSE_H_
#define FERROBAKE_TESTING_FULL_PARSE_H_

#include <algorithm>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/json_reader.h"

namespace ferrobake::testing {

// An object type for the library's tree that keeps every member, in
// document order, even when a key repeats: the DOM parser adds each member
// through operator[], which here always appends.
template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
struct AllMembersMap : nlohmann::ordered_map<Key, T, IgnoredLess, Allocator> {
  using Base = nlohmann::ordered_map<Key, T, IgnoredLess, Allocator>;
  using Base::Base;
  T& operator[](const Key& key) {
    this->emplace_back(key, T{});
    return this->back().second;
  }
};

using WholeJson = nlohmann::basic_json<AllMembersMap>;

struct FullParse {
  enum class Outcome { kKept, kNotJson, kTooDeep, kNamedTwice };
  Outcome outcome = Outcome::kNotJson;
  JsonValue kept;  // for kKept
  // For kNamedTwice: where, as the keys are written and ending in the
  // field's own name (".CONFIG.User"), or in the repeated key of a map.
  std::string where;
};

namespace full_parse_internal {

inline bool KeyRepeats(const WholeJson& object, std::string* key) {
  std::vector<std::string> keys;
  for (const auto& member : object.items()) keys.push_back(member.key());
  std::sort(keys.begin(), keys.end());
  for (size_t i = 1; i < keys.size(); ++i) {
    if (keys[i] == keys[i - 1]) {
      *key = keys[i];
      return true;
    }
  }
  return false;
}

// The empty structure the reader keeps where the shape expects another kind.
inline JsonValue EmptyOf(const WholeJson& v) {
  return v.is_object() ? JsonValue::object() : JsonValue::array();
}

inline JsonValue Scalar(const WholeJson& v) {
  // The library's own conversion of a scalar between its two tree types.
  return JsonValue::parse(v.dump());
}

// Cuts v down to what shape keeps; false (with *where set) when a field is
// named twice or a kept object repeats a key.
inline bool Cut(const WholeJson& v, const JsonShape& shape, const std::string& at, JsonValue* out,
                std::string* where) {
  using Kind = JsonShape::Kind;
  if (!v.is_structured()) {
    *out = Scalar(v);
    return true;
  }
  const Kind kind = shape.kind();
  const bool fits =
      kind == Kind::kAny ||
      (v.is_object() ? kind == Kind::kObject || kind == Kind::kMap : kind == Kind::kArray);
  if (!fits) {
    *out = EmptyOf(v);
    return true;
  }
  if (v.is_array()) {
    const JsonShape& element = kind == Kind::kAny ? shape : *shape.element();
    *out = JsonValue::array();
    size_t i = 0;
    for (const WholeJson& e : v) {
      JsonValue kept;
      if (!Cut(e, element, at + "[" + std::to_string(i++) + "]", &kept, where)) return false;
      out->push_back(std::move(kept));
    }
    return true;
  }
  *out = JsonValue::object();
  auto& members = out->get_ref<JsonValue::object_t&>();
  if (kind != Kind::kObject) {
    std::string twice;
    if (KeyRepeats(v, &twice)) {
      *where = at + "." + twice;
      return false;
    }
    const JsonShape& value_shape = kind == Kind::kAny ? shape : *shape.element();
    for (const auto& member : v.items()) {
      JsonValue kept;
      if (!Cut(member.value(), value_shape, at + "." + member.key(), &kept, where)) return false;
      members.std::vector<JsonValue::object_t::value_type>::emplace_back(member.key(),
                                                                         std::move(kept));
    }
    return true;
  }
  std::vector<bool> named(shape.field_count(), false);
  for (const auto& member : v.items()) {
    const int field = shape.FieldIndex(member.key());
    if (field < 0) continue;
    const std::string name(shape.field(field).name);
    if (named[static_cast<size_t>(field)]) {
      *where = at + "." + name;
      return false;
    }
    named[static_cast<size_t>(field)] = true;
    JsonValue kept;
    if (!Cut(member.value(), *shape.field(field).shape, at + "." + member.key(), &kept, where)) {
      return false;
    }
    members.std::vector<JsonValue::object_t::value_type>::emplace_back(member.key(),
                                                                       std::move(kept));
  }
  return true;
}

}  // namespace full_parse_internal

// The deepest nesting of arrays and objects in text, brackets inside texts
// not counted.  (The library's parser with a callback would tell too, but it
// takes time quadratic in the members of an object or array.)
inline int Depth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool in_text = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_text) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_text = false;
      }
    } else if (c == '"') {
      in_text = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// Parses text whole and cuts it down to what a reader of shape keeps.
inline FullParse FullParseKept(std::string_view text, const JsonShape& shape) {
  FullParse result;
  // The library's parser takes a NUL byte for the end of the text; JSON text
  // holds none, so a text with one is not JSON (as Python's reader says).
  if (text.find('\0') != std::string_view::npos) {
    result.outcome = FullParse::Outcome::kNotJson;
    return result;
  }
  WholeJson tree;
  try {
    tree = WholeJson::parse(text.begin(), text.end());
  } catch (const WholeJson::exception&) {
    result.outcome = FullParse::Outcome::kNotJson;
    return result;
  }
  if (Depth(text) > kMaxJsonDepth) {
    result.outcome = FullParse::Outcome::kTooDeep;
    return result;
  }
  if (!full_parse_internal::Cut(tree, shape, "", &result.kept, &result.where)) {
    result.outcome = FullParse::Outcome::kNamedTwice;
    result.kept = JsonValue();
    return result;
  }
  result.outcome = FullParse::Outcome::kKept;
  return result;
}

}  // namespace ferrobake::testing

#endif  // FERROBAKE_TESTING_FULL_PARSE_H_
