/*
 * Copies text one decoded code point at a time and replaces control characters through
 * AppendRuneEscape, which Quote also uses, so both spell escapes alike. Bytes that do not decode
 * are handled singly.
 */
#include "daemon/escape_controls.h"

#include <cstdio>

#include "daemon/utf8.h"

namespace ferrobake {

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    uint32_t r = 0;
    const size_t len = DecodeRune(s, i, &r);
    if (len == 0) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      // In a valid sequence such as c3 9b the byte 9b never gets here, because DecodeRune consumes
      // both bytes together.
      if (c >= 0x80 && c <= 0x9f) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    if (r < 0x20 || (r >= 0x7f && r <= 0x9f)) {
      AppendRuneEscape(out, r);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

void AppendRuneEscape(std::string& out, uint32_t rune) {
  switch (rune) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  // The longest form, \U with eight digits, needs 10 characters and a terminator, so 16 bytes
  // suffice.
  char buf[16];
  if (rune < 0x80) {
    std::snprintf(buf, sizeof buf, "\\x%02x", rune);
  } else if (rune < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", rune);
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", rune);
  }
  out += buf;
}

}  // namespace ferrobake
