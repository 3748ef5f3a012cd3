// Account files of a container's root filesystem: "/etc/passwd" and
// "/etc/group" in their colon-separated line formats, and the lookups that turn
// user and group names of an image into numeric ids.
//
// The readers are lenient, because images carry hand-written and odd
// account files: missing fields read as empty, extra fields are ignored, and
// there is no comment syntax.  Number fields are kept as written.  The
// lookups are strict where it matters: an id they answer with, or one on a
// line they are asked about, must be plain decimal digits within
// 0..kMaxAccountId, or the lookup fails naming the file and the line.  A
// padded, signed or oversized id would otherwise be read as some other
// number than the one a reader of the file sees, 0 (root) among them.
//
// Thread safety: every function is safe to call from several threads; the
// filters are called on the caller's thread only.

#ifndef FERROBAKE_CONTAINER_ACCOUNT_FILES_H_
#define FERROBAKE_CONTAINER_ACCOUNT_FILES_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/context.h"
#include "daemon/errors.h"

namespace ferrobake {

// The largest user or group id: ids run from 0 to this, the range that
// runtimes accept (above it, the kernel's ids count as negative in places).
inline constexpr uint32_t kMaxAccountId = 2147483647;

// One line of a passwd-format file, fields in file order.  The id fields are
// the text between the colons (empty when the line ends before them); see
// AccountId.
struct User {
  std::string name;
  std::string pass;
  std::string uid;
  std::string gid;
  std::string gecos;
  std::string home;
  std::string shell;

  bool operator==(const User&) const = default;
};

// One line of a group-format file, fields in file order.
struct Group {
  std::string name;
  std::string pass;
  std::string gid;
  std::vector<std::string> members;

  bool operator==(const Group&) const = default;
};

// A user as a lookup answers it: the entry's name and its ids, both valid.
struct AccountUser {
  std::string name;
  uint32_t uid = 0;
  uint32_t gid = 0;

  bool operator==(const AccountUser&) const = default;
};

// A filter keeps an entry when it returns true.  An empty filter keeps all.
// For a lookup, the entries it keeps are those the question concerns, and
// each of them must hold valid ids.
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
// for a line longer than kMaxAccountLine.  Anything but a regular file is
// refused once opened: a directory with EISDIR, a FIFO, device node or socket
// with "open PATH: not a regular file (KIND)"; a link as the last element
// with ELOOP.  Ids are not judged here.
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

// A field's id: plain decimal digits (no sign, no white space, leading zeros
// allowed) of value at most kMaxAccountId.  Anything else is none.
std::optional<uint32_t> AccountId(std::string_view field);

// The id the C library's account-file reader takes from a field: leading
// ASCII white space, an optional sign and decimal digits, whose value (negated
// for "-") must fit in 32 unsigned bits; none when the C library skips the
// line instead.  Tells which lines a lookup by number concerns, well formed
// or not: " 1000" and "+1000" answer a lookup of uid 1000 there.
std::optional<uint32_t> CLibraryAccountId(std::string_view field);

// The first user of root's "/etc/passwd" (resolved with RootPath, so links
// stay inside root) that the filter keeps.  Every kept entry must hold a
// valid uid and gid (AccountId); the first that does not fails the lookup
// with "read PATH: line N: uid \"TEXT\": user and group ids are plain
// decimal numbers from 0 to 2147483647" (or gid).  Fails with
// ErrNoUsersFound when the filter keeps none; resolution and read errors are
// returned unchanged.
Result<AccountUser> GetUserFromPath(const std::string& root, const UserFilter& filter,
                                    const Context& ctx = Context::Background());

// The gid of the first group of root's "/etc/group" that the filter keeps.
// Every kept entry's gid must be valid, as for GetUserFromPath.  Fails with
// ErrNoGroupsFound when none is kept; other errors as GetUserFromPath.
Result<uint32_t> GetGIDFromPath(const std::string& root, const GroupFilter& filter,
                                const Context& ctx = Context::Background());

// The gids of every group of root's "/etc/group" that the filter keeps, in
// file order (duplicates stay).  Every kept entry's gid must be valid, as for
// GetUserFromPath.  None kept is an empty list, not an error.
Result<std::vector<uint32_t>> GetSupplementalGroupsFromPath(
    const std::string& root, const GroupFilter& filter, const Context& ctx = Context::Background());

}  // namespace ferrobake

#endif  // FERROBAKE_CONTAINER_ACCOUNT_FILES_H_
