// Preparing and committing a relocation: the pending store behind its own mutex (never held with
// the writer connection), the token, and the guards of both commands in their order.
#include "path_references/relocation.h"

#include <errno.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "core/text_util.h"
#include "core/hook_slot.h"
#include "core/json_record.h"
#include "core/os_random.h"
#include "records/history/record_services.h"
#include "storage/assets.h"
#include "storage/assets_fs.h"
#include "core/poison.h"
#include "core/crypto.h"

namespace tova {

const json::Enum<RelocationIdentity>& describe(json::Tag<RelocationIdentity>) {
  static const auto& e = json::describe_enum<RelocationIdentity>({{"matched", RelocationIdentity::Matched},
                                                                  {"different", RelocationIdentity::Different},
                                                                  {"unverified", RelocationIdentity::Unverified}});
  return e;
}

const json::Record<RelocationPlan>& describe(json::Tag<RelocationPlan>) {
  static const auto& r = json::describe_record<RelocationPlan>("RelocationPlan", [](auto& r) {
    r.field("token", &RelocationPlan::token).required();
    r.field("originalPath", &RelocationPlan::original_path).required();
    r.field("replacementPath", &RelocationPlan::replacement_path).required();
    r.field("filename", &RelocationPlan::filename).required();
    r.field("size", &RelocationPlan::size).required();
    r.field("identity", &RelocationPlan::identity).required();
  });
  return r;
}

namespace {

Err<StorageError> relocation_failure(RelocationCode code) { return err(relocation_error(code)); }

struct PendingRelocation {
  PathReferenceRow row;
  std::filesystem::path storage_path;
  OpenedReplacement replacement;
  MonoInstant created{};
  std::uint64_t storage_generation = 0;
};

// Process-wide and never destroyed: a blocking task may still reach it while the process exits.
struct PendingStore {
  PoisonMutex mutex;
  std::unordered_map<std::string, PendingRelocation> entries;
};
PendingStore& pending_relocations() {
  static auto* store = new PendingStore();
  return *store;
}

HookSlot<RelocationTokenSource>& token_source_slot() {
  static HookSlot<RelocationTokenSource> slot;
  return slot;
}

std::optional<std::array<std::uint8_t, 24>> system_token_bytes() {
  std::array<std::uint8_t, 24> bytes{};
  if (!fill_os_random(bytes)) return std::nullopt;
  return bytes;
}

Result<std::string, StorageError> draw_token() {
  const RelocationTokenSource source = token_source_slot().get();
  const auto bytes = source ? source() : system_token_bytes();
  if (!bytes) return relocation_failure(RelocationCode::Failed);
  return hex_lower(bytes->data(), bytes->size());
}

bool expired(MonoInstant created, MonoInstant now) {
  // An entry the clock places in the future counts as fresh.
  return now - created >= kRelocationLifetime;
}

// JSON equality where an object's key order does not matter.
bool same_json(const json::Value& a, const json::Value& b) {
  if (a.is_object() && b.is_object()) {
    const auto& x = a.as_object();
    const auto& y = b.as_object();
    if (x.size() != y.size()) return false;
    for (const auto& [key, value] : x) {
      const json::Value* other = y.find(key);
      if (!other || !same_json(value, *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    const auto& x = a.as_array();
    const auto& y = b.as_array();
    return std::equal(x.begin(), x.end(), y.begin(), y.end(), same_json);
  }
  return a == b;
}

bool same_row(const PathReferenceRow& a, const PathReferenceRow& b) {
  return a.path_ref_pk == b.path_ref_pk && a.id == b.id && a.original_path == b.original_path &&
         a.backup_asset_file_pk == b.backup_asset_file_pk && a.backup_path == b.backup_path &&
         a.filename == b.filename && a.byte_size == b.byte_size && a.created_at_ms == b.created_at_ms &&
         a.archived_month == b.archived_month && same_json(a.unknown_json, b.unknown_json);
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.native() == y.native();
  });
}

Result<RelocationIdentity, StorageError> backup_identity(Storage& storage, const PathReferenceRow& row,
                                                         const OpenedReplacement& replacement) {
  if (!row.backup_asset_file_pk) return RelocationIdentity::Unverified;
  TOVA_TRY(const auto asset, fetch_asset_file(storage, *row.backup_asset_file_pk));
  if (!asset || !asset->sha256) return RelocationIdentity::Unverified;
  return equal_ignore_ascii_case(*asset->sha256, replacement.sha256) ? RelocationIdentity::Matched
                                                                      : RelocationIdentity::Different;
}

Result<Unit, StorageError> store_pending(std::string token, PendingRelocation entry) {
  auto& store = pending_relocations();
  PoisonLock lock(store.mutex);
  if (store.mutex.poisoned()) return relocation_failure(RelocationCode::Failed);
  const MonoInstant now = entry.created;
  std::erase_if(store.entries, [&](const auto& item) { return expired(item.second.created, now); });
  if (store.entries.size() >= kMaxPendingRelocations) {
    auto oldest = store.entries.begin();
    for (auto it = store.entries.begin(); it != store.entries.end(); ++it)
      if (it->second.created < oldest->second.created) oldest = it;
    store.entries.erase(oldest);
  }
  store.entries.insert_or_assign(std::move(token), std::move(entry));
  return Unit{};
}

// Takes the entry out whatever happens next: a token is good for one attempt.
Result<PendingRelocation, StorageError> take_pending(std::string_view token) {
  std::optional<PendingRelocation> taken;
  {
    auto& store = pending_relocations();
    PoisonLock lock(store.mutex);
    if (store.mutex.poisoned()) return relocation_failure(RelocationCode::Failed);
    auto node = store.entries.extract(std::string(token));
    if (node.empty()) return relocation_failure(RelocationCode::Expired);
    taken.emplace(std::move(node.mapped()));
  }
  // Dropped outside the store's lock when too old, closing its file.
  if (expired(taken->created, clock().monotonic())) return relocation_failure(RelocationCode::Expired);
  return std::move(*taken);
}

Result<PathReferenceDto, StorageError> apply_relocation(Storage& storage, const PendingRelocation& entry,
                                                        const OpenedReplacement& fresh,
                                                        const std::optional<std::string>& backup_path) {
  return run_write_transaction(storage, [&](db::Connection& conn) -> Result<PathReferenceDto, StorageError> {
    TOVA_TRY(const auto current, fetch_path_reference(conn, entry.row.id));
    if (!current || !same_row(*current, entry.row)) return relocation_failure(RelocationCode::RecordChanged);
    TOVA_CHECK(check_path_reference_relocatable(storage, *current));
    TOVA_CHECK(verify_replacement_unchanged(storage, fresh));
    TOVA_TRY(const std::string filename, replacement_file_name(fresh.path));
    TOVA_CHECK(conn.execute("UPDATE path_references SET original_path = ?2, filename = ?3 WHERE path_ref_pk = ?1",
                            {entry.row.path_ref_pk, fresh.path, filename}));
    TOVA_CHECK(verify_replacement_unchanged(storage, fresh));
    TOVA_TRY(auto updated, fetch_path_reference(conn, entry.row.id));
    if (!updated) return relocation_failure(RelocationCode::RecordChanged);
    TOVA_TRY(auto tag_ids, record_tag_ids(conn, RecordKind::PathRef, entry.row.id));
    return path_reference_dto(std::move(*updated), std::move(tag_ids), backup_path);
  });
}

}  // namespace

void set_relocation_token_source(RelocationTokenSource source) { token_source_slot().set(std::move(source)); }

Result<RelocationPlan, StorageError> prepare_relocation(Storage& storage, std::uint64_t generation,
                                                        std::string_view id, std::string_view path) {
  TOVA_TRY(const auto first, load_path_reference(storage, id));
  if (!first) return relocation_failure(RelocationCode::RecordChanged);
  const PathReferenceRow& row = *first;
  TOVA_CHECK(check_path_reference_relocatable(storage, row));
  // From here on a failure drops the replacement, closing its file.
  TOVA_TRY(OpenedReplacement replacement, open_replacement_file(storage, path));
  TOVA_TRY(const RelocationIdentity identity, backup_identity(storage, row, replacement));
  TOVA_TRY(std::string filename, replacement_file_name(replacement.path));

  TOVA_TRY(const auto again, load_path_reference(storage, id));
  if (!again || !same_row(*again, row)) return relocation_failure(RelocationCode::RecordChanged);
  TOVA_CHECK(check_path_reference_relocatable(storage, *again));

  TOVA_TRY(std::string token, draw_token());
  const MonoInstant created = clock().monotonic();
  TOVA_TRY(auto storage_path, canonical_storage_path(storage));

  RelocationPlan plan{token, row.original_path, replacement.path, std::move(filename), replacement.identity.size,
                      identity};
  TOVA_CHECK(store_pending(std::move(token), PendingRelocation{row, std::move(storage_path), std::move(replacement),
                                                               created, generation}));
  return plan;
}

Result<PathReferenceDto, StorageError> execute_relocation(Storage& storage, std::uint64_t generation,
                                                          std::string_view token) {
  TOVA_TRY(const PendingRelocation entry, take_pending(token));
  if (generation != entry.storage_generation) return relocation_failure(RelocationCode::StorageChanged);
  TOVA_TRY(const auto storage_path, canonical_storage_path(storage));
  if (!same_path(storage_path, entry.storage_path)) return relocation_failure(RelocationCode::StorageChanged);

  // Read in full again before the writer is taken; inside the transaction only metadata is read.
  TOVA_TRY(const OpenedReplacement fresh, open_replacement_file(storage, entry.replacement.path));
  const FileIdentity& was = entry.replacement.identity;
  const FileIdentity& now = fresh.identity;
  if (now.size != was.size || now.device != was.device || now.inode != was.inode ||
      now.modified_seconds != was.modified_seconds || now.modified_nanoseconds != was.modified_nanoseconds ||
      fresh.sha256 != entry.replacement.sha256)
    return relocation_failure(RelocationCode::TargetChanged);

  TOVA_TRY(const auto backup, resolve_path_reference_backup(storage, entry.row));
  const std::optional<std::string> backup_text =
      backup ? std::optional<std::string>(lossy_utf8(backup->native())) : std::nullopt;
  return apply_relocation(storage, entry, fresh, backup_text);
}

}  // namespace tova
