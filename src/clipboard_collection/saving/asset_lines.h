// Texts that only name files of the application's own assets folder, which a text save skips:
// such paths were copied out of the application and are not collected again.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tova {

// A path starting with "/" with "." dropped and ".." applied lexically; none for a relative path
// or a ".." above the root. Symbolic links are not followed.
std::optional<std::filesystem::path> normalize_absolute_path(std::string_view path);

// Whether one trimmed, non-empty line (optionally quoted, or a "file:" URL without query or
// fragment) names a file below the normalised assets folder whose name has an extension.
bool is_collection_asset_line(std::string_view line, const std::filesystem::path& assets_folder);

// True when the text has a non-empty line and every non-empty (trimmed) line is an asset line.
bool text_names_only_collection_assets(std::string_view text, const std::filesystem::path& assets_folder);

}  // namespace tova
