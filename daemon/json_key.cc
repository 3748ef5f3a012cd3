#include "daemon/json_key.h"

namespace ferrobake {
namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The character of key at i as it compares to a lower-case field character,
// in *out, and the bytes it takes; 0 at the end of key.
size_t FoldedChar(std::string_view key, size_t i, char* out) {
  if (i >= key.size()) return 0;
  const auto c = static_cast<unsigned char>(key[i]);
  if (c < 0x80) {
    *out = LowerAscii(static_cast<char>(c));
    return 1;
  }
  if (key.substr(i, 2) == "\xc5\xbf") {  // U+017F long s
    *out = 's';
    return 2;
  }
  if (key.substr(i, 3) == "\xe2\x84\xaa") {  // U+212A Kelvin sign
    *out = 'k';
    return 3;
  }
  *out = '\0';  // matches no field character
  return 1;
}

}  // namespace

bool JsonKeyNames(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char want : name) {
    char got;
    const size_t n = FoldedChar(key, i, &got);
    if (n == 0 || got != LowerAscii(want)) return false;
    i += n;
  }
  return i == key.size();
}

}  // namespace ferrobake
