/*
 * Keeps a content store in memory and answers containerd content service requests from it.
 * Finished blobs are keyed by the digest of their bytes, unfinished writes by their ref, and one
 * mutex guards both along with the set of locked refs. A write goes through OpenWrite, which locks
 * the ref, then a WriteStep for each message, where a commit turns the ingest into a blob, and at
 * last CloseWrite, which frees the ref. An uncommitted ingest outlives CloseWrite, so a later
 * stream on the same ref can resume it until Abort or Reset drops it. Requests with text that is
 * not UTF-8 are refused before any state is touched.
 */
#include "fuzz/memory_content.h"

#include <openssl/sha.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "daemon/utf8.h"
#include "fuzz/fuzz_check.h"

namespace ferrobake::fuzzing {

namespace cs = containerd::services::content::v1;

// Returns "sha256:" and 64 lowercase hex digits, the form in which blobs are keyed. Each byte
// gives its high half first: 0x3C becomes "3c".
std::string Sha256Of(std::string_view bytes) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sum);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256:";
  for (unsigned char c : sum) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

namespace {

// Every time the store reports: a fixed instant, so answers do not depend on
// when an input ran.
constexpr int64_t kTimeSeconds = 1700000000;
// Largest data field of one Read answer.
constexpr size_t kReadChunk = 1 << 20;

void SetTime(google::protobuf::Timestamp* t) {
  t->set_seconds(kTimeSeconds);
  t->set_nanos(0);
}

// The size is computed from the data, so it cannot drift from the stored bytes. Labels are added
// to those already in info, which is not cleared first.
void FillInfo(const std::string& digest, const std::string& data,
              const std::map<std::string, std::string>& labels, cs::Info* info) {
  info->set_digest(digest);
  info->set_size(static_cast<int64_t>(data.size()));
  SetTime(info->mutable_created_at());
  SetTime(info->mutable_updated_at());
  for (const auto& [k, v] : labels) (*info->mutable_labels())[k] = v;
}

grpc::Status NotFound(const std::string& digest) {
  return grpc::Status(grpc::StatusCode::NOT_FOUND, "content digest " + digest + ": not found");
}

// A request whose text fields are not UTF-8 is refused, as a server built
// on the C++ protobuf library (the whole-path replay's) fails to parse it;
// the direct transport gets the same refusal, so both ways through the
// harness agree.  The daemon itself is more lenient: it takes such an
// ingest ref and stores the entry (see the archive reader's tests), so this
// store is the stricter of the two.
grpc::Status NotUtf8() {
  return grpc::Status(grpc::StatusCode::INTERNAL,
                      "grpc: error unmarshalling request: string field contains invalid UTF-8");
}

bool AllUtf8(std::initializer_list<std::string_view> fields) {
  for (std::string_view f : fields) {
    if (!ValidUtf8(f)) return false;
  }
  return true;
}

// Covers label maps, keys as well as values. The braced pair in the loop picks the list overload
// above, since a template parameter cannot be deduced from a braced list.
template <class Map>
bool AllUtf8(const Map& labels) {
  for (const auto& [k, v] : labels) {
    if (!AllUtf8({k, v})) return false;
  }
  return true;
}

// One filter of the form labels."key"==value or labels.key==value.
struct LabelFilter {
  std::string key;
  std::string value;
};

// Returns nullopt for any other form, including other operators. The value is everything after the
// first "==" that follows the key, taken verbatim: labels.a==b==c gives key "a" and value "b==c",
// and quotes around a value would stay part of it.
std::optional<LabelFilter> ParseFilter(std::string_view f) {
  constexpr std::string_view kPrefix = "labels.";
  if (f.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  f.remove_prefix(kPrefix.size());
  LabelFilter out;
  // A quoted key may itself contain "==", because it ends at the next quote; a backslash does not
  // escape that quote.
  if (!f.empty() && f.front() == '"') {
    size_t close = f.find('"', 1);
    if (close == std::string_view::npos) return std::nullopt;
    out.key = std::string(f.substr(1, close - 1));
    f.remove_prefix(close + 1);
  } else {
    size_t eq = f.find("==");
    if (eq == std::string_view::npos) return std::nullopt;
    out.key = std::string(f.substr(0, eq));
    // Leaves the "==" in place so that the check below serves both the quoted and the bare form.
    f.remove_prefix(eq);
  }
  if (f.substr(0, 2) != "==") return std::nullopt;
  out.value = std::string(f.substr(2));
  return out;
}

}  // namespace

grpc::Status MemoryContent::Info(const InfoRequest& req, InfoResponse* resp) const {
  if (!AllUtf8({req.digest()})) return NotUtf8();
  std::lock_guard lock(mu_);
  auto it = blobs_.find(req.digest());
  if (it == blobs_.end()) return NotFound(req.digest());
  FillInfo(it->first, it->second.data, it->second.labels, resp->mutable_info());
  return grpc::Status::OK;
}

grpc::Status MemoryContent::Update(const UpdateRequest& req, UpdateResponse* resp) {
  if (!AllUtf8({req.info().digest()}) || !AllUtf8(req.info().labels())) return NotUtf8();
  for (const std::string& path : req.update_mask().paths()) {
    if (!AllUtf8({path})) return NotUtf8();
  }
  std::lock_guard lock(mu_);
  auto it = blobs_.find(req.info().digest());
  if (it == blobs_.end()) return NotFound(req.info().digest());
  auto& labels = it->second.labels;
  const auto& sent = req.info().labels();
  // Without a mask the sent labels replace the whole set, so a request with neither mask nor
  // labels removes every label.
  if (req.update_mask().paths_size() == 0) {
    labels.clear();
    for (const auto& [k, v] : sent) labels[k] = v;
  }
  // Paths apply in the order given. "labels" replaces the set, while "labels.a" touches only the
  // key "a" and leaves the others as they were.
  for (const std::string& path : req.update_mask().paths()) {
    if (path == "labels") {
      labels.clear();
      for (const auto& [k, v] : sent) labels[k] = v;
    } else if (path.rfind("labels.", 0) == 0) {
      const std::string key = path.substr(7);
      auto v = sent.find(key);
      // The daemon deletes labels set to "".
      if (v == sent.end() || v->second.empty()) {
        labels.erase(key);
      } else {
        labels[key] = v->second;
      }
    } else {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                          "cannot update " + path + " field on content info");
    }
  }
  FillInfo(it->first, it->second.data, labels, resp->mutable_info());
  return grpc::Status::OK;
}

grpc::Status MemoryContent::List(const ListRequest& req, ListResponse* resp) const {
  // Filters are parsed before the lock is taken, so an unsupported one fails the call before any
  // entry is added to the answer.
  std::vector<LabelFilter> filters;
  for (const std::string& f : req.filters()) {
    if (!AllUtf8({f})) return NotUtf8();
    auto parsed = ParseFilter(f);
    if (!parsed) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "unsupported filter " + f);
    }
    filters.push_back(*parsed);
  }
  std::lock_guard lock(mu_);
  for (const auto& entry : blobs_) {
    const StoredBlob& blob = entry.second;
    // Filters are alternatives: a blob is listed when at least one matches, and with no filters
    // every blob is. A missing label never matches, not even a filter with an empty value.
    bool keep =
        filters.empty() || std::any_of(filters.begin(), filters.end(), [&](const LabelFilter& f) {
          auto l = blob.labels.find(f.key);
          return l != blob.labels.end() && l->second == f.value;
        });
    if (keep) FillInfo(entry.first, blob.data, blob.labels, resp->add_info());
  }
  return grpc::Status::OK;
}

grpc::Status MemoryContent::Read(const ReadRequest& req,
                                 const std::function<bool(const ReadResponse&)>& send) const {
  if (!AllUtf8({req.digest()})) return NotUtf8();
  // The blob is copied so that the lock is not held while send runs; send may then call back into
  // this store without deadlock, and a concurrent Reset cannot pull the bytes away.
  std::string data;
  {
    std::lock_guard lock(mu_);
    auto it = blobs_.find(req.digest());
    if (it == blobs_.end()) return NotFound(req.digest());
    data = it->second.data;
  }
  const int64_t size = static_cast<int64_t>(data.size());
  // An offset equal to the size is accepted and sends no answer at all, which is also what reading
  // an empty blob does.
  if (req.offset() < 0 || req.offset() > size || req.size() < 0) {
    return grpc::Status(grpc::StatusCode::OUT_OF_RANGE, "read beyond the blob");
  }
  // A size of 0 means up to the end, and a size past the end is cut short. With a blob of 10
  // bytes, offset 4 and size 20 give end 10, so 6 bytes are sent.
  int64_t end = req.size() == 0 ? size : std::min(size, req.offset() + req.size());
  for (int64_t at = req.offset(); at < end;) {
    int64_t n = std::min<int64_t>(kReadChunk, end - at);
    ReadResponse resp;
    resp.set_offset(at);
    resp.set_data(data.substr(static_cast<size_t>(at), static_cast<size_t>(n)));
    // A false from send stops the reading early, yet the call still returns OK.
    if (!send(resp)) break;
    at += n;
  }
  return grpc::Status::OK;
}

grpc::Status MemoryContent::Abort(const AbortRequest& req) {
  if (!AllUtf8({req.ref()})) return NotUtf8();
  std::lock_guard lock(mu_);
  if (ingests_.erase(req.ref()) == 0) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "ingest ref \"" + req.ref() + "\": not found");
  }
  return grpc::Status::OK;
}

// Only checks the request and locks the ref; the message's data and labels are not stored here.
// The ref stays locked after an OK answer alone, so CloseWrite must follow success and must not
// follow failure, where it could free another stream's lock.
grpc::Status MemoryContent::OpenWrite(const WriteRequest& first) {
  const std::string& ref = first.ref();
  if (!AllUtf8({ref, first.expected()}) || !AllUtf8(first.labels())) return NotUtf8();
  if (ref.empty()) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "first message must have a reference");
  }
  std::lock_guard lock(mu_);
  if (!first.expected().empty() && blobs_.count(first.expected())) {
    return grpc::Status(grpc::StatusCode::ALREADY_EXISTS,
                        "content " + first.expected() + ": already exists");
  }
  if (!locked_.insert(ref).second) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "ref " + ref + " locked");
  }
  return grpc::Status::OK;
}

void MemoryContent::CloseWrite(const std::string& ref) {
  std::lock_guard lock(mu_);
  locked_.erase(ref);
}

// Works on the ingest of the ref argument, not of req.ref(), and creates it if there is none, even
// for an action that neither writes nor commits.
grpc::Status MemoryContent::WriteStep(const std::string& ref, const WriteRequest& req,
                                      WriteResponse* resp) {
  resp->Clear();
  if (!AllUtf8({req.ref(), req.expected()}) || !AllUtf8(req.labels())) return NotUtf8();
  resp->set_action(req.action());
  std::lock_guard lock(mu_);
  Ingest& ingest = ingests_[ref];
  if (req.total() > 0) ingest.total = req.total();
  if (!req.expected().empty()) ingest.expected = req.expected();
  if (req.action() == cs::WRITE || req.action() == cs::COMMIT) {
    const int64_t have = static_cast<int64_t>(ingest.data.size());
    // A commit without data skips the offset check, so its offset is ignored; a plain write is
    // checked even when it is empty.
    if (!req.data().empty() || req.action() == cs::WRITE) {
      if (req.offset() < 0 || req.offset() > have) {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                            "write offset " + std::to_string(req.offset()) +
                                " beyond the ingest's " + std::to_string(have) + " bytes");
      }
      // Writing before the end drops what followed: with 10 bytes held, 3 bytes at offset 4 leave
      // 7. Gaps are impossible because the offset cannot exceed the bytes held.
      ingest.data.resize(static_cast<size_t>(req.offset()));
      ingest.data += req.data();
      if (limit_ >= 0 && ref.starts_with(limit_prefix_)) {
        // Counts bytes sent, not bytes kept, so rewriting the same range counts again. The sum
        // runs over all refs with the prefix.
        limited_bytes_ += static_cast<int64_t>(req.data().size());
        FUZZ_CHECK(limited_bytes_ <= limit_,
                   std::to_string(limited_bytes_) + " bytes written under \"" + limit_prefix_ +
                       "\" refs, more than the " + std::to_string(limit_) + " allowed");
      }
    }
    resp->set_digest(Sha256Of(ingest.data));
  }
  if (req.action() == cs::COMMIT) {
    const int64_t size = static_cast<int64_t>(ingest.data.size());
    const std::string digest = Sha256Of(ingest.data);
    // A failed size or digest check returns before the ingest is erased, so its bytes remain and
    // the commit can be tried again.
    if (req.total() > 0 && req.total() != size) {
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                          "unexpected commit size " + std::to_string(size) + ", expected " +
                              std::to_string(req.total()));
    }
    if (!req.expected().empty() && req.expected() != digest) {
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                          "unexpected commit digest " + digest + ", expected " + req.expected());
    }
    // The data must be moved out first, because the erase destroys the object that ingest refers
    // to; ingest must not be used after it.
    std::string data = std::move(ingest.data);
    ingests_.erase(ref);
    // When the content is already present, the ingest is gone all the same and the existing blob
    // keeps its labels; those of this request are dropped.
    if (blobs_.count(digest)) {
      return grpc::Status(grpc::StatusCode::ALREADY_EXISTS,
                          "content " + digest + ": already exists");
    }
    StoredBlob& blob = blobs_[digest];
    blob.data = std::move(data);
    for (const auto& [k, v] : req.labels()) blob.labels[k] = v;
    resp->set_offset(size);
    resp->set_digest(digest);
  } else {
    resp->set_offset(static_cast<int64_t>(ingest.data.size()));
    resp->set_total(ingest.total);
    SetTime(resp->mutable_started_at());
    SetTime(resp->mutable_updated_at());
  }
  return grpc::Status::OK;
}

// Also lifts the write limit, so LimitWrites has to be called after Reset. Locked refs are not
// released here; only CloseWrite does that.
void MemoryContent::Reset() {
  std::lock_guard lock(mu_);
  blobs_.clear();
  ingests_.clear();
  limit_prefix_.clear();
  limit_ = -1;
  limited_bytes_ = 0;
}

// Starts the count afresh, so bytes written earlier do not matter. A limit of 0 forbids any data
// under the prefix, a negative one turns the check off, and an empty prefix covers every ref.
void MemoryContent::LimitWrites(std::string ref_prefix, int64_t max_bytes) {
  std::lock_guard lock(mu_);
  limit_prefix_ = std::move(ref_prefix);
  limit_ = max_bytes;
  limited_bytes_ = 0;
}

// Returns a copy, which stays valid after the lock is released and the blob is changed or removed.
std::optional<std::string> MemoryContent::Blob(const std::string& digest) const {
  std::lock_guard lock(mu_);
  auto it = blobs_.find(digest);
  if (it == blobs_.end()) return std::nullopt;
  return it->second.data;
}

std::optional<std::map<std::string, std::string>> MemoryContent::Labels(
    const std::string& digest) const {
  std::lock_guard lock(mu_);
  auto it = blobs_.find(digest);
  if (it == blobs_.end()) return std::nullopt;
  return it->second.labels;
}

size_t MemoryContent::blob_count() const {
  std::lock_guard lock(mu_);
  return blobs_.size();
}

// Counts the refs between a successful OpenWrite and their CloseWrite; ingests left behind by
// closed streams are not included.
size_t MemoryContent::open_streams() const {
  std::lock_guard lock(mu_);
  return locked_.size();
}

}  // namespace ferrobake::fuzzing
