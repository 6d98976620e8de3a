/*
 * Turns the ids a recognition names into encoded image texts in two phases: under the registry's
 * mutex the ids are checked and their entries extracted, then the bytes are encoded with the mutex
 * free. Between the phases the bytes belong to this call alone, so an exception while encoding
 * does not put them back. The signature tests serve only the llama.cpp form, whose data URL has to
 * name a media type.
 */
#include "model_ocr/staged_images.h"

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>

#include "core/base64.h"
#include "local_ocr/image_registry.h"
#include "model_ocr/texts.h"

namespace tova::model_ocr {

namespace {

// The size test runs first because substr throws for an offset past the end; 7 bytes tested for
// the 8-byte PNG signature give false.
bool staged_media_starts_with(std::string_view bytes, std::string_view signature, std::size_t offset = 0) {
  return bytes.size() >= offset + signature.size() && bytes.substr(offset, signature.size()) == signature;
}

constexpr std::string_view kStagedPngSignature{"\x89PNG\r\n\x1a\n", 8};
constexpr std::string_view kStagedJpegSignature{"\xff\xd8\xff", 3};
// A RIFF file keeps its size field in bytes 4 to 7, so the name of its content starts at byte 8.
constexpr std::size_t kStagedWebpOffset = 8;

}  // namespace

std::string_view staged_image_media_type(std::string_view bytes) {
  if (staged_media_starts_with(bytes, kStagedPngSignature)) return kMediaPng;
  if (staged_media_starts_with(bytes, kStagedJpegSignature)) return kMediaJpeg;
  if (staged_media_starts_with(bytes, kSignatureGif87a) || staged_media_starts_with(bytes, kSignatureGif89a)) {
    return kMediaGif;
  }
  if (staged_media_starts_with(bytes, kSignatureBmp)) return kMediaBmp;
  // WAV and AVI files open with RIFF too, so both marks are required.
  if (staged_media_starts_with(bytes, kSignatureRiff) &&
      staged_media_starts_with(bytes, kSignatureWebp, kStagedWebpOffset)) {
    return kMediaWebp;
  }
  return kMediaPng;
}

Result<std::vector<std::string>> take_staged_images(OcrImageRegistry& registry, std::string_view request_id,
                                                    const std::vector<std::string>& image_ids, RemoteBackend backend) {
  std::vector<std::vector<std::uint8_t>> taken;
  taken.reserve(image_ids.size());
  {
    std::lock_guard lock(registry.mutex);
    // Every id is checked before any entry is touched, so a refused list leaves the registry whole.
    std::unordered_set<std::string_view> named;
    named.reserve(image_ids.size());
    for (const std::string& id : image_ids) {
      // A repeated id must stop here: the second extract below would return an empty node, whose
      // mapped() may not be called.
      if (!named.insert(id).second) return err(std::string(kDuplicateStagedImagePrefix) + id);
      auto found = registry.images.find(id);
      if (found == registry.images.end()) return err(std::string(kStagedImageNotFoundPrefix) + id);
      if (found->second.request_id != request_id) return err(std::string(kStagedImageOtherRequest));
    }
    for (const std::string& id : image_ids) {
      // Moving the vector hands over its buffer without copying the image, which keeps the time
      // under the lock short.
      auto node = registry.images.extract(id);
      taken.push_back(std::move(node.mapped().bytes));
    }
  }

  // Encoding a large image takes a while; it runs after the lock is released.
  std::vector<std::string> encoded;
  encoded.reserve(taken.size());
  for (auto& bytes : taken) {
    std::string text = base64::encode(std::span<const std::uint8_t>(bytes));
    if (backend == RemoteBackend::LlamaCpp) {
      std::string_view media =
          staged_image_media_type({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
      std::string url;
      url.reserve(kDataUrlStart.size() + media.size() + kDataUrlBase64.size() + text.size());
      url.append(kDataUrlStart).append(media).append(kDataUrlBase64).append(text);
      text = std::move(url);
    }
    std::vector<std::uint8_t>().swap(bytes);  // free each image once it is encoded
    encoded.push_back(std::move(text));
  }
  return encoded;
}

}  // namespace tova::model_ocr
