// The image-configuration options: on a plain root directory (a container
// record without a snapshot uses the spec's root path), and on a real
// snapshot of the private daemon, mounted for each lookup.

#include "container/image_config_opts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "container/account_files.h"
#include "container/temp_mount.h"
#include "daemon/leases.h"
#include "daemon/media_types.h"
#include "daemon/os_error.h"
#include "import/blob_io.h"
#include "import/image_import.h"
#include "testing/daemon_test_util.h"
#include "testing/mount_test_support.h"
#include "testing/sample_archives.h"
#include "testing/status_matchers.h"
#include "unpack/chain_id.h"
#include "unpack/image.h"
#include "unpack/snapshotter.h"

namespace ferrobake {
namespace {

using ::ferrobake::testing::ConnectPrivate;
using ::ferrobake::testing::DefaultNs;
using ::ferrobake::testing::ScratchDir;
using ::ferrobake::testing::WriteFile;
using Strings = std::vector<std::string>;

// WithImageConfigArgs for an image as GetImage gives it: its configuration
// for the client's platform, read through the image's own content store.  The
// image's client must outlive the option.
SpecOpts WithImageConfigArgs(const StoredImage& image, Strings args) {
  // Both closures share this one copy of the image, so the option does not depend on the caller's
  // object staying alive.
  auto held = std::make_shared<const StoredImage>(image);
  // The qualified name picks the option under test rather than this helper of the same name.
  return ::ferrobake::WithImageConfigArgs(
      ImageConfigSource{
          [held](const Context& ctx) { return held->Config(ctx); },
          [held](const Context& ctx, const Descriptor& desc) {
            return ReadBlob(ctx, held->ContentStoreClient(), desc);
          },
      },
      std::move(args));
}

// In the first row index holds A at 2 and B at 1. "A=9" takes slot 2, both C entries are appended
// because neither is indexed, and "B" blanks slot 1, which leaves A=1, A=9, C=1, C=2.
TEST(ReplaceOrAppendEnvValuesTest, Table) {
  struct Case {
    const char* name;
    Strings defaults;
    Strings overrides;
    Strings want;
  } cases[] = {
      {"later default of a name is the one replaced; appends; removal",
       {"A=1", "B=2", "A=3"},
       {"A=9", "C=1", "C=2", "B"},
       {"A=1", "A=9", "C=1", "C=2"}},
      {"nothing", {}, {}, {}},
      {"empty defaults are dropped, entries without = kept", {"A=1", "", "B"}, {}, {"A=1", "B"}},
      {"removal of an unknown name is ignored", {"A=1"}, {"Z"}, {"A=1"}},
      {"a removed name can be set again at its place",
       {"A=1", "B=2"},
       {"A", "A=2"},
       {"A=2", "B=2"}},
      {"appended entries are not indexed", {}, {"C=1", "C", "C=2"}, {"C=1", "C=2"}},
      {"empty value replaces", {"A=1"}, {"A="}, {"A="}},
      {"a default without = is indexed by its whole text", {"B"}, {"B=1"}, {"B=1"}},
      {"only the first = separates the name", {"A=x=y"}, {"A=z"}, {"A=z"}},
      {"empty override is appended, then dropped", {"A=1"}, {""}, {"A=1"}},
  };
  // An empty override has no "=", so it takes the removal path, finds no entry of that name and
  // changes nothing.
  for (const auto& c : cases) {
    EXPECT_EQ(ReplaceOrAppendEnvValues(c.defaults, c.overrides), c.want) << c.name;
  }
}

// A root filesystem in a scratch directory with account files.
class RootDirOptionsTest : public ::testing::Test {
 protected:
  // One connection serves the whole suite. SnapshotOptionsTest inherits these two functions, so it
  // gets a connection of its own, stored in the same static pointer after the previous suite has
  // cleared it.
  static void SetUpTestSuite() { client_ = ConnectPrivate().release(); }
  static void TearDownTestSuite() {
    delete client_;
    client_ = nullptr;
  }

  // The lists are chosen to tell rules apart. Root is in wheel, root and adm, and loses the group
  // named root: 10, 4, which is file order and not numeric order. Alice is in wheel, dev and alice
  // and loses her own: 10, 60. Staff is alice's primary group but lists nobody, and bob is listed
  // nowhere.
  void WriteAccounts() {
    WriteFile(dir_ / "etc/passwd",
              "root:x:0:0:root:/root:/bin/sh\n"
              "alice:x:1000:50::/home/alice:/bin/sh\n"
              "bob:x:1001:51::/home/bob:/bin/sh\n");
    WriteFile(dir_ / "etc/group",
              "wheel:x:10:root,alice\n"
              "root:x:0:root\n"
              "adm:x:4:daemon,root\n"
              "staff:x:50:\n"
              "dev:x:60:alice\n"
              "alice:x:70:alice\n");
  }
  // The spec as the default leaves it for this test: a process, a "linux"
  // section, and the root path pointing at the scratch directory.
  oci::Spec Spec() const {
    oci::Spec spec;
    spec.process.emplace();
    spec.process->cwd = "/";
    spec.linux.emplace();
    // The path is absolute, as WithContainerRoot demands of a record without a snapshot.
    spec.root = oci::Root{dir_.path(), false};
    return spec;
  }
  Status Apply(const SpecOpts& opt, oci::Spec& spec) {
    // The default ContainerRecord has neither snapshotter nor key, so lookups read the scratch
    // directory directly and errors carry no mount prefix.
    return opt(DefaultNs(), *client_, ContainerRecord{}, spec);
  }

  static Client* client_;
  // GoogleTest builds a new fixture object for each test, so every test starts with an empty root
  // and writes the account files it needs.
  ScratchDir dir_;
};
Client* RootDirOptionsTest::client_ = nullptr;

// The rows leave USER unset, so each also runs the group lookup for root. In the override row the
// spec's "A" removes the image's A=1, B=3 takes the place of B=2, and C=4 is appended.
TEST_F(RootDirOptionsTest, EnvironmentArgumentsAndWorkingDirectory) {
  WriteAccounts();
  struct Case {
    const char* name;
    ImageConfig config;
    Strings args;
    Strings spec_env;  // already in the spec before the option
    Strings want_env;
    Strings want_args;
    std::string want_cwd;
  } cases[] = {
      {"no Env gives the default PATH", {}, {}, {}, DefaultUnixEnv(), {}, "/"},
      {"image Env minus empty entries", {.env = {"A=1", "", "B"}}, {}, {}, {"A=1", "B"}, {}, "/"},
      {"spec entries override the image's",
       {.env = {"A=1", "B=2"}},
       {},
       {"B=3", "C=4", "A"},
       {"B=3", "C=4"},
       {},
       "/"},
      {"entry point then Cmd",
       {.entrypoint = {"/bin/sh", "-c"}, .cmd = {"run"}},
       {},
       {},
       DefaultUnixEnv(),
       {"/bin/sh", "-c", "run"},
       "/"},
      {"arguments replace Cmd",
       {.entrypoint = {"/bin/sh", "-c"}, .cmd = {"run"}},
       {"x"},
       {},
       DefaultUnixEnv(),
       {"/bin/sh", "-c", "x"},
       "/"},
      {"Cmd alone", {.cmd = {"echo", "hi"}}, {}, {}, DefaultUnixEnv(), {"echo", "hi"}, "/"},
      {"relative working directory taken as is",
       {.working_dir = "app"},
       {},
       {},
       DefaultUnixEnv(),
       {},
       "app"},
      {"absolute working directory", {.working_dir = "/srv"}, {}, {}, DefaultUnixEnv(), {}, "/srv"},
  };
  for (const auto& c : cases) {
    // A fresh spec for each row, since the option treats what is already in env as overrides and
    // would carry one row into the next.
    oci::Spec spec = Spec();
    spec.process->env = c.spec_env;
    Status s = Apply(WithImageConfig(c.config, c.args), spec);
    ASSERT_OK(s) << c.name;
    EXPECT_EQ(spec.process->env, c.want_env) << c.name;
    EXPECT_EQ(spec.process->args, c.want_args) << c.name;
    EXPECT_EQ(spec.process->cwd, c.want_cwd) << c.name;
    // No USER: the groups that list root, except the group named root.
    EXPECT_EQ(spec.process->user.additional_gids, (std::vector<uint32_t>{10, 4})) << c.name;
  }
}

// The gid and the supplementary groups are independent: "alice:dev" changes the gid to 60 yet
// keeps 10, 60, and "bob:10" has wheel's gid but no groups because no list names bob. ":staff"
// leaves the uid at 0, so the groups are those of root.
TEST_F(RootDirOptionsTest, UserForms) {
  WriteAccounts();
  struct Case {
    std::string user;
    uint32_t uid;
    uint32_t gid;
    std::vector<uint32_t> groups;
  } cases[] = {
      {"", 0, 0, {10, 4}},
      {"1000", 1000, 50, {10, 60}},
      {"2000", 2000, 0, {}},  // no passwd entry: no error, no groups
      {"1000:1000", 1000, 1000, {10, 60}},
      {"0:0", 0, 0, {10, 4}},
      {"alice", 1000, 50, {10, 60}},
      {"alice:dev", 1000, 60, {10, 60}},
      {"alice:", 1000, 0, {10, 60}},  // the entry's own gid is not used
      {"bob:10", 1001, 10, {}},
      {":staff", 0, 50, {10, 4}},
      {"1000:staff", 1000, 50, {10, 60}},
      {":", 0, 0, {10, 4}},
      {"+1001", 1001, 51, {}},
      {"-0", 0, 0, {10, 4}},
      {"2147483647:2147483647", 2147483647, 2147483647, {}},
  };
  for (const auto& c : cases) {
    oci::Spec spec = Spec();
    // The whole image option is run rather than WithUser alone, because the groups depend on the
    // uid that WithUser stores.
    Status s = Apply(WithImageConfig({.user = c.user}, {}), spec);
    ASSERT_OK(s) << "USER " << c.user;
    EXPECT_EQ(spec.process->user.uid, c.uid) << "USER " << c.user;
    EXPECT_EQ(spec.process->user.gid, c.gid) << "USER " << c.user;
    EXPECT_EQ(spec.process->user.additional_gids, c.groups) << "USER " << c.user;
  }
}

TEST_F(RootDirOptionsTest, Failures) {
  WriteAccounts();
  struct Case {
    std::string user;
    // Null where the USER text itself is refused; otherwise the error kind that callers can test
    // with Is.
    const Error* kind;
    std::string text;
  } cases[] = {
      {"a:b:c", nullptr, "invalid USER value a:b:c"},
      {"::", nullptr, "invalid USER value ::"},
      {"nobody", &ErrNoUsersFound, "no users found"},
      {"nobody:0", &ErrNoUsersFound, "no users found"},
      {"alice:nogroup", &ErrNoGroupsFound, "no groups found"},
      {"0:nogroup", &ErrNoGroupsFound, "no groups found"},
  };
  // "nobody:0" shows that a numeric group does not excuse an unknown user, and "0:nogroup" the
  // reverse.
  for (const auto& c : cases) {
    oci::Spec spec = Spec();
    Status s = Apply(WithImageConfig({.user = c.user}, {}), spec);
    ASSERT_FALSE(s) << "USER " << c.user;
    // An exact match also shows that a lookup on a plain root directory returns its error without
    // a wrapper.
    EXPECT_EQ(s.error().text(), c.text) << "USER " << c.user;
    if (c.kind != nullptr) {
      EXPECT_TRUE(s.error().Is(*c.kind)) << "USER " << c.user;
    }
  }
}

// Ids outside 0..2147483647, given in USER or read for the user from the
// account files, end the option: each of these once ran as root or in the
// root group (ids cut to 32 bits), or as the image's own entry for a number
// that did not fit (looked up as a name).
TEST_F(RootDirOptionsTest, IdsOutOfRangeFail) {
  // The last entry is named by digits and has uid 0, so looking the USER value
  // 99999999999999999999 up as a name would give root. Three lines here and four in the group file
  // make a row's first added line number 4 or 5 in the messages.
  const std::string passwd =
      "root:x:0:0:root:/root:/bin/sh\n"
      "app:x:1000:1000::/home/app:/bin/sh\n"
      "99999999999999999999:x:0:0::/:/bin/sh\n";
  const std::string group = "root:x:0:\napp:x:1000:\naudio:x:29:app\nvideo:x:44:app\n";
  // There are two wordings because the rules differ: a USER number may carry a sign, while an id
  // in an account file must be plain digits.
  const std::string range = ": user and group ids run from 0 to 2147483647";
  const std::string file_range =
      ": user and group ids are plain decimal numbers from 0 to 2147483647";
  // Cut to 32 bits, 4294968296 would be 1000, 4294967296 would be 0 and -4294967295 would be 1,
  // each a valid-looking id. The rows adding " 1000" or "29 " follow a well-formed entry for the
  // same user or group, so they show that a later matching line is judged too, not just the first.
  struct Case {
    std::string user;
    std::string more_passwd;  // lines after the common ones
    std::string more_group;
    std::string want;  // "UID:GID [GROUPS]" or the failure's text
  } cases[] = {
      {"4294967296", "", "", "invalid USER value 4294967296" + range},
      {"4294967296:4294967296", "", "", "invalid USER value 4294967296:4294967296" + range},
      {"99999999999999999999", "", "", "invalid USER value 99999999999999999999" + range},
      {"1000:4294967296", "", "", "invalid USER value 1000:4294967296" + range},
      {"app:4294967296", "", "", "invalid USER value app:4294967296" + range},
      {"-1", "", "", "invalid USER value -1" + range},
      {"2147483648", "", "", "invalid USER value 2147483648" + range},
      {"+1000:-1000", "", "", "invalid USER value +1000:-1000" + range},
      {"wrap", "wrap:x:4294968296:4294967296::/:/bin/sh\n", "",
       "read " + dir_.path() + "/etc/passwd: line 4: uid \"4294968296\"" + file_range},
      {"app", "", "evil:x:4294967296:app\nneg:x:-4294967295:app\n",
       "read " + dir_.path() + "/etc/group: line 5: gid \"4294967296\"" + file_range},
      {"app", "", "neg:x:-4294967295:app\n",
       "read " + dir_.path() + "/etc/group: line 5: gid \"-4294967295\"" + file_range},
      {"1000", "", "audio2:x: 29:app\n",
       "read " + dir_.path() + "/etc/group: line 5: gid \" 29\"" + file_range},
      {"1000", "app2:x: 1000:0::/:/bin/sh\n", "",
       "read " + dir_.path() + "/etc/passwd: line 4: uid \" 1000\"" + file_range},
      {"app:audio", "", "audio:x:29 :\n",
       "read " + dir_.path() + "/etc/group: line 5: gid \"29 \"" + file_range},
      // Controls.
      {"2147483647:2147483647", "", "", "2147483647:2147483647 []"},
      {"+1000", "", "", "1000:1000 [29,44]"},
      {"root", "", "", "0:0 []"},
      {"app", "", "", "1000:1000 [29,44]"},
      {"app", "", "evil:x:4294967296:bob\n", "1000:1000 [29,44]"},  // not about app
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("USER " + c.user);
    // Both files are rewritten for each row, so added lines do not reach the next one.
    WriteFile(dir_ / "etc/passwd", passwd + c.more_passwd);
    WriteFile(dir_ / "etc/group", group + c.more_group);
    oci::Spec spec = Spec();
    Status s = Apply(WithImageConfig({.user = c.user}, {}), spec);
    // Success and failure are both turned into text, so a single comparison covers either outcome
    // and a row that wrongly succeeds prints the ids it got.
    std::string got;
    if (!s) {
      got = s.error().text();
    } else {
      const oci::User& u = spec.process->user;
      got = std::to_string(u.uid) + ":" + std::to_string(u.gid) + " [";
      for (size_t i = 0; i < u.additional_gids.size(); ++i) {
        // The separator goes before every gid but the first, giving "1000:1000 [29,44]" for app.
        got += (i ? "," : "") + std::to_string(u.additional_gids[i]);
      }
      got += "]";
    }
    EXPECT_EQ(got, c.want);
  }
}

// Out-of-range ids given to the options directly fail too, and a lookup by
// number asks about the lines the C library would answer it with.
TEST_F(RootDirOptionsTest, OptionsByNumberJudgeIds) {
  // The blank before 1000 is what the C library skips. Treating the line as no match would end in
  // gid 0 without an error, so the lookup has to refuse it.
  WriteFile(dir_ / "etc/passwd", "root:x:0:0\npadded:x: 1000:0\n");
  oci::Spec spec = Spec();
  Status s = Apply(WithUserID(1000), spec);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "read " + dir_.path() +
                                  "/etc/passwd: line 2: uid \" 1000\": user and group ids are "
                                  "plain decimal numbers from 0 to 2147483647");
  // The same predicate is used for groups; without the refusal an unmatched uid would count as
  // unknown and return Ok.
  s = Apply(WithAdditionalGIDs("1000"), spec);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "read " + dir_.path() +
                                  "/etc/passwd: line 2: uid \" 1000\": user and group ids are "
                                  "plain decimal numbers from 0 to 2147483647");

  // Well-formed files from here on, so the failures below can come from the argument alone.
  WriteAccounts();
  spec = Spec();
  // One above the highest id but still within uint32_t, so the parameter type does not stop it and
  // the option must.
  s = Apply(WithUserID(2147483648u), spec);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "invalid uid 2147483648: user and group ids run from 0 to 2147483647");
  s = Apply(WithAdditionalGIDs("4294967296"), spec);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "invalid user 4294967296: user and group ids run from 0 to 2147483647");
}

// Missing files are an answer for a number and for the group lookup, but a failure for a user
// name.
TEST_F(RootDirOptionsTest, MissingAccountFiles) {
  // No /etc at all.
  oci::Spec spec = Spec();
  // Two lookups meet the missing file: WithUserID falls back to gid 0, and WithAdditionalGIDs
  // returns before it would open the group file.
  Status s = Apply(WithImageConfig({.user = "1000"}, {}), spec);
  ASSERT_OK(s);
  EXPECT_EQ(spec.process->user.uid, 1000u);
  EXPECT_EQ(spec.process->user.gid, 0u);
  EXPECT_TRUE(spec.process->user.additional_gids.empty());

  spec = Spec();
  // Without USER the name "root" goes straight to the group file, so this covers the missing group
  // file and not the missing passwd file.
  s = Apply(WithImageConfig({}, {}), spec);
  ASSERT_OK(s) << "no group file is not an error";
  EXPECT_TRUE(spec.process->user.additional_gids.empty());

  spec = Spec();
  s = Apply(WithImageConfig({.user = "nobody"}, {}), spec);
  ASSERT_FALSE(s);
  // Is shows that the errno survives in the error, which IsNoSuchFile relies on to tell a missing
  // file from other failures.
  EXPECT_TRUE(s.error().Is(ErrnoError(ENOENT)));
  EXPECT_EQ(s.error().text(), "open " + dir_.path() + "/etc/passwd: no such file or directory");

  // A group file without a passwd file: a name needs no passwd to find groups.
  WriteFile(dir_ / "etc/group", "dev:x:60:alice\n");
  spec = Spec();
  s = Apply(WithAdditionalGIDs("alice"), spec);
  ASSERT_OK(s);
  EXPECT_EQ(spec.process->user.additional_gids, (std::vector<uint32_t>{60}));
}

// Opening a path below a regular file gives ENOTDIR, not ENOENT, so IsNoSuchFile does not accept
// it. The three values fail at different places: "" in the group lookup, "1000" in WithUserID and
// "alice" in WithUsername.
TEST_F(RootDirOptionsTest, EtcAsAFileIsAFailureForEveryLookup) {
  WriteFile(dir_ / "etc", "not a directory");
  for (const std::string user : {"", "1000", "alice"}) {
    oci::Spec spec = Spec();
    Status s = Apply(WithImageConfig({.user = user}, {}), spec);
    ASSERT_FALSE(s) << "USER " << user;
    EXPECT_TRUE(s.error().Is(ErrnoError(ENOTDIR))) << s.error().text();
  }
}

// The user, group and ids are made up for this test, so the expected numbers show that the files
// under the scratch root were read and not those of the machine running the test.
TEST_F(RootDirOptionsTest, AbsoluteLinksStayInsideTheImage) {
  WriteFile(dir_ / "etc/passwd.real", "image-user:x:4242:4343\n");
  // An absolute target has to be resolved from the scratch directory; followed by the system in
  // the usual way it would name the machine's own /etc.
  ASSERT_EQ(symlink("/etc/passwd.real", (dir_ / "etc/passwd").c_str()), 0);
  WriteFile(dir_ / "etc/group.real", "imagegroup:x:77:image-user\n");
  // From etc one ".." reaches the scratch root and four more try to climb past it. The lookup must
  // stop at that root for the link to find group.real.
  ASSERT_EQ(symlink("../../../../../etc/group.real", (dir_ / "etc/group").c_str()), 0);
  oci::Spec spec = Spec();
  Status s = Apply(WithImageConfig({.user = "image-user"}, {}), spec);
  ASSERT_OK(s);
  EXPECT_EQ(spec.process->user.uid, 4242u);
  EXPECT_EQ(spec.process->user.gid, 4343u);
  EXPECT_EQ(spec.process->user.additional_gids, (std::vector<uint32_t>{77}));
}

TEST_F(RootDirOptionsTest, RootFilesystemMustBeReachable) {
  WriteAccounts();
  struct Case {
    const char* name;
    ContainerRecord container;
    // Optional, so that a row can stand for a spec with no root at all.
    std::optional<oci::Root> root;
    std::string text;
  } cases[] = {
      {"relative root path", {}, oci::Root{"rootfs", false}, "rootfs absolute path is required"},
      {"no root", {}, std::nullopt, "rootfs absolute path is required"},
      {"key without snapshotter",
       {.snapshot_key = "k"},
       oci::Root{dir_.path(), false},
       "no snapshotter set for container"},
      {"snapshotter without key",
       {.snapshotter = "overlayfs"},
       oci::Root{dir_.path(), false},
       "rootfs snapshot not created for container"},
  };
  // The key "k" names no prepared snapshot, yet the expected texts are those of the record checks:
  // these come before the daemon is asked for mounts.
  for (const auto& c : cases) {
    oci::Spec spec = Spec();
    spec.root = c.root;
    // Called directly because Apply passes an empty container record, and here the record is what
    // varies.
    Status s = WithImageConfig({}, {})(DefaultNs(), *client_, c.container, spec);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().text(), c.text) << c.name;
  }
}

TEST_F(RootDirOptionsTest, NeedsALinuxSection) {
  WriteAccounts();
  oci::Spec spec = Spec();
  // The account files are in place and the root is valid, so the missing section is the one reason
  // to fail.
  spec.linux.reset();
  Status s = Apply(WithImageConfig({}, {}), spec);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "spec does not contain Linux or Windows section");
  // WithUsername makes the check itself, so it also holds when the option is used without
  // WithImageConfig.
  s = Apply(WithUsername("alice"), spec);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "spec does not contain Linux or Windows section");
  // A spec without a process record gets one.
  spec = Spec();
  spec.process.reset();
  // Two numbers need no lookup, so this exercises just the creation of the process record and the
  // writing of the ids.
  s = Apply(WithUser("1000:1000"), spec);
  ASSERT_OK(s);
  ASSERT_TRUE(spec.process.has_value());
  EXPECT_EQ(spec.process->user.uid, 1000u);
}

// The blob spells some keys as "user" and "ENV", and the expected values show that ParseImage
// accepts them in that case.
TEST_F(RootDirOptionsTest, ConfigurationBlobOfTheImage) {
  WriteAccounts();
  const std::string blob =
      R"({"architecture":"amd64","os":"linux","config":{"user":"alice","ENV":["X=1"],)"
      R"("Entrypoint":["/bin/echo"],"Cmd":["hello"],"WorkingDir":"/home/alice"}})";
  // Builds a source from fixed values, so no content store is involved. The digest does not matter
  // here because this read_blob ignores its descriptor.
  auto source = [&](std::string media_type) {
    return ImageConfigSource{
        [media_type](const Context&) -> Result<Descriptor> {
          Descriptor d;
          d.media_type = media_type;
          d.digest = "sha256:0000000000000000000000000000000000000000000000000000000000000000";
          return d;
        },
        [blob](const Context&, const Descriptor&) -> Result<std::string> { return blob; }};
  };
  for (const char* type : {kMediaTypeOCIConfig, kMediaTypeDockerConfig}) {
    oci::Spec spec = Spec();
    Status s = Apply(WithImageConfigArgs(source(type), {}), spec);
    ASSERT_OK(s) << type;
    EXPECT_EQ(spec.process->args, (Strings{"/bin/echo", "hello"}));
    EXPECT_EQ(spec.process->env, (Strings{"X=1"}));
    EXPECT_EQ(spec.process->cwd, "/home/alice");
    EXPECT_EQ(spec.process->user.uid, 1000u);
    EXPECT_EQ(spec.process->user.additional_gids, (std::vector<uint32_t>{10, 60}));
  }
  // The second type differs from the accepted OCI one in letter case alone, which shows that the
  // comparison is exact. An empty type is refused as well, and the message then ends after "type
  // ".
  for (const char* type :
       {"application/octet-stream", "application/vnd.oci.image.config.v1+JSON", ""}) {
    oci::Spec spec = Spec();
    Status s = Apply(WithImageConfigArgs(source(type), {}), spec);
    ASSERT_FALSE(s) << type;
    EXPECT_EQ(s.error().text(), std::string("unknown image config media type ") + type);
  }
  // Errors of the image are returned unchanged.
  ImageConfigSource broken{
      [](const Context&) -> Result<Descriptor> { return Fail(Error::OfKind(ErrNotFound, "gone")); },
      nullptr};
  oci::Spec spec = Spec();
  // Calling the null read_blob would throw std::bad_function_call, so reaching the checks below
  // shows that the option stops at the first error.
  Status s = Apply(WithImageConfigArgs(broken, {}), spec);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrNotFound));
  EXPECT_EQ(s.error().text(), "gone");
}

// The container's root filesystem as the tool reaches it: a snapshot of the
// private daemon, mounted on a temporary directory for each lookup.
class SnapshotOptionsTest : public RootDirOptionsTest {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test's name makes the snapshot key distinct, so tests of this suite do not meet each
    // other's snapshots in the shared daemon.
    key_ = std::string("mounts-") + info->name();
    // Temporary mounts go under a directory of this test's own, so that what
    // is left is told apart from another test's mounts, which the mount
    // namespace may have copied when it was made.
    scratch_.emplace();
    // Both variables belong to the whole process, so their values are kept for TearDown to put
    // back.
    if (const char* xdg = getenv("XDG_RUNTIME_DIR")) saved_xdg_ = xdg;
    if (const char* tmp = getenv("TMPDIR")) saved_tmpdir_ = tmp;
    // With this one unset, TMPDIR decides where temporary mounts go, which AnyTempMountLeft
    // depends on when it searches below scratch_.
    unsetenv("XDG_RUNTIME_DIR");
    setenv("TMPDIR", scratch_->path().c_str(), 1);
    // A lease holds the test's snapshot: without one the daemon's collector
    // may take it whenever another lease ends.
    auto lease = WithLease(*client_, DefaultNs());
    // A failure here skips the test body but not TearDown, which is why TearDown tests lease_
    // before using it.
    ASSERT_OK(lease);
    lease_ = std::move(*lease);
  }
  void TearDown() override {
    (void)Snapshotter(*client_, "overlayfs").Remove(DefaultNs(), key_);
    // Ended after the snapshot was removed, so the lease protects the snapshot for as long as the
    // test can use it.
    if (lease_) (void)lease_->delete_lease(lease_->ctx);
    // Needs no other branch: if the variable was not set before, SetUp has already left it unset.
    // TMPDIR was set by SetUp and must be unset in that case.
    if (saved_xdg_) setenv("XDG_RUNTIME_DIR", saved_xdg_->c_str(), 1);
    if (saved_tmpdir_) {
      setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    // Last, so that TMPDIR no longer names the directory when it is deleted.
    scratch_.reset();
  }
  // Prepares the snapshot and fills it through a temporary mount.
  void PrepareWith(const std::vector<std::pair<std::string, std::string>>& files) {
    // The empty parent gives a snapshot with no layers below it, so it holds just the files
    // written here. ASSERT_OK in this helper returns from the helper, not from the calling test.
    Snapshotter snapshots(*client_, "overlayfs");
    // Prepared under the lease's context, which ties the snapshot to the lease taken in SetUp.
    auto mounts = snapshots.Prepare(lease_->ctx, key_, "");
    ASSERT_OK(mounts);
    // These mounts are used as the daemon gives them, hence writable; WithContainerRoot adds "ro"
    // to its own list for the lookups.
    Status s = WithTempMount(DefaultNs(), *mounts, [&](const std::string& root) {
      for (const auto& [path, content] : files) WriteFile(root + path, content);
      return Ok();
    });
    ASSERT_OK(s);
  }
  ContainerRecord Container() const {
    ContainerRecord c;
    c.id = key_;
    c.snapshotter = "overlayfs";
    // Snapshotter and key are both set, so WithContainerRoot takes the snapshot path and ignores
    // the spec's root.
    c.snapshot_key = key_;
    return c;
  }
  bool AnyTempMountLeft() const {
    // Looks for the fixed start of the directory name, since the digits after it differ from mount
    // to mount.
    return ScratchDir::MountTableMentions(scratch_->path() + "/containerd-mount");
  }
  std::string key_;
  std::optional<LeaseScope> lease_;
  std::optional<ScratchDir> scratch_;
  std::optional<std::string> saved_xdg_;
  std::optional<std::string> saved_tmpdir_;
};

// The rows differ in how often they mount: "alice" and "1000:dev" once for the user and once for
// the groups, "1000:1000" and no USER for the groups alone.
TEST_F(SnapshotOptionsTest, LooksUpAccountsInTheSnapshot) {
  PrepareWith({{"/etc/passwd", "root:x:0:0\nalice:x:1000:50\n"},
               {"/etc/group", "wheel:x:10:root,alice\nadm:x:4:root\ndev:x:60:alice\n"}});
  struct Case {
    std::string user;
    uint32_t uid;
    uint32_t gid;
    std::vector<uint32_t> groups;
  } cases[] = {
      {"", 0, 0, {10, 4}},
      {"alice", 1000, 50, {10, 60}},
      {"1000:dev", 1000, 60, {10, 60}},
      {"1000:1000", 1000, 1000, {10, 60}},
  };
  for (const auto& c : cases) {
    oci::Spec spec = Spec();
    spec.root = oci::Root{"rootfs", false};  // not used: the record names a snapshot
    Status s = WithImageConfig({.user = c.user}, {})(DefaultNs(), *client_, Container(), spec);
    ASSERT_OK(s) << "USER " << c.user;
    EXPECT_EQ(spec.process->user.uid, c.uid) << "USER " << c.user;
    EXPECT_EQ(spec.process->user.gid, c.gid) << "USER " << c.user;
    EXPECT_EQ(spec.process->user.additional_gids, c.groups) << "USER " << c.user;
    // Checked after each row, so a mount left behind is reported with the USER value that caused
    // it.
    EXPECT_FALSE(AnyTempMountLeft()) << "USER " << c.user;
  }
}

// The same failure as on a plain root, but passed through WithTempMount, which puts its own text
// in front and must keep the cause visible to Is.
TEST_F(SnapshotOptionsTest, MissingPasswdFailsThroughTheMount) {
  PrepareWith({{"/etc/group", "wheel:x:10:root\n"}});
  oci::Spec spec = Spec();
  Status s = WithImageConfig({.user = "nobody"}, {})(DefaultNs(), *client_, Container(), spec);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrnoError(ENOENT)));
  std::smatch m;
  std::string text = s.error().text();
  // Two captures take the directory from the wrapper's text and from the open error. Their
  // equality below shows that the lookup ran in the very directory that was mounted.
  ASSERT_TRUE(
      std::regex_match(text, m,
                       std::regex("mount callback failed on (\\S+/containerd-mount[0-9]{9}): open "
                                  "(\\S+)/etc/passwd: no such file or directory")))
      << text;
  EXPECT_EQ(m[1].str(), m[2].str());
  // The mount point itself must go too, not just the mount, even when the callback failed.
  EXPECT_FALSE(std::filesystem::exists(m[1].str()));
  EXPECT_FALSE(AnyTempMountLeft());

  // The numeric form is fine without a passwd file.
  spec = Spec();
  // The missing file is answered inside the callbacks, which return Ok, so WithTempMount has no
  // error to wrap.
  s = WithImageConfig({.user = "1000"}, {})(DefaultNs(), *client_, Container(), spec);
  ASSERT_OK(s);
  EXPECT_EQ(spec.process->user.uid, 1000u);
  EXPECT_EQ(spec.process->user.gid, 0u);
}

// 4294967296 would be 0, root's uid, if cut to 32 bits. Here the refusal must also keep its file
// and line text behind the mount prefix.
TEST_F(SnapshotOptionsTest, BadIdFailsThroughTheMount) {
  PrepareWith({{"/etc/passwd", "root:x:0:0\napp:x:4294967296:0\n"}});
  oci::Spec spec = Spec();
  Status s = WithImageConfig({.user = "app"}, {})(DefaultNs(), *client_, Container(), spec);
  ASSERT_FALSE(s);
  std::smatch m;
  std::string text = s.error().text();
  ASSERT_TRUE(std::regex_match(
      text, m,
      std::regex("mount callback failed on (\\S+/containerd-mount[0-9]{9}): read (\\S+)/etc/"
                 "passwd: line 2: uid \"4294967296\": user and group ids are plain decimal "
                 "numbers from 0 to 2147483647")))
      << text;
  EXPECT_EQ(m[1].str(), m[2].str());
  EXPECT_FALSE(AnyTempMountLeft());
}

// The record is complete, so the checks in WithContainerRoot pass and the daemon's answer to
// Mounts is the failure. That comes before WithTempMount, so there is no mount to clean up.
TEST_F(SnapshotOptionsTest, UnknownSnapshotFailsAtMounts) {
  ContainerRecord c = Container();
  c.snapshot_key = "mounts-no-such-snapshot";
  oci::Spec spec = Spec();
  Status s = WithImageConfig({}, {})(DefaultNs(), *client_, c, spec);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrNotFound)) << s.error().text();
  EXPECT_FALSE(AnyTempMountLeft());
}

// The whole road on the sample image: imported, unpacked, a writable
// snapshot on its layers, and the option reading the image's configuration
// blob and its account files through a temporary mount of that snapshot.
TEST_F(SnapshotOptionsTest, SampleImageEndToEnd) {
  using Facts = ::ferrobake::testing::SampleFacts;
  const auto& archives = ::ferrobake::testing::SharedSampleArchives();
  int fd = open(archives.oci_archive.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << archives.oci_archive;
  auto records = Import(DefaultNs(), *client_, fd);
  // Import has returned its records by now, so the archive is no longer needed; closing before the
  // assertion avoids leaking the descriptor when the import failed.
  close(fd);
  ASSERT_OK(records);
  ASSERT_FALSE(records->empty());
  auto image = GetImage(DefaultNs(), *client_, (*records)[0].name);
  ASSERT_OK(image);
  // Unpacking has to come first, because it creates the layer snapshots that Prepare names as
  // parent below.
  Status unpacked = image->Unpack(DefaultNs(), "overlayfs");
  ASSERT_OK(unpacked);
  auto diff_ids = image->RootFS(DefaultNs());
  ASSERT_OK(diff_ids);
  const auto& lease = lease_;
  // The chain ID of all the diff IDs names the topmost unpacked layer, so the new writable
  // snapshot shows the image's full file tree, account files included.
  auto prepared = Snapshotter(*client_, "overlayfs").Prepare(lease->ctx, key_, ChainID(*diff_ids));
  ASSERT_OK(prepared);

  oci::Spec spec = Spec();
  // A relative path that would be refused if used, so success shows that the files came from the
  // snapshot.
  spec.root = oci::Root{"rootfs", false};
  // Takes the overload at the top of this file, which reads the configuration through the stored
  // image.
  Status s = WithImageConfigArgs(*image, {})(lease->ctx, *client_, Container(), spec);
  ASSERT_OK(s);
  EXPECT_EQ(spec.process->args, (Strings{std::begin(Facts::kArgs), std::end(Facts::kArgs)}));
  EXPECT_EQ(spec.process->cwd, Facts::kWorkingDir);
  // Searched for rather than compared with the whole list, so the test does not depend on the
  // image's other variables or their order.
  EXPECT_NE(std::find(spec.process->env.begin(), spec.process->env.end(), Facts::kGreetingEnv),
            spec.process->env.end());
  EXPECT_EQ(spec.process->user.uid, Facts::kUid);
  EXPECT_EQ(spec.process->user.gid, Facts::kGid);
  EXPECT_EQ(spec.process->user.additional_gids,
            (std::vector<uint32_t>{std::begin(Facts::kSupplementaryGids),
                                   std::end(Facts::kSupplementaryGids)}));
  EXPECT_FALSE(AnyTempMountLeft());

  // The image's own command-line arguments replace its Cmd.
  spec = Spec();
  // A new spec is needed because the first run left the image's environment in the old one, where
  // it would act as overrides.
  s = WithImageConfigArgs(*image, {"x"})(lease->ctx, *client_, Container(), spec);
  ASSERT_OK(s);
  EXPECT_EQ(spec.process->args.back(), "x");
}

}  // namespace
}  // namespace ferrobake

// The initializer runs before main, so the environment is registered before any test starts.
// GoogleTest takes ownership of the object; the pointer exists to give the call a place at
// namespace scope.
static auto* const kPrivateMounts =
    ::testing::AddGlobalTestEnvironment(new ::ferrobake::testing::PrivateMountNamespace);
