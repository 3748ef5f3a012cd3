/*
 * Folds diff IDs from the bottom layer up, hashing each with the chain so far, into one
 * identifier.
 */
#include "unpack/chain_id.h"

#include "import/digester.h"

namespace ferrobake {

std::string ChainID(const std::vector<std::string>& diff_ids) {
  if (diff_ids.empty()) return "";
  std::string chain = diff_ids.front();
  for (size_t i = 1; i < diff_ids.size(); ++i) chain = Sha256Of(chain + " " + diff_ids[i]);
  return chain;
}

}  // namespace ferrobake
