// Test helper: the text of a gzip-compressed fixture file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tova::testing {

// The uncompressed bytes of the gzip file at `path`; nothing when it cannot be read whole.
std::optional<std::string> read_gzip_text(const std::filesystem::path& path);

}  // namespace tova::testing
