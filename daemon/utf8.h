// Decoding UTF-8 one code point at a time, for the writers that escape text
// (Quote, EscapeControls).
//
// Thread safety: pure functions.

#ifndef FERROBAKE_DAEMON_UTF8_H_
#define FERROBAKE_DAEMON_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ferrobake {

// Decodes one UTF-8 sequence at s[i]; returns its length and sets *rune, or
// returns 0 for a byte that does not begin a valid, shortest-form sequence
// of a Unicode scalar value.
// REQUIRES: i < s.size().
size_t DecodeRune(std::string_view s, size_t i, uint32_t* rune);

}  // namespace ferrobake

#endif  // FERROBAKE_DAEMON_UTF8_H_
