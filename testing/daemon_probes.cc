/*
 * Each probe connects anew and uses an ordinary client call for its side effect or its answer.
 */
#include "testing/daemon_probes.h"

#include <gtest/gtest.h>

#include "daemon/leases.h"
#include "import/content_store.h"
#include "testing/daemon_test_util.h"
#include "testing/status_matchers.h"

namespace ferrobake::testing {

void CollectGarbage(const std::string& socket) {
  auto client = ConnectOrDie(socket);
  LeaseManager leases(*client);
  // The lease is never put into a context; it exists only to be deleted.
  auto lease = leases.Create(DefaultNs(), {WithRandomID()});
  ASSERT_OK(lease);
  ASSERT_OK(leases.Delete(DefaultNs(), *lease, {SynchronousDelete()}));
}

int64_t IngestOffset(const std::string& socket, const std::string& ref) {
  auto client = ConnectOrDie(socket);
  ContentStore store(*client);
  auto writer = store.Writer(DefaultNs(), {content::WithRef(ref)});
  if (!writer) {
    // The test fails too, and -1 cannot be mistaken for an empty ingest's 0.
    ADD_FAILURE() << "cannot open ingest " << ref << ": " << writer.error().text();
    return -1;
  }
  int64_t offset = (*writer)->offset();
  (void)(*writer)->Close();
  return offset;
}

}  // namespace ferrobake::testing
