// The digest an archive entry's name claims for its own bytes.
//
// Image archives name most of their files after the SHA-256 of their
// content: the OCI layout's "blobs/sha256/<hex>" (also what newer save tools
// write into the Docker form) and the Docker form's top-level "<hex>.json"
// configuration and "<hex>.tar" layer files.  Such a name lets the reader ask
// the daemon whether it holds the content before sending it.  A name is only
// a claim: the archive may lie, so the entry's bytes are still hashed.
//
// Thread safety: a pure function.

#ifndef FERROBAKE_IMPORT_NAMED_DIGEST_H_
#define FERROBAKE_IMPORT_NAMED_DIGEST_H_

#include <optional>
#include <string>
#include <string_view>

namespace ferrobake {

// "sha256:" and the 64 lower-case hex digits that the cleaned entry path
// names, or nothing when the path has none of the digest-named shapes above.
// Only SHA-256 names count: those are the digests the reader can check.
std::optional<std::string> NamedDigest(std::string_view cleaned_path);

}  // namespace ferrobake

#endif  // FERROBAKE_IMPORT_NAMED_DIGEST_H_
