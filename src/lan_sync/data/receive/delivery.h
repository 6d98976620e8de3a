// The post-receive step of a LAN session: applies received events to the store one by one,
// collects what they changed, cleans received assets up, tells the windows and copies received
// files to the clipboard when the settings ask for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "lan_sync/data/receive/apply.h"
#include "lan_sync/model/change.h"
#include "lan_sync/model/scope.h"
#include "lan_sync/session/follow_up_steps.h"

namespace tova {
class StorageState;
struct RetentionSettings;
}  // namespace tova

namespace tova::lan_sync {

struct SyncStorageSession;

// The settings the post-receive step reads.
struct ReceivedCopySettings {
  bool copy_image_paths = false;     // lan_sync_copy_received_image_paths
  bool copy_paste_paths = false;     // lan_sync_copy_received_paste_paths
  bool copy_file_paths = false;      // lan_sync_copy_received_file_paths
  bool copy_transfer_files = false;  // lan_transfer_copy_received_files
  bool receive_sound = false;        // lan_sync_receive_sound_enabled
};

// The LAN status as the sync clipboard copy reads it.
struct ReceivedStatusView {
  std::string state;  // "connected" and "hosting" mean a session runs
  SyncScope scope;
};

// What the step reaches outside the store; the shell binds the application's before it builds the
// LAN state's session steps.
struct ReceivedDeliveryEnvironment {
  // The settings in force, or their error text.
  std::function<Result<ReceivedCopySettings>()> settings;
  // A copy of the LAN status.
  std::function<ReceivedStatusView()> status;
  // Writes the text to the clipboard and waits: an error text, or success with false when
  // nothing is to be reported.
  std::function<Result<bool>(const std::string& text)> write_clipboard;
  // The retention policy of this batch; load_retention_settings when empty.
  std::function<Result<RetentionSettings, std::string>()> retention;
};

// Applies the events in order and answers the number of records received, or the first error
// that stops the batch (changes applied before it stay applied; the events of what was applied
// still go out). Each change is applied with `appliers` (apply_received_change). A change refused
// for its own data is skipped alone and named in the session's file warnings. With no events only
// the asset clean-up runs ("SYNC_STORAGE_CHANGED" behind the data-format text when the store now
// holds another database).
Result<std::uint64_t> deliver_received_events(const ReceivedDeliveryEnvironment& environment,
                                              const ReceivedChangeAppliers& appliers, SyncStorageSession& session,
                                              const StorageState& storage, const std::filesystem::path& database_path,
                                              std::vector<SyncEvent> events, const SyncScope& scope);

// The follow-up steps that deliver by deliver_received_events bound to `environment` (the
// application's settings, LAN status and clipboard, bound where those modules are in reach) and to
// `appliers` (the application's are application_received_change_appliers); the file workers are
// the bare ones.
class DeliveryFollowUpSteps : public BareFollowUpSteps {
 public:
  DeliveryFollowUpSteps(ReceivedDeliveryEnvironment environment, ReceivedChangeAppliers appliers)
      : environment_(std::move(environment)), appliers_(std::move(appliers)) {}
  Result<std::uint64_t> deliver(SyncStorageSession& storage_session, const StorageState& storage,
                                const std::filesystem::path& database_path, std::vector<SyncEvent> events,
                                const SyncScope& scope) const override;

 private:
  ReceivedDeliveryEnvironment environment_;
  ReceivedChangeAppliers appliers_;
};

}  // namespace tova::lan_sync
