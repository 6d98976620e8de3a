/*
 * Answers the device-transfer interface from scripted memory: a test sets outcomes through the
 * setters, the code under test calls the overriding methods, and both meet in fields guarded by
 * one mutex. Live-text updates, hand-overs and cancels are recorded before their answers are
 * chosen, so a test can see a call that is still waiting. Progress and cancel calls compare the
 * caller's peer id with the current status, but a failure scripted for the transfer id comes ahead
 * of that check. Hooks are copied under the lock and run without it, then the state is read again,
 * so what a hook changes decides the answer.
 */
#include "automation/tools/device_twin.h"

#include <chrono>
#include <filesystem>
#include <utility>

#include "lan_sync/local/transfer_file.h"

namespace tova::testing {

// Replaces the status as a whole: host("a", {"b", "c"}) lists a, b, c. Progress records, scripted
// failures and recorded calls stay, so hosting again under another id makes requests with the old
// id expire without losing their transfers.
void DeviceTwin::host(const std::string& local, const std::vector<std::string>& peers, const std::string& state) {
  lan_sync::LanSyncStatus status;
  status.state = state;
  status.local_peer_id = local;
  lan_sync::PeerInfo self;
  self.id = local;
  self.name = "Device " + local;
  status.peers.push_back(self);
  for (const std::string& id : peers) {
    lan_sync::PeerInfo peer;
    peer.id = id;
    peer.name = "Device " + id;
    status.peers.push_back(peer);
  }
  set_status(std::move(status));
}

// Afterwards a cancel answers SYNC_NOT_RUNNING, while a progress read answers
// SYNC_SESSION_EXPIRED, unless a failure is scripted for the id.
void DeviceTwin::stop() { set_status(lan_sync::LanSyncStatus{}); }

void DeviceTwin::set_status(lan_sync::LanSyncStatus status) {
  std::lock_guard lock(mutex_);
  status_ = std::move(status);
}

void DeviceTwin::queue_live_text_answer(Result<std::optional<std::uint64_t>> answer) {
  std::lock_guard lock(mutex_);
  live_answers_.push_back(std::move(answer));
}

// Matches the exact path string; a second refusal of the same path replaces the error.
void DeviceTwin::refuse_file(const std::string& path, const std::string& error) {
  std::lock_guard lock(mutex_);
  refused_files_[path] = error;
}

void DeviceTwin::fail_transfer(const std::string& transfer_id, const std::string& error) {
  std::lock_guard lock(mutex_);
  failed_transfers_[transfer_id] = error;
}

void DeviceTwin::hold_hand_overs() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void DeviceTwin::release_hand_overs() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  // Held hand-overs and wait_for_hand_overs sleep on the same condition variable, so waking just
  // one thread could pick one whose condition is still false.
  changed_.notify_all();
}

// Counts hand-overs since the twin was made, not since the last wait: after two earlier ones,
// waiting for the next needs a count of 3.
bool DeviceTwin::wait_for_hand_overs(std::size_t count, int timeout_ms) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return transfer_calls_.size() >= count; });
}

void DeviceTwin::set_hand_over_phase(const std::string& phase) {
  std::lock_guard lock(mutex_);
  hand_over_phase_ = phase;
}

void DeviceTwin::set_progress(const std::string& transfer_id,
                              std::optional<lan_sync::LanFileTransferProgress> progress) {
  std::lock_guard lock(mutex_);
  if (progress)
    progress_[transfer_id] = std::move(*progress);
  else
    progress_.erase(transfer_id);
}

void DeviceTwin::fail_progress(const std::string& transfer_id, const std::string& error) {
  std::lock_guard lock(mutex_);
  failed_progress_[transfer_id] = error;
}

void DeviceTwin::fail_cancel(const std::string& transfer_id, const std::string& error) {
  std::lock_guard lock(mutex_);
  failed_cancels_[transfer_id] = error;
}

std::vector<DeviceTwin::LiveTextCall> DeviceTwin::live_text_calls() const {
  std::lock_guard lock(mutex_);
  return live_calls_;
}

std::vector<DeviceTwin::TransferCall> DeviceTwin::transfer_calls() const {
  std::lock_guard lock(mutex_);
  return transfer_calls_;
}

std::vector<std::string> DeviceTwin::cancel_calls() const {
  std::lock_guard lock(mutex_);
  return cancel_calls_;
}

lan_sync::LanSyncStatus DeviceTwin::status_snapshot() {
  std::lock_guard lock(mutex_);
  return status_;
}

void DeviceTwin::on_live_text(std::function<void(const LiveTextCall&)> hook) {
  std::lock_guard lock(mutex_);
  live_hook_ = std::move(hook);
}

Result<std::optional<std::uint64_t>> DeviceTwin::apply_live_text(const std::string& local_peer_id,
                                                                 const std::string& text,
                                                                 const std::vector<std::string>& device_ids,
                                                                 std::uint64_t version) {
  const LiveTextCall call{local_peer_id, text, device_ids, version};
  std::function<void(const LiveTextCall&)> hook;
  {
    std::lock_guard lock(mutex_);
    live_calls_.push_back(call);
    // Copied so that it can run after the lock is released; a hook that calls back into the twin
    // would otherwise block on the mutex its own thread holds.
    hook = live_hook_;
  }
  if (hook) hook(call);
  // The answer is taken after the hook, which may therefore still queue the answer for this very
  // update.
  std::lock_guard lock(mutex_);
  if (live_answers_.empty()) return std::optional<std::uint64_t>(version);
  Result<std::optional<std::uint64_t>> answer = std::move(live_answers_.front());
  live_answers_.erase(live_answers_.begin());
  return answer;
}

Status<> DeviceTwin::describe_local_file(const std::string& path) {
  {
    std::lock_guard lock(mutex_);
    // Refused before the real check, so the path need not exist on disk.
    if (auto it = refused_files_.find(path); it != refused_files_.end()) return err(it->second);
  }
  TOVA_CHECK(lan_sync::describe_local_sync_file(path));
  return ok_status();
}

Status<> DeviceTwin::run_device_transfer(const std::string& local_peer_id, const std::string& path,
                                         const std::vector<std::string>& device_ids,
                                         const std::string& transfer_id) {
  std::unique_lock lock(mutex_);
  transfer_calls_.push_back(TransferCall{local_peer_id, path, device_ids, transfer_id});
  // Announced before the wait below, so wait_for_hand_overs also counts a hand-over that is being
  // held.
  changed_.notify_all();
  // Gives up the mutex while held. The failure and phase are read afterwards, so a test can still
  // script them for a hand-over that has already started.
  changed_.wait(lock, [&] { return !held_; });
  if (auto it = failed_transfers_.find(transfer_id); it != failed_transfers_.end()) return err(it->second);
  if (!hand_over_phase_.empty()) {
    lan_sync::LanFileTransferProgress progress;
    progress.phase = hand_over_phase_;
    // "/tmp/a.png" is recorded under the name "a.png"; an earlier record of the same transfer is
    // overwritten.
    progress.name = std::filesystem::path(path).filename().string();
    progress_[transfer_id] = progress;
  }
  return ok_status();
}

Result<std::optional<lan_sync::LanFileTransferProgress>> DeviceTwin::transfer_progress(
    const std::string& local_peer_id, const std::string& transfer_id) {
  std::lock_guard lock(mutex_);
  if (auto it = failed_progress_.find(transfer_id); it != failed_progress_.end()) return err(it->second);
  if (!status_.local_peer_id || *status_.local_peer_id != local_peer_id) return err(std::string("SYNC_SESSION_EXPIRED"));
  auto it = progress_.find(transfer_id);
  // An unknown transfer is a success without a value, distinct from the errors above.
  if (it == progress_.end()) return std::optional<lan_sync::LanFileTransferProgress>();
  return std::optional<lan_sync::LanFileTransferProgress>(it->second);
}

void DeviceTwin::on_cancel(std::function<void(const std::string& transfer_id)> hook) {
  std::lock_guard lock(mutex_);
  cancel_hook_ = std::move(hook);
}

Status<> DeviceTwin::cancel_transfer(const std::string& local_peer_id, const std::string& transfer_id) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mutex_);
    cancel_calls_.push_back(transfer_id);
    hook = cancel_hook_;
  }
  if (hook) hook(transfer_id);
  std::lock_guard lock(mutex_);
  if (auto it = failed_cancels_.find(transfer_id); it != failed_cancels_.end()) return err(it->second);
  if (!status_.local_peer_id) return err(std::string("SYNC_NOT_RUNNING"));
  if (*status_.local_peer_id != local_peer_id) return err(std::string("SYNC_SESSION_EXPIRED"));
  // A finished transfer keeps "complete", also when the cancel hook finished it just now; an
  // unknown id changes nothing and still succeeds.
  if (auto it = progress_.find(transfer_id); it != progress_.end() && it->second.phase != "complete")
    it->second.phase = "cancelled";
  return ok_status();
}

automation::AssistantServices assistant_services_twin() {
  automation::AssistantServices services;
  services.search_app_guide = [](const json::Value&) -> Result<json::Value> {
    return err(std::string("AI_ASSISTANT_TWIN: search_app_guide"));
  };
  services.get_settings_diagnosis = [](const automation::AppHandle&, const json::Value&) -> Result<json::Value> {
    return err(std::string("AI_ASSISTANT_TWIN: get_settings_diagnosis"));
  };
  // Unlike the two guide tools this succeeds, with false, so a caller that reads the switch can go
  // on.
  services.allow_settings_diagnosis = [](const std::filesystem::path&) -> Result<bool> { return false; };
  return services;
}

}  // namespace tova::testing
