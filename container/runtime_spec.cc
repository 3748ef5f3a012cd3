/*
 * Converts an OCI runtime spec between the records of ferrobake::oci and JSON text. The
 * VisitJsonFields overloads pair each key with a member and a rule for empty values, and the JSON
 * codec walks them from Spec down into the nested records. MarshalSpec drives that walk into a
 * JsonWriter; UnmarshalSpec fills a fresh Spec from text, with SpecDialect wording the errors. One
 * value has no fixed layout, the Windows credential spec, so it is held as nlohmann::json and goes
 * through the JsonLeaf specialization and EncodeFree. Keys, their order and their rules are part
 * of the output format, so a change in a table changes the text written.
 */
#include "container/runtime_spec.h"

#include <charconv>
#include <cmath>

#include "daemon/json_codec.h"
#include "daemon/json_reader.h"
#include "daemon/json_writer.h"

namespace ferrobake {

namespace {

// Free-form values keep their members sorted by key, as JSON objects read
// back into maps are.
Status EncodeFree(JsonWriter& w, const nlohmann::json& v) {
  // Recurses once per nesting level and sets no depth limit of its own. An error returns at once
  // and can leave arrays or objects open in w, so the writer's content is of use only after Ok.
  switch (v.type()) {
    // A discarded value, nlohmann's marker for a failed parse, is written as null too.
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
    // Unsigned integers need their own call: 18446744073709551615 does not fit int64_t and would
    // come out as -1 through the branch above.
    case nlohmann::json::value_t::number_unsigned:
      w.Uint(v.get<uint64_t>());
      return Ok();
    case nlohmann::json::value_t::number_float: {
      double d = v.get<double>();
      // JSON has no spelling for NaN or the infinities, so they fail here, before any digits are
      // produced.
      if (!std::isfinite(d)) {
        return Fail("json: unsupported value: " + std::string(std::isnan(d) ? "NaN"
                                                              : d > 0       ? "+Inf"
                                                                            : "-Inf"));
      }
      // Shortest text that reads back as the same double; exponent form only
      // for very small or very large magnitudes.
      char buf[64];
      // The sign is dropped for the range test only; d itself is printed. Zero is kept out of
      // exponent form by the first condition, since it would otherwise count as below 1e-6. So
      // 0.000001 stays fixed, 0.0000001 becomes 1e-7, and 1e21 is the first power of ten with an
      // exponent.
      double a = std::fabs(d);
      bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
      // No precision is passed, which is what makes to_chars choose the shortest text that
      // round-trips. The result code is not looked at because the range split bounds the length:
      // fixed form has at most 21 digits before the point, or a few zeros and 17 significant
      // digits after it. Fixed form for 1e308 would need 309 characters and overrun the 64. A
      // whole number has no point: 1.0 is written as 1.
      auto res = std::to_chars(buf, buf + sizeof buf, d,
                               exp ? std::chars_format::scientific : std::chars_format::fixed);
      std::string text(buf, res.ptr);
      if (exp) {
        // "1e-07" -> "1e-7": a negative exponent has no leading zero.
        size_t n = text.size();
        // to_chars pads exponents to two digits, so only e-07 to e-09 can match. For "1e-07" n is
        // 5 and the checks hit positions 1, 2 and 3; erasing position 3 leaves "1e-7". "1e-10" has
        // a 1 in that place, and in "1e-100" the fourth character from the end is '-', so both
        // stay as they are. Positive exponents start at 21 and need no trimming.
        if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
          text.erase(n - 2, 1);
        }
      }
      w.Number(text);
      return Ok();
    }
    case nlohmann::json::value_t::string:
      // get_ref borrows the stored string; get would copy it.
      w.String(v.get_ref<const std::string&>());
      return Ok();
    case nlohmann::json::value_t::array:
      w.BeginArray();
      for (const auto& e : v) FB_RETURN_IF_ERROR(EncodeFree(w, e));
      w.EndArray();
      return Ok();
    case nlohmann::json::value_t::object:
      w.BeginObject();
      // The sorted order comes from nlohmann::json itself, whose default object type is a
      // std::map. Moving to ordered_json would change the output to insertion order.
      for (const auto& [k, e] : v.items()) {
        w.Key(k);
        FB_RETURN_IF_ERROR(EncodeFree(w, e));
      }
      w.EndObject();
      return Ok();
    case nlohmann::json::value_t::binary:
      break;
  }
  // Reached only by breaking out of the binary case; the other cases all return.
  return Fail("json: unsupported value: binary");
}

}  // namespace

// Free-form values (the Windows credential spec): any value, kept whole;
// null means absent.  Objects come back sorted by key.
template <>
struct JsonLeaf<nlohmann::json> {
  // No structure is declared for the value, so anything may stand here. The function-local static
  // is built on first use, and C++ makes that initialization thread-safe.
  static const JsonShape& Shape() {
    static const JsonShape shape = JsonShape::Any();
    return shape;
  }
  // A copy of the value the reader already built, not a second decode.
  static Status Decode(const JsonValue& v, nlohmann::json& out, const std::string&,
                       const JsonDialect&) {
    // Parentheses matter here: nlohmann can take the braced form json{v} as a list and wrap the
    // value in a one-element array. With no type to match, this step reports no error and needs
    // neither the path nor the dialect.
    out = nlohmann::json(v);
    return Ok();
  }
  static Status Encode(JsonWriter& w, const nlohmann::json& v) { return EncodeFree(w, v); }
  // Only null counts as empty. An empty object, array or string is a value in its own right.
  static bool IsEmpty(const nlohmann::json& v) { return v.is_null(); }
};

}  // namespace ferrobake

namespace ferrobake::oci {

// kVersionDev is appended with no separator, so it must bring its own: 1, 0, 2 and "-dev" would
// give "1.0.2-dev", and an empty suffix gives "1.0.2".
std::string Version() {
  return std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor) + "." +
         std::to_string(kVersionPatch) + kVersionDev;
}

// The field tables.  Each record lists its fields once, in declaration order,
// which is the order of the keys written.

template <JsonRecordOf<Box> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  // kAlways writes the key even for a zero value, whereas kOmitEmpty leaves an empty one out. Pick
  // kAlways where a reader must be able to tell zero from missing.
  field("height", r.height, JsonRule::kAlways);
  field("width", r.width, JsonRule::kAlways);
}

// Ids 0 are root, a real choice, so uid and gid are written even when zero.
template <JsonRecordOf<User> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("uid", r.uid, JsonRule::kAlways);
  field("gid", r.gid, JsonRule::kAlways);
  field("umask", r.umask, JsonRule::kOmitEmpty);
  field("additionalGids", r.additional_gids, JsonRule::kOmitEmpty);
  field("username", r.username, JsonRule::kOmitEmpty);
}

// The five sets are independent: an empty one loses its key without affecting the others.
template <JsonRecordOf<LinuxCapabilities> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("bounding", r.bounding, JsonRule::kOmitEmpty);
  field("effective", r.effective, JsonRule::kOmitEmpty);
  field("inheritable", r.inheritable, JsonRule::kOmitEmpty);
  field("permitted", r.permitted, JsonRule::kOmitEmpty);
  field("ambient", r.ambient, JsonRule::kOmitEmpty);
}

// A limit of 0 is meaningful, so hard and soft are both written whatever they hold.
template <JsonRecordOf<POSIXRlimit> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("type", r.type, JsonRule::kAlways);
  field("hard", r.hard, JsonRule::kAlways);
  field("soft", r.soft, JsonRule::kAlways);
}

// Only user and cwd are sure to appear. Both args and commandLine can be present, as the table
// does not make one exclude the other.
template <JsonRecordOf<Process> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("terminal", r.terminal, JsonRule::kOmitEmpty);
  field("consoleSize", r.console_size, JsonRule::kOmitEmpty);
  field("user", r.user, JsonRule::kAlways);
  field("args", r.args, JsonRule::kOmitEmpty);
  field("commandLine", r.command_line, JsonRule::kOmitEmpty);
  field("env", r.env, JsonRule::kOmitEmpty);
  field("cwd", r.cwd, JsonRule::kAlways);
  field("capabilities", r.capabilities, JsonRule::kOmitEmpty);
  field("rlimits", r.rlimits, JsonRule::kOmitEmpty);
  field("noNewPrivileges", r.no_new_privileges, JsonRule::kOmitEmpty);
  field("apparmorProfile", r.apparmor_profile, JsonRule::kOmitEmpty);
  field("oomScoreAdj", r.oom_score_adj, JsonRule::kOmitEmpty);
  field("selinuxLabel", r.selinux_label, JsonRule::kOmitEmpty);
}

template <JsonRecordOf<Root> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("path", r.path, JsonRule::kAlways);
  field("readonly", r.readonly, JsonRule::kOmitEmpty);
}

// Only the destination is sure to appear; a mount with no type, source or options is written as
// that one key.
template <JsonRecordOf<Mount> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("destination", r.destination, JsonRule::kAlways);
  field("type", r.type, JsonRule::kOmitEmpty);
  field("source", r.source, JsonRule::kOmitEmpty);
  field("options", r.options, JsonRule::kOmitEmpty);
}

template <JsonRecordOf<Hook> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("path", r.path, JsonRule::kAlways);
  field("args", r.args, JsonRule::kOmitEmpty);
  field("env", r.env, JsonRule::kOmitEmpty);
  field("timeout", r.timeout, JsonRule::kOmitEmpty);
}

// The keys follow the life of a container, from before its start to after its stop.
template <JsonRecordOf<Hooks> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("prestart", r.prestart, JsonRule::kOmitEmpty);
  field("createRuntime", r.create_runtime, JsonRule::kOmitEmpty);
  field("createContainer", r.create_container, JsonRule::kOmitEmpty);
  field("startContainer", r.start_container, JsonRule::kOmitEmpty);
  field("poststart", r.poststart, JsonRule::kOmitEmpty);
  field("poststop", r.poststop, JsonRule::kOmitEmpty);
}

// Zero is an ordinary id here: mapping container root to host id 100000 gives containerID 0, which
// must not vanish from the output.
template <JsonRecordOf<LinuxIDMapping> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("containerID", r.container_id, JsonRule::kAlways);
  field("hostID", r.host_id, JsonRule::kAlways);
  field("size", r.size, JsonRule::kAlways);
}

// A deny rule has allow false, so that key is written in both cases; omitting false would hide
// what the rule does. The rest narrow the rule and may be absent.
template <JsonRecordOf<LinuxDeviceCgroup> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("allow", r.allow, JsonRule::kAlways);
  field("type", r.type, JsonRule::kOmitEmpty);
  field("major", r.major, JsonRule::kOmitEmpty);
  field("minor", r.minor, JsonRule::kOmitEmpty);
  field("access", r.access, JsonRule::kOmitEmpty);
}

// Keys are spelled out by hand because they cannot be derived from the member names: kernel_tcp is
// kernelTCP and disable_oom_killer is disableOOMKiller, with the acronyms in capitals.
template <JsonRecordOf<LinuxMemory> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("limit", r.limit, JsonRule::kOmitEmpty);
  field("reservation", r.reservation, JsonRule::kOmitEmpty);
  field("swap", r.swap, JsonRule::kOmitEmpty);
  field("kernel", r.kernel, JsonRule::kOmitEmpty);
  field("kernelTCP", r.kernel_tcp, JsonRule::kOmitEmpty);
  field("swappiness", r.swappiness, JsonRule::kOmitEmpty);
  field("disableOOMKiller", r.disable_oom_killer, JsonRule::kOmitEmpty);
  field("useHierarchy", r.use_hierarchy, JsonRule::kOmitEmpty);
}

template <JsonRecordOf<LinuxCPU> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("shares", r.shares, JsonRule::kOmitEmpty);
  field("quota", r.quota, JsonRule::kOmitEmpty);
  field("period", r.period, JsonRule::kOmitEmpty);
  field("realtimeRuntime", r.realtime_runtime, JsonRule::kOmitEmpty);
  field("realtimePeriod", r.realtime_period, JsonRule::kOmitEmpty);
  field("cpus", r.cpus, JsonRule::kOmitEmpty);
  field("mems", r.mems, JsonRule::kOmitEmpty);
}

// The limit is the whole content of the record, so it is written even when zero; leaving out pids
// altogether is decided in the LinuxResources table.
template <JsonRecordOf<LinuxPids> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("limit", r.limit, JsonRule::kAlways);
}

// The major and minor numbers say which device is meant, so they stay even when zero, while each
// weight can be absent.
template <JsonRecordOf<LinuxWeightDevice> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("major", r.major, JsonRule::kAlways);
  field("minor", r.minor, JsonRule::kAlways);
  field("weight", r.weight, JsonRule::kOmitEmpty);
  field("leafWeight", r.leaf_weight, JsonRule::kOmitEmpty);
}

// Unlike a weight above, the rate is written even when zero.
template <JsonRecordOf<LinuxThrottleDevice> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("major", r.major, JsonRule::kAlways);
  field("minor", r.minor, JsonRule::kAlways);
  field("rate", r.rate, JsonRule::kAlways);
}

// The Bps keys limit bytes per second and the IOPS keys operations per second; each has a read and
// a write list, so take care to keep the four pairs of key and member matched.
template <JsonRecordOf<LinuxBlockIO> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("weight", r.weight, JsonRule::kOmitEmpty);
  field("leafWeight", r.leaf_weight, JsonRule::kOmitEmpty);
  field("weightDevice", r.weight_device, JsonRule::kOmitEmpty);
  field("throttleReadBpsDevice", r.throttle_read_bps_device, JsonRule::kOmitEmpty);
  field("throttleWriteBpsDevice", r.throttle_write_bps_device, JsonRule::kOmitEmpty);
  field("throttleReadIOPSDevice", r.throttle_read_iops_device, JsonRule::kOmitEmpty);
  field("throttleWriteIOPSDevice", r.throttle_write_iops_device, JsonRule::kOmitEmpty);
}

template <JsonRecordOf<LinuxHugepageLimit> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("pageSize", r.page_size, JsonRule::kAlways);
  field("limit", r.limit, JsonRule::kAlways);
}

template <JsonRecordOf<LinuxInterfacePriority> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("name", r.name, JsonRule::kAlways);
  field("priority", r.priority, JsonRule::kAlways);
}

template <JsonRecordOf<LinuxNetwork> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("classID", r.class_id, JsonRule::kOmitEmpty);
  field("priorities", r.priorities, JsonRule::kOmitEmpty);
}

template <JsonRecordOf<LinuxRdma> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("hcaHandles", r.hca_handles, JsonRule::kOmitEmpty);
  field("hcaObjects", r.hca_objects, JsonRule::kOmitEmpty);
}

// Each group of limits is dropped on its own when empty, so a spec that limits only memory carries
// only the memory key.
template <JsonRecordOf<LinuxResources> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("devices", r.devices, JsonRule::kOmitEmpty);
  field("memory", r.memory, JsonRule::kOmitEmpty);
  field("cpu", r.cpu, JsonRule::kOmitEmpty);
  field("pids", r.pids, JsonRule::kOmitEmpty);
  field("blockIO", r.block_io, JsonRule::kOmitEmpty);
  field("hugepageLimits", r.hugepage_limits, JsonRule::kOmitEmpty);
  field("network", r.network, JsonRule::kOmitEmpty);
  field("rdma", r.rdma, JsonRule::kOmitEmpty);
}

// In the OCI runtime spec a namespace without a path is created new, and one with a path is
// joined, so an empty path must not be written as a key.
template <JsonRecordOf<LinuxNamespace> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("type", r.type, JsonRule::kAlways);
  field("path", r.path, JsonRule::kOmitEmpty);
}

// This describes an actual device node, so major and minor are written even when zero, unlike in
// LinuxDeviceCgroup, where they may be left out of a rule.
template <JsonRecordOf<LinuxDevice> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("path", r.path, JsonRule::kAlways);
  field("type", r.type, JsonRule::kAlways);
  field("major", r.major, JsonRule::kAlways);
  field("minor", r.minor, JsonRule::kAlways);
  field("fileMode", r.file_mode, JsonRule::kOmitEmpty);
  field("uid", r.uid, JsonRule::kOmitEmpty);
  field("gid", r.gid, JsonRule::kOmitEmpty);
}

// Index 0 is the first system call argument and 0 is a common value to compare with, so both are
// kept. Only valueTwo, which not every comparison needs, can be absent.
template <JsonRecordOf<LinuxSeccompArg> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("index", r.index, JsonRule::kAlways);
  field("value", r.value, JsonRule::kAlways);
  field("valueTwo", r.value_two, JsonRule::kOmitEmpty);
  field("op", r.op, JsonRule::kAlways);
}

// The names key appears even for an empty list, so each rule shows both what it matches and its
// action.
template <JsonRecordOf<LinuxSyscall> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("names", r.names, JsonRule::kAlways);
  field("action", r.action, JsonRule::kAlways);
  field("errnoRet", r.errno_ret, JsonRule::kOmitEmpty);
  field("args", r.args, JsonRule::kOmitEmpty);
}

// The default action is written even when empty, as it decides the calls that no rule names.
template <JsonRecordOf<LinuxSeccomp> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("defaultAction", r.default_action, JsonRule::kAlways);
  field("architectures", r.architectures, JsonRule::kOmitEmpty);
  field("flags", r.flags, JsonRule::kOmitEmpty);
  field("syscalls", r.syscalls, JsonRule::kOmitEmpty);
}

template <JsonRecordOf<LinuxIntelRdt> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("closID", r.clos_id, JsonRule::kOmitEmpty);
  field("l3CacheSchema", r.l3_cache_schema, JsonRule::kOmitEmpty);
  field("memBwSchema", r.mem_bw_schema, JsonRule::kOmitEmpty);
}

template <JsonRecordOf<LinuxPersonality> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("domain", r.domain, JsonRule::kAlways);
  field("flags", r.flags, JsonRule::kOmitEmpty);
}

// Every part is optional, so a Linux record with nothing set still encodes, with no members.
template <JsonRecordOf<Linux> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("uidMappings", r.uid_mappings, JsonRule::kOmitEmpty);
  field("gidMappings", r.gid_mappings, JsonRule::kOmitEmpty);
  field("sysctl", r.sysctl, JsonRule::kOmitEmpty);
  field("resources", r.resources, JsonRule::kOmitEmpty);
  field("cgroupsPath", r.cgroups_path, JsonRule::kOmitEmpty);
  field("namespaces", r.namespaces, JsonRule::kOmitEmpty);
  field("devices", r.devices, JsonRule::kOmitEmpty);
  field("seccomp", r.seccomp, JsonRule::kOmitEmpty);
  field("rootfsPropagation", r.rootfs_propagation, JsonRule::kOmitEmpty);
  field("maskedPaths", r.masked_paths, JsonRule::kOmitEmpty);
  field("readonlyPaths", r.readonly_paths, JsonRule::kOmitEmpty);
  field("mountLabel", r.mount_label, JsonRule::kOmitEmpty);
  field("intelRdt", r.intel_rdt, JsonRule::kOmitEmpty);
  field("personality", r.personality, JsonRule::kOmitEmpty);
}

template <JsonRecordOf<SolarisCappedCPU> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("ncpus", r.ncpus, JsonRule::kOmitEmpty);
}

template <JsonRecordOf<SolarisCappedMemory> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("physical", r.physical, JsonRule::kOmitEmpty);
  field("swap", r.swap, JsonRule::kOmitEmpty);
}

// Key and member differ in more than case here: allowedaddr is written as allowedAddress and
// configallowedaddr as configureAllowedAddress.
template <JsonRecordOf<SolarisAnet> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("linkname", r.linkname, JsonRule::kOmitEmpty);
  field("lowerLink", r.lowerlink, JsonRule::kOmitEmpty);
  field("allowedAddress", r.allowedaddr, JsonRule::kOmitEmpty);
  field("configureAllowedAddress", r.configallowedaddr, JsonRule::kOmitEmpty);
  field("defrouter", r.defrouter, JsonRule::kOmitEmpty);
  field("linkProtection", r.linkprotection, JsonRule::kOmitEmpty);
  field("macAddress", r.macaddress, JsonRule::kOmitEmpty);
}

// The key limitpriv is all lower case although its member is limit_priv; converting the member
// names to camel case would break it.
template <JsonRecordOf<Solaris> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("milestone", r.milestone, JsonRule::kOmitEmpty);
  field("limitpriv", r.limit_priv, JsonRule::kOmitEmpty);
  field("maxShmMemory", r.max_shm_memory, JsonRule::kOmitEmpty);
  field("anet", r.anet, JsonRule::kOmitEmpty);
  field("cappedCPU", r.capped_cpu, JsonRule::kOmitEmpty);
  field("cappedMemory", r.capped_memory, JsonRule::kOmitEmpty);
}

template <JsonRecordOf<WindowsDevice> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("id", r.id, JsonRule::kAlways);
  field("idType", r.id_type, JsonRule::kAlways);
}

template <JsonRecordOf<WindowsMemoryResources> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("limit", r.limit, JsonRule::kOmitEmpty);
}

template <JsonRecordOf<WindowsCPUResources> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("count", r.count, JsonRule::kOmitEmpty);
  field("shares", r.shares, JsonRule::kOmitEmpty);
  field("maximum", r.maximum, JsonRule::kOmitEmpty);
}

template <JsonRecordOf<WindowsStorageResources> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("iops", r.iops, JsonRule::kOmitEmpty);
  field("bps", r.bps, JsonRule::kOmitEmpty);
  field("sandboxSize", r.sandbox_size, JsonRule::kOmitEmpty);
}

template <JsonRecordOf<WindowsResources> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("memory", r.memory, JsonRule::kOmitEmpty);
  field("cpu", r.cpu, JsonRule::kOmitEmpty);
  field("storage", r.storage, JsonRule::kOmitEmpty);
}

// DNSSearchList starts with a capital, unlike its neighbours.
template <JsonRecordOf<WindowsNetwork> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("endpointList", r.endpoint_list, JsonRule::kOmitEmpty);
  field("allowUnqualifiedDNSQuery", r.allow_unqualified_dns_query, JsonRule::kOmitEmpty);
  field("DNSSearchList", r.dns_search_list, JsonRule::kOmitEmpty);
  field("networkSharedContainerName", r.network_shared_container_name, JsonRule::kOmitEmpty);
  field("networkNamespace", r.network_namespace, JsonRule::kOmitEmpty);
}

template <JsonRecordOf<WindowsHyperV> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("utilityVMPath", r.utility_vm_path, JsonRule::kOmitEmpty);
}

template <JsonRecordOf<Windows> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  // The one key that a windows object carries even when its list is empty.
  field("layerFolders", r.layer_folders, JsonRule::kAlways);
  field("devices", r.devices, JsonRule::kOmitEmpty);
  field("resources", r.resources, JsonRule::kOmitEmpty);
  // The free-form value, handled by the JsonLeaf specialization above. Null stands for absent and
  // drops the key, while {} is not null and is written.
  field("credentialSpec", r.credential_spec, JsonRule::kOmitEmpty);
  field("servicing", r.servicing, JsonRule::kOmitEmpty);
  field("ignoreFlushesDuringBoot", r.ignore_flushes_during_boot, JsonRule::kOmitEmpty);
  field("hyperv", r.hyperv, JsonRule::kOmitEmpty);
  field("network", r.network, JsonRule::kOmitEmpty);
}

template <JsonRecordOf<VMHypervisor> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("path", r.path, JsonRule::kAlways);
  field("parameters", r.parameters, JsonRule::kOmitEmpty);
}

template <JsonRecordOf<VMKernel> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("path", r.path, JsonRule::kAlways);
  field("parameters", r.parameters, JsonRule::kOmitEmpty);
  field("initrd", r.initrd, JsonRule::kOmitEmpty);
}

template <JsonRecordOf<VMImage> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("path", r.path, JsonRule::kAlways);
  field("format", r.format, JsonRule::kAlways);
}

// The kernel is the one part of a vm that is written even if unset, and its own table then writes
// at least its path. The hypervisor and image disappear when empty.
template <JsonRecordOf<VM> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("hypervisor", r.hypervisor, JsonRule::kOmitEmpty);
  field("kernel", r.kernel, JsonRule::kAlways);
  field("image", r.image, JsonRule::kOmitEmpty);
}

// The root of the walk. Only ociVersion is sure to be written, and nothing here stops several
// platform sections from being present together.
template <JsonRecordOf<Spec> R, class F>
static void VisitJsonFields(R& r, F&& field) {
  field("ociVersion", r.version, JsonRule::kAlways);
  field("process", r.process, JsonRule::kOmitEmpty);
  field("root", r.root, JsonRule::kOmitEmpty);
  field("hostname", r.hostname, JsonRule::kOmitEmpty);
  field("mounts", r.mounts, JsonRule::kOmitEmpty);
  field("hooks", r.hooks, JsonRule::kOmitEmpty);
  field("annotations", r.annotations, JsonRule::kOmitEmpty);
  // GCC and Clang on Linux predefine linux as a macro for 1 in their GNU modes, which would break
  // this member name; it needs a strict mode such as -std=c++20, or the macro undefined.
  field("linux", r.linux, JsonRule::kOmitEmpty);
  field("solaris", r.solaris, JsonRule::kOmitEmpty);
  field("windows", r.windows, JsonRule::kOmitEmpty);
  field("vm", r.vm, JsonRule::kOmitEmpty);
}

namespace {

// Failures in the wording of the runtimes that read specs: "json: cannot
// unmarshal number 1 into ociVersion of type string".  Fields are decoded in
// document order.
class SpecDialect : public JsonDialect {
 public:
  // Errors raised before a value can be matched to a field. Depth has a fixed text, a duplicate
  // key also names its place, and the rest pass on the reader's reason.
  Error Unreadable(const JsonReadError& e) const override {
    if (e.kind == JsonReadError::Kind::kTooDeep) return Error("json: exceeded max depth");
    if (e.kind == JsonReadError::Kind::kDuplicate) {
      // Drops the first character of the path, so ".process.cwd" would be shown as "process.cwd".
      // The path must not be empty, because substr(1) then throws std::out_of_range.
      return Error("json: " + e.path.substr(1) + ": " + e.reason);
    }
    return Error("json: " + e.reason);
  }

  // Here the path is used whole, and an empty one means the top-level value, shown as "spec".
  Error WrongType(const JsonValue& got, std::string_view type,
                  const std::string& path) const override {
    std::string what = JsonKind(got);
    // Appended in place: g++ 12 at -O3 misreads `" " + std::string&&` (an insert
    // at the front) as an overlapping copy and raises -Wrestrict.
    if (got.is_number()) {
      // Only numbers are quoted in the message; other values are named by kind, which keeps long
      // strings and whole objects out of it.
      what += ' ';
      what += got.dump();
    }
    return Error("json: cannot unmarshal " + what + " into " + (path.empty() ? "spec" : path) +
                 " of type " + std::string(type));
  }

 private:
  // Differs from nlohmann's type_name only for booleans, which that function calls "boolean".
  static std::string JsonKind(const JsonValue& j) {
    switch (j.type()) {
      case JsonValue::value_t::boolean:
        return "bool";
      case JsonValue::value_t::number_integer:
      case JsonValue::value_t::number_unsigned:
      case JsonValue::value_t::number_float:
        return "number";
      default:
        return j.type_name();
    }
  }
};

}  // namespace

// The text is taken from the writer only after the whole walk succeeds, so a failure, such as a
// NaN inside the credential spec, yields no partial JSON.
Result<std::string> MarshalSpec(const Spec& spec, int indent) {
  JsonWriter w(indent);
  FB_RETURN_IF_ERROR(EncodeJson(w, spec));
  return w.Take();
}

// Works from the type alone; no Spec value is needed.
const JsonShape& SpecShape() { return JsonShapeOf<Spec>(); }

// Blank input is caught before the reader runs, with a message that has no "json: " prefix. The
// four characters are exactly those JSON counts as whitespace, so an empty text fails here as
// well.
Result<Spec> UnmarshalSpec(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Fail("unexpected end of JSON input");
  }
  // Decoding fills a local Spec, so whatever was set before an error is dropped with it and the
  // caller gets either a complete result or none.
  Spec spec;
  FB_RETURN_IF_ERROR(ReadJsonRecord(text, SpecDialect(), spec));
  return spec;
}

}  // namespace ferrobake::oci
