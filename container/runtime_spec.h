// The OCI runtime configuration record (version 1.0.2) and its JSON form.
//
// Spec and its sub-records declare every field of that format, in its
// declaration order, which is also the JSON key order.  A field that the JSON
// form leaves out when empty is left out when it is false, zero, the empty
// text, an empty list or map, or an absent optional; a sub-record held
// directly (User in Process, the parts of VM) is always written.  Optional
// numbers are left out only when absent, so an explicit 0 survives.
//
// MarshalSpec writes compact JSON (stored in the container record) or JSON
// indented by a fixed step (config.json): keys in field order, map keys in
// byte order, texts escaped by JsonQuote ("<" as \u003c, invalid UTF-8 as
// \ufffd, ...).  UnmarshalSpec reads it back: keys are matched to fields
// exactly first and then regardless of ASCII letter case, keys that no field
// names are ignored, and a field named by two members is refused.  For any
// Spec holding valid UTF-8, UnmarshalSpec(MarshalSpec(s)) == s.
//
// Thread safety: plain values; the functions keep no state.

#ifndef FERROBAKE_CONTAINER_RUNTIME_SPEC_H_
#define FERROBAKE_CONTAINER_RUNTIME_SPEC_H_

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/errors.h"

namespace ferrobake::oci {

// The format version this record follows: major.minor.patch and a suffix.
inline constexpr int kVersionMajor = 1;
inline constexpr int kVersionMinor = 0;
inline constexpr int kVersionPatch = 2;
inline constexpr char kVersionDev[] = "";
// "1.0.2".
std::string Version();

// Console dimensions in characters.
struct Box {
  uint64_t height = 0;  // always written
  uint64_t width = 0;   // always written
  bool operator==(const Box&) const = default;
};

struct User {
  uint32_t uid = 0;                       // always written
  uint32_t gid = 0;                       // always written
  uint32_t umask = 0;                     // omitted when 0
  std::vector<uint32_t> additional_gids;  // "additionalGids"
  std::string username;
  bool operator==(const User&) const = default;
};

struct LinuxCapabilities {
  std::vector<std::string> bounding;
  std::vector<std::string> effective;
  std::vector<std::string> inheritable;
  std::vector<std::string> permitted;
  std::vector<std::string> ambient;
  bool operator==(const LinuxCapabilities&) const = default;
};

struct POSIXRlimit {
  std::string type;  // all three always written
  uint64_t hard = 0;
  uint64_t soft = 0;
  bool operator==(const POSIXRlimit&) const = default;
};

struct Process {
  bool terminal = false;
  std::optional<Box> console_size;  // "consoleSize"
  User user;                        // always written
  std::vector<std::string> args;
  std::string command_line;  // "commandLine"
  std::vector<std::string> env;
  std::string cwd;  // always written
  std::optional<LinuxCapabilities> capabilities;
  std::vector<POSIXRlimit> rlimits;
  bool no_new_privileges = false;        // "noNewPrivileges"
  std::string apparmor_profile;          // "apparmorProfile"
  std::optional<int64_t> oom_score_adj;  // "oomScoreAdj"
  std::string selinux_label;             // "selinuxLabel"
  bool operator==(const Process&) const = default;
};

struct Root {
  std::string path;  // always written
  bool readonly = false;
  bool operator==(const Root&) const = default;
};

// A mount inside the container (not the snapshot service's Mount).
struct Mount {
  std::string destination;  // always written
  std::string type;
  std::string source;
  std::vector<std::string> options;
  bool operator==(const Mount&) const = default;
};

struct Hook {
  std::string path;  // always written
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::optional<int64_t> timeout;
  bool operator==(const Hook&) const = default;
};

struct Hooks {
  std::vector<Hook> prestart;
  std::vector<Hook> create_runtime;    // "createRuntime"
  std::vector<Hook> create_container;  // "createContainer"
  std::vector<Hook> start_container;   // "startContainer"
  std::vector<Hook> poststart;
  std::vector<Hook> poststop;
  bool operator==(const Hooks&) const = default;
};

struct LinuxIDMapping {
  uint32_t container_id = 0;  // "containerID", all always written
  uint32_t host_id = 0;       // "hostID"
  uint32_t size = 0;
  bool operator==(const LinuxIDMapping&) const = default;
};

struct LinuxDeviceCgroup {
  bool allow = false;  // always written
  std::string type;
  std::optional<int64_t> major;
  std::optional<int64_t> minor;
  std::string access;
  bool operator==(const LinuxDeviceCgroup&) const = default;
};

struct LinuxMemory {
  std::optional<int64_t> limit;
  std::optional<int64_t> reservation;
  std::optional<int64_t> swap;
  std::optional<int64_t> kernel;
  std::optional<int64_t> kernel_tcp;  // "kernelTCP"
  std::optional<uint64_t> swappiness;
  std::optional<bool> disable_oom_killer;  // "disableOOMKiller"
  std::optional<bool> use_hierarchy;       // "useHierarchy"
  bool operator==(const LinuxMemory&) const = default;
};

struct LinuxCPU {
  std::optional<uint64_t> shares;
  std::optional<int64_t> quota;
  std::optional<uint64_t> period;
  std::optional<int64_t> realtime_runtime;  // "realtimeRuntime"
  std::optional<uint64_t> realtime_period;  // "realtimePeriod"
  std::string cpus;
  std::string mems;
  bool operator==(const LinuxCPU&) const = default;
};

struct LinuxPids {
  int64_t limit = 0;  // always written
  bool operator==(const LinuxPids&) const = default;
};

struct LinuxWeightDevice {
  int64_t major = 0;  // always written
  int64_t minor = 0;  // always written
  std::optional<uint16_t> weight;
  std::optional<uint16_t> leaf_weight;  // "leafWeight"
  bool operator==(const LinuxWeightDevice&) const = default;
};

struct LinuxThrottleDevice {
  int64_t major = 0;  // all always written
  int64_t minor = 0;
  uint64_t rate = 0;
  bool operator==(const LinuxThrottleDevice&) const = default;
};

struct LinuxBlockIO {
  std::optional<uint16_t> weight;
  std::optional<uint16_t> leaf_weight;                          // "leafWeight"
  std::vector<LinuxWeightDevice> weight_device;                 // "weightDevice"
  std::vector<LinuxThrottleDevice> throttle_read_bps_device;    // "throttleReadBpsDevice"
  std::vector<LinuxThrottleDevice> throttle_write_bps_device;   // "throttleWriteBpsDevice"
  std::vector<LinuxThrottleDevice> throttle_read_iops_device;   // "throttleReadIOPSDevice"
  std::vector<LinuxThrottleDevice> throttle_write_iops_device;  // "throttleWriteIOPSDevice"
  bool operator==(const LinuxBlockIO&) const = default;
};

struct LinuxHugepageLimit {
  std::string page_size;  // "pageSize", always written
  uint64_t limit = 0;     // always written
  bool operator==(const LinuxHugepageLimit&) const = default;
};

struct LinuxInterfacePriority {
  std::string name;       // always written
  uint32_t priority = 0;  // always written
  bool operator==(const LinuxInterfacePriority&) const = default;
};

struct LinuxNetwork {
  std::optional<uint32_t> class_id;  // "classID"
  std::vector<LinuxInterfacePriority> priorities;
  bool operator==(const LinuxNetwork&) const = default;
};

struct LinuxRdma {
  std::optional<uint32_t> hca_handles;  // "hcaHandles"
  std::optional<uint32_t> hca_objects;  // "hcaObjects"
  bool operator==(const LinuxRdma&) const = default;
};

struct LinuxResources {
  std::vector<LinuxDeviceCgroup> devices;
  std::optional<LinuxMemory> memory;
  std::optional<LinuxCPU> cpu;
  std::optional<LinuxPids> pids;
  std::optional<LinuxBlockIO> block_io;             // "blockIO"
  std::vector<LinuxHugepageLimit> hugepage_limits;  // "hugepageLimits"
  std::optional<LinuxNetwork> network;
  std::map<std::string, LinuxRdma> rdma;
  bool operator==(const LinuxResources&) const = default;
};

struct LinuxNamespace {
  std::string type;  // always written
  std::string path;
  bool operator==(const LinuxNamespace&) const = default;
};

struct LinuxDevice {
  std::string path;  // path, type, major and minor always written
  std::string type;
  int64_t major = 0;
  int64_t minor = 0;
  std::optional<uint32_t> file_mode;  // "fileMode"
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  bool operator==(const LinuxDevice&) const = default;
};

struct LinuxSeccompArg {
  uint64_t index = 0;      // always written
  uint64_t value = 0;      // always written
  uint64_t value_two = 0;  // "valueTwo", omitted when 0
  std::string op;          // always written
  bool operator==(const LinuxSeccompArg&) const = default;
};

struct LinuxSyscall {
  // Always written: an absent list as null, an empty one as [].
  std::optional<std::vector<std::string>> names;
  std::string action;                 // always written
  std::optional<uint64_t> errno_ret;  // "errnoRet"
  std::vector<LinuxSeccompArg> args;
  bool operator==(const LinuxSyscall&) const = default;
};

struct LinuxSeccomp {
  std::string default_action;  // "defaultAction", always written
  std::vector<std::string> architectures;
  std::vector<std::string> flags;
  std::vector<LinuxSyscall> syscalls;
  bool operator==(const LinuxSeccomp&) const = default;
};

struct LinuxIntelRdt {
  std::string clos_id;          // "closID"
  std::string l3_cache_schema;  // "l3CacheSchema"
  std::string mem_bw_schema;    // "memBwSchema"
  bool operator==(const LinuxIntelRdt&) const = default;
};

struct LinuxPersonality {
  std::string domain;  // always written
  std::vector<std::string> flags;
  bool operator==(const LinuxPersonality&) const = default;
};

struct Linux {
  std::vector<LinuxIDMapping> uid_mappings;  // "uidMappings"
  std::vector<LinuxIDMapping> gid_mappings;  // "gidMappings"
  std::map<std::string, std::string> sysctl;
  std::optional<LinuxResources> resources;
  std::string cgroups_path;  // "cgroupsPath"
  std::vector<LinuxNamespace> namespaces;
  std::vector<LinuxDevice> devices;
  std::optional<LinuxSeccomp> seccomp;
  std::string rootfs_propagation;           // "rootfsPropagation"
  std::vector<std::string> masked_paths;    // "maskedPaths"
  std::vector<std::string> readonly_paths;  // "readonlyPaths"
  std::string mount_label;                  // "mountLabel"
  std::optional<LinuxIntelRdt> intel_rdt;   // "intelRdt"
  std::optional<LinuxPersonality> personality;
  bool operator==(const Linux&) const = default;
};

struct SolarisCappedCPU {
  std::string ncpus;
  bool operator==(const SolarisCappedCPU&) const = default;
};

struct SolarisCappedMemory {
  std::string physical;
  std::string swap;
  bool operator==(const SolarisCappedMemory&) const = default;
};

struct SolarisAnet {
  std::string linkname;
  std::string lowerlink;          // "lowerLink"
  std::string allowedaddr;        // "allowedAddress"
  std::string configallowedaddr;  // "configureAllowedAddress"
  std::string defrouter;
  std::string linkprotection;  // "linkProtection"
  std::string macaddress;      // "macAddress"
  bool operator==(const SolarisAnet&) const = default;
};

struct Solaris {
  std::string milestone;
  std::string limit_priv;      // "limitpriv"
  std::string max_shm_memory;  // "maxShmMemory"
  std::vector<SolarisAnet> anet;
  std::optional<SolarisCappedCPU> capped_cpu;        // "cappedCPU"
  std::optional<SolarisCappedMemory> capped_memory;  // "cappedMemory"
  bool operator==(const Solaris&) const = default;
};

struct WindowsDevice {
  std::string id;       // always written
  std::string id_type;  // "idType", always written
  bool operator==(const WindowsDevice&) const = default;
};

struct WindowsMemoryResources {
  std::optional<uint64_t> limit;
  bool operator==(const WindowsMemoryResources&) const = default;
};

struct WindowsCPUResources {
  std::optional<uint64_t> count;
  std::optional<uint16_t> shares;
  std::optional<uint16_t> maximum;
  bool operator==(const WindowsCPUResources&) const = default;
};

struct WindowsStorageResources {
  std::optional<uint64_t> iops;
  std::optional<uint64_t> bps;
  std::optional<uint64_t> sandbox_size;  // "sandboxSize"
  bool operator==(const WindowsStorageResources&) const = default;
};

struct WindowsResources {
  std::optional<WindowsMemoryResources> memory;
  std::optional<WindowsCPUResources> cpu;
  std::optional<WindowsStorageResources> storage;
  bool operator==(const WindowsResources&) const = default;
};

struct WindowsNetwork {
  std::vector<std::string> endpoint_list;     // "endpointList"
  bool allow_unqualified_dns_query = false;   // "allowUnqualifiedDNSQuery"
  std::vector<std::string> dns_search_list;   // "DNSSearchList"
  std::string network_shared_container_name;  // "networkSharedContainerName"
  std::string network_namespace;              // "networkNamespace"
  bool operator==(const WindowsNetwork&) const = default;
};

struct WindowsHyperV {
  std::string utility_vm_path;  // "utilityVMPath"
  bool operator==(const WindowsHyperV&) const = default;
};

struct Windows {
  // Always written: an absent list as null, an empty one as [].
  std::optional<std::vector<std::string>> layer_folders;  // "layerFolders"
  std::vector<WindowsDevice> devices;
  std::optional<WindowsResources> resources;
  // Free-form JSON; null means absent.
  nlohmann::json credential_spec;  // "credentialSpec"
  bool servicing = false;
  bool ignore_flushes_during_boot = false;  // "ignoreFlushesDuringBoot"
  std::optional<WindowsHyperV> hyperv;
  std::optional<WindowsNetwork> network;
  bool operator==(const Windows&) const = default;
};

struct VMHypervisor {
  std::string path;  // always written
  std::vector<std::string> parameters;
  bool operator==(const VMHypervisor&) const = default;
};

struct VMKernel {
  std::string path;  // always written
  std::vector<std::string> parameters;
  std::string initrd;
  bool operator==(const VMKernel&) const = default;
};

struct VMImage {
  std::string path;    // always written
  std::string format;  // always written
  bool operator==(const VMImage&) const = default;
};

struct VM {
  VMHypervisor hypervisor;  // held directly, so always written
  VMKernel kernel;
  VMImage image;  // held directly, so always written
  bool operator==(const VM&) const = default;
};

struct Spec {
  std::string version;  // "ociVersion", always written
  std::optional<Process> process;
  std::optional<Root> root;
  std::string hostname;
  std::vector<Mount> mounts;
  std::optional<Hooks> hooks;
  std::map<std::string, std::string> annotations;
  std::optional<Linux> linux;
  std::optional<Solaris> solaris;
  std::optional<Windows> windows;
  std::optional<VM> vm;
  bool operator==(const Spec&) const = default;
};

// The JSON text of spec: compact when indent is 0, else indented by indent
// blanks per level, with no newline after the closing brace.  Fails only for a
// value JSON cannot hold (a non-finite number in credentialSpec).
Result<std::string> MarshalSpec(const Spec& spec, int indent = 0);

// The Spec described by text, read by the bounded JSON reader
// (daemon/json_reader.h), which skips keys no record declares while parsing.
// Fails with the reader's error for text that is not JSON ("json: ..."), with
// "json: exceeded max depth" past its depth limit, and with "cannot
// unmarshal ..." when a known key holds a value of the wrong type or out of
// its field's range, or a field named twice.  Empty text fails as "unexpected
// end of JSON input".
Result<Spec> UnmarshalSpec(std::string_view text);

}  // namespace ferrobake::oci

namespace ferrobake {
class JsonShape;
namespace oci {

// What UnmarshalSpec keeps of a text: for tests that check the reader
// against a full parse.
const JsonShape& SpecShape();

}  // namespace oci
}  // namespace ferrobake

#endif  // FERROBAKE_CONTAINER_RUNTIME_SPEC_H_
