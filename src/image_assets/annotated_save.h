// The rendered PNG of an annotation: checked, staged in the data directory and stored as a managed
// asset (kind "annotated_image", file role "rendered_png", area "annotations"), which an
// annotation document may then name as its rendered image.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "image_assets/ocr_store.h"

namespace tova {

class CommandRegistry;
class StorageState;

inline constexpr std::uint64_t kMaxAnnotatedImageBytes = 100'663'296;  // 96 MiB
inline constexpr std::uint32_t kMaxAnnotatedImageSide = 32'768;
inline constexpr std::uint64_t kAnnotatedDecodeAllocLimit = 536'870'912;  // 512 MiB

// The file stem the staging name uses: `filename` cleaned, without its last extension;
// "annotation" when nothing is left.
std::string annotated_image_stem(std::string_view filename);

// The blocking body of save_annotated_image_binary: the bytes are stored as received (never
// re-encoded) once they decode as a PNG within the limits. Errors are the command's texts.
Result<SavedOcrImage> save_annotated_image(const StorageState& state, std::span<const std::uint8_t> body,
                                           std::string_view filename);

// Binds `save_annotated_image_binary`.
void register_annotated_save_command(CommandRegistry& registry);

}  // namespace tova
