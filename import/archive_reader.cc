#include "import/archive_reader.h"

#include <archive_entry.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "daemon/json_reader.h"
#include "daemon/logger.h"
#include "daemon/media_types.h"
#include "daemon/utf8.h"
#include "import/archive_files.h"
#include "import/clean_path.h"
#include "import/blob_io.h"
#include "import/digester.h"
#include "import/docker_manifest.h"
#include "import/named_digest.h"
#include "import/normalize.h"
#include "import/reference.h"
#include "import/resolve_layers.h"
#include "import/tar_stream.h"
#include "unpack/documents.h"
#include "unpack/image_walk.h"

namespace ferrobake {

namespace {

constexpr char kOCILayoutFile[] = "oci-layout";
constexpr char kDockerManifestFile[] = "manifest.json";
constexpr char kOCIIndexFile[] = "index.json";
constexpr char kOCIBlobsDir[] = "blobs/";
constexpr char kOCILayoutVersion[] = "1.0.0";

// The two description files are read whole; real ones are a few kilobytes.
// A bound keeps a hostile archive from making the reader hold gigabytes.
constexpr int64_t kMaxDescriptionFile = kMaxJsonDocumentBytes;
// Links are followed through at most this many other links.
constexpr int kMaxLinkHops = 255;

// The current entry's bytes as a plain stream, hashed on the way through.
class TarEntrySource final : public ByteSource {
 public:
  explicit TarEntrySource(TarStream& tar) : tar_(tar) {}

  Result<size_t> Read(std::span<char> buf) override {
    FB_ASSIGN_OR_RETURN(size_t n, tar_.Read(buf));
    digester_.Update(std::string_view(buf.data(), n));
    return n;
  }

  // Reads whatever the consumer left unread, so the digest covers the whole
  // entry.
  Status Drain() {
    char scratch[16384];
    while (true) {
      FB_ASSIGN_OR_RETURN(size_t n, Read(std::span<char>(scratch, sizeof scratch)));
      if (n == 0) return Ok();
    }
  }

  std::string Digest() const { return digester_.Digest(); }

 private:
  TarStream& tar_;
  Sha256Digester digester_;
};

Result<std::string> ReadWhole(TarStream& tar, int64_t size) {
  if (size > kMaxDescriptionFile) {
    return Fail("file of " + std::to_string(size) + " bytes is larger than the " +
                std::to_string(kMaxDescriptionFile >> 20) + " MiB allowed");
  }
  std::string out;
  out.reserve(size > 0 ? static_cast<size_t>(size) : 0);
  char chunk[16384];
  while (true) {
    FB_ASSIGN_OR_RETURN(size_t n, tar.Read(std::span<char>(chunk, sizeof chunk)));
    if (n == 0) return out;
    if (static_cast<int64_t>(out.size() + n) > kMaxDescriptionFile) {
      return Fail("file is larger than the " + std::to_string(kMaxDescriptionFile >> 20) +
                  " MiB allowed");
    }
    out.append(chunk, n);
  }
}

// What one pass over the archive collected.
struct ArchiveTables {
  BlobTable blobs;                           // cleaned path -> digest and size
  std::map<std::string, std::string> links;  // raw link name -> cleaned target path
  ImageLayout layout;
  std::optional<std::vector<DockerImageEntry>> images;
};

// The directory part of name: everything before its last "/", "." without one.
std::string DirOf(const std::string& name) {
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? "." : name.substr(0, slash);
}

std::string EntryName(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  if (name == nullptr) name = archive_entry_pathname_utf8(entry);
  return name ? name : "";
}

std::string LinkTarget(archive_entry* entry) {
  const char* target = archive_entry_symlink(entry);
  if (target == nullptr) target = archive_entry_symlink_utf8(entry);
  return target ? target : "";
}

// Streams one regular file into the store under ref.  Returns its digest.
Result<std::string> WriteEntry(const Context& ctx, const ContentStore& store, TarStream& tar,
                               const std::string& ref, int64_t size) {
  TarEntrySource source(tar);
  Descriptor desc;
  desc.size = size;
  // A partial ingest under this ref may be another archive's entry of the
  // same name: it is resumed only when the entry's own digest can prove it.
  ResumeCheck check{[&source] { return source.Digest(); },
                    [&tar, size] { return tar.Reread(size); }};
  Status written =
      WriteBlob(ctx, store, ref, source, desc, {}, tar.rereadable() ? &check : nullptr);
  if (written) written = source.Drain();
  if (!written) return Fail(written.error());
  return source.Digest();
}

// Whether the daemon holds the blob an entry's name claims, of the entry's
// size, now attached to the import's lease.  Asked with one Info, which an
// unfinished ingest does not answer.  The attachment is the one a write of
// known digest gets: a first STAT that the daemon answers "already exists".
// Any other answer (a blob collected in between, a daemon gone) leaves the
// entry to the ordinary write, which then meets it in its own way.
bool HeldAndLeased(const Context& ctx, const ContentStore& store, const std::string& ref,
                   const std::string& digest, int64_t size) {
  Result<ContentInfo> info = store.Info(ctx, digest);
  if (!info || info->size != size) return false;
  Descriptor desc;
  desc.digest = digest;
  desc.size = size;
  auto writer = OpenWriter(ctx, store, {content::WithRef(ref), content::WithDescriptor(desc)});
  if (writer) {
    (void)(*writer)->Close();
    return false;
  }
  return writer.error().Is(ErrAlreadyExists);
}

// The digest of the current entry's bytes, read where they lie (the
// progress observer sees them go past as for a write).  A read failure is
// reported as a write's copy would report it.
Result<std::string> HashEntry(TarStream& tar) {
  Sha256Digester digester;
  for (;;) {
    Result<std::string_view> block = tar.ReadBlock();
    if (!block) return Fail(block.error(), "failed to copy");
    if (block->empty()) return digester.Digest();
    digester.Update(*block);
  }
}

// The ingest ref of an entry: "tar-" and its cleaned path.  The daemon's
// wire texts must be UTF-8 (newer daemons refuse a ref that is not), so a
// byte that is not part of valid UTF-8 is written as "%XX", and so is "%"
// itself, which keeps every ref distinct and the same from run to run (an
// interrupted write resumes under it).
std::string IngestRef(const std::string& path) {
  if (ValidUtf8(path) && path.find('%') == std::string::npos) return "tar-" + path;
  std::string ref = "tar-";
  for (size_t i = 0; i < path.size();) {
    uint32_t rune;
    const size_t n = path[i] == '%' ? 0 : DecodeRune(path, i, &rune);
    if (n > 0) {
      ref.append(path, i, n);
      i += n;
      continue;
    }
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(path[i]));
    ref += hex;
    ++i;
  }
  return ref;
}

// Stores one regular file under "tar-" + its cleaned path and records its
// digest and size.  An entry whose name claims a digest the daemon already
// holds is hashed instead of sent, when the archive can be read again: if
// its bytes turn out not to be what the name claims, they are read again
// from their place and written under their true digest.
Status IngestBlob(const Context& ctx, const ContentStore& store, TarStream& tar,
                  const std::string& name, const std::string& path, int64_t size,
                  BlobTable& blobs) {
  const std::string ref = IngestRef(path);
  Result<std::string> digest;
  std::optional<std::string> named = tar.rereadable() ? NamedDigest(path) : std::nullopt;
  if (named && HeldAndLeased(ctx, store, ref, *named, size)) {
    digest = HashEntry(tar);
    if (digest && *digest != *named) {
      Descriptor desc;
      desc.digest = *digest;
      desc.size = size;
      auto again = tar.Reread(size);
      Status written =
          again ? WriteBlob(ctx, store, ref, **again, desc) : Status(Fail(again.error()));
      if (!written) digest = Fail(written.error());
    }
  } else {
    digest = WriteEntry(ctx, store, tar, ref, size);
  }
  if (!digest) return Fail(digest.error(), "failed to ingest " + Quote(name));
  Descriptor& entry = blobs[path];
  entry = Descriptor{};
  entry.digest = *digest;
  entry.size = size;
  return Ok();
}

Result<ArchiveTables> ReadArchive(const Context& ctx, const ContentStore& store, int fd,
                                  const ImportIndexOptions& options) {
  TarStream tar(fd, ctx, options.on_read ? &options.on_read : nullptr);
  FB_RETURN_IF_ERROR(tar.Open());
  ArchiveTables tables;
  while (true) {
    FB_ASSIGN_OR_RETURN(TarEntry next, tar.Next());
    if (next.entry == nullptr) break;
    archive_entry* entry = next.entry;
    const std::string name = EntryName(entry);
    // The tar library would expand the extent map to the declared size,
    // holes filled with zeros: a few bytes of archive could then stream a
    // terabyte into the store.  Image archives hold no sparse files.
    if (next.raw.sparse) return Fail("tar: sparse file " + Quote(name) + " is not supported");
    const bool hard_link = archive_entry_hardlink(entry) != nullptr;
    const mode_t type = archive_entry_filetype(entry);
    // The type is taken from the header itself: the library reports types
    // it does not know ('7', vendor letters) as regular files.  It still
    // decides for the old style that marks a directory by a trailing "/".
    const bool regular = (next.raw.type == '0' || next.raw.type == '\0') && type == AE_IFREG;
    if (next.raw.type == '2' && type == AE_IFLNK && !hard_link) {
      tables.links[name] = CleanPath(DirOf(name) + "/" + LinkTarget(entry));
    } else if (regular && !hard_link) {
      const std::string path = CleanPath(name);
      const int64_t size = archive_entry_size(entry);
      if (path == kOCILayoutFile) {
        auto text = ReadWhole(tar, size);
        Status decoded =
            text ? DecodeImageLayout(*text, tables.layout) : Status(Fail(text.error()));
        if (!decoded) return Fail(decoded.error(), "untar oci layout " + Quote(name));
      } else if (path == kDockerManifestFile) {
        auto text = ReadWhole(tar, size);
        if (!text) return Fail(text.error(), "untar manifest " + Quote(name));
        auto images = DecodeDockerImageList(*text);
        if (!images) return Fail(images.error(), "untar manifest " + Quote(name));
        tables.images = std::move(*images);
      } else {
        FB_RETURN_IF_ERROR(IngestBlob(ctx, store, tar, name, path, size, tables.blobs));
      }
      continue;
    } else if (type == AE_IFDIR && !hard_link) {
      continue;
    }
    Log(LogLevel::kDebug, "file type ignored", {{"file", name}});
  }
  return tables;
}

// Gives every link the blob of the file it leads to, under the link's own
// name.  A link may lead to another link: chains are followed (a bounded
// number of hops, which also ends cycles) against the stored files alone, so
// the answer does not depend on the order links are taken in.
Status ResolveLinks(const std::map<std::string, std::string>& links, BlobTable& blobs) {
  std::map<std::string, std::string> by_path;  // cleaned link name -> target
  for (const auto& [name, target] : links) by_path[CleanPath(name)] = target;
  BlobTable resolved;
  for (const auto& [name, target] : links) {
    std::string at = target;
    bool found = false;
    for (int hops = 0; hops <= kMaxLinkHops; ++hops) {
      if (auto file = blobs.find(at); file != blobs.end()) {
        resolved[name] = file->second;
        found = true;
        break;
      }
      auto next = by_path.find(at);
      if (next == by_path.end()) break;
      at = next->second;
    }
    if (!found) {
      return Fail("no target for symlink layer from " + Quote(name) + " to " + Quote(target));
    }
  }
  for (auto& [name, desc] : resolved) blobs[name] = std::move(desc);
  return Ok();
}

// The OCI reference name of a full reference: its tag, or "@" and its digest;
// the reference itself when it cannot be split.
std::string OCIReferenceName(const std::string& full) {
  auto spec = reference::ParseLocator(full);
  if (!spec) return full;
  return spec->object;
}

// The digest and size of every stored file, by digest.
void NoteStoredFiles(const BlobTable& blobs, ImportedBlobs* imported) {
  if (imported == nullptr) return;
  for (const auto& [path, desc] : blobs) imported->sizes[desc.digest] = desc.size;
}

void NoteBlob(const Descriptor& desc, ImportedBlobs* imported) {
  if (imported != nullptr) imported->sizes[desc.digest] = desc.size;
}

Result<Descriptor> ImportDockerImages(const Context& ctx, const ContentStore& store,
                                      const std::vector<DockerImageEntry>& entries,
                                      BlobTable& blobs, bool compress, ImportedBlobs* imported) {
  Index index = NewGeneratedIndex();
  for (const DockerImageEntry& image : entries) {
    auto config_it = blobs.find(image.config);
    if (config_it == blobs.end()) return Fail("image config " + Quote(image.config) + " not found");
    Descriptor config;
    config.media_type = kMediaTypeDockerConfig;
    config.digest = config_it->second.digest;
    config.size = config_it->second.size;

    auto layers = ResolveLayers(ctx, store, image.layers, blobs, compress);
    if (!layers) return Fail(layers.error(), "failed to resolve layers");
    // A gzip twin or a recompressed copy is described as the daemon reported it.
    for (const Descriptor& layer : *layers) NoteBlob(layer, imported);

    auto desc =
        WriteManifest(ctx, store, EncodeManifest(DockerManifest(std::move(config), *layers)),
                      kMediaTypeDockerManifest);
    if (!desc) return Fail(desc.error(), "write docker manifest");
    NoteBlob(*desc, imported);

    auto platforms = images::Platforms(ctx, store, *desc);
    if (!platforms) return Fail(platforms.error(), "unable to resolve platform");
    if (!platforms->empty()) desc->platform = platforms->front();

    if (image.repo_tags.empty()) {
      index.manifests.push_back(*desc);
      continue;
    }
    for (const std::string& tag : image.repo_tags) {
      auto ref = reference::ParseDockerRef(tag);
      if (!ref) return Fail(ref.error(), "normalize image ref " + Quote(tag));
      const std::string full = ref->String();
      Descriptor entry = *desc;
      entry.annotations[kAnnotationImageName] = full;
      entry.annotations[kAnnotationOCIRefName] = OCIReferenceName(full);
      index.manifests.push_back(std::move(entry));
    }
  }
  auto desc = WriteManifest(ctx, store, EncodeIndex(index), kMediaTypeOCIIndex);
  if (desc) NoteBlob(*desc, imported);
  return desc;
}

// In an OCI layout a blob's path is its content's address: the index and
// manifests find blobs by digest alone.  A blob whose bytes are not what its
// path names would leave that digest missing, found only when the unpack
// asks for it; the archive entry that lied is named here instead.
Status CheckContentAddresses(const BlobTable& blobs) {
  for (const auto& [path, desc] : blobs) {
    if (!path.starts_with(kOCIBlobsDir)) continue;
    std::optional<std::string> named = NamedDigest(path);
    if (named && *named != desc.digest) {
      return Fail("blob " + Quote(path) + " is not the content its name gives: its bytes are " +
                  desc.digest);
    }
  }
  return Ok();
}

}  // namespace

ImportIndexOpt WithImportCompression() {
  return [](ImportIndexOptions& o) {
    o.compress = true;
    return Ok();
  };
}

ImportIndexOpt WithImportedBlobs(ImportedBlobs* imported) {
  return [imported](ImportIndexOptions& o) {
    o.imported = imported;
    return Ok();
  };
}

ImportIndexOpt WithArchiveReadObserver(std::function<void(int64_t bytes_read)> on_read) {
  return [on_read = std::move(on_read)](ImportIndexOptions& o) {
    o.on_read = on_read;
    return Ok();
  };
}

Result<Descriptor> ImportIndex(const Context& ctx, const ContentStore& store, int archive_fd,
                               const std::vector<ImportIndexOpt>& opts) {
  ImportIndexOptions options;
  FB_RETURN_IF_ERROR(ApplyOptions(options, opts));
  FB_ASSIGN_OR_RETURN(ArchiveTables tables, ReadArchive(ctx, store, archive_fd, options));
  NoteStoredFiles(tables.blobs, options.imported);

  if (!tables.layout.version.empty()) {
    if (tables.layout.version != kOCILayoutVersion) {
      return Fail("unsupported OCI version " + tables.layout.version);
    }
    auto index = tables.blobs.find(kOCIIndexFile);
    if (index == tables.blobs.end()) {
      return Fail(std::string("missing index.json in OCI layout ") + kOCILayoutVersion);
    }
    FB_RETURN_IF_ERROR(CheckContentAddresses(tables.blobs));
    if (index->second.size > static_cast<int64_t>(kMaxJsonDocumentBytes)) {
      return Fail(Quote(kOCIIndexFile) + " of " + std::to_string(index->second.size) +
                  " bytes is larger than the " + std::to_string(kMaxJsonDocumentBytes >> 20) +
                  " MiB a document may take");
    }
    Descriptor desc;
    desc.media_type = kMediaTypeOCIIndex;
    desc.digest = index->second.digest;
    desc.size = index->second.size;
    if (options.imported != nullptr) options.imported->index_name = kOCIIndexFile;
    return desc;
  }
  if (!tables.images) return Fail("unrecognized image format");

  FB_RETURN_IF_ERROR(ResolveLinks(tables.links, tables.blobs));
  return ImportDockerImages(ctx, store, *tables.images, tables.blobs, options.compress,
                            options.imported);
}

}  // namespace ferrobake
