// Fuzz harness for the tar header scanner on its own: the raw header blocks
// of one entry as the archive reader shows them to TarHeaderScanner while
// the tar library reads the same bytes.  In the archive harness the scanner
// only ever sees what the library framed as one entry; here it sees any
// bytes, which is what a hostile archive can put in front of it.
//
// The input's first byte picks how the rest is cut into pieces; the rest is
// the entry's header blocks.  Properties:
//  - the scanner's answer does not depend on how its bytes arrive: fed in
//    pieces of any size it says what ReadTarHeaders says of the blocks at
//    once, and once it has found the main header, bytes after it (the
//    entry's data) change nothing;
//  - an answer for an entry that is not sparse names the type of the main
//    header, which is the block right before the data;
//  - a header of type 'S' anywhere the scanner walks makes the entry sparse,
//    as does the main header's own type 'S';
//  - a failure is one of the documented texts;
//  - ParseTarNumber reads back a value written in either form: the octal
//    field (when it fits) and the base-256 one, and never gives a negative.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "import/tar_headers.h"

namespace fb = ferrobake;
using fb::fuzzing::AsText;
using fb::fuzzing::Outcome;

namespace {

constexpr size_t kBlock = fb::kTarBlockSize;

std::string Describe(const fb::Result<fb::TarHeaderFacts>& r) {
  if (!r) return "error " + r.error().text();
  std::string out = "type ";
  out += std::to_string(static_cast<unsigned char>(r->type));
  out += r->sparse ? " sparse" : " not sparse";
  return out;
}

bool Same(const fb::Result<fb::TarHeaderFacts>& a, const fb::Result<fb::TarHeaderFacts>& b) {
  return Describe(a) == Describe(b);
}

// Feeds bytes in pieces whose sizes cycle through a pattern the input chose.
fb::Result<fb::TarHeaderFacts> ScanInPieces(std::string_view bytes, uint8_t pattern, int64_t size) {
  static constexpr size_t kSizes[] = {1, 7, 100, 511, 512, 513, 1000, 4096};
  fb::TarHeaderScanner scanner;
  size_t turn = pattern;
  while (!bytes.empty()) {
    const size_t take = std::min(bytes.size(), kSizes[turn++ % std::size(kSizes)]);
    scanner.Feed(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
  return scanner.Finish(size);
}

constexpr const char* kFailures[] = {
    "headers do not end where the data starts",
    "size \"",
    "PAX size \"",
    "a volume label declares ",
};

void CheckNumber(std::string_view field) {
  auto value = fb::ParseTarNumber(field);
  if (!value) {
    FUZZ_CHECK(value.error().text().ends_with(" is not a number"), value.error().text());
    return;
  }
  FUZZ_CHECK(*value >= 0, std::to_string(*value));
  // Written back as a header writer would, it reads the same.
  if (*value < (int64_t{1} << 33)) {
    char octal[13];
    std::snprintf(octal, sizeof octal, "%011llo", static_cast<unsigned long long>(*value));
    auto again = fb::ParseTarNumber(std::string_view(octal, 12));
    FUZZ_CHECK(again && *again == *value, std::string(octal) + ": " + Outcome(again));
  }
  std::string base256(12, '\0');
  base256[0] = static_cast<char>(0x80);
  for (int i = 11, shift = 0; i >= 1 && shift < 64; --i, shift += 8) {
    base256[static_cast<size_t>(i)] =
        static_cast<char>((static_cast<uint64_t>(*value) >> shift) & 0xff);
  }
  auto again = fb::ParseTarNumber(base256);
  FUZZ_CHECK(again && *again == *value,
             "base-256 " + std::to_string(*value) + ": " + Outcome(again));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pattern = data[0];
  const std::string_view blocks = AsText(data + 1, size - 1);
  const int64_t whole = static_cast<int64_t>(blocks.size());

  const auto at_once = fb::ReadTarHeaders(blocks);
  if (!at_once) {
    FUZZ_CHECK(fb::fuzzing::StartsWithAny(at_once.error().text(), kFailures),
               at_once.error().text());
  }
  const auto in_pieces = ScanInPieces(blocks, pattern, whole);
  FUZZ_CHECK(Same(at_once, in_pieces),
             Describe(at_once) + " at once, " + Describe(in_pieces) + " in pieces");

  // Once the main header is read, what follows (the entry's data) is not
  // looked at.
  if (at_once) {
    std::string with_data(blocks);
    with_data.append(AsText(data, std::min<size_t>(size, 3 * kBlock)));
    const auto followed = ScanInPieces(with_data, pattern, whole);
    FUZZ_CHECK(Same(at_once, followed),
               Describe(at_once) + " alone, " + Describe(followed) + " followed by data");
  }

  if (at_once && !at_once->sparse) {
    FUZZ_CHECK(blocks.size() >= kBlock && blocks.size() % kBlock == 0,
               std::to_string(blocks.size()) + " bytes of headers");
    const char main_type = blocks[blocks.size() - kBlock + 156];
    FUZZ_CHECK(at_once->type == main_type,
               Describe(at_once) + ", main header type " +
                   std::to_string(static_cast<unsigned char>(main_type)));
    FUZZ_CHECK(main_type != 'S', "a main header of type 'S' is not sparse");
  }
  // A first header of type 'S' is the main header of a sparse entry, when
  // its size field can be read.
  if (blocks.size() >= kBlock && blocks[156] == 'S' && fb::ParseTarNumber(blocks.substr(124, 12))) {
    FUZZ_CHECK(fb::ReadTarHeaders(blocks.substr(0, kBlock)).value_or(fb::TarHeaderFacts{}).sparse,
               "a header of type 'S' read as not sparse");
  }

  CheckNumber(blocks.substr(0, std::min<size_t>(blocks.size(), 12)));
  if (blocks.size() >= 136) CheckNumber(blocks.substr(124, 12));
  return 0;
}
