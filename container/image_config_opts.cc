/*
 * Builds spec options as closures that keep their parameters by value and, when run, edit the
 * process record of the spec they are given. Data flows from the image's descriptor to its blob,
 * to the parsed configuration, and from there into environment, arguments, working directory, user
 * and groups. The groups come last because they are looked up by the uid that the user step left
 * in the spec. Account lookups run as callbacks of WithContainerRoot, which supplies the root
 * directory. A failing step ends the option, but edits made before it stay in the spec.
 */
#include "container/image_config_opts.h"

#include <cerrno>
#include <map>
#include <optional>
#include <string_view>

#include "container/account_files.h"
#include "container/temp_mount.h"
#include "daemon/media_types.h"
#include "daemon/os_error.h"
#include "import/blob_io.h"
#include "import/content_store.h"
#include "unpack/image_walk.h"
#include "unpack/platforms.h"
#include "unpack/snapshotter.h"

namespace ferrobake {
namespace {

// Shared by WithUsername and WithImageConfig; WithUserID and the two-piece forms of WithUser work
// without the section.
constexpr char kNoLinuxSection[] = "spec does not contain Linux or Windows section";

// The reference points into spec.process, so it holds until that record is reset or replaced.
// Nested options call this again on the same spec and get the same record, which keeps earlier
// edits.
oci::Process& EnsureProcess(oci::Spec& spec) {
  if (!spec.process) spec.process.emplace();
  return *spec.process;
}

// Whether a piece of a USER value is a number: an optional sign and decimal
// digits, whatever their value.  Such a piece is never a name, so that an
// out-of-range number cannot be answered by an entry the image names so.
bool IsNumber(std::string_view s) {
  // One sign at most is removed: "+-5" leaves "-5" and "+" leaves nothing, so neither is a number
  // and both are looked up as names.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The id a number (IsNumber) names, if it is one: 0..kMaxAccountId, with a
// sign allowed ("+1000", "-0").
std::optional<uint32_t> IdOfNumber(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::optional<uint32_t> id = AccountId(s);
  // An empty id also compares unequal to 0, so "-1" (read as 1) and a failed parse both end here,
  // while "-0" passes as 0.
  if (negative && id != 0u) return std::nullopt;
  return id;
}

std::string IdRange() {
  return "user and group ids run from 0 to " + std::to_string(kMaxAccountId);
}

// Gives one piece more than there are colons: "" gives one empty piece and "alice:" gives "alice"
// and "".
std::vector<std::string> SplitColons(const std::string& value) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t colon = value.find(':', start);
    pieces.push_back(value.substr(start, colon == std::string::npos ? colon : colon - start));
    if (colon == std::string::npos) return pieces;
    start = colon + 1;
  }
}

// A missing account file (or a missing /etc) is an answer for some lookups;
// every other failure is not.
bool IsNoSuchFile(const Error& err) { return err.Is(ErrnoError(ENOENT)); }

}  // namespace

// The list is built on the first call and then shared, so WithImageConfig can bind a reference to
// it without a copy.
const std::vector<std::string>& DefaultUnixEnv() {
  static const std::vector<std::string> env = {
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  return env;
}

std::vector<std::string> ReplaceOrAppendEnvValues(const std::vector<std::string>& defaults,
                                                  const std::vector<std::string>& overrides) {
  // Slots are blanked, never erased, until the final pass, so the positions held in index stay
  // right while overrides are applied.
  std::vector<std::string> result = defaults;
  std::map<std::string, size_t, std::less<>> index;
  for (size_t i = 0; i < result.size(); ++i) {
    // Without "=" find gives npos and substr takes the whole entry as the name. A repeated name
    // overwrites its position, which leaves the last one.
    index[result[i].substr(0, result[i].find('='))] = i;
  }
  for (const std::string& o : overrides) {
    size_t eq = o.find('=');
    if (eq == std::string::npos) {
      // A bare name removes the variable.
      auto it = index.find(o);
      // The name stays in index, so a later "A=2" after "A" fills the same slot again.
      if (it != index.end()) result[it->second].clear();
      continue;
    }
    auto it = index.find(std::string_view(o).substr(0, eq));
    if (it != index.end()) {
      result[it->second] = o;
    } else {
      result.push_back(o);
    }
  }
  std::erase_if(result, [](const std::string& e) { return e.empty(); });
  return result;
}

// Nothing is fetched here; the store is queried when the closures run. Both share one ContentStore
// through the shared_ptr, so it lives as long as either closure or a copy of it.
ImageConfigSource ImageConfigSourceFor(const Client& client, ImageRecord image) {
  auto store = std::make_shared<const ContentStore>(client);
  auto comparer = platforms::Only(client.platform());
  return ImageConfigSource{
      [store, comparer, image = std::move(image)](const Context& ctx) {
        return images::Config(ctx, *store, image, comparer);
      },
      [store](const Context& ctx, const Descriptor& desc) { return ReadBlob(ctx, *store, desc); },
  };
}

Status WithContainerRoot(const Context& ctx, const Client& client, const ContainerRecord& container,
                         const oci::Spec& spec,
                         const std::function<Status(const std::string& root)>& fn) {
  // Both fields empty means a container without a snapshot. Just one of them empty is an
  // incomplete record and fails below instead of falling back to the spec's path.
  if (container.snapshotter.empty() && container.snapshot_key.empty()) {
    if (!spec.root || !spec.root->path.starts_with('/')) {
      return Fail("rootfs absolute path is required");
    }
    return fn(spec.root->path);
  }
  if (container.snapshotter.empty()) return Fail("no snapshotter set for container");
  if (container.snapshot_key.empty()) return Fail("rootfs snapshot not created for container");
  Snapshotter snapshots(client, container.snapshotter);
  // The mounts are asked for on each call, so an image with USER "alice" mounts twice: once for
  // the user, once for the groups.
  FB_ASSIGN_OR_RETURN(std::vector<Mount> mounts, snapshots.Mounts(ctx, container.snapshot_key));
  // The lookups only read.  A read-only mount also spares the unmount the
  // flush of the whole file system under the writable layer, which after an
  // unpack holds every layer just written: seconds per GiB for nothing.
  for (Mount& m : mounts) m.options.push_back("ro");
  return WithTempMount(ctx, mounts, fn);
}

SpecOpts WithUserID(uint32_t uid) {
  return [uid](const Context& ctx, const Client& client, const ContainerRecord& container,
               oci::Spec& spec) -> Status {
    oci::Process& process = EnsureProcess(spec);
    // Checked before the root filesystem is reached, so a bad uid costs no mount.
    if (uid > kMaxAccountId) return Fail("invalid uid " + std::to_string(uid) + ": " + IdRange());
    return WithContainerRoot(ctx, client, container, spec, [&](const std::string& root) -> Status {
      // The lines the C library would answer with are the ones asked about,
      // also those written in a form it reads leniently (" 1000"): the lookup
      // refuses those rather than skipping them.
      auto user = GetUserFromPath(
          root, [uid](const User& u) { return CLibraryAccountId(u.uid) == uid; }, ctx);
      // A numeric user needs no account entry, so no match or no file means gid 0. This is settled
      // inside the callback, before WithContainerRoot could wrap the error; other failures, such
      // as ENOTDIR, still end the option.
      if (!user) {
        if (!user.error().Is(ErrNoUsersFound) && !IsNoSuchFile(user.error())) {
          return Fail(user.error());
        }
        process.user.uid = uid;
        process.user.gid = 0;
        return Ok();
      }
      process.user.uid = user->uid;
      process.user.gid = user->gid;
      return Ok();
    });
  };
}

// Unlike WithUserID there is no fallback: a name without an entry has no number to use.
SpecOpts WithUsername(std::string name) {
  return [name = std::move(name)](const Context& ctx, const Client& client,
                                  const ContainerRecord& container, oci::Spec& spec) -> Status {
    oci::Process& process = EnsureProcess(spec);
    if (!spec.linux) return Fail(kNoLinuxSection);
    return WithContainerRoot(ctx, client, container, spec, [&](const std::string& root) -> Status {
      FB_ASSIGN_OR_RETURN(AccountUser user,
                          GetUserFromPath(
                              root, [&](const User& u) { return u.name == name; }, ctx));
      process.user.uid = user.uid;
      process.user.gid = user.gid;
      return Ok();
    });
  };
}

// One piece goes to WithUserID or WithUsername, which take the gid from the passwd entry. Two
// pieces take it from the second, so with an entry 1000:50 the value "1000" gives gid 50 but
// "1000:" gives 0.
SpecOpts WithUser(std::string value) {
  return [value = std::move(value)](const Context& ctx, const Client& client,
                                    const ContainerRecord& container, oci::Spec& spec) -> Status {
    oci::Process& process = EnsureProcess(spec);
    std::vector<std::string> pieces = SplitColons(value);
    if (pieces.size() > 2) return Fail("invalid USER value " + value);
    // Every number is judged before anything is looked up.
    std::vector<std::optional<uint32_t>> ids;
    // ids runs parallel to pieces; an empty optional marks a name or an empty piece.
    for (const std::string& piece : pieces) {
      if (!IsNumber(piece)) {
        ids.emplace_back();
        continue;
      }
      ids.push_back(IdOfNumber(piece));
      if (!ids.back()) return Fail("invalid USER value " + value + ": " + IdRange());
    }
    if (pieces.size() == 1) {
      if (ids[0]) return WithUserID(*ids[0])(ctx, client, container, spec);
      return WithUsername(value)(ctx, client, container, spec);
    }

    // An id not given as a number starts at 0.
    uint32_t uid = ids[0].value_or(0);
    uint32_t gid = ids[1].value_or(0);
    const std::string username = ids[0] ? "" : pieces[0];
    const std::string groupname = ids[1] ? "" : pieces[1];
    // Both are empty when each piece is a number or blank, so "1000:1000" and ":" finish here
    // without a mount.
    if (username.empty() && groupname.empty()) {
      process.user.uid = uid;
      process.user.gid = gid;
      return Ok();
    }
    return WithContainerRoot(ctx, client, container, spec, [&](const std::string& root) -> Status {
      // The user entry's own gid is not used here: the group comes from the
      // second piece alone.
      if (!username.empty()) {
        FB_ASSIGN_OR_RETURN(AccountUser user,
                            GetUserFromPath(
                                root, [&](const User& u) { return u.name == username; }, ctx));
        uid = user.uid;
      }
      if (!groupname.empty()) {
        FB_ASSIGN_OR_RETURN(gid,
                            GetGIDFromPath(
                                root, [&](const Group& g) { return g.name == groupname; }, ctx));
      }
      // Written after both lookups succeeded, so an unknown group does not leave a new uid beside
      // the old gid.
      process.user.uid = uid;
      process.user.gid = gid;
      return Ok();
    });
  };
}

// Group files list members by name, so a uid is first turned into its passwd name. A name goes
// straight to the group file and needs no passwd file.
SpecOpts WithAdditionalGIDs(std::string user) {
  return [user = std::move(user)](const Context& ctx, const Client& client,
                                  const ContainerRecord& container, oci::Spec& spec) -> Status {
    oci::Process& process = EnsureProcess(spec);
    std::optional<uint32_t> uid;
    if (IsNumber(user)) {
      uid = IdOfNumber(user);
      if (!uid) return Fail("invalid user " + user + ": " + IdRange());
    }
    return WithContainerRoot(ctx, client, container, spec, [&](const std::string& root) -> Status {
      std::string username = user;
      if (uid) {
        // The lines asked about as in WithUserID.
        auto entry = GetUserFromPath(
            root, [&](const User& u) { return CLibraryAccountId(u.uid) == *uid; }, ctx);
        if (!entry) {
          if (entry.error().Is(ErrNoUsersFound) || IsNoSuchFile(entry.error())) return Ok();
          return Fail(entry.error());
        }
        username = entry->name;
      }
      auto gids = GetSupplementalGroupsFromPath(
          root,
          [&](const Group& g) {
            // The test is on the group's name, not its gid: a group "alice" is skipped for alice
            // even when it lists her.
            if (g.name == username) return false;
            for (const auto& member : g.members) {
              if (member == username) return true;
            }
            return false;
          },
          ctx);
      if (!gids) {
        if (IsNoSuchFile(gids.error())) return Ok();
        return Fail(gids.error());
      }
      // Replaces the whole list; groups already in the spec are not merged in.
      process.user.additional_gids = std::move(*gids);
      return Ok();
    });
  };
}

SpecOpts WithImageConfig(ImageConfig config, std::vector<std::string> args) {
  return [config = std::move(config), args = std::move(args)](
             const Context& ctx, const Client& client, const ContainerRecord& container,
             oci::Spec& spec) -> Status {
    oci::Process& process = EnsureProcess(spec);
    if (!spec.linux) return Fail(kNoLinuxSection);

    const std::vector<std::string>& defaults = config.env.empty() ? DefaultUnixEnv() : config.env;
    // The spec's entries act as overrides: image A=1, B=2 with spec B=3, C=4, A gives B=3, C=4.
    process.env = ReplaceOrAppendEnvValues(defaults, process.env);

    std::vector<std::string> argv = config.entrypoint;
    // Arguments replace Cmd but not Entrypoint: ["/bin/sh", "-c"] with Cmd ["run"] and args ["x"]
    // gives /bin/sh -c x.
    const std::vector<std::string>& rest = args.empty() ? config.cmd : args;
    argv.insert(argv.end(), rest.begin(), rest.end());
    process.args = std::move(argv);

    process.cwd = config.working_dir.empty() ? "/" : config.working_dir;

    if (config.user.empty()) {
      // Passed as a name, so no passwd entry is needed, and the uid and gid already in the spec
      // are left alone.
      return WithAdditionalGIDs("root")(ctx, client, container, spec);
    }
    FB_RETURN_IF_ERROR(WithUser(config.user)(ctx, client, container, spec));
    // WithUser may have replaced nothing but the numbers; the process record
    // is still the one made above.
    return WithAdditionalGIDs(std::to_string(spec.process->user.uid))(ctx, client, container, spec);
  };
}

SpecOpts WithImageConfigArgs(ImageConfigSource image, std::vector<std::string> args) {
  return [image = std::move(image), args = std::move(args)](
             const Context& ctx, const Client& client, const ContainerRecord& container,
             oci::Spec& spec) -> Status {
    FB_ASSIGN_OR_RETURN(Descriptor desc, image.config(ctx));
    // The type is checked before the blob is read, so a foreign configuration is neither fetched
    // nor parsed.
    if (desc.media_type != kMediaTypeOCIConfig && desc.media_type != kMediaTypeDockerConfig) {
      return Fail("unknown image config media type " + desc.media_type);
    }
    FB_ASSIGN_OR_RETURN(std::string blob, image.read_blob(ctx, desc));
    FB_ASSIGN_OR_RETURN(Image parsed, ParseImage(blob));
    // args is copied, not moved, since the closure may be run again.
    return WithImageConfig(std::move(parsed.config), args)(ctx, client, container, spec);
  };
}

}  // namespace ferrobake
