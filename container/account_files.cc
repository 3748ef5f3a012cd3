#include "container/account_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>

#include "container/field_split.h"
#include "container/root_path.h"
#include "daemon/os_error.h"
#include "daemon/utf8.h"

namespace ferrobake {

const Error ErrNoUsersFound = Error::Sentinel("no users found");
const Error ErrNoGroupsFound = Error::Sentinel("no groups found");

namespace {

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The kind of a file that is not a regular one, for messages.
const char* FileKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISSOCK(mode)) return "socket";
  return "special file";
}

// Calls on_line with every line of the file at path and its number (from 1,
// empty lines counted): split at "\n", a "\r" before the line end dropped,
// the last line needing no "\n".  The first failure of on_line ends the
// reading with it.  Lines are read through a bounded buffer, so a hostile
// file without line ends costs at most kMaxAccountLine bytes of memory.
//
// The file comes from an image, so it may be anything: a FIFO, whose open
// would wait for a writer forever (hence O_NONBLOCK), a terminal, which an
// open could make the controlling one (hence O_NOCTTY), or a device node.
// What was opened is looked at before anything is read, and only a regular
// file is read.
template <class OnLine>
Status ForEachLine(const std::string& path, const Context& ctx, OnLine on_line) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY));
  if (fd.get() < 0) return Fail(OsError("open", path, errno));
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return Fail(OsError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(OsError("open", path, EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return Fail(Error("open " + path + ": not a regular file (" + FileKind(st.st_mode) + ")"));
  }
  // Reads of a regular file never wait, so blocking mode is not needed back.

  std::string buffer;
  // Room for the longest line, or for the whole of a smaller file: a small
  // file takes no buffer it cannot fill.
  const auto file_size = static_cast<size_t>(std::max<off_t>(st.st_size, 0));
  buffer.reserve(std::min(kMaxAccountLine, file_size));
  size_t start = 0;    // where the current line begins in buffer
  size_t scanned = 0;  // bytes of buffer before this offset hold no "\n"
  size_t number = 0;   // of the last line handed to on_line
  char chunk[16384];
  bool eof = false;
  for (;;) {
    size_t newline = buffer.find('\n', std::max(start, scanned));
    if (newline != std::string::npos) {
      std::string_view line(buffer.data() + start, newline - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      FB_RETURN_IF_ERROR(on_line(line, ++number));
      start = newline + 1;
      continue;
    }
    scanned = buffer.size();
    if (eof) break;
    buffer.erase(0, start);
    scanned -= start;
    start = 0;
    // A line that fills the whole buffer without its end is too long.
    if (buffer.size() >= kMaxAccountLine) {
      return Fail(Error("read " + path + ": line longer than " + std::to_string(kMaxAccountLine) +
                        " bytes"));
    }
    if (ctx.cancelled()) return Fail(ErrCanceled);
    size_t want = std::min(sizeof chunk, kMaxAccountLine - buffer.size());
    ssize_t n = read(fd.get(), chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("read", path, errno));
    }
    if (n == 0) {
      eof = true;
      continue;
    }
    buffer.append(chunk, static_cast<size_t>(n));
  }
  if (start < buffer.size()) {
    std::string_view line(buffer.data() + start, buffer.size() - start);
    if (line.back() == '\r') line.remove_suffix(1);
    FB_RETURN_IF_ERROR(on_line(line, ++number));
  }
  return Ok();
}

// Unicode's White_Space characters.
bool IsSpaceRune(uint32_t r) {
  return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

// Length of the white-space character (UTF-8) that starts s, or 0.
size_t SpaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  uint32_t r;
  const size_t n = DecodeRune(s, 0, &r);
  return n > 0 && IsSpaceRune(r) ? n : 0;
}

size_t SpaceAtBack(std::string_view s) {
  if (s.empty()) return 0;
  // Find where the last UTF-8 character starts (at most three bytes back).
  size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 &&
         (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  size_t n = SpaceAtFront(s.substr(start));
  return n == s.size() - start ? n : 0;
}

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = SpaceAtFront(s)) s.remove_prefix(n);
  while (size_t n = SpaceAtBack(s)) s.remove_suffix(n);
  return s;
}

User ParseUserLine(std::string_view line) {
  User u;
  std::vector<std::string_view> f = SplitFields(line, ':');
  auto text = [&](size_t i) { return i < f.size() ? std::string(f[i]) : std::string(); };
  u.name = text(0);
  u.pass = text(1);
  u.uid = text(2);
  u.gid = text(3);
  u.gecos = text(4);
  u.home = text(5);
  u.shell = text(6);
  return u;
}

Group ParseGroupLine(std::string_view line) {
  Group g;
  std::vector<std::string_view> f = SplitFields(line, ':');
  if (f.size() > 0) g.name = f[0];
  if (f.size() > 1) g.pass = f[1];
  if (f.size() > 2) g.gid = f[2];
  if (f.size() > 3 && !f[3].empty()) {
    for (std::string_view m : SplitFields(f[3], ',')) g.members.emplace_back(m);
  }
  return g;
}

}  // namespace

std::optional<uint32_t> AccountId(std::string_view field) {
  if (field.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint32_t>(c - '0');
    if (value > (kMaxAccountId - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<uint32_t> CLibraryAccountId(std::string_view field) {
  // As strtoul reads it: the field must hold nothing after the digits.
  size_t i = 0;
  while (i < field.size() && (field[i] == ' ' || (field[i] >= '\t' && field[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < field.size() && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
  if (i == field.size()) return std::nullopt;
  uint64_t value = 0;
  bool overflow = false;
  for (; i < field.size(); ++i) {
    const char c = field[i];
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) overflow = true;
    value = value * 10 + digit;
  }
  // strtoul answers the largest value on overflow and negates a "-" number
  // in unsigned arithmetic; either way what does not fit 32 bits is refused.
  if (overflow) return std::nullopt;
  if (negative) value = 0 - value;
  if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(value);
}

namespace {

// Calls on_user with every entry of a passwd-format file and its line number,
// in file order, until it fails.
template <class OnUser>
Status ForEachUser(const std::string& path, const Context& ctx, OnUser on_user) {
  return ForEachLine(path, ctx, [&](std::string_view line, size_t number) -> Status {
    line = TrimSpace(line);
    if (line.empty()) return Ok();
    return on_user(ParseUserLine(line), number);
  });
}

// Calls on_group with every entry of a group-format file and its line number,
// in file order, until it fails.
template <class OnGroup>
Status ForEachGroup(const std::string& path, const Context& ctx, OnGroup on_group) {
  return ForEachLine(path, ctx, [&](std::string_view line, size_t number) -> Status {
    if (line.empty()) return Ok();
    return on_group(ParseGroupLine(line), number);
  });
}

// The id in field (named what: "uid" or "gid") of line number of path, or
// the failure that names them.
Result<uint32_t> ValidId(const std::string& path, size_t number, const char* what,
                         std::string_view field) {
  if (auto id = AccountId(field)) return *id;
  return Fail(Error("read " + path + ": line " + std::to_string(number) + ": " + what + " " +
                    Quote(field) + ": user and group ids are plain decimal numbers from 0 to " +
                    std::to_string(kMaxAccountId)));
}

}  // namespace

Result<std::vector<User>> ParsePasswdFileFilter(const std::string& path, const UserFilter& filter,
                                                const Context& ctx) {
  std::vector<User> users;
  FB_RETURN_IF_ERROR(ForEachUser(path, ctx, [&](User u, size_t) -> Status {
    if (!filter || filter(u)) users.push_back(std::move(u));
    return Ok();
  }));
  return users;
}

Result<std::vector<Group>> ParseGroupFileFilter(const std::string& path, const GroupFilter& filter,
                                                const Context& ctx) {
  std::vector<Group> groups;
  FB_RETURN_IF_ERROR(ForEachGroup(path, ctx, [&](Group g, size_t) -> Status {
    if (!filter || filter(g)) groups.push_back(std::move(g));
    return Ok();
  }));
  return groups;
}

// The lookups keep only what they answer with, however long the file: the
// whole file is still read, so that a fault further on fails the lookup as it
// fails a full read, and so that every line the question concerns is judged,
// not only the first.

Result<AccountUser> GetUserFromPath(const std::string& root, const UserFilter& filter,
                                    const Context& ctx) {
  FB_ASSIGN_OR_RETURN(std::string path, RootPath(root, "/etc/passwd"));
  std::optional<AccountUser> first;
  FB_RETURN_IF_ERROR(ForEachUser(path, ctx, [&](User u, size_t number) -> Status {
    if (filter && !filter(u)) return Ok();
    FB_ASSIGN_OR_RETURN(uint32_t uid, ValidId(path, number, "uid", u.uid));
    FB_ASSIGN_OR_RETURN(uint32_t gid, ValidId(path, number, "gid", u.gid));
    if (!first) first = AccountUser{std::move(u.name), uid, gid};
    return Ok();
  }));
  if (!first) return Fail(ErrNoUsersFound);
  return std::move(*first);
}

Result<uint32_t> GetGIDFromPath(const std::string& root, const GroupFilter& filter,
                                const Context& ctx) {
  FB_ASSIGN_OR_RETURN(std::string path, RootPath(root, "/etc/group"));
  std::optional<uint32_t> first;
  FB_RETURN_IF_ERROR(ForEachGroup(path, ctx, [&](const Group& g, size_t number) -> Status {
    if (filter && !filter(g)) return Ok();
    FB_ASSIGN_OR_RETURN(uint32_t gid, ValidId(path, number, "gid", g.gid));
    if (!first) first = gid;
    return Ok();
  }));
  if (!first) return Fail(ErrNoGroupsFound);
  return *first;
}

Result<std::vector<uint32_t>> GetSupplementalGroupsFromPath(const std::string& root,
                                                            const GroupFilter& filter,
                                                            const Context& ctx) {
  FB_ASSIGN_OR_RETURN(std::string path, RootPath(root, "/etc/group"));
  std::vector<uint32_t> gids;
  FB_RETURN_IF_ERROR(ForEachGroup(path, ctx, [&](const Group& g, size_t number) -> Status {
    if (filter && !filter(g)) return Ok();
    FB_ASSIGN_OR_RETURN(uint32_t gid, ValidId(path, number, "gid", g.gid));
    gids.push_back(gid);
    return Ok();
  }));
  return gids;
}

}  // namespace ferrobake
