// The content store client's transport answered by a MemoryContent in the
// same process: a ContentStore over it runs the client's own code (its
// requests, answers, error mapping and writer) with nothing in between, so
// that a harness runs thousands of imports a second, with no message
// encoded and no call handed to another thread and back.
//
// What it leaves out is gRPC itself: message encoding, the hand-made WRITE
// head, the payload loan and the end of a call.  MemoryContentService serves
// the same store over gRPC for the whole path.
//
// Thread safety: as content_transport.h says.

#ifndef FERROBAKE_FUZZ_MEMORY_CONTENT_TRANSPORT_H_
#define FERROBAKE_FUZZ_MEMORY_CONTENT_TRANSPORT_H_

#include <memory>

#include "fuzz/memory_content.h"
#include "import/content_transport.h"

namespace ferrobake::fuzzing {

// content must outlive the transport and every stream it opens.
std::shared_ptr<const ContentTransport> NewMemoryContentTransport(MemoryContent& content);

}  // namespace ferrobake::fuzzing

#endif  // FERROBAKE_FUZZ_MEMORY_CONTENT_TRANSPORT_H_
