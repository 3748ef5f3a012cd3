/*
 * Pins the default runtime spec to its exact JSON text and checks the path, namespace and option
 * rules around it. The plain tests build a spec with PopulateDefaultUnixSpec and compare its text
 * or fields, while those on the fixture run option lists through GenerateSpec or ApplyOpts with
 * one shared client. The two JSON constants spell out the same spec, one indented and one compact,
 * so a change to the default has to be made in both.
 */
#include "container/default_spec.h"

#include <gtest/gtest.h>

#include "daemon/namespaces.h"
#include "testing/private_daemon.h"
#include "testing/status_matchers.h"

namespace ferrobake {
namespace {

// The default for the container "web" in the namespace "default", as indented
// config.json text.
constexpr char kDefaultWebIndented[] = R"({
  "ociVersion": "1.0.2",
  "process": {
    "user": {
      "uid": 0,
      "gid": 0
    },
    "cwd": "/",
    "capabilities": {
      "bounding": [
        "CAP_CHOWN",
        "CAP_DAC_OVERRIDE",
        "CAP_FSETID",
        "CAP_FOWNER",
        "CAP_MKNOD",
        "CAP_NET_RAW",
        "CAP_SETGID",
        "CAP_SETUID",
        "CAP_SETFCAP",
        "CAP_SETPCAP",
        "CAP_NET_BIND_SERVICE",
        "CAP_SYS_CHROOT",
        "CAP_KILL",
        "CAP_AUDIT_WRITE"
      ],
      "effective": [
        "CAP_CHOWN",
        "CAP_DAC_OVERRIDE",
        "CAP_FSETID",
        "CAP_FOWNER",
        "CAP_MKNOD",
        "CAP_NET_RAW",
        "CAP_SETGID",
        "CAP_SETUID",
        "CAP_SETFCAP",
        "CAP_SETPCAP",
        "CAP_NET_BIND_SERVICE",
        "CAP_SYS_CHROOT",
        "CAP_KILL",
        "CAP_AUDIT_WRITE"
      ],
      "inheritable": [
        "CAP_CHOWN",
        "CAP_DAC_OVERRIDE",
        "CAP_FSETID",
        "CAP_FOWNER",
        "CAP_MKNOD",
        "CAP_NET_RAW",
        "CAP_SETGID",
        "CAP_SETUID",
        "CAP_SETFCAP",
        "CAP_SETPCAP",
        "CAP_NET_BIND_SERVICE",
        "CAP_SYS_CHROOT",
        "CAP_KILL",
        "CAP_AUDIT_WRITE"
      ],
      "permitted": [
        "CAP_CHOWN",
        "CAP_DAC_OVERRIDE",
        "CAP_FSETID",
        "CAP_FOWNER",
        "CAP_MKNOD",
        "CAP_NET_RAW",
        "CAP_SETGID",
        "CAP_SETUID",
        "CAP_SETFCAP",
        "CAP_SETPCAP",
        "CAP_NET_BIND_SERVICE",
        "CAP_SYS_CHROOT",
        "CAP_KILL",
        "CAP_AUDIT_WRITE"
      ]
    },
    "rlimits": [
      {
        "type": "RLIMIT_NOFILE",
        "hard": 1024,
        "soft": 1024
      }
    ],
    "noNewPrivileges": true
  },
  "root": {
    "path": "rootfs"
  },
  "mounts": [
    {
      "destination": "/proc",
      "type": "proc",
      "source": "proc",
      "options": [
        "nosuid",
        "noexec",
        "nodev"
      ]
    },
    {
      "destination": "/dev",
      "type": "tmpfs",
      "source": "tmpfs",
      "options": [
        "nosuid",
        "strictatime",
        "mode=755",
        "size=65536k"
      ]
    },
    {
      "destination": "/dev/pts",
      "type": "devpts",
      "source": "devpts",
      "options": [
        "nosuid",
        "noexec",
        "newinstance",
        "ptmxmode=0666",
        "mode=0620",
        "gid=5"
      ]
    },
    {
      "destination": "/dev/shm",
      "type": "tmpfs",
      "source": "shm",
      "options": [
        "nosuid",
        "noexec",
        "nodev",
        "mode=1777",
        "size=65536k"
      ]
    },
    {
      "destination": "/dev/mqueue",
      "type": "mqueue",
      "source": "mqueue",
      "options": [
        "nosuid",
        "noexec",
        "nodev"
      ]
    },
    {
      "destination": "/sys",
      "type": "sysfs",
      "source": "sysfs",
      "options": [
        "nosuid",
        "noexec",
        "nodev",
        "ro"
      ]
    },
    {
      "destination": "/run",
      "type": "tmpfs",
      "source": "tmpfs",
      "options": [
        "nosuid",
        "strictatime",
        "mode=755",
        "size=65536k"
      ]
    }
  ],
  "linux": {
    "resources": {
      "devices": [
        {
          "allow": false,
          "access": "rwm"
        }
      ]
    },
    "cgroupsPath": "/default/web",
    "namespaces": [
      {
        "type": "pid"
      },
      {
        "type": "ipc"
      },
      {
        "type": "uts"
      },
      {
        "type": "mount"
      },
      {
        "type": "network"
      }
    ],
    "maskedPaths": [
      "/proc/acpi",
      "/proc/asound",
      "/proc/kcore",
      "/proc/keys",
      "/proc/latency_stats",
      "/proc/timer_list",
      "/proc/timer_stats",
      "/proc/sched_debug",
      "/sys/firmware",
      "/proc/scsi"
    ],
    "readonlyPaths": [
      "/proc/bus",
      "/proc/fs",
      "/proc/irq",
      "/proc/sys",
      "/proc/sysrq-trigger"
    ]
  }
})";

// A macro and not a constant, because only string literals written next to each other are joined
// by the compiler; an array could not be spliced into the text below. It stands for the same
// 14-entry list in all four capability sets and holds no spaces between entries, as the compact
// form requires.
#define FB_CAPS                                                                             \
  R"(["CAP_CHOWN","CAP_DAC_OVERRIDE","CAP_FSETID","CAP_FOWNER","CAP_MKNOD","CAP_NET_RAW",)" \
  R"("CAP_SETGID","CAP_SETUID","CAP_SETFCAP","CAP_SETPCAP","CAP_NET_BIND_SERVICE",)"        \
  R"("CAP_SYS_CHROOT","CAP_KILL","CAP_AUDIT_WRITE"])"

// The same, compact, as stored in the container record.
constexpr char kDefaultWebCompact[] =
    R"({"ociVersion":"1.0.2","process":{"user":{"uid":0,"gid":0},"cwd":"/",)"
    R"("capabilities":{"bounding":)" FB_CAPS R"(,"effective":)" FB_CAPS R"(,"inheritable":)" FB_CAPS
    R"(,"permitted":)" FB_CAPS R"(},)"
    R"("rlimits":[{"type":"RLIMIT_NOFILE","hard":1024,"soft":1024}],"noNewPrivileges":true},)"
    R"("root":{"path":"rootfs"},"mounts":[)"
    R"({"destination":"/proc","type":"proc","source":"proc","options":["nosuid","noexec","nodev"]},)"
    R"({"destination":"/dev","type":"tmpfs","source":"tmpfs",)"
    R"("options":["nosuid","strictatime","mode=755","size=65536k"]},)"
    R"({"destination":"/dev/pts","type":"devpts","source":"devpts",)"
    R"("options":["nosuid","noexec","newinstance","ptmxmode=0666","mode=0620","gid=5"]},)"
    R"({"destination":"/dev/shm","type":"tmpfs","source":"shm",)"
    R"("options":["nosuid","noexec","nodev","mode=1777","size=65536k"]},)"
    R"({"destination":"/dev/mqueue","type":"mqueue","source":"mqueue",)"
    R"("options":["nosuid","noexec","nodev"]},)"
    R"({"destination":"/sys","type":"sysfs","source":"sysfs",)"
    R"("options":["nosuid","noexec","nodev","ro"]},)"
    R"({"destination":"/run","type":"tmpfs","source":"tmpfs",)"
    R"("options":["nosuid","strictatime","mode=755","size=65536k"]}],)"
    R"("linux":{"resources":{"devices":[{"allow":false,"access":"rwm"}]},)"
    R"("cgroupsPath":"/default/web",)"
    R"("namespaces":[{"type":"pid"},{"type":"ipc"},{"type":"uts"},{"type":"mount"},)"
    R"({"type":"network"}],)"
    R"("maskedPaths":["/proc/acpi","/proc/asound","/proc/kcore","/proc/keys",)"
    R"("/proc/latency_stats","/proc/timer_list","/proc/timer_stats","/proc/sched_debug",)"
    R"("/sys/firmware","/proc/scsi"],)"
    R"("readonlyPaths":["/proc/bus","/proc/fs","/proc/irq","/proc/sys","/proc/sysrq-trigger"]}})";

#undef FB_CAPS

// The namespace set here is the first level of the cgroups path, which is why both constants hold
// "/default/web" for the id "web".
Context DefaultContext() { return WithNamespace(Context::Background(), "default"); }

// Compares whole texts, so the order of keys and list entries counts, and so does what is left
// out: a default with, say, a hostname or process args would add keys that neither constant has.
TEST(DefaultSpecTest, DefaultForWebIsExact) {
  oci::Spec spec;
  ASSERT_TRUE(PopulateDefaultUnixSpec(DefaultContext(), spec, "web"));
  // The 2 is the number of spaces per level; the call without it further down gives the compact
  // form.
  auto indented = oci::MarshalSpec(spec, 2);
  ASSERT_TRUE(indented);
  EXPECT_EQ(*indented, kDefaultWebIndented);
  auto compact = oci::MarshalSpec(spec);
  ASSERT_TRUE(compact);
  EXPECT_EQ(*compact, kDefaultWebCompact);

  // What the daemon hands back reads as the same record.
  auto back = oci::UnmarshalSpec(*compact);
  ASSERT_OK(back);
  // Compares the structs and not their text, so fields left out of the JSON must also come back
  // with the values they had before marshalling.
  EXPECT_TRUE(*back == spec);
}

// Fills fields that the default leaves unset. If populating only wrote its own fields over the old
// spec, the hostname, annotations, args and terminal flag would survive as extra keys and the text
// would differ.
TEST(DefaultSpecTest, ReplacesWhateverTheSpecHeld) {
  oci::Spec spec;
  spec.hostname = "old";
  spec.annotations = {{"a", "b"}};
  // process is an optional, so it has to be created before its members can be set.
  spec.process.emplace().args = {"x"};
  spec.process->terminal = true;
  ASSERT_TRUE(PopulateDefaultUnixSpec(DefaultContext(), spec, "web"));
  // A failed marshal yields the fallback text, which cannot equal the constant, so that case fails
  // here too.
  EXPECT_EQ(oci::MarshalSpec(spec).value_or(""), kDefaultWebCompact);
}

// One namespace and id with the cgroups path they must give.
struct CgroupsCase {
  const char* ns;
  const char* id;
  const char* want;
};

// The path is joined first and cleaned afterwards. "/default/../../../x" loses "default" to the
// first "..", and the other two have nothing left to remove, which gives "/x". The floor is thus
// "/" and not the namespace level, as the id ".." giving "/" also shows. Doubled and trailing
// slashes and "." elements vanish: "/default/./web/" becomes "/default/web".
TEST(DefaultSpecTest, CgroupsPathIsCleanedAndCannotClimb) {
  const CgroupsCase cases[] = {
      {"default", "web", "/default/web"},
      {"default", "a/b", "/default/a/b"},
      {"default", "a//b", "/default/a/b"},
      {"default", "../x", "/x"},
      {"default", "../../../x", "/x"},
      {"default", "./web/", "/default/web"},
      {"default", "busybox-latest", "/default/busybox-latest"},
      {"default", "docker.io/library/busybox-latest", "/default/docker.io/library/busybox-latest"},
      {"default", "", "/default"},
      {"default", "..", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CgroupsPath(c.ns, c.id), c.want) << c.ns << " " << c.id;
    oci::Spec spec;
    // Checks that the populated spec carries the very path the function returns. Populating
    // succeeds for each of these ids, including the empty one and "..", so it does not validate
    // the id.
    ASSERT_TRUE(PopulateDefaultUnixSpec(WithNamespace(Context::Background(), c.ns), spec, c.id));
    EXPECT_EQ(spec.linux->cgroups_path, c.want) << c.id;
  }
}

TEST(DefaultSpecTest, NamespaceIsRequired) {
  oci::Spec spec;
  // A marker to detect writes. The spec is shared by both cases and not reset, so the marker has
  // to survive each failing call.
  spec.hostname = "untouched";
  struct {
    const char* name;
    Context ctx;
  } cases[] = {
      {"no namespace", Context::Background()},
      {"invalid namespace", WithNamespace(Context::Background(), "bad/ns")},
  };
  for (const auto& c : cases) {
    // The expected error comes from NamespaceRequired on the same context, so populating must pass
    // that error on with its text and kinds unchanged.
    auto want = NamespaceRequired(c.ctx);
    ASSERT_FALSE(want) << c.name;
    auto got = PopulateDefaultUnixSpec(c.ctx, spec, "web");
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), want.error().text()) << c.name;
    EXPECT_EQ(got.error().Is(ErrFailedPrecondition), want.error().Is(ErrFailedPrecondition))
        << c.name;
    EXPECT_EQ(got.error().Is(ErrInvalidArgument), want.error().Is(ErrInvalidArgument)) << c.name;
    EXPECT_EQ(spec.hostname, "untouched") << c.name;
    // The default would have created process, so an empty one shows that the namespace is checked
    // before any part is built.
    EXPECT_FALSE(spec.process.has_value()) << c.name;
  }
  // The loop compares two computed errors and would still pass if both changed together, so the
  // text and the kind are also pinned to fixed values here.
  EXPECT_EQ(PopulateDefaultUnixSpec(Context::Background(), spec, "web").error().text(),
            "namespace is required: failed precondition");
  EXPECT_TRUE(PopulateDefaultUnixSpec(Context::Background(), spec, "web")
                  .error()
                  .Is(ErrFailedPrecondition));
}

// Spec options reach the daemon through the client, so they are run with a
// real one.
class SpecOptsTest : public ::testing::Test {
 protected:
  // Connects once for the whole suite. If the client cannot be made, ASSERT_OK leaves before the
  // assignment and client_ stays null.
  static void SetUpTestSuite() {
    auto c = Client::New(ferrobake::testing::PrivateDaemon::Shared().socket());
    ASSERT_OK(c);
    // release() passes ownership to the raw pointer; TearDownTestSuite deletes it, before static
    // destructors run.
    client_ = std::move(*c).release();
  }
  static void TearDownTestSuite() {
    delete client_;
    // With a repeated run the suite is set up again. If connecting failed then, a stale pointer
    // would be deleted a second time at teardown.
    client_ = nullptr;
  }
  // Static because googletest creates a new fixture object for each test, while the client has to
  // last for all of them.
  static Client* client_;
};
Client* SpecOptsTest::client_ = nullptr;

// Shows the order in two ways: by the names recorded in calls, and by the second option finding
// the args that the first one set. The lambdas capture locals by reference, which holds because
// GenerateSpec runs them before it returns.
TEST_F(SpecOptsTest, OptionsRunInOrderOnTheDefault) {
  ContainerRecord container;
  container.id = "busybox-latest";
  container.snapshot_key = "busybox-latest";
  std::vector<std::string> calls;
  std::vector<SpecOpts> opts = {
      [&](const Context& ctx, const Client& client, const ContainerRecord& c, oci::Spec& s) {
        calls.push_back("first");
        EXPECT_EQ(Namespace(ctx), "default");
        // Addresses are compared here and on the next line: an option must get the caller's own
        // client and record, not copies.
        EXPECT_EQ(&client, client_);
        EXPECT_EQ(&c, &container);
        // Sees the default already in place.
        EXPECT_EQ(s.linux->cgroups_path, "/default/busybox-latest");
        s.process->args = {"/bin/sh"};
        return Ok();
      },
      [&](const Context&, const Client&, const ContainerRecord&, oci::Spec& s) {
        calls.push_back("second");
        EXPECT_EQ(s.process->args, std::vector<std::string>{"/bin/sh"});
        // Appends where the first option assigned, so the final args depend on both edits having
        // been made to the same spec.
        s.process->args.push_back("-c");
        return Ok();
      },
  };
  auto spec = GenerateSpec(DefaultContext(), *client_, container, opts);
  ASSERT_OK(spec);
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(spec->process->args, (std::vector<std::string>{"/bin/sh", "-c"}));
  EXPECT_EQ(spec->linux->cgroups_path, "/default/busybox-latest");
}

// The first option fails and the second only counts its runs. The counter is not reset between the
// three calls below, so a zero after each shows that the second option never ran.
TEST_F(SpecOptsTest, FirstFailureStopsTheList) {
  const Error cause = Error::OfKind(ErrNotFound, "no such user");
  int later_calls = 0;
  std::vector<SpecOpts> opts = {
      [&](const Context&, const Client&, const ContainerRecord&, oci::Spec&) -> Status {
        return Fail(cause);
      },
      [&](const Context&, const Client&, const ContainerRecord&, oci::Spec&) {
        ++later_calls;
        return Ok();
      },
  };
  ContainerRecord container;
  container.id = "web";

  auto spec = GenerateSpec(DefaultContext(), *client_, container, opts);
  ASSERT_FALSE(spec);
  EXPECT_TRUE(spec.error() == cause);  // returned unchanged, not wrapped
  EXPECT_TRUE(spec.error().Is(ErrNotFound));
  EXPECT_EQ(later_calls, 0);

  // ApplyOpts does not fill in the default. An empty spec is enough here, since neither option
  // touches it.
  oci::Spec direct;
  auto status = ApplyOpts(DefaultContext(), *client_, container, direct, opts);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error() == cause);
  EXPECT_EQ(later_calls, 0);

  // Without a namespace no option runs at all.
  auto no_ns = GenerateSpec(Context::Background(), *client_, container, {opts[1]});
  ASSERT_FALSE(no_ns);
  EXPECT_TRUE(no_ns.error().Is(ErrFailedPrecondition));
  EXPECT_EQ(later_calls, 0);
}

// The four default sets hold equal lists of 14 names. Replacing one and shortening another must
// leave the other two alone, which would fail if the sets shared storage.
TEST_F(SpecOptsTest, CapabilitySetsAreSeparateLists) {
  std::vector<SpecOpts> opts = {
      [](const Context&, const Client&, const ContainerRecord&, oci::Spec& s) {
        s.process->capabilities->effective = {"CAP_KILL"};
        // Removes the last name, CAP_AUDIT_WRITE, from the bounding set alone: 14 become 13, while
        // permitted still ends in it.
        s.process->capabilities->bounding.pop_back();
        return Ok();
      },
  };
  ContainerRecord container;
  container.id = "web";
  auto spec = GenerateSpec(DefaultContext(), *client_, container, opts);
  ASSERT_TRUE(spec);
  const auto& caps = *spec->process->capabilities;
  EXPECT_EQ(caps.effective, std::vector<std::string>{"CAP_KILL"});
  EXPECT_EQ(caps.bounding.size(), 13u);
  EXPECT_EQ(caps.inheritable.size(), 14u);
  EXPECT_EQ(caps.permitted.size(), 14u);
  EXPECT_EQ(caps.permitted.back(), "CAP_AUDIT_WRITE");
  // The default leaves this set empty, which is why the JSON constants have no key for it.
  EXPECT_TRUE(caps.ambient.empty());
}

}  // namespace
}  // namespace ferrobake
