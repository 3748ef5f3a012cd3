// Fuzz harness for the mount-table reader.
//
// Properties: a table that reads gives one entry per line; its entries,
// written back in the table's line format (root and mount point escaped as
// octal), read to the same entries; every failure names the line and says
// "parsing '...' failed: "; the lookup returns the entry with the greatest
// mount point that is a prefix of the cleaned path; a field escaped as the
// kernel does unquotes to its bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "container/mountinfo.h"
#include "fuzz/fuzz_check.h"
#include "import/clean_path.h"

using ferrobake::MountInfo;
using ferrobake::fuzzing::AsText;
using ferrobake::fuzzing::Outcome;

namespace {

// The kernel's escaping of a path field, extended to every byte the reader
// treats specially.
std::string Escape(std::string_view s) {
  static constexpr char kOctal[] = "01234567";
  std::string out;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c == '\\' || c == '"' || c >= 0x7F) {
      out += '\\';
      out += kOctal[c >> 6];
      out += kOctal[(c >> 3) & 7];
      out += kOctal[c & 7];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string Line(const MountInfo& m) {
  std::string line = std::to_string(m.id) + " " + std::to_string(m.parent) + " " +
                     std::to_string(m.major) + ":" + std::to_string(m.minor) + " " +
                     Escape(m.root) + " " + Escape(m.mountpoint) + " " + m.options;
  // The reader keeps only the first optional field; an empty one reads as
  // none.
  if (!m.optional.empty()) line += " " + m.optional;
  return line + " - " + m.fstype + " " + m.source + " " + m.vfs_options;
}

size_t LineCount(std::string_view table) {
  size_t n = 0;
  while (!table.empty()) {
    ++n;
    size_t end = table.find('\n');
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = AsText(data, size);

  // Any bytes survive the kernel's escaping.
  auto unquoted = ferrobake::UnquoteMountField(Escape(text));
  FUZZ_CHECK(unquoted && *unquoted == text, Outcome(unquoted));
  auto field = ferrobake::UnquoteMountField(text);
  if (!field) {
    FUZZ_CHECK(field.error().Is(ferrobake::ErrInvalidArgument), field.error().text());
  }

  auto table = ferrobake::ParseMountInfo(text);
  if (!table) {
    FUZZ_CHECK(table.error().text().starts_with("parsing '"), table.error().text());
    FUZZ_CHECK(table.error().text().find("' failed: ") != std::string::npos, table.error().text());
    return 0;
  }
  FUZZ_CHECK(table->size() == LineCount(text), std::to_string(table->size()));

  std::string written;
  for (const MountInfo& m : *table) written += Line(m) + "\n";
  auto again = ferrobake::ParseMountInfo(written);
  FUZZ_CHECK(again.has_value(), written + ": " + Outcome(again));
  FUZZ_CHECK(*again == *table, written);

  // Look up a path below each mount point: the answer is the longest prefix.
  for (const MountInfo& probe : *table) {
    const std::string path = probe.mountpoint + "/x";
    auto found = ferrobake::LookupIn(*table, path);
    const std::string clean = ferrobake::CleanPath(path);
    const MountInfo* best = nullptr;
    for (const MountInfo& m : *table) {
      if (clean.starts_with(m.mountpoint) && (!best || m.mountpoint > best->mountpoint)) best = &m;
    }
    if (best == nullptr) {
      FUZZ_CHECK(!found && found.error().Is(ferrobake::ErrNotFound), Outcome(found));
    } else {
      FUZZ_CHECK(found && *found == *best, path + ": " + Outcome(found));
    }
  }
  return 0;
}
