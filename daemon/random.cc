/*
 * Draws random numbers and bytes from one lazily seeded engine and builds short ids from them.
 * RandomBelow and RandomBytes hold the mutex while they use the engine. It is not recursive, so
 * neither may call the other.
 */
#include "daemon/random.h"

#include <chrono>
#include <mutex>
#include <random>

namespace ferrobake {
namespace {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

std::mt19937_64& Engine() {
  static std::mt19937_64 engine([] {
    std::random_device rd;
    uint64_t seed = (uint64_t{rd()} << 32) ^ rd();
    return seed ^
           static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  }());
  return engine;
}

}  // namespace

uint64_t RandomBelow(uint64_t bound) {
  std::lock_guard<std::mutex> lock(Mu());
  // The distribution includes both ends, hence bound - 1.
  return std::uniform_int_distribution<uint64_t>(0, bound - 1)(Engine());
}

std::string RandomBytes(size_t n) {
  std::lock_guard<std::mutex> lock(Mu());
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(Engine()() & 0xff);
  return out;
}

std::string Base64URL(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // Zero, one or two bytes remain, and padding fills the last group to four characters. The single
  // byte 0xff gives indexes 63 and 48, so "_w==".
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string NanosecondRandomID() { return NanosecondRandomID(std::chrono::system_clock::now()); }

std::string NanosecondRandomID(std::chrono::system_clock::time_point now) {
  auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  auto nanos = since.count() % 1000000000;
  // The remainder keeps the sign of the count: one nanosecond before 1970 gives -1, which becomes
  // 999999999.
  if (nanos < 0) nanos += 1000000000;  // before 1970 the second still counts up
  // Three bytes encode to exactly four characters, so no "=" appears. The number is not
  // zero-padded, so the id's length varies.
  return std::to_string(nanos) + "-" + Base64URL(RandomBytes(3));
}

}  // namespace ferrobake
