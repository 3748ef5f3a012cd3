/*
 * Ties a lease's life to the fixture's constructor and destructor.
 */
#include "testing/daemon_fixture.h"

#include "testing/status_matchers.h"

namespace ferrobake::testing {

PrivateDaemonLeaseFixture::PrivateDaemonLeaseFixture() {
  auto lease = leases_.Create(DefaultNs(), {WithRandomID()});
  EXPECT_OK(lease);
  // EXPECT_OK does not return, so a failed result must not be dereferenced.
  if (lease) {
    lease_ = *lease;
    ctx_ = WithLease(DefaultNs(), lease_.id);
  }
}

PrivateDaemonLeaseFixture::~PrivateDaemonLeaseFixture() {
  (void)leases_.Delete(DefaultNs(), lease_, {SynchronousDelete()});
}

}  // namespace ferrobake::testing
