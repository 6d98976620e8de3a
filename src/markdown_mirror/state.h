// What the mirror wrote, where and with which content: one `Entry` per record or day in the state
// folder, and one `Receipt` per file moved to the trash. The output folder is never trusted to say
// which files are the mirror's; these entries are. Every file operation is journalled in the entry
// (`pending`) before it touches the output folder and cleared after, so a crash at any moment
// leaves a state the next pass completes or undoes without losing a byte the user wrote.
//
// A private record's text must not survive in the mirror (not even in the trash): its replaced and
// retired files are erased through the same journal, as a retirement into the slot
// ".trash/<token>/deleting" that is unlinked once checked; recovery unlinks such a slot.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "markdown_mirror/files.h"
#include "storage/record_kind.h"

namespace tova::markdown_mirror {

inline constexpr std::string_view kTrashFolderPrefix = ".trash/";
inline constexpr std::string_view kReceiptFolderName = "trash";      // in the state folder
inline constexpr std::string_view kErasingSlotName = "deleting";     // ".trash/<token>/deleting"

// The one file operation of an entry that may be unfinished.
struct Pending {
  std::string path;                     // relative to the output folder
  std::optional<std::string> expected;  // digest found at `path` when it began; none: no file
  std::optional<std::string> next;      // digest being written; none: a retirement
  std::optional<std::string> trash;     // slot the old file moves to; none: nothing moved
  bool operator==(const Pending&) const = default;
};
// {"path","expected","next","trash"}: path required, the others may be missing (null); unknown
// and repeated keys refused; no positional form.
const json::Record<Pending>& describe(json::Tag<Pending>);

// One record's or one day's state. A day entry carries kind "ocr" and id = the day.
struct Entry {
  std::optional<std::string> day;         // "YYYY-MM-DD" for a day entry
  std::optional<std::string> projection;  // fingerprint of the last complete rendering
  RecordKind kind = RecordKind::Ocr;
  std::string id;
  std::map<std::string, std::string> files;  // relative path -> digest last written; byte order
  std::optional<Pending> pending;
  bool operator==(const Entry&) const = default;
};
// {"day","projection","kind","id","files","pending"}: kind, id and files required; unknown and
// repeated keys refused; no positional form. Written with every optional key (null when empty).
const json::Record<Entry>& describe(json::Tag<Entry>);

// One trashed file: {"path","digest","created"}, all required.
struct Receipt {
  std::string path;    // the trash slot, relative to the output folder, begins ".trash/"
  std::string digest;  // of the trashed content
  std::int64_t created = 0;  // ms since the epoch, UTC, when it was moved
  bool operator==(const Receipt&) const = default;
};
const json::Record<Receipt>& describe(json::Tag<Receipt>);

// A fresh entry for a record (no day) or a day (id = day, kind ocr).
Entry new_record_entry(RecordKind kind, std::string id);
Entry new_day_entry(std::string day);

// The state key: lowercase hex SHA-256 of "daily:" + day, or of kind name + ":" + id. Names the
// entry file (key + ".json"), the seen-cache entry, the pass's maps and conflict selections.
std::string mirror_item_key(RecordKind kind, std::string_view id);
std::string mirror_day_key(std::string_view day);
std::string mirror_item_key(const Entry& entry);
// The receipt file name: lowercase hex SHA-256 of the slot + ".json".
std::string receipt_file_name(std::string_view trash_slot);
// ".trash/" + token + "/" + relative path.
std::string trash_slot_for(std::string_view token, std::string_view relative_path);
// Once the file at trash slot `slot` is gone, its emptied folders up to (not including) ".trash"
// go too, so an erase leaves no empty token folder behind. Best effort: a folder that cannot be
// removed holds nothing, and nothing but an empty folder is ever removed.
void remove_emptied_trash_folders(const std::filesystem::path& output_folder, std::string_view slot);
// The first path of `files` (byte order) that ends in ".md", if any (issues, link map).
std::optional<std::string> first_markdown_path(const Entry& entry);

// The written forms: two-space indentation, one member per line, every optional key written,
// `files` in byte order, no final line feed. Byte-exact: they feed tokens and other readers.
std::string entry_text(const Entry& entry);
std::string receipt_text(const Receipt& receipt);
// The compact form of the same object (the conflict token's second element).
std::string entry_compact_text(const Entry& entry);

// Reading: none when missing; not a regular file (no links followed) or over 4 MiB, or not exactly
// the format → "mirror_invalid_state"; OS text for other failures. Never repaired or removed.
Result<std::optional<Entry>> load_mirror_entry(const std::filesystem::path& path);
// The same for `name`, one component, in the state folder open as `folder_fd`; `identity`, when
// given, receives the identity of the file the entry was read from.
Result<std::optional<Entry>> load_mirror_entry_at(int folder_fd, const std::string& name,
                                                  FileIdentity* identity = nullptr);
Result<std::optional<Receipt>> load_mirror_receipt(const std::filesystem::path& path);

// key + ".json" joined to the state folder (no creation); a non-regular file there is
// "mirror_unsafe_path"; the replacing atomic write.
Status<> save_mirror_entry(const std::filesystem::path& state_folder, const Entry& entry);
// The same save in two halves (stage_mirror_file and publish_staged_replace): the entry's next
// form written and flushing while the commit's other steps run, then renamed over the entry file.
// The state folder's fsync is left to the caller.
struct StagedEntry {
  std::filesystem::path path;
  TempFile file;
};
Result<StagedEntry> stage_mirror_entry(const std::filesystem::path& state_folder, const Entry& entry);
Status<> publish_staged_entry(StagedEntry& staged);
// Makes "trash" in the state folder, then writes the receipt (created = now) with the replacing
// atomic write; a non-regular file at its name is "mirror_unsafe_path".
Status<> write_trash_receipt(const std::filesystem::path& state_folder, std::string_view trash_slot,
                             std::string_view digest);
// Removes the key's entry file when anything is there (links followed); the join's or unlink's error.
Status<> delete_mirror_entry_file(const std::filesystem::path& state_folder, std::string_view key);

// ---------------------------------------------------------------------------------------------
// The journal

// What one planned output brings to the commit.
struct StagedContent {
  TempFile file;       // written and synced in the destination's folder by the renderer
  std::string digest;  // of its content
  std::uint64_t size = 0;
};
struct KeepContent {};  // the file already holds the right bytes; nothing to write
using PlannedContent = std::variant<KeepContent, std::string, StagedContent>;

// unchanged (already these bytes), or written with the trash slot of the replaced version (none
// when there was no file, or when the replaced version was erased).
struct WriteOutcome {
  bool written = false;
  std::optional<std::string> trash_slot;
};

// What happens to a version the mirror moves away.
enum class DisposeMode {
  Trash,  // moved to a fresh trash slot with a receipt
  Erase,  // a private record's text: journalled as a retirement into ".trash/<token>/deleting",
          // checked again and unlinked; no receipt; a replacement writes the new file create-only
          // after that deletion
};

// The commit sequence of one file: safe join creating parents; current vs recorded digest
// (a current file with no or another recorded digest is "mirror_conflict"; a missing file is never
// one); equal to the new digest → unchanged; the trash slot and its receipt (Trash); `pending`
// saved; the path digested again; the old file renamed into the slot and checked there (restored
// by copy and "mirror_conflict" when it differs); the new content published create-only (on
// failure: something there → "mirror_conflict", else the old file copied back and the error);
// `files` updated, `pending` cleared, `projection` set when given (the caller gives it only for the
// last file of a rendering with nothing left to retire), entry saved. The entry is saved after each
// stage. Where no file stands yet there is nothing to journal: the entry in its finished form is
// saved first (durable), the path digested again (something there → "mirror_conflict"), then the
// file published create-only and its folder flushed.
Result<WriteOutcome> commit_mirror_file(const std::filesystem::path& output_folder,
                                        const std::filesystem::path& state_folder, Entry& entry,
                                        std::string_view relative_path, PlannedContent content,
                                        DisposeMode mode = DisposeMode::Trash,
                                        const std::optional<std::string>& projection = std::nullopt);

// Moves a file the entry owns out of the output folder: missing → forgotten (false); expected =
// `expected_digest` (a conflict resolution, which then writes no receipt) or the recorded one;
// another digest "mirror_conflict"; slot, receipt (Trash without an expected digest), `pending`,
// digest again, no file at the slot, rename, digest of the trashed file: equal → path forgotten,
// `pending` cleared (true); else copied back and "mirror_conflict". Erase unlinks the slot after the
// check and writes no receipt.
Result<bool> retire_mirror_file(const std::filesystem::path& output_folder,
                                const std::filesystem::path& state_folder, Entry& entry,
                                std::string_view relative_path,
                                const std::optional<std::string>& expected_digest = std::nullopt,
                                DisposeMode mode = DisposeMode::Trash);

// Settles a left-over `pending` (first in every record step and day): without a slot, a file with
// `next` is recorded, one with `expected` or none is left, anything else "mirror_conflict" (kept);
// a replacement's missing file is copied back from the slot, one with `next` recorded; a
// retirement's file still present is left, a missing one forgotten when the slot is missing or holds
// `expected`, else copied back. An erasing slot (".../deleting") that holds `expected` (the
// mirror's own private text) is unlinked, never copied back; one holding other bytes is someone
// else's file and is put back like any trashed version.
// Then `pending` cleared and saved; a failed copy keeps it.
Status<> recover_pending_entry(const std::filesystem::path& output_folder,
                               const std::filesystem::path& state_folder, Entry& entry);

// Every owned file that exists must still have its recorded digest ("mirror_conflict"); missing
// files pass; join and digest errors are returned.
Status<> verify_entry_files(const std::filesystem::path& output_folder, const Entry& entry);

// ---------------------------------------------------------------------------------------------
// Conflicts

// An entry's conflicting files and the token binding exactly what the user is shown.
struct ConflictProjection {
  // Every path of `files` and the pending path whose file exists with another digest than recorded
  // (or none recorded), mapped to its current digest; byte order. A missing file is no conflict.
  std::map<std::string, std::string> files;
  // SHA-256 of the compact array [revision, the entry as stored (compact), the map above].
  std::string token;
};
// The preview command and the resolution compute it identically.
Result<ConflictProjection> build_conflict_projection(const std::filesystem::path& output_folder,
                                                     const Entry& entry, std::string_view revision);

}  // namespace tova::markdown_mirror
