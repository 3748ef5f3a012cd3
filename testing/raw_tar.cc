/*
 * Assembles tar archives as strings, field by field at the fixed ustar offsets, with no library to
 * correct or reject a bad value. RawTarEntry and RawPaxHeader both go through RawTarHeader;
 * callers join the pieces and finish with RawTarEnd.
 */
#include "testing/raw_tar.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace ferrobake::testing {

namespace {

constexpr size_t kBlock = 512;

std::string Octal(int64_t value, size_t width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(width - 1),
                static_cast<long long>(value));
  return std::string(buf) + '\0';
}

std::string Padded(std::string_view data) {
  std::string out(data);
  out.resize((out.size() + kBlock - 1) / kBlock * kBlock, '\0');
  return out;
}

}  // namespace

std::string RawTarHeader(const RawHeader& header) {
  std::string h(kBlock, '\0');
  auto put = [&h](size_t at, size_t width, std::string_view value) {
    std::memcpy(h.data() + at, value.data(), std::min(width, value.size()));
  };
  put(0, 100, header.name);
  put(100, 8, Octal(header.type == '5' ? 0755 : 0644, 8));
  put(108, 8, Octal(0, 8));
  put(116, 8, Octal(0, 8));
  put(124, 12, header.size_field.empty() ? Octal(header.size, 12) : header.size_field);
  put(136, 12, Octal(0, 12));
  // The checksum is summed with its own field read as eight spaces, so the spaces go in first and
  // the result replaces them at the end; a field written after the sum would make it wrong.
  put(148, 8, std::string(8, ' '));
  h[156] = header.type;
  if (header.gnu_realsize.empty()) {
    put(257, 6, std::string_view("ustar\0", 6));
    put(263, 2, "00");
  } else {
    put(257, 8, std::string_view("ustar  \0", 8));
    put(483, 12, header.gnu_realsize);
  }
  int sum = header.checksum_error;
  for (unsigned char c : h) sum += c;
  put(148, 8, Octal(sum, 7) + ' ');
  return h;
}

std::string RawTarEntry(RawHeader header, std::string_view data) {
  header.size = static_cast<int64_t>(data.size());
  return RawTarHeader(header) + Padded(data);
}

std::string RawPaxHeader(const std::vector<std::pair<std::string, std::string>>& records) {
  std::string data;
  for (const auto& [key, value] : records) {
    const std::string body = " " + key + "=" + value + "\n";
    // A record's length counts its own digits too, so it is searched upwards: for path=ab the body
    // is 9 bytes, 10 would need 2 + 9 = 11, and 11 fits, giving "11 path=ab".
    size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length) ++length;
    data += std::to_string(length) + body;
  }
  return RawTarEntry({.name = "PaxHeaders/entry", .type = 'x'}, data);
}

std::string RawTarEnd() { return std::string(2 * kBlock, '\0'); }

}  // namespace ferrobake::testing
