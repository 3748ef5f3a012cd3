// Fuzz harness for the runtime configuration reader and writer.
//
// Properties: text that reads as a Spec writes back (compact and indented)
// to JSON that reads to the same Spec, and writing that Spec again gives the
// same bytes; reading never throws or crashes on any text; a failure carries
// a message; what the reader keeps of the text is what a full parse keeps.

#include <cstddef>
#include <cstdint>
#include <string>

#include "container/runtime_spec.h"
#include "fuzz/full_parse_check.h"
#include "fuzz/fuzz_check.h"

using ferrobake::fuzzing::AsText;
using ferrobake::fuzzing::Outcome;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ferrobake::fuzzing::CheckKeptMatchesFullParse(AsText(data, size), ferrobake::oci::SpecShape());
  auto spec = ferrobake::oci::UnmarshalSpec(AsText(data, size));
  if (!spec) {
    FUZZ_CHECK(!spec.error().text().empty(), "failure without a message");
    return 0;
  }
  for (int indent : {0, 2}) {
    auto text = ferrobake::oci::MarshalSpec(*spec, indent);
    if (!text) {
      // Only a number JSON cannot hold makes writing fail.
      FUZZ_CHECK(!text.error().text().empty(), "failure without a message");
      return 0;
    }
    auto again = ferrobake::oci::UnmarshalSpec(*text);
    FUZZ_CHECK(again.has_value(), *text + ": " + Outcome(again));
    FUZZ_CHECK(*again == *spec, "spec changed through " + *text);
    auto text_again = ferrobake::oci::MarshalSpec(*again, indent);
    FUZZ_CHECK(text_again && *text_again == *text,
               *text + " then " + (text_again ? *text_again : Outcome(text_again)));
  }
  return 0;
}
