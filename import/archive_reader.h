// The image archive reader: reads an image archive (a plain, uncompressed tar
// stream) once from front to back, stores every regular file of it as a blob
// in the content store while it streams past, and returns the descriptor of
// an image index that describes the archive's images.
//
// Two forms are understood.  An OCI image layout ("oci-layout", "index.json"
// and the blobs) yields its own "index.json".  The Docker save form
// ("manifest.json" listing each image's configuration, layer files and tags)
// gets one generated manifest per image and one generated index over them,
// one entry per tag, annotated with the full image name.  Layers may be gzip
// or plain; the generated manifests say which.
//
// Only "oci-layout" and "manifest.json" are held in memory; every other file
// goes straight from the archive into the store through two pooled buffers
// (the next chunk is read into one while the other is sent).
//
// Thread safety: ImportIndex runs on the caller's thread.

#ifndef FERROBAKE_IMPORT_ARCHIVE_READER_H_
#define FERROBAKE_IMPORT_ARCHIVE_READER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "daemon/context.h"
#include "daemon/descriptor.h"
#include "daemon/errors.h"
#include "daemon/options.h"
#include "import/content_store.h"

namespace ferrobake {

// Annotation keys of index entries that name an image: the full image
// reference, and its OCI reference name (the tag, or "@" and the digest).
inline constexpr char kAnnotationImageName[] = "io.containerd.image.name";
inline constexpr char kAnnotationOCIRefName[] = "org.opencontainers.image.ref.name";

// What the reader knows of the blobs it stored or generated, for the walk
// that follows it to hold descriptors to their blobs without asking the
// daemon again.
struct ImportedBlobs {
  // The size of every blob the reader wrote, hashed or generated, by digest:
  // each digest here was computed from the bytes themselves.
  std::map<std::string, int64_t> sizes;
  // How a failure names the returned index: "index.json" for an OCI layout,
  // empty for a generated index.
  std::string index_name;
};

struct ImportIndexOptions {
  // Store plain Docker-form layers again gzip-compressed and describe them by
  // the compressed copy.
  bool compress = false;
  // Called after every read of the archive with the bytes read so far; runs
  // on the reading thread, once per read of up to 1 MiB.
  std::function<void(int64_t)> on_read;
  // Filled, when set, once the index is returned.  Borrowed.
  ImportedBlobs* imported = nullptr;
};
using ImportIndexOpt = Option<ImportIndexOptions>;

ImportIndexOpt WithImportCompression();
ImportIndexOpt WithArchiveReadObserver(std::function<void(int64_t bytes_read)> on_read);
// Has ImportIndex fill *imported (borrowed; it must outlive the call).
ImportIndexOpt WithImportedBlobs(ImportedBlobs* imported);

// Reads the tar archive from archive_fd (from its current position to its
// end; a pipe serves as well as a file) and returns the index descriptor:
// for an OCI layout, "index.json" with the OCI index media type; for the
// Docker form, the generated index.  Every content store request is made with
// ctx (namespace and lease).  Blobs written before a failure stay in the store.
//
// Failures, each with its text: "untar oci layout %q: ...", "untar manifest
// %q: ...", "failed to ingest %q: ...", "unsupported OCI version %s",
// "missing index.json in OCI layout 1.0.0", "\"index.json\" of N bytes is
// larger than the 8 MiB a document may take", "blob %q is not the content its
// name gives: its bytes are DIGEST" (an OCI layout's blobs/sha256/<hex> whose
// bytes hash otherwise), "unrecognized image format", "no
// target for symlink layer from %q to %q", "image config %q not found",
// "failed to resolve layers: ...", "write docker manifest: ...", "unable to
// resolve platform: ...", "normalize image ref %q: ...", the content store's
// errors, and the tar reader's own: "tar: <reason>" for a stream that is not
// a tar archive (a compressed archive among them) or is damaged (a failed
// header checksum anywhere before the end is "tar: Damaged tar archive"; a
// header field that cannot be read, a header the tar library warns about, or
// data after a header that GNU tar and the library do not skip alike, "tar:
// damaged header of %q: ..."; a compressed archive's line goes on to say which
// compression its first bytes show),
// "tar: sparse file %q is not supported" for a sparse entry, and "unexpected
// EOF" (ErrUnexpectedEOF) for one that ends inside an entry.
//
// Only entries whose header says type '0' or '\0' are files; every other
// type but directories and symbolic links is passed over.
//
// REQUIRES: archive_fd is open for reading; it is borrowed, not closed.
Result<Descriptor> ImportIndex(const Context& ctx, const ContentStore& store, int archive_fd,
                               const std::vector<ImportIndexOpt>& opts = {});

}  // namespace ferrobake

#endif  // FERROBAKE_IMPORT_ARCHIVE_READER_H_
