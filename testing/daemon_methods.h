// The full gRPC method names of the daemon's services that tests script on
// the fake daemon (FakeDaemon::Script, Handle) or look for in its requests.
// They are the paths the generated stubs call: package, service, method.

#ifndef FERROBAKE_TESTING_DAEMON_METHODS_H_
#define FERROBAKE_TESTING_DAEMON_METHODS_H_

namespace ferrobake::testing {

// Containers.
inline constexpr char kContainersCreate[] = "/containerd.services.containers.v1.Containers/Create";

// Content.
inline constexpr char kContentInfo[] = "/containerd.services.content.v1.Content/Info";
inline constexpr char kContentList[] = "/containerd.services.content.v1.Content/List";
inline constexpr char kContentRead[] = "/containerd.services.content.v1.Content/Read";
inline constexpr char kContentUpdate[] = "/containerd.services.content.v1.Content/Update";
inline constexpr char kContentWrite[] = "/containerd.services.content.v1.Content/Write";

// Diff.
inline constexpr char kDiffApply[] = "/containerd.services.diff.v1.Diff/Apply";

// Images.
inline constexpr char kImagesCreate[] = "/containerd.services.images.v1.Images/Create";
inline constexpr char kImagesGet[] = "/containerd.services.images.v1.Images/Get";
inline constexpr char kImagesUpdate[] = "/containerd.services.images.v1.Images/Update";

// Leases.
inline constexpr char kLeasesCreate[] = "/containerd.services.leases.v1.Leases/Create";
inline constexpr char kLeasesDelete[] = "/containerd.services.leases.v1.Leases/Delete";

// Namespaces.
inline constexpr char kNamespacesGet[] = "/containerd.services.namespaces.v1.Namespaces/Get";

// Snapshots.
inline constexpr char kSnapshotsCommit[] = "/containerd.services.snapshots.v1.Snapshots/Commit";
inline constexpr char kSnapshotsMounts[] = "/containerd.services.snapshots.v1.Snapshots/Mounts";
inline constexpr char kSnapshotsPrepare[] = "/containerd.services.snapshots.v1.Snapshots/Prepare";
inline constexpr char kSnapshotsRemove[] = "/containerd.services.snapshots.v1.Snapshots/Remove";
inline constexpr char kSnapshotsStat[] = "/containerd.services.snapshots.v1.Snapshots/Stat";

}  // namespace ferrobake::testing

#endif  // FERROBAKE_TESTING_DAEMON_METHODS_H_
