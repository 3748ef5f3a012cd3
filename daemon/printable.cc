/*
 * Answers whether a code point is printable by binary search in a generated table of inclusive
 * ranges, whose order is proved at compile time.
 */
#include "daemon/printable.h"

#include <algorithm>
#include <iterator>

namespace ferrobake {

namespace {

struct RuneRange {
  uint32_t first;
  uint32_t last;
};

constexpr RuneRange kPrintable[] = {
#include "daemon/printable_ranges.inc"
};

constexpr bool SortedAndDisjoint() {
  for (size_t i = 0; i < std::size(kPrintable); ++i) {
    if (kPrintable[i].first > kPrintable[i].last) return false;
    // Touching ranges are refused as well as overlapping ones: 1-4 followed by 5-9 fails, since 4
    // + 1 >= 5.
    if (i > 0 && kPrintable[i - 1].last + 1 >= kPrintable[i].first) return false;
  }
  return true;
}
static_assert(SortedAndDisjoint(), "the printable table must be sorted, disjoint and merged");

}  // namespace

bool IsPrintable(uint32_t rune) {
  // The first range that ends at or after rune holds it, if any does.
  auto it = std::lower_bound(std::begin(kPrintable), std::end(kPrintable), rune,
                             [](const RuneRange& r, uint32_t v) { return r.last < v; });
  return it != std::end(kPrintable) && it->first <= rune;
}

}  // namespace ferrobake
