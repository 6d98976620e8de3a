/*
 * Turns entries and receipts into JSON files in the state folder and back, and derives the hashed
 * names they are stored under. A load reads a size-limited text, parses it strictly and decodes
 * it, and reports a missing file as an empty success so that callers can tell absence from damage.
 * A save takes the file name from the entry's own content, checks what stands at that name and
 * then replaces it, either in one atomic write or in two halves, where staging has to succeed
 * before publishing.
 */
#include "markdown_mirror/state.h"

#include <chrono>

#include "core/clock.h"
#include "core/crypto.h"
#include "markdown_mirror/config.h"
#include "records/history/record_services.h"

namespace tova::markdown_mirror {

namespace state_detail {

constexpr std::string_view kJsonSuffix = ".json";

Err<std::string> state_code(std::string_view text) { return err(std::string(text)); }

// Strict reading shared by entries and receipts: the file layer refuses non-regular and oversized
// files, then any parse or shape problem is one code, so a damaged state file is never half-read.
template <typename T>
Result<std::optional<T>> parse_state_file(const std::optional<std::string>& text) {
  // No text means no file, which is a success holding nothing; only a file that exists can be
  // invalid.
  if (!text) return std::optional<T>{};
  json::ParseOptions options;
  // A text such as {"id":"a","id":"b"} fails here instead of letting one of the two values win.
  options.duplicates = json::DuplicateKeys::Refuse;
  auto parsed = json::parse(*text, options);
  if (!parsed) return state_code(kMirrorInvalidState);
  if (!parsed->is_object()) return state_code(kMirrorInvalidState);
  // Decoding applies the describe() rules below, so a missing required key or an unknown one ends
  // in the same code as broken JSON.
  auto decoded = json::decode<T>(*parsed);
  if (!decoded) return state_code(kMirrorInvalidState);
  return std::optional<T>(std::move(*decoded));
}

template <typename T>
Result<std::optional<T>> load_state_file(const std::filesystem::path& path) {
  TOVA_TRY(const auto text, read_limited_file(path, kMaxMirrorRecordFileBytes));
  return parse_state_file<T>(text);
}

// A name in a state folder that must be a regular file or nothing before it is replaced.
Status<> refuse_non_regular(const std::filesystem::path& path) {
  auto kind = node_kind(path);
  // A failed lookup passes as well: only a kind known to be neither missing nor regular is refused
  // here.
  if (kind && *kind != NodeKind::Missing && *kind != NodeKind::Regular) return state_code(kMirrorUnsafePath);
  return ok_status();
}

}  // namespace state_detail

const json::Record<Pending>& describe(json::Tag<Pending>) {
  static const auto& r = json::describe_record<Pending>("Pending", [](auto& r) {
    r.field("path", &Pending::path).required();
    r.field("expected", &Pending::expected);
    r.field("next", &Pending::next);
    r.field("trash", &Pending::trash);
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.repeated_keys(json::RepeatedKeys::Refuse);
    r.positional(false);
  });
  return r;
}

const json::Record<Entry>& describe(json::Tag<Entry>) {
  static const auto& r = json::describe_record<Entry>("Entry", [](auto& r) {
    r.field("day", &Entry::day);
    r.field("projection", &Entry::projection);
    r.field("kind", &Entry::kind).required();
    r.field("id", &Entry::id).required();
    // Required, so an entry that lost its map is refused rather than read as owning no files.
    r.field("files", &Entry::files).required();
    r.field("pending", &Entry::pending);
    // A new member of Entry has to be described here too, and a build that doesn't know its key
    // refuses the whole file with kMirrorInvalidState.
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.repeated_keys(json::RepeatedKeys::Refuse);
    r.positional(false);
  });
  return r;
}

const json::Record<Receipt>& describe(json::Tag<Receipt>) {
  static const auto& r = json::describe_record<Receipt>("Receipt", [](auto& r) {
    r.field("path", &Receipt::path).required();
    r.field("digest", &Receipt::digest).required();
    r.field("created", &Receipt::created).required();
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.repeated_keys(json::RepeatedKeys::Refuse);
    r.positional(false);
  });
  return r;
}

Entry new_record_entry(RecordKind kind, std::string id) {
  Entry entry;
  entry.kind = kind;
  entry.id = std::move(id);
  return entry;
}

Entry new_day_entry(std::string day) {
  Entry entry;
  entry.kind = RecordKind::Ocr;
  // Copied before the next line moves `day` away; swapped, the id would be taken from a moved-from
  // string.
  entry.id = day;
  entry.day = std::move(day);
  return entry;
}

std::string mirror_item_key(RecordKind kind, std::string_view id) {
  // The kind name keeps equal ids of different kinds apart, and hashing gives a fixed-length name
  // of plain characters even when an id holds slashes.
  std::string text(record_kind_name(kind));
  text += ':';
  text += id;
  return sha256_hex_of(text);
}

std::string mirror_day_key(std::string_view day) {
  std::string text = "daily:";
  text += day;
  return sha256_hex_of(text);
}

std::string mirror_item_key(const Entry& entry) {
  // The day is tested first because a day entry also carries a kind and an id; hashed from those,
  // it would get another key than mirror_day_key gives.
  return entry.day ? mirror_day_key(*entry.day) : mirror_item_key(entry.kind, entry.id);
}

std::string receipt_file_name(std::string_view trash_slot) {
  // The slot holds slashes, so its hash serves as one flat name. A second receipt for the same
  // slot lands on the same file.
  return sha256_hex_of(trash_slot) + std::string(state_detail::kJsonSuffix);
}

std::string trash_slot_for(std::string_view token, std::string_view relative_path) {
  std::string slot(kTrashFolderPrefix);
  slot += token;
  slot += '/';
  slot += relative_path;
  return slot;
}

// For ".trash/t1/notes/a.md", `inside` is "t1/notes/a.md" and the folders handed on are
// "t1/notes", below the output folder's ".trash".
void remove_emptied_trash_folders(const std::filesystem::path& output_folder, std::string_view slot) {
  if (slot.substr(0, kTrashFolderPrefix.size()) != kTrashFolderPrefix) return;
  const std::string_view inside = slot.substr(kTrashFolderPrefix.size());
  const auto last_slash = inside.rfind('/');
  // Without a slash the file lies directly in ".trash", so there is no token folder to remove.
  if (last_slash == std::string_view::npos || last_slash == 0) return;
  const std::string_view trash_name = kTrashFolderPrefix.substr(0, kTrashFolderPrefix.size() - 1);
  static_cast<void>(remove_empty_mirror_folders(output_folder / std::string(trash_name), inside.substr(0, last_slash)));
}

std::optional<std::string> first_markdown_path(const Entry& entry) {
  for (const auto& [path, digest] : entry.files) {
    // The size test comes first: for a shorter path `path.size() - 3` would wrap round and compare
    // would throw.
    if (path.size() >= 3 && path.compare(path.size() - 3, 3, ".md") == 0) return path;
  }
  return std::nullopt;
}

std::string entry_text(const Entry& entry) { return json::to_pretty(json::encode(entry)); }
std::string receipt_text(const Receipt& receipt) { return json::to_pretty(json::encode(receipt)); }
std::string entry_compact_text(const Entry& entry) { return json::encode_text(entry); }

Result<std::optional<Entry>> load_mirror_entry(const std::filesystem::path& path) {
  return state_detail::load_state_file<Entry>(path);
}

Result<std::optional<Entry>> load_mirror_entry_at(int folder_fd, const std::string& name, FileIdentity* identity) {
  // `identity` is filled by the read, before the parse, so it can be set even when the text then
  // turns out invalid.
  TOVA_TRY(const auto text, read_limited_file_at(folder_fd, name, kMaxMirrorRecordFileBytes, identity));
  return state_detail::parse_state_file<Entry>(text);
}

Result<std::optional<Receipt>> load_mirror_receipt(const std::filesystem::path& path) {
  return state_detail::load_state_file<Receipt>(path);
}

Status<> save_mirror_entry(const std::filesystem::path& state_folder, const Entry& entry) {
  // The name follows from day, kind and id, so changing one of these on a loaded entry saves it
  // under a new name and leaves the old file standing.
  TOVA_TRY(const auto path,
           safe_mirror_join(state_folder, mirror_item_key(entry) + std::string(state_detail::kJsonSuffix), false));
  TOVA_CHECK(state_detail::refuse_non_regular(path));
  return write_mirror_file_atomically(path, entry_text(entry), WriteMode::Replace);
}

Result<StagedEntry> stage_mirror_entry(const std::filesystem::path& state_folder, const Entry& entry) {
  StagedEntry staged;
  TOVA_TRY(staged.path,
           safe_mirror_join(state_folder, mirror_item_key(entry) + std::string(state_detail::kJsonSuffix), false));
  TOVA_CHECK(state_detail::refuse_non_regular(staged.path));
  // Staged last, so a refused path leaves no temporary file, and in the state folder itself, so
  // the later rename stays within one folder.
  TOVA_TRY(staged.file, stage_mirror_file(state_folder, entry_text(entry)));
  return staged;
}

Status<> publish_staged_entry(StagedEntry& staged) {
  // Looked at again: the rename replaces whatever stands there by then.
  if (auto regular = state_detail::refuse_non_regular(staged.path); !regular) {
    // A refusal gives up the staged text, so the entry has to be staged again before another
    // attempt.
    staged.file.discard();
    return regular;
  }
  return publish_staged_replace(staged.file, staged.path);
}

Status<> write_trash_receipt(const std::filesystem::path& state_folder, std::string_view trash_slot,
                             std::string_view digest) {
  const auto folder = state_folder / std::string(kReceiptFolderName);
  // The folder comes first because the join below is told not to create anything.
  TOVA_CHECK(ensure_mirror_directory(folder));
  TOVA_TRY(const auto path, safe_mirror_join(folder, receipt_file_name(trash_slot), false));
  TOVA_CHECK(state_detail::refuse_non_regular(path));
  Receipt receipt{std::string(trash_slot), std::string(digest), clock().now_ms()};
  return write_mirror_file_atomically(path, receipt_text(receipt), WriteMode::Replace);
}

Status<> delete_mirror_entry_file(const std::filesystem::path& state_folder, std::string_view key) {
  TOVA_TRY(const auto path, safe_mirror_join(state_folder, std::string(key) + std::string(state_detail::kJsonSuffix), false));
  // Unlike in refuse_non_regular, a failed lookup is returned. A missing file is a success, so
  // deleting the same key twice does no harm.
  TOVA_TRY(const auto kind, node_kind(path));
  if (kind == NodeKind::Missing) return ok_status();
  return unlink_mirror_file(path);
}

}  // namespace tova::markdown_mirror
