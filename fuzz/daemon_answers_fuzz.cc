// Fuzz harness for what the tool reads out of the daemon's answers itself,
// beyond the message framing that protobuf does: the status of a failed call
// (its code and message text) and the record times of every record client.
// A daemon of another version, or one in trouble, may send any of them.
//
// Input: the status code (1 byte), a wire time (8 bytes of seconds and 4 of
// nanoseconds, little-endian), a clock point (8 bytes of nanoseconds), then
// the status message.  Properties:
//  - FromGRPC keeps the code's kind, and reads "the kind alone when the
//    message is the kind's text, else message: kind text, a message that
//    already ends in ': kind text' not doubled", except that the library's
//    words for a lost connection on an unavailable status read "the daemon
//    closed the connection: unavailable"; RawGRPCError is "rpc error:
//    code = <Name> desc = <message>";
//  - a wire time reads as a point of the clock exactly when the clock holds
//    it (not the zero time, nanos within 0..999999999, and seconds * 10^9 +
//    nanos within 64 bits), and then writes back to the same wire time;
//  - every point of the clock writes as a wire time with nanos in range that
//    reads back to the same point.

#include <google/protobuf/timestamp.pb.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "daemon/errors.h"
#include "daemon/grpc_errors.h"
#include "daemon/timestamp.h"
#include "fuzz/fuzz_check.h"

namespace fb = ferrobake;
using fb::fuzzing::AsText;

namespace {

template <class T>
T Take(const uint8_t*& data, size_t& size) {
  T value{};
  const size_t n = std::min(size, sizeof value);
  std::memcpy(&value, data, n);
  data += n;
  size -= n;
  return value;
}

void CheckStatus(int code, const std::string& message) {
  const grpc::Status status(static_cast<grpc::StatusCode>(code), message);
  if (status.ok()) return;
  const fb::Error& kind = fb::KindOfCode(status.error_code());
  const fb::Error e = fb::FromGRPC(status);
  FUZZ_CHECK(e.Is(kind), e.text() + " is not of kind " + kind.text());
  const std::string kind_text = kind.text();
  // The connection library's words for a lost connection read as what they
  // mean here: our connection is never re-made, so the daemon closed it.
  static const char* const kLostConnection[] = {
      "Socket closed",    "Connection reset by peer", "Broken pipe",
      "Transport closed", "Endpoint closing",         "GOAWAY received",
  };
  bool lost = false;
  for (const char* text : kLostConnection) {
    if (code == static_cast<int>(grpc::StatusCode::UNAVAILABLE) && message == text) lost = true;
  }
  std::string expected;
  if (lost) {
    expected = "the daemon closed the connection: " + kind_text;
  } else if (message == kind_text) {
    expected = kind_text;
  } else {
    std::string m = message;
    const std::string ending = ": " + kind_text;
    if (m.ends_with(ending)) m.resize(m.size() - ending.size());
    expected = m.empty() ? kind_text : m + ending;
  }
  FUZZ_CHECK(e.text() == expected, "code " + std::to_string(code) + " message \"" + message +
                                       "\" reads \"" + e.text() + "\", not \"" + expected + "\"");
  const std::string raw = fb::RawGRPCError(status).text();
  FUZZ_CHECK(raw.starts_with("rpc error: code = ") && raw.ends_with(" desc = " + message), raw);
}

void CheckWireTime(int64_t seconds, int32_t nanos) {
  google::protobuf::Timestamp t;
  t.set_seconds(seconds);
  t.set_nanos(nanos);
  const fb::RecordTime read = fb::TimeFromProto(t);
  const __int128 ns = static_cast<__int128>(seconds) * 1000000000 + nanos;
  const bool holds = !(seconds == fb::kZeroTimeSeconds && nanos == 0) && nanos >= 0 &&
                     nanos < 1000000000 && ns >= INT64_MIN && ns <= INT64_MAX;
  const std::string shown = std::to_string(seconds) + " s " + std::to_string(nanos) + " ns";
  FUZZ_CHECK(read.has_value() == holds, shown + (holds ? " does not read" : " reads"));
  if (!read) return;
  FUZZ_CHECK(read->time_since_epoch().count() == static_cast<int64_t>(ns), shown);
  google::protobuf::Timestamp back;
  fb::TimeToProto(read, &back);
  FUZZ_CHECK(back.seconds() == seconds && back.nanos() == nanos,
             shown + " writes back as " + std::to_string(back.seconds()) + " s " +
                 std::to_string(back.nanos()) + " ns");
}

void CheckClockPoint(int64_t ns) {
  const fb::RecordTime point = std::chrono::system_clock::time_point(std::chrono::nanoseconds(ns));
  google::protobuf::Timestamp t;
  fb::TimeToProto(point, &t);
  FUZZ_CHECK(t.nanos() >= 0 && t.nanos() < 1000000000, std::to_string(t.nanos()));
  FUZZ_CHECK(fb::TimeFromProto(t) == point, std::to_string(ns) + " ns does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int code = Take<uint8_t>(data, size) % 20;
  const auto seconds = Take<int64_t>(data, size);
  const auto nanos = Take<int32_t>(data, size);
  const auto point = Take<int64_t>(data, size);
  CheckStatus(code, std::string(AsText(data, size)));
  CheckWireTime(seconds, nanos);
  CheckClockPoint(point);
  // The unset time writes as the zero time and reads as unset.
  google::protobuf::Timestamp zero;
  fb::TimeToProto(std::nullopt, &zero);
  FUZZ_CHECK(
      zero.seconds() == fb::kZeroTimeSeconds && zero.nanos() == 0 && !fb::TimeFromProto(zero),
      "the zero time");
  return 0;
}
