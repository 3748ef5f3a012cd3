// A tar archive streamed to a file entry by entry, for archives too large to
// build in memory: plain ustar headers (testing/raw_tar.h) with the data
// after each, padded to whole blocks.  It hashes what it writes, so the
// archive's digest is known without reading it back.
//
// Thread safety: a TarFileWriter is used by one thread at a time.

#ifndef FERROBAKE_TESTING_TAR_FILE_WRITER_H_
#define FERROBAKE_TESTING_TAR_FILE_WRITER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "daemon/errors.h"
#include "import/digester.h"

namespace ferrobake::testing {

class TarFileWriter {
 public:
  // Creates path, or truncates it.
  static Result<std::unique_ptr<TarFileWriter>> Create(const std::string& path);
  ~TarFileWriter();
  TarFileWriter(const TarFileWriter&) = delete;
  TarFileWriter& operator=(const TarFileWriter&) = delete;

  // Starts an entry of type ('0' a regular file, '5' a directory) whose size
  // bytes of data follow through Data.  Fails when the previous entry's data
  // fell short of its size, or when size does not fit the header's field.
  Status Header(const std::string& name, char type, int64_t size);
  // Writes the next bytes of the current entry's data.
  Status Data(std::string_view bytes);

  Status Dir(const std::string& name) { return Header(name, '5', 0); }
  Status File(const std::string& name, std::string_view content);
  // An entry whose content is the file at path.
  Status CopyFile(const std::string& name, const std::string& path);

  // Ends the archive and closes the file; returns the digest of everything
  // written.
  Result<std::string> Finish();
  // The bytes written so far.
  int64_t size() const { return size_; }

 private:
  TarFileWriter(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  // Checks the current entry is complete and pads it to a whole block.
  Status EndEntry();
  Status Put(std::string_view bytes);

  std::string path_;
  int fd_;
  Sha256Digester digest_;
  int64_t size_ = 0;
  std::string entry_;       // the current entry's name
  int64_t entry_left_ = 0;  // data bytes the current entry still expects
  int64_t entry_size_ = 0;
};

}  // namespace ferrobake::testing

#endif  // FERROBAKE_TESTING_TAR_FILE_WRITER_H_
