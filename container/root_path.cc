#include "container/root_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string_view>
#include <vector>

#include "daemon/os_error.h"
#include "import/clean_path.h"

namespace ferrobake {

const Error ErrTooManyLinks = Error::Sentinel("too many links");

namespace {

// Appends the elements of path, in order, to the front of pending.
void PushFront(std::deque<std::string>& pending, std::string_view path) {
  std::vector<std::string> elements;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) elements.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  pending.insert(pending.begin(), elements.begin(), elements.end());
}

std::string Under(const std::string& root, const std::vector<std::string>& resolved) {
  std::string out = root;
  for (const auto& element : resolved) {
    out += '/';
    out += element;
  }
  return out;
}

Result<std::string> ReadLink(const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return Fail(OsError("readlink", path, errno));
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

}  // namespace

Result<std::string> RootPath(const std::string& root, const std::string& path) {
  if (path.empty()) return root;

  // resolved holds the link-free elements walked so far below the root; it is
  // never allowed to climb above it.  pending holds what is left to walk: the
  // rest of the path, with the targets of followed links spliced in front.
  std::vector<std::string> resolved;
  std::deque<std::string> pending;
  PushFront(pending, path);
  int links = 0;

  while (!pending.empty()) {
    std::string element = std::move(pending.front());
    pending.pop_front();
    if (element == ".") continue;
    if (element == "..") {
      if (!resolved.empty()) resolved.pop_back();
      continue;
    }
    if (links > kMaxRootPathLinks) return Fail(ErrTooManyLinks);

    resolved.push_back(std::move(element));
    std::string host = Under(root, resolved);
    struct stat st;
    if (lstat(host.c_str(), &st) != 0) {
      // An element that does not exist cannot be a link: keep it as a name.
      if (errno == ENOENT) continue;
      return Fail(OsError("lstat", host, errno));
    }
    if (!S_ISLNK(st.st_mode)) continue;

    ++links;
    FB_ASSIGN_OR_RETURN(std::string target, ReadLink(host));
    resolved.pop_back();
    // An absolute target starts again from the image's root, never the host's.
    if (!target.empty() && target.front() == '/') resolved.clear();
    PushFront(pending, target);
  }
  return CleanPath(Under(root, resolved) + "/");
}

}  // namespace ferrobake
