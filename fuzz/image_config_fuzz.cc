// Fuzz harness for taking an image's run configuration into the runtime
// spec (WithImageConfig): its USER value, resolved against the image's own
// account files, its environment, arguments and working directory.
//
// Input: the image configuration document, then optionally "/etc/passwd"
// and "/etc/group" of the image's root filesystem and the arguments given
// to the option (one a line), separated by lines "--" (an account file the
// input leaves out does not exist).  In the account files a line "*N TEXT"
// stands for TEXT repeated to N bytes, so that short inputs reach the line
// length bound.  The spec is the default one with its root path on a
// scratch directory holding those files, as for a container record without
// a snapshot.
//
// Properties: what applies, and how it fails, match a model written from
// the documented rules: the user and group of each USER form (a piece of
// sign and digits is a number, and one outside 0..2147483647 fails the
// value; a name is the first entry of that name, else no such user or group,
// or the missing file's error; three pieces or more are "invalid USER value
// VALUE"; an entry asked about whose ids are not plain digits in range fails
// with its file and line), the supplementary groups of the resulting uid, the
// arguments (Entrypoint, then the arguments given, else Cmd), the working
// directory ("/" when none) and the environment (the image's without empty
// entries, else the default PATH).  An account file that does not read (an
// over-long line) may fail the run with its error, and only with it.  What
// the reader keeps of the configuration is what a full parse of it keeps.

#include <fcntl.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "container/account_files.h"
#include "container/container_record.h"
#include "container/default_spec.h"
#include "container/image_config_opts.h"
#include "daemon/client.h"
#include "daemon/namespaces.h"
#include "daemon/os_error.h"
#include "fuzz/full_parse_check.h"
#include "fuzz/fuzz_check.h"
#include "unpack/documents.h"

namespace fb = ferrobake;
using fb::fuzzing::AsText;
using fb::fuzzing::Outcome;

namespace {

// The scratch root: "<dir>/root/etc/{passwd,group}", and the socket of the
// service-less server that the client connects to (the options take a
// client, but a record without a snapshot never makes a call).  Made once
// and removed at exit; the names live on the heap so that they outlive every
// static object the exit handler could see destroyed.
struct Scratch {
  std::string dir;
  std::string root;
  std::string passwd;
  std::string group;
  grpc::CallbackGenericService unimplemented;  // answers every call UNIMPLEMENTED
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<fb::Client> client;
};

Scratch& TheScratch() {
  static Scratch* scratch = [] {
    auto* s = new Scratch;
    const char* tmp = getenv("TMPDIR");
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : tmp && *tmp ? tmp : "/tmp";
    s->dir = base + "/ferrobake-fuzz-XXXXXX";
    if (mkdtemp(s->dir.data()) == nullptr) abort();
    s->root = s->dir + "/root";
    if (mkdir(s->root.c_str(), 0700) != 0 || mkdir((s->root + "/etc").c_str(), 0700) != 0) {
      abort();
    }
    s->passwd = s->root + "/etc/passwd";
    s->group = s->root + "/etc/group";
    const std::string socket = s->dir + "/socket";
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + socket, grpc::InsecureServerCredentials());
    builder.RegisterCallbackGenericService(&s->unimplemented);
    s->server = builder.BuildAndStart();
    if (!s->server) abort();
    auto client = fb::Client::New(socket);
    if (!client) {
      fprintf(stderr, "connect %s: %s\n", socket.c_str(), client.error().text().c_str());
      abort();
    }
    s->client = std::move(*client);
    // Connected: the name is no longer needed, and a crash cannot leave it.
    unlink(socket.c_str());
    atexit([] {
      Scratch& s = *scratch;
      unlink(s.passwd.c_str());
      unlink(s.group.c_str());
      rmdir((s.root + "/etc").c_str());
      rmdir(s.root.c_str());
      rmdir(s.dir.c_str());
    });
    return s;
  }();
  return *scratch;
}

// An account file's text with each line "*N TEXT" written out: TEXT
// repeated to N bytes (N up to 999999).
std::string ExpandRepeats(std::string_view text) {
  std::string out;
  for (;;) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    size_t digits = 0;
    while (digits < 6 && digits + 1 < line.size() && line[1 + digits] >= '0' &&
           line[1 + digits] <= '9') {
      ++digits;
    }
    if (line.starts_with('*') && digits > 0 && line.size() > digits + 2 &&
        line[1 + digits] == ' ') {
      size_t n = 0;
      for (size_t i = 1; i <= digits; ++i) n = n * 10 + static_cast<size_t>(line[i] - '0');
      std::string_view unit = line.substr(digits + 2);
      for (size_t i = 0; i < n; ++i) out += unit[i % unit.size()];
    } else {
      out.append(line);
    }
    if (eol == std::string_view::npos) return out;
    out += '\n';
    text.remove_prefix(eol + 1);
  }
}

// Writes bytes to path, or removes path when there are none to write.
void Place(const std::string& path, const std::optional<std::string_view>& bytes) {
  if (!bytes) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) abort();
    return;
  }
  fb::fuzzing::WriteFileOrAbort(path, ExpandRepeats(*bytes));
}

// Whether a USER piece is a number: an optional sign, then decimal digits.
bool ModelIsNumber(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The id a number names: its value when that is 0..2147483647 ("-0" is 0).
std::optional<uint32_t> ModelId(std::string_view s) {
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  __int128 v = 0;
  for (char c : s) {
    v = v * 10 + (c - '0');
    if (v > fb::kMaxAccountId) return std::nullopt;
  }
  if (negative && v != 0) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// How the model expects the option to end.
enum class Ending {
  kApplied,
  kInvalidUser,
  kOutOfRange,
  kNoUser,
  kNoGroup,
  kNoFile,
  kBadPasswdLine,
  kBadGroupLine
};

struct ModelUser {
  Ending outcome = Ending::kApplied;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> additional_gids;
};

// The users and groups of the scratch files, read by the account-file
// readers (which their own harness checks); nullopt when the file is
// missing.
std::optional<std::vector<fb::User>> Users(const Scratch& s) {
  auto users = fb::ParsePasswdFileFilter(s.passwd, nullptr);
  if (!users) return std::nullopt;
  return *users;
}
std::optional<std::vector<fb::Group>> Groups(const Scratch& s) {
  auto groups = fb::ParseGroupFileFilter(s.group, nullptr);
  if (!groups) return std::nullopt;
  return *groups;
}

// The error of an account file that exists and does not read (an over-long
// line), if any: whichever lookup reads that file fails with it, which the
// model leaves out.
std::optional<fb::Error> UnreadableAccountFile(const Scratch& s) {
  auto users = fb::ParsePasswdFileFilter(s.passwd, nullptr);
  if (!users && !users.error().Is(fb::ErrnoError(ENOENT))) return users.error();
  auto groups = fb::ParseGroupFileFilter(s.group, nullptr);
  if (!groups && !groups.error().Is(fb::ErrnoError(ENOENT))) return groups.error();
  return std::nullopt;
}

// The user that USER value names, and how the option ends, by the
// documented rules.
ModelUser Model(const std::string& value, const Scratch& s) {
  const auto users = Users(s);
  const auto groups = Groups(s);
  ModelUser m;
  auto fail = [&m](Ending o) {
    m.outcome = o;
    return m;
  };
  std::vector<std::string> pieces;
  for (size_t start = 0;;) {
    size_t colon = value.find(':', start);
    pieces.push_back(value.substr(start, colon == std::string::npos ? colon : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  // The first user that matches, once every user that matches holds valid
  // ids; a missing passwd file fails the lookup.
  auto first_user = [&](const auto& matches, const fb::User** found) {
    if (!users) return Ending::kNoFile;
    *found = nullptr;
    for (const fb::User& u : *users) {
      if (!matches(u)) continue;
      if (!fb::AccountId(u.uid) || !fb::AccountId(u.gid)) return Ending::kBadPasswdLine;
      if (*found == nullptr) *found = &u;
    }
    return *found != nullptr ? Ending::kApplied : Ending::kNoUser;
  };
  auto named = [](const std::string& name) {
    return [name](const fb::User& u) { return u.name == name; };
  };
  // Lookups by number ask about the lines the C library reads as that uid.
  auto with_uid = [](uint32_t uid) {
    return [uid](const fb::User& u) { return fb::CLibraryAccountId(u.uid) == uid; };
  };
  std::vector<std::optional<uint32_t>> ids;
  for (const std::string& piece : pieces) {
    if (!ModelIsNumber(piece)) {
      ids.emplace_back();
    } else if (pieces.size() <= 2) {
      ids.push_back(ModelId(piece));
      if (!ids.back()) return fail(Ending::kOutOfRange);
    }
  }
  if (value.empty()) {
    // No USER: root, and root's groups by name.
  } else if (pieces.size() == 1) {
    const fb::User* u = nullptr;
    if (ids[0]) {
      // A number needs no entry: without one (or without the file) the gid is 0.
      m.uid = *ids[0];
      if (users) {
        Ending o = first_user(with_uid(m.uid), &u);
        if (o == Ending::kBadPasswdLine) return fail(o);
        if (u != nullptr) m.gid = *fb::AccountId(u->gid);
      }
    } else {
      if (Ending o = first_user(named(value), &u); o != Ending::kApplied) return fail(o);
      m.uid = *fb::AccountId(u->uid);
      m.gid = *fb::AccountId(u->gid);
    }
  } else if (pieces.size() == 2) {
    // An empty piece is neither a number nor a name: it leaves 0.  The user
    // is looked up before the group.
    if (ids[0]) {
      m.uid = *ids[0];
    } else if (!pieces[0].empty()) {
      const fb::User* u = nullptr;
      if (Ending o = first_user(named(pieces[0]), &u); o != Ending::kApplied) return fail(o);
      m.uid = *fb::AccountId(u->uid);
    }
    if (ids[1]) {
      m.gid = *ids[1];
    } else if (!pieces[1].empty()) {
      if (!groups) return fail(Ending::kNoFile);
      const fb::Group* found = nullptr;
      for (const fb::Group& g : *groups) {
        if (g.name != pieces[1]) continue;
        if (!fb::AccountId(g.gid)) return fail(Ending::kBadGroupLine);
        if (found == nullptr) found = &g;
      }
      if (found == nullptr) return fail(Ending::kNoGroup);
      m.gid = *fb::AccountId(found->gid);
    }
  } else {
    return fail(Ending::kInvalidUser);
  }

  // Supplementary groups: those that list the user's name (root's without
  // USER, else that of the first entry with the resulting uid) and are not
  // named after it.  No such user, or no group file, leaves none.
  std::optional<std::string> name;
  if (value.empty()) {
    name = "root";
  } else if (users) {
    const fb::User* u = nullptr;
    if (first_user(with_uid(m.uid), &u) == Ending::kBadPasswdLine) {
      return fail(Ending::kBadPasswdLine);
    }
    if (u != nullptr) name = u->name;
  }
  if (name && groups) {
    for (const fb::Group& g : *groups) {
      if (g.name == *name) continue;
      for (const std::string& member : g.members) {
        if (member == *name) {
          if (!fb::AccountId(g.gid)) return fail(Ending::kBadGroupLine);
          m.additional_gids.push_back(*fb::AccountId(g.gid));
          break;
        }
      }
    }
  }
  return m;
}

// Whether error is the failure the model expects.
bool IsExpected(const fb::Error& e, Ending want, const std::string& user) {
  switch (want) {
    case Ending::kInvalidUser:
      return e.text() == "invalid USER value " + user;
    case Ending::kOutOfRange:
      return e.text() ==
             "invalid USER value " + user + ": user and group ids run from 0 to 2147483647";
    case Ending::kBadPasswdLine:
    case Ending::kBadGroupLine:
      return e.text().find(want == Ending::kBadPasswdLine
                               ? "/etc/passwd: line "
                               : "/etc/group: line ") != std::string::npos &&
             e.text().ends_with(
                 ": user and group ids are plain decimal numbers from 0 to 2147483647");
    case Ending::kNoUser:
      return e.Is(fb::ErrNoUsersFound);
    case Ending::kNoGroup:
      return e.Is(fb::ErrNoGroupsFound);
    case Ending::kNoFile:
      return e.Is(fb::ErrnoError(ENOENT));
    case Ending::kApplied:
      return false;
  }
  return false;
}

std::vector<std::string_view> Split(std::string_view text) {
  std::vector<std::string_view> parts;
  while (parts.size() < 4) {
    size_t sep = text.find("\n--\n");
    parts.push_back(text.substr(0, sep));
    if (sep == std::string_view::npos) break;
    text.remove_prefix(sep + 4);
  }
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TheScratch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Scratch& s = TheScratch();
  const std::vector<std::string_view> parts = Split(AsText(data, size));
  fb::fuzzing::CheckKeptMatchesFullParse(parts[0], fb::ImageShape(),
                                         {.replace_invalid_utf8 = true});
  auto image = fb::ParseImage(parts[0]);
  if (!image) return 0;
  Place(s.passwd, parts.size() > 1 ? std::optional(parts[1]) : std::nullopt);
  Place(s.group, parts.size() > 2 ? std::optional(parts[2]) : std::nullopt);
  const std::vector<std::string> given =
      parts.size() > 3 ? fb::fuzzing::SplitAt(parts[3], "\n") : std::vector<std::string>{};

  const fb::Context ctx = fb::WithNamespace(fb::Context::Background(), "default");
  fb::oci::Spec spec;
  FUZZ_CHECK(fb::PopulateDefaultUnixSpec(ctx, spec, "fuzz").has_value(), "default spec");
  spec.root = fb::oci::Root{s.root, false};
  const fb::ImageConfig& config = image->config;
  const fb::Status applied =
      fb::WithImageConfig(config, given)(ctx, *s.client, fb::ContainerRecord{}, spec);
  const std::string user = "USER " + config.user + ": ";

  if (applied) {
    // The arguments, working directory and environment are set before any
    // lookup, whatever the account files hold.
    const fb::oci::Process& p = *spec.process;
    std::vector<std::string> args = config.entrypoint;
    const std::vector<std::string>& rest = given.empty() ? config.cmd : given;
    args.insert(args.end(), rest.begin(), rest.end());
    FUZZ_CHECK(p.args == args, "arguments are not Entrypoint, then those given, else Cmd");
    FUZZ_CHECK(p.cwd == (config.working_dir.empty() ? "/" : config.working_dir), p.cwd);
    std::vector<std::string> env;
    for (const std::string& e : config.env.empty() ? fb::DefaultUnixEnv() : config.env) {
      if (!e.empty()) env.push_back(e);
    }
    FUZZ_CHECK(p.env == env, "environment is not the image's without empty entries");
  }

  const ModelUser want = Model(config.user, s);
  if (auto unreadable = UnreadableAccountFile(s)) {
    // Whether a lookup reads the bad file depends on the form; the failure,
    // if any, is the model's or that file's, or a bad line before the long
    // one in a file the model could not read.
    if (!applied) {
      FUZZ_CHECK(applied.error().text().ends_with(
                     unreadable->text().substr(unreadable->text().find(": line longer than"))) ||
                     IsExpected(applied.error(), want.outcome, config.user) ||
                     IsExpected(applied.error(), Ending::kBadPasswdLine, config.user) ||
                     IsExpected(applied.error(), Ending::kBadGroupLine, config.user),
                 user + applied.error().text() + " (the file: " + unreadable->text() + ")");
    }
  } else if (!applied) {
    FUZZ_CHECK(want.outcome != Ending::kApplied, user + "failed: " + applied.error().text());
    FUZZ_CHECK(IsExpected(applied.error(), want.outcome, config.user),
               user + "failed otherwise than the model: " + applied.error().text());
  } else {
    FUZZ_CHECK(want.outcome == Ending::kApplied, user + "applied; the model fails it");
    const fb::oci::Process& p = *spec.process;
    FUZZ_CHECK(p.user.uid == want.uid && p.user.gid == want.gid,
               user + std::to_string(p.user.uid) + ":" + std::to_string(p.user.gid) + ", model " +
                   std::to_string(want.uid) + ":" + std::to_string(want.gid));
    FUZZ_CHECK(p.user.additional_gids == want.additional_gids,
               user + "supplementary groups differ from the model");
  }
  // Nothing of this input is left for the next.
  Place(s.passwd, std::nullopt);
  Place(s.group, std::nullopt);
  return 0;
}
