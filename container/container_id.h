// The container id the tool gives the container of an image.

#ifndef FERROBAKE_CONTAINER_CONTAINER_ID_H_
#define FERROBAKE_CONTAINER_CONTAINER_ID_H_

#include <string>

namespace ferrobake {

// The image name with every ":" replaced by "-", when the daemon accepts that
// as an identifier (letters and digits joined by single ".", "_" or "-", at
// most 76 characters), so "latest" stays "latest".  Otherwise every other
// character becomes "-", runs of separators collapse to their first, and
// leading and trailing separators go: "docker.io/library/busybox:latest"
// becomes "docker.io-library-busybox-latest".  An id still longer than 76
// characters keeps a prefix and ends in "-" and the first 12 hex digits of the
// SHA-256 of the image name, so different long names stay apart.
std::string ContainerIDForImage(const std::string& image_name);

}  // namespace ferrobake

#endif  // FERROBAKE_CONTAINER_CONTAINER_ID_H_
