/*
 * Makes the lease before a test body runs and deletes it afterwards; if creation fails, ctx_ keeps
 * the plain namespace without a lease.
 */
#include "testing/daemon_fixture.h"

namespace ferrobake::testing {

PrivateDaemonLeaseFixture::PrivateDaemonLeaseFixture() {
  auto lease = leases_.Create(DefaultNs(), {WithRandomID()});
  EXPECT_TRUE(lease.has_value()) << lease.error().text();
  if (lease) {
    lease_ = *lease;
    ctx_ = WithLease(DefaultNs(), lease_.id);
  }
}

PrivateDaemonLeaseFixture::~PrivateDaemonLeaseFixture() {
  (void)leases_.Delete(DefaultNs(), lease_, {SynchronousDelete()});
}

}  // namespace ferrobake::testing
