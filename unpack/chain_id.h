// Chain identifiers: the name of the committed snapshot that holds a stack of
// layers, computed from the layers' uncompressed digests (diff IDs) as the OCI
// image format defines it.

#ifndef FERROBAKE_UNPACK_CHAIN_ID_H_
#define FERROBAKE_UNPACK_CHAIN_ID_H_

#include <string>
#include <vector>

namespace ferrobake {

// "" for no layers; the diff ID itself for one; otherwise the "sha256:" digest
// of ChainID(all but the last), a blank, and the last diff ID.
std::string ChainID(const std::vector<std::string>& diff_ids);

}  // namespace ferrobake

#endif  // FERROBAKE_UNPACK_CHAIN_ID_H_
