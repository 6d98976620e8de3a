/*
 * Decides whether a stored path may be used by resolving both it and the data folder on disk, and
 * builds the SQL condition that picks out received path references.
 */
#include "storage/received_paths.h"

#include <system_error>

#include "storage/assets.h"

namespace tova {

std::optional<std::filesystem::path> received_original_within(const std::filesystem::path& data_dir,
                                                              std::string_view original_path) {
  if (data_dir.empty() || original_path.empty()) return std::nullopt;
  std::error_code ec;
  const auto root = std::filesystem::canonical(data_dir, ec);
  if (ec) return std::nullopt;
  // Resolves links and ".." and fails for a missing file, so a link inside the folder is judged by
  // its target.
  const auto real = std::filesystem::canonical(std::filesystem::path(original_path), ec);
  if (ec) return std::nullopt;
  if (!relative_path_within(root, real)) return std::nullopt;
  return real;
}

std::string lan_received_path_reference_sql(std::string_view alias) {
  const std::string a(alias);
  // 73 is the 9 characters of the prefix plus 64 digits, which start at character 10.
  return "(COALESCE(json_type(" + a + "unknown_json, '$.lanSyncReceived') = 'true', 0) OR COALESCE(json_type(" + a +
         "unknown_json, '$.lanTransferReceived') = 'true', 0) OR (substr(" + a + "id, 1, 9) = 'lan-file-' AND length(" + a +
         "id) = 73 AND substr(" + a + "id, 10) NOT GLOB '*[^0-9a-f]*'))";
}

}  // namespace tova
