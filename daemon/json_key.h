// How the documents this tool reads (image configurations, manifests, the
// archive's own files, runtime specs) match object keys to field names:
// without regard to letter case, as the programs that write them do.
//
// Thread safety: pure function, safe from any thread.

#ifndef FERROBAKE_DAEMON_JSON_KEY_H_
#define FERROBAKE_DAEMON_JSON_KEY_H_

#include <string_view>

namespace ferrobake {

// True when key names the field called name (ASCII letters, digits and
// punctuation) regardless of letter case.  ASCII letters compare without
// case; of the other characters only the two whose case folding reaches an
// ASCII letter count as that letter: the long s (U+017F) as "s" and the
// Kelvin sign (U+212A) as "k".  Anything else non-ASCII matches nothing.
//   JsonKeyNames("Config", "config")       -> true
//   JsonKeyNames("REPOTAGS", "RepoTags")   -> true
//   JsonKeyNames("\u212Aey", "key")        -> true
//   JsonKeyNames("\u0130d", "id")          -> false (dotted capital I)
bool JsonKeyNames(std::string_view key, std::string_view name);

}  // namespace ferrobake

#endif  // FERROBAKE_DAEMON_JSON_KEY_H_
