#include "testing/runtimes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "testing/private_daemon.h"
#include "testing/status_matchers.h"
#include "testing/tool_output.h"

namespace ferrobake::testing {
namespace {

namespace fs = std::filesystem;

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Runs the runtime's --version, in its chroot when it has one, and fills in
// its version or why it cannot run.
void Probe(Runtime& r) {
  RunOptions options;
  std::string program = r.program;
  if (!r.chroot.empty()) {
    // In a mount namespace of its own, with the /proc the runtime reads
    // (crun runs itself again from /proc/self/exe).
    options.args = {"-c", "mount -t proc proc \"$1/proc\" && exec chroot \"$1\" \"$2\" --version",
                    "sh", r.chroot, r.program};
    options.run_containerd = MakeTempDir("ferrobake-runtime-probe");
    program = "/bin/sh";
  } else {
    options.args = {"--version"};
  }
  options.timeout = std::chrono::seconds(30);
  auto ran = RunProcess(program, options);
  if (!ran || ran->status != 0) {
    r.skip =
        r.name + " does not run here: " + (ran ? FirstLine(Trimmed(ran->err)) : ran.error().text());
    return;
  }
  // "runc version 1.1.15" or "crun version 1.28"
  std::string first = FirstLine(ran->out);
  size_t at = first.find("version ");
  r.version = at == std::string::npos ? first : first.substr(at + 8);
}

// A runtime fetched into dir (.peers/runc-1.1.15, say).
Runtime Fetched(const fs::path& dir, const std::string& peers) {
  Runtime r;
  const std::string base = dir.filename();
  const std::string program = base.substr(0, base.find('-'));
  r.name = program + " " + base.substr(base.find('-') + 1);
  r.is_crun = program == "crun";
  for (const char* bin : {"/usr/sbin/", "/usr/bin/"}) {
    if (fs::exists(dir.string() + bin + program)) r.program = dir.string() + bin + program;
  }
  if (r.program.empty()) {
    r.skip = r.name + ": no " + program + " in " + dir.string();
    return r;
  }
  // Marked by the fetch when the package needs a newer C library than the
  // host's: then its chroot holds a copy at /peer/<tree>/<program>.
  std::ifstream marker(dir / ".chroot");
  std::string suite;
  if (marker >> suite) {
    r.chroot = peers + "/chroot-" + suite;
    if (!fs::exists(r.chroot + "/.complete")) {
      r.skip = r.name + " needs a newer C library than the host's, and " + r.chroot +
               " is not made (scripts/fetch-peers.sh)";
      return r;
    }
    r.program = "/peer/" + base + "/" + program;
  }
  Probe(r);
  return r;
}

std::vector<Runtime> Find() {
  std::vector<Runtime> found;
  Runtime system{.name = "runc (system)", .program = "/usr/sbin/runc"};
  Probe(system);
  found.push_back(system);
  const std::string peers = std::string(FERROBAKE_SOURCE_DIR) + "/.peers";
  std::vector<fs::path> dirs;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(peers, ec)) {
    const std::string base = e.path().filename();
    if (base.starts_with("runc-") || base.starts_with("crun-")) dirs.push_back(e.path());
  }
  std::sort(dirs.begin(), dirs.end());
  for (const fs::path& dir : dirs) found.push_back(Fetched(dir, peers));
  if (dirs.empty()) {
    found.push_back({.name = "fetched runtimes",
                     .skip = "none in " + peers + " (scripts/fetch-peers.sh fetches them)"});
  }
  return found;
}

// The shell that runs a bundle: $1 bundle, $2 the runtime's state directory
// (inside the chroot: /state), $3 container id, $4 the runtime, $5 its
// chroot or "", $6 "crun" when the runtime refuses a hybrid cgroup layout.
constexpr char kRunScript[] = R"(sh "$1"/mount.sh || exit 90
# crun refuses the hybrid layout (v1 controllers plus a cgroup2 mount at
# unified/); without the cgroup2 mount, in this namespace alone, it is the
# plain v1 layout that the other runtimes use here too.
if [ "$6" = crun ] && grep -q ' /sys/fs/cgroup/unified [^-]* - cgroup2 ' /proc/self/mountinfo; then
  umount /sys/fs/cgroup/unified || exit 92
fi
state=$2 id=$3 program=$4 root=$5
if [ -n "$root" ]; then
  # The runtime pivots into the container's root, which needs its own root
  # to be a mount point; the bundle, with the rootfs mounted below it, is
  # bound in whole.
  mount --bind "$root" "$root" && mount -t proc proc "$root/proc" &&
    mount --rbind /sys "$root/sys" && mount --rbind /dev "$root/dev" &&
    mount -t tmpfs tmpfs "$root/state" && mount --rbind "$1" "$root/bundle" || exit 92
  rt() { chroot "$root" "$program" --root /state "$@"; }
  bundle=/bundle
else
  rt() { "$program" --root "$state" "$@"; }
  bundle=$1
fi
rt run --bundle "$bundle" "$id" </dev/null; s=$?
rt delete -f "$id" >/dev/null 2>&1
[ -z "$root" ] || umount -R "$root"
umount "$1"/rootfs; u=$?
echo '--- mountinfo' >&2; cat /proc/self/mountinfo >&2
[ $u -eq 0 ] || exit 91
exit $s
)";

}  // namespace

const std::vector<Runtime>& Runtimes() {
  static const std::vector<Runtime> runtimes = Find();
  return runtimes;
}

RunResult RunBundleUnder(const Runtime& runtime, const std::string& bundle, const std::string& id,
                         const std::string& cwd) {
  RunOptions options;
  options.args = {"-c",
                  std::string(kRunScript),
                  "sh",
                  bundle,
                  MakeTempDir("ferrobake-runtime-root"),
                  id,
                  runtime.program,
                  runtime.chroot,
                  runtime.is_crun ? "crun" : ""};
  options.cwd = cwd;
  options.run_containerd = PrivateDaemon::Shared().dir();
  options.timeout = std::chrono::minutes(1);
  auto ran = RunProcess("/bin/sh", options);
  EXPECT_OK(ran);
  return ran ? *ran : RunResult{};
}

}  // namespace ferrobake::testing
