/*
 * Appends JSON text to a string piece by piece, with no tree in between. Keys, scalar values and
 * opening brackets first pass through BeforeValue, which writes the comma and line break their
 * place calls for. stack_ holds one Level per open container, and after_key_ says that a key was
 * just written. Strings and keys go through JsonQuote, which puts out valid UTF-8 whatever bytes
 * come in. Begin and End calls must pair up, and inside an object each value needs a Key before
 * it.
 */
#include "unpack/json_writer.h"

#include <cstdio>

namespace ferrobake {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does not
// start one.  Rejects overlong forms, surrogates and code points above U+10FFFF.
size_t Utf8Length(std::string_view s, size_t i, uint32_t* code_point) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  size_t n;
  uint32_t cp;
  if (c < 0x80) {
    *code_point = c;
    return 1;
  } else if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3f);
  }
  // The byte tests above are not enough: e0 80 80 passes them and decodes to 0, ed a0 80 gives the
  // surrogate 0xd800, and f4 90 80 80 gives 0x110000.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
      (cp >= 0xd800 && cp <= 0xdfff)) {
    return 0;
  }
  *code_point = cp;
  return n;
}

void AppendU(std::string& out, uint32_t cp) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", cp);
  out += buf;
}

}  // namespace

std::string JsonQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = 0;
    size_t n = Utf8Length(s, i, &cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n == 1) {
      char c = s[i];
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&': AppendU(out, cp); break;
        default:
          if (cp < 0x20) {
            AppendU(out, cp);
          } else {
            out += c;
          }
      }
    } else if (cp == 0x2028 || cp == 0x2029) {
      AppendU(out, cp);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

void JsonWriter::Newline() {
  if (indent_ == 0) return;
  out_ += '\n';
  out_.append(stack_.size() * indent_, ' ');
}

void JsonWriter::BeforeValue() {
  // The key has already written the comma and the line break for the pair.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  if (!stack_.back().first) out_ += ',';
  stack_.back().first = false;
  Newline();
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  stack_.push_back(Level{});
}

void JsonWriter::Close(char bracket) {
  bool empty = stack_.back().first;
  // Popping before Newline puts the closing bracket at the outer container's indent; an empty
  // container closes on the same line.
  stack_.pop_back();
  if (!empty) Newline();
  out_ += bracket;
}

void JsonWriter::EndObject() { Close('}'); }

void JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  stack_.push_back(Level{});
}

void JsonWriter::EndArray() { Close(']'); }

void JsonWriter::Key(std::string_view key) {
  BeforeValue();
  out_ += JsonQuote(key);
  out_ += indent_ > 0 ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  out_ += JsonQuote(s);
}

void JsonWriter::Int(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
}

void JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

// The literal is copied as it stands, so it must already be a valid JSON number.
void JsonWriter::Number(std::string_view literal) {
  BeforeValue();
  out_ += literal;
}

void JsonWriter::StringArray(const std::vector<std::string>& items) {
  BeginArray();
  for (const auto& s : items) String(s);
  EndArray();
}

void JsonWriter::StringMap(const std::map<std::string, std::string>& items) {
  BeginObject();
  for (const auto& [k, v] : items) {
    Key(k);
    String(v);
  }
  EndObject();
}

}  // namespace ferrobake
