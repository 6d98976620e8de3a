#include "markdown_mirror/trash.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "core/crypto.h"
#include "markdown_mirror/runtime.h"

namespace tova::markdown_mirror {

namespace fs = std::filesystem;

namespace trash_detail {

bool names_json_file(std::string_view name) {
  return name.size() >= 5 && name.substr(name.size() - 5) == ".json";
}

Err<std::string> invalid_state() { return err(std::string(kMirrorInvalidState)); }

// Oldest first; the same creation time falls back to the slot's bytes, so the order never depends
// on how the file system happens to list the folder (the token binds it).
bool older_receipt(const Receipt& a, const Receipt& b) {
  if (a.created != b.created) return a.created < b.created;
  return a.path < b.path;  // char_traits<char> compares as unsigned bytes
}

void keep_oldest(std::vector<Receipt>& items) {
  std::sort(items.begin(), items.end(), older_receipt);
  if (items.size() > kMaxTrashListed) items.resize(kMaxTrashListed);
}

// A receipt is the mirror's only when its file name is the digest of its slot and the slot lies
// in the trash; anything else was copied or written by someone else.
bool receipt_well_formed(std::string_view file_name, const Receipt& receipt) {
  return receipt.path.size() > 6 && std::string_view(receipt.path).substr(0, kTrashFolderPrefix.size()) ==
                                        kTrashFolderPrefix &&
         file_name == receipt_file_name(receipt.path);
}

Result<Receipt> load_named_receipt(const fs::path& receipt_folder, const std::string& name) {
  TOVA_TRY(auto path, safe_mirror_join(receipt_folder, name, false));
  TOVA_TRY(auto loaded, load_mirror_receipt(path));
  if (!loaded) return invalid_state();  // vanished while listed
  if (!receipt_well_formed(name, *loaded)) return invalid_state();
  return std::move(*loaded);
}

// True when some entry of the state folder has an unfinished operation: its trash slots may still
// be needed to put a file back.
Result<bool> any_pending_entry(const fs::path& state_folder) {
  TOVA_TRY(auto names, list_folder_names(state_folder));
  for (const auto& name : names) {
    if (!names_json_file(name)) continue;
    TOVA_TRY(auto path, safe_mirror_join(state_folder, name, false));
    TOVA_TRY(auto entry, load_mirror_entry(path));
    if (!entry) return invalid_state();
    if (entry->pending) return true;
  }
  return false;
}

// The receipts folder when it is there: none when missing, "mirror_unsafe_path" when something
// else stands at its name.
Result<std::optional<fs::path>> existing_receipt_folder(const fs::path& state_folder) {
  const fs::path folder = state_folder / std::string(kReceiptFolderName);
  TOVA_TRY(auto kind, node_kind(folder));
  if (kind == NodeKind::Missing) return std::optional<fs::path>{};
  TOVA_CHECK(ensure_mirror_directory(folder));
  return std::optional<fs::path>(folder);
}

// The part of a slot after ".trash/<token>/": the relative path the file had, empty when the
// slot has no such form.
std::string_view trashed_relative_path(std::string_view slot) {
  if (slot.substr(0, kTrashFolderPrefix.size()) != kTrashFolderPrefix) return {};
  const std::string_view rest = slot.substr(kTrashFolderPrefix.size());
  const std::size_t slash = rest.find('/');
  if (slash == 0 || slash == std::string_view::npos) return {};
  return rest.substr(slash + 1);
}

}  // namespace trash_detail

const json::Record<Review>& describe(json::Tag<Review>) {
  using T = Review;
  static const auto& r = json::describe_record<T>("Review", [](auto& r) {
    r.field("token", &T::token).required();
    r.field("count", &T::count).required();
    r.field("bytes", &T::bytes).required();
    r.field("cutoff", &T::cutoff).required();
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.repeated_keys(json::RepeatedKeys::Refuse);
    r.positional(false);
  });
  return r;
}

Result<std::vector<Receipt>> list_trash_candidates(const fs::path& output_folder, const fs::path& state_folder,
                                                   std::int64_t cutoff) {
  std::vector<Receipt> items;
  TOVA_TRY(const bool pending, trash_detail::any_pending_entry(state_folder));
  if (pending) return items;
  TOVA_TRY(auto receipt_folder, trash_detail::existing_receipt_folder(state_folder));
  if (!receipt_folder) return items;
  TOVA_TRY(auto names, list_folder_names(*receipt_folder));
  for (const auto& name : names) {
    if (!trash_detail::names_json_file(name)) continue;
    TOVA_TRY(auto receipt, trash_detail::load_named_receipt(*receipt_folder, name));
    if (receipt.created > cutoff) continue;
    TOVA_TRY(auto trashed, safe_mirror_join(output_folder, receipt.path, false));
    TOVA_TRY(auto digest, mirror_file_digest(trashed));
    // Removed or changed by someone else: never purged, its receipt stays.
    if (!digest || *digest != receipt.digest) continue;
    items.push_back(std::move(receipt));
    // Cut as we go so a huge trash never sits in memory at once.
    if (items.size() > kMaxTrashListed) trash_detail::keep_oldest(items);
  }
  trash_detail::keep_oldest(items);
  return items;
}

std::string trash_review_text(const std::vector<Receipt>& items) { return json::encode_text(items); }

std::string trash_review_token(const std::vector<Receipt>& items) {
  return sha256_hex_of(trash_review_text(items));
}

Result<Review> preview_trash_cleanup(const fs::path& output_folder, const fs::path& state_folder,
                                     std::int64_t cutoff) {
  TOVA_TRY(auto items, list_trash_candidates(output_folder, state_folder, cutoff));
  Review review;
  for (const auto& item : items) {
    TOVA_TRY(auto path, safe_mirror_join(output_folder, item.path, false));
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0) return err(os_error_text(errno));
    review.bytes += static_cast<std::uint64_t>(info.st_size);
  }
  review.token = trash_review_token(items);
  review.count = items.size();
  review.cutoff = cutoff;
  return review;
}

Result<std::uint64_t> purge_trash_cleanup(const fs::path& output_folder, const fs::path& state_folder,
                                          const Review& review) {
  TOVA_TRY(auto items, list_trash_candidates(output_folder, state_folder, review.cutoff));
  // The token alone binds what the person confirmed; count and bytes only described it.
  if (trash_review_token(items) != review.token) return err(std::string(kMirrorSettingsChanged));
  std::uint64_t deleted = 0;
  for (const auto& item : items) {
    TOVA_CHECK(delete_trash_item(output_folder, state_folder, item));
    ++deleted;
  }
  return deleted;
}

Status<> delete_trash_item(const fs::path& output_folder, const fs::path& state_folder, const Receipt& receipt) {
  TOVA_TRY(auto trashed, safe_mirror_join(output_folder, receipt.path, false));
  TOVA_TRY(auto before, mirror_file_digest(trashed));
  if (!before || *before != receipt.digest) return err(std::string(kMirrorConflict));

  // A slot nobody else knows: what is deleted is what was checked there, not whatever an outside
  // program put at the trash path in the meantime.
  TOVA_TRY(auto token, mirror_random_token());
  const std::string slot_name = trash_slot_for(token, kErasingSlotName);
  TOVA_TRY(auto slot, safe_mirror_join(output_folder, slot_name, true));
  TOVA_CHECK(rename_mirror_file(trashed, slot));

  auto moved = mirror_file_digest(slot);
  if (moved && *moved && **moved == receipt.digest) {
    TOVA_CHECK(unlink_mirror_file(slot));
    remove_emptied_trash_folders(output_folder, slot_name);
    remove_emptied_trash_folders(output_folder, receipt.path);
    TOVA_TRY(auto receipt_path, safe_mirror_join(state_folder / std::string(kReceiptFolderName),
                                                 receipt_file_name(receipt.path), false));
    TOVA_CHECK(unlink_mirror_file(receipt_path));
    return ok_status();
  }

  // Something else was moved: put it back where its owner left it when that place is still free
  // (a hard link never replaces anything), else leave it in the slot. The receipt stays.
  const bool slot_holds_something = !moved || moved->has_value();
  if (slot_holds_something) {
    TOVA_TRY(auto at_place, node_kind(trashed));
    if (at_place == NodeKind::Missing) {
      TOVA_CHECK(link_mirror_file(slot, trashed));
      TOVA_CHECK(unlink_mirror_file(slot));
      remove_emptied_trash_folders(output_folder, slot_name);
    }
  }
  if (!moved) return err(std::move(moved).error());
  return err(std::string(kMirrorConflict));
}

Status<> delete_trash_for_paths(const fs::path& output_folder, const fs::path& state_folder,
                                const std::vector<std::string>& relative_paths) {
  if (relative_paths.empty()) return ok_status();
  TOVA_TRY(auto receipt_folder, trash_detail::existing_receipt_folder(state_folder));
  if (!receipt_folder) return ok_status();
  TOVA_TRY(auto names, list_folder_names(*receipt_folder));
  const std::set<std::string_view> wanted(relative_paths.begin(), relative_paths.end());
  // Every matching version is tried even after a failure, so as little as possible of a private
  // record stays; the first failure is still the answer.
  std::optional<std::string> first_error;
  auto note = [&first_error](std::string error) {
    if (!first_error) first_error = std::move(error);
  };
  for (const auto& name : names) {
    if (!trash_detail::names_json_file(name)) continue;
    auto receipt = trash_detail::load_named_receipt(*receipt_folder, name);
    if (!receipt) {
      note(std::move(receipt).error());
      continue;
    }
    if (!wanted.contains(trash_detail::trashed_relative_path(receipt->path))) continue;
    auto trashed = safe_mirror_join(output_folder, receipt->path, false);
    if (!trashed) {
      note(std::move(trashed).error());
      continue;
    }
    auto kind = node_kind(*trashed);
    if (!kind) {
      note(std::move(kind).error());
      continue;
    }
    // Someone already removed that version: no text of it is left, and its receipt stays as every
    // receipt of a vanished file does.
    if (*kind == NodeKind::Missing) continue;
    auto deleted = delete_trash_item(output_folder, state_folder, *receipt);
    if (!deleted) note(std::move(deleted).error());
  }
  if (first_error) return err(std::move(*first_error));
  return ok_status();
}

}  // namespace tova::markdown_mirror
