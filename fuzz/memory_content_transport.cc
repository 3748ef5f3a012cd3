#include "fuzz/memory_content_transport.h"

#include <string>
#include <utility>

namespace ferrobake::fuzzing {

namespace api = content_api;

namespace {

// One Write stream, as MemoryContentService's Write handler drives the store:
// the first request opens the ingest (taking its ref), every request is one
// step, and the end of the call lets the ref go.  The store answers at once,
// so Send makes the whole step and keeps its answer for Receive.
class MemoryWriteStream final : public ContentWriteStream {
 public:
  explicit MemoryWriteStream(MemoryContent& content) : content_(content) {}
  ~MemoryWriteStream() override { End(grpc::Status::OK); }

  bool Send(const api::WriteContentRequest& request) override {
    if (ended_) return false;
    if (!opened_) {
      grpc::Status st = content_.OpenWrite(request);
      if (!st.ok()) {
        End(st);
        return true;  // sent; the call ends before its answer
      }
      opened_ = true;
      ref_ = request.ref();
    }
    grpc::Status st = content_.WriteStep(ref_, request, &answer_);
    if (!st.ok()) {
      End(st);
    } else {
      answered_ = true;
    }
    return true;
  }

  bool SendWrite(int64_t offset, std::string_view data) override {
    write_.Clear();
    write_.set_action(api::WRITE);
    write_.set_offset(offset);
    write_.set_data(data.data(), data.size());
    return Send(write_);
  }

  bool Receive(api::WriteContentResponse* answer) override {
    if (!answered_) return false;
    answered_ = false;
    answer->Swap(&answer_);
    return true;
  }

  bool WritesDone() override { return !ended_; }

  grpc::Status Finish() override {
    answered_ = false;
    End(grpc::Status::OK);
    return status_;
  }

 private:
  // The call is over with status st, unless it was already.
  void End(grpc::Status st) {
    if (ended_) return;
    ended_ = true;
    status_ = std::move(st);
    if (opened_) content_.CloseWrite(ref_);
  }

  MemoryContent& content_;
  std::string ref_;
  bool opened_ = false;  // the ingest is open under ref_
  bool ended_ = false;
  grpc::Status status_;             // how the call ended
  api::WriteContentRequest write_;  // reused by every WRITE
  api::WriteContentResponse answer_;
  bool answered_ = false;  // answer_ waits for Receive
};

class MemoryContentTransport final : public ContentTransport {
 public:
  explicit MemoryContentTransport(MemoryContent& content) : content_(content) {}

  grpc::Status Info(const Context&, const api::InfoRequest& request,
                    api::InfoResponse* answer) const override {
    return content_.Info(request, answer);
  }

  grpc::Status Update(const Context&, const api::UpdateRequest& request,
                      api::UpdateResponse* answer) const override {
    return content_.Update(request, answer);
  }

  // The listing in one answer, and none when it is empty, as the service
  // sends it.
  grpc::Status List(const Context&, const api::ListContentRequest& request,
                    const ListReceiver& receive) const override {
    api::ListContentResponse answer;
    grpc::Status st = content_.List(request, &answer);
    if (st.ok() && answer.info_size() > 0) receive(answer);
    return st;
  }

  grpc::Status Read(const Context&, const api::ReadContentRequest& request,
                    const ReadReceiver& receive) const override {
    return content_.Read(request, receive);
  }

  grpc::Status Abort(const Context&, const api::AbortRequest& request) const override {
    return content_.Abort(request);
  }

  std::unique_ptr<ContentWriteStream> OpenWrite(const Context&) const override {
    return std::make_unique<MemoryWriteStream>(content_);
  }

 private:
  MemoryContent& content_;
};

}  // namespace

std::shared_ptr<const ContentTransport> NewMemoryContentTransport(MemoryContent& content) {
  return std::make_shared<const MemoryContentTransport>(content);
}

}  // namespace ferrobake::fuzzing
