// Sinks of bytes: what the compressing writer writes into (a blob writer of
// the content store, a file, a string).
//
// Thread safety: a sink is used by one thread at a time.

#ifndef FERROBAKE_IMPORT_BYTE_SINK_H_
#define FERROBAKE_IMPORT_BYTE_SINK_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "daemon/errors.h"

namespace ferrobake {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes data.  On success returns data.size(); a sink that takes fewer
  // bytes fails (with ErrShortWrite when it took some and then stopped).
  virtual Result<size_t> Write(std::string_view data) = 0;
  // Flushes what is buffered and releases the sink.  Further writes fail.
  virtual Status Close() = 0;
};

// A sink that appends to a string it owns.
class StringSink final : public ByteSink {
 public:
  Result<size_t> Write(std::string_view data) override {
    data_.append(data);
    return data.size();
  }
  Status Close() override { return Ok(); }
  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

}  // namespace ferrobake

#endif  // FERROBAKE_IMPORT_BYTE_SINK_H_
