// Two looks into a daemon's keeping that fault tests take: having it collect
// its garbage now, and the bytes it holds under an unfinished ingest.
//
// Thread safety: each call makes a connection of its own.

#ifndef FERROBAKE_TESTING_DAEMON_PROBES_H_
#define FERROBAKE_TESTING_DAEMON_PROBES_H_

#include <cstdint>
#include <string>

namespace ferrobake::testing {

// Has the daemon collect now what no record, label or lease holds any more:
// ending a lease of its own synchronously runs the collector before the
// daemon answers.  An ended run's lease is deleted without waiting, and the
// daemon collects what it held some time later.
void CollectGarbage(const std::string& socket);

// The bytes the daemon holds under an unfinished ingest ref; -1 when the
// writer cannot be opened.
int64_t IngestOffset(const std::string& socket, const std::string& ref);

}  // namespace ferrobake::testing

#endif  // FERROBAKE_TESTING_DAEMON_PROBES_H_
