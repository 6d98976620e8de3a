// Applying a received text or image paste item: created the first time its key is seen, brought
// up to date afterwards by a three-way comparison with the state last exchanged, never
// overwriting what the user changed locally since. One write transaction per call; a failed call
// leaves the database, the managed files and the session table as they were.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "lan_sync/data/receive/outcome.h"

namespace tova {
class Storage;
struct RetentionSettings;
}  // namespace tova

namespace tova::lan_sync {

struct SessionKindTables;
struct SyncChange;

// The managed folders of received paste content.
inline constexpr std::string_view kPasteSyncDirectory = "assets/paste/lan-sync";
inline constexpr std::string_view kPasteTransferDirectory = "assets/paste/lan-transfer";

// Applies one received paste change (`paste_text` or `paste_image`) to the store and, after the
// commit, to the session's paste table (`pastes`: wire key -> the item as last exchanged, null
// for a key ignored for the session; local id -> wire key). `live` marks the shared live text:
// always a transfer, "lan-live-" ids, the local content always overwritten.
// Gives the outcome when the item changed, nothing when there was nothing to report, or the
// error text: "同步记录类型不能改变" for a key the table knows as another kind, a LAN code carried
// as invalid data bare ("SYNC_INVALID_DATA"), else the store error's display text
// ("数据格式错误：…" for other invalid data).
Result<std::optional<ApplyOutcome>> apply_received_paste_item(SessionKindTables& pastes, Storage& storage,
                                                              const SyncChange& change,
                                                              const RetentionSettings& retention, bool live);

}  // namespace tova::lan_sync
