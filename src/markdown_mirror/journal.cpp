// The journal of the mirror's file operations: every change to a file of the output folder is
// written into the entry's `pending` before it happens, so a stop at any point leaves a state that
// recover_pending_entry completes or undoes. Digests are taken again right before every
// destructive step because the user may edit the folder at any moment.
#include <utility>

#include "core/crypto.h"
#include "markdown_mirror/state.h"

namespace tova::markdown_mirror {

namespace journal_detail {

Err<std::string> journal_conflict() { return err(std::string(kMirrorConflict)); }

// Where a moved-away version goes: a fresh trash slot, or the private erasing slot.
Result<std::string> draw_slot(std::string_view relative_path, DisposeMode mode) {
  TOVA_TRY(const auto token, mirror_random_token());
  return trash_slot_for(token, mode == DisposeMode::Erase ? kErasingSlotName : relative_path);
}

// ".trash/<32 hex>/deleting": the slot only the erase uses (a trashed file keeps its own path
// after the token, and no mirrored file sits at the root under that bare name).
bool is_erasing_slot(std::string_view slot) {
  if (slot.substr(0, kTrashFolderPrefix.size()) != kTrashFolderPrefix) return false;
  const auto rest = slot.substr(kTrashFolderPrefix.size());
  if (rest.size() != 32 + 1 + kErasingSlotName.size()) return false;
  if (!is_lower_hex(rest.substr(0, 32), 32)) return false;
  return rest.substr(32) == std::string("/") + std::string(kErasingSlotName);
}

Result<bool> exists_at(const std::filesystem::path& path) {
  TOVA_TRY(const auto kind, node_kind(path));
  return kind != NodeKind::Missing;
}

// Moves the file at `target` (digest `expected`) into `slot_path`, checking both ends: an occupied
// slot or a file that changed on the way is the user's, put back by copy and reported.
Status<> move_into_slot(const std::filesystem::path& target, const std::filesystem::path& slot_path,
                        const std::string& expected) {
  TOVA_TRY(const bool occupied, exists_at(slot_path));
  if (occupied) return journal_conflict();
  TOVA_CHECK(rename_mirror_file(target, slot_path));
  TOVA_TRY(const auto moved, mirror_file_digest(slot_path));
  if (moved != expected) {
    TOVA_CHECK(restore_from_trash(slot_path, target));
    return journal_conflict();
  }
  return ok_status();
}

// The new content staged beside its target and the entry's finished form staged in the state
// folder, so that their flushes run together.
struct StagedVersion {
  TempFile bytes;  // empty when the content came staged already
  Entry done;
  StagedEntry entry;
};

Result<StagedVersion> stage_version(const std::filesystem::path& state_folder, const Entry& entry,
                                    const std::filesystem::path& target, const std::string& path,
                                    const PlannedContent& content, const std::string& next,
                                    const std::optional<std::string>& projection) {
  StagedVersion version;
  if (std::holds_alternative<std::string>(content)) {
    TOVA_TRY(version.bytes, stage_mirror_file(target.parent_path(), std::get<std::string>(content)));
  }
  version.done = entry;
  version.done.files[path] = next;
  version.done.pending.reset();
  if (projection) version.done.projection = *projection;
  TOVA_TRY(version.entry, stage_mirror_entry(state_folder, version.done));
  return version;
}

// The staged content at `target`, never over a file that stands there.
Status<> publish_version(StagedVersion& version, PlannedContent& content, const std::filesystem::path& target) {
  return std::holds_alternative<std::string>(content)
             ? publish_staged_no_replace(version.bytes, target)
             : publish_staged_no_replace(std::get<StagedContent>(content).file, target);
}

// A file where nothing stands yet: the entry that owns it is made durable first and the file is
// published after it, create-only. A stop between the two leaves an entry that owns a missing file,
// which the next pass writes again (and a file someone put there meanwhile is theirs: the publish
// refuses to replace it and the entry's digest differs from it, a conflict). So no `pending` is
// needed, and no entry file is replaced: each replaced file frees an inode, and on ext4 without a
// journal every later creation steps over the inodes freed in the last minutes one by one, which
// made a full pass's processor time grow with the records it had written.
Result<WriteOutcome> commit_first_version(const std::filesystem::path& state_folder, Entry& entry,
                                          const std::filesystem::path& target, const std::string& path,
                                          PlannedContent content, const std::string& next,
                                          const std::optional<std::string>& projection) {
  TOVA_TRY(StagedVersion version, stage_version(state_folder, entry, target, path, content, next, projection));
  TOVA_CHECK(publish_staged_entry(version.entry));
  entry = std::move(version.done);
  TOVA_CHECK(sync_folder(version.entry.path.parent_path()));

  TOVA_TRY(const auto again, mirror_file_digest(target));
  if (again) return journal_conflict();
  if (Status<> published = publish_version(version, content, target); !published) {
    TOVA_TRY(const bool occupied, exists_at(target));
    if (occupied) return journal_conflict();
    return err(std::move(published).error());
  }
  TOVA_CHECK(sync_folder(target.parent_path()));
  WriteOutcome outcome;
  outcome.written = true;
  return outcome;
}

}  // namespace journal_detail

Result<WriteOutcome> commit_mirror_file(const std::filesystem::path& output_folder,
                                        const std::filesystem::path& state_folder, Entry& entry,
                                        std::string_view relative_path, PlannedContent content,
                                        DisposeMode mode, const std::optional<std::string>& projection) {
  using namespace journal_detail;
  if (std::holds_alternative<KeepContent>(content)) return WriteOutcome{};
  const std::string path(relative_path);
  const std::string next = std::holds_alternative<std::string>(content)
                               ? sha256_hex_of(std::get<std::string>(content))
                               : std::get<StagedContent>(content).digest;

  TOVA_TRY(const auto target, safe_mirror_join(output_folder, path, true));
  TOVA_TRY(const auto current, mirror_file_digest(target));
  if (!current) return commit_first_version(state_folder, entry, target, path, std::move(content), next, projection);
  const auto recorded = entry.files.find(path);
  if (recorded == entry.files.end() || recorded->second != *current) return journal_conflict();
  if (*current == next) return WriteOutcome{};

  // The old version goes to a slot of its own.
  TOVA_TRY(std::string slot, draw_slot(path, mode));
  TOVA_TRY(const std::filesystem::path slot_path, safe_mirror_join(output_folder, slot, true));
  if (mode == DisposeMode::Trash) TOVA_CHECK(write_trash_receipt(state_folder, slot, *current));

  // The new content and the entry's finished form are written and flushing while the journal
  // entry is saved: the three fsyncs reach the device together instead of one after another.
  TOVA_TRY(StagedVersion version, stage_version(state_folder, entry, target, path, content, next, projection));

  entry.pending = Pending{path, current, next, slot};
  TOVA_CHECK(save_mirror_entry(state_folder, entry));

  TOVA_TRY(const auto again, mirror_file_digest(target));
  if (again != current) return journal_conflict();

  TOVA_CHECK(move_into_slot(target, slot_path, *current));
  // A private version is never kept, not even in the trash.
  if (mode == DisposeMode::Erase) {
    TOVA_CHECK(unlink_mirror_file(slot_path));
    remove_emptied_trash_folders(output_folder, slot);
  }

  if (Status<> published = publish_version(version, content, target); !published) {
    TOVA_TRY(const bool occupied, exists_at(target));
    if (occupied) return journal_conflict();
    if (mode == DisposeMode::Trash) TOVA_CHECK(restore_from_trash(slot_path, target));
    return err(std::move(published).error());
  }

  entry.files[path] = next;
  entry.pending.reset();
  if (projection) entry.projection = *projection;
  // The old version's move must be durable before the entry forgets it: an entry that owns the
  // new digest beside a file that came back as the old one would be a conflict after a crash.
  TOVA_CHECK(sync_folder(target.parent_path()));
  TOVA_CHECK(publish_staged_entry(version.entry));
  TOVA_CHECK(sync_folder(version.entry.path.parent_path()));
  WriteOutcome outcome;
  outcome.written = true;
  if (mode == DisposeMode::Trash) outcome.trash_slot = slot;
  return outcome;
}

Result<bool> retire_mirror_file(const std::filesystem::path& output_folder,
                                const std::filesystem::path& state_folder, Entry& entry,
                                std::string_view relative_path, const std::optional<std::string>& expected_digest,
                                DisposeMode mode) {
  using namespace journal_detail;
  const std::string path(relative_path);
  TOVA_TRY(const auto target, safe_mirror_join(output_folder, path, false));
  TOVA_TRY(const auto current, mirror_file_digest(target));
  if (!current) {
    entry.files.erase(path);
    TOVA_CHECK(save_mirror_entry(state_folder, entry));
    return false;
  }

  std::optional<std::string> expected = expected_digest;
  if (!expected) {
    const auto recorded = entry.files.find(path);
    if (recorded != entry.files.end()) expected = recorded->second;
  }
  if (!expected || *expected != *current) return journal_conflict();

  TOVA_TRY(const auto slot, draw_slot(path, mode));
  TOVA_TRY(const auto slot_path, safe_mirror_join(output_folder, slot, true));
  if (mode == DisposeMode::Trash && !expected_digest) TOVA_CHECK(write_trash_receipt(state_folder, slot, *expected));

  entry.pending = Pending{path, expected, std::nullopt, slot};
  TOVA_CHECK(save_mirror_entry(state_folder, entry));

  TOVA_TRY(const auto again, mirror_file_digest(target));
  if (again != expected) return journal_conflict();
  TOVA_CHECK(move_into_slot(target, slot_path, *expected));
  if (mode == DisposeMode::Erase) {
    TOVA_CHECK(unlink_mirror_file(slot_path));
    remove_emptied_trash_folders(output_folder, slot);
  }

  entry.files.erase(path);
  entry.pending.reset();
  TOVA_CHECK(save_mirror_entry(state_folder, entry));
  return true;
}

Status<> recover_pending_entry(const std::filesystem::path& output_folder,
                               const std::filesystem::path& state_folder, Entry& entry) {
  using namespace journal_detail;
  if (!entry.pending) return ok_status();
  const Pending pending = *entry.pending;
  TOVA_TRY(const auto target, safe_mirror_join(output_folder, pending.path, false));
  TOVA_TRY(const auto current, mirror_file_digest(target));

  if (!pending.trash) {
    if (current) {
      if (current == pending.next) {
        entry.files[pending.path] = *current;
      } else if (current != pending.expected) {
        return journal_conflict();
      }
    }
  } else {
    TOVA_TRY(const auto slot_path, safe_mirror_join(output_folder, *pending.trash, false));
    TOVA_TRY(auto trashed, mirror_file_digest(slot_path));
    if (is_erasing_slot(*pending.trash) && trashed && trashed == pending.expected) {
      // The mirror's own private text, caught between the move and the unlink: erased, never put
      // back. Whatever else sits in such a slot is someone's edit and is treated as any version.
      TOVA_CHECK(unlink_mirror_file(slot_path));
      remove_emptied_trash_folders(output_folder, *pending.trash);
      trashed.reset();
      if (!current && !pending.next) entry.files.erase(pending.path);
    }
    if (pending.next) {
      if (!current && trashed) {
        TOVA_CHECK(restore_from_trash(slot_path, target));
      } else if (current && current == pending.next) {
        entry.files[pending.path] = *current;
      }
    } else if (!current) {
      if (!trashed || trashed == pending.expected) {
        entry.files.erase(pending.path);
      } else {
        TOVA_CHECK(restore_from_trash(slot_path, target));
      }
    }
  }

  entry.pending.reset();
  return save_mirror_entry(state_folder, entry);
}

Status<> verify_entry_files(const std::filesystem::path& output_folder, const Entry& entry) {
  for (const auto& [path, digest] : entry.files) {
    TOVA_TRY(const auto target, safe_mirror_join(output_folder, path, false));
    TOVA_TRY(const auto current, mirror_file_digest(target));
    if (current && *current != digest) return journal_detail::journal_conflict();
  }
  return ok_status();
}

}  // namespace tova::markdown_mirror
