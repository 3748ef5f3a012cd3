// Errors from system calls, formatted alike everywhere: "op path: reason",
// or "op: reason" for a call on no path (a pipe, a socket, a clone).

#ifndef FERROBAKE_DAEMON_OS_ERROR_H_
#define FERROBAKE_DAEMON_OS_ERROR_H_

#include <string>
#include <string_view>

#include "daemon/errors.h"

namespace ferrobake {

// The reason text for errno value err, in lower case ("no such file or directory").
std::string ErrnoText(int err);

// The errno sentinel for err: every error made by OsError for the same errno
// wraps the same sentinel, so callers can test it with Is().
const Error& ErrnoError(int err);

// "op path: reason", of the errno's sentinel (and ErrNotFound for ENOENT,
// ErrAlreadyExists for EEXIST).
Error OsError(std::string_view op, std::string_view path, int err);
// "op: reason", of the same kinds, where no path is involved.
Error OsError(std::string_view op, int err);

}  // namespace ferrobake

#endif  // FERROBAKE_DAEMON_OS_ERROR_H_
