#include "import/clean_path.h"

namespace ferrobake {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();

  // out is built in place; dotdot is the length of out below which ".." may
  // not backtrack (the root, or leading ".." elements of a relative path).
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;  // empty element
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;  // "." element
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;  // ".." element
      if (out.size() > dotdot) {
        // Drop the last element of out.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        // Nothing left to remove in a relative path: keep the "..".
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
      // Rooted: ".." at the root is dropped.
    } else {
      // A real element: add a separator when needed, then copy it.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(const std::vector<std::string_view>& elements) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  return JoinPath(std::vector<std::string_view>(elements));
}

}  // namespace ferrobake
