/*
 * Turns a failed gRPC status into the project's Error in one of two ways. FromGRPC picks a kind
 * from the status code, then replaces or trims the message so that the kind's text, which wrapping
 * adds, appears once. CheckGRPC puts a test for success in front of that, while RawGRPCError
 * bypasses the kinds and formats code and message as plain text. No state is carried between
 * calls.
 */
#include "daemon/grpc_errors.h"

namespace ferrobake {

const Error& KindOfCode(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::INVALID_ARGUMENT:
      return ErrInvalidArgument;
    case grpc::StatusCode::NOT_FOUND:
      return ErrNotFound;
    case grpc::StatusCode::ALREADY_EXISTS:
      return ErrAlreadyExists;
    case grpc::StatusCode::FAILED_PRECONDITION:
      return ErrFailedPrecondition;
    case grpc::StatusCode::UNAVAILABLE:
      return ErrUnavailable;
    case grpc::StatusCode::UNIMPLEMENTED:
      return ErrNotImplemented;
    case grpc::StatusCode::CANCELLED:
      return ErrCanceled;
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return ErrDeadlineExceeded;
    default:
      return ErrUnknown;
  }
}

namespace {

// The connection library's own words for a connection that went away under
// the calls on it, given as their status.  Our connection is never re-made
// (dialer.h), so each means the daemon closed it: it died, was restarted or
// stopped serving.  The daemon's own answers never read like these.
bool IsConnectionLost(const grpc::Status& status) {
  static const char* const kTexts[] = {
      "Socket closed",    "Connection reset by peer", "Broken pipe",
      "Transport closed", "Endpoint closing",         "GOAWAY received",
  };
  if (status.error_code() != grpc::StatusCode::UNAVAILABLE) return false;
  for (const char* text : kTexts) {
    // Whole-text equality, so a longer message that merely contains one of these keeps its own
    // wording.
    if (status.error_message() == text) return true;
  }
  return false;
}

}  // namespace

Error FromGRPC(const grpc::Status& status) {
  const Error& kind = KindOfCode(status.error_code());
  if (IsConnectionLost(status)) return Error::Wrap(kind, "the daemon closed the connection");
  std::string message = status.error_message();
  const std::string kind_text = kind.text();
  // Needs its own test: a bare "not found" lacks the leading ": " and would otherwise come out
  // doubled.
  if (message == kind_text) return kind;
  const std::string ending = ": " + kind_text;
  // The size test comes first because the unsigned subtraction would wrap for a shorter message
  // and compare would throw. "x: not found" (12 characters) minus the 11 of ": not found" leaves
  // "x".
  if (message.size() >= ending.size() &&
      message.compare(message.size() - ending.size(), ending.size(), ending) == 0) {
    message.resize(message.size() - ending.size());
  }
  if (message.empty()) return kind;
  return Error::Wrap(kind, std::move(message));
}

Status CheckGRPC(const grpc::Status& status) {
  if (status.ok()) return Ok();
  return Fail(FromGRPC(status));
}

namespace {
std::string CodeName(grpc::StatusCode code) {
  // Indexed by the code's numeric value, so the order must follow the enum from 0 to 16.
  static const char* kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  int i = static_cast<int>(code);
  if (i >= 0 && i <= 16) return kNames[i];
  return "Code(" + std::to_string(i) + ")";
}
}  // namespace

Error RawGRPCError(const grpc::Status& status) {
  return Error(std::string("rpc error: code = ") + CodeName(status.error_code()) +
               " desc = " + status.error_message());
}

}  // namespace ferrobake
