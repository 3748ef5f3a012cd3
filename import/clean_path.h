// Lexical path cleaning and joining for slash-separated paths.
//
// CleanPath never looks at the file system: it works on the text alone, so a
// ".." that follows a symbolic link is resolved as if the link were a plain
// directory.  Callers that need link-aware resolution inside a tree must use
// a resolver that walks the tree instead.
//
// Thread safety: pure functions, safe from any thread.

#ifndef FERROBAKE_IMPORT_CLEAN_PATH_H_
#define FERROBAKE_IMPORT_CLEAN_PATH_H_

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace ferrobake {

// The shortest path equivalent to path by purely lexical processing:
//   1. runs of "/" become one "/";
//   2. "." elements are removed;
//   3. a ".." element removes itself and the element before it, unless that
//      element is also "..", or the path is relative with nothing left to
//      remove, in which case the ".." stays;
//   4. ".." elements directly after the root of an absolute path are removed;
//   5. a trailing "/" is removed, except for the root "/" itself;
//   6. an empty result becomes ".".
std::string CleanPath(std::string_view path);

// The non-empty elements joined with "/" and then cleaned; "" when every
// element is empty.
std::string JoinPath(const std::vector<std::string_view>& elements);
std::string JoinPath(std::initializer_list<std::string_view> elements);

}  // namespace ferrobake

#endif  // FERROBAKE_IMPORT_CLEAN_PATH_H_
