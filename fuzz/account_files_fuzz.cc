// Fuzz harness for the account-file readers ("/etc/passwd", "/etc/group")
// and their number fields.
//
// The input is written to a file in a private temporary directory and read
// as both formats.  Properties: reading never fails on content (only a line
// over the length bound is refused, with its message); no field holds a
// separator or a line end; entries written back in the file format read to
// the same entries; a filter keeps exactly the entries it accepts; an id
// field's value agrees with a reference reading (plain decimal digits up to
// 2147483647, anything else none), and the C library's reading of it with
// strtoul's own answer.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "container/account_files.h"
#include "fuzz/fuzz_check.h"

using ferrobake::Group;
using ferrobake::User;
using ferrobake::fuzzing::AsText;
using ferrobake::fuzzing::Outcome;

namespace {

// The directory is made once and removed at exit; its name lives on the heap
// so that it outlives every other static object the exit handler could see
// destroyed.
const std::string& ScratchDir() {
  static const std::string* dir = [] {
    // Memory-backed when the machine has it: each input writes the file
    // several times, and a disk would set the pace.
    const char* tmp = getenv("TMPDIR");
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : tmp && *tmp ? tmp : "/tmp";
    auto* made = new std::string(base + "/ferrobake-fuzz-XXXXXX");
    if (mkdtemp(made->data()) == nullptr) abort();
    return made;
  }();
  static const bool cleanup = [] {
    atexit([] {
      unlink((*dir + "/file").c_str());
      rmdir(dir->c_str());
    });
    return true;
  }();
  (void)cleanup;
  return *dir;
}

std::string WriteScratch(std::string_view bytes) {
  const std::string path = ScratchDir() + "/file";
  ferrobake::fuzzing::WriteFileOrAbort(path, bytes);
  return path;
}

std::optional<uint32_t> ReferenceId(std::string_view s) {
  if (s.empty()) return std::nullopt;
  __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v <= ferrobake::kMaxAccountId) v = v * 10 + (c - '0');
  }
  if (v > ferrobake::kMaxAccountId) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// What the C library's account-file reader makes of a field: strtoul must
// take digits and end at the field's end, without overflow, within 32 bits.
std::optional<uint32_t> StrtoulId(std::string_view s) {
  const std::string field(s);
  char* end = nullptr;
  errno = 0;
  const unsigned long v = strtoul(field.c_str(), &end, 10);
  if (end == field.c_str() || end != field.c_str() + field.size() || errno == ERANGE) {
    return std::nullopt;
  }
  if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(v);
}

std::string Shown(const std::optional<uint32_t>& id) { return id ? std::to_string(*id) : "none"; }

bool HasBreak(const std::string& s, char sep) {
  return s.find(sep) != std::string::npos || s.find('\n') != std::string::npos;
}

std::string UserLine(const User& u) {
  // A final extra field (ignored by the reader) keeps white space or a
  // carriage return at the end of the shell from being taken for the line's.
  return u.name + ":" + u.pass + ":" + u.uid + ":" + u.gid + ":" + u.gecos + ":" + u.home + ":" +
         u.shell + ":";
}

std::string GroupLine(const Group& g) {
  std::string line = g.name + ":" + g.pass + ":" + g.gid + ":";
  for (size_t i = 0; i < g.members.size(); ++i) line += (i ? "," : "") + g.members[i];
  // As for users: an ignored extra field protects a final carriage return.
  return line + ":";
}

bool TooLongFailure(const ferrobake::Error& e) {
  return e.text().find(": line longer than ") != std::string::npos;
}

void CheckPasswd(const std::string& path) {
  auto users = ferrobake::ParsePasswdFileFilter(path, {});
  if (!users) {
    FUZZ_CHECK(TooLongFailure(users.error()), users.error().text());
    return;
  }
  // The filter sees every entry once, in order, and keeps those it accepts.
  size_t seen = 0;
  auto odd = ferrobake::ParsePasswdFileFilter(path, [&](const User& u) {
    FUZZ_CHECK(seen < users->size() && u == (*users)[seen], u.name);
    return seen++ % 2 == 1;
  });
  FUZZ_CHECK(odd && seen == users->size() && odd->size() == users->size() / 2, Outcome(odd));

  std::string text;
  for (const User& u : *users) {
    for (const std::string* f : {&u.name, &u.pass, &u.uid, &u.gid, &u.gecos, &u.home, &u.shell}) {
      FUZZ_CHECK(!HasBreak(*f, ':'), *f);
    }
    text += UserLine(u) + "\n";
  }
  if (text.size() < ferrobake::kMaxAccountLine) {
    auto again = ferrobake::ParsePasswdFileFilter(WriteScratch(text), {});
    FUZZ_CHECK(again && *again == *users, text + ": " + Outcome(again));
  }
}

void CheckGroup(const std::string& path) {
  auto groups = ferrobake::ParseGroupFileFilter(path, {});
  if (!groups) {
    FUZZ_CHECK(TooLongFailure(groups.error()), groups.error().text());
    return;
  }
  std::string text;
  for (const Group& g : *groups) {
    FUZZ_CHECK(!HasBreak(g.name, ':') && !HasBreak(g.pass, ':') && !HasBreak(g.gid, ':'), g.name);
    for (const std::string& m : g.members) {
      FUZZ_CHECK(!HasBreak(m, ',') && m.find(':') == std::string::npos, m);
    }
    text += GroupLine(g) + "\n";
  }
  if (text.size() < ferrobake::kMaxAccountLine) {
    auto again = ferrobake::ParseGroupFileFilter(WriteScratch(text), {});
    FUZZ_CHECK(again && *again == *groups, text + ": " + Outcome(again));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = AsText(data, size);
  // Small inputs also serve as id fields.
  if (size <= 40) {
    const auto id = ferrobake::AccountId(text);
    FUZZ_CHECK(id == ReferenceId(text),
               std::string(text) + ": " + Shown(id) + " != " + Shown(ReferenceId(text)));
    const auto c_library = ferrobake::CLibraryAccountId(text);
    FUZZ_CHECK(c_library == StrtoulId(text),
               std::string(text) + ": " + Shown(c_library) + " != " + Shown(StrtoulId(text)));
    // A valid id reads the same in the C library.
    FUZZ_CHECK(!id || c_library == id, std::string(text));
  }
  CheckPasswd(WriteScratch(text));
  CheckGroup(WriteScratch(text));
  return 0;
}
