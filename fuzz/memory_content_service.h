// A content store held in memory (MemoryContent) served over gRPC inside
// the process, so that code which talks to the daemon's Content service
// through a ContentStore can run without a daemon: the whole client path,
// message encoding and call handling included, with no socket.
//
// It answers Info, Update, List, Read, Write and Abort as MemoryContent
// does (see memory_content.h).
//
// Thread safety: every method may be called from any thread; the server
// runs calls on gRPC's own threads, and MemoryContent holds one lock.

#ifndef FERROBAKE_FUZZ_MEMORY_CONTENT_SERVICE_H_
#define FERROBAKE_FUZZ_MEMORY_CONTENT_SERVICE_H_

#include <grpcpp/channel.h>
#include <grpcpp/server.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/memory_content.h"
#include "import/content_store.h"

namespace ferrobake::fuzzing {

class MemoryContentService {
 public:
  // Starts the server; it takes no socket and is reached through channel().
  MemoryContentService();
  // Stops the server, cancelling calls still open.
  ~MemoryContentService();
  MemoryContentService(const MemoryContentService&) = delete;
  MemoryContentService& operator=(const MemoryContentService&) = delete;

  // A channel to the in-process server (give it to ContentStore).
  std::shared_ptr<grpc::Channel> channel() const { return channel_; }

  // Forgets every blob and ingest, and the write limit.
  void Reset();

  // Until the next Reset, the data written under refs that start with
  // ref_prefix may total at most max_bytes; one byte more breaks a property
  // (FUZZ_CHECK aborts the process while the writer is still writing).
  void LimitWrites(std::string ref_prefix, int64_t max_bytes);

  // The bytes of the committed blob with this digest, if any.
  std::optional<std::string> Blob(const std::string& digest) const;
  // The labels of the committed blob with this digest, if any.
  std::optional<std::map<std::string, std::string>> Labels(const std::string& digest) const;
  // Committed blobs, and Write streams open right now.
  size_t blob_count() const;
  size_t open_streams() const;

  // The store itself, for callers that answer without gRPC.
  MemoryContent& content() { return *content_; }

  class Impl;

 private:
  std::unique_ptr<MemoryContent> content_;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

// The process's one service, started on first use and never stopped (a
// harness runs until the process ends), and a store client over it.  The
// client asks the service's MemoryContent directly (memory_content_transport.h)
// unless the environment variable FERROBAKE_FUZZ_WHOLE_PATH is 1 when it is
// first used: then it goes over gRPC through the service's channel, the
// whole path (the harnesses' "_whole_path" replays).
MemoryContentService& SharedService();
const ContentStore& SharedStore();

}  // namespace ferrobake::fuzzing

#endif  // FERROBAKE_FUZZ_MEMORY_CONTENT_SERVICE_H_
