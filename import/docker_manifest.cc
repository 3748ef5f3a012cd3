#include "import/docker_manifest.h"

#include "import/digester.h"
#include "unpack/json_writer.h"

namespace ferrobake {

namespace {

void WritePlatformJson(JsonWriter& w, const Platform& p) {
  w.BeginObject();
  w.Key("architecture");
  w.String(p.architecture);
  w.Key("os");
  w.String(p.os);
  if (!p.os_version.empty()) {
    w.Key("os.version");
    w.String(p.os_version);
  }
  if (!p.os_features.empty()) {
    w.Key("os.features");
    w.StringArray(p.os_features);
  }
  if (!p.variant.empty()) {
    w.Key("variant");
    w.String(p.variant);
  }
  w.EndObject();
}

}  // namespace

void WriteDescriptorJson(JsonWriter& w, const Descriptor& d) {
  w.BeginObject();
  if (!d.media_type.empty()) {
    w.Key("mediaType");
    w.String(d.media_type);
  }
  w.Key("digest");
  w.String(d.digest);
  w.Key("size");
  w.Int(d.size);
  if (!d.urls.empty()) {
    w.Key("urls");
    w.StringArray(d.urls);
  }
  if (!d.annotations.empty()) {
    w.Key("annotations");
    w.StringMap(d.annotations);
  }
  if (d.platform) {
    w.Key("platform");
    WritePlatformJson(w, *d.platform);
  }
  w.EndObject();
}

std::string EncodeManifest(const GeneratedManifest& manifest) {
  JsonWriter w;
  w.BeginObject();
  w.Key("schemaVersion");
  w.Int(2);
  w.Key("mediaType");
  w.String(kMediaTypeDockerManifest);
  w.Key("config");
  WriteDescriptorJson(w, manifest.config);
  w.Key("layers");
  w.BeginArray();
  for (const Descriptor& layer : manifest.layers) WriteDescriptorJson(w, layer);
  w.EndArray();
  w.EndObject();
  return w.Take();
}

std::string EncodeIndex(const GeneratedIndex& index) {
  JsonWriter w;
  w.BeginObject();
  w.Key("schemaVersion");
  w.Int(2);
  w.Key("manifests");
  if (!index.manifests) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Descriptor& m : *index.manifests) WriteDescriptorJson(w, m);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace ferrobake
