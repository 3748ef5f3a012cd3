#include "daemon/errors.h"

#include <cstdint>
#include <cstdio>

#include "daemon/escape_controls.h"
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
    for (const Node* k = n->kind.get(); k != nullptr;
         k = k->kind ? k->kind.get() : k->cause.get()) {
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

namespace {

// Code points above ASCII that are shown escaped: controls, spaces other than
// the ASCII blank, format characters, private use and non-characters.
bool PrintableRune(uint32_t r) {
  if (r >= 0x80 && r <= 0xa0) return false;
  if (r == 0xad || r == 0x1680 || r == 0x180e || r == 0x3000 || r == 0xfeff) return false;
  if (r >= 0x2000 && r <= 0x200f) return false;
  if (r >= 0x2028 && r <= 0x202f) return false;
  if (r >= 0x205f && r <= 0x206f) return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;
  if (r >= 0xfff9 && r <= 0xfffb) return false;
  if ((r & 0xfffe) == 0xfffe) return false;
  if (r >= 0xf0000) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  size_t i = 0;
  while (i < s.size()) {
    uint32_t r = 0;
    size_t len = DecodeRune(s, i, &r);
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
    } else if (r >= 0x80 && PrintableRune(r)) {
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
