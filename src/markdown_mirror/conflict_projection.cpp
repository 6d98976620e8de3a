#include <set>

#include "core/crypto.h"
#include "markdown_mirror/state.h"

namespace tova::markdown_mirror {

Result<ConflictProjection> build_conflict_projection(const std::filesystem::path& output_folder,
                                                     const Entry& entry, std::string_view revision) {
  std::set<std::string> candidates;
  for (const auto& [path, digest] : entry.files) candidates.insert(path);
  if (entry.pending) candidates.insert(entry.pending->path);

  ConflictProjection projection;
  for (const auto& path : candidates) {
    TOVA_TRY(const auto target, safe_mirror_join(output_folder, path, false));
    TOVA_TRY(const auto current, mirror_file_digest(target));
    if (!current) continue;
    const auto recorded = entry.files.find(path);
    if (recorded != entry.files.end() && recorded->second == *current) continue;
    projection.files.emplace(path, *current);
  }

  // The token binds the configuration, the whole entry and the current bytes of every conflicting
  // file, so a resolution quoting it acts only on what the user was shown.
  std::string text = "[";
  json::append_quoted(text, revision);
  text += ',';
  text += entry_compact_text(entry);
  text += ',';
  text += json::to_compact(json::encode(projection.files));
  text += ']';
  projection.token = sha256_hex_of(text);
  return projection;
}

}  // namespace tova::markdown_mirror
