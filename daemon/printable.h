// Which code points %q (Quote) shows as they are: Unicode's letters, marks,
// numbers, punctuation and symbols (general categories L*, M*, N*, P*, S*),
// plus the ASCII space.  Controls, format characters, other spaces, line and
// paragraph separators, surrogates, private use and unassigned code points
// are not printable.
//
// The table is generated from the Unicode character database
// (scripts/gen_printable_ranges.py, Debian's unicode-data) and checked in.
//
// Thread safety: pure function over a constant table.

#ifndef FERROBAKE_DAEMON_PRINTABLE_H_
#define FERROBAKE_DAEMON_PRINTABLE_H_

#include <cstdint>

namespace ferrobake {

bool IsPrintable(uint32_t rune);

}  // namespace ferrobake

#endif  // FERROBAKE_DAEMON_PRINTABLE_H_
