// Fuzz harness for the image archive reader: the tar stream, the layout and
// save-form description files, link layers, and the documents it generates,
// against a content store held in memory (the store client's transport
// answered by it directly, fuzz/memory_content_transport.h; the replay of
// the named seeds takes the whole gRPC path).
//
// The input is the archive file.  Properties:
//  - a failure is one of the reader's documented failures;
//  - every Write stream the reader opened is closed when it returns;
//  - the returned descriptor names a stored blob of its size;
//  - for the save form (no "oci-layout" in the archive) the generated index
//    and manifests are stored, read back to records that encode to the same
//    bytes, and every config and layer they name is stored with its size; a
//    gzip layer is described as gzip and a plain one as plain; image names
//    are normalised references; with recompression asked for, every layer is
//    described as gzip, and a recompressed one names a stored plain layer;
//  - an archive with a damaged header block (a checksum that fails, a size
//    field that is no number) before its end-of-archive block, or with a
//    sparse entry, never imports;
//  - the import stays within bounds: the file blobs it stores hold no more
//    bytes than the archive, and no more than its regular files (type '0'
//    or '\0') when its headers can be walked (checked while they are
//    written, so a reader that made up data stops at once), one import takes less than
//    kMaxImportTime, and the process's peak memory grows by less than
//    kMaxMemoryGrowth plus kMemoryPerInputByte per input byte.

#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "daemon/context.h"
#include "daemon/media_types.h"
#include "daemon/namespaces.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/memory_content_service.h"
#include "import/archive_reader.h"
#include "import/clean_path.h"
#include "import/content_store.h"
#include "import/normalize.h"
#include "import/resolve_layers.h"
#include "import/tar_headers.h"
#include "unpack/documents.h"

namespace fb = ferrobake;
using fb::fuzzing::AsText;
using fb::fuzzing::Outcome;
using fb::fuzzing::SharedService;
using fb::fuzzing::SharedStore;

namespace {

int ArchiveFd(std::string_view bytes) {
  int fd = memfd_create("archive", MFD_CLOEXEC);
  if (fd < 0) abort();
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
  if (lseek(fd, 0, SEEK_SET) != 0) abort();
  return fd;
}

// Whether the archive holds a file named "oci-layout", by a scan of its own
// over the tar headers.  nullopt when the scan cannot tell.
std::optional<bool> HasLayoutFile(std::string_view bytes) {
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  archive_read_support_format_gnutar(a);
  archive_read_support_format_empty(a);
  std::optional<bool> found;
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) == ARCHIVE_OK) {
    found = false;
    archive_entry* entry;
    while (true) {
      int rc = archive_read_next_header(a, &entry);
      if (rc == ARCHIVE_EOF) break;
      if (rc < ARCHIVE_WARN) {
        found.reset();
        break;
      }
      const char* name = archive_entry_pathname(entry);
      if (archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr &&
          name != nullptr && fb::CleanPath(name) == "oci-layout") {
        found = true;
      }
    }
  }
  archive_read_free(a);
  return found;
}

// Bounds of one import: a hang, or memory out of proportion to the input,
// not a speed.  Sanitizers hold freed memory in quarantine and add shadow
// memory, so they get more room.
constexpr auto kMaxImportTime = std::chrono::seconds(30);
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FB_FUZZ_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(FB_FUZZ_UNDER_ASAN)
constexpr int64_t kMaxMemoryGrowth = int64_t{512} << 20;
constexpr int64_t kMemoryPerInputByte = 64;
#else
constexpr int64_t kMaxMemoryGrowth = int64_t{128} << 20;
constexpr int64_t kMemoryPerInputByte = 32;
#endif

int64_t PeakRssBytes() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<int64_t>(usage.ru_maxrss) * 1024;
}

// What a walk over the tar blocks of its own finds before the end of the
// archive.  It frames entries only where every tar reader agrees (regular
// files, extension headers, and other types without data) and gives up
// (kUnknown) anywhere else.
enum class Scan { kUnknown, kClean, kDamaged, kSparse };
struct ScanResult {
  Scan scan = Scan::kUnknown;
  // For kClean: the data bytes of entries of type '0' or '\0', the only
  // ones that may be stored as file blobs.
  int64_t regular_bytes = 0;
};

// Whether a header's checksum is one the tar library accepts: the field
// read as octal up to its first other byte, equal to the sum of the
// header's bytes (unsigned or signed) with the field itself counted as
// blanks.  nullopt for a base-256 field, which this does not read.
std::optional<bool> ChecksumMatches(std::string_view block) {
  if (static_cast<unsigned char>(block[148]) & 0x80) return std::nullopt;
  int64_t stored = 0;
  size_t at = 148;
  while (at < 156 && (block[at] == ' ' || block[at] == '\t')) ++at;
  for (; at < 156 && block[at] >= '0' && block[at] <= '7'; ++at) {
    stored = stored * 8 + (block[at] - '0');
  }
  int64_t unsigned_sum = 0;
  int64_t signed_sum = 0;
  for (size_t i = 0; i < block.size(); ++i) {
    const char c = (i >= 148 && i < 156) ? ' ' : block[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  return stored == unsigned_sum || stored == signed_sum;
}

int64_t Padded(int64_t size) { return (size + 511) / 512 * 512; }

// Whether a name field or long name ends with "/" (or, for all we know,
// may: an empty name field leaves the name to the ustar prefix): the tar
// library takes a regular entry so named for a directory, and reads no data
// for it.
bool DirectoryName(std::string_view name) {
  const size_t end = name.find_last_not_of('\0');
  return end == std::string_view::npos || name[end] == '/';
}

ScanResult ScanHeaders(std::string_view bytes) {
  ScanResult result;
  auto done = [&result](Scan scan) {
    result.scan = scan;
    return result;
  };
  constexpr size_t kBlock = fb::kTarBlockSize;
  // An extension header may name the next entry: a directory, for all we
  // know, when that name could end with "/".
  bool maybe_directory = false;
  for (size_t at = 0; bytes.size() - at >= kBlock;) {
    const std::string_view block = bytes.substr(at, kBlock);
    if (block.find_first_not_of('\0') == std::string_view::npos) return done(Scan::kClean);
    const auto checksum = ChecksumMatches(block);
    if (!checksum) return done(Scan::kUnknown);
    if (!*checksum) return done(Scan::kDamaged);
    const auto size = fb::ParseTarNumber(block.substr(124, 12));
    if (!size) return done(Scan::kDamaged);
    const char type = block[156];
    at += kBlock;
    if (type == 'S') return done(Scan::kSparse);
    const int64_t data = *size;
    if (static_cast<uint64_t>(data) > bytes.size() - at ||
        static_cast<uint64_t>(Padded(data)) > bytes.size() - at) {
      return done(Scan::kUnknown);
    }
    const std::string_view payload = bytes.substr(at, static_cast<size_t>(data));
    if (type == 'x' || type == 'X') {
      // The records as the reader takes them, behind a plain main header.
      std::string main(kBlock, '\0');
      main[156] = '0';
      auto facts = fb::ReadTarHeaders(
          std::string(block) + std::string(bytes.substr(at, static_cast<size_t>(Padded(data)))) +
          main);
      if (!facts) return done(Scan::kDamaged);  // a PAX size that is no number
      if (facts->sparse) return done(Scan::kSparse);
      // A PAX size frames the next entry by rules of its own.
      if (payload.find(" size=") != std::string_view::npos) return done(Scan::kUnknown);
      maybe_directory = maybe_directory || payload.find("/\n") != std::string_view::npos;
    } else if (type == 'L') {
      maybe_directory = maybe_directory || DirectoryName(payload);
    } else if (type == 'g' || type == 'K' || type == 'A') {
      // Data of their own, nothing that frames the next entry.
    } else {
      const bool regular = type == '0' || type == '\0' || type == '7';
      if (data != 0 && (!regular || maybe_directory || DirectoryName(block.substr(0, 100)))) {
        return done(Scan::kUnknown);
      }
      if (type != '7') result.regular_bytes += data;
      maybe_directory = false;
    }
    at += static_cast<size_t>(Padded(data));
  }
  return done(Scan::kUnknown);
}

constexpr const char* kFailures[] = {
    "untar oci layout \"",
    "untar manifest \"",
    "failed to ingest \"",
    "unsupported OCI version ",
    "missing index.json in OCI layout 1.0.0",
    "\"index.json\" of ",
    "blob \"",
    "unrecognized image format",
    "no target for symlink layer from \"",
    "image config \"",
    "failed to resolve layers: ",
    "write docker manifest: ",
    "unable to resolve platform: ",
    "normalize image ref \"",
    "tar: ",
    "unexpected EOF",
};

std::string StoredOrDie(const fb::Descriptor& d, const char* what) {
  auto blob = SharedService().Blob(d.digest);
  FUZZ_CHECK(blob.has_value(), std::string(what) + " " + d.digest + " not stored");
  FUZZ_CHECK(static_cast<int64_t>(blob->size()) == d.size,
             std::string(what) + " " + d.digest + ": stored " + std::to_string(blob->size()) +
                 " bytes, described as " + std::to_string(d.size));
  return *blob;
}

bool LooksGzip(const std::string& blob) {
  return blob.size() >= 3 && blob[0] == '\x1f' && blob[1] == '\x8b' && blob[2] == '\x08';
}

void CheckGeneratedIndex(const fb::Descriptor& desc, bool recompressed) {
  const std::string text = StoredOrDie(desc, "index");
  auto index = fb::ParseIndex(text);
  FUZZ_CHECK(index.has_value(), Outcome(index));
  FUZZ_CHECK(fb::EncodeIndex(*index) == text, text);
  for (const fb::Descriptor& entry : index->manifests) {
    FUZZ_CHECK(entry.media_type == fb::kMediaTypeDockerManifest, entry.media_type);
    const std::string mtext = StoredOrDie(entry, "manifest");
    auto manifest = fb::ParseManifest(mtext);
    FUZZ_CHECK(manifest.has_value(), Outcome(manifest));
    FUZZ_CHECK(fb::EncodeManifest(*manifest) == mtext, mtext);
    StoredOrDie(manifest->config, "config");
    for (const fb::Descriptor& layer : manifest->layers) {
      const std::string blob = StoredOrDie(layer, "layer");
      if (layer.media_type == fb::kMediaTypeDockerLayerGzip) {
        FUZZ_CHECK(blob.starts_with("\x1f\x8b"), layer.digest + " described as gzip");
        // A recompressed copy names the plain layer it was made from, which
        // the archive brought.
        auto labels = SharedService().Labels(layer.digest);
        auto plain = labels->find(fb::kLabelUncompressed);
        if (plain != labels->end()) {
          FUZZ_CHECK(SharedService().Blob(plain->second).has_value(),
                     plain->second + " not stored");
        }
      } else {
        FUZZ_CHECK(!recompressed, layer.digest + " left plain when recompression was asked");
        FUZZ_CHECK(layer.media_type == fb::kMediaTypeDockerLayer, layer.media_type);
        FUZZ_CHECK(!LooksGzip(blob), layer.digest + " is gzip but described as plain");
      }
    }
    auto name = entry.annotations.find(fb::kAnnotationImageName);
    if (name != entry.annotations.end()) {
      auto ref = fb::reference::ParseDockerRef(name->second);
      FUZZ_CHECK(ref && ref->String() == name->second, name->second + ": " + Outcome(ref));
      auto ref_name = entry.annotations.find(fb::kAnnotationOCIRefName);
      FUZZ_CHECK(ref_name != entry.annotations.end(), name->second);
      const std::string object = ref->has_tag() ? ref->tag : "@" + ref->digest;
      FUZZ_CHECK(ref_name->second == object, ref_name->second + " != " + object);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Decompression stays in the process: no helper program per input.
  setenv("CONTAINERD_DISABLE_PIGZ", "1", 1);
  SharedService();
  return 0;
}

// Empties the store when an input is done, so that one run frees all it
// allocated: libFuzzer then has no reason to run the input again to look
// for a leak (which it does, up to 1,000 times, for every input that ends
// with more allocations than frees, and then stops looking for leaks).
namespace {
struct ResetAfterInput {
  ~ResetAfterInput() { SharedService().Reset(); }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ResetAfterInput reset_after;
  const std::string_view bytes = AsText(data, size);
  const fb::Context ctx = fb::WithNamespace(fb::Context::Background(), "default");
  const ScanResult scan = ScanHeaders(bytes);
  // Every file blob's bytes come from a regular file of the archive, each
  // archive byte into at most one blob.
  const int64_t file_bytes =
      scan.scan == Scan::kClean ? scan.regular_bytes : static_cast<int64_t>(size);
  SharedService().Reset();
  SharedService().LimitWrites("tar-", file_bytes);

  const int64_t rss_before = PeakRssBytes();
  const auto started = std::chrono::steady_clock::now();
  int fd = ArchiveFd(bytes);
  auto desc = fb::ImportIndex(ctx, SharedStore(), fd);
  close(fd);
  const auto took = std::chrono::steady_clock::now() - started;
  FUZZ_CHECK(took < kMaxImportTime,
             "the import took " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(took).count()) +
                 " s");
  const int64_t grown = PeakRssBytes() - rss_before;
  FUZZ_CHECK(grown <= kMaxMemoryGrowth + kMemoryPerInputByte * static_cast<int64_t>(size),
             "peak memory grew by " + std::to_string(grown >> 20) + " MiB on " +
                 std::to_string(size) + " input bytes");
  FUZZ_CHECK(SharedService().open_streams() == 0, "a Write stream was left open");

  FUZZ_CHECK(!desc || scan.scan != Scan::kDamaged,
             "imported an archive with a damaged header before its end");
  FUZZ_CHECK(!desc || scan.scan != Scan::kSparse, "imported an archive with a sparse entry");
  if (!desc) {
    FUZZ_CHECK(fb::fuzzing::StartsWithAny(desc.error().text(), kFailures), desc.error().text());
    return 0;
  }
  FUZZ_CHECK(desc->media_type == fb::kMediaTypeOCIIndex, desc->media_type);
  StoredOrDie(*desc, "index");

  auto layout = HasLayoutFile(bytes);
  if (!layout || *layout) return 0;
  CheckGeneratedIndex(*desc, false);

  // Again, into a fresh store, recompressing plain layers.
  SharedService().Reset();
  SharedService().LimitWrites("tar-", file_bytes);
  fd = ArchiveFd(bytes);
  auto again = fb::ImportIndex(ctx, SharedStore(), fd, {fb::WithImportCompression()});
  close(fd);
  FUZZ_CHECK(SharedService().open_streams() == 0, "a Write stream was left open");
  FUZZ_CHECK(again.has_value(), "fails only when recompressing: " + Outcome(again));
  CheckGeneratedIndex(*again, true);
  return 0;
}
