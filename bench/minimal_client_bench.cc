// The floor of the whole job: a client that does only the daemon work the
// job needs, straight on the generated gRPC stubs, with nothing of the tool's
// own logic.  Inside one lease it streams every regular file of the archive
// into the content store (one 1 MiB WRITE message at a time over the Write
// stream, then COMMIT with the digest known in advance from the plan), and
// then, per layer, prepares a snapshot on its parent, has the diff service
// apply the layer into it and commits it under the layer's chain ID.
//
// Prints two lines on standard output, "blobs <seconds> <bytes>" and
// "unpack <seconds> <bytes>", and exits 0; on any failure it names it on
// standard error and exits 1.
//
// Usage: minimal_client_bench SOCKET PLAN   (PLAN from whole_job_bench)

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "bench/bench_archive.h"
#include "content.grpc.pb.h"
#include "diff.grpc.pb.h"
#include "leases.grpc.pb.h"
#include "snapshots.grpc.pb.h"

namespace {

namespace content = containerd::services::content::v1;
namespace diff = containerd::services::diff::v1;
namespace leases = containerd::services::leases::v1;
namespace snapshots = containerd::services::snapshots::v1;

constexpr size_t kChunk = 1 << 20;
constexpr char kSnapshotter[] = "overlayfs";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "minimal_client_bench: %s\n", what.c_str());
  std::exit(1);
}

void Check(const grpc::Status& s, const std::string& what) {
  if (!s.ok()) Die(what + ": " + s.error_message());
}

double Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

class Session {
 public:
  Session(const std::string& socket) {
    grpc::ChannelArguments args;
    args.SetMaxSendMessageSize(16 << 20);
    args.SetMaxReceiveMessageSize(16 << 20);
    channel_ =
        grpc::CreateCustomChannel("unix://" + socket, grpc::InsecureChannelCredentials(), args);
    lease_id_ = "minimal-client-" + std::to_string(::getpid());
  }

  void Prepare(grpc::ClientContext& c, bool with_lease) const {
    c.AddMetadata("containerd-namespace", "default");
    if (with_lease) c.AddMetadata("containerd-lease", lease_id_);
  }

  void CreateLease() {
    auto stub = leases::Leases::NewStub(channel_);
    grpc::ClientContext c;
    Prepare(c, false);
    leases::CreateRequest req;
    req.set_id(lease_id_);
    leases::CreateResponse resp;
    Check(stub->Create(&c, req, &resp), "create lease");
  }

  // Streams size bytes at offset of fd as the blob digest.
  void WriteBlob(int fd, int64_t offset, int64_t size, const std::string& digest,
                 std::string& buf) {
    auto stub = content::Content::NewStub(channel_);
    grpc::ClientContext c;
    Prepare(c, true);
    auto rw = stub->Write(&c);
    content::WriteContentRequest req;
    content::WriteContentResponse resp;
    req.set_ref("minimal-" + digest);
    req.set_total(size);
    req.set_expected(digest);
    int64_t done = 0;
    while (done < size) {
      size_t want = static_cast<size_t>(std::min<int64_t>(size - done, kChunk));
      buf.resize(want);
      ssize_t n = ::pread(fd, buf.data(), want, offset + done);
      if (n != static_cast<ssize_t>(want)) Die("short read of the archive");
      req.set_action(content::WRITE);
      req.set_offset(done);
      req.mutable_data()->swap(buf);
      bool ok = rw->Write(req) && rw->Read(&resp);
      req.mutable_data()->swap(buf);
      if (!ok) Check(rw->Finish(), "write " + digest);
      done += n;
    }
    req.Clear();
    req.set_action(content::COMMIT);
    req.set_total(size);
    req.set_offset(done);
    req.set_expected(digest);
    if (!rw->Write(req) || !rw->Read(&resp)) Check(rw->Finish(), "commit " + digest);
    if (resp.digest() != digest) Die("commit " + digest + " answered " + resp.digest());
    rw->WritesDone();
    while (rw->Read(&resp)) {
    }
    Check(rw->Finish(), "close writer " + digest);
  }

  void ApplyLayer(const ferrobake::testing::BenchLayer& layer, const std::string& parent) {
    auto snaps = snapshots::Snapshots::NewStub(channel_);
    auto differ = diff::Diff::NewStub(channel_);
    const std::string key = "minimal-extract-" + layer.chain_id;
    snapshots::PrepareSnapshotResponse prepared;
    {
      grpc::ClientContext c;
      Prepare(c, true);
      snapshots::PrepareSnapshotRequest req;
      req.set_snapshotter(kSnapshotter);
      req.set_key(key);
      req.set_parent(parent);
      Check(snaps->Prepare(&c, req, &prepared), "prepare " + key);
    }
    {
      grpc::ClientContext c;
      Prepare(c, true);
      diff::ApplyRequest req;
      req.mutable_diff()->set_media_type(layer.media_type);
      req.mutable_diff()->set_digest(layer.digest);
      req.mutable_diff()->set_size(layer.size);
      *req.mutable_mounts() = prepared.mounts();
      diff::ApplyResponse resp;
      Check(differ->Apply(&c, req, &resp), "apply " + layer.digest);
      if (resp.applied().digest() != layer.diff_id) {
        Die("apply " + layer.digest + " gave " + resp.applied().digest());
      }
    }
    {
      grpc::ClientContext c;
      Prepare(c, true);
      snapshots::CommitSnapshotRequest req;
      req.set_snapshotter(kSnapshotter);
      req.set_name(layer.chain_id);
      req.set_key(key);
      google::protobuf::Empty resp;
      Check(snaps->Commit(&c, req, &resp), "commit " + layer.chain_id);
    }
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::string lease_id_;
};

int64_t Octal(const char* field, size_t n) {
  int64_t v = 0;
  for (size_t i = 0; i < n && field[i] >= '0' && field[i] <= '7'; ++i) v = v * 8 + (field[i] - '0');
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) Die("usage: minimal_client_bench SOCKET PLAN");
  auto plan = ferrobake::testing::ReadBenchPlan(argv[2]);
  if (!plan) Die(plan.error().text());
  std::map<std::string, std::string> digests;
  for (const auto& b : plan->blobs) digests[b.name] = b.digest;

  Session session(argv[1]);
  session.CreateLease();

  int fd = ::open(plan->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Die("open " + plan->path);
  std::string buf(kChunk, '\0');
  const auto blobs_start = std::chrono::steady_clock::now();
  int64_t blob_bytes = 0;
  // The archive is walked header by header (ustar: name at 0, size at 124,
  // type at 156, prefix at 345); every regular file goes to the store.
  for (int64_t at = 0;;) {
    char h[512];
    if (::pread(fd, h, sizeof h, at) != static_cast<ssize_t>(sizeof h)) Die("archive ends early");
    if (h[0] == '\0') break;
    const int64_t size = Octal(h + 124, 12);
    std::string name(h, strnlen(h, 100));
    if (h[345] != '\0') name = std::string(h + 345, strnlen(h + 345, 155)) + "/" + name;
    const char type = h[156];
    if (type == '0' || type == '\0') {
      auto it = digests.find(name);
      if (it == digests.end()) Die("no digest for " + name + " in the plan");
      session.WriteBlob(fd, at + 512, size, it->second, buf);
      blob_bytes += size;
    }
    at += 512 + (size + 511) / 512 * 512;
  }
  const double blobs = Since(blobs_start);
  ::close(fd);

  const auto unpack_start = std::chrono::steady_clock::now();
  int64_t layer_bytes = 0;
  std::string parent;
  for (const auto& layer : plan->layers) {
    session.ApplyLayer(layer, parent);
    parent = layer.chain_id;
    layer_bytes += layer.size;
  }
  const double unpack = Since(unpack_start);
  std::printf("blobs %.6f %lld\nunpack %.6f %lld\n", blobs, static_cast<long long>(blob_bytes),
              unpack, static_cast<long long>(layer_bytes));
  return 0;
}
