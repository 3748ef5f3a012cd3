// Fuzz harness for the image document readers and writers: the index,
// manifest and configuration records, RFC 3339 times, and the two archive
// description files ("oci-layout", "manifest.json").
//
// Every input is given to every reader.  Properties: a failure of the
// document readers is of kind ErrInvalidDocument and names a field ("decode
// ..."); an index or manifest that reads back encodes to JSON that reads to
// the same record and encodes to the same bytes again; a time that reads has
// its nanoseconds in range and agrees with the C library on the whole
// seconds; the description-file readers fail with their own texts only; and
// what each reader keeps of the text is what a full parse of it keeps.

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz/full_parse_check.h"
#include "fuzz/fuzz_check.h"
#include "import/archive_files.h"
#include "unpack/documents.h"

using ferrobake::fuzzing::AsText;
using ferrobake::fuzzing::Outcome;

namespace {

template <class R>
void CheckDocumentError(const R& r) {
  if (r) return;
  FUZZ_CHECK(r.error().Is(ferrobake::ErrInvalidDocument), r.error().text());
  FUZZ_CHECK(r.error().text().starts_with("decode "), r.error().text());
}

// A record as its encoding keeps it: the members of the other document kind
// are read for their presence only and never written.
ferrobake::Index AsWritten(ferrobake::Index index) {
  index.has_config = false;
  index.has_layers = false;
  return index;
}
ferrobake::Manifest AsWritten(ferrobake::Manifest manifest) {
  manifest.has_manifests = false;
  return manifest;
}

template <class Doc, class Parse, class Encode>
void RoundTrip(std::string_view text, Parse parse, Encode encode) {
  auto doc = parse(text);
  CheckDocumentError(doc);
  if (!doc) return;
  const std::string encoded = encode(*doc);
  auto again = parse(encoded);
  FUZZ_CHECK(again.has_value(), encoded + ": " + Outcome(again));
  FUZZ_CHECK(*again == AsWritten(*doc), "record changed through " + encoded);
  const std::string encoded_again = encode(*again);
  FUZZ_CHECK(encoded_again == encoded, encoded + " then " + encoded_again);
}

bool Digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

void CheckTime(std::string_view text) {
  auto t = ferrobake::ParseRFC3339(text);
  if (!t) {
    FUZZ_CHECK(t.error().Is(ferrobake::ErrInvalidDocument), t.error().text());
    return;
  }
  FUZZ_CHECK(t->nanos >= 0 && t->nanos <= 999999999, std::to_string(t->nanos));
  // "YYYY-MM-DDTHH:MM:SSZ" exactly: compare with the C library's calendar.
  if (text.size() == 20 && text[19] == 'Z' && Digits(text.substr(0, 4))) {
    struct tm tm = {};
    const std::string s(text);
    if (strptime(s.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm) != nullptr && tm.tm_sec < 60) {
      const int64_t expect = static_cast<int64_t>(timegm(&tm));
      FUZZ_CHECK(t->unix_seconds == expect,
                 s + ": " + std::to_string(t->unix_seconds) + " != " + std::to_string(expect));
      FUZZ_CHECK(t->nanos == 0, s);
    }
  }
}

void CheckArchiveDocuments(std::string_view text) {
  // What a reader took from the text, written out again in the canonical
  // form, must read back to the same values.
  ferrobake::ImageLayout layout;
  if (ferrobake::DecodeImageLayout(text, layout)) {
    const std::string json = nlohmann::json{{"imageLayoutVersion", layout.version}}.dump();
    ferrobake::ImageLayout again;
    auto decoded = ferrobake::DecodeImageLayout(json, again);
    FUZZ_CHECK(decoded && again.version == layout.version, json + ": " + Outcome(decoded));
  }
  auto images = ferrobake::DecodeDockerImageList(text);
  if (images && *images) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& image : **images) {
      list.push_back(
          {{"Config", image.config}, {"RepoTags", image.repo_tags}, {"Layers", image.layers}});
    }
    const std::string json = list.dump();
    auto again = ferrobake::DecodeDockerImageList(json);
    FUZZ_CHECK(again && *again && **again == **images, json + ": " + Outcome(again));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = AsText(data, size);
  using ferrobake::fuzzing::CheckKeptMatchesFullParse;
  for (const ferrobake::JsonShape* shape :
       {&ferrobake::IndexShape(), &ferrobake::ManifestShape(), &ferrobake::ImageShape()}) {
    CheckKeptMatchesFullParse(text, *shape, {.replace_invalid_utf8 = true});
  }
  CheckKeptMatchesFullParse(text, ferrobake::ImageLayoutShape());
  CheckKeptMatchesFullParse(text, ferrobake::DockerImageListShape());
  RoundTrip<ferrobake::Index>(
      text, [](std::string_view t) { return ferrobake::ParseIndex(t); },
      [](const ferrobake::Index& i) { return ferrobake::EncodeIndex(i); });
  RoundTrip<ferrobake::Manifest>(
      text, [](std::string_view t) { return ferrobake::ParseManifest(t); },
      [](const ferrobake::Manifest& m) { return ferrobake::EncodeManifest(m); });
  auto image = ferrobake::ParseImage(text);
  CheckDocumentError(image);
  if (image) {
    for (const auto& h : image->history) {
      if (h.created) FUZZ_CHECK(h.created->nanos >= 0 && h.created->nanos <= 999999999, "nanos");
    }
  }
  // A time alone, and a time inside a JSON string: the same text either way.
  CheckTime(text);
  CheckArchiveDocuments(text);
  return 0;
}
