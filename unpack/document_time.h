// Times written in image documents ("created" of a configuration and of its
// history entries): RFC 3339 date-times, read as points independent of the
// zone they were written in.
//
// Thread safety: pure functions over values; safe from any thread.

#ifndef FERROBAKE_UNPACK_DOCUMENT_TIME_H_
#define FERROBAKE_UNPACK_DOCUMENT_TIME_H_

#include <cstdint>
#include <string_view>

#include "daemon/errors.h"

namespace ferrobake {

// A point in time read from a document, independent of the zone it was
// written in.
struct DocumentTime {
  int64_t unix_seconds = 0;  // seconds since 1970-01-01T00:00:00Z
  int32_t nanos = 0;         // 0 to 999999999

  bool operator==(const DocumentTime&) const = default;
};

// Parses an RFC 3339 date-time: "YYYY-MM-DDTHH:MM:SS", an optional fraction of
// one or more digits, then "Z" or a "+HH:MM"/"-HH:MM" offset.  Fails with
// ErrInvalidDocument (unpack/documents.h) on any other text or an impossible
// date or time.
Result<DocumentTime> ParseRFC3339(std::string_view text);

}  // namespace ferrobake

#endif  // FERROBAKE_UNPACK_DOCUMENT_TIME_H_
