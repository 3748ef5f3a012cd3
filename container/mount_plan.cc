#include "container/mount_plan.h"

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string_view>

namespace ferrobake {
namespace {

const size_t kPageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));

// The helper programs for FUSE types, in the order their prefixes are tried.
constexpr const char* kAllowedHelperBinaries[] = {"mount.fuse", "mount.fuse3"};

struct OptionFlag {
  std::string_view name;
  bool clear;
  unsigned long flag;
};

// Options the kernel takes as flags; every other option goes into the data.
constexpr OptionFlag kOptionFlags[] = {
    {"async", true, MS_SYNCHRONOUS},
    {"atime", true, MS_NOATIME},
    {"bind", false, MS_BIND},
    {"defaults", false, 0},
    {"dev", true, MS_NODEV},
    {"diratime", true, MS_NODIRATIME},
    {"dirsync", false, MS_DIRSYNC},
    {"exec", true, MS_NOEXEC},
    {"mand", false, MS_MANDLOCK},
    {"noatime", false, MS_NOATIME},
    {"nodev", false, MS_NODEV},
    {"nodiratime", false, MS_NODIRATIME},
    {"noexec", false, MS_NOEXEC},
    {"nomand", true, MS_MANDLOCK},
    {"norelatime", true, MS_RELATIME},
    {"nostrictatime", true, MS_STRICTATIME},
    {"nosuid", false, MS_NOSUID},
    {"rbind", false, MS_BIND | MS_REC},
    {"relatime", false, MS_RELATIME},
    {"remount", false, MS_REMOUNT},
    {"ro", false, MS_RDONLY},
    {"rw", true, MS_RDONLY},
    {"strictatime", false, MS_STRICTATIME},
    {"suid", true, MS_NOSUID},
    {"sync", false, MS_SYNCHRONOUS},
};

}  // namespace

size_t PageSize() { return kPageSize; }

std::string MountFlagsAndData::DataString() const {
  std::string out;
  for (size_t i = 0; i < data.size(); ++i) {
    if (i > 0) out += ',';
    out += data[i];
  }
  return out;
}

MountFlagsAndData ParseMountOptions(const std::vector<std::string>& options) {
  MountFlagsAndData out;
  for (const auto& option : options) {
    auto known = std::find_if(std::begin(kOptionFlags), std::end(kOptionFlags),
                              [&](const OptionFlag& f) { return f.name == option; });
    if (known == std::end(kOptionFlags) || known->flag == 0) {
      out.data.push_back(option);
    } else if (known->clear) {
      out.flags &= ~known->flag;
    } else {
      out.flags |= known->flag;
    }
  }
  return out;
}

CompactedOptions CompactLowerdirs(const std::vector<std::string>& options) {
  CompactedOptions unchanged{"", options};
  constexpr std::string_view kLowerdir = "lowerdir=";
  auto it = std::find_if(options.begin(), options.end(),
                         [&](const std::string& o) { return o.starts_with(kLowerdir); });
  if (it == options.end()) return unchanged;

  std::string_view value = std::string_view(*it).substr(kLowerdir.size());
  // The overlay reads "\:" as a colon inside a name: splitting such a list
  // at every ":" would cut names apart.  Such lists are left as written.
  if (value.find('\\') != std::string_view::npos) return unchanged;
  std::vector<std::string> dirs;
  for (size_t start = 0;;) {
    size_t colon = value.find(':', start);
    dirs.emplace_back(value.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (dirs.size() <= 1) return unchanged;

  // The common prefix of all is the common prefix of the two extremes.
  auto [lo, hi] = std::minmax_element(dirs.begin(), dirs.end());
  size_t n = 0;
  while (n < lo->size() && n < hi->size() && (*lo)[n] == (*hi)[n]) ++n;
  std::string_view prefix = std::string_view(*lo).substr(0, n);
  // Cut at a "/" of the prefix as written, so the cut length always matches
  // the text of every directory; a prefix without one names no parent.  The
  // last "/" is taken unless it would leave some directory empty (one
  // written with a trailing "/" that is the whole prefix) or starting with
  // "/" (a doubled slash), which the overlay would refuse or read as a path
  // from the root: then an earlier one.
  // Inside the prefix every directory holds the same byte, so a cut that
  // fails there fails on the first directory: the search stays linear.
  auto cut_fits = [&dirs](size_t at) {
    for (const std::string& d : dirs) {
      if (d.size() == at || d[at] == '/') return false;
    }
    return true;
  };
  size_t slash = prefix.rfind('/');
  while (slash != std::string_view::npos && slash > 0 && !cut_fits(slash + 1)) {
    slash = prefix.rfind('/', slash - 1);
  }
  if (slash == std::string_view::npos || slash == 0) return unchanged;
  std::string common(prefix.substr(0, slash + 1));

  CompactedOptions out;
  out.workdir = common;
  for (auto o = options.begin(); o != options.end(); ++o) {
    if (o != it) out.options.push_back(*o);
  }
  std::string lower(kLowerdir);
  for (size_t i = 0; i < dirs.size(); ++i) {
    if (i > 0) lower += ':';
    lower += dirs[i].substr(common.size());
  }
  out.options.push_back(std::move(lower));
  return out;
}

std::string MountHelperFor(const std::string& type) {
  for (const char* helper : kAllowedHelperBinaries) {
    std::string prefix = std::string(helper).substr(std::string_view("mount.").size()) + ".";
    if (type.starts_with(prefix)) return helper;
  }
  return "";
}

Result<std::vector<MountCall>> PlanMount(const Mount& m, const std::string& target) {
  std::vector<std::string> options = m.options;
  std::string workdir;
  if (m.type == "overlay") {
    size_t total = 0;
    for (const auto& o : options) total += o.size();
    if (total >= PageSize() - 512) {
      CompactedOptions compacted = CompactLowerdirs(options);
      workdir = std::move(compacted.workdir);
      options = std::move(compacted.options);
    }
  }
  MountFlagsAndData parsed = ParseMountOptions(options);
  std::string data = parsed.DataString();
  // The kernel copies one page of data and ends it with a NUL in its last
  // byte, so a data string of a whole page would lose its last character
  // without a word ("size=1m" becoming "size=1").
  if (data.size() >= PageSize()) {
    return Fail(Error::OfKind(ErrInvalidArgument, "mount options is too long"));
  }
  std::vector<MountCall> calls;
  if (!((parsed.flags & MS_REMOUNT) && data.empty())) {
    calls.push_back({m.source, target, m.type, parsed.flags, std::move(data), std::move(workdir)});
  }
  // The kernel ignores MS_RDONLY when it makes a bind mount; only a remount
  // of the bind makes it read-only.
  if ((parsed.flags & MS_BIND) && (parsed.flags & MS_RDONLY)) {
    calls.push_back({"", target, "", parsed.flags | MS_REMOUNT, "", ""});
  }
  return calls;
}

}  // namespace ferrobake
