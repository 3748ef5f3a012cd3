// Option lists: edits applied in order to one record, the first failure
// stopping the list.  Every "With..." constructor returns one Option.

#ifndef FERROBAKE_DAEMON_OPTIONS_H_
#define FERROBAKE_DAEMON_OPTIONS_H_

#include <functional>
#include <vector>

#include "daemon/errors.h"

namespace ferrobake {

template <class Record>
using Option = std::function<Status(Record&)>;

template <class Record>
Status ApplyOptions(Record& record, const std::vector<Option<Record>>& options) {
  for (const auto& option : options) {
    FB_RETURN_IF_ERROR(option(record));
  }
  return Ok();
}

}  // namespace ferrobake

#endif  // FERROBAKE_DAEMON_OPTIONS_H_
