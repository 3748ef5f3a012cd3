// Fuzz harness for the JSON writer.
//
// The input drives a JsonWriter through a sequence of well-nested calls
// (objects, arrays, keys, texts, numbers) chosen by its bytes, compact and
// indented at once.  Properties: both outputs are JSON that a standard reader
// accepts and that hold the same value; every text comes back as written
// when it is valid UTF-8, and otherwise with each byte that does not start a
// valid sequence replaced by U+FFFD (a reference decoder here decides); the
// output never holds a raw "<", ">", "&", control character, U+2028 or U+2029
// inside a string.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "daemon/json_writer.h"

using ferrobake::JsonWriter;

namespace {

// The length of the valid UTF-8 sequence at s[i], or 0 when the byte there
// does not start one (overlong forms, surrogates and values beyond U+10FFFF
// are invalid).
size_t ValidSequence(std::string_view s, size_t i) {
  auto b = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  unsigned c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

// s as a reader of the written JSON must see it.
std::string Expected(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = ValidSequence(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// No byte that the escaping must hide appears raw in the text.
void CheckEscaped(const std::string& json) {
  for (size_t i = 0; i < json.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(json[i]);
    FUZZ_CHECK(c != '<' && c != '>' && c != '&', json);
    // Newlines and blanks of indentation are outside strings; every other
    // control character would have to be inside one.
    FUZZ_CHECK(c >= 0x20 || c == '\n', json);
    if (c == 0xE2 && i + 2 < json.size()) {
      FUZZ_CHECK(!(static_cast<unsigned char>(json[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(json[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(json[i + 2]) == 0xA9)),
                 json);
    }
  }
}

// Reads the input as a little program that builds one JSON value.
class Builder {
 public:
  Builder(std::string_view in) : in_(in) {}

  void Value(JsonWriter& a, JsonWriter& b, nlohmann::json& model, int depth) {
    switch (depth > 8 ? 2 + Byte() % 5 : Byte() % 7) {
      case 0: {  // object
        a.BeginObject();
        b.BeginObject();
        model = nlohmann::json::object();
        int n = Byte() % 4;
        for (int i = 0; i < n && !in_.empty(); ++i) {
          std::string key = Text();
          a.Key(key);
          b.Key(key);
          nlohmann::json child;
          Value(a, b, child, depth + 1);
          // A later duplicate key wins in the standard reader, as here.
          model[Expected(key)] = child;
        }
        a.EndObject();
        b.EndObject();
        return;
      }
      case 1: {  // array
        a.BeginArray();
        b.BeginArray();
        model = nlohmann::json::array();
        int n = Byte() % 4;
        for (int i = 0; i < n && !in_.empty(); ++i) {
          nlohmann::json child;
          Value(a, b, child, depth + 1);
          model.push_back(child);
        }
        a.EndArray();
        b.EndArray();
        return;
      }
      case 2: {
        std::string s = Text();
        a.String(s);
        b.String(s);
        // JsonQuote is the same escaping as a whole value.
        FUZZ_CHECK(nlohmann::json::parse(ferrobake::JsonQuote(s)) == Expected(s), s);
        model = Expected(s);
        return;
      }
      case 3: {
        int64_t v = Int();
        a.Int(v);
        b.Int(v);
        model = v;
        return;
      }
      case 4: {
        uint64_t v = static_cast<uint64_t>(Int());
        a.Uint(v);
        b.Uint(v);
        model = v;
        return;
      }
      case 5: {
        bool v = Byte() & 1;
        a.Bool(v);
        b.Bool(v);
        model = v;
        return;
      }
      default:
        a.Null();
        b.Null();
        model = nullptr;
        return;
    }
  }

 private:
  unsigned Byte() {
    if (in_.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(in_[0]);
    in_.remove_prefix(1);
    return c;
  }
  int64_t Int() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | Byte();
    return static_cast<int64_t>(v);
  }
  // A length byte, then that many bytes (as many as are left).
  std::string Text() {
    // The length byte is taken first: the size left must be read after it.
    const size_t want = Byte() % 64;
    size_t n = std::min<size_t>(want, in_.size());
    std::string s(in_.substr(0, n));
    in_.remove_prefix(n);
    return s;
  }
  std::string_view in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Builder builder(ferrobake::fuzzing::AsText(data, size));
  JsonWriter compact(0);
  JsonWriter indented(2);
  nlohmann::json model;
  builder.Value(compact, indented, model, 0);
  const std::string a = compact.Take();
  const std::string b = indented.Take();
  CheckEscaped(a);
  CheckEscaped(b);
  nlohmann::json pa = nlohmann::json::parse(a, nullptr, false);
  nlohmann::json pb = nlohmann::json::parse(b, nullptr, false);
  FUZZ_CHECK(!pa.is_discarded(), a);
  FUZZ_CHECK(!pb.is_discarded(), b);
  FUZZ_CHECK(pa == model, a + " != " + model.dump());
  FUZZ_CHECK(pb == model, b + " != " + model.dump());
  FUZZ_CHECK(a.find('\n') == std::string::npos, a);
  return 0;
}
