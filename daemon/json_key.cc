/*
 * Compares two strings byte by byte, folding A-Z on both sides, independent of locale.
 */
#include "daemon/json_key.h"

namespace ferrobake {
namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool JsonKeyNames(std::string_view key, std::string_view name) {
  // Folding never changes length, and equal sizes keep name[i] in range below.
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (LowerAscii(key[i]) != LowerAscii(name[i])) return false;
  }
  return true;
}

}  // namespace ferrobake
