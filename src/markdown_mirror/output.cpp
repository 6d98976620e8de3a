/*
 * Decides whether a mirror may use its output folder, and prepares the state folder that goes with
 * it. open_mirror_output drives the work: a present marker is compared as parsed JSON, while a
 * missing one in a folder with contents leads to a walk that checks each file against the paths
 * recorded in the mirror's state. The marker is written only after that check, and the state
 * folders are made last. check_output_claimed is the light recheck for later: it looks at the
 * marker's kind and not at its contents.
 */
#include "markdown_mirror/output.h"

#include <cerrno>
#include <unordered_set>

#include "markdown_mirror/files.h"
#include "markdown_mirror/state.h"

namespace tova::markdown_mirror {

namespace output_detail {

// Copies the code into an owned string, so that the same call can be returned as the error of both
// Status<> and Result<> functions.
Err<std::string> output_code(std::string_view text) { return err(std::string(text)); }

}  // namespace output_detail

const json::Record<MirrorMarker>& describe(json::Tag<MirrorMarker>) {
  using T = MirrorMarker;
  // Built on the first call and shared afterwards. The field names are the keys of markers already
  // on disk: with a key renamed or added here, mirror_marker_matches would refuse those markers.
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
  // With no repeats and equal sizes, finding each wanted key proves that the key sets are the
  // same. A marker with the three keys and one extra has size 4 against 3 and was refused above.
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

namespace {

// The relative paths of the output folder that the mirror's state accounts for: every entry's
// files and pending paths, and every trash receipt's slot.
Result<std::unordered_set<std::string>> recorded_output_paths(const std::filesystem::path& state_folder) {
  std::unordered_set<std::string> paths;
  TOVA_TRY(const NodeKind state_kind, node_kind(state_folder));
  // Without a state folder nothing is recorded, so the caller can accept only trash and temporary
  // files.
  if (state_kind != NodeKind::Folder) return paths;
  TOVA_TRY(const auto names, list_folder_names(state_folder));
  for (const auto& name : names) {
    if (!name.ends_with(".json")) continue;
    // A failed load ends the whole collection with its error, so that ownership is not judged from
    // a partial set.
    TOVA_TRY(const auto entry, load_mirror_entry(state_folder / name));
    if (!entry) continue;
    for (const auto& [path, digest] : entry->files) paths.insert(path);
    // Pending paths count too: a file found at one of them is not taken for a foreign file even
    // when `files` does not list it.
    if (entry->pending) {
      paths.insert(entry->pending->path);
      if (entry->pending->trash) paths.insert(*entry->pending->trash);
    }
  }
  const std::filesystem::path receipts = state_folder / kReceiptFolderName;
  TOVA_TRY(const NodeKind receipts_kind, node_kind(receipts));
  if (receipts_kind != NodeKind::Folder) return paths;
  TOVA_TRY(const auto receipt_names, list_folder_names(receipts));
  for (const auto& name : receipt_names) {
    TOVA_TRY(const auto receipt, load_mirror_receipt(receipts / name));
    if (receipt) paths.insert(receipt->path);
  }
  return paths;
}

// Whether everything under `folder` (at `prefix` inside the output folder) is the mirror's own.
Result<bool> holds_only_own_files(const std::filesystem::path& folder, const std::string& prefix,
                                  const std::unordered_set<std::string>& recorded, int depth) {
  // The output folder itself is depth 0, so a folder at depth 32 is still listed and one at depth
  // 33 makes the answer false.
  if (depth > 32) return false;
  TOVA_TRY(const auto names, list_folder_names(folder));
  for (const auto& name : names) {
    const std::string relative = prefix + name;
    TOVA_TRY(const NodeKind kind, node_kind(folder / name));
    // Gone since the listing, so there is nothing left to judge.
    if (kind == NodeKind::Missing) continue;
    if (kind == NodeKind::Folder) {
      // The prefix grows with the descent: "a" at the top gives "a/", and a file in it is looked
      // up as "a/b.md". An empty folder counts as the mirror's own.
      TOVA_TRY(const bool own, holds_only_own_files(folder / name, relative + "/", recorded, depth + 1));
      if (!own) return false;
      continue;
    }
    if (kind != NodeKind::Regular) return false;
    // The trash prefix is tested against the path from the output folder, but the temporary name
    // against the last component, so temporary files are accepted at any depth.
    if (recorded.contains(relative) || relative.starts_with(kTrashFolderPrefix) || is_mirror_temp_name(name)) continue;
    return false;
  }
  return true;
}

}  // namespace

Status<> check_output_claimed(const std::filesystem::path& output_folder) {
  TOVA_TRY(const NodeKind kind, node_kind(output_folder / kMarkerFileName));
  if (kind == NodeKind::Regular) return ok_status();
  if (kind == NodeKind::Missing) return err(os_error_text(ENOENT));
  return output_detail::output_code(kMirrorInvalidState);
}

Result<MirrorFolders> open_mirror_output(const std::filesystem::path& data_folder, const MirrorConfig& config) {
  // The identity names both folders; without a well-formed one they would be the roots themselves.
  if (!is_valid_mirror_id(config.mirror_id)) return output_detail::output_code(kMirrorInvalidState);
  TOVA_TRY(const auto canonical, canonical_mirror_path(config.directory));
  if (!same_path_components(canonical, config.directory)) return output_detail::output_code(kMirrorUnsafePath);

  MirrorFolders folders;
  folders.output = canonical / (std::string(kOutputFolderPrefix) + config.mirror_id);
  // Comes before the look at the marker, so a folder made just now takes the same path as an
  // existing empty one.
  TOVA_CHECK(ensure_mirror_directory(folders.output));

  const std::filesystem::path marker_path = folders.output / kMarkerFileName;
  MirrorMarker expected;
  expected.mirror_id = config.mirror_id;
  expected.source = config.source;
  TOVA_TRY(const NodeKind marker_kind, node_kind(marker_path));
  if (marker_kind == NodeKind::Missing) {
    TOVA_TRY(const auto names, list_folder_names(folders.output));
    if (!names.empty()) {
      TOVA_TRY(const auto recorded, recorded_output_paths(mirror_state_folder(data_folder, config)));
      TOVA_TRY(const bool own, holds_only_own_files(folders.output, "", recorded, 0));
      if (!own) return output_detail::output_code(kMirrorForeignDirectory);
      // run_mirror_pass turns this into a full verification, since the seen cache may still count
      // files that are gone.
      folders.reclaimed = true;
    }
    // Create-only, so a marker that appeared since the look above is not replaced.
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
  // Reached only once the output folder is claimed, so a refusal returns before either state
  // folder is made.
  TOVA_CHECK(ensure_mirror_directory(state_root));
  folders.state = state_root / config.mirror_id;
  TOVA_CHECK(ensure_mirror_directory(folders.state));
  return folders;
}

}  // namespace tova::markdown_mirror
