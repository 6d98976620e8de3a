// A scripted LAN session for the device tools' in-process tests: its status (state, local peer id,
// peers), the answers of live-text updates, hand-overs that can be held until released, progress
// records per transfer id and cancel answers; every call is recorded.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "automation/tools/assistant_services.h"
#include "automation/tools/device_services.h"

namespace tova::testing {

class DeviceTwin final : public automation::DeviceTransferServices {
 public:
  struct LiveTextCall {
    std::string local_peer_id;
    std::string text;
    std::vector<std::string> device_ids;
    std::uint64_t version = 0;
  };
  struct TransferCall {
    std::string local_peer_id;
    std::string path;
    std::vector<std::string> device_ids;
    std::string transfer_id;
  };

  // A running session: "hosting" (or `state`) with this device `local` and the other `peers`
  // (ids; names "Device <id>"), this device listed first.
  void host(const std::string& local, const std::vector<std::string>& peers, const std::string& state = "hosting");
  // No session: "stopped", no local peer id, no peers.
  void stop();
  void set_status(lan_sync::LanSyncStatus status);

  // The next live-text updates answer these in order (then: success echoing the version).
  void queue_live_text_answer(Result<std::optional<std::uint64_t>> answer);
  // Runs inside every live-text update, before its answer, outside the twin's lock (a test's
  // stand-in for what happens elsewhere while the update is on the network); empty: none.
  void on_live_text(std::function<void(const LiveTextCall&)> hook);
  // A path the file check refuses with `error` (else the real check of LAN sync runs).
  void refuse_file(const std::string& path, const std::string& error);
  // The hand-over of `transfer_id` fails with `error`.
  void fail_transfer(const std::string& transfer_id, const std::string& error);
  // While held, every hand-over waits in run_device_transfer until release_hand_overs.
  void hold_hand_overs();
  void release_hand_overs();
  // Waits (bounded) until `count` hand-overs have started; false on time-out.
  bool wait_for_hand_overs(std::size_t count, int timeout_ms = 5000);
  // A successful hand-over leaves this phase as the transfer's progress ("complete" by default;
  // empty: no progress record).
  void set_hand_over_phase(const std::string& phase);
  // Sets or replaces the progress of `transfer_id`; none removes it.
  void set_progress(const std::string& transfer_id, std::optional<lan_sync::LanFileTransferProgress> progress);
  void fail_progress(const std::string& transfer_id, const std::string& error);
  void fail_cancel(const std::string& transfer_id, const std::string& error);
  // Runs inside every cancel, before its answer, outside the twin's lock (what happens elsewhere
  // while the cancel is on the network); empty: none.
  void on_cancel(std::function<void(const std::string& transfer_id)> hook);

  std::vector<LiveTextCall> live_text_calls() const;
  std::vector<TransferCall> transfer_calls() const;
  std::vector<std::string> cancel_calls() const;

  lan_sync::LanSyncStatus status_snapshot() override;
  Result<std::optional<std::uint64_t>> apply_live_text(const std::string& local_peer_id, const std::string& text,
                                                       const std::vector<std::string>& device_ids,
                                                       std::uint64_t version) override;
  Status<> describe_local_file(const std::string& path) override;
  Status<> run_device_transfer(const std::string& local_peer_id, const std::string& path,
                               const std::vector<std::string>& device_ids, const std::string& transfer_id) override;
  Result<std::optional<lan_sync::LanFileTransferProgress>> transfer_progress(const std::string& local_peer_id,
                                                                             const std::string& transfer_id) override;
  Status<> cancel_transfer(const std::string& local_peer_id, const std::string& transfer_id) override;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  lan_sync::LanSyncStatus status_;
  std::vector<Result<std::optional<std::uint64_t>>> live_answers_;
  std::function<void(const LiveTextCall&)> live_hook_;
  std::function<void(const std::string&)> cancel_hook_;
  std::map<std::string, std::string> refused_files_;
  std::map<std::string, std::string> failed_transfers_;
  std::map<std::string, std::string> failed_progress_;
  std::map<std::string, std::string> failed_cancels_;
  std::map<std::string, lan_sync::LanFileTransferProgress> progress_;
  std::string hand_over_phase_ = "complete";
  bool held_ = false;
  std::vector<LiveTextCall> live_calls_;
  std::vector<TransferCall> transfer_calls_;
  std::vector<std::string> cancel_calls_;
};

// The assistant's services as a test without the assistant installs them: each guide tool
// answers "AI_ASSISTANT_TWIN: <tool>" as its error, and the settings read says no diagnosis.
automation::AssistantServices assistant_services_twin();

}  // namespace tova::testing
