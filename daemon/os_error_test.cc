/*
 * Checks the text and the kinds of errors built by both OsError forms. Each case must match its
 * own errno sentinel, and only ENOENT and EEXIST may also match a general kind.
 */
#include "daemon/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace ferrobake {
namespace {

struct OsErrorCase {
  const char* name;
  Error error;
  const char* text;
  int err;
  bool not_found;
  bool already_exists;
};

TEST(OsErrorTest, ReadsOpPathReasonAndKeepsTheErrnoKinds) {
  const OsErrorCase cases[] = {
      {"with a path", OsError("open", "/x/y", ENOENT), "open /x/y: no such file or directory",
       ENOENT, true, false},
      {"without a path", OsError("failed to open pipe", EMFILE),
       "failed to open pipe: too many open files", EMFILE, false, false},
      {"exists, without a path", OsError("mkdir", EEXIST), "mkdir: file exists", EEXIST, false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_TRUE(c.error.Is(ErrnoError(c.err)));
    // No case uses EINVAL, so a match here would mean that sentinels of different errnos are
    // confused with each other.
    EXPECT_FALSE(c.error.Is(ErrnoError(EINVAL)));
    EXPECT_EQ(c.error.Is(ErrNotFound), c.not_found);
    EXPECT_EQ(c.error.Is(ErrAlreadyExists), c.already_exists);
  }
}

}  // namespace
}  // namespace ferrobake
