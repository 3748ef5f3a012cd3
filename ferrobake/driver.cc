#include "ferrobake/driver.h"

#include <fcntl.h>
#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>

#include "container/container_id.h"
#include "container/image_config_opts.h"
#include "container/new_container.h"
#include "daemon/allocation_failure.h"
#include "daemon/client.h"
#include "daemon/context.h"
#include "daemon/escape_controls.h"
#include "daemon/leases.h"
#include "daemon/namespaces.h"
#include "daemon/os_error.h"
#include "ferrobake/bundle_writer.h"
#include "ferrobake/descriptor_limit.h"
#include "ferrobake/flags.h"
#include "ferrobake/interrupt.h"
#include "ferrobake/log_line.h"
#include "ferrobake/progress.h"
#include "ferrobake/stall_guard.h"
#include "import/image_import.h"
#include "unpack/image.h"
#include "unpack/snapshotter.h"

namespace ferrobake {
namespace {

// The archive file, open read-only for the run; closed when this goes away.
class ArchiveFile {
 public:
  explicit ArchiveFile(int fd) : fd_(fd) {}
  ~ArchiveFile() { Close(); }
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;
  ArchiveFile(ArchiveFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ArchiveFile& operator=(ArchiveFile&&) = delete;

  int fd() const { return fd_; }
  // Closing errors are ignored: the file was only read.
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Everything the stages share.  The client and the archive are borrowed from
// Run, which releases them.
struct RunState {
  const Args& args;
  const Client& client;
  Context ctx;
  // Told which stage runs, so an interruption notice can name it; may be null.
  InterruptWatcher* watcher;
  // The overlayfs snapshot service; taking it makes no daemon call.  The
  // bundle's mounts are asked of it at the end.
  Snapshotter snapshots;
  ArchiveFile* archive = nullptr;
  // Set by ImportArchive: the first image record's name.
  std::string image_name;
  // Set by UnpackImage.
  std::optional<StoredImage> image;
  // Set by CreateContainer: names the container, its snapshot and the mounts
  // written to the bundle.
  std::string container_id;
  std::optional<Container> container;
  // The progress line on a terminal; null off a terminal.
  TerminalProgress* progress = nullptr;
};

void ShowStage(const RunState& state, std::string_view stage) {
  if (state.progress != nullptr) state.progress->Stage(stage);
}

// Connects to the daemon at the fixed socket path (at most 10 seconds, and
// no longer than until the run is cancelled).
Result<std::unique_ptr<Client>> Connect(const Context& ctx) {
  return Client::New(kDefaultSocket, {WithDialContext(ctx)});
}

// Opens the archive read-only, never creating or truncating it; failure reads
// "open PATH: reason".  The open never waits: a FIFO that nobody has opened
// for writing yet is waited for by the import's reads, which a cancelled run
// ends (opening it in blocking mode would wait where no signal reaches).
Result<ArchiveFile> OpenArchive(const std::string& path) {
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(OsError("open", path, errno));
  return ArchiveFile(fd);
}

// Brings the archive's images into the daemon and picks the first one, the
// first named image of the archive's index.
Status ImportArchive(RunState& state) {
  std::vector<ImportOpt> opts;
  if (state.progress != nullptr) {
    opts.push_back(WithImportProgress([progress = state.progress](int64_t done, int64_t total) {
      progress->ImportBytes(done, total);
    }));
  }
  FB_ASSIGN_OR_RETURN(std::vector<ImageRecord> images,
                      Import(state.ctx, state.client, state.archive->fd(), opts));
  if (images.empty()) {
    return Fail("no image was imported: the archive " + state.args.archive_path +
                " names no image");
  }
  state.image_name = images.front().name;
  // The name is the archive's own text: a newline in it would forge a log
  // line of its own and an escape sequence would reach the terminal.
  LogLine("Successfully imported image " + EscapeControls(state.image_name) + "\n");
  return Ok();
}

// Looks the image up again and applies its layers onto "overlayfs".
Status UnpackImage(RunState& state) {
  ShowStage(state, "Unpacking");
  FB_ASSIGN_OR_RETURN(StoredImage image, GetImage(state.ctx, state.client, state.image_name));
  state.image.emplace(std::move(image));
  std::vector<UnpackOpt> opts;
  if (state.progress != nullptr) {
    opts.push_back(WithLayerProgress([progress = state.progress](size_t layer, size_t count) {
      progress->UnpackLayer(layer, count);
    }));
  }
  return state.image->Unpack(state.ctx, kDefaultSnapshotter, opts);
}

// Creates the container record with a writable snapshot on the image's layers
// and a runtime spec completed from the image's configuration.
Status CreateContainer(RunState& state) {
  ShowStage(state, "Creating container");
  // The daemon accepts only identifier-shaped ids; a name holding "/" is
  // turned into one, the same text naming the snapshot.
  state.container_id = ContainerIDForImage(state.image_name);
  const StoredImage& image = *state.image;
  FB_ASSIGN_OR_RETURN(
      Container container,
      NewContainer(state.ctx, state.client, state.container_id,
                   {WithNewSnapshot(state.container_id, image),
                    WithNewSpec({WithImageConfigArgs(
                        ImageConfigSourceFor(state.client, image.Record()), {})})}));
  state.container.emplace(std::move(container));
  return Ok();
}

// Reads the spec back from the daemon and writes the bundle: rootfs and
// config.json first, then mount.sh from the snapshot's mounts, all into the
// one output directory the first half resolves.
Status WriteBundle(RunState& state) {
  ShowStage(state, "Writing bundle");
  FB_ASSIGN_OR_RETURN(oci::Spec spec, state.container->Spec(state.ctx));
  BundleDir bundle(state.args.output_dir);
  FB_RETURN_IF_ERROR(WriteBundleConfig(bundle, spec));
  FB_ASSIGN_OR_RETURN(std::vector<Mount> mounts,
                      state.snapshots.Mounts(state.ctx, state.container_id));
  return WriteBundleMounts(bundle, mounts);
}

// The stages that run with the archive open, in order; the first failure ends them.
Status RunStages(RunState& state) {
  auto enter = [&state](const char* stage) {
    if (state.watcher != nullptr) state.watcher->EnterStage(stage);
  };
  enter("import");
  FB_RETURN_IF_ERROR(ImportArchive(state));
  enter("unpack");
  FB_RETURN_IF_ERROR(UnpackImage(state));
  enter("container");
  FB_RETURN_IF_ERROR(CreateContainer(state));
  enter("bundle");
  FB_RETURN_IF_ERROR(WriteBundle(state));
  // A signal after the last daemon call still fails the run: whoever sent it
  // must not take a complete-looking bundle for a run that went as asked.
  if (state.ctx.cancelled()) return Fail(ErrCanceled);
  return Ok();
}

// The part of the run that holds the connection: the archive is opened and
// closed inside it.
Status RunConnected(const Args& args, const Client& client, const Context& ctx,
                    InterruptWatcher* watcher, TerminalProgress* progress) {
  // A signal that came just as the connection was made ends the run before
  // the archive is touched.
  if (ctx.cancelled()) return Fail(ErrCanceled);
  RunState state{args, client, ctx, watcher, Snapshotter(client, kDefaultSnapshotter)};
  state.progress = progress;
  if (watcher != nullptr) watcher->EnterStage("open");
  // The path is the user's own text, but it may come from a file name that
  // holds a newline or an escape sequence: escaped as the failure lines are.
  LogLine("Opening " + EscapeControls(args.archive_path) + "\n");
  FB_ASSIGN_OR_RETURN(ArchiveFile archive, OpenArchive(args.archive_path));
  state.archive = &archive;
  // Each stage turns an allocation failure into an error where it holds a
  // lease or a mount; one anywhere else still ends the run with its line.
  Status status = CatchAllocationFailure("run", [&] { return RunStages(state); });
  archive.Close();
  return status;
}

// gRPC's and protobuf's own diagnostics would add lines to standard error
// that the user did not ask for (protobuf complains, for one, about member
// names that are not UTF-8 travelling in string fields, which the daemon takes
// as bytes); every failure reaches the user as this tool's one log line.
void DropLibraryLog(gpr_log_func_args*) {}
void DropWireLibraryLog(google::protobuf::LogLevel, const char*, int, const std::string&) {}

}  // namespace

Result<Args> ArgsFromPositional(const std::vector<std::string>& positional) {
  if (positional.size() != 2) return Fail(kUsageMessage);
  return Args{positional[0], positional[1]};
}

Status Run(const Args& args, const Context& ctx, InterruptWatcher* watcher,
           TerminalProgress* progress) {
  if (progress != nullptr) progress->Stage("Connecting");
  if (watcher != nullptr) watcher->EnterStage("connect");
  FB_ASSIGN_OR_RETURN(std::unique_ptr<Client> client, Connect(ctx));
  static_assert(StallGuard::kLookEvery == InterruptWatcher::kTickEvery);
  StallGuard guard(*client);
  if (watcher != nullptr) watcher->WhileInterrupted([&guard] { guard.Look(); });
  Status status = RunConnected(args, *client, ctx, watcher, progress);
  if (watcher != nullptr) watcher->WhileInterrupted({});
  // A lease left behind has said so already (EndLease); any other failure
  // of a run whose connection the guard closed says it here.
  if (!status && guard.closed() && !status.error().message().starts_with(kDaemonDidNotAnswer)) {
    status = Fail(status.error(), kDaemonDidNotAnswer);
  }
  (void)client->Close();
  // The connection is closed now.  Freeing the client would also tear the
  // library's channel down, which waits for threads of its own (under a low
  // memory limit, for ever) when the run is already over; the process ends
  // by _exit once its outcome is written (main.cc), which frees everything.
  (void)client.release();
  return status;
}

int RunMain(int argc, char** argv) {
  std::string program = argc > 0 ? argv[0] : "ferrobake";
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) rest.emplace_back(argv[i]);

  FlagParse parse = ParseFlags(program, rest);
  if (parse.outcome != FlagParse::kOk) {
    // One write, like every other line this tool writes to standard error.
    ssize_t ignored = write(STDERR_FILENO, parse.message.data(), parse.message.size());
    (void)ignored;
    return parse.outcome == FlagParse::kHelp ? kExitSuccess : kExitUsage;
  }

  // Standard error may be a pipe whose reader went away (the output piped
  // into head).  Writing to it must fail quietly rather than kill the run
  // halfway, with a lease and a mount left behind: every line written is
  // only a report, and the run goes on and cleans up without it.  Children
  // get SIGPIPE back at its default (child_signals.h).
  signal(SIGPIPE, SIG_IGN);
  gpr_set_log_function(DropLibraryLog);
  google::protobuf::SetLogHandler(DropWireLibraryLog);
  Result<Args> args = ArgsFromPositional(parse.positional);
  Status status;
  if (!args) {
    status = Fail(args.error());
  } else if (Status limit = EnsureDescriptorLimit(); !limit) {
    status = limit;
  } else {
    // The watcher must block the signals before the connection starts the
    // library's threads, so that they all inherit the blocked mask.
    Context ctx = WithNamespace(Context::Background(), kDefaultNamespace).WithCancel();
    auto watcher = InterruptWatcher::Start(ctx);
    if (!watcher) {
      status = Fail(watcher.error());
    } else {
      // Shown only on a terminal; erased before every log line and at the end.
      std::unique_ptr<TerminalProgress> progress = TerminalProgress::ForStandardError();
      status = Run(*args, ctx, watcher->get(), progress.get());
      progress.reset();
      // Joined before the failure line, so a notice can never follow it.
      (*watcher)->Stop();
      // A signal taken after the last check (while the run was closing) was
      // still announced by a notice: the run reports it as cancelled, so a
      // notice always goes with exit status 1.
      if (status && (*watcher)->signal() != 0) status = Fail(ErrCanceled);
      watcher->reset();
    }
  }
  if (!status) {
    // Failure texts carry names from the archive and the daemon's answers
    // (which repeat them): escaped, so the failure stays one line of text.
    LogLine(EscapeControls(status.error().text()));
    return kExitFailure;
  }
  return kExitSuccess;
}

}  // namespace ferrobake
