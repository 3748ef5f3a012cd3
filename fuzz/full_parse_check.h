// The property of every harness that reads a document: what the bounded
// reader keeps of a text is exactly what a full parse of it keeps
// (testing/full_parse.h), and the two refuse the same texts, but for the
// reader's own bounds on memory.
//
// Thread safety: pure function.

#ifndef FERROBAKE_FUZZ_FULL_PARSE_CHECK_H_
#define FERROBAKE_FUZZ_FULL_PARSE_CHECK_H_

#include <string>
#include <string_view>

#include "daemon/json_reader.h"
#include "daemon/utf8.h"
#include "fuzz/fuzz_check.h"
#include "testing/full_parse.h"

namespace ferrobake::fuzzing {

inline void CheckKeptMatchesFullParse(std::string_view text, const JsonShape& shape,
                                      const JsonReadOptions& options = {}) {
  using Outcome = testing::FullParse::Outcome;
  auto kept = ReadJson(text, shape, options);
  const testing::FullParse full = testing::FullParseKept(text, shape);
  const auto kind = kept ? JsonReadError::Kind::kSyntax : kept.error().kind;
  const std::string reader = kept ? kept->dump().substr(0, 200) : kept.error().reason;
  switch (full.outcome) {
    case Outcome::kKept:
      if (kept) {
        FUZZ_CHECK(kept->dump() == full.kept.dump(),
                   "kept " + reader + ", a full parse keeps " + full.kept.dump().substr(0, 200));
      } else {
        FUZZ_CHECK(kind == JsonReadError::Kind::kTooLarge,
                   "refused what a full parse reads: " + reader);
      }
      break;
    case Outcome::kNamedTwice:
      FUZZ_CHECK(!kept, "read a text naming " + full.where + " twice");
      FUZZ_CHECK(kind == JsonReadError::Kind::kDuplicate || kind == JsonReadError::Kind::kTooLarge,
                 full.where + " is named twice, the reader says " + reader);
      if (kind == JsonReadError::Kind::kDuplicate && full.where.size() < 64) {
        FUZZ_CHECK(kept.error().path == full.where, kept.error().path + " against " + full.where);
      }
      break;
    case Outcome::kTooDeep:
      FUZZ_CHECK(!kept, "read a text nested past the depth bound");
      break;
    case Outcome::kNotJson:
      // The reader reads bytes that are not UTF-8 as U+FFFD when asked; any
      // other text that the library's parser refuses, it refuses too.
      FUZZ_CHECK(!kept || (options.replace_invalid_utf8 && !ValidUtf8(text)),
                 "read what is not JSON: " + reader);
      break;
  }
}

}  // namespace ferrobake::fuzzing

#endif  // FERROBAKE_FUZZ_FULL_PARSE_CHECK_H_
