// A content store held in memory, answering the daemon's Content service
// messages directly: each method takes the request message the daemon would
// receive and fills the answer it would send, or returns the status it
// would end the call with.  MemoryContentService serves it over gRPC; the
// fast harnesses' store client reaches it directly
// (fuzz/memory_content_transport.h).
//
// It answers the way the daemon does for what the archive reader and the
// document readers rely on: an ingest is named by its ref and may be
// resumed; a ref held by an open Write stream is refused as unavailable; a
// commit checks the expected size and digest and is refused as already
// existing when the digest is held; List understands label equality filters
// (labels."key"==value, any one of several matching); Update edits labels by
// field path; a request with a text field that is not UTF-8 fails as the
// daemon fails it, unread.
//
// Thread safety: every method may be called from any thread; one lock
// guards the state.

#ifndef FERROBAKE_FUZZ_MEMORY_CONTENT_H_
#define FERROBAKE_FUZZ_MEMORY_CONTENT_H_

#include <grpcpp/support/status.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "content.pb.h"

namespace ferrobake::fuzzing {

class MemoryContent {
 public:
  using InfoRequest = containerd::services::content::v1::InfoRequest;
  using InfoResponse = containerd::services::content::v1::InfoResponse;
  using UpdateRequest = containerd::services::content::v1::UpdateRequest;
  using UpdateResponse = containerd::services::content::v1::UpdateResponse;
  using ListRequest = containerd::services::content::v1::ListContentRequest;
  using ListResponse = containerd::services::content::v1::ListContentResponse;
  using ReadRequest = containerd::services::content::v1::ReadContentRequest;
  using ReadResponse = containerd::services::content::v1::ReadContentResponse;
  using WriteRequest = containerd::services::content::v1::WriteContentRequest;
  using WriteResponse = containerd::services::content::v1::WriteContentResponse;
  using AbortRequest = containerd::services::content::v1::AbortRequest;

  grpc::Status Info(const InfoRequest& req, InfoResponse* resp) const;
  grpc::Status Update(const UpdateRequest& req, UpdateResponse* resp);
  // Every blob the filters keep, in one answer (left empty when none).
  grpc::Status List(const ListRequest& req, ListResponse* resp) const;
  // The answers of one Read stream, each given to send in order; a send
  // that returns false ends the stream (the reader cancelled it).
  grpc::Status Read(const ReadRequest& req,
                    const std::function<bool(const ReadResponse&)>& send) const;
  grpc::Status Abort(const AbortRequest& req);

  // One Write stream: OpenWrite with its first request (which takes the
  // ref, or fails), then WriteStep for every request including the first,
  // then CloseWrite once the stream ends, whatever the outcome.  A failed
  // WriteStep ends the stream with that status.
  grpc::Status OpenWrite(const WriteRequest& first);
  grpc::Status WriteStep(const std::string& ref, const WriteRequest& req, WriteResponse* resp);
  void CloseWrite(const std::string& ref);

  // Forgets every blob and ingest, and the write limit.
  void Reset();
  // See MemoryContentService::LimitWrites.
  void LimitWrites(std::string ref_prefix, int64_t max_bytes);

  std::optional<std::string> Blob(const std::string& digest) const;
  std::optional<std::map<std::string, std::string>> Labels(const std::string& digest) const;
  size_t blob_count() const;
  size_t open_streams() const;

 private:
  struct StoredBlob {
    std::string data;
    std::map<std::string, std::string> labels;
  };
  struct Ingest {
    std::string data;
    int64_t total = 0;
    std::string expected;
  };

  mutable std::mutex mu_;
  std::map<std::string, StoredBlob> blobs_;
  std::map<std::string, Ingest> ingests_;
  std::set<std::string> locked_;
  // Data written under refs that start with limit_prefix_ may total at most
  // limit_ bytes (no limit when negative).
  std::string limit_prefix_;
  int64_t limit_ = -1;
  int64_t limited_bytes_ = 0;
};

// "sha256:" and the lower-case hex SHA-256 of bytes.
std::string Sha256Of(std::string_view bytes);

}  // namespace ferrobake::fuzzing

#endif  // FERROBAKE_FUZZ_MEMORY_CONTENT_H_
