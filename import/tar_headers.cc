#include "import/tar_headers.h"

#include <algorithm>
#include <limits>
#include <string>

namespace ferrobake {

namespace {

constexpr size_t kNameFieldWidth = 100;
constexpr size_t kSizeField = 124;
constexpr size_t kSizeFieldWidth = 12;
constexpr size_t kTypeField = 156;
constexpr int64_t kMaxValue = std::numeric_limits<int64_t>::max();
// The tar library reads at most 1 MiB of one extension header's data.
constexpr int64_t kMaxExtensionData = 1 << 20;

bool IsBlank(char c) { return c == ' ' || c == '\0'; }

// The header blocks as the tar library framed them do not match the size
// fields: it read the entry differently from what its headers say.
std::string Misframed() { return "headers do not end where the data starts"; }

std::string NotANumber(std::string_view field) { return Quote(field) + " is not a number"; }

Result<int64_t> ParseBase256(std::string_view field) {
  const auto first = static_cast<unsigned char>(field[0]);
  // Bit 0x40 of the marker byte is the sign of a two's complement value.
  if (first & 0x40) return Fail(NotANumber(field));
  int64_t value = first & 0x3f;
  for (char c : field.substr(1)) {
    if (value > (kMaxValue >> 8)) return Fail(NotANumber(field));
    value = (value << 8) | static_cast<unsigned char>(c);
  }
  return value;
}

// Blocks needed to hold size bytes of data.
int64_t PaddedSize(int64_t size) {
  return (size + static_cast<int64_t>(kTarBlockSize) - 1) / kTarBlockSize * kTarBlockSize;
}

// Types whose header is followed by more headers of the same entry rather
// than by the entry's data; each carries size bytes of its own.
bool IsExtensionHeader(char type) {
  switch (type) {
    case 'x':  // PAX extended header
    case 'X':  // the same, as Solaris writes it
    case 'g':  // PAX global header
    case 'L':  // GNU long name
    case 'K':  // GNU long link target
    case 'A':  // Solaris ACL
    case 'V':  // GNU volume label (refused when it declares data)
      return true;
    default:
      return false;
  }
}

Result<int64_t> ParseDecimal(std::string_view text) {
  if (text.empty()) return Fail(Quote(text) + " is not a number");
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || value > (kMaxValue - (c - '0')) / 10) {
      return Fail(Quote(text) + " is not a number");
    }
    value = value * 10 + (c - '0');
  }
  return value;
}

// Reads the "length key=value\n" records of a PAX extended header: whether
// any is a sparse record, and the value of the last "size" record.  Like the
// tar library, stops at the first malformed record and ignores the rest (the
// library warns, and the stream refuses the entry for that warning).
Status ReadPaxRecords(std::string_view data, TarHeaderFacts& facts,
                      std::optional<int64_t>& size_record) {
  while (!data.empty() && data[0] != '\0') {
    size_t digits = 0;
    size_t length = 0;
    while (digits < data.size() && data[digits] >= '0' && data[digits] <= '9' &&
           length <= data.size()) {
      length = length * 10 + static_cast<size_t>(data[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits >= data.size() || data[digits] != ' ') return Ok();
    if (length > data.size() || length < digits + 2 || data[length - 1] != '\n') return Ok();
    std::string_view record = data.substr(digits + 1, length - digits - 2);
    size_t equals = record.find('=');
    if (equals == std::string_view::npos) return Ok();
    std::string_view key = record.substr(0, equals);
    std::string_view value = record.substr(equals + 1);
    if (key.starts_with("GNU.sparse.")) facts.sparse = true;
    if (key == "size") {
      auto size = ParseDecimal(value);
      if (!size) return Fail("PAX size " + size.error().text());
      size_record = *size;
    }
    data.remove_prefix(length);
  }
  return Ok();
}

}  // namespace

Result<int64_t> ParseTarNumber(std::string_view field) {
  if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80)) {
    return ParseBase256(field);
  }
  size_t at = 0;
  while (at < field.size() && field[at] == ' ') ++at;
  int64_t value = 0;
  for (; at < field.size() && field[at] >= '0' && field[at] <= '7'; ++at) {
    if (value > (kMaxValue >> 3)) return Fail(NotANumber(field));
    value = (value << 3) | (field[at] - '0');
  }
  for (; at < field.size(); ++at) {
    if (!IsBlank(field[at])) return Fail(NotANumber(field));
  }
  return value;
}

void TarHeaderScanner::Feed(std::string_view bytes) {
  while (!bytes.empty() && !error_ && phase_ != Phase::kDone) {
    if (phase_ == Phase::kHeader) {
      const size_t take = std::min(kTarBlockSize - block_.size(), bytes.size());
      block_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      offset_ += static_cast<int64_t>(take);
      if (block_.size() == kTarBlockSize) Header();
      continue;
    }
    const auto take = static_cast<size_t>(std::min<int64_t>(skip_, bytes.size()));
    if (pax_.size() < collect_)
      pax_.append(bytes.substr(0, std::min(take, collect_ - pax_.size())));
    bytes.remove_prefix(take);
    offset_ += static_cast<int64_t>(take);
    skip_ -= static_cast<int64_t>(take);
    if (skip_ == 0) EndOfExtension();
  }
}

void TarHeaderScanner::Header() {
  const char type = block_[kTypeField];
  const std::string_view name(block_.data(), kNameFieldWidth);
  header_name_ = std::string(name.substr(0, name.find('\0')));
  auto size = ParseTarNumber(std::string_view(block_).substr(kSizeField, kSizeFieldWidth));
  block_.clear();
  if (!size) {
    error_ = Error("size " + size.error().text());
    return;
  }
  if (!IsExtensionHeader(type)) {
    facts_.type = type;
    if (type == 'S') facts_.sparse = true;
    facts_.size = pax_size_.value_or(*size);
    main_end_ = offset_;
    phase_ = Phase::kDone;
    return;
  }
  if (type == 'V' && *size > 0) {
    error_ = Error("a volume label declares " + std::to_string(*size) + " bytes of data");
    return;
  }
  extension_ = type;
  const int64_t data = *size;
  // The tar library refuses larger extension headers itself.
  if (data > kMaxExtensionData) {
    error_ = Error(Misframed());
    return;
  }
  skip_ = PaddedSize(data);
  collect_ = (type == 'x' || type == 'X') ? static_cast<size_t>(data) : 0;
  pax_.clear();
  phase_ = Phase::kExtensionData;
  if (skip_ == 0) EndOfExtension();
}

void TarHeaderScanner::EndOfExtension() {
  if (extension_ == 'x' || extension_ == 'X') {
    Status read = ReadPaxRecords(pax_, facts_, pax_size_);
    if (!read) error_ = read.error();
  }
  pax_.clear();
  pax_.shrink_to_fit();
  phase_ = Phase::kHeader;
}

Result<TarHeaderFacts> TarHeaderScanner::Finish(int64_t size) const {
  if (error_) return Fail(*error_);
  if (phase_ != Phase::kDone || (!facts_.sparse && main_end_ != size)) return Fail(Misframed());
  return facts_;
}

Result<TarHeaderFacts> ReadTarHeaders(std::string_view blocks) {
  TarHeaderScanner scanner;
  scanner.Feed(blocks);
  return scanner.Finish(static_cast<int64_t>(blocks.size()));
}

}  // namespace ferrobake
