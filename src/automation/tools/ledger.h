// The request ledger: the request ids whose library write completed in this session, with the
// fingerprint of their arguments and the response they gave, in memory only (inside
// AutomationFields, guarded by the AutomationState mutex).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/json.h"

namespace tova::automation {

struct AutomationFields;
struct FileBatch;

// A new request id is refused once the ledger holds this many.
inline constexpr std::size_t kRequestLedgerCapacity = 4096;

struct RequestEntry {
  std::string fingerprint;  // request_fingerprint(tool, arguments as received)
  json::Value response;     // the tool's result before scoping
};

// Request id → entry. Also the shape of the device tools' request map.
using RequestMap = std::unordered_map<std::string, RequestEntry>;

// The device tools' requests of one LAN connection: the local peer id they belong to, the
// recorded text and file requests, and the file batches by request id. A request for another
// local peer id empties it first.
struct TransferRequestRegistry {
  std::optional<std::string> connection_key;  // the `localPeerId` of the entries
  RequestMap requests;
  std::unordered_map<std::string, std::shared_ptr<FileBatch>> batches;
};

// The executor's keyed tables of used request ids; emptied when the configuration folder changes.
struct RequestTables {
  RequestMap ledger;
  TransferRequestRegistry transfers;
};

// The entry of `request_id` (compared byte for byte), or null.
const RequestEntry* find_request_entry(const RequestMap& map, std::string_view request_id);
// Inserts or replaces the entry of `request_id`; the replaced entry, if there was one.
std::optional<RequestEntry> store_request_response(RequestMap& map, const std::string& request_id,
                                                   RequestEntry entry);

// The tables of the locked state, created on first use.
RequestTables& request_tables_of(AutomationFields& fields);
// Empties every table (the configuration folder changed); a batch's sender runs on.
void clear_request_tables(RequestTables& tables);

}  // namespace tova::automation
