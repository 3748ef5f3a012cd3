/*
 * Turns errno values into errors that callers can both print and test by kind. Both OsError forms
 * wrap the sentinel that ErrnoError keeps for that errno, and ErrnoError takes its text from
 * ErrnoText.
 */
#include "daemon/os_error.h"

#include <cctype>
#include <cstring>
#include <map>
#include <mutex>

namespace ferrobake {

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r may return a static string and leave buf untouched, so the returned pointer
  // is what gets read.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

const Error& ErrnoError(int err) {
  static std::mutex mu;
  // Never deleted, and map nodes don't move on insertion, so returned references stay valid after
  // the lock is released.
  static auto* table = new std::map<int, Error>();
  std::lock_guard<std::mutex> lock(mu);
  auto it = table->find(err);
  if (it == table->end()) {
    // ENOENT and EEXIST also carry the matching kinds, so callers may test either.
    Error sentinel = err == ENOENT   ? Error::OfKind(ErrNotFound, ErrnoText(err))
                     : err == EEXIST ? Error::OfKind(ErrAlreadyExists, ErrnoText(err))
                                     : Error::Sentinel(ErrnoText(err));
    it = table->emplace(err, sentinel).first;
  }
  return it->second;
}

Error OsError(std::string_view op, std::string_view path, int err) {
  std::string message(op);
  message += ' ';
  message += path;
  return Error::Wrap(ErrnoError(err), std::move(message));
}

Error OsError(std::string_view op, int err) {
  return Error::Wrap(ErrnoError(err), std::string(op));
}

}  // namespace ferrobake
