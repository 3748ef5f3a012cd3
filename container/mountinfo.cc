/*
 * Turns mount table text into MountInfo records and picks the record that holds a path. Lookup
 * runs the whole chain: ReadMountInfo collects the live text, ParseMountInfo cuts it into lines
 * for ParseLine, and LookupIn searches the result. Table order is kept throughout, because it
 * decides between entries with equal mount points. Nothing is cached, so a second Lookup reads the
 * table again and may see other mounts.
 */
#include "container/mountinfo.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "container/field_split.h"
#include "daemon/os_error.h"
#include "daemon/utf8.h"
#include "import/clean_path.h"

namespace ferrobake {
namespace {

constexpr const char* kSelfMountInfo = "/proc/self/mountinfo";

// A decimal field; anything unreadable counts as 0.
int Number(std::string_view s) {
  // The end check makes a partly numeric field count as unreadable: "12x" gives 0, not 12. An
  // empty field and a value beyond int also give 0, while a leading minus is accepted.
  int value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return value;
}

Error LineError(std::string_view subject, std::string_view reason) {
  return Error("parsing '" + std::string(subject) + "' failed: " + std::string(reason));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<MountInfo> ParseLine(std::string_view line) {
  std::vector<std::string_view> f = SplitFields(line, ' ');
  // Ten is the shortest valid line: six fixed fields, the separator and three after it, with no
  // optional field.
  if (f.size() < 10) {
    return Fail(LineError(line, "not enough fields (" + std::to_string(f.size()) + ")"));
  }
  MountInfo m;
  m.id = Number(f[0]);
  m.parent = Number(f[1]);
  std::vector<std::string_view> dev = SplitFields(f[2], ':');
  if (dev.size() != 2) {
    return Fail(LineError(line, "unexpected minor:major pair " + std::string(f[2])));
  }
  m.major = Number(dev[0]);
  m.minor = Number(dev[1]);

  auto root = UnquoteMountField(f[3]);
  if (!root) return Fail(root.error(), LineError(f[3], "unable to unquote root field").text());
  m.root = std::move(*root);
  auto mountpoint = UnquoteMountField(f[4]);
  if (!mountpoint) {
    return Fail(mountpoint.error(), LineError(f[4], "unable to unquote mount point field").text());
  }
  m.mountpoint = std::move(*mountpoint);
  m.options = f[5];

  // With no optional field the separator sits at index 6 and optional stays empty. For "master:1
  // shared:7 -" the first is kept, the second skipped, and i stops at 8.
  size_t i = 6;
  for (; i < f.size() && f[i] != "-"; ++i) {
    if (i == 6) m.optional = f[i];
  }
  if (i == f.size()) return Fail(LineError(line, "missing separator ('-')"));
  // The count check at the top cannot cover this, as optional fields add to the total: eleven
  // fields with "-" at index 8 leave only two.
  if (f.size() - i - 1 < 3) return Fail(LineError(line, "not enough fields after a separator"));
  m.fstype = f[i + 1];
  m.source = f[i + 2];
  m.vfs_options = f[i + 3];
  return m;
}

}  // namespace

Result<std::string> UnquoteMountField(std::string_view field) {
  static const Error kInvalidSyntax = Error::OfKind(ErrInvalidArgument, "invalid syntax");
  std::string out;
  out.reserve(field.size());
  size_t i = 0;
  while (i < field.size()) {
    char c = field[i];
    if (c == '"' || c == '\n') return Fail(kInvalidSyntax);
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (++i == field.size()) return Fail(kInvalidSyntax);
    char e = field[i++];
    switch (e) {
      case 'a':
        out += '\a';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'v':
        out += '\v';
        continue;
      case '\\':
        out += '\\';
        continue;
      case '"':
        out += '"';
        continue;
      default:
        break;
    }
    if (e >= '0' && e <= '7') {
      // Exactly three octal digits naming one byte.
      if (field.size() - i < 2) return Fail(kInvalidSyntax);
      // For "\040" the value goes 0, 4, 32, a blank. Three octal digits can reach 511, hence the
      // limit after the loop.
      int value = e - '0';
      for (int k = 0; k < 2; ++k) {
        char d = field[i++];
        if (d < '0' || d > '7') return Fail(kInvalidSyntax);
        value = value * 8 + (d - '0');
      }
      if (value > 255) return Fail(kInvalidSyntax);
      out += static_cast<char>(value);
      continue;
    }
    // 0 marks a letter that starts no escape. Eight hex digits fill 32 bits exactly, so value
    // cannot overflow.
    size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || field.size() - i < digits) return Fail(kInvalidSyntax);
    uint32_t value = 0;
    for (size_t k = 0; k < digits; ++k) {
      int h = HexValue(field[i++]);
      if (h < 0) return Fail(kInvalidSyntax);
      value = value * 16 + static_cast<uint32_t>(h);
    }
    if (e == 'x') {
      out += static_cast<char>(value);
      continue;
    }
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return Fail(kInvalidSyntax);
    AppendRune(out, value);
  }
  return out;
}

Result<std::vector<MountInfo>> ParseMountInfo(std::string_view table) {
  std::vector<MountInfo> entries;
  while (!table.empty()) {
    size_t end = table.find('\n');
    std::string_view line = table.substr(0, end);
    // A final newline leaves an empty rest and ends the loop, but a blank line between others
    // reaches ParseLine and fails the table.
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    FB_ASSIGN_OR_RETURN(MountInfo m, ParseLine(line));
    entries.push_back(std::move(m));
  }
  return entries;
}

Result<std::vector<MountInfo>> ReadMountInfo() {
  int fd = open(kSelfMountInfo, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(OsError("open", kSelfMountInfo, errno));
  // The kernel builds the table as it is read; read it whole in one pass.
  std::string table;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so it is saved first.
      int err = errno;
      close(fd);
      return Fail(OsError("read", kSelfMountInfo, err));
    }
    if (n == 0) break;
    table.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return ParseMountInfo(table);
}

Result<MountInfo> LookupIn(const std::vector<MountInfo>& table, std::string_view path) {
  std::string clean = CleanPath(path);
  std::vector<const MountInfo*> order;
  order.reserve(table.size());
  for (const MountInfo& m : table) order.push_back(&m);
  // Of two prefixes of one path the longer sorts higher, so in descending order the first match is
  // the longest: "/var/lib/x" meets "/var/lib" before "/var" and "/". Stability keeps equal mount
  // points in table order.
  std::stable_sort(order.begin(), order.end(), [](const MountInfo* a, const MountInfo* b) {
    return a->mountpoint > b->mountpoint;
  });
  for (const MountInfo* m : order) {
    if (clean.starts_with(m->mountpoint)) return *m;
  }
  return Fail(Error::OfKind(ErrNotFound, "failed to find the mount info for " + Quote(path)));
}

Result<MountInfo> Lookup(std::string_view path) {
  FB_ASSIGN_OR_RETURN(std::vector<MountInfo> table, ReadMountInfo());
  return LookupIn(table, path);
}

}  // namespace ferrobake
