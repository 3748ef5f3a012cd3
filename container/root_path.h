// Resolving a path inside a mounted root filesystem as if that root were "/".
//
// An image is untrusted input: its "/etc/passwd" may be a symbolic link to
// "/etc/shadow" or to "../../../../etc/shadow".  RootPath follows every link,
// absolute or relative, but interprets it against the image's root and never
// lets ".." climb above it, so the host path it returns always lies inside the
// root directory (as long as nothing changes the tree while it runs).
//
// Thread safety: RootPath is safe to call from several threads.

#ifndef FERROBAKE_CONTAINER_ROOT_PATH_H_
#define FERROBAKE_CONTAINER_ROOT_PATH_H_

#include <string>

#include "daemon/errors.h"

namespace ferrobake {

// Resolution that followed more than kMaxRootPathLinks links.
extern const Error ErrTooManyLinks;  // "too many links"

inline constexpr int kMaxRootPathLinks = 255;

// The host path of path inside root.  An empty path gives root itself.
// Elements that do not exist are taken as plain names, so the answer may name
// a file that does not exist yet.  Fails with ErrTooManyLinks after more than
// kMaxRootPathLinks links (a loop ends here), or with the error of a failing
// lstat or readlink other than a missing entry ("lstat PATH: reason", of the
// errno's kind; for example "not a directory" when an element is a file).
// REQUIRES: root names a directory; it is used as given, links included.
Result<std::string> RootPath(const std::string& root, const std::string& path);

}  // namespace ferrobake

#endif  // FERROBAKE_CONTAINER_ROOT_PATH_H_
