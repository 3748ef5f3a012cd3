// Account files of a container's root filesystem: "/etc/passwd" and
// "/etc/group" in their colon-separated line formats, and the lookups that turn
// user and group names of an image into numeric ids.
//
// The parsers are deliberately lenient, because images carry hand-written and
// odd account files: missing fields read as empty or 0, extra fields are
// ignored, a number field that is not a decimal integer reads as 0 and one
// beyond the 64-bit range as the nearest limit.  There is no comment syntax.
//
// Thread safety: every function is safe to call from several threads; the
// filters are called on the caller's thread only.

#ifndef FERROBAKE_CONTAINER_ACCOUNT_FILES_H_
#define FERROBAKE_CONTAINER_ACCOUNT_FILES_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/context.h"
#include "daemon/errors.h"

namespace ferrobake {

// One line of a passwd-format file, fields in file order.
struct User {
  std::string name;
  std::string pass;
  int64_t uid = 0;
  int64_t gid = 0;
  std::string gecos;
  std::string home;
  std::string shell;

  bool operator==(const User&) const = default;
};

// One line of a group-format file, fields in file order.
struct Group {
  std::string name;
  std::string pass;
  int64_t gid = 0;
  std::vector<std::string> members;

  bool operator==(const Group&) const = default;
};

// A filter keeps an entry when it returns true.  An empty filter keeps all.
using UserFilter = std::function<bool(const User&)>;
using GroupFilter = std::function<bool(const Group&)>;

// Lookup results that find nothing.
extern const Error ErrNoUsersFound;   // "no users found"
extern const Error ErrNoGroupsFound;  // "no groups found"

// The longest accepted line, its "\n" included.
inline constexpr size_t kMaxAccountLine = 65536;

// Reads every entry of a passwd-format file that the filter keeps, in file
// order.  Lines are stripped of surrounding white space; blank lines are
// skipped.  Fails with the open error ("open PATH: reason", of the errno's
// kind, so a missing file Is(ErrnoError(ENOENT))), a read error, or an error
// for a line longer than kMaxAccountLine.  A FIFO, device node or socket
// reads as an empty file; a link as the last element is refused (ELOOP).
// Once ctx is cancelled the reading stops with ErrCanceled (it is looked at
// before every read of the file, so a file of millions of entries cannot hold
// a cancelled run); the same holds for every lookup below.
Result<std::vector<User>> ParsePasswdFileFilter(const std::string& path, const UserFilter& filter,
                                                const Context& ctx = Context::Background());

// Reads every entry of a group-format file that the filter keeps, in file
// order.  Lines are not stripped (a line of blanks is a group whose name is
// blanks); empty lines are skipped.  Fails as ParsePasswdFileFilter.
Result<std::vector<Group>> ParseGroupFileFilter(const std::string& path, const GroupFilter& filter,
                                                const Context& ctx = Context::Background());

// A field's number: an optional sign and decimal digits, clamped to the
// signed 64-bit range; anything else reads as 0.
int64_t ParseAccountNumber(std::string_view field);

// The first user of root's "/etc/passwd" (resolved with RootPath, so links
// stay inside root) that the filter keeps.  Fails with ErrNoUsersFound when
// none does; resolution and read errors are returned unchanged.
Result<User> GetUserFromPath(const std::string& root, const UserFilter& filter,
                             const Context& ctx = Context::Background());

// The gid of the first group of root's "/etc/group" that the filter keeps.
// Fails with ErrNoGroupsFound when none does; other errors as GetUserFromPath.
Result<uint32_t> GetGIDFromPath(const std::string& root, const GroupFilter& filter,
                                const Context& ctx = Context::Background());

// The gids of every group of root's "/etc/group" that the filter keeps, in
// file order (duplicates stay).  None kept is an empty list, not an error.
Result<std::vector<uint32_t>> GetSupplementalGroupsFromPath(
    const std::string& root, const GroupFilter& filter, const Context& ctx = Context::Background());

}  // namespace ferrobake

#endif  // FERROBAKE_CONTAINER_ACCOUNT_FILES_H_
