// The raw header blocks of one tar entry, read by us rather than through the
// tar library: the library reports some types it does not know as regular
// files, reads an unreadable size field as 0, and fills the holes of sparse
// entries with zeros, all without a word.  This reads what the library hides.
//
// One entry's header blocks are the 512-byte blocks from its first header
// (a PAX extended header, a GNU long name or long link header, or the main
// header itself) to where its data starts.
//
// Thread safety: pure functions, safe from any thread.

#ifndef FERROBAKE_IMPORT_TAR_HEADERS_H_
#define FERROBAKE_IMPORT_TAR_HEADERS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/errors.h"

namespace ferrobake {

inline constexpr size_t kTarBlockSize = 512;

// What the raw header blocks of one entry say.
struct TarHeaderFacts {
  // The main header's type flag byte, exactly as stored: '0' or '\0' for a
  // regular file, '5' for a directory, '2' for a symbolic link, and so on.
  char type = '\0';
  // The entry is sparse: type 'S' (GNU), or PAX records "GNU.sparse.*".
  // Its data is then a map of extents that the tar library would expand,
  // holes filled with zeros, to the declared real size.
  bool sparse = false;
  // The size of the entry's data as its headers declare it: a PAX "size"
  // record when there is one, else the main header's size field.
  int64_t size = 0;
};

// The value of a numeric header field (size, mode, ...): octal digits after
// optional blanks, ended by a blank or NUL or the field's end; or GNU's
// base-256 form (first byte 0x80, the rest big-endian).  A field of blanks
// and NULs alone is 0.  Fails with "%q is not a number" for anything else,
// including a negative base-256 value or one beyond 64 bits.
Result<int64_t> ParseTarNumber(std::string_view field);

// Reads the header blocks of one entry (see above) as they stream past, in
// pieces of any size, holding no more than one extension header's PAX
// records.  Extension headers ('x' and 'X' PAX, 'g' global PAX, 'L' and 'K'
// GNU long names, 'A' Solaris ACL, 'V' volume label) are walked by their
// size fields, PAX records are read for "GNU.sparse." keys and a "size"
// value, and the block after the last extension header is the main header;
// bytes after it are ignored.  A volume label with a size is refused: GNU
// tar skips that many bytes after it, the tar library reads them as the
// next header.
//
// Thread safety: an instance belongs to one thread.
class TarHeaderScanner {
 public:
  // The next bytes of the entry's headers.
  void Feed(std::string_view bytes);

  // What the headers say, given that the entry's data starts size bytes
  // after its first header block.  Fails when a size field is no number
  // ("size %q is not a number"), when a PAX size is no decimal number ("PAX
  // size %q is not a number"), for a volume label with data ("a volume label
  // declares %d bytes of data"), or, for an entry that is not sparse, when the
  // main header does not end at size ("headers do not end where the data
  // starts"; also for an extension header above the tar library's 1 MiB).
  // The texts are meant to follow the entry's name.
  Result<TarHeaderFacts> Finish(int64_t size) const;

  // A failure the blocks fed so far show whatever follows them (a volume
  // label with data, a size that is no number), or null.  For where the tar
  // library found no header at all, taking a zero block for the archive's
  // end, though the blocks before it declared that block as their data.
  const std::optional<Error>& damage() const { return error_; }
  // The name field of the header block that damage() is about.
  const std::string& damaged_header_name() const { return header_name_; }

 private:
  enum class Phase { kHeader, kExtensionData, kDone };
  void Header();
  void EndOfExtension();

  Phase phase_ = Phase::kHeader;
  std::string block_;                // the header block being filled
  int64_t offset_ = 0;               // bytes fed so far, up to the main header's end
  char extension_ = 0;               // type of the extension header being skipped
  int64_t skip_ = 0;                 // its data (padded) still to come
  size_t collect_ = 0;               // of which PAX records to keep
  std::string pax_;                  // the records kept so far
  std::optional<int64_t> pax_size_;  // the last PAX "size" record read
  int64_t main_end_ = -1;            // offset_ right after the main header
  TarHeaderFacts facts_;
  std::optional<Error> error_;
  std::string header_name_;  // of the last header block read
};

// For tests and the fuzz harnesses: the same for all of one entry's header
// blocks at once; the data starts right after them.
Result<TarHeaderFacts> ReadTarHeaders(std::string_view blocks);

}  // namespace ferrobake

#endif  // FERROBAKE_IMPORT_TAR_HEADERS_H_
