/*
 * Builds error chains out of shared, immutable nodes and reads them back as text or as an answer
 * about identity. Wrap and OfKind each put one new node in front of an existing one, so wrappers
 * share their tail. text() follows cause links only, while Is() also follows kind links. Quote is
 * independent of the chain and turns arbitrary bytes into a quoted string.
 */
#include "daemon/errors.h"

#include <cstdint>
#include <cstdio>

#include "daemon/escape_controls.h"
#include "daemon/printable.h"
#include "daemon/utf8.h"

namespace ferrobake {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr, nullptr})) {}

Error Error::Wrap(const Error& cause, std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), cause.node_, nullptr}));
}

Error Error::OfKind(const Error& kind, std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, kind.node_}));
}

std::string Error::text() const {
  std::string out = node_->message;
  for (const Node* n = node_->cause.get(); n != nullptr; n = n->cause.get()) {
    out += ": ";
    out += n->message;
  }
  return out;
}

std::optional<Error> Error::cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

bool Error::Is(const Error& target) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
    // Wrap sets only cause and OfKind only kind, so taking one link per step skips nothing. If
    // "ref r" has the kind "locked", whose own kind is ErrUnavailable, two steps reach
    // ErrUnavailable.
    for (const Node* k = n->kind.get(); k != nullptr;
         k = k->kind ? k->kind.get() : k->cause.get()) {
      if (k == target.node_.get()) return true;
    }
  }
  return false;
}

// Sentinel allocates a node, so these are initialised at run time; static initialisers in other
// translation units cannot rely on them being ready.
const Error ErrUnknown = Error::Sentinel("unknown");
const Error ErrInvalidArgument = Error::Sentinel("invalid argument");
const Error ErrNotFound = Error::Sentinel("not found");
const Error ErrAlreadyExists = Error::Sentinel("already exists");
const Error ErrFailedPrecondition = Error::Sentinel("failed precondition");
const Error ErrUnavailable = Error::Sentinel("unavailable");
const Error ErrNotImplemented = Error::Sentinel("not implemented");
const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");
const Error ErrUnexpectedEOF = Error::Sentinel("unexpected EOF");
const Error ErrShortWrite = Error::Sentinel("short write");
const Error ErrEOF = Error::Sentinel("EOF");

std::string Quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  size_t i = 0;
  while (i < s.size()) {
    uint32_t r = 0;
    size_t len = DecodeRune(s, i, &r);
    // A byte that does not decode is escaped alone and the scan resumes at the next one. The
    // unsigned cast keeps a negative char from printing as ffffffxx.
    if (len == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r >= 0x20 && r < 0x7f) {
      out += static_cast<char>(r);
    } else if (r >= 0x80 && IsPrintable(r)) {
      out.append(s.substr(i, len));
    } else {
      AppendRuneEscape(out, r);
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace ferrobake
