#include "import/image_import.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "daemon/allocation_failure.h"
#include "daemon/leases.h"
#include "import/archive_reader.h"
#include "import/blob_io.h"
#include "import/content_store.h"
#include "unpack/documents.h"
#include "unpack/handlers.h"
#include "unpack/media_type_class.h"
#include "unpack/platforms.h"
#include "unpack/read_documents.h"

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
    FB_ASSIGN_OR_RETURN(Index index, ReadIndex(ctx, store_, desc));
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

// A handler that runs inner and holds every child it names to the size of
// the blob the child names, before any label or record can point at the
// child: a descriptor that lies about its size would otherwise be stored,
// labelled and unpacked as it is.  The sizes the archive reader knows are
// taken from it; any other blob's from the daemon (one Info).  A blob the
// daemon does not hold has no size to compare: the walk, or the unpack,
// meets its absence where it needs the blob.
class ChildSizeCheck {
 public:
  ChildSizeCheck(const ContentStore& store, Handler inner, const ImportedBlobs& imported,
                 std::string index_digest)
      : store_(store),
        inner_(std::move(inner)),
        imported_(imported),
        index_digest_(std::move(index_digest)) {}

  Result<std::vector<Descriptor>> operator()(const Context& ctx, const Descriptor& desc) const {
    FB_ASSIGN_OR_RETURN(std::vector<Descriptor> children, inner_(ctx, desc));
    for (size_t i = 0; i < children.size(); ++i) {
      const Descriptor& child = children[i];
      int64_t size;
      if (auto known = imported_.sizes.find(child.digest); known != imported_.sizes.end()) {
        size = known->second;
      } else {
        Result<ContentInfo> info = store_.Info(ctx, child.digest);
        if (!info && info.error().Is(ErrNotFound)) continue;
        if (!info) return Fail(info.error(), Entry(desc, i));
        size = info->size;
      }
      if (size != child.size) {
        return Fail(Error::OfKind(ErrInvalidDocument, Entry(desc, i) + ": size " +
                                                          std::to_string(child.size) +
                                                          ", but blob " + child.digest + " has " +
                                                          std::to_string(size) + " bytes"));
      }
    }
    return children;
  }

 private:
  // The document desc names and the member of it that its child i stands
  // in ("index.json manifests[0]", "manifest sha256:... layers[1]"), as
  // Children lists them: a manifest's configuration, then its layers.
  std::string Entry(const Descriptor& desc, size_t i) const {
    const bool manifest = ClassOf(desc.media_type) == MediaTypeClass::kManifest;
    std::string document;
    if (desc.digest == index_digest_ && !imported_.index_name.empty()) {
      document = imported_.index_name;
    } else {
      document = (manifest ? "manifest " : "index ") + desc.digest;
    }
    if (!manifest) return document + " manifests[" + std::to_string(i) + "]";
    if (i == 0) return document + " config";
    return document + " layers[" + std::to_string(i - 1) + "]";
  }

  const ContentStore& store_;
  Handler inner_;
  const ImportedBlobs& imported_;
  std::string index_digest_;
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
  ImportedBlobs imported;
  std::vector<ImportIndexOpt> reader_opts{WithImportedBlobs(&imported)};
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
  // Sizes are checked on every child named, before the platform filter, so
  // that an entry's place in its document is the one a failure names.
  Handler handler = VisitOnce(SetChildrenMappedLabels(
      store, FilterPlatforms(ChildSizeCheck(store, IndexHandler(store, index, options, images),
                                            imported, index.digest),
                             matcher, keep_record_targets)));
  FB_RETURN_IF_ERROR(Walk(ctx, handler, {index}));

  ImageStore image_store(client);
  for (ImageRecord& image : images) {
    auto updated = image_store.Update(ctx, image, {"target"});
    if (!updated && updated.error().Is(ErrNotFound)) {
      updated = image_store.Create(ctx, image);
    }
    if (!updated) return Fail(updated.error());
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
  // Once it ends, the records and labels hold what the lease held.
  return InLease(client, ctx, "import", [&](const Context& lease_ctx) {
    return ImportInLease(lease_ctx, client, archive_fd, options);
  });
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
