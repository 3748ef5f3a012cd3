// The whole job against its floors.  Generates a large Docker save archive
// (bench/bench_archive.h), then, each from a fresh private daemon root,
// runs the floors and the built ferrobake binary, and prints per stage the
// wall time, the rate, the CPU time the process spent against its wall time,
// the peak resident memory, and the tool's time as a ratio to its floor.
//
// Floors: `cat` and `sha256sum` of the archive; `tar -x` of every layer into
// a fresh directory on the same file system as the daemon's root; and
// minimal_client_bench, which does only the daemon work the job needs (blob
// writes, then prepare, apply and commit per layer).
//
// Targets, printed last: the whole wall within 1.03 x the minimal client's;
// the tool's CPU time within 1.1 x the minimal client's plus that of
// sha256sum of the archive (the client hashes nothing, the tool every byte);
// peak RSS under 32 MiB.
//
// The tool runs as a user runs it: the real binary, in a private mount
// namespace whose /run/containerd is the private daemon's directory.  Its
// stages are cut at the moments its own two log lines arrive on the pipe and
// at the moment it makes its temporary mount directory (the first thing the
// container stage does on disk; XDG_RUNTIME_DIR points into a watched
// directory); CPU time and the resident high-water mark are read from
// /proc/<pid> at each cut and from wait4 at the end, children included.
//
// Every run starts with the file systems' dirty data written back (sync):
// the few GiB each run writes would otherwise be flushed during the next
// one, which the earlier program would then be charged for.
//
// Never fails on a figure: it exits 0 with the figures, and 1 only when the
// archive cannot be made or the job itself or a floor fails.
//
// Usage: whole_job_bench [--size MiB] [--gzip] [--work DIR] [--keep] [--rounds N]
//                        [--reimport]
// A --work directory that already holds a plan is used as it is, without
// generating the archive again.
//
// --reimport measures instead what a run costs when the daemon already holds
// the content, on one daemon: a first run of an archive whose layer files
// are named after their digests; its container and the container's snapshot
// removed; a second run of the same archive; then a run of a second archive
// that shares all but its top layer with the first.

#include <fcntl.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_archive.h"
#include "container/container_id.h"
#include "daemon/client.h"
#include "daemon/namespaces.h"
#include "testing/private_daemon.h"
#include "testing/tool_runner.h"
#include "unpack/snapshotter.h"

extern char** environ;

namespace {

using ferrobake::testing::BenchArchive;
using ferrobake::testing::PrivateDaemon;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "whole_job_bench: %s\n", what.c_str());
  std::exit(1);
}

double Seconds(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }
double Since(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// A moment in a measured process's life.
struct Mark {
  std::string what;
  double at = 0;       // seconds since the start
  double cpu = 0;      // user + system seconds so far, reaped children included
  double hwm_mib = 0;  // resident high-water mark so far
};

struct Measured {
  int status = -1;
  double wall = 0;
  double user = 0, sys = 0;
  double maxrss_mib = 0;
  std::string out, err;
  std::vector<Mark> marks;
  double cpu() const { return user + sys; }
  const Mark* Find(const std::string& what) const {
    for (const auto& m : marks) {
      if (m.what.find(what) != std::string::npos) return &m;
    }
    return nullptr;
  }
};

struct Launch {
  std::vector<std::string> argv;
  std::vector<std::string> extra_env;
  // When set: a private mount namespace with this directory on /run/containerd.
  std::string run_containerd;
  // When set: a mark "mkdir <name>" for each directory made in it.
  std::string watch_dir;
  bool discard_stdout = false;
};

void ReadProc(pid_t pid, Mark& m) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string x; fields >> x && f.size() < 16;) f.push_back(x);
    // Fields 14 to 17 of the file (utime, stime, cutime, cstime), counted
    // from the state, which is field 3.
    if (f.size() >= 15) {
      const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
      m.cpu = (std::stod(f[11]) + std::stod(f[12]) + std::stod(f[13]) + std::stod(f[14])) / tick;
    }
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) m.hwm_mib = std::stod(line.substr(6)) / 1024.0;
  }
}

Measured Run(const Launch& launch) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) Die("pipe");
  int watch = -1;
  if (!launch.watch_dir.empty()) {
    watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 || inotify_add_watch(watch, launch.watch_dir.c_str(), IN_CREATE) < 0) {
      Die("inotify on " + launch.watch_dir);
    }
  }
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
  for (const auto& e : launch.extra_env) env_store.push_back(e);
  std::vector<char*> envp, argv;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = launch.argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);

  sync();  // earlier runs' dirty pages are not this run's cost
  const auto start = Clock::now();
  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    if (!launch.run_containerd.empty()) {
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount(launch.run_containerd.c_str(), "/run/containerd", nullptr, MS_BIND | MS_REC,
                nullptr) != 0) {
        _exit(126);
      }
    }
    dup2(devnull, STDIN_FILENO);
    dup2(launch.discard_stdout ? devnull : out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ::close(devnull);

  Measured m;
  std::string partial;
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    pollfd fds[3] = {{out_open ? out[0] : -1, POLLIN, 0},
                     {err_open ? err[0] : -1, POLLIN, 0},
                     {watch, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      Die("poll");
    }
    const auto now = Clock::now();
    if (fds[2].revents & POLLIN) {
      alignas(inotify_event) char ev[4096];
      ssize_t n = ::read(watch, ev, sizeof ev);
      for (ssize_t at = 0; at < n;) {
        auto* e = reinterpret_cast<inotify_event*>(ev + at);
        Mark mark{std::string("mkdir ") + (e->len ? e->name : ""), Since(start, now)};
        ReadProc(pid, mark);
        m.marks.push_back(mark);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0)
        out_open = false;
      else
        m.out.append(buf, static_cast<size_t>(n));
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      ssize_t n = ::read(err[0], buf, sizeof buf);
      if (n <= 0) {
        err_open = false;
      } else {
        m.err.append(buf, static_cast<size_t>(n));
        partial.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
          Mark mark{partial.substr(0, nl), Since(start, now)};
          ReadProc(pid, mark);
          m.marks.push_back(mark);
          partial.erase(0, nl + 1);
        }
      }
    }
  }
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid) Die("wait4");
  m.wall = Since(start, Clock::now());
  ::close(out[0]);
  ::close(err[0]);
  if (watch >= 0) ::close(watch);
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  m.user = Seconds(ru.ru_utime);
  m.sys = Seconds(ru.ru_stime);
  m.maxrss_mib = ru.ru_maxrss / 1024.0;
  return m;
}

void MustSucceed(const Measured& m, const std::string& what) {
  if (m.status != 0) {
    Die(what + " exited with status " + std::to_string(m.status) + "; its standard error:\n" +
        m.err);
  }
}

// Waits until the file systems hold no dirty data.  Every run writes a few
// GiB (blobs, then the unpacked layers); left to the kernel, their
// writeback goes on into the next run, which then competes with it for the
// disk and the CPU and is slower for it.  Without this, each run is slower
// than the one before, and the quickest of each program is whichever ran
// first.
void SettleWriteback() { ::sync(); }

std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

double MB(int64_t bytes) { return static_cast<double>(bytes) / 1e6; }

void Row(const char* stage, double wall, double mb, std::optional<double> cpu,
         std::optional<double> rss, std::optional<double> floor, const char* floor_name) {
  std::printf("  %-24s %8.2f s", stage, wall);
  if (mb > 0)
    std::printf(" %8.1f MB/s", mb / wall);
  else
    std::printf(" %13s", "");
  if (cpu)
    std::printf("  cpu %6.2f s %5.1f %%", *cpu, 100 * *cpu / wall);
  else
    std::printf("  %20s", "");
  if (rss)
    std::printf("  rss %6.1f MiB", *rss);
  else
    std::printf("  %14s", "");
  if (floor) std::printf("  %5.3f x %s", wall / *floor, floor_name);
  std::printf("\n");
}

struct Args {
  int64_t size_mib = 1024;
  bool gzip = false;
  std::string work;
  bool keep = false;
  int rounds = 1;
  bool reimport = false;
};

Args Parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--size" && i + 1 < argc) {
      a.size_mib = std::atoll(argv[++i]);
    } else if (arg == "--gzip") {
      a.gzip = true;
    } else if (arg == "--work" && i + 1 < argc) {
      a.work = argv[++i];
    } else if (arg == "--rounds" && i + 1 < argc) {
      a.rounds = std::atoi(argv[++i]);
    } else if (arg == "--keep") {
      a.keep = true;
    } else if (arg == "--reimport") {
      a.reimport = true;
    } else {
      Die("usage: whole_job_bench [--size MiB] [--gzip] [--work DIR] [--keep] [--rounds N] "
          "[--reimport]");
    }
  }
  if (a.size_mib <= 0) Die("--size wants a positive number of MiB");
  if (a.rounds <= 0) Die("--rounds wants a positive number");
  return a;
}

std::string SiblingBinary(const std::string& name) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) Die("cannot find my own binary");
  return (self.parent_path() / name).string();
}

// Removes the container a run made, and the container's snapshot, so that
// the next run of the same image can make them again.  The tool's own
// clients create and read containers only; the removal is sent as it travels.
void RemoveContainer(const std::string& socket, const std::string& image_name) {
  auto client = ferrobake::Client::New(socket, {});
  if (!client) Die("connect " + socket + ": " + client.error().text());
  const std::string id = ferrobake::ContainerIDForImage(image_name);
  const ferrobake::Context ctx =
      ferrobake::WithNamespace(ferrobake::Context::Background(), "default");
  {
    // DeleteContainerRequest{id = 1}: the tag, the length, the id.
    if (id.size() > 127) Die("container id too long: " + id);
    std::string req = std::string(1, '\x0a') + static_cast<char>(id.size()) + id;
    grpc::Slice slice(req);
    grpc::ByteBuffer request(&slice, 1), response;
    grpc::GenericStub stub((*client)->channel());
    grpc::CompletionQueue cq;
    ferrobake::CallContext call(ctx);
    auto rpc = stub.PrepareUnaryCall(
        call.get(), "/containerd.services.containers.v1.Containers/Delete", request, &cq);
    rpc->StartCall();
    grpc::Status status;
    rpc->Finish(&response, &status, reinterpret_cast<void*>(1));
    void* tag = nullptr;
    bool ok = false;
    if (!cq.Next(&tag, &ok) || !ok) Die("container delete did not complete");
    if (!status.ok()) Die("delete container " + id + ": " + status.error_message());
  }
  ferrobake::Snapshotter snapshots(**client, "overlayfs");
  if (auto s = snapshots.Remove(ctx, id); !s)
    Die("remove snapshot " + id + ": " + s.error().text());
  (void)(*client)->Close();
}

// The --reimport mode (see the top of the file).
int Reimport(const Args& args, const std::string& work, const std::string& tool) {
  namespace fs = std::filesystem;
  auto make = [&](const std::string& sub, uint64_t top_seed) {
    const std::string dir = work + "/" + sub;
    fs::create_directories(dir);
    std::fprintf(stderr, "whole_job_bench: generating a %lld MiB archive in %s\n",
                 static_cast<long long>(args.size_mib), dir.c_str());
    auto made = ferrobake::testing::MakeBenchArchive(dir, {.total_mib = args.size_mib,
                                                           .layers = 5,
                                                           .gzip = args.gzip,
                                                           .digest_names = true,
                                                           .top_layer_seed = top_seed});
    if (!made) Die(made.error().text());
    return std::move(*made);
  };
  const BenchArchive first = make("first", 0);
  const BenchArchive next = make("next", 0x5eed5eed5eedull);
  const std::string load_before = LoadAverage();

  PrivateDaemon daemon;
  const std::string watched = work + "/xdg-runtime";
  fs::create_directories(watched);
  ::chmod(watched.c_str(), 0700);
  fs::create_directories("/run/containerd");
  auto run = [&](const BenchArchive& archive, const char* what) {
    std::fprintf(stderr, "whole_job_bench: %s\n", what);
    SettleWriteback();
    const std::string bundle = work + "/bundle";
    fs::remove_all(bundle);
    Measured m = Run({.argv = {tool, archive.path, bundle},
                      .extra_env = {"XDG_RUNTIME_DIR=" + watched},
                      .run_containerd = daemon.dir()});
    MustSucceed(m, what);
    return m;
  };
  Measured runs[3];
  runs[0] = run(first, "first run");
  RemoveContainer(daemon.socket(), first.image_name);
  runs[1] = run(first, "second run, same archive");
  runs[2] = run(next, "run of an archive sharing all but its top layer");
  daemon.Stop();

  const char* names[] = {"first run", "same archive again", "all but the top layer held"};
  std::printf("re-import benchmark: %s layers, archive %.1f MB; top layer %.1f MB of %.1f MB\n",
              args.gzip ? "gzip" : "plain", MB(first.size), MB(next.layers.back().size),
              MB(next.size));
  std::printf("load average before %s, after %s; %ld CPUs\n", load_before.c_str(),
              LoadAverage().c_str(), sysconf(_SC_NPROCESSORS_ONLN));
  for (int i = 0; i < 3; ++i) {
    const Mark* opening = runs[i].Find("Opening ");
    const Mark* imported = runs[i].Find("Successfully imported image");
    if (opening == nullptr || imported == nullptr) Die("no progress lines:\n" + runs[i].err);
    std::printf("%s:\n", names[i]);
    Row("import", imported->at - opening->at, MB(i == 2 ? next.size : first.size),
        imported->cpu - opening->cpu, imported->hwm_mib, {}, "");
    Row("whole", runs[i].wall, 0, runs[i].cpu(), runs[i].maxrss_mib, runs[0].wall, "first run");
  }
  std::printf("  second run / first run: %.3f x (target 0.2 x)\n", runs[1].wall / runs[0].wall);
  std::printf("  shared-base run / first run: %.3f x; new layer / archive: %.3f\n",
              runs[2].wall / runs[0].wall,
              static_cast<double>(next.layers.back().size) / static_cast<double>(next.size));
  std::fflush(stdout);
  if (!args.keep && args.work.empty()) fs::remove_all(work);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = Parse(argc, argv);
  namespace fs = std::filesystem;
  std::string work = args.work;
  if (work.empty()) {
    char tmpl[] = "/tmp/ferrobake-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) Die("mkdtemp");
    work = tmpl;
  } else {
    fs::create_directories(work);
  }
  const std::string tool = ferrobake::testing::ToolPath();
  const std::string minimal = SiblingBinary("minimal_client_bench");
  if (args.reimport) return Reimport(args, work, tool);
  const std::string load_before = LoadAverage();

  const std::string plan = work + "/plan";
  std::optional<BenchArchive> made;
  if (!args.work.empty() && fs::exists(plan)) {
    auto read = ferrobake::testing::ReadBenchPlan(plan);
    if (!read) Die(read.error().text());
    made = std::move(*read);
    std::fprintf(stderr, "whole_job_bench: using the archive of %s\n", plan.c_str());
  } else {
    std::fprintf(stderr, "whole_job_bench: generating a %lld MiB archive (%s layers) in %s\n",
                 static_cast<long long>(args.size_mib), args.gzip ? "gzip" : "plain", work.c_str());
    const auto gen_start = Clock::now();
    auto generated = ferrobake::testing::MakeBenchArchive(
        work, {.total_mib = args.size_mib, .layers = 5, .gzip = args.gzip});
    if (!generated) Die(generated.error().text());
    if (auto s = ferrobake::testing::WriteBenchPlan(*generated, plan); !s) Die(s.error().text());
    made = std::move(*generated);
    std::fprintf(stderr, "whole_job_bench: generated in %.1f s\n", Since(gen_start, Clock::now()));
  }
  const BenchArchive& archive = *made;
  const bool gzip = !archive.layers.empty() && archive.layers[0].path.ends_with(".gz");

  int64_t layer_bytes = 0, layer_plain_bytes = 0, files = 0;
  for (const auto& l : archive.layers) {
    layer_bytes += l.size;
    layer_plain_bytes += l.uncompressed_size;
    files += l.files;
  }

  // Daemons and extracted trees are removed only after the last run: the
  // file system may discard freed blocks at once, which makes removing a
  // few GiB take minutes, and nothing of that belongs to any figure.
  std::vector<std::unique_ptr<PrivateDaemon>> spent;
  std::vector<std::string> trash;

  // --- floors ---------------------------------------------------------------------
  std::fprintf(stderr, "whole_job_bench: floors\n");
  Measured cat = Run({.argv = {"cat", archive.path}, .discard_stdout = true});
  MustSucceed(cat, "cat");
  Measured sha = Run({.argv = {"sha256sum", archive.path}, .discard_stdout = true});
  MustSucceed(sha, "sha256sum");
  double tar_wall = 0, tar_cpu = 0;
  {
    // Extracted next to the daemons' roots (under /tmp): the same file system.
    char tmpl[] = "/tmp/ferrobake-tar-x-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) Die("mkdtemp");
    const std::string into_base = tmpl;
    for (size_t i = 0; i < archive.layers.size(); ++i) {
      const std::string into = into_base + "/" + std::to_string(i);
      fs::create_directories(into);
      std::vector<std::string> tar_args = {"tar", "-x", "-f", archive.layers[i].path, "-C", into};
      if (gzip) tar_args.insert(tar_args.begin() + 1, "--use-compress-program=unpigz");
      Measured t = Run({.argv = tar_args});
      MustSucceed(t, "tar -x");
      tar_wall += t.wall;
      tar_cpu += t.cpu();
    }
    trash.push_back(into_base);
  }

  auto run_minimal = [&](Measured& floor, double& floor_blobs, double& floor_unpack) {
    std::fprintf(stderr, "whole_job_bench: minimal client\n");
    SettleWriteback();
    PrivateDaemon& daemon = *spent.emplace_back(std::make_unique<PrivateDaemon>());
    floor = Run({.argv = {minimal, daemon.socket(), plan}});
    daemon.Stop();
    MustSucceed(floor, "minimal_client_bench");
    std::istringstream out(floor.out);
    std::string word;
    int64_t bytes;
    out >> word >> floor_blobs >> bytes >> word >> floor_unpack >> bytes;
    if (!out) Die("minimal_client_bench printed: " + floor.out);
  };
  auto run_tool = [&](Measured& job) {
    std::fprintf(stderr, "whole_job_bench: ferrobake\n");
    SettleWriteback();
    PrivateDaemon& daemon = *spent.emplace_back(std::make_unique<PrivateDaemon>());
    const std::string watched = work + "/xdg-runtime";
    fs::create_directories(watched);
    ::chmod(watched.c_str(), 0700);
    fs::create_directories("/run/containerd");
    const std::string bundle = work + "/bundle";
    fs::remove_all(bundle);
    job = Run({.argv = {tool, archive.path, bundle},
               .extra_env = {"XDG_RUNTIME_DIR=" + watched},
               .run_containerd = daemon.dir(),
               .watch_dir = watched});
    daemon.Stop();
    MustSucceed(job, "ferrobake");
    if (!fs::exists(bundle + "/config.json") || !fs::exists(bundle + "/mount.sh")) {
      Die("ferrobake exited 0 but wrote no bundle");
    }
  };
  // Rounds alternate which of the two goes first; the quickest whole run of
  // each is reported, the least disturbed by whatever else the machine does.
  Measured floor, job;
  double floor_blobs = 0, floor_unpack = 0;
  std::vector<double> floor_walls, job_walls;
  for (int round = 0; round < args.rounds; ++round) {
    Measured f, j;
    double fb = 0, fu = 0;
    if (round % 2 == 0) {
      run_minimal(f, fb, fu);
      run_tool(j);
    } else {
      run_tool(j);
      run_minimal(f, fb, fu);
    }
    floor_walls.push_back(f.wall);
    job_walls.push_back(j.wall);
    if (round == 0 || f.wall < floor.wall) {
      floor = f;
      floor_blobs = fb;
      floor_unpack = fu;
    }
    if (round == 0 || j.wall < job.wall) job = j;
  }
  const std::string load_after = LoadAverage();

  // --- figures --------------------------------------------------------------------
  const Mark* opening = job.Find("Opening ");
  const Mark* imported = job.Find("Successfully imported image");
  const Mark* mkdir = job.Find("mkdir ");
  if (opening == nullptr || imported == nullptr)
    Die("ferrobake wrote no progress lines:\n" + job.err);
  Mark end{"exit", job.wall, job.cpu(), job.maxrss_mib};
  const Mark* unpacked = mkdir != nullptr ? mkdir : &end;

  std::printf(
      "whole job benchmark: %s layers, archive %.1f MB (%lld files in %zu layers: %lld small, "
      "%lld of 100 MB; layers %.1f MB as stored, %.1f MB uncompressed)\n",
      gzip ? "gzip" : "plain", MB(archive.size), static_cast<long long>(files),
      archive.layers.size(), static_cast<long long>(archive.small_files),
      static_cast<long long>(archive.big_files), MB(layer_bytes), MB(layer_plain_bytes));
  std::printf("load average before %s, after %s; %ld CPUs\n", load_before.c_str(),
              load_after.c_str(), sysconf(_SC_NPROCESSORS_ONLN));
  if (args.rounds > 1) {
    std::printf("%d rounds, whole wall of each (s): minimal client", args.rounds);
    for (double w : floor_walls) std::printf(" %.2f", w);
    std::printf("; ferrobake");
    for (double w : job_walls) std::printf(" %.2f", w);
    std::printf("; the quickest of each below\n");
  }
  std::printf("floors:\n");
  Row("cat archive", cat.wall, MB(archive.size), cat.cpu(), cat.maxrss_mib, {}, "");
  Row("sha256sum archive", sha.wall, MB(archive.size), sha.cpu(), sha.maxrss_mib, {}, "");
  Row("tar -x of the layers", tar_wall, MB(layer_bytes), tar_cpu, {}, {}, "");
  Row("minimal client: blobs", floor_blobs, MB(archive.size), {}, {}, {}, "");
  Row("minimal client: unpack", floor_unpack, MB(layer_bytes), {}, {}, {}, "");
  Row("minimal client: whole", floor.wall, MB(archive.size), floor.cpu(), floor.maxrss_mib, {}, "");
  std::printf("ferrobake (the built binary):\n");
  Row("connect and open", opening->at, 0, opening->cpu, opening->hwm_mib, {}, "");
  Row("import", imported->at - opening->at, MB(archive.size), imported->cpu - opening->cpu,
      imported->hwm_mib, floor_blobs, "minimal blobs");
  Row("unpack", unpacked->at - imported->at, MB(layer_bytes), unpacked->cpu - imported->cpu,
      unpacked->hwm_mib, floor_unpack, "minimal unpack");
  if (mkdir != nullptr) {
    Row("container and bundle", end.at - mkdir->at, 0, end.cpu - mkdir->cpu, end.hwm_mib, {}, "");
  }
  Row("whole", job.wall, MB(archive.size), job.cpu(), job.maxrss_mib, floor.wall, "minimal whole");
  std::printf("  unpack vs tar -x: %.3f x; import vs sha256sum: %.3f x\n",
              (unpacked->at - imported->at) / tar_wall, (imported->at - opening->at) / sha.wall);

  // The wall floor is the minimal client, which does the daemon work alone.
  // Its CPU is no floor for the tool's on its own: the client takes every
  // digest from the plan, while the tool computes the digest of every byte
  // it reads, so the CPU floor adds sha256sum of the whole archive.
  const double wall_ratio = job.wall / floor.wall;
  const double cpu_floor = floor.cpu() + sha.cpu();
  const double cpu_ratio = job.cpu() / cpu_floor;
  std::printf("targets:\n");
  std::printf("  whole wall within 1.03 x the floor (the minimal client's wall):  %.3f x  %s\n",
              wall_ratio, wall_ratio <= 1.03 ? "met" : "MISSED");
  std::printf(
      "  tool cpu within 1.1 x (the minimal client's cpu + sha256sum of the archive):"
      "  %.2f s / (%.2f s + %.2f s) = %.3f x  %s\n",
      job.cpu(), floor.cpu(), sha.cpu(), cpu_ratio, cpu_ratio <= 1.1 ? "met" : "MISSED");
  std::printf("  peak RSS under 32 MiB:  %.1f MiB  %s\n", job.maxrss_mib,
              job.maxrss_mib < 32 ? "met" : "MISSED");
  std::fflush(stdout);

  std::fprintf(stderr, "whole_job_bench: removing the daemons' directories\n");
  spent.clear();
  for (const auto& t : trash) fs::remove_all(t);
  if (!args.keep && args.work.empty()) fs::remove_all(work);
  return 0;
}
