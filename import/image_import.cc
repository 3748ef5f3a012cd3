#include "import/image_import.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "daemon/allocation_failure.h"
#include "daemon/leases.h"
#include "import/archive_reader.h"
#include "import/content_routines.h"
#include "import/content_store.h"
#include "unpack/documents.h"
#include "unpack/handlers.h"
#include "unpack/platforms.h"

namespace ferrobake {

namespace {

// The innermost handler of the import walk: at the index, reads it, records
// one image per named entry (before any platform filter looks at them) and
// returns every entry; below it, the usual children.
class IndexHandler {
 public:
  IndexHandler(const ContentStore& store, Descriptor index, const ImportOptions& options,
               std::vector<ImageRecord>& images)
      : store_(store), index_(std::move(index)), options_(options), images_(images) {}

  Result<std::vector<Descriptor>> operator()(const Context& ctx, const Descriptor& desc) const {
    if (desc.digest != index_.digest) return Children(ctx, store_, desc);
    FB_ASSIGN_OR_RETURN(std::string blob, ReadBlob(ctx, store_, desc));
    FB_ASSIGN_OR_RETURN(Index index, ParseIndex(blob));
    for (const Descriptor& entry : index.manifests) {
      std::string name = ImageName(entry.annotations, options_.image_ref_translator);
      if (!name.empty()) images_.push_back(ImageRecord{.name = name, .target = entry});
      if (options_.digest_ref) {
        std::string extra = options_.digest_ref(entry.digest);
        if (!extra.empty()) images_.push_back(ImageRecord{.name = extra, .target = entry});
      }
    }
    return std::move(index.manifests);
  }

 private:
  const ContentStore& store_;
  Descriptor index_;
  const ImportOptions& options_;
  std::vector<ImageRecord>& images_;
};

// The bytes from fd's position to the end of the file it reads, or -1 when it
// is not a regular file (a pipe has no size to read towards).
int64_t BytesLeft(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  off_t at = lseek(fd, 0, SEEK_CUR);
  if (at < 0 || at > st.st_size) return -1;
  return st.st_size - at;
}

// Everything Import does once the lease is held.
Result<std::vector<ImageRecord>> ImportInLease(const Context& ctx, const Client& client,
                                               int archive_fd, const ImportOptions& options) {
  ContentStore store(client);
  std::vector<ImportIndexOpt> reader_opts;
  if (options.compress) reader_opts.push_back(WithImportCompression());
  if (options.progress) {
    reader_opts.push_back(
        WithArchiveReadObserver([&progress = options.progress, total = BytesLeft(archive_fd)](
                                    int64_t done) { progress(done, total); }));
  }
  FB_ASSIGN_OR_RETURN(Descriptor index, ImportIndex(ctx, store, archive_fd, reader_opts));

  std::vector<ImageRecord> images;
  if (!options.index_name.empty()) {
    images.push_back(ImageRecord{.name = options.index_name, .target = index});
  }

  platforms::MatcherPtr matcher =
      options.all_platforms ? platforms::All() : platforms::Only(client.platform());
  // An entry that names an image is walked whatever its platform: its record
  // holds the blob the entry names, and that blob's own references must hold
  // its configuration and layers, or the daemon collects them under the
  // record once the lease ends.  Other platforms' entries below it are still
  // left out.
  std::set<std::string> record_targets;
  auto keep_record_targets = [&](const Descriptor& parent, const Descriptor& child) {
    if (parent.digest != index.digest) return false;
    if (record_targets.empty()) {
      for (const ImageRecord& image : images) record_targets.insert(image.target.digest);
    }
    return record_targets.contains(child.digest);
  };
  // Each blob once: indexes may share entries, and walking every path to a
  // blob would take time exponential in the depth of nesting.
  Handler handler = VisitOnce(SetChildrenMappedLabels(
      store,
      FilterPlatforms(IndexHandler(store, index, options, images), matcher, keep_record_targets)));
  FB_RETURN_IF_ERROR(Walk(ctx, handler, {index}));

  ImageStore image_store(client);
  for (ImageRecord& image : images) {
    auto updated = image_store.Update(ctx, image, {"target"});
    if (!updated && updated.error().Is(ErrNotFound)) {
      updated = image_store.Create(ctx, image);
    }
    if (!updated) return std::unexpected(updated.error());
    image = std::move(*updated);
  }
  return images;
}

}  // namespace

ImportOpt WithIndexName(std::string name) {
  return [name = std::move(name)](ImportOptions& o) {
    o.index_name = name;
    return Ok();
  };
}

ImportOpt WithImageRefTranslator(std::function<std::string(const std::string&)> translate) {
  return [translate = std::move(translate)](ImportOptions& o) {
    o.image_ref_translator = translate;
    return Ok();
  };
}

ImportOpt WithDigestRef(std::function<std::string(const std::string&)> digest_ref) {
  return [digest_ref = std::move(digest_ref)](ImportOptions& o) {
    o.digest_ref = digest_ref;
    return Ok();
  };
}

ImportOpt WithAllPlatforms(bool all) {
  return [all](ImportOptions& o) {
    o.all_platforms = all;
    return Ok();
  };
}

ImportOpt WithCompressedLayers() {
  return [](ImportOptions& o) {
    o.compress = true;
    return Ok();
  };
}

ImportOpt WithImportProgress(std::function<void(int64_t done, int64_t total)> progress) {
  return [progress = std::move(progress)](ImportOptions& o) {
    o.progress = progress;
    return Ok();
  };
}

Result<std::vector<ImageRecord>> Import(const Context& ctx, const Client& client, int archive_fd,
                                        const std::vector<ImportOpt>& opts) {
  ImportOptions options;
  FB_RETURN_IF_ERROR(ApplyOptions(options, opts));
  FB_ASSIGN_OR_RETURN(auto lease, WithLease(client, ctx));
  auto result = CatchAllocationFailure(
      "import", [&] { return ImportInLease(lease.ctx, client, archive_fd, options); });
  // The records and labels now hold what the lease held; a lease that cannot
  // be ended expires by itself.
  (void)lease.done(lease.ctx);
  return result;
}

std::string ImageName(const std::map<std::string, std::string>& annotations,
                      const std::function<std::string(const std::string&)>& translate) {
  if (auto it = annotations.find(kAnnotationImageName);
      it != annotations.end() && !it->second.empty()) {
    return it->second;
  }
  auto it = annotations.find(kAnnotationOCIRefName);
  if (it == annotations.end() || it->second.empty()) return "";
  return translate ? translate(it->second) : it->second;
}

}  // namespace ferrobake
