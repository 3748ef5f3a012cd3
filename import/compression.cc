/*
 * Peeks at the start of a stream and wraps it in the matching reader: plain, built-in gzip or
 * unpigz. Peeking consumes nothing, and the BufferedSource holding those bytes moves into the
 * chosen reader, which therefore starts at the first byte. Both public entry points go through
 * Decompress and differ only in whether the caller names the gzip decompressor or the cached
 * process-wide choice applies. That choice is computed once from the search path and the
 * environment, so later changes to either do not affect it.
 */
#include "import/compression.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "daemon/child_process.h"
#include "daemon/logger.h"
#include "import/buffered_source.h"
#include "import/gzip_reader.h"
#include "import/unpigz_reader.h"

namespace ferrobake {

namespace {

constexpr char kDisablePigzEnv[] = "CONTAINERD_DISABLE_PIGZ";
// Detection compares only the first three of these bytes. The value must stay within the read
// buffer's size, as Peek requires.
constexpr size_t kDetectBytes = 10;

// Uncompressed data: the buffered stream read as it is.
class PlainReader final : public DecompressReader {
 public:
  explicit PlainReader(std::unique_ptr<BufferedSource> in) : in_(std::move(in)) {}
  Compression kind() const override { return Compression::kUncompressed; }
  Result<size_t> Read(std::span<char> buf) override {
    // Close empties in_, so a read after it fails here instead of dereferencing a null pointer.
    if (!in_) return Fail("read of a closed stream");
    return in_->Read(buf);
  }
  Status Close() override {
    in_.reset();  // the read buffer goes back to its pool
    return Ok();
  }

 private:
  std::unique_ptr<BufferedSource> in_;
};

// The process-wide decompressor choice, made on the first gzip stream.
struct GzipChoice {
  GzipDecompressor which = GzipDecompressor::kBuiltin;
  std::string unpigz_path;
};

const GzipChoice& ProcessGzipChoice() {
  // Initialising a function-local static is thread-safe: the lambda runs once, and threads
  // arriving meanwhile wait for it. Whenever which is kUnpigz, unpigz_path has been set, because
  // ChooseGzipDecompressor returns kBuiltin without a path.
  static const GzipChoice choice = [] {
    GzipChoice c;
    std::optional<std::string> path = LookPath("unpigz");
    const char* env = std::getenv(kDisablePigzEnv);
    std::optional<std::string> value;
    if (env != nullptr) value = env;
    c.which = ChooseGzipDecompressor(path, value);
    if (path) c.unpigz_path = *path;
    return c;
  }();
  return choice;
}

// The boolean texts accepted in the environment variable.
std::optional<bool> ParseBool(const std::string& s) {
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (s == t) return true;
  }
  for (const char* f : kFalse) {
    if (s == f) return false;
  }
  return std::nullopt;
}

}  // namespace

std::string_view Extension(Compression kind) { return kind == Compression::kGzip ? "gz" : ""; }

Compression DetectCompression(std::string_view leading) {
  static constexpr unsigned char kGzipMagic[] = {0x1F, 0x8B, 0x08};
  // The length is tested first so that memcmp does not read past a short view.
  if (leading.size() >= 3 && std::memcmp(leading.data(), kGzipMagic, 3) == 0) {
    return Compression::kGzip;
  }
  return Compression::kUncompressed;
}

// A missing program settles the matter before the variable is looked at, so a malformed value then
// logs no warning. With a path present, "t" returns kBuiltin, while "0" and the unparsable "yes"
// both fall through to kUnpigz, the latter after a warning.
GzipDecompressor ChooseGzipDecompressor(const std::optional<std::string>& unpigz_path,
                                        const std::optional<std::string>& disable_pigz) {
  if (!unpigz_path) {
    Log(LogLevel::kDebug, "unpigz not found, using the built-in gzip reader",
        {{"error", "\"unpigz\": executable file not found in $PATH"}});
    return GzipDecompressor::kBuiltin;
  }
  if (disable_pigz && !disable_pigz->empty()) {
    std::optional<bool> disabled = ParseBool(*disable_pigz);
    if (!disabled) {
      Log(LogLevel::kWarning,
          std::string("could not parse ") + kDisablePigzEnv + ": " + *disable_pigz,
          {{"error", "parsing " + Quote(*disable_pigz) + ": invalid syntax"}});
    } else if (*disabled) {
      return GzipDecompressor::kBuiltin;
    }
  }
  Log(LogLevel::kDebug, "using pigz for decompression");
  return GzipDecompressor::kUnpigz;
}

namespace {

// forced names the gzip decompressor; without it the process-wide choice,
// made here on the first gzip stream, is used.
Result<std::unique_ptr<DecompressReader>> Decompress(ByteSource& stream,
                                                     std::optional<GzipDecompressor> forced) {
  auto in = std::make_unique<BufferedSource>(stream);
  FB_ASSIGN_OR_RETURN(std::string_view leading, in->Peek(kDetectBytes));
  if (DetectCompression(leading) == Compression::kUncompressed) {
    return std::unique_ptr<DecompressReader>(new PlainReader(std::move(in)));
  }
  GzipDecompressor which;
  std::string path;
  if (forced) {
    which = *forced;
    if (which == GzipDecompressor::kUnpigz) {
      std::optional<std::string> found = LookPath("unpigz");
      // A caller that names unpigz gets an error when it is missing, not a silent switch to the
      // built-in reader as with the process-wide choice. The search happens only once the stream
      // has proved to be gzip.
      if (!found) return Fail(UnpigzStartError(ENOENT));
      path = *found;
    }
  } else {
    const GzipChoice& choice = ProcessGzipChoice();
    which = choice.which;
    path = choice.unpigz_path;
  }
  if (which == GzipDecompressor::kUnpigz) return NewUnpigzReader(std::move(in), path);
  return NewGzipReader(std::move(in));
}

}  // namespace

Result<std::unique_ptr<DecompressReader>> DecompressStreamWith(ByteSource& stream,
                                                               GzipDecompressor gzip) {
  // The named decompressor matters only for gzip data; any other stream still gets the plain
  // reader.
  return Decompress(stream, gzip);
}

Result<std::unique_ptr<DecompressReader>> DecompressStream(ByteSource& stream) {
  return Decompress(stream, std::nullopt);
}

}  // namespace ferrobake
