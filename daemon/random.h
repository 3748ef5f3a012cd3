// The process-wide pseudo-random generator: lease ids, extraction keys and
// back-off waits draw from it.  Not for secrets.
//
// Thread safety: every function may be called from any thread.

#ifndef FERROBAKE_DAEMON_RANDOM_H_
#define FERROBAKE_DAEMON_RANDOM_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace ferrobake {

// A uniformly drawn integer in [0, bound).  REQUIRES: bound > 0.
uint64_t RandomBelow(uint64_t bound);

// n pseudo-random bytes.
std::string RandomBytes(size_t n);

// URL-safe base64 (RFC 4648 section 5) with padding.
std::string Base64URL(std::string_view bytes);

// The nanosecond part of the current wall-clock second, "-", and four URL-safe
// base64 characters of three random bytes: the shape of lease ids and
// extraction keys.
std::string NanosecondRandomID();
// The same for the wall-clock time now.
std::string NanosecondRandomID(std::chrono::system_clock::time_point now);

}  // namespace ferrobake

#endif  // FERROBAKE_DAEMON_RANDOM_H_
