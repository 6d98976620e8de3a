// How the outgoing passes read a kind's session tables: the wire key of a local id and the state
// remembered under it (the loaders' snapshot type of that kind), or the mark that the key is dead
// for the rest of the session.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lan_sync/session/storage_session.h"

namespace tova::lan_sync {

template <typename State>
struct SessionRecordLookup {
  std::optional<std::string> wire_key;
  bool ignored = false;                // the key's entry was emptied
  std::shared_ptr<const State> base;   // the state as last exchanged, when there is one
};

// `State` must be the snapshot type every writer of this kind's record map stores.
template <typename State>
SessionRecordLookup<State> look_up_session_record(const SessionKindTables& tables, const std::string& id) {
  SessionRecordLookup<State> out;
  const auto key = tables.key_map.find(id);
  if (key == tables.key_map.end()) return out;
  out.wire_key = key->second;
  const auto entry = tables.record_map.find(key->second);
  if (entry == tables.record_map.end()) return out;
  if (!entry->second) {
    out.ignored = true;
    return out;
  }
  out.base = std::static_pointer_cast<const State>(entry->second);
  return out;
}

// A withheld record stays out for the session, except under a marked-only rule for a record made
// here (records made from received changes have ids beginning "lan-").
inline bool withheld_stays_out(const SessionKindTables& tables, const std::string& id, bool marked_only) {
  return tables.skipped.contains(id) && !(marked_only && !id.starts_with("lan-"));
}

}  // namespace tova::lan_sync
