#include "import/resolve_layers.h"

#include <optional>

#include "daemon/media_types.h"
#include "import/buffer_pool.h"
#include "import/compression.h"
#include "import/blob_io.h"

namespace ferrobake {

namespace {

// "compress-blob-<algorithm>-<hex>": one ref per source digest, so a second
// recompression of the same layer lands on the same ingest.
std::string CompressRef(const std::string& digest) {
  size_t colon = digest.find(':');
  if (colon == std::string::npos) return "compress-blob--" + digest;
  return "compress-blob-" + digest.substr(0, colon) + "-" + digest.substr(colon + 1);
}

// Sets the media type of layer, the blob stored from the archive member path,
// for which no compressed twin is known: reads its first bytes to tell gzip
// from plain, and recompresses a plain layer when compress is set (layer then
// becomes the compressed blob).
Status InspectLayer(const Context& ctx, const ContentStore& store, const std::string& path,
                    bool compress, Descriptor& layer) {
  auto reader = store.ReaderAt(ctx, layer);
  if (!reader) {
    return Fail(reader.error(), "failed to open " + Quote(path) + " (" + layer.digest + ")");
  }
  std::unique_ptr<ByteSource> blob = NewReader(**reader);
  auto stream = DecompressStream(*blob);
  if (!stream) {
    (void)(*reader)->Close();
    return Fail(stream.error(), "failed to detect compression for " + Quote(path));
  }
  Status result = Ok();
  if ((*stream)->kind() == Compression::kGzip) {
    layer.media_type = kMediaTypeDockerLayerGzip;
  } else if (!compress) {
    layer.media_type = kMediaTypeDockerLayer;
  } else {
    auto compressed = CompressBlob(ctx, store, **stream, CompressRef(layer.digest),
                                   {{kLabelUncompressed, layer.digest}});
    if (compressed) {
      layer = *compressed;
      layer.media_type = kMediaTypeDockerLayerGzip;
    } else {
      result = Fail(compressed.error());
    }
  }
  // Only the kind was needed: stop the stream here (an external decompressor
  // is killed rather than left to read the whole layer).
  (void)(*stream)->Close();
  (void)(*reader)->Close();
  return result;
}

}  // namespace

Result<std::vector<Descriptor>> ResolveLayers(const Context& ctx, const ContentStore& store,
                                              const std::vector<std::string>& layer_paths,
                                              const BlobTable& blobs, bool compress) {
  std::vector<Descriptor> layers(layer_paths.size());
  std::map<std::string, size_t> position;  // layer digest -> its (last) position
  std::vector<std::string> filters;
  for (size_t i = 0; i < layer_paths.size(); ++i) {
    auto it = blobs.find(layer_paths[i]);
    if (it == blobs.end()) return Fail("layer " + Quote(layer_paths[i]) + " not found");
    layers[i].digest = it->second.digest;
    layers[i].size = it->second.size;
    position[layers[i].digest] = i;
    filters.push_back(std::string("labels.\"") + kLabelUncompressed + "\"==" + layers[i].digest);
  }

  // Without filters the daemon would list every blob it holds; with no layers
  // there is nothing to look for.
  if (!filters.empty()) {
    Status walked = store.Walk(
        ctx,
        [&](const ContentInfo& info) -> Status {
          auto label = info.labels.find(kLabelUncompressed);
          if (label == info.labels.end()) return Ok();
          auto pos = position.find(label->second);
          if (pos == position.end()) return Ok();
          // A plain blob labelled with its own digest (as applying a layer
          // does) describes itself, not a compressed copy: taking it as a twin
          // would call a plain layer gzip.
          if (info.digest == label->second) return Ok();
          Descriptor& layer = layers[pos->second];
          layer.media_type = kMediaTypeDockerLayerGzip;
          layer.digest = info.digest;
          layer.size = info.size;
          return Ok();
        },
        filters);
    if (!walked) return Fail(walked.error(), "failure checking for compressed blobs");
  }

  for (size_t i = 0; i < layers.size(); ++i) {
    if (!layers[i].media_type.empty()) continue;
    FB_RETURN_IF_ERROR(InspectLayer(ctx, store, layer_paths[i], compress, layers[i]));
  }
  return layers;
}

Result<Descriptor> CompressBlob(const Context& ctx, const ContentStore& store, ByteSource& source,
                                const std::string& ref,
                                const std::map<std::string, std::string>& labels) {
  auto opened = OpenWriter(ctx, store, {content::WithRef(ref)});
  if (!opened) return Fail(opened.error(), "failed to open writer");
  ContentWriter& writer = **opened;

  auto body = [&]() -> Result<Descriptor> {
    // An earlier ingest under this ref may hold bytes of another attempt; the
    // compressed stream always starts afresh.
    writer.Truncate(0);
    FB_ASSIGN_OR_RETURN(std::unique_ptr<ByteSink> gzip, CompressStream(writer, Compression::kGzip));
    PooledBuffer buf = BufferPool::Copy().Get();
    while (true) {
      FB_ASSIGN_OR_RETURN(size_t n, source.Read(std::span<char>(buf.data(), buf.size())));
      if (n == 0) break;
      FB_RETURN_IF_ERROR(gzip->Write(std::string_view(buf.data(), n)));
    }
    FB_RETURN_IF_ERROR(gzip->Close());
    auto status = writer.Stat();
    if (!status) return Fail(status.error(), "failed to get writer status");
    Descriptor desc;
    desc.digest = writer.Digest();
    desc.size = status->offset;
    Status committed = writer.Commit(ctx, desc.size, desc.digest, {content::WithLabels(labels)});
    if (!committed && !committed.error().Is(ErrAlreadyExists)) {
      return Fail(committed.error(), "failed to commit");
    }
    return desc;
  };
  Result<Descriptor> result = body();
  (void)writer.Close();
  if (!result) (void)store.Abort(ctx, ref);
  return result;
}

}  // namespace ferrobake
