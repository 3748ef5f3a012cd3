// A streaming JSON writer with the exact output ferrobake's documents need:
// members in the order they are written (callers write record fields in field
// order and map keys sorted), compact or indented by a fixed step, and texts
// escaped so that "<", ">", "&", U+2028, U+2029 and control characters become
// \u escapes and every byte that is not valid UTF-8 becomes \ufffd.
//
// Omission of empty fields is the caller's decision: it simply does not write
// them.
//
// Thread safety: a JsonWriter is used by one thread at a time.

#ifndef FERROBAKE_DAEMON_JSON_WRITER_H_
#define FERROBAKE_DAEMON_JSON_WRITER_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ferrobake {

class JsonWriter {
 public:
  // indent 0 writes compact JSON; n > 0 starts members and elements on new
  // lines, indented n blanks per level, with ": " after keys.
  explicit JsonWriter(int indent = 0) : indent_(indent) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // REQUIRES: inside an object, before the member's value.
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Bool(bool v);
  void Null();
  // A number already in JSON form (for example a shortest float text).
  // REQUIRES: literal is a valid JSON number.
  void Number(std::string_view literal);

  // Conveniences for the common shapes.
  void StringArray(const std::vector<std::string>& items);
  void StringMap(const std::map<std::string, std::string>& items);  // keys sorted

  // The text written so far.  REQUIRES: every object and array closed.
  std::string Take() { return std::move(out_); }
  const std::string& text() const { return out_; }

 private:
  void BeforeValue();
  void Close(char bracket);
  void Newline();
  struct Level {
    bool first = true;
  };
  int indent_;
  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// s as a quoted JSON string with the escaping described above.
std::string JsonQuote(std::string_view s);

}  // namespace ferrobake

#endif  // FERROBAKE_DAEMON_JSON_WRITER_H_
