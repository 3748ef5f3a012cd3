#include "container/runtime_spec.h"

#include <charconv>
#include <cmath>
#include <concepts>
#include <limits>
#include <type_traits>

#include "daemon/json_key.h"
#include "daemon/json_reader.h"
#include "daemon/json_writer.h"

namespace ferrobake::oci {

std::string Version() {
  return std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor) + "." +
         std::to_string(kVersionPatch) + kVersionDev;
}

namespace {

// Whether a field is written when it holds its empty value.
enum Written { kAlways, kOmitEmpty };

// ---------------------------------------------------------------------------
// Field tables.  Each record lists its fields once, in declaration order; the
// encoder, the decoder and the key matcher all walk the same list, so a field
// cannot be written under one name and read under another.

template <class S, class R>
concept RecordOf = std::same_as<std::remove_const_t<S>, R>;

template <RecordOf<Box> S, class F>
void VisitFields(S& r, F&& f) {
  f("height", r.height, kAlways);
  f("width", r.width, kAlways);
}

template <RecordOf<User> S, class F>
void VisitFields(S& r, F&& f) {
  f("uid", r.uid, kAlways);
  f("gid", r.gid, kAlways);
  f("umask", r.umask, kOmitEmpty);
  f("additionalGids", r.additional_gids, kOmitEmpty);
  f("username", r.username, kOmitEmpty);
}

template <RecordOf<LinuxCapabilities> S, class F>
void VisitFields(S& r, F&& f) {
  f("bounding", r.bounding, kOmitEmpty);
  f("effective", r.effective, kOmitEmpty);
  f("inheritable", r.inheritable, kOmitEmpty);
  f("permitted", r.permitted, kOmitEmpty);
  f("ambient", r.ambient, kOmitEmpty);
}

template <RecordOf<POSIXRlimit> S, class F>
void VisitFields(S& r, F&& f) {
  f("type", r.type, kAlways);
  f("hard", r.hard, kAlways);
  f("soft", r.soft, kAlways);
}

template <RecordOf<Process> S, class F>
void VisitFields(S& r, F&& f) {
  f("terminal", r.terminal, kOmitEmpty);
  f("consoleSize", r.console_size, kOmitEmpty);
  f("user", r.user, kAlways);
  f("args", r.args, kOmitEmpty);
  f("commandLine", r.command_line, kOmitEmpty);
  f("env", r.env, kOmitEmpty);
  f("cwd", r.cwd, kAlways);
  f("capabilities", r.capabilities, kOmitEmpty);
  f("rlimits", r.rlimits, kOmitEmpty);
  f("noNewPrivileges", r.no_new_privileges, kOmitEmpty);
  f("apparmorProfile", r.apparmor_profile, kOmitEmpty);
  f("oomScoreAdj", r.oom_score_adj, kOmitEmpty);
  f("selinuxLabel", r.selinux_label, kOmitEmpty);
}

template <RecordOf<Root> S, class F>
void VisitFields(S& r, F&& f) {
  f("path", r.path, kAlways);
  f("readonly", r.readonly, kOmitEmpty);
}

template <RecordOf<Mount> S, class F>
void VisitFields(S& r, F&& f) {
  f("destination", r.destination, kAlways);
  f("type", r.type, kOmitEmpty);
  f("source", r.source, kOmitEmpty);
  f("options", r.options, kOmitEmpty);
}

template <RecordOf<Hook> S, class F>
void VisitFields(S& r, F&& f) {
  f("path", r.path, kAlways);
  f("args", r.args, kOmitEmpty);
  f("env", r.env, kOmitEmpty);
  f("timeout", r.timeout, kOmitEmpty);
}

template <RecordOf<Hooks> S, class F>
void VisitFields(S& r, F&& f) {
  f("prestart", r.prestart, kOmitEmpty);
  f("createRuntime", r.create_runtime, kOmitEmpty);
  f("createContainer", r.create_container, kOmitEmpty);
  f("startContainer", r.start_container, kOmitEmpty);
  f("poststart", r.poststart, kOmitEmpty);
  f("poststop", r.poststop, kOmitEmpty);
}

template <RecordOf<LinuxIDMapping> S, class F>
void VisitFields(S& r, F&& f) {
  f("containerID", r.container_id, kAlways);
  f("hostID", r.host_id, kAlways);
  f("size", r.size, kAlways);
}

template <RecordOf<LinuxDeviceCgroup> S, class F>
void VisitFields(S& r, F&& f) {
  f("allow", r.allow, kAlways);
  f("type", r.type, kOmitEmpty);
  f("major", r.major, kOmitEmpty);
  f("minor", r.minor, kOmitEmpty);
  f("access", r.access, kOmitEmpty);
}

template <RecordOf<LinuxMemory> S, class F>
void VisitFields(S& r, F&& f) {
  f("limit", r.limit, kOmitEmpty);
  f("reservation", r.reservation, kOmitEmpty);
  f("swap", r.swap, kOmitEmpty);
  f("kernel", r.kernel, kOmitEmpty);
  f("kernelTCP", r.kernel_tcp, kOmitEmpty);
  f("swappiness", r.swappiness, kOmitEmpty);
  f("disableOOMKiller", r.disable_oom_killer, kOmitEmpty);
  f("useHierarchy", r.use_hierarchy, kOmitEmpty);
}

template <RecordOf<LinuxCPU> S, class F>
void VisitFields(S& r, F&& f) {
  f("shares", r.shares, kOmitEmpty);
  f("quota", r.quota, kOmitEmpty);
  f("period", r.period, kOmitEmpty);
  f("realtimeRuntime", r.realtime_runtime, kOmitEmpty);
  f("realtimePeriod", r.realtime_period, kOmitEmpty);
  f("cpus", r.cpus, kOmitEmpty);
  f("mems", r.mems, kOmitEmpty);
}

template <RecordOf<LinuxPids> S, class F>
void VisitFields(S& r, F&& f) {
  f("limit", r.limit, kAlways);
}

template <RecordOf<LinuxWeightDevice> S, class F>
void VisitFields(S& r, F&& f) {
  f("major", r.major, kAlways);
  f("minor", r.minor, kAlways);
  f("weight", r.weight, kOmitEmpty);
  f("leafWeight", r.leaf_weight, kOmitEmpty);
}

template <RecordOf<LinuxThrottleDevice> S, class F>
void VisitFields(S& r, F&& f) {
  f("major", r.major, kAlways);
  f("minor", r.minor, kAlways);
  f("rate", r.rate, kAlways);
}

template <RecordOf<LinuxBlockIO> S, class F>
void VisitFields(S& r, F&& f) {
  f("weight", r.weight, kOmitEmpty);
  f("leafWeight", r.leaf_weight, kOmitEmpty);
  f("weightDevice", r.weight_device, kOmitEmpty);
  f("throttleReadBpsDevice", r.throttle_read_bps_device, kOmitEmpty);
  f("throttleWriteBpsDevice", r.throttle_write_bps_device, kOmitEmpty);
  f("throttleReadIOPSDevice", r.throttle_read_iops_device, kOmitEmpty);
  f("throttleWriteIOPSDevice", r.throttle_write_iops_device, kOmitEmpty);
}

template <RecordOf<LinuxHugepageLimit> S, class F>
void VisitFields(S& r, F&& f) {
  f("pageSize", r.page_size, kAlways);
  f("limit", r.limit, kAlways);
}

template <RecordOf<LinuxInterfacePriority> S, class F>
void VisitFields(S& r, F&& f) {
  f("name", r.name, kAlways);
  f("priority", r.priority, kAlways);
}

template <RecordOf<LinuxNetwork> S, class F>
void VisitFields(S& r, F&& f) {
  f("classID", r.class_id, kOmitEmpty);
  f("priorities", r.priorities, kOmitEmpty);
}

template <RecordOf<LinuxRdma> S, class F>
void VisitFields(S& r, F&& f) {
  f("hcaHandles", r.hca_handles, kOmitEmpty);
  f("hcaObjects", r.hca_objects, kOmitEmpty);
}

template <RecordOf<LinuxResources> S, class F>
void VisitFields(S& r, F&& f) {
  f("devices", r.devices, kOmitEmpty);
  f("memory", r.memory, kOmitEmpty);
  f("cpu", r.cpu, kOmitEmpty);
  f("pids", r.pids, kOmitEmpty);
  f("blockIO", r.block_io, kOmitEmpty);
  f("hugepageLimits", r.hugepage_limits, kOmitEmpty);
  f("network", r.network, kOmitEmpty);
  f("rdma", r.rdma, kOmitEmpty);
}

template <RecordOf<LinuxNamespace> S, class F>
void VisitFields(S& r, F&& f) {
  f("type", r.type, kAlways);
  f("path", r.path, kOmitEmpty);
}

template <RecordOf<LinuxDevice> S, class F>
void VisitFields(S& r, F&& f) {
  f("path", r.path, kAlways);
  f("type", r.type, kAlways);
  f("major", r.major, kAlways);
  f("minor", r.minor, kAlways);
  f("fileMode", r.file_mode, kOmitEmpty);
  f("uid", r.uid, kOmitEmpty);
  f("gid", r.gid, kOmitEmpty);
}

template <RecordOf<LinuxSeccompArg> S, class F>
void VisitFields(S& r, F&& f) {
  f("index", r.index, kAlways);
  f("value", r.value, kAlways);
  f("valueTwo", r.value_two, kOmitEmpty);
  f("op", r.op, kAlways);
}

template <RecordOf<LinuxSyscall> S, class F>
void VisitFields(S& r, F&& f) {
  f("names", r.names, kAlways);
  f("action", r.action, kAlways);
  f("errnoRet", r.errno_ret, kOmitEmpty);
  f("args", r.args, kOmitEmpty);
}

template <RecordOf<LinuxSeccomp> S, class F>
void VisitFields(S& r, F&& f) {
  f("defaultAction", r.default_action, kAlways);
  f("architectures", r.architectures, kOmitEmpty);
  f("flags", r.flags, kOmitEmpty);
  f("syscalls", r.syscalls, kOmitEmpty);
}

template <RecordOf<LinuxIntelRdt> S, class F>
void VisitFields(S& r, F&& f) {
  f("closID", r.clos_id, kOmitEmpty);
  f("l3CacheSchema", r.l3_cache_schema, kOmitEmpty);
  f("memBwSchema", r.mem_bw_schema, kOmitEmpty);
}

template <RecordOf<LinuxPersonality> S, class F>
void VisitFields(S& r, F&& f) {
  f("domain", r.domain, kAlways);
  f("flags", r.flags, kOmitEmpty);
}

template <RecordOf<Linux> S, class F>
void VisitFields(S& r, F&& f) {
  f("uidMappings", r.uid_mappings, kOmitEmpty);
  f("gidMappings", r.gid_mappings, kOmitEmpty);
  f("sysctl", r.sysctl, kOmitEmpty);
  f("resources", r.resources, kOmitEmpty);
  f("cgroupsPath", r.cgroups_path, kOmitEmpty);
  f("namespaces", r.namespaces, kOmitEmpty);
  f("devices", r.devices, kOmitEmpty);
  f("seccomp", r.seccomp, kOmitEmpty);
  f("rootfsPropagation", r.rootfs_propagation, kOmitEmpty);
  f("maskedPaths", r.masked_paths, kOmitEmpty);
  f("readonlyPaths", r.readonly_paths, kOmitEmpty);
  f("mountLabel", r.mount_label, kOmitEmpty);
  f("intelRdt", r.intel_rdt, kOmitEmpty);
  f("personality", r.personality, kOmitEmpty);
}

template <RecordOf<SolarisCappedCPU> S, class F>
void VisitFields(S& r, F&& f) {
  f("ncpus", r.ncpus, kOmitEmpty);
}

template <RecordOf<SolarisCappedMemory> S, class F>
void VisitFields(S& r, F&& f) {
  f("physical", r.physical, kOmitEmpty);
  f("swap", r.swap, kOmitEmpty);
}

template <RecordOf<SolarisAnet> S, class F>
void VisitFields(S& r, F&& f) {
  f("linkname", r.linkname, kOmitEmpty);
  f("lowerLink", r.lowerlink, kOmitEmpty);
  f("allowedAddress", r.allowedaddr, kOmitEmpty);
  f("configureAllowedAddress", r.configallowedaddr, kOmitEmpty);
  f("defrouter", r.defrouter, kOmitEmpty);
  f("linkProtection", r.linkprotection, kOmitEmpty);
  f("macAddress", r.macaddress, kOmitEmpty);
}

template <RecordOf<Solaris> S, class F>
void VisitFields(S& r, F&& f) {
  f("milestone", r.milestone, kOmitEmpty);
  f("limitpriv", r.limit_priv, kOmitEmpty);
  f("maxShmMemory", r.max_shm_memory, kOmitEmpty);
  f("anet", r.anet, kOmitEmpty);
  f("cappedCPU", r.capped_cpu, kOmitEmpty);
  f("cappedMemory", r.capped_memory, kOmitEmpty);
}

template <RecordOf<WindowsDevice> S, class F>
void VisitFields(S& r, F&& f) {
  f("id", r.id, kAlways);
  f("idType", r.id_type, kAlways);
}

template <RecordOf<WindowsMemoryResources> S, class F>
void VisitFields(S& r, F&& f) {
  f("limit", r.limit, kOmitEmpty);
}

template <RecordOf<WindowsCPUResources> S, class F>
void VisitFields(S& r, F&& f) {
  f("count", r.count, kOmitEmpty);
  f("shares", r.shares, kOmitEmpty);
  f("maximum", r.maximum, kOmitEmpty);
}

template <RecordOf<WindowsStorageResources> S, class F>
void VisitFields(S& r, F&& f) {
  f("iops", r.iops, kOmitEmpty);
  f("bps", r.bps, kOmitEmpty);
  f("sandboxSize", r.sandbox_size, kOmitEmpty);
}

template <RecordOf<WindowsResources> S, class F>
void VisitFields(S& r, F&& f) {
  f("memory", r.memory, kOmitEmpty);
  f("cpu", r.cpu, kOmitEmpty);
  f("storage", r.storage, kOmitEmpty);
}

template <RecordOf<WindowsNetwork> S, class F>
void VisitFields(S& r, F&& f) {
  f("endpointList", r.endpoint_list, kOmitEmpty);
  f("allowUnqualifiedDNSQuery", r.allow_unqualified_dns_query, kOmitEmpty);
  f("DNSSearchList", r.dns_search_list, kOmitEmpty);
  f("networkSharedContainerName", r.network_shared_container_name, kOmitEmpty);
  f("networkNamespace", r.network_namespace, kOmitEmpty);
}

template <RecordOf<WindowsHyperV> S, class F>
void VisitFields(S& r, F&& f) {
  f("utilityVMPath", r.utility_vm_path, kOmitEmpty);
}

template <RecordOf<Windows> S, class F>
void VisitFields(S& r, F&& f) {
  f("layerFolders", r.layer_folders, kAlways);
  f("devices", r.devices, kOmitEmpty);
  f("resources", r.resources, kOmitEmpty);
  f("credentialSpec", r.credential_spec, kOmitEmpty);
  f("servicing", r.servicing, kOmitEmpty);
  f("ignoreFlushesDuringBoot", r.ignore_flushes_during_boot, kOmitEmpty);
  f("hyperv", r.hyperv, kOmitEmpty);
  f("network", r.network, kOmitEmpty);
}

template <RecordOf<VMHypervisor> S, class F>
void VisitFields(S& r, F&& f) {
  f("path", r.path, kAlways);
  f("parameters", r.parameters, kOmitEmpty);
}

template <RecordOf<VMKernel> S, class F>
void VisitFields(S& r, F&& f) {
  f("path", r.path, kAlways);
  f("parameters", r.parameters, kOmitEmpty);
  f("initrd", r.initrd, kOmitEmpty);
}

template <RecordOf<VMImage> S, class F>
void VisitFields(S& r, F&& f) {
  f("path", r.path, kAlways);
  f("format", r.format, kAlways);
}

template <RecordOf<VM> S, class F>
void VisitFields(S& r, F&& f) {
  f("hypervisor", r.hypervisor, kOmitEmpty);
  f("kernel", r.kernel, kAlways);
  f("image", r.image, kOmitEmpty);
}

template <RecordOf<Spec> S, class F>
void VisitFields(S& r, F&& f) {
  f("ociVersion", r.version, kAlways);
  f("process", r.process, kOmitEmpty);
  f("root", r.root, kOmitEmpty);
  f("hostname", r.hostname, kOmitEmpty);
  f("mounts", r.mounts, kOmitEmpty);
  f("hooks", r.hooks, kOmitEmpty);
  f("annotations", r.annotations, kOmitEmpty);
  f("linux", r.linux, kOmitEmpty);
  f("solaris", r.solaris, kOmitEmpty);
  f("windows", r.windows, kOmitEmpty);
  f("vm", r.vm, kOmitEmpty);
}

// A record is any type with a field table.
template <class T>
concept Record = requires(T& r) {
  VisitFields(r, [](std::string_view, auto&, Written) {});
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

// ---------------------------------------------------------------------------
// Encoding.

// True when a kOmitEmpty field holding v is left out.  A record held directly
// is never left out; an optional is left out only when absent.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::same_as<T, std::string> || IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (std::same_as<T, bool>) {
    return !v;
  } else if constexpr (Integer<T>) {
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::same_as<T, nlohmann::json>) {
    return v.is_null();
  } else {
    static_assert(Record<const T>);
    return false;
  }
}

// Free-form values keep their members sorted by key, as JSON objects read
// back into maps are.
Status EncodeFree(JsonWriter& w, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      w.Null();
      return Ok();
    case nlohmann::json::value_t::boolean:
      w.Bool(v.get<bool>());
      return Ok();
    case nlohmann::json::value_t::number_integer:
      w.Int(v.get<int64_t>());
      return Ok();
    case nlohmann::json::value_t::number_unsigned:
      w.Uint(v.get<uint64_t>());
      return Ok();
    case nlohmann::json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) {
        return Fail("json: unsupported value: " + std::string(std::isnan(d) ? "NaN"
                                                              : d > 0       ? "+Inf"
                                                                            : "-Inf"));
      }
      // Shortest text that reads back as the same double; exponent form only
      // for very small or very large magnitudes.
      char buf[64];
      double a = std::fabs(d);
      bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
      auto res = std::to_chars(buf, buf + sizeof buf, d,
                               exp ? std::chars_format::scientific : std::chars_format::fixed);
      std::string text(buf, res.ptr);
      if (exp) {
        // "1e-07" -> "1e-7": a negative exponent has no leading zero.
        size_t n = text.size();
        if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
          text.erase(n - 2, 1);
        }
      }
      w.Number(text);
      return Ok();
    }
    case nlohmann::json::value_t::string:
      w.String(v.get_ref<const std::string&>());
      return Ok();
    case nlohmann::json::value_t::array:
      w.BeginArray();
      for (const auto& e : v) FB_RETURN_IF_ERROR(EncodeFree(w, e));
      w.EndArray();
      return Ok();
    case nlohmann::json::value_t::object:
      w.BeginObject();
      for (const auto& [k, e] : v.items()) {
        w.Key(k);
        FB_RETURN_IF_ERROR(EncodeFree(w, e));
      }
      w.EndObject();
      return Ok();
    case nlohmann::json::value_t::binary:
      break;
  }
  return Fail("json: unsupported value: binary");
}

template <class T>
Status Encode(JsonWriter& w, const T& v) {
  if constexpr (std::same_as<T, std::string>) {
    w.String(v);
  } else if constexpr (std::same_as<T, bool>) {
    w.Bool(v);
  } else if constexpr (Integer<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (Integer<T>) {
    w.Uint(v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      w.Null();
    } else {
      return Encode(w, *v);
    }
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) FB_RETURN_IF_ERROR(Encode(w, e));
    w.EndArray();
  } else if constexpr (IsMap<T>::value) {
    w.BeginObject();  // std::map iterates in byte order of the keys
    for (const auto& [k, e] : v) {
      w.Key(k);
      FB_RETURN_IF_ERROR(Encode(w, e));
    }
    w.EndObject();
  } else if constexpr (std::same_as<T, nlohmann::json>) {
    return EncodeFree(w, v);
  } else {
    w.BeginObject();
    Status status = Ok();
    VisitFields(v, [&](std::string_view key, const auto& field, Written written) {
      if (!status) return;
      if (written == kOmitEmpty && IsEmpty(field)) return;
      w.Key(key);
      status = Encode(w, field);
    });
    FB_RETURN_IF_ERROR(status);
    w.EndObject();
  }
  return Ok();
}

// ---------------------------------------------------------------------------
// Decoding.

using Json = JsonValue;

// What reading keeps of a spec: the members that the record types declare,
// under the same field tables the encoder writes.
template <class T>
const JsonShape& ShapeOf() {
  if constexpr (std::same_as<T, nlohmann::json>) {
    static const JsonShape shape = JsonShape::Any();
    return shape;
  } else if constexpr (IsOptional<T>::value) {
    return ShapeOf<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    static const JsonShape shape =
        JsonShape::ArrayOf(&ShapeOf<typename T::value_type>(), sizeof(T));
    return shape;
  } else if constexpr (IsMap<T>::value) {
    static const JsonShape shape =
        JsonShape::MapOf(&ShapeOf<typename T::mapped_type>(), 64 + sizeof(typename T::mapped_type));
    return shape;
  } else if constexpr (std::same_as<T, std::string> || std::same_as<T, bool> || Integer<T>) {
    static const JsonShape shape = JsonShape::Scalar();
    return shape;
  } else {
    static const JsonShape shape = [] {
      std::vector<JsonShape::Field> fields;
      T probe{};
      VisitFields(probe, [&](std::string_view name, auto& field, Written) {
        fields.push_back({name, &ShapeOf<std::remove_cvref_t<decltype(field)>>()});
      });
      return JsonShape::Object(std::move(fields), sizeof(T));
    }();
    return shape;
  }
}

std::string JsonKind(const Json& j) {
  switch (j.type()) {
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return j.type_name();
  }
}

template <class T>
std::string TypeName() {
  if constexpr (std::same_as<T, std::string>) return "string";
  if constexpr (std::same_as<T, bool>) return "bool";
  if constexpr (std::same_as<T, uint16_t>) return "uint16";
  if constexpr (std::same_as<T, uint32_t>) return "uint32";
  if constexpr (std::same_as<T, uint64_t>) return "uint64";
  if constexpr (std::same_as<T, int64_t>) return "int64";
  if constexpr (IsVector<T>::value) return "list";
  if constexpr (IsMap<T>::value) return "map";
  return "object";
}

template <class T>
Error TypeError(const Json& j, const std::string& path) {
  std::string what = JsonKind(j);
  // Appended in place: g++ 12 at -O3 misreads `" " + std::string&&` (an insert
  // at the front) as an overlapping copy and raises -Wrestrict.
  if (j.is_number()) {
    what += ' ';
    what += j.dump();
  }
  return Error("json: cannot unmarshal " + what + " into " + (path.empty() ? "spec" : path) +
               " of type " + TypeName<T>());
}

std::string Child(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

template <class T>
Status Decode(const Json& j, T& out, const std::string& path);

template <class T>
Status DecodeRecord(const Json& j, T& out, const std::string& path) {
  if (j.is_null()) return Ok();  // null leaves a record as it is
  if (!j.is_object()) return Fail(TypeError<T>(j, path));
  for (const auto& item : j.items()) {
    // Plain references rather than a structured binding: the lambdas below
    // capture them, which not every compiler of the project accepts for
    // bindings.
    const std::string& key = item.key();
    const Json& value = item.value();
    // An exact match wins; otherwise the first field whose name matches
    // regardless of case.  Keys naming no field are ignored.
    bool found = false;
    Status status = Ok();
    auto try_field = [&](bool exact) {
      VisitFields(out, [&](std::string_view name, auto& field, Written) {
        if (found) return;
        if (exact ? name != key : !JsonKeyNames(key, name)) return;
        found = true;
        status = Decode(value, field, Child(path, name));
      });
    };
    try_field(true);
    if (!found) try_field(false);
    FB_RETURN_IF_ERROR(status);
  }
  return Ok();
}

template <class T>
Status Decode(const Json& j, T& out, const std::string& path) {
  if constexpr (std::same_as<T, nlohmann::json>) {
    // Free-form: any value; null means absent.  Objects come back sorted.
    // A copy of the value the reader already built, not a second decode.
    out = nlohmann::json(j);
    return Ok();
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return Ok();
    }
    if (!out) out.emplace();
    return Decode(j, *out, path);
  } else if constexpr (IsVector<T>::value) {
    if (j.is_null()) {
      out.clear();
      return Ok();
    }
    if (!j.is_array()) return Fail(TypeError<T>(j, path));
    // Elements already present are decoded into, as a later duplicate key
    // updates what an earlier one set.
    size_t i = 0;
    for (const auto& e : j) {
      if (i >= out.size()) out.emplace_back();
      FB_RETURN_IF_ERROR(Decode(e, out[i], path + "[" + std::to_string(i) + "]"));
      ++i;
    }
    out.resize(i);
    return Ok();
  } else if constexpr (IsMap<T>::value) {
    if (j.is_null()) {
      out.clear();
      return Ok();
    }
    if (!j.is_object()) return Fail(TypeError<T>(j, path));
    for (const auto& [k, e] : j.items()) {
      typename T::mapped_type v{};
      FB_RETURN_IF_ERROR(Decode(e, v, path + "." + k));
      out[k] = std::move(v);
    }
    return Ok();
  } else if constexpr (std::same_as<T, std::string>) {
    if (j.is_null()) return Ok();
    if (!j.is_string()) return Fail(TypeError<T>(j, path));
    out = j.get<std::string>();
    return Ok();
  } else if constexpr (std::same_as<T, bool>) {
    if (j.is_null()) return Ok();
    if (!j.is_boolean()) return Fail(TypeError<T>(j, path));
    out = j.get<bool>();
    return Ok();
  } else if constexpr (Integer<T>) {
    if (j.is_null()) return Ok();
    if (j.is_number_unsigned()) {
      uint64_t v = j.get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return Fail(TypeError<T>(j, path));
      }
      out = static_cast<T>(v);
      return Ok();
    }
    if (j.is_number_integer()) {
      int64_t v = j.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<T>::max()) {
          return Fail(TypeError<T>(j, path));
        }
      } else {
        if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
          return Fail(TypeError<T>(j, path));
        }
      }
      out = static_cast<T>(v);
      return Ok();
    }
    // Fractions, exponents and anything that is not a number.
    return Fail(TypeError<T>(j, path));
  } else {
    return DecodeRecord(j, out, path);
  }
}

}  // namespace

Result<std::string> MarshalSpec(const Spec& spec, int indent) {
  JsonWriter w(indent);
  FB_RETURN_IF_ERROR(Encode(w, spec));
  return w.Take();
}

const JsonShape& SpecShape() { return ShapeOf<Spec>(); }

Result<Spec> UnmarshalSpec(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Fail("unexpected end of JSON input");
  }
  auto doc = ReadJson(text, ShapeOf<Spec>());
  if (!doc) {
    if (doc.error().kind == JsonReadError::Kind::kTooDeep) return Fail("json: exceeded max depth");
    if (doc.error().kind == JsonReadError::Kind::kDuplicate) {
      return Fail("json: " + doc.error().path.substr(1) + ": " + doc.error().reason);
    }
    return Fail("json: " + doc.error().reason);
  }
  Spec spec;
  FB_RETURN_IF_ERROR(Decode(*doc, spec, ""));
  return spec;
}

}  // namespace ferrobake::oci
