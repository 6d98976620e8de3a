// The content browser's two layout preferences: the order of its workspaces and its browse mode,
// kept in the singleton row of content_preferences. Reading never creates the row; a save does.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/store.h"

namespace tova {

struct ContentPreferences {
  std::vector<std::string> workspace_order;  // always the five workspace ids, each once
  std::string browse_mode;                   // "separate" or "combined"
};
const json::Record<ContentPreferences>& describe(json::Tag<ContentPreferences>);

// The five workspace ids in their default order.
std::span<const std::string_view> default_workspace_order();

// The known ids in the order of their first occurrence, then the missing ones in default order;
// unknown and repeated entries are dropped (ids compare byte for byte).
std::vector<std::string> normalize_workspace_order(std::span<const std::string> entries);

// The stored preferences (normalised) or the defaults when no row exists. A stored order that is
// not a JSON array of texts is the Json error. Runs in the caller's transaction.
Result<ContentPreferences, StorageError> load_content_preferences(const db::Connection& conn);

// The preferences under one read transaction on a pooled connection.
Result<ContentPreferences, StorageError> read_content_preferences(Storage& storage);

// Replaces what is given (an absent value keeps the stored one) in one write transaction under the
// default write context, and answers the preferences as stored. A browse mode other than
// "separate" or "combined" is refused with "content_browse_mode_invalid" and nothing changes. A
// stored order that no longer reads is replaced by the given order, or else by the default one.
Result<ContentPreferences, StorageError> save_content_preferences(Storage& storage,
                                                                  const std::optional<std::vector<std::string>>& order,
                                                                  const std::optional<std::string>& browse_mode);

}  // namespace tova
