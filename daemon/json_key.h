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
// punctuation) regardless of ASCII letter case.  Only ASCII letters fold: a
// non-ASCII character in a key matches nothing, so no key can reach a field
// through Unicode case folding (the long s, U+017F, is not "s").
//   JsonKeyNames("Config", "config")       -> true
//   JsonKeyNames("REPOTAGS", "RepoTags")   -> true
//   JsonKeyNames("U\u017Fer", "User")      -> false
bool JsonKeyNames(std::string_view key, std::string_view name);

}  // namespace ferrobake

#endif  // FERROBAKE_DAEMON_JSON_KEY_H_
