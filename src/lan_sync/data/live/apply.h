// Applying the live texts a poll brought: stale versions are dropped, and when the settings ask
// for it each text is saved into the history as a paste item (an unchanged text of one source
// reuses the item saved before instead of making another).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "lan_sync/data/receive/events.h"
#include "lan_sync/data/receive/outcome.h"
#include "lan_sync/model/response.h"

namespace tova {
class Storage;
class StorageState;
struct RetentionSettings;
}  // namespace tova

namespace tova::lan_sync {

// The paste item last saved for one source.
struct LiveSavedItem {
  std::string paste_id;
  std::string content_hash;  // SHA-256 of the trimmed text, 64 lower-case hex digits
  std::optional<std::filesystem::path> database_path;  // the store it was saved in
  bool operator==(const LiveSavedItem&) const = default;
};

// The live-text thread's own memory for one run.
struct LiveApplyState {
  // 32 lower-case hex digits, made on first need; part of every change key of this run.
  std::optional<std::string> instance_id;
  std::map<std::string, std::uint64_t> last_applied;  // source peer id -> version
  std::map<std::string, LiveSavedItem> last_saved;    // source peer id -> item
};

// A text's own limits: version not 0, text at most 4,194,304 bytes, source 1 to 128 bytes
// without ':'; "SYNC_INVALID_DATA" otherwise.
Status<> check_live_text(const LiveText& text);

// Applies one text: "SYNC_INVALID_DATA" for a text that fails check_live_text; nothing for a
// version the source already reached; with `storage` and a text not blank after trim_live_text,
// the paste item it is saved as (or the one reused); otherwise nothing. An error is the store's
// display text (or the instance id's code) and records no version.
Result<std::optional<ApplyOutcome>> apply_received_live_text(LiveApplyState& state, const LiveText& text,
                                                             Storage* storage, const RetentionSettings& retention);

// One poll's history pass over its texts, in order.
struct LiveHistoryPass {
  const std::vector<LiveText>* texts = nullptr;
  const std::atomic<bool>* stop = nullptr;
  LiveApplyState* apply = nullptr;
  const RetentionSettings* retention = nullptr;
  HistoryChangeSummary* summary = nullptr;  // receivedPasteIds, archivedIds, auxiliaryChanged
  // Of the last text: it is in the history / its content was written by this pass.
  bool history_saved = false;
  bool content_written = false;
};

// Saves the pass's texts under the store's read lock, then runs the asset clean-up. Errors:
// "存储状态读锁已损坏" bare; everything else as "数据格式错误：{}" around its own text
// ("SYNC_STORAGE_CHANGED" when the store is not open on `database_path`, "SYNC_STOPPED" when
// the stop flag is seen before a text). Texts saved before an error stay saved.
Status<> save_live_texts_to_history(const StorageState& storage, const std::filesystem::path& database_path,
                                    LiveHistoryPass& pass);

}  // namespace tova::lan_sync
