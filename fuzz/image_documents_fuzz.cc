// Fuzz harness for the questions answered from an image's documents in the
// content store: which manifest serves a platform, its configuration, the
// configuration's layer digests and the platforms an image names.
//
// Input: the target's media type on the first line, then up to eight JSON
// documents separated by lines "--".  A document may name a later one by
// "@N" (N its position, 0 first), which becomes that document's digest, so
// the fuzzer can build indexes of manifests of configurations without
// computing digests.  Every document is stored; the first is the target.
//
// Properties: every failure is of kind not-found or invalid-document; a
// manifest found is one of the stored documents as read; the configuration
// found is that manifest's; the layer digests are those the configuration
// lists; every call ends (documents cannot refer to themselves).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "daemon/context.h"
#include "daemon/namespaces.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/memory_content_service.h"
#include "import/byte_source.h"
#include "import/blob_io.h"
#include "import/content_store.h"
#include "unpack/documents.h"
#include "unpack/image_walk.h"
#include "unpack/platforms.h"

namespace fb = ferrobake;
using fb::fuzzing::AsText;
using fb::fuzzing::Outcome;
using fb::fuzzing::SharedService;
using fb::fuzzing::SharedStore;

namespace {

constexpr size_t kMaxDocuments = 8;

std::vector<std::string> SplitDocuments(std::string_view text) {
  std::vector<std::string> docs;
  while (docs.size() < kMaxDocuments) {
    size_t sep = text.find("\n--\n");
    docs.emplace_back(text.substr(0, sep));
    if (sep == std::string_view::npos) break;
    text.remove_prefix(sep + 4);
  }
  return docs;
}

// Replaces "@N" for every N after self by the digest of document N.
std::string Resolve(std::string doc, size_t self, const std::vector<std::string>& digests) {
  std::string out;
  for (size_t i = 0; i < doc.size(); ++i) {
    if (doc[i] == '@' && i + 1 < doc.size() && doc[i + 1] >= '0' && doc[i + 1] <= '9') {
      size_t n = static_cast<size_t>(doc[i + 1] - '0');
      if (n > self && n < digests.size()) {
        out += digests[n];
        ++i;
        continue;
      }
    }
    out += doc[i];
  }
  return out;
}

template <class R>
void CheckKind(const R& r) {
  if (r) return;
  FUZZ_CHECK(r.error().Is(fb::ErrNotFound) || r.error().Is(fb::ErrInvalidDocument),
             r.error().text());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SharedService();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = AsText(data, size);
  const size_t eol = text.find('\n');
  if (eol == std::string_view::npos) return 0;
  const std::string media_type(text.substr(0, eol));
  text.remove_prefix(eol + 1);

  SharedService().Reset();
  const fb::Context ctx = fb::WithNamespace(fb::Context::Background(), "default");
  std::vector<std::string> docs = SplitDocuments(text);
  std::vector<std::string> digests(docs.size());
  for (size_t i = docs.size(); i-- > 0;) {
    docs[i] = Resolve(std::move(docs[i]), i, digests);
    digests[i] = fb::fuzzing::Sha256Of(docs[i]);
    fb::Descriptor d;
    d.digest = digests[i];
    d.size = static_cast<int64_t>(docs[i].size());
    fb::MemorySource source(docs[i]);
    auto written = fb::WriteBlob(ctx, SharedStore(), "doc-" + std::to_string(i), source, d);
    FUZZ_CHECK(written.has_value(), Outcome(written));
  }
  fb::Descriptor target;
  target.media_type = media_type;
  target.digest = digests[0];
  target.size = static_cast<int64_t>(docs[0].size());

  for (const fb::platforms::MatchComparerPtr& comparer :
       {fb::platforms::Default(), fb::platforms::All(), fb::platforms::MatchComparerPtr()}) {
    auto manifest = fb::images::Manifest(ctx, SharedStore(), target, comparer);
    CheckKind(manifest);
    if (manifest) {
      bool stored = false;
      for (const std::string& doc : docs) {
        auto parsed = fb::ParseManifest(doc);
        if (parsed && *parsed == *manifest) stored = true;
      }
      FUZZ_CHECK(stored, "manifest found is none of the documents");
    }
    auto config = fb::images::Config(ctx, SharedStore(), target, comparer);
    CheckKind(config);
    FUZZ_CHECK(config.has_value() == manifest.has_value(), Outcome(config));
    if (!config) continue;
    FUZZ_CHECK(*config == manifest->config, config->digest);
    auto diff_ids = fb::images::RootFS(ctx, SharedStore(), *config);
    CheckKind(diff_ids);
    if (diff_ids) {
      auto blob = SharedService().Blob(config->digest);
      FUZZ_CHECK(blob.has_value(), config->digest);
      auto image = fb::ParseImage(*blob);
      FUZZ_CHECK(image && image->rootfs.diff_ids == *diff_ids, Outcome(image));
    }
  }
  auto platforms = fb::images::Platforms(ctx, SharedStore(), target);
  CheckKind(platforms);
  return 0;
}
