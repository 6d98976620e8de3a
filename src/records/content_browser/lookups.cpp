/*
 * Loads content items for a selection of references or for a single one, each time inside one read
 * transaction. A selection is checked as a whole first, and one bad reference refuses all of it
 * with the same error code.
 */
#include "records/content_browser/lookups.h"

#include <unordered_set>
#include <utility>

#include "core/text_util.h"
#include "storage/assets.h"

namespace tova {

namespace {

StorageError selection_invalid() { return coded_storage_error("content_selection_invalid"); }

}  // namespace

Result<Unit, StorageError> validate_content_selection(std::span<const RecordRef> references) {
  // The count is checked before the loop and the set below, which bounds the work on an oversized
  // list. Exactly `kMaxContentSelection` references still pass.
  if (references.size() > kMaxContentSelection) return err(selection_invalid());
  for (const RecordRef& reference : references) {
    if (trim_white_space(reference.id).empty()) return err(selection_invalid());
    // The limit counts bytes of the untrimmed id, not characters.
    if (reference.id.size() > kMaxContentSelectionIdBytes) return err(selection_invalid());
  }
  // A repeat is refused here, although `load_content_items` would just skip it: references A, B, A
  // give a set of 2 against a list of 3.
  const std::unordered_set<RecordRef> distinct(references.begin(), references.end());
  if (distinct.size() < references.size()) return err(selection_invalid());
  return Unit{};
}

Result<std::vector<ContentItem>, StorageError> load_content_items_tx(Storage& storage,
                                                                     std::span<const RecordRef> references,
                                                                     bool summary) {
  return run_read_transaction(storage, [&](db::Connection& conn) -> Result<std::vector<ContentItem>, StorageError> {
    TOVA_CHECK(require_data_dir(storage));
    return load_content_items(storage, conn, references, summary);
  });
}

Result<std::vector<ContentItem>, StorageError> read_content_records(Storage& storage,
                                                                    std::span<const RecordRef> references,
                                                                    bool summary) {
  TOVA_CHECK(validate_content_selection(references));
  // Nothing to load: no connection, and no data folder needed either.
  if (references.empty()) return std::vector<ContentItem>{};
  return load_content_items_tx(storage, references, summary);
}

Result<std::optional<ContentItem>, StorageError> read_content_record(Storage& storage, const RecordRef& reference) {
  // The span points at the caller's reference without copying it, which holds because the load
  // finishes before this function returns. One reference yields at most one item, so `front()` is
  // the whole answer.
  TOVA_TRY(std::vector<ContentItem> items, load_content_items_tx(storage, std::span(&reference, 1), false));
  if (items.empty()) return std::optional<ContentItem>{};
  return std::optional<ContentItem>{std::move(items.front())};
}

}  // namespace tova
