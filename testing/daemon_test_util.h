// Small helpers shared by tests that talk to a daemon: a client for the
// binary's private containerd or for a fake one, the "default" namespace
// context, the leases a daemon still holds, and a check of an error's kind
// and exact text.
//
// Thread safety: as for Client and Context.

#ifndef FERROBAKE_TESTING_DAEMON_TEST_UTIL_H_
#define FERROBAKE_TESTING_DAEMON_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "daemon/client.h"
#include "daemon/context.h"
#include "daemon/errors.h"
#include "daemon/leases.h"
#include "daemon/namespaces.h"
#include "testing/private_daemon.h"
#include "testing/status_matchers.h"

namespace ferrobake::testing {

// A client connected to socket.  Aborts the test binary when it cannot
// connect: every test after it would fail for the same reason.
inline std::unique_ptr<Client> ConnectOrDie(const std::string& socket) {
  auto client = Client::New(socket, {[](ClientOptions& o) {
                              o.connect_timeout = std::chrono::seconds(5);
                              return Ok();
                            }});
  if (!client) {
    std::fprintf(stderr, "cannot connect to %s: %s\n", socket.c_str(),
                 client.error().text().c_str());
    std::abort();
  }
  return std::move(*client);
}

// A client of the test binary's private containerd (started on first use).
inline std::unique_ptr<Client> ConnectPrivate() {
  return ConnectOrDie(PrivateDaemon::Shared().socket());
}

// The background context in the namespace "default", as the tool uses it.
inline Context DefaultNs() { return WithNamespace(Context::Background(), "default"); }

// The ids of the leases in the namespace "default" of the daemon at socket
// (the private one when not given), read over a connection of their own.
inline std::vector<std::string> LeaseIDs(
    const std::string& socket = PrivateDaemon::Shared().socket()) {
  auto client = ConnectOrDie(socket);
  auto leases = LeaseManager(*client).List(DefaultNs());
  EXPECT_OK(leases);
  std::vector<std::string> ids;
  if (leases) {
    for (const auto& l : *leases) ids.push_back(l.id);
  }
  return ids;
}

// Succeeds when result failed with an error of kind whose full text is text.
//   EXPECT_TRUE(FailsWith(r, ErrNotFound, "image \"x\": not found"));
template <class T>
::testing::AssertionResult FailsWith(const Expected<T, Error>& result, const Error& kind,
                                     const std::string& text) {
  if (result.has_value()) return ::testing::AssertionFailure() << "succeeded; wanted: " << text;
  const Error& e = result.error();
  if (!e.Is(kind)) {
    return ::testing::AssertionFailure()
           << "error \"" << e.text() << "\" is not of kind \"" << kind.text() << "\"";
  }
  if (e.text() != text) {
    return ::testing::AssertionFailure()
           << "error text\n  got:  " << e.text() << "\n  want: " << text;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace ferrobake::testing

#endif  // FERROBAKE_TESTING_DAEMON_TEST_UTIL_H_
