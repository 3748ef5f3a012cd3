// Import of an image archive into the daemon.
//
// Import stores the archive's blobs (archive_reader.h), walks the resulting
// index to name its images and to label every blob it reaches with
// garbage-collection references to its children, and makes sure the daemon
// holds one image record per image name: an existing record gets the new
// target, a missing one is created.  All of it runs inside one lease, so
// nothing written is collected before the records and labels hold it; the
// lease is ended on every way out.
//
// Thread safety: Import runs on the caller's thread.

#ifndef FERROBAKE_IMPORT_IMAGE_IMPORT_H_
#define FERROBAKE_IMPORT_IMAGE_IMPORT_H_

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "daemon/client.h"
#include "daemon/context.h"
#include "daemon/descriptor.h"
#include "daemon/errors.h"
#include "daemon/options.h"
#include "import/image_store.h"

namespace ferrobake {

struct ImportOptions {
  // When set, an extra record of this name targets the index itself; it comes
  // first in the result.
  std::string index_name;
  // Applied to names taken from the OCI reference name annotation.
  std::function<std::string(const std::string&)> image_ref_translator;
  // For each index entry, an extra record named by its result for the entry's
  // digest (when not empty), right after the entry's own record.
  std::function<std::string(const std::string&)> digest_ref;
  // Walk and label the entries of every platform, not only the client's.
  bool all_platforms = false;
  // Store plain Docker-form layers again gzip-compressed.
  bool compress = false;
  // Told the archive bytes read so far and the bytes there are to read (the
  // file's size from its current position; -1 when the archive is not a
  // regular file), after every read of the archive on the importing thread.
  std::function<void(int64_t done, int64_t total)> progress;
};
using ImportOpt = Option<ImportOptions>;

// The driver passes only WithImportProgress; a run of the tool imports with
// every other option at its default.  The others keep Import whole as a
// library operation (records under names of the caller's choosing, every
// platform, layers stored compressed) and are covered by image_import_test.
// Each sets the ImportOptions field of the same meaning.
ImportOpt WithIndexName(std::string name);
ImportOpt WithImageRefTranslator(std::function<std::string(const std::string&)> translate);
ImportOpt WithDigestRef(std::function<std::string(const std::string&)> digest_ref);
ImportOpt WithAllPlatforms(bool all);
// Sets compress: the archive reader runs with WithImportCompression.
ImportOpt WithCompressedLayers();
ImportOpt WithImportProgress(std::function<void(int64_t done, int64_t total)> progress);

// Imports the tar archive read from archive_fd (borrowed, read from its current
// position to its end) and returns the image records as the daemon answered
// them, in index order (empty when the archive names no image).  ctx carries
// the namespace; a lease is made here unless ctx already holds one.
//
// The walk labels what each record needs: an entry that names an image is
// walked whatever its platform, so the blobs below every record's target
// stay once the lease ends; entries below it, and unnamed entries, only for
// the client's platform (every platform with WithAllPlatforms).  Each blob
// is read and labelled once, however many entries lead to it, and nesting
// costs no stack.
//
// Failures come back as their causes gave them, with no text added: an
// option's error, the lease's creation, the archive reader's errors
// (archive_reader.h), the walk's blob reads, document parsing and label
// updates, and the image store's answers.  A not-found answer to a record's
// update leads to its creation; any other failure ends the import.  Blobs,
// labels and records written before a failure stay.
Result<std::vector<ImageRecord>> Import(const Context& ctx, const Client& client, int archive_fd,
                                        const std::vector<ImportOpt>& opts = {});

// The image name an index entry's annotations give: the image name annotation
// when present and not empty, else the OCI reference name (translated when a
// translator is given and the name is not empty); "" when neither is there.
std::string ImageName(const std::map<std::string, std::string>& annotations,
                      const std::function<std::string(const std::string&)>& translate = {});

}  // namespace ferrobake

#endif  // FERROBAKE_IMPORT_IMAGE_IMPORT_H_
