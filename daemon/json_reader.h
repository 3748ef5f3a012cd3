// The one reader of JSON documents: the archive's own description files,
// image indexes, manifests and configurations, and runtime specs read back.
//
// Documents come from archives that other people made, so reading is bounded
// whatever the text holds:
//   - depth: at most kMaxJsonDepth arrays and objects open at once, in every
//     member, known or not;
//   - memory: the parse keeps only the members a JsonShape asks for (unknown
//     members are skipped while parsing, never built) and stops once what it
//     keeps passes kMaxJsonKeptBytes; the text itself is the caller's, and
//     callers hold at most kMaxJsonDocumentBytes of it;
//   - stack and time: the parse is iterative and linear in the text; beside
//     what it keeps, it holds the current token, and the parser's record of
//     a run of brackets and separators between two texts or numbers, at most
//     the text's size.
// The value returned is the kept part of the document, in document order,
// for the typed decoding of each document kind.  Keys are matched to field
// names by JsonKeyNames (without regard to ASCII letter case).  A document
// in which two members name one field, however each is spelled, or a kept
// object that holds one key twice, is refused (kDuplicate): readers that
// take the first, the last or a case-exact member would each see another
// value, so no reading of it is safe.  Members that name no field are
// skipped unjudged.
//
// Thread safety: shapes are immutable after construction and may be shared;
// the functions keep no state.

#ifndef FERROBAKE_DAEMON_JSON_READER_H_
#define FERROBAKE_DAEMON_JSON_READER_H_

#include <cstddef>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/expected.h"

namespace ferrobake {

// A parsed value; objects keep their members in document order.
using JsonValue = nlohmann::ordered_json;

// Deepest nesting of arrays and objects accepted in any document.  Image
// documents and runtime specs need fewer than ten levels.
inline constexpr int kMaxJsonDepth = 1000;
// Largest document text a reader takes in whole.
inline constexpr size_t kMaxJsonDocumentBytes = size_t{8} << 20;
// Most memory (an estimate counting the parsed values and their typed copies)
// that the kept part of one document may take.
inline constexpr size_t kMaxJsonKeptBytes = size_t{16} << 20;

// What of a value a reader keeps.  A structure where the shape expects a
// scalar, or an array where it expects an object (and so on), is kept as an
// empty structure of its own type, so that the decoder can name what it got.
class JsonShape {
 public:
  struct Field {
    std::string_view name;  // borrowed; a string literal
    const JsonShape* shape;
  };

  // Keeps the value whole, whatever it holds.
  static JsonShape Any();
  // A string, number, boolean or null.
  static JsonShape Scalar(size_t typed_bytes = 0);
  // An array whose elements have the given shape.
  static JsonShape ArrayOf(const JsonShape* element, size_t typed_bytes = 0);
  // An object whose members all count, each value of the given shape.
  static JsonShape MapOf(const JsonShape* value, size_t typed_bytes = 0);
  // An object of named fields; members whose key names no field are skipped.
  static JsonShape Object(std::vector<Field> fields, size_t typed_bytes = 0);

  enum class Kind { kAny, kScalar, kArray, kMap, kObject };
  Kind kind() const { return kind_; }
  // The shape of elements (kArray) or member values (kMap, kAny).
  const JsonShape* element() const { return element_; }
  // The field that key names, or -1 when none: a field named exactly so
  // first, else the first that JsonKeyNames matches.
  int FieldIndex(std::string_view key) const;
  // REQUIRES: 0 <= index < the number of fields.
  const Field& field(int index) const { return fields_[static_cast<size_t>(index)]; }
  size_t field_count() const { return fields_.size(); }
  // Bytes the typed record of one such value takes, counted against the
  // reader's memory bound.
  size_t typed_bytes() const { return typed_bytes_; }

 private:
  JsonShape(Kind kind, const JsonShape* element, std::vector<Field> fields, size_t typed_bytes)
      : kind_(kind), element_(element), fields_(std::move(fields)), typed_bytes_(typed_bytes) {}

  Kind kind_;
  const JsonShape* element_;
  std::vector<Field> fields_;
  size_t typed_bytes_;
};

// Why a document could not be read.
struct JsonReadError {
  enum class Kind {
    kSyntax,     // not JSON; reason is the parser's message
    kTooDeep,    // nested deeper than kMaxJsonDepth
    kTooLarge,   // keeps more than kMaxJsonKeptBytes
    kDuplicate,  // two members name one field, or an object holds a key twice
  };
  Kind kind;
  // "syntax error while parsing ...", "nested deeper than 1000 levels", ...
  std::string reason;
  // For kTooLarge: the member being kept when the bound was passed, as
  // ".config.Env[12]" (empty at the root), so a failure can name the field.
  // For kDuplicate: the field named twice, as ".config.User".
  std::string path;
};

struct JsonReadOptions {
  // Read each byte that is not part of valid UTF-8 as U+FFFD instead of
  // failing: documents written by other tools sometimes carry texts in a
  // legacy encoding.
  bool replace_invalid_utf8 = false;
};

// Parses text (one JSON value, white space around it allowed) and returns
// the part that shape keeps.
Expected<JsonValue, JsonReadError> ReadJson(std::string_view text, const JsonShape& shape,
                                            const JsonReadOptions& options = {});

// The value of the member of object whose key names the field (by
// JsonKeyNames), or null when none does.  In what ReadJson returns at most
// one member names each field.
// REQUIRES: object.is_object().
const JsonValue* JsonMember(const JsonValue& object, std::string_view name);

// "null", "boolean", "string", "array", "object", "binary" or "number"; a
// value the parser discarded (never one read from a document) is "nothing".
const char* JsonTypeName(const JsonValue& v);

}  // namespace ferrobake

#endif  // FERROBAKE_DAEMON_JSON_READER_H_
