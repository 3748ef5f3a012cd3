/*
 * Inflates gzip data by pointing zlib straight at the buffered source's bytes and the caller's
 * buffer. Start parses the first header; Read then inflates the member's body and, once it has
 * ended, resets zlib and parses the next header. After each inflate call just the bytes zlib took
 * are consumed, so the next Fill resumes exactly there.
 */
#include "import/gzip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace ferrobake {

namespace {

class BuiltinGzipReader final : public DecompressReader {
 public:
  explicit BuiltinGzipReader(std::unique_ptr<BufferedSource> in) : in_(std::move(in)) {}
  ~BuiltinGzipReader() override { (void)Close(); }

  // Reads the first member's header; a damaged or cut header fails here.
  Status Start() {
    std::memset(&z_, 0, sizeof z_);
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) return Fail("gzip: cannot set up zlib");
    initialised_ = true;
    return ReadHeader();
  }

  Compression kind() const override { return Compression::kGzip; }

  Result<size_t> Read(std::span<char> buf) override {
    if (!in_) return Fail("read of a closed stream");
    if (done_ || buf.empty()) return 0;
    for (;;) {
      if (member_ended_) {
        // Input that ends here, between members, is the normal end of the stream; inside a header
        // or body it is ErrUnexpectedEOF.
        FB_ASSIGN_OR_RETURN(std::string_view more, in_->Fill());
        if (more.empty()) {
          done_ = true;
          return 0;
        }
        inflateReset(&z_);
        member_ended_ = false;
        FB_RETURN_IF_ERROR(ReadHeader());
      }
      FB_ASSIGN_OR_RETURN(std::string_view input, in_->Fill());
      if (input.empty()) return Fail(ErrUnexpectedEOF);
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
      z_.avail_in = static_cast<uInt>(input.size());
      z_.next_out = reinterpret_cast<Bytef*>(buf.data());
      // uInt can be narrower than size_t, so a 5 GiB buffer gets at most 1 GiB per call.
      z_.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), 1u << 30));
      uInt asked = z_.avail_out;
      int ret = inflate(&z_, Z_NO_FLUSH);
      in_->Consume(input.size() - z_.avail_in);
      size_t produced = asked - z_.avail_out;
      if (ret == Z_STREAM_END) {
        member_ended_ = true;
      } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
        return Fail(DataError());
      }
      // Returning 0 would mean end of stream, so a pass that took input but produced nothing, such
      // as one reading a trailer, goes round again.
      if (produced > 0) return produced;
    }
  }

  Status Close() override {
    // The flag keeps inflateEnd to one call when the destructor follows an explicit Close.
    if (initialised_) {
      inflateEnd(&z_);
      initialised_ = false;
    }
    in_.reset();
    return Ok();
  }

 private:
  Status ReadHeader() {
    std::memset(&header_, 0, sizeof header_);
    // zlib keeps this pointer across inflate calls and drops it on inflateReset, so header_ is a
    // member and is registered again for each gzip member.
    inflateGetHeader(&z_, &header_);
    Bytef none;
    while (header_.done == 0) {
      FB_ASSIGN_OR_RETURN(std::string_view input, in_->Fill());
      if (input.empty()) return Fail(ErrUnexpectedEOF);
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
      z_.avail_in = static_cast<uInt>(input.size());
      // No room for output: Z_BLOCK stops at the first block boundary, so
      // this consumes the header and nothing else.
      z_.next_out = &none;
      z_.avail_out = 0;
      int ret = inflate(&z_, Z_BLOCK);
      in_->Consume(input.size() - z_.avail_in);
      if (ret != Z_OK && ret != Z_BUF_ERROR && ret != Z_STREAM_END) return Fail(DataError());
    }
    return Ok();
  }

  Error DataError() const {
    if (header_.done == 0) return Error("gzip: invalid header");
    std::string msg = z_.msg != nullptr ? z_.msg : "corrupt input";
    // Matches both "incorrect data check" and "incorrect length check" from zlib.
    if (msg.find("check") != std::string::npos) return Error("gzip: invalid checksum");
    return Error("flate: corrupt input: " + msg);
  }

  std::unique_ptr<BufferedSource> in_;
  z_stream z_;
  gz_header header_;
  bool initialised_ = false;
  bool member_ended_ = false;
  bool done_ = false;
};

}  // namespace

Result<std::unique_ptr<DecompressReader>> NewGzipReader(std::unique_ptr<BufferedSource> in) {
  auto reader = std::make_unique<BuiltinGzipReader>(std::move(in));
  FB_RETURN_IF_ERROR(reader->Start());
  return std::unique_ptr<DecompressReader>(std::move(reader));
}

}  // namespace ferrobake
