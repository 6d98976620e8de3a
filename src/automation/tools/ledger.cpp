/*
 * Finds, stores and clears the entries of used request ids. Callers reach the tables through
 * request_tables_of, which creates them on the locked fields when first asked.
 */
#include "automation/tools/ledger.h"

#include <memory>
#include <utility>

#include "automation/state/fields.h"
#include "automation/tools/file_batch.h"

namespace tova::automation {

const RequestEntry* find_request_entry(const RequestMap& map, std::string_view request_id) {
  // An empty map answers without building the string key that find needs.
  if (map.empty()) return nullptr;
  auto it = map.find(std::string(request_id));
  return it == map.end() ? nullptr : &it->second;
}

std::optional<RequestEntry> store_request_response(RequestMap& map, const std::string& request_id,
                                                   RequestEntry entry) {
  auto [it, inserted] = map.try_emplace(request_id, std::move(entry));
  if (inserted) return std::nullopt;
  // try_emplace left `entry` untouched when the key was present.
  std::optional<RequestEntry> replaced(std::move(it->second));
  // Still holds the new entry here, since a failed insertion moves nothing.
  it->second = std::move(entry);
  return replaced;
}

RequestTables& request_tables_of(AutomationFields& fields) {
  if (!fields.request_tables) fields.request_tables = std::make_shared<RequestTables>();
  return *fields.request_tables;
}

void clear_request_tables(RequestTables& tables) {
  tables.ledger.clear();
  // A fresh registry also resets connection_key, not just the two maps.
  tables.transfers = TransferRequestRegistry{};
}

}  // namespace tova::automation
