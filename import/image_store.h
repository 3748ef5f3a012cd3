// Image records and the client of the daemon's Images service.
//
// An image record names a target descriptor (an index or a manifest) under an
// image name; the daemon keeps the blobs it reaches alive.  The client sends
// every request with the namespace and lease of its context and returns the
// daemon's errors mapped to error kinds, with no text of its own added.
//
// Thread safety: an ImageStore may be used from several threads at once.

#ifndef FERROBAKE_IMPORT_IMAGE_STORE_H_
#define FERROBAKE_IMPORT_IMAGE_STORE_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/client.h"
#include "daemon/context.h"
#include "daemon/descriptor.h"
#include "daemon/errors.h"
#include "daemon/timestamp.h"

namespace containerd::services::images::v1 {
class Image;
}

namespace ferrobake {

struct ImageRecord {
  std::string name;
  std::map<std::string, std::string> labels;
  // Only media type, digest, size and annotations travel; a record read from
  // the daemon has no URLs and no platform.
  Descriptor target;
  RecordTime created_at;
  RecordTime updated_at;

  bool operator==(const ImageRecord&) const = default;
};

// Record <-> message, field for field.  The target's URLs and platform are not
// sent; times convert as daemon/timestamp.h says (the zero time, and a time
// this process cannot represent, read back as unset).
void ImageToProto(const ImageRecord& record, containerd::services::images::v1::Image* out);
ImageRecord ImageFromProto(const containerd::services::images::v1::Image& image);

struct ImagesStub;  // the generated service stub, defined in image_store.cc

class ImageStore {
 public:
  // Builds the client over client.channel(); makes no call.
  explicit ImageStore(const Client& client);

  // The record named name.  An unknown name fails with ErrNotFound and the
  // daemon's text.  An answer without a record fails with
  // "image %q: no record in answer", of kind ErrNotFound.
  Result<ImageRecord> Get(const Context& ctx, const std::string& name) const;

  // Stores a new record; a taken name fails with ErrAlreadyExists.  Returns the
  // daemon's record (with its times set).
  Result<ImageRecord> Create(const Context& ctx, const ImageRecord& record) const;

  // Changes the named fields ("target", "labels", "labels.<key>", ...) of an
  // existing record; the mask is sent only when field_paths is not empty.  An
  // unknown name fails with ErrNotFound.  Returns the daemon's record.
  Result<ImageRecord> Update(const Context& ctx, const ImageRecord& record,
                             const std::vector<std::string>& field_paths = {}) const;

 private:
  std::shared_ptr<const ImagesStub> stub_;
};

}  // namespace ferrobake

#endif  // FERROBAKE_IMPORT_IMAGE_STORE_H_
