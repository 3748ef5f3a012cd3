#include "import/tar_stream.h"

#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/raw_tar.h"
#include "testing/sample_archives.h"
#include "testing/status_matchers.h"
#include "testing/tool_runner.h"

namespace ferrobake {
namespace {

using testing::RawHeader;
using testing::RawTarEnd;
using testing::RawTarEntry;

// The names of an archive's entries as our stream reads them, without a
// trailing "/"; or the stream's failure.
Result<std::vector<std::string>> OurListing(const std::string& archive) {
  int fd = memfd_create("archive", MFD_CLOEXEC);
  if (fd < 0 || write(fd, archive.data(), archive.size()) != static_cast<ssize_t>(archive.size()) ||
      lseek(fd, 0, SEEK_SET) != 0) {
    return Fail("cannot stage the archive");
  }
  std::vector<std::string> names;
  Status read = [&]() -> Status {
    TarStream tar(fd, Context::Background(), nullptr);
    FB_RETURN_IF_ERROR(tar.Open());
    for (;;) {
      FB_ASSIGN_OR_RETURN(TarEntry next, tar.Next());
      if (next.entry == nullptr) return Ok();
      std::string name = archive_entry_pathname(next.entry);
      while (name.ends_with('/')) name.pop_back();
      names.push_back(name);
    }
  }();
  close(fd);
  if (!read) return Fail(read.error());
  return names;
}

// The names a listing prints, one a line, without trailing "/" or empty lines.
std::vector<std::string> ListedNames(const std::string& listing) {
  std::vector<std::string> names;
  size_t at = 0;
  while (at < listing.size()) {
    size_t end = listing.find('\n', at);
    if (end == std::string::npos) end = listing.size();
    std::string name = listing.substr(at, end - at);
    while (name.ends_with('/')) name.pop_back();
    if (!name.empty()) names.push_back(name);
    at = end + 1;
  }
  return names;
}

// GNU tar's listing of the same bytes (tar -tf), without trailing "/".
std::vector<std::string> GnuListing(const std::string& archive, const std::string& path) {
  FILE* f = fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return {};
  fwrite(archive.data(), 1, archive.size(), f);
  fclose(f);
  testing::RunOptions options;
  options.args = {"-tf", path};
  options.env = std::vector<std::string>{"LC_ALL=C", "PATH=/usr/bin:/bin"};
  auto ran = testing::RunProcess("tar", options);
  EXPECT_OK(ran);
  if (!ran) return {};
  EXPECT_EQ(ran->status, 0) << ran->err;
  return ListedNames(ran->out);
}

// Python's tarfile listing of the same bytes, without trailing "/": a
// second reader that owes nothing to GNU tar or to the tar library.
std::vector<std::string> PythonListing(const std::string& path) {
  testing::RunOptions options;
  options.args = {"-c",
                  "import sys, tarfile\n"
                  "for m in tarfile.open(sys.argv[1], 'r:'): print(m.name.rstrip('/'))\n",
                  path};
  options.env = std::vector<std::string>{"LC_ALL=C.UTF-8", "PATH=/usr/bin:/bin"};
  auto ran = testing::RunProcess("python3", options);
  EXPECT_OK(ran);
  if (!ran) return {};
  EXPECT_EQ(ran->status, 0) << ran->err;
  return ListedNames(ran->out);
}

// Every entry type, named with and without the trailing "/" that marks an
// old-style directory, declares as its data a whole regular entry.  Readers
// that skip the data list the entry after it; readers that do not also list
// the hidden one.  Whatever our stream does not refuse ("tar: ..."), it must
// read exactly as GNU tar lists it: never an entry that GNU tar does not see,
// never one fewer.
TEST(TarStreamTest, ReadsWhatGnuTarListsOrRefuses) {
  const std::string hidden = RawTarEntry({.name = "hidden"}, "hidden data");
  const std::string path = ::testing::TempDir() + "tar-stream-test.tar";
  int refused = 0;
  for (char type : std::string("0123456\0007DIMNSVZ", 16)) {
    for (const std::string name : {"entry", "entry/"}) {
      const std::string label =
          std::string("type ") + (type ? std::string(1, type) : "NUL") + " named " + name;
      SCOPED_TRACE(label);
      const std::string archive = RawTarEntry({.name = name, .type = type}, hidden) +
                                  RawTarEntry({.name = "visible"}, "v") + RawTarEnd();
      auto ours = OurListing(archive);
      if (!ours) {
        EXPECT_TRUE(ours.error().text().starts_with("tar: ")) << ours.error().text();
        ++refused;
        continue;
      }
      EXPECT_EQ(*ours, GnuListing(archive, path));
    }
  }
  // Devices, FIFOs, links and old-style directories with data, at least.
  EXPECT_GT(refused, 0);
  unlink(path.c_str());
}

// The same for data declared by a PAX size record rather than the header's
// own size field.
TEST(TarStreamTest, PaxSizeCountsAsTheDeclaredData) {
  const std::string hidden = RawTarEntry({.name = "hidden"}, "hidden data");
  const std::string path = ::testing::TempDir() + "tar-stream-pax.tar";
  for (char type : std::string("0125")) {
    SCOPED_TRACE(std::string("type ") + type);
    RawHeader header{.name = "entry", .type = type, .size_field = std::string(12, '0')};
    header.size_field.back() = '\0';
    const std::string archive = testing::RawPaxHeader({{"size", std::to_string(hidden.size())}}) +
                                testing::RawTarHeader(header) + hidden +
                                RawTarEntry({.name = "visible"}, "v") + RawTarEnd();
    auto ours = OurListing(archive);
    if (!ours) {
      EXPECT_TRUE(ours.error().text().starts_with("tar: ")) << ours.error().text();
      continue;
    }
    EXPECT_EQ(*ours, GnuListing(archive, path));
  }
  unlink(path.c_str());
}

// A volume label that declares data: GNU tar skips the data, the tar library
// reads it as the next header, so the two would see different entries.  It
// is refused whatever the data holds; zeros, which the library takes for the
// archive's end, included.  Both other readers list the entries after it,
// so the archive is readable and the refusal, not an empty archive, is what
// the reader must give.
TEST(TarStreamTest, AVolumeLabelWithDataIsRefusedWhateverItsDataHolds) {
  const std::string path = ::testing::TempDir() + "tar-stream-label.tar";
  const std::string visible = RawTarEntry({.name = "visible"}, "v");
  const std::string zeros(512, '\0');
  struct Case {
    const char* name;
    std::string archive;
    std::vector<std::string> listed;  // by GNU tar and by Python, label aside
    std::string error;
  } cases[] = {
      {"zeros, first in the archive",
       RawTarEntry({.name = "label", .type = 'V'}, zeros) + visible + RawTarEnd(),
       {"visible"},
       R"(tar: damaged header of "label": a volume label declares 512 bytes of data)"},
      {"zeros, after an entry",
       visible + RawTarEntry({.name = "late label", .type = 'V'}, zeros) +
           RawTarEntry({.name = "after"}, "a") + RawTarEnd(),
       {"visible", "after"},
       R"(tar: damaged header of "late label": a volume label declares 512 bytes of data)"},
      {"zeros, last before the end",
       visible + RawTarEntry({.name = "end label", .type = 'V'}, zeros) + RawTarEnd(),
       {"visible"},
       R"(tar: damaged header of "end label": a volume label declares 512 bytes of data)"},
      {"an entry's header as its data",
       RawTarEntry({.name = "label", .type = 'V'}, RawTarEntry({.name = "hidden"}, "h")) + visible +
           RawTarEnd(),
       {"visible"},
       R"(tar: damaged header of "hidden": a volume label declares 1024 bytes of data)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteFileOrDie(path, c.archive);
    // GNU tar and Python list the label itself as well: the entries wanted
    // are the others, in order.
    for (auto listing : {GnuListing(c.archive, path), PythonListing(path)}) {
      std::erase_if(listing, [](const std::string& n) { return n.ends_with("label"); });
      EXPECT_EQ(listing, c.listed);
    }
    auto ours = OurListing(c.archive);
    if (ours) {
      ADD_FAILURE() << "read as " << ::testing::PrintToString(*ours) << "; wanted: " << c.error;
      continue;
    }
    EXPECT_EQ(ours.error().text(), c.error);
  }
  unlink(path.c_str());
}

}  // namespace
}  // namespace ferrobake
