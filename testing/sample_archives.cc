/*
 * Produces image archives for tests in two ways: by running a shell script that writes both forms
 * to disk, and by building them in memory. In memory, TarBuilder collects entries and only Build
 * turns them into bytes; ImageArchive keeps uncompressed layers and a configuration, and derives
 * blobs, digests and manifests afresh on each call. Those pieces refer to each other by SHA-256,
 * so Gzip and Build must give the same bytes for the same input. MakeSampleArchives returns its
 * failure to the caller, while the in-memory helpers abort through Die.
 */
#include "testing/sample_archives.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>

#include "testing/tool_runner.h"

namespace ferrobake::testing {
namespace {

constexpr int64_t kMtime = 1704067200;  // 2024-01-01T00:00:00Z, fixed for stable digests

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "sample archives: %s\n", what.c_str());
  std::abort();
}

std::string Compact(const nlohmann::json& j) { return j.dump(); }

// Cuts off the 7 characters of "sha256:", since blob and config file names use the bare hex. The
// argument must be a Sha256Digest result; substr throws on anything shorter than the prefix.
std::string Hex(std::string_view digest) { return std::string(digest.substr(7)); }

}  // namespace

// --- the sample image ------------------------------------------------------------

Result<SampleArchives> MakeSampleArchives(const std::string& dir,
                                          const std::vector<std::string>& extra_args) {
  RunOptions options;
  options.args = extra_args;
  options.args.push_back(dir);
  std::string script = std::string(FERROBAKE_SOURCE_DIR) + "/scripts/make-sample-archives.sh";
  FB_ASSIGN_OR_RETURN(RunResult run, RunProcess(script, options));
  if (run.status != 0) {
    return Fail("make-sample-archives.sh exited with status " + std::to_string(run.status) + ": " +
                run.err);
  }
  return SampleArchives{dir, dir + "/docker-busybox.tar", dir + "/oci-busybox.tar"};
}

// call_once makes concurrent first callers wait for a single build. The object is never deleted,
// so the returned reference stays valid even while other statics are being destroyed.
const SampleArchives& SharedSampleArchives() {
  static std::once_flag once;
  static SampleArchives* archives = nullptr;
  std::call_once(once, [] {
    auto made = MakeSampleArchives(MakeTempDir("ferrobake-samples"));
    if (!made) Die(made.error().text());
    archives = new SampleArchives(*made);
  });
  return *archives;
}

// --- building archives in memory -------------------------------------------------

std::string Sha256Digest(std::string_view bytes) {
  // SHA-256 fills 32 bytes of this buffer, so the result is 7 + 64 = 71 characters; each byte
  // gives its high half first, 0xba becoming "ba".
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    Die("sha256 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256:";
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::string Gzip(std::string_view bytes) {
  z_stream z{};
  // windowBits 15 + 16: a gzip wrapper with a zeroed header (no name, time 0).
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    Die("deflateInit2 failed");
  }
  // The buffer is sized for the worst case up front because deflate is called just once with
  // Z_FINISH: running out of room would end in something other than Z_STREAM_END and abort. The
  // surplus is cut off afterwards using total_out.
  std::string out(deflateBound(&z, bytes.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) Die("deflate did not finish");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void WriteFileOrDie(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing before the check flushes the buffered bytes, so a write that fails only at the flush
  // is caught as well.
  out.close();
  if (!out) Die("cannot write " + path);
}

TarBuilder& TarBuilder::File(const std::string& name, std::string_view content, int mode,
                             Owner owner) {
  entries_.push_back({name, '0', std::string(content), mode, owner});
  return *this;
}

TarBuilder& TarBuilder::Dir(const std::string& name, int mode, Owner owner) {
  entries_.push_back({name, '5', "", mode, owner});
  return *this;
}

TarBuilder& TarBuilder::Symlink(const std::string& name, const std::string& target) {
  entries_.push_back({name, '2', target, 0777, {}});
  return *this;
}

TarBuilder& TarBuilder::Hardlink(const std::string& name, const std::string& target) {
  entries_.push_back({name, '1', target, 0644, {}});
  return *this;
}

TarBuilder& TarBuilder::Fifo(const std::string& name) {
  entries_.push_back({name, '6', "", 0644, {}});
  return *this;
}

// Splits at the last slash and keeps the slash with the directory: "d/gone" becomes "d/.wh.gone",
// and a path without a slash, "x", becomes ".wh.x".
TarBuilder& TarBuilder::Whiteout(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return File(dir + ".wh." + base, "");
}

// Replays the collected entries through libarchive into a string. Nothing in the builder changes,
// so it can be called again, and the fixed mtime keeps the bytes equal between calls.
std::string TarBuilder::Build() const {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                            archive_write_free);
  if (archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK) Die("tar format");
  // Tar's own padding of the last block only; no extra blocking.
  archive_write_set_bytes_per_block(a.get(), 0);
  std::string out;
  // libarchive hands over finished output in pieces; returning n reports the whole piece as taken.
  // The lambda captures nothing, so that it converts to the C function pointer, and reaches the
  // string through the data argument.
  auto write_cb = [](archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open2(a.get(), &out, nullptr, write_cb, nullptr, nullptr) != ARCHIVE_OK) {
    Die(std::string("archive open: ") + archive_error_string(a.get()));
  }
  for (const Entry& e : entries_) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    archive_entry_set_mtime(entry.get(), kMtime, 0);
    archive_entry_set_uid(entry.get(), e.owner.uid);
    archive_entry_set_gid(entry.get(), e.owner.gid);
    archive_entry_set_perm(entry.get(), static_cast<mode_t>(e.mode));
    switch (e.type) {
      case '0':
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // The size belongs in the header, so it must be set before archive_write_header, and the
        // data written later must match it.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content_or_target.size()));
        break;
      case '5':
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case '2':
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.content_or_target.c_str());
        break;
      case '1':
        // A hard link is a regular file entry with a link target. It gets no size and no data; the
        // content is that of the entry it names.
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), e.content_or_target.c_str());
        break;
      case '6':
        archive_entry_set_filetype(entry.get(), AE_IFIFO);
        break;
    }
    // ARCHIVE_WARN is negative and the real failures lie below it, so a header written with a mere
    // warning is accepted.
    if (archive_write_header(a.get(), entry.get()) < ARCHIVE_WARN) {
      Die("tar header for " + e.name + ": " + archive_error_string(a.get()));
    }
    // For links content_or_target holds the target, not data, hence the test on the type.
    if (e.type == '0' && !e.content_or_target.empty()) {
      la_ssize_t n =
          archive_write_data(a.get(), e.content_or_target.data(), e.content_or_target.size());
      if (n != static_cast<la_ssize_t>(e.content_or_target.size())) {
        Die("tar data for " + e.name + ": " + archive_error_string(a.get()));
      }
    }
  }
  // Closing writes the end of the archive through the callback into out, so it has to happen
  // before out is returned; leaving it to the deleter would be too late.
  if (archive_write_close(a.get()) != ARCHIVE_OK) {
    Die(std::string("archive close: ") + archive_error_string(a.get()));
  }
  return out;
}

ImageArchive::ImageArchive()
    : ImageArchive(nlohmann::json{
          {"architecture", "amd64"}, {"os", "linux"}, {"config", nlohmann::json::object()}}) {}

// Parentheses matter here: with braces, the JSON library's initializer-list constructor could wrap
// the configuration in a one-element array.
ImageArchive::ImageArchive(nlohmann::json config) : config_(std::move(config)) {}

ImageArchive& ImageArchive::AddLayer(std::string tar, bool gzip) {
  layers_.push_back({std::move(tar), gzip});
  return *this;
}

// Digests of the uncompressed tars, whatever the gzip flag says. For a plain layer this equals the
// blob's digest; for a compressed one the two differ.
std::vector<std::string> ImageArchive::DiffIDs() const {
  std::vector<std::string> ids;
  for (const Layer& layer : layers_) ids.push_back(Sha256Digest(layer.tar));
  return ids;
}

std::vector<std::string> ImageArchive::LayerBlobs() const {
  std::vector<std::string> blobs;
  for (const Layer& layer : layers_) blobs.push_back(layer.gzip ? Gzip(layer.tar) : layer.tar);
  return blobs;
}

std::string ImageArchive::ConfigBytes() const {
  nlohmann::json config = config_;
  // Works on a copy, so config_ stays without the layer list and later AddLayer calls are picked
  // up. A "rootfs" supplied by the caller is replaced in the output.
  config["rootfs"] = {{"type", "layers"}, {"diff_ids", DiffIDs()}};
  return Compact(config);
}

std::string ImageArchive::Docker(const std::vector<std::string>& repo_tags) const {
  std::string config = ConfigBytes();
  std::string config_name = Hex(Sha256Digest(config)) + ".json";
  TarBuilder tar;
  tar.File(config_name, config);
  nlohmann::json layer_paths = nlohmann::json::array();
  std::vector<std::string> blobs = LayerBlobs();
  for (size_t i = 0; i < blobs.size(); ++i) {
    std::string dir = std::to_string(i);
    // Layer 0 yields the entries "0/", "0/VERSION" and "0/layer.tar". A gzip layer is stored
    // compressed under the same .tar name.
    tar.Dir(dir).File(dir + "/VERSION", "1.0").File(dir + "/layer.tar", blobs[i]);
    layer_paths.push_back(dir + "/layer.tar");
  }
  // The explicit array() keeps the outer list: the manifest is an array even though it describes a
  // single image.
  nlohmann::json manifest = nlohmann::json::array(
      {{{"Config", config_name}, {"RepoTags", repo_tags}, {"Layers", layer_paths}}});
  tar.File("manifest.json", Compact(manifest));
  return tar.Build();
}

std::string ImageArchive::OciManifest() const {
  std::string config = ConfigBytes();
  nlohmann::json layers = nlohmann::json::array();
  for (size_t i = 0; i < layers_.size(); ++i) {
    std::string blob = layers_[i].gzip ? Gzip(layers_[i].tar) : layers_[i].tar;
    layers.push_back({{"mediaType", layers_[i].gzip ? "application/vnd.oci.image.layer.v1.tar+gzip"
                                                    : "application/vnd.oci.image.layer.v1.tar"},
                      {"digest", Sha256Digest(blob)},
                      {"size", blob.size()}});
  }
  // ordered_json keeps keys in the order they are assigned, where plain json sorts them. The order
  // is part of the bytes, and so of the digest that the index records.
  nlohmann::ordered_json manifest;
  manifest["schemaVersion"] = 2;
  manifest["mediaType"] = "application/vnd.oci.image.manifest.v1+json";
  manifest["config"] = {{"mediaType", "application/vnd.oci.image.config.v1+json"},
                        {"digest", Sha256Digest(config)},
                        {"size", config.size()}};
  manifest["layers"] = layers;
  return manifest.dump();
}

std::string ImageArchive::Oci(const std::string& ref_name) const {
  std::string config = ConfigBytes();
  // OciManifest compresses the layers on its own, and LayerBlobs does so again below; the digests
  // in the manifest match the stored blobs because Gzip repeats its output exactly.
  std::string manifest = OciManifest();
  nlohmann::ordered_json entry;
  entry["mediaType"] = "application/vnd.oci.image.manifest.v1+json";
  entry["digest"] = Sha256Digest(manifest);
  entry["size"] = manifest.size();
  if (!ref_name.empty()) {
    entry["annotations"] = {{"org.opencontainers.image.ref.name", ref_name}};
  }
  entry["platform"] = {{"architecture", "amd64"}, {"os", "linux"}};
  nlohmann::ordered_json index;
  index["schemaVersion"] = 2;
  index["mediaType"] = "application/vnd.oci.image.index.v1+json";
  index["manifests"] = nlohmann::ordered_json::array({entry});

  TarBuilder tar;
  tar.File("oci-layout", R"({"imageLayoutVersion":"1.0.0"})").File("index.json", index.dump());
  tar.Dir("blobs").Dir("blobs/sha256");
  std::map<std::string, std::string> blobs;  // by digest, so a repeated layer is stored once
  blobs[Sha256Digest(config)] = config;
  blobs[Sha256Digest(manifest)] = manifest;
  // The digest is taken before the content leaves blob: std::move is only a cast, and the actual
  // move happens in the assignment, after the key has been computed. Being in a map, the blobs are
  // written in digest order, with config, manifest and layers mixed.
  for (std::string& blob : LayerBlobs()) blobs[Sha256Digest(blob)] = std::move(blob);
  for (const auto& [digest, bytes] : blobs) tar.File("blobs/sha256/" + Hex(digest), bytes);
  return tar.Build();
}

}  // namespace ferrobake::testing
