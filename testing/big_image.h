// A large OCI layout image written straight to a file, for runs that must
// still be busy when a fault strikes: one uncompressed layer holding
// /etc/passwd, /etc/group and a big file of incompressible bytes.
//
// Thread safety: plain functions; the files they write are the caller's.

#ifndef FERROBAKE_TESTING_BIG_IMAGE_H_
#define FERROBAKE_TESTING_BIG_IMAGE_H_

#include <cstdint>
#include <string>

#include "daemon/errors.h"
#include "testing/tar_file_writer.h"

namespace ferrobake::testing {

inline constexpr int64_t kMiB = 1 << 20;

struct BigImageSpec {
  std::string name;       // the OCI reference name, which becomes the image name
  int64_t big_bytes = 0;  // size of /big.bin in the one layer
  uint64_t seed = 1;
  int64_t passwd_users = 0;  // extra users written before "app" in /etc/passwd
};

struct BigImage {
  std::string archive;
  int64_t archive_size = 0;
  std::string layer_digest;
  int64_t layer_size = 0;
  std::string config, config_digest;
  std::string manifest, manifest_digest;
  std::string container_id;  // the image name with ":" as "-"
};

// The hex part of a digest ("sha256:abc" gives "abc").
std::string Hex(const std::string& digest);

// An entry of size pseudo-random bytes drawn from seed: incompressible, and
// different for every seed.
Status WriteRandomFile(TarFileWriter& tar, const std::string& name, int64_t size, uint64_t seed);

// Writes the image into dir as "<seed>-image.tar", its configuration naming
// the user "app".  The small blobs come first and the layer last but for
// index.json, so that an import cut short has completed the small ones.  A
// failure to write fails the calling test.
BigImage WriteBigImage(const std::string& dir, const BigImageSpec& spec);

}  // namespace ferrobake::testing

#endif  // FERROBAKE_TESTING_BIG_IMAGE_H_
