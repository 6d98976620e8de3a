// Lookups of records by reference: a list of references, or one, turned into the records' current
// content items inside one read transaction. Neither writes anything.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/result.h"
#include "records/content_browser/items.h"
#include "records/content_groups/record_ref.h"
#include "storage/errors.h"
#include "storage/store.h"

namespace tova {

// The most references one list lookup takes.
inline constexpr std::size_t kMaxContentSelection = 1000;
// The longest id a list lookup takes, in bytes of UTF-8, untrimmed.
inline constexpr std::size_t kMaxContentSelectionIdBytes = 4096;

// The list rules, in this order: at most 1000 references; then each id, in list order, not blank
// after trimming Unicode white space and at most 4096 bytes long; then no (kind, id) twice. Every
// refusal is "content_selection_invalid". The ids themselves stay as given.
Result<Unit, StorageError> validate_content_selection(std::span<const RecordRef> references);

// The items of the live records among `references`, in their order; references without a live
// record are left out. The list is checked first; an empty list answers at once without taking a
// connection. `summary` asks for the shortened texts and no image-record versions.
Result<std::vector<ContentItem>, StorageError> read_content_records(Storage& storage,
                                                                    std::span<const RecordRef> references,
                                                                    bool summary);

// The full item of one record, or none when it has no live record. No list rule applies: a blank
// or overlong id simply finds nothing.
Result<std::optional<ContentItem>, StorageError> read_content_record(Storage& storage, const RecordRef& reference);

// load_content_items on one pooled read connection inside one read transaction, once the store
// has a data folder (which the paste and path files are resolved against).
Result<std::vector<ContentItem>, StorageError> load_content_items_tx(Storage& storage,
                                                                     std::span<const RecordRef> references,
                                                                     bool summary);

}  // namespace tova
