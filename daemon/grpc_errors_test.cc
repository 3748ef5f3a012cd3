// Daemon status errors into error kinds, with real statuses carried over a
// real connection from the fake daemon: the kind table, codes outside it, and
// how the kind's text is kept from being doubled.

#include "daemon/grpc_errors.h"

#include <gtest/gtest.h>

#include "daemon/client.h"
#include "daemon/namespaces.h"
#include "testing/daemon_methods.h"
#include "testing/daemon_test_util.h"
#include "testing/fake_daemon.h"

namespace ferrobake {
namespace {

using grpc::StatusCode;
using testing::FailsWith;
using testing::FakeAnswer;
using testing::FakeDaemon;

TEST(FromGRPCTest, StatusFromDaemonBecomesKind) {
  struct Case {
    StatusCode code;
    std::string message;
    const Error& kind;
    std::string text;
  } cases[] = {
      // The message already ends with the kind's text: kept as it is.
      {StatusCode::ALREADY_EXISTS, "content sha256:ab: already exists", ErrAlreadyExists,
       "content sha256:ab: already exists"},
      {StatusCode::NOT_FOUND, "image \"x\": not found", ErrNotFound, "image \"x\": not found"},
      // The message is the kind's text: just the kind.
      {StatusCode::NOT_FOUND, "not found", ErrNotFound, "not found"},
      // Otherwise the kind's text is appended.
      {StatusCode::NOT_FOUND, "no such blob", ErrNotFound, "no such blob: not found"},
      {StatusCode::NOT_FOUND, "", ErrNotFound, "not found"},
      {StatusCode::NOT_FOUND, ": not found", ErrNotFound, "not found"},
      // Another kind's text at the end is not this kind's.
      {StatusCode::NOT_FOUND, "x: already exists", ErrNotFound, "x: already exists: not found"},
      {StatusCode::NOT_FOUND, "xnot found", ErrNotFound, "xnot found: not found"},
      {StatusCode::INVALID_ARGUMENT, "bad ref", ErrInvalidArgument, "bad ref: invalid argument"},
      {StatusCode::FAILED_PRECONDITION, "namespace is required: failed precondition",
       ErrFailedPrecondition, "namespace is required: failed precondition"},
      {StatusCode::UNAVAILABLE, "ref r locked", ErrUnavailable, "ref r locked: unavailable"},
      {StatusCode::UNIMPLEMENTED, "", ErrNotImplemented, "not implemented"},
      {StatusCode::UNKNOWN, "boom", ErrUnknown, "boom: unknown"},
      {StatusCode::CANCELLED, "context canceled", ErrCanceled, "context canceled"},
      {StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded", ErrDeadlineExceeded,
       "context deadline exceeded"},
      // Codes outside the table are of kind unknown.
      {StatusCode::PERMISSION_DENIED, "access denied", ErrUnknown, "access denied: unknown"},
      {StatusCode::RESOURCE_EXHAUSTED, "too big", ErrUnknown, "too big: unknown"},
      {StatusCode::INTERNAL, "x: unknown", ErrUnknown, "x: unknown"},
      {StatusCode::DATA_LOSS, "", ErrUnknown, "unknown"},
      {StatusCode::UNAUTHENTICATED, "who", ErrUnknown, "who: unknown"},
  };
  FakeDaemon fake;
  auto client = testing::ConnectOrDie(fake.socket());
  NamespaceStore store(*client);
  for (const auto& c : cases) {
    fake.Script(testing::kNamespacesGet, {FakeAnswer::Status(c.code, c.message)});
    auto got = store.Labels(testing::DefaultNs(), "default");
    EXPECT_TRUE(FailsWith(got, c.kind, c.text)) << "code " << c.code << " " << Quote(c.message);
    // Only the one kind.
    for (const Error* other : {&ErrNotFound, &ErrAlreadyExists, &ErrUnknown, &ErrUnavailable}) {
      if (other != &c.kind && got.has_value() == false) {
        EXPECT_FALSE(got.error().Is(*other)) << c.text << " is also " << other->text();
      }
    }
  }
}

// The connection going away under a call: whatever the library calls it,
// the text says what happened, of kind unavailable.
TEST(FromGRPCTest, LostConnectionSaysTheDaemonClosedIt) {
  for (const char* library_text : {"Socket closed", "Connection reset by peer", "Broken pipe",
                                   "Transport closed", "Endpoint closing", "GOAWAY received"}) {
    Error e = FromGRPC(grpc::Status(StatusCode::UNAVAILABLE, library_text));
    EXPECT_EQ(e.text(), "the daemon closed the connection: unavailable") << library_text;
    EXPECT_TRUE(e.Is(ErrUnavailable));
  }
  // The same words under another code, or inside a longer text, are the
  // daemon's own.
  EXPECT_EQ(FromGRPC(grpc::Status(StatusCode::UNKNOWN, "Socket closed")).text(),
            "Socket closed: unknown");
  EXPECT_EQ(FromGRPC(grpc::Status(StatusCode::UNAVAILABLE, "store: Socket closed")).text(),
            "store: Socket closed: unavailable");

  // A real loss (the daemon killed under an import) is tried in
  // ferrobake/faults_test.cc.
}

TEST(FromGRPCTest, CheckPassesOk) { EXPECT_TRUE(CheckGRPC(grpc::Status::OK).has_value()); }

TEST(RawGRPCErrorTest, CodeNameAndDescription) {
  struct Case {
    StatusCode code;
    const char* text;
  } cases[] = {
      {StatusCode::NOT_FOUND, "rpc error: code = NotFound desc = m"},
      {StatusCode::UNAVAILABLE, "rpc error: code = Unavailable desc = m"},
      {StatusCode::CANCELLED, "rpc error: code = Canceled desc = m"},
      {StatusCode::PERMISSION_DENIED, "rpc error: code = PermissionDenied desc = m"},
      {StatusCode::UNAUTHENTICATED, "rpc error: code = Unauthenticated desc = m"},
      {static_cast<StatusCode>(17), "rpc error: code = Code(17) desc = m"},
  };
  for (const auto& c : cases) EXPECT_EQ(RawGRPCError(grpc::Status(c.code, "m")).text(), c.text);
}

}  // namespace
}  // namespace ferrobake
