/*
 * Builds JSON text by appending to one string, with no tree in between. Keys and values alike
 * first pass through BeforeValue, which takes the comma and line break from the innermost open
 * level. Begin calls push a level and end calls pop it, so they must pair up, and in an object
 * each key must be followed by exactly one value.
 */
#include "daemon/json_writer.h"

#include <cstdio>

#include "daemon/utf8.h"

namespace ferrobake {

namespace {

// The longest escape is six characters plus the terminator, which fits buf because callers pass
// nothing above 0x2029.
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
    size_t n = DecodeRune(s, i, &cp);
    if (n == 0) {
      out += "\\ufffd";
      // Step over one byte only, so the scan resumes right behind it: for E2 82 3C, two
      // replacements come out and the "<" is still escaped.
      ++i;
      continue;
    }
    if (n == 1) {
      char c = s[i];
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          AppendU(out, cp);
          break;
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
  if (after_key_) {
    // Key already wrote the comma and line break for this member, so its value must add neither.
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
  // Still true only if nothing was written at this level, which gives "{}" on one line. The pop
  // comes before Newline so that the bracket lines up with the enclosing level: with indent 2 and
  // two open levels, members sit at four blanks and the bracket at two.
  bool empty = stack_.back().first;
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
