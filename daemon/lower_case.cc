#include "daemon/lower_case.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "daemon/utf8.h"

namespace ferrobake {
namespace {

// The C.UTF-8 locale carries glibc's full Unicode case tables whatever the
// process locale is; made once and never freed.
locale_t Utf8Locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

std::string LowerCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    for (char c : text) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
  }
  const locale_t locale = Utf8Locale();
  for (size_t i = 0; i < text.size();) {
    uint32_t cp;
    size_t len = DecodeRune(text, i, &cp);
    if (len == 0) {
      cp = kReplacementRune;
      len = 1;
    } else if (locale != static_cast<locale_t>(0)) {
      cp = static_cast<uint32_t>(towlower_l(static_cast<wint_t>(cp), locale));
    }
    AppendRune(out, cp);
    i += len;
  }
  return out;
}

}  // namespace ferrobake
