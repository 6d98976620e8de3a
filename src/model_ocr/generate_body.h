// The request body of a streamed recognition: the Ollama generate body or the llama.cpp chat
// completion body, with the images in order and the shape a model profile asks for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model_ocr/hosts.h"

namespace tova::model_ocr {

// The compact JSON text of the body, keys in the servers' documented order. `num_ctx` 0 leaves the
// context length to the server (and is never sent to llama.cpp); the profile "hunyuan_ocr" or
// "glm_ocr" asks for temperature 0, and "hunyuan_ocr" puts the prompt after the images for
// llama.cpp. Inline images that are data URLs go to llama.cpp unchanged, any other image text gets
// the PNG data URL prefix; Ollama gets every image text unchanged.
std::string build_generate_body(RemoteBackend backend, std::string_view model, std::string_view prompt,
                                const std::vector<std::string>& images, std::uint32_t num_ctx,
                                std::optional<std::string_view> profile);

}  // namespace tova::model_ocr
