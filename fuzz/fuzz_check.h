// The one way a fuzz harness reports a broken property: print what was
// expected and what happened, then abort, so that libFuzzer records the input
// as a crash and keeps it as a reproducer.
//
// Thread safety: FUZZ_CHECK may be used from any thread.

#ifndef FERROBAKE_FUZZ_FUZZ_CHECK_H_
#define FERROBAKE_FUZZ_FUZZ_CHECK_H_

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/errors.h"

namespace ferrobake::fuzzing {

[[noreturn]] inline void PropertyFailed(const char* file, int line, const char* cond,
                                        const std::string& detail) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n  %s\n", file, line, cond, detail.c_str());
  std::abort();
}

// The text of a Result's error, or "ok".
template <class R>
std::string Outcome(const R& r) {
  return r ? std::string("ok") : r.error().text();
}

// The input as a C++ string view.
inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The pieces of text between the separators, in order (text without one is
// a single piece; an empty text is one empty piece).
inline std::vector<std::string> SplitAt(std::string_view text, std::string_view sep) {
  std::vector<std::string> pieces;
  for (;;) {
    size_t at = text.find(sep);
    pieces.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + sep.size());
  }
}

// Replaces the file at path with bytes, or aborts: a harness's scratch file
// that cannot be written is no finding.
inline void WriteFileOrAbort(const std::string& path, std::string_view bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  close(fd);
}

// True when text starts with one of prefixes.
template <size_t N>
bool StartsWithAny(std::string_view text, const char* const (&prefixes)[N]) {
  for (const char* p : prefixes) {
    if (text.starts_with(p)) return true;
  }
  return false;
}

}  // namespace ferrobake::fuzzing

#define FUZZ_CHECK(cond, detail)                                                          \
  do {                                                                                    \
    if (!(cond)) ::ferrobake::fuzzing::PropertyFailed(__FILE__, __LINE__, #cond, detail); \
  } while (0)

#endif  // FERROBAKE_FUZZ_FUZZ_CHECK_H_
