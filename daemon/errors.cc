#include "daemon/errors.h"

#include <cstdio>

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
    for (const Node* k = n->kind.get(); k != nullptr; k = k->kind ? k->kind.get() : k->cause.get()) {
      if (k == target.node_.get()) return true;
    }
  }
  return false;
}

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
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    switch (c) {
      case '\a': out += "\\a"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\v': out += "\\v"; ++i; continue;
      default: break;
    }
    char buf[16];
    if (c < 0x80) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++i;
      continue;
    }
    // Multi-byte UTF-8: printable sequences pass through; invalid bytes are \x escapes.
    int len = (c >= 0xf0 && c < 0xf8) ? 4 : (c >= 0xe0) ? 3 : (c >= 0xc2 && c < 0xe0) ? 2 : 0;
    bool valid = len > 0 && i + len <= s.size();
    for (int k = 1; valid && k < len; ++k) {
      valid = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    }
    if (valid) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++i;
    }
  }
  out += '"';
  return out;
}

}  // namespace ferrobake
