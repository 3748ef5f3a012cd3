/*
 * Builds the default Linux runtime configuration for a container and runs caller-supplied edits
 * over it. GenerateSpec ties the steps together: it fills a local spec with the default, passes it
 * through the options in order, and returns it only if every step succeeded. The default depends
 * on just two inputs, the namespace in the context and the container id, which meet in the cgroups
 * path.
 */
#include "container/default_spec.h"

#include "daemon/namespaces.h"
#include "import/clean_path.h"

namespace ferrobake {

namespace {

// The capabilities a container keeps by default: enough to run ordinary
// services as root inside it, without administration of the host.
std::vector<std::string> DefaultCapabilities() {
  return {
      "CAP_CHOWN",   "CAP_DAC_OVERRIDE", "CAP_FSETID",           "CAP_FOWNER",
      "CAP_MKNOD",   "CAP_NET_RAW",      "CAP_SETGID",           "CAP_SETUID",
      "CAP_SETFCAP", "CAP_SETPCAP",      "CAP_NET_BIND_SERVICE", "CAP_SYS_CHROOT",
      "CAP_KILL",    "CAP_AUDIT_WRITE",
  };
}

std::vector<oci::Mount> DefaultMounts() {
  // Order matters, since a runtime mounts the entries as listed: /dev has to come before /dev/pts,
  // /dev/shm and /dev/mqueue, or its tmpfs would cover them.
  return {
      {"/proc", "proc", "proc", {"nosuid", "noexec", "nodev"}},
      {"/dev", "tmpfs", "tmpfs", {"nosuid", "strictatime", "mode=755", "size=65536k"}},
      {"/dev/pts",
       "devpts",
       "devpts",
       {"nosuid", "noexec", "newinstance", "ptmxmode=0666", "mode=0620", "gid=5"}},
      {"/dev/shm", "tmpfs", "shm", {"nosuid", "noexec", "nodev", "mode=1777", "size=65536k"}},
      {"/dev/mqueue", "mqueue", "mqueue", {"nosuid", "noexec", "nodev"}},
      {"/sys", "sysfs", "sysfs", {"nosuid", "noexec", "nodev", "ro"}},
      {"/run", "tmpfs", "tmpfs", {"nosuid", "strictatime", "mode=755", "size=65536k"}},
  };
}

}  // namespace

// For example, "default" and "../x" join to "/default/../x", which cleans to "/x".
std::string CgroupsPath(std::string_view ns, std::string_view id) {
  return JoinPath({"/", ns, id});
}

Status PopulateDefaultUnixSpec(const Context& ctx, oci::Spec& spec, const std::string& id) {
  // Comes before any work on the spec, so a namespace error returns with the caller's object
  // unchanged.
  FB_ASSIGN_OR_RETURN(std::string ns, NamespaceRequired(ctx));

  oci::Spec s;
  s.version = oci::Version();

  oci::Process& p = s.process.emplace();
  p.cwd = "/";
  // Four separate lists, so an option editing one set leaves the others alone.
  p.capabilities = oci::LinuxCapabilities{
      .bounding = DefaultCapabilities(),
      .effective = DefaultCapabilities(),
      .inheritable = DefaultCapabilities(),
      .permitted = DefaultCapabilities(),
  };
  p.rlimits = {{"RLIMIT_NOFILE", 1024, 1024}};
  p.no_new_privileges = true;

  s.root = oci::Root{.path = "rootfs"};
  s.mounts = DefaultMounts();

  oci::Linux& l = s.linux.emplace();
  // One rule with neither type nor numbers: deny every device.
  l.resources.emplace().devices = {{.allow = false, .access = "rwm"}};
  l.cgroups_path = CgroupsPath(ns, id);
  // A namespace type that is not listed, such as user, is not created for the container; it stays
  // in the runtime's own.
  l.namespaces = {{"pid"}, {"ipc"}, {"uts"}, {"mount"}, {"network"}};
  l.masked_paths = {"/proc/acpi",        "/proc/asound",        "/proc/kcore",
                    "/proc/keys",        "/proc/latency_stats", "/proc/timer_list",
                    "/proc/timer_stats", "/proc/sched_debug",   "/sys/firmware",
                    "/proc/scsi"};
  l.readonly_paths = {"/proc/bus", "/proc/fs", "/proc/irq", "/proc/sys", "/proc/sysrq-trigger"};

  // The finished value replaces the caller's in one step, so nothing set there earlier survives.
  spec = std::move(s);
  return Ok();
}

Status ApplyOpts(const Context& ctx, const Client& client, const ContainerRecord& container,
                 oci::Spec& spec, const std::vector<SpecOpts>& opts) {
  for (const auto& opt : opts) {
    // Options edit the caller's spec in place, so edits made before a failure remain in it.
    // GenerateSpec hides this by working on a local spec.
    FB_RETURN_IF_ERROR(opt(ctx, client, container, spec));
  }
  return Ok();
}

Result<oci::Spec> GenerateSpec(const Context& ctx, const Client& client,
                               const ContainerRecord& container,
                               const std::vector<SpecOpts>& opts) {
  oci::Spec spec;
  // The tool's platform is always Linux, so the Linux default applies.
  FB_RETURN_IF_ERROR(PopulateDefaultUnixSpec(ctx, spec, container.id));
  FB_RETURN_IF_ERROR(ApplyOpts(ctx, client, container, spec, opts));
  return spec;
}

}  // namespace ferrobake
