// Fixtures shared by the tests of the service clients: the client, the
// daemon it talks to and the context calls are made with, set up one way.
//
//   FakeDaemonFixture      a fake daemon (fake_) whose answers the test
//                          scripts, a client connected to it (client_) and
//                          the namespace "default" (ctx_).
//   PrivateDaemonLeaseFixture
//                          a client of the test binary's private containerd
//                          (client_) and a lease made for the test (lease_,
//                          through leases_), which ctx_ carries with the
//                          namespace "default".  What the test commits lives
//                          under the lease, so the daemon's collector cannot
//                          take it before the test has used it; the lease is
//                          deleted, and collected at once, when the test ends.
//
// A derived fixture's own members are built after these and destroyed before
// them, so they may use client_ and ctx_ both ways.
//
// Thread safety: as for Client and Context.

#ifndef FERROBAKE_TESTING_DAEMON_FIXTURE_H_
#define FERROBAKE_TESTING_DAEMON_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>

#include "daemon/client.h"
#include "daemon/context.h"
#include "daemon/leases.h"
#include "testing/daemon_test_util.h"
#include "testing/fake_daemon.h"

namespace ferrobake::testing {

class FakeDaemonFixture : public ::testing::Test {
 protected:
  FakeDaemon fake_;
  std::unique_ptr<Client> client_ = ConnectOrDie(fake_.socket());
  Context ctx_ = DefaultNs();
};

class PrivateDaemonLeaseFixture : public ::testing::Test {
 protected:
  PrivateDaemonLeaseFixture();
  ~PrivateDaemonLeaseFixture() override;

  std::unique_ptr<Client> client_ = ConnectPrivate();
  LeaseManager leases_{*client_};
  Lease lease_;
  Context ctx_ = DefaultNs();
};

}  // namespace ferrobake::testing

#endif  // FERROBAKE_TESTING_DAEMON_FIXTURE_H_
