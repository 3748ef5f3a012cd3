/*
 * Decoding takes the sequence length from the lead byte and encoding takes it from the value; the
 * whole-text check steps through with the decoder, so both agree on what is valid.
 */
#include "daemon/utf8.h"

namespace ferrobake {

size_t DecodeRune(std::string_view s, size_t i, uint32_t* rune) {
  unsigned char c = s[i];
  size_t len;
  uint32_t r, min;
  if (c < 0x80) {
    *rune = c;
    return 1;
  } else if ((c & 0xe0) == 0xc0) {
    // min is the smallest value that needs this length: C0 80 yields 0, below 0x80, and is refused
    // as overlong.
    len = 2, r = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    len = 3, r = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    len = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Must precede the loop, which reads up to s[i + len - 1].
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = s[i + k];
    if ((cc & 0xc0) != 0x80) return 0;
    // C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
    r = (r << 6) | (cc & 0x3f);
  }
  // On failure *rune keeps its old value.
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return 0;
  *rune = r;
  return len;
}

bool ValidUtf8(std::string_view s) {
  uint32_t rune;
  for (size_t i = 0; i < s.size();) {
    const size_t n = DecodeRune(s, i, &rune);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Surrogates are not refused: 0xD800 becomes ED A0 80, which DecodeRune rejects.
void AppendRune(std::string& out, uint32_t rune) {
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    out += static_cast<char>(0xC0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

}  // namespace ferrobake
