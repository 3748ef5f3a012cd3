// CompressStream (declared in compression.h): the compressing writers.

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "import/buffer_pool.h"
#include "import/compression.h"

namespace ferrobake {

namespace {

class PassThroughWriter final : public ByteSink {
 public:
  explicit PassThroughWriter(ByteSink& sink) : sink_(sink) {}
  Result<size_t> Write(std::string_view data) override { return sink_.Write(data); }
  Status Close() override { return Ok(); }

 private:
  ByteSink& sink_;
};

class GzipWriter final : public ByteSink {
 public:
  explicit GzipWriter(ByteSink& sink) : sink_(sink) {}
  // Frees zlib's state only if Start set it up. It does not finish the stream: output still
  // waiting in out_ and the gzip trailer reach the sink only through Close.
  ~GzipWriter() override {
    if (initialised_) deflateEnd(&z_);
  }

  Status Start() {
    // Zeroed allocator fields make zlib use its default allocation functions.
    std::memset(&z_, 0, sizeof z_);
    // Adding 16 to the window bits asks zlib for a gzip header and trailer instead of its own zlib
    // wrapper.
    if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      return Fail("gzip: cannot set up zlib");
    }
    initialised_ = true;
    return Ok();
  }

  Result<size_t> Write(std::string_view data) override {
    if (closed_) return Fail("write to a closed gzip writer");
    size_t done = 0;
    while (done < data.size()) {
      // zlib counts in 32-bit units; feed big writes in slices.
      size_t slice = std::min<size_t>(data.size() - done, 1u << 30);
      // zlib declares next_in without const by default, but deflate only reads from it. Deflate
      // returns success only after taking the whole slice, so no pointer into data is needed after
      // Write.
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + done));
      z_.avail_in = static_cast<uInt>(slice);
      FB_RETURN_IF_ERROR(Deflate(Z_NO_FLUSH));
      done += slice;
    }
    return data.size();
  }

  Status Close() override {
    if (closed_) return Ok();
    // Set before the finish, so the finish runs at most once even if it fails; later Close calls
    // return Ok.
    closed_ = true;
    z_.next_in = nullptr;
    z_.avail_in = 0;
    return Deflate(Z_FINISH);
  }

 private:
  // Runs deflate until it has taken all input (or finished the stream),
  // handing every full output chunk to the sink.
  Status Deflate(int flush) {
    for (;;) {
      // Output is appended after the used_ bytes left by earlier calls, so small writes gather
      // into one chunk. With 1,000,000 of 1,048,576 bytes used, zlib is offered the remaining
      // 48,576.
      z_.next_out = reinterpret_cast<Bytef*>(out_.data() + used_);
      z_.avail_out = static_cast<uInt>(out_.size() - used_);
      int ret = deflate(&z_, flush);
      used_ = out_.size() - z_.avail_out;
      // Z_BUF_ERROR is deliberately not a failure here: it only says that no progress was
      // possible, as when a call after an exactly full chunk finds nothing left to emit.
      if (ret == Z_STREAM_ERROR) return Fail("gzip: compression failed");
      bool finished = flush == Z_FINISH && ret == Z_STREAM_END;
      if (used_ == out_.size() || (finished && used_ > 0)) {
        FB_RETURN_IF_ERROR(sink_.Write(std::string_view(out_.data(), used_)));
        used_ = 0;
      }
      if (finished) return Ok();
      // Empty input alone is not enough to stop. If the output was filled as well, zlib may still
      // hold pending bytes, so the loop runs again with the emptied buffer.
      if (flush != Z_FINISH && z_.avail_in == 0 && z_.avail_out > 0) return Ok();
    }
  }

  ByteSink& sink_;
  z_stream z_;
  // A 1 MiB copy buffer: each full one is one write to the sink.
  PooledBuffer out_ = BufferPool::Copy().Get();
  size_t used_ = 0;
  bool initialised_ = false;
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<ByteSink>> CompressStream(ByteSink& sink, Compression kind) {
  switch (kind) {
    case Compression::kUncompressed:
      return std::unique_ptr<ByteSink>(new PassThroughWriter(sink));
    case Compression::kGzip: {
      auto writer = std::make_unique<GzipWriter>(sink);
      FB_RETURN_IF_ERROR(writer->Start());
      return std::unique_ptr<ByteSink>(std::move(writer));
    }
  }
  // Reached only for a value outside the two enumerators.
  return Fail("unsupported compression format " + std::string(Extension(kind)));
}

}  // namespace ferrobake
