// Writing text from outside (image names from an archive, the daemon's
// messages) into a line of its own: every control character as a backslash
// escape, so a newline cannot start a forged line and an escape sequence
// cannot drive the terminal, while any text without controls stays as it is.
//
// Thread safety: pure functions.

#ifndef FERROBAKE_DAEMON_ESCAPE_CONTROLS_H_
#define FERROBAKE_DAEMON_ESCAPE_CONTROLS_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace ferrobake {

// The text with every control character written as a backslash escape: C0
// controls, DEL, the C1 code points U+0080..U+009F, and bytes 0x80..0x9f that
// belong to no UTF-8 sequence (C1 controls to a terminal that reads 8-bit
// text).  Everything else, quotes, backslashes and invalid UTF-8 outside
// 0x80..0x9f included, stays as it is.
std::string EscapeControls(std::string_view s);

// Appends the backslash escape of code point rune: "\a", "\b", "\f", "\n",
// "\r", "\t" or "\v" where C has one; else "\x" and two hex digits below
// 0x80, "\u" and four below 0x10000, "\U" and eight above.
void AppendRuneEscape(std::string& out, uint32_t rune);

}  // namespace ferrobake

#endif  // FERROBAKE_DAEMON_ESCAPE_CONTROLS_H_
