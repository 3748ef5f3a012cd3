#include "unpack/apply_layer.h"

#include <chrono>

#include "daemon/logger.h"
#include "daemon/random.h"
#include "unpack/chain_id.h"

namespace ferrobake {

std::string NewExtractionKey(const std::string& chain_id) {
  return "extract-" + NanosecondRandomID() + " " + chain_id;
}

namespace {

// Prepares, applies, verifies and commits one layer under a fresh key.
Status ApplyLayer(const Context& ctx, const Layer& layer, const std::string& parent,
                  const std::string& chain_id, const Snapshotter& sn, const DiffService& differ,
                  const std::vector<snapshots::Opt>& snapshot_opts,
                  const std::vector<diff::ApplyOpt>& apply_opts) {
  std::string key;
  std::vector<Mount> mounts;
  // Keys are random; an already-exists answer only means a collision, so draw
  // another one.
  for (;;) {
    key = NewExtractionKey(chain_id);
    auto prepared = sn.Prepare(ctx, key, parent, snapshot_opts);
    if (prepared) {
      mounts = std::move(*prepared);
      break;
    }
    if (prepared.error().Is(ErrAlreadyExists)) continue;
    return Fail(prepared.error(), "failed to prepare extraction snapshot " + Quote(key));
  }

  auto finish = [&]() -> Status {
    auto applied = differ.Apply(ctx, layer.blob, mounts, apply_opts);
    if (!applied) return Fail(applied.error(), "failed to extract layer " + layer.diff.digest);
    if (applied->digest != layer.diff.digest) {
      return Fail("wrong diff id calculated on extraction " + Quote(applied->digest));
    }
    auto committed = sn.Commit(ctx, chain_id, key, snapshot_opts);
    if (!committed) return Fail(committed.error(), "failed to commit snapshot " + key);
    return Ok();
  };
  Status status = finish();
  if (status) return status;

  // Leave no half-made extraction snapshot behind.  Another unpacker winning
  // the race is no failure worth a notice.
  if (!status.error().Is(ErrAlreadyExists)) {
    Log(LogLevel::kInfo, "apply failure, attempting cleanup",
        {{"error", status.error().text()}, {"key", key}});
  }
  // An interrupted run cancels ctx; the removal must still reach the daemon,
  // briefly, so an interruption does not leave the extraction snapshot for
  // the lease's collection to find.  A run that was not interrupted waits
  // for the removal as for every other call: a slow daemon is no reason to
  // leave the snapshot behind.
  auto remove = [&]() -> Status {
    if (!ctx.cancelled()) {
      Status removed = sn.Remove(ctx, key);
      if (removed || !removed.error().Is(ErrCanceled)) return removed;
    }
    // Cancelled before or during the call.  "Not found" after a lost call
    // means the first removal did reach the daemon.
    Status removed = sn.Remove(ctx.ForCleanup(), key);
    if (!removed && removed.error().Is(ErrNotFound)) return Ok();
    return removed;
  };
  if (auto removed = remove(); !removed) {
    Log(LogLevel::kWarning, "extraction snapshot removal failed",
        {{"error", removed.error().text()}, {"key", key}});
  }
  return status;
}

}  // namespace

Result<bool> ApplyLayerWithOpts(const Context& ctx, const Layer& layer,
                                const std::vector<std::string>& chain, const Snapshotter& sn,
                                const DiffService& differ,
                                const std::vector<snapshots::Opt>& snapshot_opts,
                                const std::vector<diff::ApplyOpt>& apply_opts) {
  std::vector<std::string> with_layer = chain;
  with_layer.push_back(layer.diff.digest);
  const std::string chain_id = ChainID(with_layer);

  auto stat = sn.Stat(ctx, chain_id);
  if (stat) return false;
  if (!stat.error().Is(ErrNotFound)) {
    return Fail(stat.error(), "failed to stat snapshot " + chain_id);
  }

  Status applied =
      ApplyLayer(ctx, layer, ChainID(chain), chain_id, sn, differ, snapshot_opts, apply_opts);
  if (applied) return true;
  if (applied.error().Is(ErrAlreadyExists)) return false;
  return Fail(applied.error());
}

}  // namespace ferrobake
