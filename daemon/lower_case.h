// Lower-casing of user-supplied names (image references, platform words).
//
// The comparison "does lower-casing change this text" must see every letter
// that has a lower-case form, not only ASCII ones: a name holding a non-ASCII
// capital is refused for its case, and a capital whose lower-case form is ASCII
// (the Kelvin sign, the dotted capital I) lowers into the ASCII grammar.  Bytes
// that are not valid UTF-8 become U+FFFD, so such text always counts as changed.
//
// Thread safety: pure function, safe from any thread.

#ifndef FERROBAKE_DAEMON_LOWER_CASE_H_
#define FERROBAKE_DAEMON_LOWER_CASE_H_

#include <string>
#include <string_view>

namespace ferrobake {

// The text with every character replaced by its simple Unicode lower-case
// mapping; ASCII-only text takes a fast path.
std::string LowerCase(std::string_view text);

}  // namespace ferrobake

#endif  // FERROBAKE_DAEMON_LOWER_CASE_H_
