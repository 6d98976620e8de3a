#include "markdown_mirror/output.h"

#include "markdown_mirror/files.h"

namespace tova::markdown_mirror {

namespace output_detail {

Err<std::string> output_code(std::string_view text) { return err(std::string(text)); }

}  // namespace output_detail

const json::Record<MirrorMarker>& describe(json::Tag<MirrorMarker>) {
  using T = MirrorMarker;
  static const auto& r = json::describe_record<T>("MirrorMarker", [](auto& r) {
    r.field("schemaVersion", &T::schema_version);
    r.field("mirrorId", &T::mirror_id);
    r.field("source", &T::source);
  });
  return r;
}

std::string mirror_marker_text(const MirrorMarker& marker) { return json::encode_text(marker); }

bool mirror_marker_matches(const json::Value& on_disk, const MirrorMarker& expected) {
  if (!on_disk.is_object()) return false;
  const json::Value wanted = json::encode(expected);
  const auto& have = on_disk.as_object();
  // A key given twice is not the text this mirror writes.
  if (!have.repeats().empty() || have.size() != wanted.as_object().size()) return false;
  for (const auto& [key, value] : wanted.as_object()) {
    const json::Value* found = have.find(key);
    if (found == nullptr || *found != value) return false;
  }
  return true;
}

std::optional<std::filesystem::path> mirror_output_folder(const MirrorConfig& config) {
  if (config.directory.empty() || config.mirror_id.empty()) return std::nullopt;
  return std::filesystem::path(config.directory) / (std::string(kOutputFolderPrefix) + config.mirror_id);
}

std::filesystem::path mirror_state_folder(const std::filesystem::path& data_folder, const MirrorConfig& config) {
  return data_folder / kStateRootName / config.mirror_id;
}

Result<MirrorFolders> open_mirror_output(const std::filesystem::path& data_folder, const MirrorConfig& config) {
  // The identity names both folders; without a well-formed one they would be the roots themselves.
  if (!is_valid_mirror_id(config.mirror_id)) return output_detail::output_code(kMirrorInvalidState);
  TOVA_TRY(const auto canonical, canonical_mirror_path(config.directory));
  if (!same_path_components(canonical, config.directory)) return output_detail::output_code(kMirrorUnsafePath);

  MirrorFolders folders;
  folders.output = canonical / (std::string(kOutputFolderPrefix) + config.mirror_id);
  TOVA_CHECK(ensure_mirror_directory(folders.output));

  const std::filesystem::path marker_path = folders.output / kMarkerFileName;
  MirrorMarker expected;
  expected.mirror_id = config.mirror_id;
  expected.source = config.source;
  TOVA_TRY(const NodeKind marker_kind, node_kind(marker_path));
  if (marker_kind == NodeKind::Missing) {
    TOVA_TRY(const auto names, list_folder_names(folders.output));
    if (!names.empty()) return output_detail::output_code(kMirrorForeignDirectory);
    TOVA_CHECK(write_mirror_file_atomically(marker_path, mirror_marker_text(expected), WriteMode::CreateOnly));
  } else {
    if (marker_kind != NodeKind::Regular) return output_detail::output_code(kMirrorInvalidState);
    TOVA_TRY(const auto text, read_limited_file(marker_path, kMaxMirrorRecordFileBytes));
    // Gone between the look and the read: not this mirror's folder any more.
    if (!text) return output_detail::output_code(kMirrorInvalidState);
    auto parsed = json::parse(*text);
    if (!parsed) return output_detail::output_code(kMirrorInvalidState);
    if (!mirror_marker_matches(*parsed, expected)) return output_detail::output_code(kMirrorForeignDirectory);
  }

  const std::filesystem::path state_root = data_folder / kStateRootName;
  TOVA_CHECK(ensure_mirror_directory(state_root));
  folders.state = state_root / config.mirror_id;
  TOVA_CHECK(ensure_mirror_directory(folders.state));
  return folders;
}

}  // namespace tova::markdown_mirror
