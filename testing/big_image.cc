/*
 * Builds an OCI image archive from the inside out, since each part names the one before it by
 * digest. The layer tar goes to a temporary file first, which gives its digest and size. The
 * configuration, the manifest and the index are then made in that order, and the archive is put
 * together from them with the layer copied in. A BigImage carries the digests and sizes from step
 * to step and is what the caller gets back.
 */
#include "testing/big_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "testing/sample_archives.h"
#include "testing/status_matchers.h"

namespace ferrobake::testing {

// Without a colon, find gives npos and adding 1 wraps to 0, so the whole string comes back.
std::string Hex(const std::string& digest) { return digest.substr(digest.find(':') + 1); }

// The header announces size before the data, so the loop must deliver exactly that many bytes. A
// size of 0 writes the header alone.
Status WriteRandomFile(TarFileWriter& tar, const std::string& name, int64_t size, uint64_t seed) {
  FB_RETURN_IF_ERROR(tar.Header(name, '0', size));
  std::string chunk(kMiB, '\0');
  // A xorshift state of zero would stay zero for good; the added 1 makes seed 0 start at 1. The
  // multiplier is odd, so different seeds give different starting states.
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (int64_t left = size; left > 0;) {
    // The state x runs on from chunk to chunk, so the file does not repeat every MiB. Steps of 8
    // fill the chunk exactly because kMiB is a multiple of 8.
    for (size_t i = 0; i < chunk.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(chunk.data() + i, &x, 8);
    }
    // The last chunk is generated whole but cut to what is left: 2.5 MiB goes out as 1 MiB, 1 MiB
    // and 512 KiB.
    const size_t n = static_cast<size_t>(std::min<int64_t>(left, kMiB));
    FB_RETURN_IF_ERROR(tar.Data(std::string_view(chunk.data(), n)));
    left -= static_cast<int64_t>(n);
  }
  return Ok();
}

namespace {

// The layer tar at path; gives its digest and size.
Status WriteLayer(const std::string& path, const BigImageSpec& spec, BigImage& image) {
  FB_ASSIGN_OR_RETURN(auto layer, TarFileWriter::Create(path));
  FB_RETURN_IF_ERROR(layer->Dir("etc/"));
  std::string passwd = "root:x:0:0:root:/root:/bin/sh\n";
  // With passwd_users 2 this adds user0 with ID 2000 and user1 with ID 2001, clear of the 1000
  // that app has.
  for (int64_t i = 0; i < spec.passwd_users; ++i) {
    passwd += "user" + std::to_string(i) + ":x:" + std::to_string(2000 + i) + ":" +
              std::to_string(2000 + i) + "::/home/user" + std::to_string(i) + ":/bin/sh\n";
  }
  passwd += "app:x:1000:1000::/home/app:/bin/sh\n";
  FB_RETURN_IF_ERROR(layer->File("etc/passwd", passwd));
  FB_RETURN_IF_ERROR(layer->File("etc/group", "root:x:0:\napp:x:1000:\n"));
  FB_RETURN_IF_ERROR(WriteRandomFile(*layer, "big.bin", spec.big_bytes, spec.seed));
  FB_ASSIGN_OR_RETURN(image.layer_digest, layer->Finish());
  image.layer_size = layer->size();
  return Ok();
}

// Needs the configuration, the manifest and all three digests already set in image, and the layer
// file still in place at layer_path.
Status WriteArchive(const std::string& layer_path, const std::string& index, BigImage& image) {
  FB_ASSIGN_OR_RETURN(auto archive, TarFileWriter::Create(image.archive));
  FB_RETURN_IF_ERROR(archive->File("oci-layout", R"({"imageLayoutVersion":"1.0.0"})"));
  FB_RETURN_IF_ERROR(archive->Dir("blobs/"));
  FB_RETURN_IF_ERROR(archive->Dir("blobs/sha256/"));
  FB_RETURN_IF_ERROR(archive->File("blobs/sha256/" + Hex(image.config_digest), image.config));
  FB_RETURN_IF_ERROR(archive->File("blobs/sha256/" + Hex(image.manifest_digest), image.manifest));
  FB_RETURN_IF_ERROR(archive->CopyFile("blobs/sha256/" + Hex(image.layer_digest), layer_path));
  FB_RETURN_IF_ERROR(archive->File("index.json", index));
  FB_RETURN_IF_ERROR(archive->Finish());
  image.archive_size = archive->size();
  return Ok();
}

}  // namespace

BigImage WriteBigImage(const std::string& dir, const BigImageSpec& spec) {
  BigImage image;
  const std::string layer_path = dir + "/layer.tar";
  // A failure here is recorded but does not stop the function, so the caller still gets a
  // BigImage, with some fields possibly unset.
  EXPECT_OK(WriteLayer(layer_path, spec, image));
  // The layer is not compressed, so its blob digest is also its diff ID.
  nlohmann::ordered_json config = {
      {"architecture", "amd64"},
      {"os", "linux"},
      {"config", {{"User", "app"}, {"Cmd", {"/bin/sh"}}}},
      {"rootfs", {{"type", "layers"}, {"diff_ids", {image.layer_digest}}}}};
  // Dumped once and kept: the digest, the size in the manifest and the blob in the archive must
  // all come from the same bytes.
  image.config = config.dump();
  image.config_digest = Sha256Digest(image.config);
  nlohmann::ordered_json manifest = {{"schemaVersion", 2},
                                     {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                                     {"config",
                                      {{"mediaType", "application/vnd.oci.image.config.v1+json"},
                                       {"digest", image.config_digest},
                                       {"size", image.config.size()}}},
                                     {"layers",
                                      {{{"mediaType", "application/vnd.oci.image.layer.v1.tar"},
                                        {"digest", image.layer_digest},
                                        {"size", image.layer_size}}}}};
  image.manifest = manifest.dump();
  image.manifest_digest = Sha256Digest(image.manifest);
  nlohmann::ordered_json index = {
      {"schemaVersion", 2},
      {"manifests",
       {{{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
         {"digest", image.manifest_digest},
         {"size", image.manifest.size()},
         {"annotations", {{"org.opencontainers.image.ref.name", spec.name}}},
         {"platform", {{"architecture", "amd64"}, {"os", "linux"}}}}}}};

  image.archive = dir + "/" + std::to_string(spec.seed) + "-image.tar";
  EXPECT_OK(WriteArchive(layer_path, index.dump(), image));
  // Only now is the layer file no longer needed, as its bytes have been copied into the archive.
  std::filesystem::remove(layer_path);
  image.container_id = spec.name;
  // A name such as "big:1" gives "big-1".
  std::replace(image.container_id.begin(), image.container_id.end(), ':', '-');
  return image;
}

}  // namespace ferrobake::testing
