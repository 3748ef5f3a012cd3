/*
 * Turns an image name into an id in stages, each tried only when the one before gives nothing
 * usable: swap colons and ask Validate, tidy the separators, then cut and append a hash.
 */
#include "container/container_id.h"

#include <cctype>

#include "daemon/namespaces.h"
#include "import/digester.h"

namespace ferrobake {
namespace {

constexpr size_t kMaxLength = 76;

bool IsSeparator(char c) { return c == '.' || c == '_' || c == '-'; }
bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

std::string TrimSeparators(std::string s) {
  while (!s.empty() && IsSeparator(s.back())) s.pop_back();
  size_t start = 0;
  while (start < s.size() && IsSeparator(s[start])) ++start;
  return s.substr(start);
}

}  // namespace

std::string ContainerIDForImage(const std::string& image_name) {
  std::string id = image_name;
  for (char& c : id) {
    if (c == ':') c = '-';
  }
  if (Validate(id)) return id;

  std::string cleaned;
  for (char c : id) {
    char out = IsAlnum(c) || IsSeparator(c) ? c : '-';
    // The first separator of a run wins, so "a.-b" becomes "a.b".
    if (IsSeparator(out) && !cleaned.empty() && IsSeparator(cleaned.back())) continue;
    cleaned += out;
  }
  cleaned = TrimSeparators(cleaned);
  if (cleaned.size() <= kMaxLength && !cleaned.empty()) return cleaned;

  // "sha256:" then hex; the first 12 hex digits tell long names apart.
  const std::string suffix = Sha256Of(image_name).substr(7, 12);
  // The cut at 63 leaves room for "-" and 12 digits; trimming again keeps a cut just after a
  // separator from doubling it.
  std::string prefix = TrimSeparators(cleaned.substr(0, kMaxLength - 1 - suffix.size()));
  return prefix.empty() ? suffix : prefix + "-" + suffix;
}

}  // namespace ferrobake
