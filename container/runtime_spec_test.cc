/*
 * Checks the runtime configuration record against its JSON form in both directions. One spec with
 * nearly every field set is compared with a written-out text and then sent through MarshalSpec and
 * UnmarshalSpec, so spelling, key order and loss of values are tested separately. Tables of small
 * cases then cover what is left out, how numbers and texts are written, which keys match, and the
 * exact error texts. The last tests hold the reader to its limits on nesting depth and on memory
 * used for members it does not keep.
 */
#include "container/runtime_spec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "testing/address_space_limit.h"

namespace ferrobake::oci {
namespace {

// Encodes with the default indent of 0. The message after EXPECT_TRUE is evaluated only on
// failure, so error() is not touched when there is a value. On failure the result is the empty
// text, which lets the caller's own comparison fail instead of reading a missing value.
std::string Compact(const Spec& s) {
  auto text = MarshalSpec(s);
  EXPECT_TRUE(text.has_value()) << text.error().text();
  return text.value_or("");
}

// A spec in which every record type appears with values that differ from
// their zero value, including optional numbers set to 0 (which must survive)
// and texts that need escaping.
Spec FullSpec() {
  // The braced lists below fill records by position, so they depend on the declaration order in
  // the header. Two neighbouring fields of the same type that trade places there would still
  // compile here, and only the written-out text in the next test would show it.
  Spec s;
  s.version = "1.0.2-dev";
  Process& p = s.process.emplace();
  p.terminal = true;
  // Height comes first: 24 rows and 80 columns.
  p.console_size = Box{24, 80};
  // 022 is octal, so the JSON shows "umask":18.
  p.user = User{1000, 1001, 022, {5, 6}, "alice"};
  p.args = {"/bin/sh", "-c", "echo \"<hi>\" && exit 0"};
  p.command_line = "cmd /c";
  p.env = {"A=<1>", "B=\xe2\x80\xa8", "C=t\tab"};
  p.cwd = "/work";
  p.capabilities = LinuxCapabilities{{"CAP_A"}, {"CAP_B"}, {"CAP_C"}, {"CAP_D"}, {"CAP_E"}};
  // The second limit has both numbers at 0 to show that "hard" and "soft" are written even then.
  p.rlimits = {{"RLIMIT_NOFILE", 2048, 1024}, {"RLIMIT_CORE", 0, 0}};
  p.no_new_privileges = true;
  p.apparmor_profile = "profile";
  // Assigning 0 makes the optional present, so "oomScoreAdj":0 is written; an untouched field
  // would write no key.
  p.oom_score_adj = 0;
  p.selinux_label = "label";
  s.root = Root{"rootfs", true};
  s.hostname = "box";
  // The second mount leaves all but the destination empty and must shrink to
  // {"destination":"/empty"}.
  s.mounts = {{"/proc", "proc", "proc", {"nosuid"}}, {"/empty", "", "", {}}};
  Hooks& h = s.hooks.emplace();
  // Timeout 0 is present and is written, whereas the nullopt in create_container below drops the
  // key. The -1 in start_container shows that the field is signed.
  h.prestart = {{"/bin/pre", {"a"}, {"E=1"}, 0}};
  h.create_runtime = {{"/bin/cr", {}, {}, 5}};
  h.create_container = {{"/bin/cc", {}, {}, std::nullopt}};
  h.start_container = {{"/bin/sc", {}, {}, -1}};
  h.poststart = {{"/bin/ps", {}, {}, 1}};
  h.poststop = {{"/bin/pst", {}, {}, 2}};
  // Given out of order on purpose: the map sorts by byte value, so the text has "B", "a", "b". The
  // empty value of "a" is still written, because leaving out empty texts applies to fields and not
  // to map entries.
  s.annotations = {{"b", "2"}, {"B", "1"}, {"a", ""}};
  Linux& l = s.linux.emplace();
  l.uid_mappings = {{0, 100000, 65536}};
  l.gid_mappings = {{0, 0, 0}};
  l.sysctl = {{"net.ipv4.ip_forward", "1"}};
  LinuxResources& r = l.resources.emplace();
  // The first rule has absent device numbers and writes neither; the second has minor 0 and must
  // write it.
  r.devices = {{false, "", std::nullopt, std::nullopt, "rwm"}, {true, "c", 1, 0, "r"}};
  // The seventh value is an optional bool holding false. It is written as
  // "disableOOMKiller":false, unlike a plain bool field such as Root::readonly, which disappears
  // when false.
  r.memory = LinuxMemory{1, 0, -1, 4, 5, 0, false, true};
  r.cpu = LinuxCPU{1024, -1, 100000, 0, 0, "0-1", "0"};
  r.pids = LinuxPids{0};
  // The last rate is the largest uint64, 18446744073709551615. It would lose digits if it passed
  // through a signed number or a double on the way out or back.
  r.block_io = LinuxBlockIO{500,
                            0,
                            {{8, 0, 100, 0}},
                            {{8, 0, 1}},
                            {{8, 1, 2}},
                            {{8, 2, 3}},
                            {{8, 3, std::numeric_limits<uint64_t>::max()}}};
  r.hugepage_limits = {{"2MB", 0}};
  r.network = LinuxNetwork{0, {{"eth0", 7}}};
  // The second entry has no handles or objects but keeps its key and is written as "mlx4_0":{}. It
  // also sorts ahead of "mlx5_1".
  r.rdma = {{"mlx5_1", {3, 4}}, {"mlx4_0", {}}};
  l.cgroups_path = "/default/web";
  l.namespaces = {{"pid", ""}, {"network", "/var/run/netns/x"}};
  // 0666 is octal and appears as "fileMode":438. The second device leaves its mode, uid and gid
  // absent, while its major and minor of 0 are still written.
  l.devices = {{"/dev/fuse", "c", 10, 229, 0666, 0, 5}, {"/dev/x", "b", 0, 0, {}, {}, {}}};
  // The three syscall entries carry the three states of names: a filled list, an empty one written
  // as [], and an absent one written as null.
  l.seccomp = LinuxSeccomp{"SCMP_ACT_ERRNO",
                           {"SCMP_ARCH_X86_64"},
                           {"SECCOMP_FILTER_FLAG_LOG"},
                           {{std::vector<std::string>{"read", "write"},
                             "SCMP_ACT_ALLOW",
                             0,
                             {{0, 1, 0, "SCMP_CMP_EQ"}, {1, 2, 3, "SCMP_CMP_MASKED_EQ"}}},
                            {std::vector<std::string>{}, "SCMP_ACT_KILL", std::nullopt, {}},
                            {std::nullopt, "SCMP_ACT_TRAP", std::nullopt, {}}}};
  l.rootfs_propagation = "rprivate";
  l.masked_paths = {"/proc/kcore"};
  l.readonly_paths = {"/proc/sys"};
  l.mount_label = "mlabel";
  l.intel_rdt = LinuxIntelRdt{"clos", "L3:0=ff", "MB:0=50"};
  l.personality = LinuxPersonality{"LINUX32", {"f"}};
  // In the doubled braces the outer pair makes the optional present and the inner pair fills the
  // record inside it. The Windows resources below use the same form.
  s.solaris = Solaris{"m",     "lp",          "1G", {{"l", "ll", "aa", "ca", "d", "lp", "mac"}},
                      {{"2"}}, {{"1G", "2G"}}};
  Windows& w = s.windows.emplace();
  w.layer_folders = std::vector<std::string>{};
  w.devices = {{"id", "class"}};
  w.resources = WindowsResources{{{1}}, {{2, 0, 3}}, {{4, 5, 0}}};
  // "z" is given before "a", but nlohmann::json keeps object members sorted, so the output starts
  // with "a". The numbers cover integers, a plain fraction and both signs of exponent.
  w.credential_spec =
      nlohmann::json::parse(R"({"z":[1,-2,0.5,1e-7,2.5e+30,true,null],"a":{"b":"<"}})");
  w.servicing = true;
  w.ignore_flushes_during_boot = true;
  w.hyperv = WindowsHyperV{"C:\\vm"};
  w.network = WindowsNetwork{{"e"}, true, {"dns"}, "shared", "ns"};
  s.vm = VM{{"/hv", {"-x"}}, {"/k", {"quiet"}, "/initrd"}, {"/img", "raw"}};
  return s;
}

// Every key under its name and in declaration order, checked against the
// written-out form (the round trip alone cannot catch a misspelt key).
TEST(RuntimeSpecTest, WritesEveryKeyUnderItsName) {
  // Adjacent literals join into one text without line breaks, so a cut may fall in the middle of a
  // record. A new field needs its key here at its declared position as well as a value in
  // FullSpec.
  const char* want =
      R"({"ociVersion":"1.0.2-dev","process":{"terminal":true,"consoleSize":{"height":24,)"
      R"("width":80},"user":{"uid":1000,"gid":1001,"umask":18,"additionalGids":[5,6],)"
      R"("username":"alice"},"args":["/bin/sh","-c",)"
      R"("echo \"\u003chi\u003e\" \u0026\u0026 exit 0"],"commandLine":"cmd /c",)"
      R"("env":["A=\u003c1\u003e","B=\u2028","C=t\tab"],"cwd":"/work",)"
      R"("capabilities":{"bounding":["CAP_A"],"effective":["CAP_B"],"inheritable":["CAP_C"],)"
      R"("permitted":["CAP_D"],"ambient":["CAP_E"]},"rlimits":[{"type":"RLIMIT_NOFILE",)"
      R"("hard":2048,"soft":1024},{"type":"RLIMIT_CORE","hard":0,"soft":0}],)"
      R"("noNewPrivileges":true,"apparmorProfile":"profile","oomScoreAdj":0,)"
      R"("selinuxLabel":"label"},"root":{"path":"rootfs","readonly":true},"hostname":"box",)"
      R"("mounts":[{"destination":"/proc","type":"proc","source":"proc","options":["nosuid"]},)"
      R"({"destination":"/empty"}],"hooks":{"prestart":[{"path":"/bin/pre","args":["a"],)"
      R"("env":["E=1"],"timeout":0}],"createRuntime":[{"path":"/bin/cr","timeout":5}],)"
      R"("createContainer":[{"path":"/bin/cc"}],"startContainer":[{"path":"/bin/sc",)"
      R"("timeout":-1}],"poststart":[{"path":"/bin/ps","timeout":1}],)"
      R"("poststop":[{"path":"/bin/pst","timeout":2}]},"annotations":{"B":"1","a":"","b":"2"},)"
      R"("linux":{"uidMappings":[{"containerID":0,"hostID":100000,"size":65536}],)"
      R"("gidMappings":[{"containerID":0,"hostID":0,"size":0}],)"
      R"("sysctl":{"net.ipv4.ip_forward":"1"},"resources":{"devices":[{"allow":false,)"
      R"("access":"rwm"},{"allow":true,"type":"c","major":1,"minor":0,"access":"r"}],)"
      R"("memory":{"limit":1,"reservation":0,"swap":-1,"kernel":4,"kernelTCP":5,"swappiness":0,)"
      R"("disableOOMKiller":false,"useHierarchy":true},"cpu":{"shares":1024,"quota":-1,)"
      R"("period":100000,"realtimeRuntime":0,"realtimePeriod":0,"cpus":"0-1","mems":"0"},)"
      R"("pids":{"limit":0},"blockIO":{"weight":500,"leafWeight":0,"weightDevice":[{"major":8,)"
      R"("minor":0,"weight":100,"leafWeight":0}],"throttleReadBpsDevice":[{"major":8,"minor":0,)"
      R"("rate":1}],"throttleWriteBpsDevice":[{"major":8,"minor":1,"rate":2}],)"
      R"("throttleReadIOPSDevice":[{"major":8,"minor":2,"rate":3}],)"
      R"("throttleWriteIOPSDevice":[{"major":8,"minor":3,"rate":18446744073709551615}]},)"
      R"("hugepageLimits":[{"pageSize":"2MB","limit":0}],"network":{"classID":0,)"
      R"("priorities":[{"name":"eth0","priority":7}]},"rdma":{"mlx4_0":{},)"
      R"("mlx5_1":{"hcaHandles":3,"hcaObjects":4}}},"cgroupsPath":"/default/web",)"
      R"("namespaces":[{"type":"pid"},{"type":"network","path":"/var/run/netns/x"}],)"
      R"("devices":[{"path":"/dev/fuse","type":"c","major":10,"minor":229,"fileMode":438,"uid":0,)"
      R"("gid":5},{"path":"/dev/x","type":"b","major":0,"minor":0}],)"
      R"("seccomp":{"defaultAction":"SCMP_ACT_ERRNO","architectures":["SCMP_ARCH_X86_64"],)"
      R"("flags":["SECCOMP_FILTER_FLAG_LOG"],"syscalls":[{"names":["read","write"],)"
      R"("action":"SCMP_ACT_ALLOW","errnoRet":0,"args":[{"index":0,"value":1,"op":"SCMP_CMP_EQ"},)"
      R"({"index":1,"value":2,"valueTwo":3,"op":"SCMP_CMP_MASKED_EQ"}]},{"names":[],)"
      R"("action":"SCMP_ACT_KILL"},{"names":null,"action":"SCMP_ACT_TRAP"}]},)"
      R"("rootfsPropagation":"rprivate","maskedPaths":["/proc/kcore"],)"
      R"("readonlyPaths":["/proc/sys"],"mountLabel":"mlabel","intelRdt":{"closID":"clos",)"
      R"("l3CacheSchema":"L3:0=ff","memBwSchema":"MB:0=50"},"personality":{"domain":"LINUX32",)"
      R"("flags":["f"]}},"solaris":{"milestone":"m","limitpriv":"lp","maxShmMemory":"1G",)"
      R"("anet":[{"linkname":"l","lowerLink":"ll","allowedAddress":"aa",)"
      R"("configureAllowedAddress":"ca","defrouter":"d","linkProtection":"lp",)"
      R"("macAddress":"mac"}],"cappedCPU":{"ncpus":"2"},"cappedMemory":{"physical":"1G",)"
      R"("swap":"2G"}},"windows":{"layerFolders":[],"devices":[{"id":"id","idType":"class"}],)"
      R"("resources":{"memory":{"limit":1},"cpu":{"count":2,"shares":0,"maximum":3},)"
      R"("storage":{"iops":4,"bps":5,"sandboxSize":0}},"credentialSpec":{"a":{"b":"\u003c"},)"
      R"("z":[1,-2,0.5,1e-7,2.5e+30,true,null]},"servicing":true,"ignoreFlushesDuringBoot":true,)"
      R"("hyperv":{"utilityVMPath":"C:\\vm"},"network":{"endpointList":["e"],)"
      R"("allowUnqualifiedDNSQuery":true,"DNSSearchList":["dns"],)"
      R"("networkSharedContainerName":"shared","networkNamespace":"ns"}},)"
      R"("vm":{"hypervisor":{"path":"/hv","parameters":["-x"]},"kernel":{"path":"/k",)"
      R"("parameters":["quiet"],"initrd":"/initrd"},"image":{"path":"/img","format":"raw"}}})";
  EXPECT_EQ(Compact(FullSpec()), want);
}

TEST(RuntimeSpecTest, RoundTripsEveryField) {
  const Spec s = FullSpec();
  // 0 gives the compact form and 2 the indented one; both must decode to the same Spec.
  for (int indent : {0, 2}) {
    auto text = MarshalSpec(s, indent);
    ASSERT_TRUE(text) << text.error().text();
    auto back = UnmarshalSpec(*text);
    ASSERT_TRUE(back) << back.error().text();
    // Compared inside EXPECT_TRUE so that a mismatch prints the JSON of both sides, which can be
    // read and compared, instead of a dump of the structs.
    EXPECT_TRUE(*back == s) << "indent " << indent << "\n"
                            << *text << "\n"
                            << MarshalSpec(*back, indent).value_or("");
    // And the text is stable through a second pass.
    EXPECT_EQ(MarshalSpec(*back, indent).value_or(""), *text);
  }
}

TEST(RuntimeSpecTest, RoundTripDistinguishesAbsentFromEmptyWhereWritten) {
  // Lists that are always written keep null and [] apart.
  Spec s;
  s.windows.emplace();  // layer folders absent
  // The trailing members not given here take their defaults, so the syscall has no "errnoRet" or
  // "args" and the seccomp record has no "architectures" or "flags".
  s.linux.emplace().seccomp = LinuxSeccomp{"A", {}, {}, {{std::vector<std::string>{}, "B"}}};
  auto text = MarshalSpec(s);
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      R"({"ociVersion":"","linux":{"seccomp":{"defaultAction":"A","syscalls":[{"names":[],"action":"B"}]}},"windows":{"layerFolders":null}})");
  auto back = UnmarshalSpec(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(*back == s);
  // An absent optional and one holding an empty list already compare unequal above; these two
  // checks name which side each list must fall on.
  EXPECT_FALSE(back->windows->layer_folders.has_value());
  EXPECT_TRUE(back->linux->seccomp->syscalls[0].names.has_value());
}

// One row for both directions: spec must encode to want, and want must decode to spec again unless
// reads_back_same is false. That member comes last with a default, so rows may leave it out.
struct EncodeCase {
  const char* name;
  Spec spec;
  const char* want;
  // Invalid UTF-8 is written as U+FFFD, which reads back as that character.
  bool reads_back_same = true;
};

TEST(RuntimeSpecTest, OmissionAndValueForms) {
  // Builds a Spec inside a table row: it starts from the default, lets the given function edit it
  // and returns the result, so no row can affect another.
  const auto with = [](auto edit) {
    Spec s;
    edit(s);
    return s;
  };
  const EncodeCase cases[] = {
      {"empty spec keeps only the version", Spec{}, R"({"ociVersion":""})"},
      {"zero user ids and cwd are always written", with([](Spec& s) { s.process.emplace(); }),
       R"({"ociVersion":"","process":{"user":{"uid":0,"gid":0},"cwd":""}})"},
      {"an optional number set to 0 is written",
       with([](Spec& s) { s.process.emplace().oom_score_adj = 0; }),
       R"({"ociVersion":"","process":{"user":{"uid":0,"gid":0},"cwd":"","oomScoreAdj":0}})"},
      {"a present record with every member left out is {}",
       with([](Spec& s) { s.process.emplace().capabilities.emplace(); }),
       R"({"ociVersion":"","process":{"user":{"uid":0,"gid":0},"cwd":"","capabilities":{}}})"},
      {"false and empty texts are left out", with([](Spec& s) {
         // The root is present although both members hold their defaults, so "root" itself is
         // written with its mandatory path and without "readonly".
         s.root = Root{"", false};
         s.mounts = {{"/m", "", "", {}}};
       }),
       R"({"ociVersion":"","root":{"path":""},"mounts":[{"destination":"/m"}]})"},
      {"deny-all device rule has no type or numbers", with([](Spec& s) {
         s.linux.emplace().resources.emplace().devices = {{false, "", {}, {}, "rwm"}};
       }),
       R"({"ociVersion":"","linux":{"resources":{"devices":[{"allow":false,"access":"rwm"}]}}})"},
      {"device numbers set to 0 are written", with([](Spec& s) {
         // The counterpart of the row above: plain 0 makes major and minor present, where {} left
         // them absent.
         s.linux.emplace().resources.emplace().devices = {{true, "c", 0, 0, ""}};
       }),
       R"({"ociVersion":"","linux":{"resources":{"devices":[{"allow":true,"type":"c","major":0,"minor":0}]}}})"},
      {"records held directly are never left out", with([](Spec& s) { s.vm.emplace(); }),
       R"({"ociVersion":"","vm":{"hypervisor":{"path":""},"kernel":{"path":""},"image":{"path":"","format":""}}})"},
      {"map keys in byte order", with([](Spec& s) {
         // Byte order is B (0x42), _ (0x5f), a (0x61), b (0x62), so the underscore falls between
         // the upper-case and lower-case letters.
         s.annotations = {{"b", "1"}, {"B", "2"}, {"a", "3"}, {"_", "4"}};
       }),
       R"({"ociVersion":"","annotations":{"B":"2","_":"4","a":"3","b":"1"}})"},
      {"escaping of texts", with([](Spec& s) {
         s.hostname = "<a>&\"\\\n\r\t\x01\x7f\xe2\x80\xa8\xe2\x80\xa9\xff\xc3\xa9";
       }),
       R"({"ociVersion":"","hostname":"\u003ca\u003e\u0026\"\\\n\r\t\u0001)"
       "\x7f"
       R"(\u2028\u2029\ufffdé"})",
       false},
      {"largest numbers in plain decimal", with([](Spec& s) {
         // The top of uint64 and the bottom of int64 must appear digit for digit, with no
         // exponent.
         s.process.emplace().rlimits = {{"R", std::numeric_limits<uint64_t>::max(), 0}};
         s.process->oom_score_adj = std::numeric_limits<int64_t>::min();
       }),
       R"({"ociVersion":"","process":{"user":{"uid":0,"gid":0},"cwd":"","rlimits":[{"type":"R","hard":18446744073709551615,"soft":0}],"oomScoreAdj":-9223372036854775808}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compact(c.spec), c.want) << c.name;
    // Decodes the expected text and not the one just produced, so the reader is checked even when
    // the writer is wrong.
    auto back = UnmarshalSpec(c.want);
    ASSERT_TRUE(back) << c.name << ": " << back.error().text();
    if (c.reads_back_same) {
      EXPECT_TRUE(*back == c.spec) << c.name << " (read back)";
    } else {
      // Only the invalid byte differs after the trip: 0xff returns as ef bf bd, the UTF-8 form of
      // U+FFFD. The other bytes are as they were.
      EXPECT_EQ(back->hostname,
                "<a>&\"\\\n\r\t\x01\x7f\xe2\x80\xa8\xe2\x80\xa9\xef\xbf\xbd\xc3\xa9");
    }
  }
}

TEST(RuntimeSpecTest, IndentedLayout) {
  Spec s;
  s.version = "1.0.2";
  s.process.emplace().capabilities.emplace();
  // Reaches the process through the arrow, since a second emplace() would replace it and lose the
  // capabilities set above.
  s.process->args = {"a", "b"};
  s.windows.emplace().layer_folders = std::vector<std::string>{};
  // Set after windows but expected before it: the output follows declaration order, not the order
  // of assignment.
  s.annotations = {{"k", "v"}};
  auto text = MarshalSpec(s, 2);
  ASSERT_TRUE(text);
  // Each level adds two blanks and a colon is followed by one. Empty records and lists stay closed
  // on one line as {} and [], and the text ends at the last brace without a newline.
  EXPECT_EQ(*text, R"({
  "ociVersion": "1.0.2",
  "process": {
    "user": {
      "uid": 0,
      "gid": 0
    },
    "args": [
      "a",
      "b"
    ],
    "cwd": "",
    "capabilities": {}
  },
  "annotations": {
    "k": "v"
  },
  "windows": {
    "layerFolders": []
  }
})");
}

TEST(RuntimeSpecTest, FreeFormValuesAndTheirLimits) {
  Spec s;
  // The 24-digit integer does not fit in 64 bits, so it is parsed as a double and written as
  // 1e+23. 0.000001 stays in plain decimal, while the next smaller power, 1e-7, takes an exponent.
  // The null under "a" is kept because only a null credential_spec as a whole means absent.
  s.windows.emplace().credential_spec =
      nlohmann::json::parse(R"({"b":[1.5,100000000000000000000000,0.000001,1e-7,-3],"a":null})");
  EXPECT_EQ(
      Compact(s),
      R"({"ociVersion":"","windows":{"layerFolders":null,"credentialSpec":{"a":null,"b":[1.5,1e+23,0.000001,1e-7,-3]}}})");

  // Built in code because JSON text has no way to spell NaN. It sits inside an array to show that
  // nested values are checked too.
  s.windows->credential_spec = nlohmann::json::array({std::nan("")});
  auto text = MarshalSpec(s);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text(), "json: unsupported value: NaN");
  // Here the bad number is the whole value, and the sign must show in the message.
  s.windows->credential_spec = -std::numeric_limits<double>::infinity();
  ASSERT_FALSE(MarshalSpec(s));
  EXPECT_EQ(MarshalSpec(s).error().text(), "json: unsupported value: -Inf");
}

// The decoded spec is judged by encoding it again, so want also lists fields the input never
// named, such as "uid":0 and "cwd":"", because those are always written.
struct DecodeCase {
  const char* name;
  const char* json;
  const char* want;  // compact form of the decoded spec
};

TEST(RuntimeSpecTest, DecodeMatchesKeysRegardlessOfCase) {
  // The Kelvin sign (U+212A) and the long s (U+017F) fold to k and s under full Unicode rules, so
  // these rows fail if matching goes beyond ASCII. The Kelvin literal is split before "ernel"
  // because e is a hex digit and would otherwise be read as part of the \xaa escape.
  const DecodeCase cases[] = {
      {"upper-case keys", R"({"OCIVERSION":"1","Process":{"CWD":"/a","User":{"UID":7}}})",
       R"({"ociVersion":"1","process":{"user":{"uid":7,"gid":0},"cwd":"/a"}})"},
      // Only ASCII letters fold: the Kelvin sign and the long s name nothing.
      {"Kelvin sign is not k",
       "{\"vm\":{\"\xe2\x84\xaa"
       "ernel\":{\"path\":\"p\"}}}",
       R"({"ociVersion":"","vm":{"hypervisor":{"path":""},"kernel":{"path":""},"image":{"path":"","format":""}}})"},
      {"long s is not s",
       "{\"mounts\":[{\"destination\":\"/d\",\"\xc5\xbf"
       "ource\":\"x\"}]}",
       R"({"ociVersion":"","mounts":[{"destination":"/d"}]})"},
      {"near misses are ignored", R"({"ociVersion_":"1","process ":{},"hostnam":"h"})",
       R"({"ociVersion":""})"},
      {"unknown keys are ignored whatever they hold",
       R"({"ociVersion":"1","bogus":{"x":[1,{"y":null}]},"process":{"cwd":"/","extra":5}})",
       R"({"ociVersion":"1","process":{"user":{"uid":0,"gid":0},"cwd":"/"}})"},
      {"null leaves scalars as they are and drops optionals",
       R"({"ociVersion":null,"process":null,"mounts":null,"annotations":null,"hostname":null})",
       R"({"ociVersion":""})"},
      {"null top level is an empty spec", "null", R"({"ociVersion":""})"},
      {"map keys keep their case", R"({"annotations":{"Key":"1","key":"2"}})",
       R"({"ociVersion":"","annotations":{"Key":"1","key":"2"}})"},
      {"escapes are decoded", R"({"hostname":"\u003c\u00e9\n"})",
       R"({"ociVersion":"","hostname":"\u003cé\n"})"},
  };
  for (const auto& c : cases) {
    auto spec = UnmarshalSpec(c.json);
    ASSERT_TRUE(spec) << c.name << ": " << spec.error().text();
    EXPECT_EQ(Compact(*spec), c.want) << c.name;
  }
}

// want is the whole message, not a part of it.
struct DecodeErrorCase {
  const char* json;
  const char* want;
};

TEST(RuntimeSpecTest, DecodeErrors) {
  // Range rows use the first value past the limit: 4294967296 for uint32, 65536 for uint16 and
  // 9223372036854775808 for int64. 18446744073709551616 no longer fits any integer type, so it is
  // reported in its double form. Paths use the declared spelling, so an input key "Root" is
  // reported as root, while the duplicate messages quote both spellings as given. Map keys clash
  // only when identical.
  const DecodeErrorCase cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n", "unexpected end of JSON input"},
      {R"([])", "json: cannot unmarshal array into spec of type object"},
      {R"({"ociVersion":1})", "json: cannot unmarshal number 1 into ociVersion of type string"},
      {R"({"process":{"terminal":"yes"}})",
       "json: cannot unmarshal string into process.terminal of type bool"},
      {R"({"process":{"user":{"uid":-1}}})",
       "json: cannot unmarshal number -1 into process.user.uid of type uint32"},
      {R"({"process":{"user":{"uid":4294967296}}})",
       "json: cannot unmarshal number 4294967296 into process.user.uid of type uint32"},
      {R"({"process":{"user":{"gid":1.5}}})",
       "json: cannot unmarshal number 1.5 into process.user.gid of type uint32"},
      {R"({"process":{"rlimits":[{"type":"a","hard":18446744073709551616}]}})",
       "json: cannot unmarshal number 1.8446744073709552e+19 into process.rlimits[0].hard of "
       "type uint64"},
      {R"({"process":{"oomScoreAdj":9223372036854775808}})",
       "json: cannot unmarshal number 9223372036854775808 into process.oomScoreAdj of type int64"},
      {R"({"linux":{"resources":{"blockIO":{"weight":65536}}}})",
       "json: cannot unmarshal number 65536 into linux.resources.blockIO.weight of type uint16"},
      {R"({"mounts":{}})", "json: cannot unmarshal object into mounts of type list"},
      {R"({"annotations":{"a":1}})",
       "json: cannot unmarshal number 1 into annotations.a of type string"},
      {R"({"Root":[]})", "json: cannot unmarshal array into root of type object"},
      {R"({"hostname":"a","HOSTNAME":"b"})",
       R"(json: hostname: the field is named twice ("hostname" and "HOSTNAME"))"},
      {R"({"process":{"user":{"uid":1000,"Uid":0}}})",
       R"(json: process.user.uid: the field is named twice ("uid" and "Uid"))"},
      {R"({"annotations":{"a":"1","a":"2"}})", R"(json: annotations.a: the key "a" appears twice)"},
  };
  for (const auto& c : cases) {
    auto spec = UnmarshalSpec(c.json);
    ASSERT_FALSE(spec) << c.json;
    EXPECT_EQ(spec.error().text(), c.want) << c.json;
  }
}

TEST(RuntimeSpecTest, MalformedJsonReportsTheReader) {
  // An object cut short, a key without a value, extra text after a complete value, and single
  // quotes. Empty input is not among them because it has its own message.
  for (const char* text : {"{", R"({"ociVersion":})", "{} x", "{'a':1}"}) {
    auto spec = UnmarshalSpec(text);
    ASSERT_FALSE(spec) << text;
    // Only the start is compared, which leaves the rest of the parser's wording free to change.
    EXPECT_TRUE(spec.error().text().starts_with("json: parse error")) << spec.error().text();
  }
}

TEST(RuntimeSpecTest, NestingIsBounded) {
  // Two levels are taken by the enclosing objects, so nested(1000) holds 998 arrays. depth must be
  // at least 2, since a negative count would turn into a huge string length.
  const auto nested = [](int depth) {
    // depth counts the spec object and the windows object too.
    return R"({"windows":{"credentialSpec":)" + std::string(depth - 2, '[') +
           std::string(depth - 2, ']') + "}}";
  };
  auto deepest = UnmarshalSpec(nested(1000));
  ASSERT_TRUE(deepest) << deepest.error().text();
  auto text = MarshalSpec(*deepest);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"ociVersion":"","windows":{"layerFolders":null,"credentialSpec":)" +
                       std::string(998, '[') + std::string(998, ']') + "}}");

  // One level more than the case above, which fixes the limit at exactly 1000.
  auto too_deep = UnmarshalSpec(nested(1001));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().text(), "json: exceeded max depth");
  // These brackets are never closed, so the text is malformed as well. The depth error must win,
  // which shows that reading stops at the limit and does not run on to the end of the input.
  EXPECT_EQ(UnmarshalSpec(std::string(200000, '[')).error().text(), "json: exceeded max depth");
}

TEST(RuntimeSpecTest, MemoryFollowsWhatIsKept) {
  // 10 MB of empty arrays and objects under keys no record declares: read
  // whole, they took about 400 MB.
  std::string filler = "[";
  while (filler.size() < (10u << 20)) filler += "[],{},[[]],";
  // Every repeated group ends in a comma, so a final element is needed before the bracket to keep
  // the list valid JSON.
  filler += "0]";
  // The parser holds a run of brackets between two texts or numbers, here
  // the whole filler; everything else it takes stays small.
  constexpr size_t kBound = size_t{48} << 20;
  // The filler appears twice, once under the spec and once under process, so skipping is tested at
  // both levels. The text alone is therefore about 20 MB. A known field follows each filler to
  // show that reading resumes at the right place.
  const std::string text =
      R"({"x":)" + filler + R"(,"process":{"y":)" + filler + R"(,"cwd":"/w"},"hostname":"h"})";
  EXPECT_TRUE(::ferrobake::testing::WithinAddressSpace(kBound, [&] {
    auto spec = UnmarshalSpec(text);
    // The tests run from the outside in, so a failed decode or a missing process gives false
    // before anything is dereferenced.
    return spec && spec->hostname == "h" && spec->process && spec->process->cwd == "/w";
  }));
  // Unknown members are bounded in depth like the rest.
  EXPECT_EQ(UnmarshalSpec(R"({"x":)" + std::string(1001, '[') + std::string(1001, ']') + "}")
                .error()
                .text(),
            "json: exceeded max depth");
}

// Version() does not fill Spec::version: a default Spec writes "ociVersion":"", so code that wants
// this text in the output has to assign it.
TEST(RuntimeSpecTest, VersionText) { EXPECT_EQ(Version(), "1.0.2"); }

}  // namespace
}  // namespace ferrobake::oci
