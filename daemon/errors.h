// Error values shared by every part of ferrobake.
//
// An Error is an immutable chain: a message, an optional cause, and the kind
// inherited from the innermost cause that has one.  Its text() is the message,
// ": ", then the cause's text, outermost first.  Kinds are themselves Error
// values (ErrNotFound, ErrAlreadyExists, ...) compared by identity through the
// chain, so callers decide by kind with Is(), never by text.
//
// Thread safety: Error values are immutable and may be shared across threads.

#ifndef FERROBAKE_DAEMON_ERRORS_H_
#define FERROBAKE_DAEMON_ERRORS_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/expected.h"

namespace ferrobake {

class Error {
 public:
  // A standalone error with no cause and no kind.
  explicit Error(std::string message);

  // An error whose text is message, ": " and cause.text(); it is of every kind
  // and sentinel its cause is.
  static Error Wrap(const Error& cause, std::string message);

  // An error whose text is message alone but which is of the given kind.
  static Error OfKind(const Error& kind, std::string message);

  // Makes a new sentinel: a standalone error whose identity is its meaning.
  static Error Sentinel(std::string message) { return Error(std::move(message)); }

  // The full chain: message, ": ", cause text, and so on.
  std::string text() const;
  // The outermost message alone.
  const std::string& message() const { return node_->message; }
  // The wrapped error, if any.
  std::optional<Error> cause() const;

  // True when target (by identity) is this error or any error in its chain.
  bool Is(const Error& target) const;

  // Identity: two Errors are equal when they are the same node.
  bool operator==(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const Node> kind;  // set by OfKind; not part of the text
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// Error kinds.  Daemon status codes map onto these (see grpc_errors.h).
extern const Error ErrUnknown;             // "unknown"
extern const Error ErrInvalidArgument;     // "invalid argument"
extern const Error ErrNotFound;            // "not found"
extern const Error ErrAlreadyExists;       // "already exists"
extern const Error ErrFailedPrecondition;  // "failed precondition"
extern const Error ErrUnavailable;         // "unavailable"
extern const Error ErrNotImplemented;      // "not implemented"
extern const Error ErrCanceled;            // "context canceled"
extern const Error ErrDeadlineExceeded;    // "context deadline exceeded"

// Platform-style errors that reach the user with these exact texts.
extern const Error ErrUnexpectedEOF;  // "unexpected EOF"
extern const Error ErrShortWrite;     // "short write"
extern const Error ErrEOF;            // "EOF"

// Result of an operation that yields T or fails.  Must be used: a dropped
// Result is a dropped error, and the compiler refuses it (write
// `IgnoreError(f())` where dropping one is meant).
template <class T>
class [[nodiscard]] Result : public Expected<T, Error> {
  using Base = Expected<T, Error>;

 public:
  using Base::Base;
  Result(Base e) : Base(std::move(e)) {}  // NOLINT
};
// Result of an operation that yields nothing but may fail; must be used too.
class [[nodiscard]] Status : public Expected<void, Error> {
  using Base = Expected<void, Error>;

 public:
  using Base::Base;
  Status(Base e) : Base(std::move(e)) {}  // NOLINT
};

// Drops a result on purpose.  REQUIRES: the caller has a reason, said in a
// comment beside the call, why the error can be lost.
template <class R>
void IgnoreError(R&&) {}

inline Unexpected<Error> Fail(Error e) { return Unexpected<Error>(std::move(e)); }
inline Unexpected<Error> Fail(std::string message) {
  return Unexpected<Error>(Error(std::move(message)));
}
// cause wrapped with message: "message: cause text", of the cause's kind.
// The cause may be a kind itself (Fail(ErrNotFound, "image \"x\"")) or an
// error from below.
inline Unexpected<Error> Fail(const Error& cause, std::string message) {
  return Unexpected<Error>(Error::Wrap(cause, std::move(message)));
}
inline Status Ok() { return {}; }

// The quoted form of a text: in double quotes, with backslash escapes for quotes,
// backslashes and non-printable characters.
std::string Quote(std::string_view s);

}  // namespace ferrobake

// An error is passed up unchanged one way: FB_RETURN_IF_ERROR(expr) when
// nothing else is done with the result, FB_ASSIGN_OR_RETURN when its value
// is wanted, and `return Fail(x.error())` when the result is held for more
// than that.  An error passed up with context is `return Fail(x.error(),
// "what was being done")`.

// Propagates the error of a Status or Result expression.
#define FB_RETURN_IF_ERROR(expr)                                   \
  do {                                                             \
    auto fb_status_ = (expr);                                      \
    if (!fb_status_) return ::ferrobake::Fail(fb_status_.error()); \
  } while (0)

#define FB_CONCAT_INNER_(a, b) a##b
#define FB_CONCAT_(a, b) FB_CONCAT_INNER_(a, b)
// Declares or assigns lhs from the value of a Result expression, or returns its error.
#define FB_ASSIGN_OR_RETURN(lhs, expr) \
  FB_ASSIGN_OR_RETURN_IMPL_(FB_CONCAT_(fb_result_, __LINE__), lhs, expr)
#define FB_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)             \
  auto tmp = (expr);                                          \
  if (!tmp) return ::ferrobake::Fail(std::move(tmp).error()); \
  lhs = std::move(*tmp)

#endif  // FERROBAKE_DAEMON_ERRORS_H_
