// Splitting a line of a colon- or blank-separated system file into fields.

#ifndef FERROBAKE_CONTAINER_FIELD_SPLIT_H_
#define FERROBAKE_CONTAINER_FIELD_SPLIT_H_

#include <string_view>
#include <vector>

namespace ferrobake {

// s cut at every sep, empty pieces kept: "a::b" gives "a", "", "b".  The
// pieces point into s.
inline std::vector<std::string_view> SplitFields(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace ferrobake

#endif  // FERROBAKE_CONTAINER_FIELD_SPLIT_H_
