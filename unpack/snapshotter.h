// The client of the daemon's snapshot service, bound to one snapshotter.
//
// A snapshot is a directory tree the daemon keeps in a snapshotter (here
// "overlayfs"): an active snapshot is writable and named by a key, a
// committed one is read-only and named by a name, and each may have a
// committed parent.  Every method is one request to the daemon; nothing is
// cached.  The daemon's failures come back as errors of their kind
// (ErrNotFound, ErrAlreadyExists, ...) with the daemon's own text, unwrapped,
// so that callers can decide by kind.
//
// Thread safety: a Snapshotter is immutable after construction and may be
// used from several threads at once.

#ifndef FERROBAKE_UNPACK_SNAPSHOTTER_H_
#define FERROBAKE_UNPACK_SNAPSHOTTER_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/client.h"
#include "daemon/context.h"
#include "daemon/errors.h"
#include "daemon/mount.h"
#include "daemon/options.h"
#include "daemon/timestamp.h"

namespace containerd::types {
class Mount;
}
namespace containerd::services::snapshots::v1 {
class Info;
}

namespace ferrobake {
namespace snapshots {

enum class Kind : uint8_t { kUnknown = 0, kView = 1, kActive = 2, kCommitted = 3 };

// What the daemon knows of one snapshot.
struct Info {
  Kind kind = Kind::kUnknown;
  std::string name;    // key of an active snapshot or view, name of a committed one
  std::string parent;  // name of the committed parent; empty for none
  std::map<std::string, std::string> labels;
  // Unset when the daemon sent the zero time or one the clock cannot hold
  // (daemon/timestamp.h).
  RecordTime created;
  RecordTime updated;

  bool operator==(const Info&) const = default;
};

// An edit of the Info record that Prepare and Commit build from their options.
// Only its labels are sent.
using Opt = Option<Info>;

// Copies every label into the record (later options overwrite earlier ones
// key by key).
Opt WithLabels(std::map<std::string, std::string> labels);

// The snapshot information of an answer: name, parent, labels and times as
// they come; ACTIVE -> kActive, VIEW -> kView, anything else (UNKNOWN
// included) -> kCommitted.
Info InfoFromProto(const containerd::services::snapshots::v1::Info& info);

}  // namespace snapshots

// Mount messages <-> records.  The target is dropped coming in and sent empty.
Mount MountFromProto(const containerd::types::Mount& m);
void MountToProto(const Mount& m, containerd::types::Mount* out);

struct SnapshotsStub;  // the generated service stub, defined in snapshotter.cc

class Snapshotter {
 public:
  // Binds a client of client's connection to the snapshotter name.  Makes no
  // call.  The connection is shared: client must stay open while calls run.
  Snapshotter(const Client& client, std::string name);

  const std::string& name() const { return name_; }

  // The information of the snapshot key (active) or name (committed).
  // An unknown key fails with ErrNotFound.
  Result<snapshots::Info> Stat(const Context& ctx, const std::string& key) const;

  // How to mount the snapshot key, in the daemon's order.
  Result<std::vector<Mount>> Mounts(const Context& ctx, const std::string& key) const;

  // Creates the active snapshot key on top of the committed snapshot parent
  // (empty: none) and returns its mounts.  The options run first; the first
  // that fails is returned and nothing is sent.  An existing key fails with
  // ErrAlreadyExists, an unknown parent with ErrNotFound.
  Result<std::vector<Mount>> Prepare(const Context& ctx, const std::string& key,
                                     const std::string& parent,
                                     const std::vector<snapshots::Opt>& options = {}) const;

  // Commits the active snapshot key as the read-only snapshot name; key
  // ceases to exist.  Options as for Prepare.  An existing name fails with
  // ErrAlreadyExists.
  Status Commit(const Context& ctx, const std::string& name, const std::string& key,
                const std::vector<snapshots::Opt>& options = {}) const;

  // Removes the snapshot key (active or committed).  Unknown: ErrNotFound;
  // one with children: ErrFailedPrecondition.
  Status Remove(const Context& ctx, const std::string& key) const;

  // Releases nothing (the connection belongs to the Client) and sends
  // nothing; always succeeds.
  Status Close() const { return Ok(); }

 private:
  std::shared_ptr<const SnapshotsStub> stub_;
  std::string name_;
};

}  // namespace ferrobake

#endif  // FERROBAKE_UNPACK_SNAPSHOTTER_H_
