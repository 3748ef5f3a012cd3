#include "import/tar_headers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testing/status_matchers.h"
#include "testing/tool_runner.h"

namespace ferrobake {
namespace {

// One 512-byte header block: name, octal size (or the raw size field when
// given), type flag; the checksum is not looked at here.
std::string Block(char type, int64_t size, std::string size_field = "") {
  // The replacements below keep the block at 512 bytes only because each puts in as many bytes as
  // it takes out, so a raw size_field must be exactly 12 bytes long.
  std::string h(kTarBlockSize, '\0');
  h.replace(0, 4, "name");
  if (size_field.empty()) {
    char octal[16];
    std::snprintf(octal, sizeof octal, "%011llo", static_cast<long long>(size));
    // Eleven octal digits and a NUL fill the 12-byte field: size 3 gives "00000000003" and the
    // NUL. Sizes of 8 GiB and up need a twelfth digit, which this would cut off.
    size_field = std::string(octal, 11) + '\0';
  }
  h.replace(124, 12, size_field);
  h[156] = type;
  // The explicit length keeps the NUL after "ustar", which a plain literal would lose.
  h.replace(257, 6, std::string("ustar\0", 6));
  return h;
}

// Fills data with NULs up to a whole number of blocks: 300 bytes become 512, while 512 or 0 bytes
// stay as they are.
std::string Padded(std::string data) {
  data.resize((data.size() + kTarBlockSize - 1) / kTarBlockSize * kTarBlockSize, '\0');
  return data;
}

// A PAX record: its length (counting itself), a blank, key=value, newline.
std::string Record(const std::string& key, const std::string& value) {
  const std::string body = " " + key + "=" + value + "\n";
  // Starts from a one-digit length and grows until the digits count themselves. For "size" and
  // "3x" the body has 9 bytes: 10 would need 2 + 9 = 11, so the length settles at 11.
  size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length) ++length;
  return std::to_string(length) + body;
}

// An extension header of the given type with its data.
std::string Extension(char type, const std::string& data) {
  // The header declares the unpadded length, as the scanner keeps just that many bytes of PAX
  // records but skips whole blocks. One byte of data thus makes 1024 bytes in all.
  return Block(type, static_cast<int64_t>(data.size())) + Padded(data);
}

TEST(ParseTarNumberTest, Fields) {
  struct Case {
    std::string field;
    int64_t value;      // when error is empty
    std::string error;  // the exact text otherwise
  } cases[] = {
      {std::string("00000000003\0", 12), 3, ""},
      {"000000000017", 15, ""},  // all twelve digits, no terminator
      {std::string("     12 \0\0\0\0", 12), 10, ""},
      {std::string(12, '\0'), 0, ""},
      {std::string(12, ' '), 0, ""},
      {std::string("\x80\0\0\0\0\0\x01\0\0\0\0\0", 12), int64_t{1} << 40, ""},
      {std::string("0000000x013\0", 12), 0, R"("0000000x013\x00" is not a number)"},
      {std::string("0000000001 1", 12), 0, R"("0000000001 1" is not a number)"},
      {std::string("00000000008\0", 12), 0, R"("00000000008\x00" is not a number)"},
      {std::string("-0000000001\0", 12), 0, R"("-0000000001\x00" is not a number)"},
      // Base-256 with the sign bit: negative.
      {std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xfe", 12), 0,
       R"("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xfe" is not a number)"},
      // Base-256 beyond 63 bits.
      {std::string("\x80\x01\0\0\0\0\0\0\0\0\0\0", 12), 0,
       R"("\x80\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00" is not a number)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.field));
    auto value = ParseTarNumber(c.field);
    if (c.error.empty()) {
      ASSERT_OK(value);
      EXPECT_EQ(*value, c.value);
    } else {
      ASSERT_FALSE(value) << *value;
      EXPECT_EQ(value.error().text(), c.error);
    }
  }
}

// The number fields read against Python's tarfile, a reader written apart
// from ours: every field we read must be the number it reads.  Where it
// refuses a field or reads another number, we must refuse it too (an
// archive that readers read differently is refused, never imported as what
// one of them makes of it).
TEST(ParseTarNumberTest, AgreesWithPythonTarfile) {
  std::vector<std::string> fields = {
      std::string("00000000003\0", 12),
      "000000000017",
      std::string("     12 \0\0\0\0", 12),
      std::string(12, '\0'),
      std::string(12, ' '),
      std::string("0000000\0"
                  "0017",
                  12),
      std::string("\x80\0\0\0\0\0\x01\0\0\0\0\0", 12),
      std::string("0000000x013\0", 12),
      std::string("0000000001 1", 12),
      std::string("00000000008\0", 12),
      std::string("-0000000001\0", 12),
      std::string("+0000000001\0", 12),
      std::string("0_000000001\0", 12),
      std::string("\t0000000001\0", 12),
      std::string("0000000001\t\0", 12),
      std::string("\n0000000001\0", 12),
      std::string("0o000000001\0", 12),
      std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xfe", 12),
      std::string("\x80\x01\0\0\0\0\0\0\0\0\0\0", 12),
      std::string("\x80\0\0\0\x7f\xff\xff\xff\xff\xff\xff\xff", 12),
      std::string("77777777777\0", 12),
      std::string("777777777777", 12),
      std::string("\xd9\xa1"
                  "0000000001",
                  12),  // an Arabic-Indic digit one
  };
  std::string script =
      "import sys, tarfile\n"
      "for line in sys.stdin.read().split():\n"
      "    try:\n"
      "        print(tarfile.nti(bytes.fromhex(line)))\n"
      "    except Exception:\n"
      "        print('refused')\n";
  testing::RunOptions options;
  options.args = {"-c", script};
  for (const std::string& f : fields) {
    for (unsigned char c : f) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", c);
      options.stdin_data += hex;
    }
    options.stdin_data += "\n";
  }
  auto ran = testing::RunProcess("python3", options);
  ASSERT_OK(ran);
  ASSERT_EQ(ran->status, 0) << ran->err;
  std::vector<std::string> theirs;
  for (size_t at = 0, end; at < ran->out.size(); at = end + 1) {
    end = ran->out.find('\n', at);
    theirs.push_back(ran->out.substr(at, end - at));
  }
  ASSERT_EQ(theirs.size(), fields.size());
  int agreed = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    SCOPED_TRACE(Quote(fields[i]));
    auto ours = ParseTarNumber(fields[i]);
    if (ours) {
      EXPECT_EQ(std::to_string(*ours), theirs[i]);
      ++agreed;
    }
  }
  // Most fields read alike; the test must not pass by refusing everything.
  EXPECT_GE(agreed, 8);
}

TEST(ReadTarHeadersTest, TypeSparseAndDamage) {
  const std::string bad_size = std::string("0000000x013\0", 12);
  struct Case {
    std::string name;
    std::string blocks;
    char type;          // when error is empty
    bool sparse;        //
    std::string error;  // the exact text otherwise
  } cases[] = {
      {"ustar regular", Block('0', 3), '0', false, ""},
      {"old-style regular", Block('\0', 3), '\0', false, ""},
      {"contiguous file is its own type", Block('7', 3), '7', false, ""},
      {"unknown letter", Block('Z', 3), 'Z', false, ""},
      {"GNU long name, then the main header", Extension('L', std::string(300, 'n')) + Block('0', 3),
       '0', false, ""},
      {"GNU long name and long link, then a symbolic link",
       Extension('L', "a") + Extension('K', "b") + Block('2', 0), '2', false, ""},
      {"PAX header, then the main header",
       Extension('x', Record("path", std::string(200, 'p')) + Record("size", "3")) + Block('0', 0),
       '0', false, ""},
      {"global PAX header before the entry's own",
       Extension('g', Record("comment", "c")) + Extension('x', Record("path", "p")) + Block('7', 0),
       '7', false, ""},
      {"GNU sparse type", Block('S', 3), 'S', true, ""},
      {"GNU sparse type with an extension block after it", Block('S', 3) + Block('\0', 0), 'S',
       true, ""},
      {"PAX sparse records on a regular entry",
       Extension('x', Record("GNU.sparse.realsize", "1099511627776") +
                          Record("GNU.sparse.map", "1099511627773,3")) +
           Block('0', 3),
       '0', true, ""},
      {"PAX sparse 1.0: the map block follows the main header",
       Extension('x', Record("GNU.sparse.major", "1") + Record("GNU.sparse.minor", "0")) +
           Block('0', 512) + Padded("1\n0\n3\n"),
       '0', true, ""},
      {"Solaris PAX header with sparse records",
       Extension('X', Record("GNU.sparse.size", "9")) + Block('0', 3), '0', true, ""},
      {"size field no number", Block('0', 0, bad_size), 0, false,
       R"(size "0000000x013\x00" is not a number)"},
      {"size field of an extension header no number", Block('x', 0, bad_size) + Block('0', 0), 0,
       false, R"(size "0000000x013\x00" is not a number)"},
      {"PAX size no number", Extension('x', Record("size", "3x")) + Block('0', 3), 0, false,
       R"(PAX size "3x" is not a number)"},
      {"empty PAX size", Extension('x', Record("size", "")) + Block('0', 3), 0, false,
       R"(PAX size "" is not a number)"},
      {"a block after the main header", Block('0', 3) + Block('0', 3), 0, false,
       "headers do not end where the data starts"},
      {"extension data beyond the blocks", Block('x', 2000) + Block('0', 0), 0, false,
       "headers do not end where the data starts"},
      {"only an extension header", Extension('L', "a"), 0, false,
       "headers do not end where the data starts"},
      {"an extension header above the tar library's 1 MiB",
       Block('L', (1 << 20) + 1) + Block('0', 0), 0, false,
       "headers do not end where the data starts"},
  };
  for (const Case& c : cases) {
    // All at once, and in pieces as reads of a pipe may cut them.
    for (size_t piece : {c.blocks.size(), size_t{1}, size_t{7}, size_t{700}}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      TarHeaderScanner scanner;
      for (size_t at = 0; at < c.blocks.size(); at += piece) {
        scanner.Feed(std::string_view(c.blocks).substr(at, piece));
      }
      auto facts = scanner.Finish(static_cast<int64_t>(c.blocks.size()));
      if (c.error.empty()) {
        ASSERT_OK(facts);
        EXPECT_EQ(facts->type, c.type);
        EXPECT_EQ(facts->sparse, c.sparse);
      } else {
        ASSERT_FALSE(facts) << "type " << facts->type;
        EXPECT_EQ(facts.error().text(), c.error);
      }
    }
  }
}

// The tar library stops at the first malformed PAX record and warns; what
// follows has no effect on the entry, so it does not make it sparse either.
TEST(ReadTarHeadersTest, RecordsAfterAMalformedOneAreIgnored) {
  auto facts = ReadTarHeaders(
      Extension('x', "x y=z\n" + Record("GNU.sparse.realsize", "1099511627776")) + Block('0', 3));
  ASSERT_OK(facts);
  EXPECT_FALSE(facts->sparse);
}

}  // namespace
}  // namespace ferrobake
