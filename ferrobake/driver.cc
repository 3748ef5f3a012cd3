#include "ferrobake/driver.h"

#include <fcntl.h>
#include <grpc/support/log.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "daemon/client.h"
#include "daemon/context.h"
#include "daemon/namespaces.h"
#include "daemon/os_error.h"
#include "ferrobake/flags.h"
#include "ferrobake/log_line.h"
#include "import/image_import.h"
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
  // The overlayfs snapshot service; taking it makes no daemon call.  The
  // bundle's mounts are asked of it at the end.
  Snapshotter snapshots;
  ArchiveFile* archive = nullptr;
  // Set by ImportArchive: the first image record's name.
  std::string image_name;
};

// Connects to the daemon at the fixed socket path (at most 10 seconds).
Result<std::unique_ptr<Client>> Connect() { return Client::New(kDefaultSocket); }

// Opens the archive read-only, never creating or truncating it; failure reads
// "open PATH: reason".
Result<ArchiveFile> OpenArchive(const std::string& path) {
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(OsError("open", path, errno));
  return ArchiveFile(fd);
}

// Brings the archive's images into the daemon and picks the first one, the
// first named image of the archive's index.
Status ImportArchive(RunState& state) {
  FB_ASSIGN_OR_RETURN(std::vector<ImageRecord> images,
                      Import(state.ctx, state.client, state.archive->fd()));
  if (images.empty()) {
    return Fail("no image was imported: the archive " + state.args.archive_path +
                " names no image");
  }
  state.image_name = images.front().name;
  LogLine("Successfully imported image " + state.image_name + "\n");
  return Ok();
}

// Unpacks the image onto the snapshotter.  Not built yet: the run stops here,
// plainly saying so.
Status UnpackImage(RunState&) {
  return Fail(
      Error::OfKind(ErrNotImplemented, "unpacking images is not available yet in this build"));
}

// The stages that run with the archive open, in order; the first failure ends them.
Status RunStages(RunState& state) {
  FB_RETURN_IF_ERROR(ImportArchive(state));
  FB_RETURN_IF_ERROR(UnpackImage(state));
  return Ok();
}

// The part of the run that holds the connection: the archive is opened and
// closed inside it.
Status RunConnected(const Args& args, const Client& client) {
  RunState state{args, client, WithNamespace(Context::Background(), kDefaultNamespace),
                 Snapshotter(client, kDefaultSnapshotter)};
  LogLine("Opening " + args.archive_path + "\n");
  FB_ASSIGN_OR_RETURN(ArchiveFile archive, OpenArchive(args.archive_path));
  state.archive = &archive;
  Status status = RunStages(state);
  archive.Close();
  return status;
}

// gRPC's own diagnostics would add lines to standard error that the user did
// not ask for; every failure reaches the user as this tool's one log line.
void DropLibraryLog(gpr_log_func_args*) {}

}  // namespace

std::string ContainerID(std::string image_name) {
  for (char& c : image_name) {
    if (c == ':') c = '-';
  }
  return image_name;
}

Result<Args> ArgsFromPositional(const std::vector<std::string>& positional) {
  if (positional.size() != 2) return Fail(kUsageMessage);
  return Args{positional[0], positional[1]};
}

Status Run(const Args& args) {
  FB_ASSIGN_OR_RETURN(std::unique_ptr<Client> client, Connect());
  Status status = RunConnected(args, *client);
  (void)client->Close();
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

  gpr_set_log_function(DropLibraryLog);
  Result<Args> args = ArgsFromPositional(parse.positional);
  Status status = args ? Run(*args) : Status(std::unexpected(args.error()));
  if (!status) {
    LogLine(status.error().text());
    return kExitFailure;
  }
  return kExitSuccess;
}

}  // namespace ferrobake
