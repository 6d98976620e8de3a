#include "markdown_mirror/conflicts.h"

#include <set>
#include <system_error>
#include <utility>

#include "markdown_mirror/files.h"
#include "markdown_mirror/output.h"
#include "markdown_mirror/records.h"

namespace tova::markdown_mirror {

const json::Record<ConflictPreview>& describe(json::Tag<ConflictPreview>) {
  using T = ConflictPreview;
  static const auto& r = json::describe_record<T>("ConflictPreview", [](auto& r) {
    r.field("day", &T::day);
    r.field("kind", &T::kind).required();
    r.field("id", &T::id).required();
    r.field("token", &T::token).required();
    r.field("files", &T::files).required();
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.repeated_keys(json::RepeatedKeys::Refuse);
    r.positional(false);
  });
  return r;
}

const json::Record<Resolution>& describe(json::Tag<Resolution>) {
  using T = Resolution;
  static const auto& r = json::describe_record<T>("Resolution", [](auto& r) {
    r.field("day", &T::day);
    r.field("kind", &T::kind).required();
    r.field("id", &T::id).required();
    r.field("token", &T::token).required();
    r.field("files", &T::files);
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.repeated_keys(json::RepeatedKeys::Refuse);
    r.positional(false);
  });
  return r;
}

std::string resolution_key(const Resolution& selection) {
  if (selection.day) return mirror_day_key(*selection.day);
  return mirror_item_key(selection.kind, selection.id);
}

namespace conflicts_detail {

// An entry file that is named by its own key, read through the safe join; anything else in the
// state folder under a ".json" name is not the mirror's and is refused rather than guessed at.
Result<Entry> read_named_entry(const std::filesystem::path& state_folder, const std::string& name) {
  TOVA_TRY(const auto path, safe_mirror_join(state_folder, name, false));
  TOVA_TRY(auto loaded, load_mirror_entry(path));
  if (!loaded) return err(std::string(kMirrorInvalidState));  // vanished since the listing
  if (mirror_item_key(*loaded) + ".json" != name) return err(std::string(kMirrorInvalidState));
  return std::move(*loaded);
}

}  // namespace conflicts_detail

Result<std::vector<ConflictPreview>> collect_conflict_previews(const std::filesystem::path& data_folder,
                                                               const MirrorConfig& config,
                                                               std::string_view revision) {
  // A switched-off mirror with a folder can still be looked at; only a missing folder cannot.
  const auto output_folder = mirror_output_folder(config);
  if (!output_folder) return err(std::string(kMirrorDisabled));
  const auto state_folder = mirror_state_folder(data_folder, config);

  std::vector<ConflictPreview> previews;
  std::error_code ec;
  std::filesystem::directory_iterator it(state_folder, ec);
  if (ec) return err(os_error_text(ec.value()));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return err(os_error_text(ec.value()));
    const std::string name = path_text_lossy(it->path().filename());
    if (name.size() < 5 || !name.ends_with(".json")) continue;
    TOVA_TRY(const Entry entry, conflicts_detail::read_named_entry(state_folder, name));
    TOVA_TRY(const ConflictProjection projection, build_conflict_projection(*output_folder, entry, revision));
    if (projection.files.empty()) continue;
    ConflictPreview preview{entry.day, entry.kind, entry.id, projection.token, {}};
    for (const auto& [path, digest] : projection.files) preview.files.push_back(path);
    previews.push_back(std::move(preview));
    // Enough for one screen; the rest are listed once these are settled.
    if (previews.size() == kMaxConflictPreviews) return previews;
  }
  if (ec) return err(os_error_text(ec.value()));
  return previews;
}

Status<> resolve_mirror_conflicts(const std::filesystem::path& data_folder, const MirrorConfig& config,
                                  const std::vector<Resolution>& selections) {
  if (selections.empty() || selections.size() > kMaxResolutions) return err(std::string(kMirrorSettingsChanged));
  const auto output_folder = mirror_output_folder(config);
  if (!output_folder) return err(std::string(kMirrorDisabled));
  const auto state_folder = mirror_state_folder(data_folder, config);
  const std::string revision = mirror_config_fingerprint(config);

  struct Chosen {
    Entry entry;
    std::map<std::string, std::string> files;  // conflicting path -> digest seen now
  };
  std::vector<Chosen> chosen;
  std::set<std::string> keys;

  // Everything is checked before anything moves, so a stale request leaves both folders untouched.
  for (const Resolution& selection : selections) {
    if (selection.day && !is_mirror_day(*selection.day)) return err(std::string(kMirrorInvalidState));
    const std::string key = resolution_key(selection);
    if (!keys.insert(key).second) return err(std::string(kMirrorSettingsChanged));
    TOVA_TRY(const auto path, safe_mirror_join(state_folder, key + ".json", false));
    TOVA_TRY(auto loaded, load_mirror_entry(path));
    if (!loaded) return err(std::string(kMirrorSettingsChanged));  // the conflict is gone
    if (mirror_item_key(*loaded) != key) return err(std::string(kMirrorInvalidState));
    TOVA_TRY(auto projection, build_conflict_projection(*output_folder, *loaded, revision));
    if (projection.token != selection.token || projection.files.empty())
      return err(std::string(kMirrorSettingsChanged));
    chosen.push_back(Chosen{std::move(*loaded), std::move(projection.files)});
  }

  // The digest seen at the check is the one the move must still find: a file edited again since
  // stays where it is ("mirror_conflict"). Moved with that digest, the file gets no receipt, so no
  // cleanup ever deletes the user's edit.
  for (Chosen& item : chosen) {
    // A move caught half-way by a crash is settled first, as a pass would: the moves below journal
    // themselves in `pending`, and overwriting it would leave that version (a private record's
    // text in an erasing slot, even) in the trash with nothing left to finish it. A pending write
    // without a slot moved nothing and is simply taken over.
    if (item.entry.pending && item.entry.pending->trash)
      TOVA_CHECK(recover_pending_entry(*output_folder, state_folder, item.entry));
    for (const auto& [path, digest] : item.files) {
      TOVA_TRY(const bool moved, retire_mirror_file(*output_folder, state_folder, item.entry, path, digest));
      (void)moved;
    }
  }
  return ok_status();
}

Result<MirrorView> resolve_markdown_mirror_conflicts_work(const StorageState& state, Runtime& runtime,
                                                          std::string_view revision, std::uint64_t storage_revision,
                                                          const std::vector<Resolution>& selections) {
  {
    TOVA_TRY(auto pass, try_pass_lock(runtime));
    TOVA_TRY(auto storage, read_storage_state(state));
    TOVA_TRY(const auto data_folder, mirror_data_folder(*storage));
    TOVA_TRY(const auto config, load_mirror_config(data_folder));
    if (mirror_config_fingerprint(config) != revision || state.generation().load() != storage_revision ||
        !config.enabled)
      return err(std::string(kMirrorSettingsChanged));
    TOVA_CHECK(resolve_mirror_conflicts(data_folder, config, selections));
  }
  // Both locks are released: the forced pass takes the pass lock itself and writes the mirror's
  // rendering where the moved files were.
  refresh_mirror_settings(runtime);
  TOVA_CHECK(drive_mirror_pass(state, runtime, PassExpectation{std::string(revision), storage_revision}));
  return build_mirror_view(state, runtime);
}

}  // namespace tova::markdown_mirror
