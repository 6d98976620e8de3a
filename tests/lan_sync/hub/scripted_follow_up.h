// Follow-up steps for a test of the hub or the file workers, made of the functions the test gives;
// an empty function keeps the bare step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "lan_sync/hub/follow_up.h"

namespace tova::lan_sync {

struct FollowUpFunctions {
  std::function<Result<std::uint64_t>(SyncStorageSession& storage_session, const StorageState& storage,
                                      const std::filesystem::path& database_path, std::vector<SyncEvent> events,
                                      const SyncScope& scope)>
      deliver;
  std::function<Status<>(const std::shared_ptr<LanSession>& session)> spawn_file_worker;
  std::function<void(const std::shared_ptr<LanSession>& session)> run_file_worker;
};

class ScriptedFollowUpSteps final : public BareFollowUpSteps {
 public:
  explicit ScriptedFollowUpSteps(FollowUpFunctions functions) : functions_(std::move(functions)) {}
  Result<std::uint64_t> deliver(SyncStorageSession& storage_session, const StorageState& storage,
                                const std::filesystem::path& database_path, std::vector<SyncEvent> events,
                                const SyncScope& scope) const override {
    if (!functions_.deliver) {
      return BareFollowUpSteps::deliver(storage_session, storage, database_path, std::move(events), scope);
    }
    return functions_.deliver(storage_session, storage, database_path, std::move(events), scope);
  }
  Status<> spawn_file_worker(const std::shared_ptr<LanSession>& session) const override {
    if (!functions_.spawn_file_worker) return BareFollowUpSteps::spawn_file_worker(session);
    return functions_.spawn_file_worker(session);
  }
  void run_file_worker(const std::shared_ptr<LanSession>& session) const override {
    if (!functions_.run_file_worker) return BareFollowUpSteps::run_file_worker(session);
    functions_.run_file_worker(session);
  }

 private:
  FollowUpFunctions functions_;
};

// Those steps, for a session to be started with (LanSession::follow_up or a test's session steps).
inline std::shared_ptr<const FollowUpSteps> follow_up_functions(FollowUpFunctions functions) {
  return std::make_shared<const ScriptedFollowUpSteps>(std::move(functions));
}

}  // namespace tova::lan_sync
