#include "daemon/json_reader.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>

#include "daemon/errors.h"
#include "daemon/json_key.h"
#include "daemon/utf8.h"

namespace ferrobake {

JsonShape JsonShape::Any() { return JsonShape(Kind::kAny, nullptr, {}, 0); }

JsonShape JsonShape::Scalar(size_t typed_bytes) {
  return JsonShape(Kind::kScalar, nullptr, {}, typed_bytes);
}

JsonShape JsonShape::ArrayOf(const JsonShape* element, size_t typed_bytes) {
  return JsonShape(Kind::kArray, element, {}, typed_bytes);
}

JsonShape JsonShape::MapOf(const JsonShape* value, size_t typed_bytes) {
  return JsonShape(Kind::kMap, value, {}, typed_bytes);
}

JsonShape JsonShape::Object(std::vector<Field> fields, size_t typed_bytes) {
  return JsonShape(Kind::kObject, nullptr, std::move(fields), typed_bytes);
}

int JsonShape::FieldIndex(std::string_view key) const {
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].name == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (JsonKeyNames(key, fields_[i].name)) return static_cast<int>(i);
  }
  return -1;
}

namespace {

// The bytes of a text with each byte that starts no valid UTF-8 sequence
// read as U+FFFD, produced as the parser asks for them, so that the repaired
// text never exists as a whole.
class RepairingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  RepairingIterator() = default;
  RepairingIterator(std::string_view text, size_t pos) : text_(text), pos_(pos) { Settle(); }

  char operator*() const { return replacing_ ? kReplacement[rep_index_] : text_[pos_]; }

  RepairingIterator& operator++() {
    if (replacing_) {
      if (++rep_index_ == sizeof kReplacement - 1) {
        replacing_ = false;
        rep_index_ = 0;
        ++pos_;
        Settle();
      }
    } else {
      ++pos_;
      if (--valid_left_ == 0) Settle();
    }
    return *this;
  }
  RepairingIterator operator++(int) {
    RepairingIterator before = *this;
    ++*this;
    return before;
  }

  bool operator==(const RepairingIterator& o) const {
    return pos_ == o.pos_ && replacing_ == o.replacing_ && rep_index_ == o.rep_index_;
  }

 private:
  static constexpr char kReplacement[] = "\xef\xbf\xbd";

  // At the start of a character: whether it is valid, and how long.
  void Settle() {
    if (pos_ >= text_.size()) return;
    uint32_t rune;
    valid_left_ = DecodeRune(text_, pos_, &rune);
    replacing_ = valid_left_ == 0;
  }

  std::string_view text_;
  size_t pos_ = 0;
  size_t valid_left_ = 0;  // bytes of the current valid character still to give
  bool replacing_ = false;
  size_t rep_index_ = 0;
};

// Builds the kept part of a document from the parser's events.  Containers
// being kept sit on a stack of frames; a skipped value (an unknown member, or
// the contents of a structure where the shape expects something else) is
// only counted through, never built.
class KeptBuilder {
 public:
  explicit KeptBuilder(const JsonShape& root) : root_shape_(&root) {}

  std::optional<JsonReadError>& error() { return error_; }
  JsonValue TakeRoot() { return std::move(root_); }

  // --- the parser's event interface ---
  bool null() { return Scalar(JsonValue(nullptr), 0); }
  bool boolean(bool v) { return Scalar(JsonValue(v), 0); }
  bool number_integer(JsonValue::number_integer_t v) { return Scalar(JsonValue(v), 0); }
  bool number_unsigned(JsonValue::number_unsigned_t v) { return Scalar(JsonValue(v), 0); }
  bool number_float(JsonValue::number_float_t v, const std::string&) {
    return Scalar(JsonValue(v), 0);
  }
  bool string(std::string& v) {
    // A skipped text ends the skipped member, as every other skipped value
    // does, so the member after it is read.
    if (skip_depth_ > 0) return true;
    if (skip_next_) {
      skip_next_ = false;
      return true;
    }
    const size_t size = v.size();
    // The parsed text and its typed copy.
    return Scalar(JsonValue(std::move(v)), sizeof(std::string) + 2 * size);
  }
  bool binary(JsonValue::binary_t&) { return true; }  // never in JSON text
  bool start_object(size_t) { return Open(JsonValue::value_t::object); }
  bool end_object() { return Close(); }
  bool start_array(size_t) { return Open(JsonValue::value_t::array); }
  bool end_array() { return Close(); }

  bool key(std::string& k) {
    if (skip_depth_ > 0) return true;
    Frame& top = frames_.back();
    const JsonShape* shape = nullptr;
    switch (top.shape->kind()) {
      case JsonShape::Kind::kAny:
        shape = top.shape;
        break;
      case JsonShape::Kind::kMap:
        shape = top.shape->element();
        break;
      case JsonShape::Kind::kObject: {
        const int field = top.shape->FieldIndex(k);
        if (field < 0) break;
        const std::string_view name = top.shape->field(field).name;
        if (top.named[static_cast<size_t>(field)]) {
          // The spelling met first is the kept member whose key names it.
          std::string first;
          for (const auto& [kept_key, value] : top.members) {
            if (top.shape->FieldIndex(kept_key) == field) first = kept_key;
          }
          error_ = JsonReadError{
              JsonReadError::Kind::kDuplicate,
              "the field is named twice (" + QuoteKey(first) + " and " + QuoteKey(k) + ")",
              Path(frames_.size() - 1) + "." + std::string(name)};
          return false;
        }
        top.named[static_cast<size_t>(field)] = true;
        shape = top.shape->field(field).shape;
        break;
      }
      default:
        break;
    }
    if (shape == nullptr) {
      skip_next_ = true;
      return true;
    }
    top.key = std::move(k);
    if (!Charge(sizeof(std::string) + top.key.size())) return false;
    top.value_shape = shape;
    return true;
  }

  template <class Exception>
  bool parse_error(size_t, const std::string&, const Exception& e) {
    // Keep the reason, not the library's "[json.exception.parse_error.101] " tag.
    std::string reason = e.what();
    if (size_t tag = reason.find("] ");
        reason.starts_with("[json.exception") && tag != std::string::npos) {
      reason.erase(0, tag + 2);
    }
    error_ = JsonReadError{JsonReadError::Kind::kSyntax, std::move(reason)};
    return false;
  }

 private:
  struct Frame {
    const JsonShape* shape;
    JsonValue array;                                         // when building an array
    std::vector<std::pair<std::string, JsonValue>> members;  // when building an object
    bool is_object = false;
    std::string key;                         // of the member whose value comes next
    const JsonShape* value_shape = nullptr;  // its shape
    std::vector<bool> named;                 // kObject: the fields met so far
  };

  bool Charge(size_t bytes) {
    kept_bytes_ += bytes;
    if (kept_bytes_ <= kMaxJsonKeptBytes) return true;
    error_ = JsonReadError{
        JsonReadError::Kind::kTooLarge,
        "fields take more than the " + std::to_string(kMaxJsonKeptBytes >> 20) + " MiB allowed",
        Path()};
    return false;
  }

  // A key as a failure shows it: quoted, and cut to kMaxPathKey bytes, since
  // a key is a document's own text and may be megabytes long.
  static constexpr size_t kMaxPathKey = 64;
  static std::string CutKey(const std::string& key) {
    return key.size() <= kMaxPathKey ? key : key.substr(0, kMaxPathKey) + "...";
  }
  static std::string QuoteKey(const std::string& key) { return Quote(CutKey(key)); }

  // Where the value being read sits: ".config.Env[12]"; empty at the root.
  // With a count, the place of that many outer frames only.
  std::string Path(size_t frame_count = SIZE_MAX) const {
    std::string path;
    for (size_t i = 0; i < frames_.size() && i < frame_count; ++i) {
      const Frame& f = frames_[i];
      if (f.is_object) {
        path += "." + CutKey(f.key);
      } else {
        path += "[" + std::to_string(f.array.size()) + "]";
      }
    }
    return path;
  }

  // The shape of the value that comes next.
  const JsonShape* NextShape() const {
    if (frames_.empty()) return root_shape_;
    const Frame& top = frames_.back();
    if (top.is_object) return top.value_shape;
    return top.shape->kind() == JsonShape::Kind::kAny ? top.shape : top.shape->element();
  }

  // Puts a finished value where it belongs: the root, the end of the array
  // being built, or the member whose key came last.
  void Place(JsonValue value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return;
    }
    Frame& top = frames_.back();
    if (top.is_object) {
      top.members.emplace_back(std::move(top.key), std::move(value));
    } else {
      top.array.push_back(std::move(value));
    }
  }

  bool Scalar(JsonValue value, size_t extra_bytes) {
    if (skip_depth_ > 0) return true;
    if (skip_next_) {
      skip_next_ = false;
      return true;
    }
    if (!Charge(sizeof(JsonValue) + NextShape()->typed_bytes() + extra_bytes)) return false;
    Place(std::move(value));
    return true;
  }

  bool Open(JsonValue::value_t type) {
    if (++depth_ > kMaxJsonDepth) {
      error_ = JsonReadError{JsonReadError::Kind::kTooDeep,
                             "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"};
      return false;
    }
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    if (skip_next_) {
      skip_next_ = false;
      skip_depth_ = 1;
      return true;
    }
    const JsonShape* shape = NextShape();
    if (!Charge(sizeof(JsonValue) + sizeof(std::vector<JsonValue>) + shape->typed_bytes())) {
      return false;
    }
    const bool is_object = type == JsonValue::value_t::object;
    const JsonShape::Kind kind = shape->kind();
    const bool fits = kind == JsonShape::Kind::kAny ||
                      (is_object ? kind == JsonShape::Kind::kObject || kind == JsonShape::Kind::kMap
                                 : kind == JsonShape::Kind::kArray);
    if (!fits) {
      // Kept empty, so the decoder can say what it found instead.
      Place(JsonValue(type));
      skip_depth_ = 1;
      return true;
    }
    Frame frame{.shape = shape, .array = JsonValue::array(), .is_object = is_object};
    if (kind == JsonShape::Kind::kObject) frame.named.assign(shape->field_count(), false);
    frames_.push_back(std::move(frame));
    return true;
  }

  bool Close() {
    --depth_;
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    Frame& top = frames_.back();
    if (top.is_object) {
      if (const std::string* twice = RepeatedKey(top.members)) {
        error_ = JsonReadError{JsonReadError::Kind::kDuplicate,
                               "the key " + QuoteKey(*twice) + " appears twice",
                               Path(frames_.size() - 1) + "." + CutKey(*twice)};
        return false;
      }
    }
    Frame frame = std::move(top);
    frames_.pop_back();
    Place(frame.is_object ? BuildObject(std::move(frame.members))
                          : JsonValue(std::move(frame.array)));
    return true;
  }

  // A key that two members of one object spell exactly alike, or null.
  // Fields of a record are caught as they are met; this catches the keys of
  // maps and of values kept whole.
  static const std::string* RepeatedKey(
      const std::vector<std::pair<std::string, JsonValue>>& members) {
    if (members.size() < 2) return nullptr;
    std::vector<const std::string*> keys;
    keys.reserve(members.size());
    for (const auto& member : members) keys.push_back(&member.first);
    std::sort(keys.begin(), keys.end(),
              [](const std::string* a, const std::string* b) { return *a < *b; });
    for (size_t i = 1; i < keys.size(); ++i) {
      if (*keys[i] == *keys[i - 1]) return keys[i];
    }
    return nullptr;
  }

  // An object of the members in document order; no key repeats.
  static JsonValue BuildObject(std::vector<std::pair<std::string, JsonValue>> members) {
    JsonValue object = JsonValue::object();
    auto& out = object.get_ref<JsonValue::object_t&>();
    out.reserve(members.size());
    for (auto& [key, value] : members) {
      // The vector's own append: the map's would search every key again.
      out.std::vector<JsonValue::object_t::value_type>::emplace_back(std::move(key),
                                                                     std::move(value));
    }
    return object;
  }

  const JsonShape* root_shape_;
  JsonValue root_;
  std::vector<Frame> frames_;
  int depth_ = 0;           // arrays and objects open, kept or skipped
  int skip_depth_ = 0;      // of those, the ones being skipped
  bool skip_next_ = false;  // the next value belongs to an unknown member
  size_t kept_bytes_ = 0;
  std::optional<JsonReadError> error_;
};

}  // namespace

Expected<JsonValue, JsonReadError> ReadJson(std::string_view text, const JsonShape& shape,
                                            const JsonReadOptions& options) {
  // The parser takes a NUL byte for the end of the text and reads what came
  // before it as the whole document; JSON text never holds one (not even in
  // a string, where it must be escaped), and other readers refuse it.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return Unexpected<JsonReadError>(JsonReadError{
        JsonReadError::Kind::kSyntax, "syntax error at byte " + std::to_string(nul + 1) +
                                          ": a NUL byte, which JSON text never holds"});
  }
  // An empty text is a document cut off before its first value.  Said here,
  // not by the JSON library, whose newer versions word it apart, so that the
  // reason is the same wherever the tool is built.
  if (text.empty()) {
    return Unexpected<JsonReadError>(JsonReadError{
        JsonReadError::Kind::kSyntax,
        "parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
        "input; expected '[', '{', or a literal"});
  }
  KeptBuilder builder(shape);
  bool ok;
  if (options.replace_invalid_utf8 && !ValidUtf8(text)) {
    ok = JsonValue::sax_parse(RepairingIterator(text, 0), RepairingIterator(text, text.size()),
                              &builder);
  } else {
    ok = JsonValue::sax_parse(text.data(), text.data() + text.size(), &builder);
  }
  if (!ok || builder.error()) {
    if (builder.error()) return Unexpected<JsonReadError>(std::move(*builder.error()));
    return Unexpected<JsonReadError>(
        JsonReadError{JsonReadError::Kind::kSyntax, "unreadable JSON"});
  }
  return builder.TakeRoot();
}

const JsonValue* JsonMember(const JsonValue& object, std::string_view name) {
  for (const auto& [key, value] : object.items()) {
    if (JsonKeyNames(key, name)) return &value;
  }
  return nullptr;
}

const char* JsonTypeName(const JsonValue& v) {
  using Type = JsonValue::value_t;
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
