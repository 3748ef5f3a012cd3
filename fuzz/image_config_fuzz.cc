// Fuzz harness for taking an image's run configuration into the runtime
// spec (WithImageConfig): its USER value, resolved against the image's own
// account files, its environment, arguments and working directory.
//
// Input: the image configuration document, then optionally "/etc/passwd"
// and "/etc/group" of the image's root filesystem, separated by lines "--"
// (a file the input leaves out does not exist).  The spec is the default
// one with its root path on a scratch directory holding those files, as for
// a container record without a snapshot.
//
// Properties: a configuration that reads either applies or fails with one of
// the lookups' answers (no such user or group, a missing account file, an
// over-long line) or "invalid USER value VALUE"; what applies matches a
// model written from the documented rules: the user and group of each USER
// form (a number keeps its low 32 bits; a name is the first entry of that
// name), the supplementary groups of the resulting uid, the arguments
// (Entrypoint then Cmd), the working directory ("/" when none) and the
// environment (the image's without empty entries, else the default PATH).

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
    atexit([] {
      Scratch& s = *scratch;
      unlink(s.passwd.c_str());
      unlink(s.group.c_str());
      unlink((s.dir + "/socket").c_str());
      rmdir((s.root + "/etc").c_str());
      rmdir(s.root.c_str());
      rmdir(s.dir.c_str());
    });
    return s;
  }();
  return *scratch;
}

// Writes bytes to path, or removes path when there are none to write.
void Place(const std::string& path, const std::optional<std::string_view>& bytes) {
  if (!bytes) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) abort();
    return;
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) abort();
  for (size_t done = 0; done < bytes->size();) {
    ssize_t n = write(fd, bytes->data() + done, bytes->size() - done);
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
  close(fd);
}

// A USER piece read as a number: an optional sign, then decimal digits whose
// value fits in 64 signed bits.
std::optional<int64_t> ModelNumber(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > (static_cast<__int128>(1) << 63)) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > INT64_MAX || v < INT64_MIN) return std::nullopt;
  return static_cast<int64_t>(v);
}

// What a lookup can answer for the image's own files, besides finding.
bool LookupAnswer(const fb::Error& e) {
  return e.Is(fb::ErrNoUsersFound) || e.Is(fb::ErrNoGroupsFound) || e.Is(fb::ErrnoError(ENOENT)) ||
         e.text().find("line longer than") != std::string::npos;
}

struct ModelUser {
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

// True when both account files are missing or read; a file that exists and
// does not read (an over-long line) fails whichever lookup reads it, which
// the model leaves out.
bool AccountFilesRead(const Scratch& s) {
  auto users = fb::ParsePasswdFileFilter(s.passwd, nullptr);
  auto groups = fb::ParseGroupFileFilter(s.group, nullptr);
  return (users || users.error().Is(fb::ErrnoError(ENOENT))) &&
         (groups || groups.error().Is(fb::ErrnoError(ENOENT)));
}

// The user that USER value names, by the documented rules; nullopt when the
// option must fail.
std::optional<ModelUser> Model(const std::string& value, const Scratch& s) {
  const auto users = Users(s);
  const auto groups = Groups(s);
  auto user_named = [&](const std::string& name) -> const fb::User* {
    if (!users) return nullptr;
    for (const fb::User& u : *users) {
      if (u.name == name) return &u;
    }
    return nullptr;
  };
  std::vector<std::string> pieces;
  for (size_t start = 0;;) {
    size_t colon = value.find(':', start);
    pieces.push_back(value.substr(start, colon == std::string::npos ? colon : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  ModelUser m;
  if (value.empty()) {
    // No USER: root, and root's groups by name.
  } else if (pieces.size() == 1) {
    if (auto n = ModelNumber(value)) {
      m.uid = static_cast<uint32_t>(*n);
      if (users) {
        for (const fb::User& u : *users) {
          if (u.uid == int64_t{m.uid}) {
            m.gid = static_cast<uint32_t>(u.gid);
            break;
          }
        }
      }
    } else {
      const fb::User* u = user_named(value);
      if (u == nullptr) return std::nullopt;
      m.uid = static_cast<uint32_t>(u->uid);
      m.gid = static_cast<uint32_t>(u->gid);
    }
  } else if (pieces.size() == 2) {
    // An empty piece is neither a number nor a name: it leaves 0.
    if (auto n = ModelNumber(pieces[0])) {
      m.uid = static_cast<uint32_t>(*n);
    } else if (!pieces[0].empty()) {
      const fb::User* u = user_named(pieces[0]);
      if (u == nullptr) return std::nullopt;
      m.uid = static_cast<uint32_t>(u->uid);
    }
    if (auto n = ModelNumber(pieces[1])) {
      m.gid = static_cast<uint32_t>(*n);
    } else if (!pieces[1].empty()) {
      if (!groups) return std::nullopt;
      bool found = false;
      for (const fb::Group& g : *groups) {
        if (g.name == pieces[1]) {
          m.gid = static_cast<uint32_t>(g.gid);
          found = true;
          break;
        }
      }
      if (!found) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }

  // Supplementary groups: those that list the user's name (root's without
  // USER, else that of the first entry with the resulting uid) and are not
  // named after it.  No such user, or no group file, leaves none.
  std::optional<std::string> name;
  if (value.empty()) {
    name = "root";
  } else if (users) {
    for (const fb::User& u : *users) {
      if (u.uid == int64_t{m.uid}) {
        name = u.name;
        break;
      }
    }
  }
  if (name && groups) {
    for (const fb::Group& g : *groups) {
      if (g.name == *name) continue;
      for (const std::string& member : g.members) {
        if (member == *name) {
          m.additional_gids.push_back(static_cast<uint32_t>(g.gid));
          break;
        }
      }
    }
  }
  return m;
}

std::vector<std::string_view> Split(std::string_view text) {
  std::vector<std::string_view> parts;
  while (parts.size() < 3) {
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
  auto image = fb::ParseImage(parts[0]);
  if (!image) return 0;
  Place(s.passwd, parts.size() > 1 ? std::optional(parts[1]) : std::nullopt);
  Place(s.group, parts.size() > 2 ? std::optional(parts[2]) : std::nullopt);

  const fb::Context ctx = fb::WithNamespace(fb::Context::Background(), "default");
  fb::oci::Spec spec;
  FUZZ_CHECK(fb::PopulateDefaultUnixSpec(ctx, spec, "fuzz").has_value(), "default spec");
  spec.root = fb::oci::Root{s.root, false};
  const fb::ImageConfig& config = image->config;
  fb::Status applied = fb::WithImageConfig(config, {})(ctx, *s.client, fb::ContainerRecord{}, spec);

  if (!AccountFilesRead(s)) {
    FUZZ_CHECK(applied || LookupAnswer(applied.error()) ||
                   applied.error().text() == "invalid USER value " + config.user,
               "USER " + config.user + ": " + Outcome(applied));
    return 0;
  }
  const std::optional<ModelUser> want = Model(config.user, s);
  if (!applied) {
    const fb::Error& e = applied.error();
    FUZZ_CHECK(!want.has_value(), "USER " + config.user + " failed: " + e.text());
    FUZZ_CHECK(LookupAnswer(e) || e.text() == "invalid USER value " + config.user,
               "USER " + config.user + ": " + e.text());
    return 0;
  }
  FUZZ_CHECK(want.has_value(), "USER " + config.user + " applied; the model fails it");
  const fb::oci::Process& p = *spec.process;
  FUZZ_CHECK(p.user.uid == want->uid && p.user.gid == want->gid,
             "USER " + config.user + ": " + std::to_string(p.user.uid) + ":" +
                 std::to_string(p.user.gid) + ", model " + std::to_string(want->uid) + ":" +
                 std::to_string(want->gid));
  FUZZ_CHECK(p.user.additional_gids == want->additional_gids,
             "USER " + config.user + ": supplementary groups differ from the model");

  std::vector<std::string> args = config.entrypoint;
  args.insert(args.end(), config.cmd.begin(), config.cmd.end());
  FUZZ_CHECK(p.args == args, "arguments are not Entrypoint then Cmd");
  FUZZ_CHECK(p.cwd == (config.working_dir.empty() ? "/" : config.working_dir), p.cwd);
  std::vector<std::string> env;
  for (const std::string& e : config.env.empty() ? fb::DefaultUnixEnv() : config.env) {
    if (!e.empty()) env.push_back(e);
  }
  FUZZ_CHECK(p.env == env, "environment is not the image's without empty entries");
  return 0;
}
