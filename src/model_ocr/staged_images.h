// Images the front end hands over as raw bytes before a recognition, kept in memory under an image
// id and the id of the request that staged them, and taken out again (encoded for the server) by
// the recognition that names them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "model_ocr/hosts.h"

namespace tova {
struct OcrImageRegistry;
}

namespace tova::model_ocr {

// The media type a staged image's first bytes show; "image/png" for every unknown signature.
std::string_view staged_image_media_type(std::string_view bytes);

// Checks every id (named once, staged, staged by this request) before any is removed; then removes
// them and gives each image encoded for the backend, in the order of the ids: plain base64 for
// Ollama, a data URL for llama.cpp. The encoding runs outside the registry's lock.
Result<std::vector<std::string>> take_staged_images(OcrImageRegistry& registry, std::string_view request_id,
                                                    const std::vector<std::string>& image_ids, RemoteBackend backend);

}  // namespace tova::model_ocr
