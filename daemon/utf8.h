// UTF-8, decoded one code point at a time and encoded, for every part of the
// tool that reads or writes text by code point: the escaping writers (Quote,
// EscapeControls, the JSON encoder), the JSON reader's repair of invalid
// bytes, lower-casing, and the mount table's escapes.
//
// Valid means a shortest-form sequence of a Unicode scalar value: overlong
// forms, surrogates (U+D800..U+DFFF) and values above U+10FFFF are invalid,
// and so is a sequence cut short by the end of the text.
//
// Thread safety: pure functions.

#ifndef FERROBAKE_DAEMON_UTF8_H_
#define FERROBAKE_DAEMON_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ferrobake {

// U+FFFD, what an invalid byte reads as where text must stay text.
inline constexpr uint32_t kReplacementRune = 0xFFFD;

// Decodes one UTF-8 sequence at s[i]; returns its length and sets *rune, or
// returns 0 for a byte that does not begin a valid sequence.
// REQUIRES: i < s.size().
size_t DecodeRune(std::string_view s, size_t i, uint32_t* rune);

// Whether every byte of s belongs to a valid sequence.
bool ValidUtf8(std::string_view s);

// Appends the UTF-8 form of rune (one to four bytes).
// REQUIRES: rune <= 0x10FFFF.
void AppendRune(std::string& out, uint32_t rune);

}  // namespace ferrobake

#endif  // FERROBAKE_DAEMON_UTF8_H_
