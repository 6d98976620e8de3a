// Where a path reference received from a paired device may point. Its file is placed inside the
// data folder when it arrives; an edit or a move of the data folder can leave the stored text
// naming any file at all, so readers trust it only while it still resolves inside.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tova {

// The canonical form of `original_path` when it resolves inside the canonical `data_dir`;
// nothing when either cannot be resolved or the path lies outside.
std::optional<std::filesystem::path> received_original_within(const std::filesystem::path& data_dir,
                                                              std::string_view original_path);

// An SQL condition over a `path_references` row that holds for a reference received from a
// paired device, by its flags or its id ("lan-file-" and 64 lower-case hexadecimal digits); `alias` names the row ("p." or empty).
std::string lan_received_path_reference_sql(std::string_view alias = {});

}  // namespace tova
