// A rig for the LAN runtime's tests: a scratch configuration folder in force, runtimes whose
// multicast DNS facility is a twin on a fake link (watched by a second twin), whose listeners
// are on the loopback interface, and whose threads are spawned through a recorder that can
// refuse one of them and tells whether each has ended. Every hook is restored afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lan_sync/session/session_steps_twin.h"
#include "lan_sync/codes.h"
#include "lan_sync/discovery/advertising.h"
#include "lan_sync/discovery/runtime.h"
#include "lan_sync/discovery/discovery_test_support.h"
#include "lan_sync/lan_state.h"
#include "platform/mdns_twin.h"
#include "storage/config_dir.h"
#include "support/scratch.h"

namespace tova::lan_sync::runtime_testing {

// Forwards to a twin and counts the shutdowns the runtime asks for.
class CountingTwinFacility : public mdns::MdnsFacility {
 public:
  CountingTwinFacility(std::shared_ptr<mdns::MdnsTwin> twin, std::shared_ptr<std::atomic<int>> shutdowns)
      : twin_(std::move(twin)), shutdowns_(std::move(shutdowns)) {}
  Result<mdns::EventReceiver<mdns::BrowseEvent>> browse(std::string_view type) override { return twin_->browse(type); }
  Status<> stop_browse(std::string_view type) override { return twin_->stop_browse(type); }
  Status<> register_service(const mdns::ServiceDescription& d) override { return twin_->register_service(d); }
  Status<> verify(std::string_view name, std::chrono::milliseconds limit) override {
    return twin_->verify(name, limit);
  }
  Result<mdns::EventReceiver<mdns::FacilityEvent>> monitor() override { return twin_->monitor(); }
  Status<> shutdown() override {
    ++*shutdowns_;
    return twin_->shutdown();
  }

 private:
  std::shared_ptr<mdns::MdnsTwin> twin_;
  std::shared_ptr<std::atomic<int>> shutdowns_;
};

// One at a time: it installs the process-wide hooks and restores them when it goes.
class RuntimeRig {
 public:
  RuntimeRig() {
    set_config_dir_override(config_dir());
    lan_ = new_lan_sync_state(config_dir(), "Desk", test_session_steps());
    observer_ = std::make_shared<mdns::MdnsTwin>(network_, mdns::MdnsOptions{},
                                                 std::vector<mdns::Ipv4Address>{{192, 168, 1, 20}});
    auto browse = observer_->browse(kDiscoveryServiceType);
    EXPECT_TRUE(browse);
    if (browse) observed_.emplace(std::move(*browse));

    set_mdns_facility_factory([this]() -> Result<std::unique_ptr<mdns::MdnsFacility>> {
      std::lock_guard lock(mutex_);
      log_.push_back("facility");
      if (fail_facility_) return err(std::string("MDNS_IO_FAILED: refused by the test"));
      auto twin = std::make_shared<mdns::MdnsTwin>(network_, mdns::MdnsOptions{},
                                                   std::vector<mdns::Ipv4Address>{{192, 168, 1, 10}});
      if (refuse_register_) twin->refuse(mdns::MdnsTwinOperation::Register, true);
      return std::unique_ptr<mdns::MdnsFacility>(std::make_unique<CountingTwinFacility>(twin, shutdowns_));
    });
    set_lan_listener_binder([this]() -> Result<SyncListener> {
      std::lock_guard lock(mutex_);
      if (++binds_ == fail_bind_at_) return err(std::string(kSyncListenFailed));
      auto listener = discovery_testing::loopback_listener();
      ports_.push_back(listener.port);
      return SyncListener{listener.fd, listener.port};
    });
    // The rig's runtimes recover no group: the recovery thread only waits for the stop.
    set_group_recovery_worker([](GroupRecoveryWorkerInputs inputs) { wait_for_lan_stop_flag(inputs); });
    set_lan_thread_spawner([this](std::string_view name, std::function<void()> body) -> Result<std::thread> {
      std::lock_guard lock(mutex_);
      spawned_.push_back(std::string(name));
      if (static_cast<int>(spawned_.size()) == fail_spawn_at_) return err(std::string(kSyncWorkerFailed));
      auto ended = std::make_shared<std::atomic<bool>>(false);
      ended_.push_back(ended);
      return spawn_named_lan_thread(name, [body = std::move(body), ended] {
        body();
        ended->store(true);
      });
    });
  }

  ~RuntimeRig() {
    set_mdns_facility_factory(nullptr);
    set_lan_listener_binder(nullptr);
    set_lan_thread_spawner(nullptr);
    set_group_recovery_worker(nullptr);
    set_config_dir_override(std::nullopt);
  }
  RuntimeRig(const RuntimeRig&) = delete;
  RuntimeRig& operator=(const RuntimeRig&) = delete;

  std::filesystem::path config_dir() const { return scratch_.path() / "config"; }
  std::filesystem::path identity_file() const { return config_dir() / kDeviceIdentityFileName; }

  std::vector<std::string> spawned() {
    std::lock_guard lock(mutex_);
    return spawned_;
  }
  // Every thread that was started has ended.
  bool all_threads_ended() {
    std::lock_guard lock(mutex_);
    for (const auto& ended : ended_)
      if (!ended->load()) return false;
    return true;
  }
  std::size_t threads_started() {
    std::lock_guard lock(mutex_);
    return ended_.size();
  }
  // Every loopback listener handed out refuses connections now.
  bool all_listeners_closed() {
    std::vector<std::uint16_t> ports;
    {
      std::lock_guard lock(mutex_);
      ports = ports_;
    }
    for (std::uint16_t port : ports) {
      const int fd = discovery_testing::loopback_connect(port);
      if (fd >= 0) {
        ::close(fd);
        return false;
      }
    }
    return true;
  }

  // What the watching twin heard since the last call.
  struct Heard {
    std::vector<mdns::ServiceResolved> resolved;
    std::size_t removed = 0;
  };
  Heard heard() {
    Heard out;
    while (auto event = observed_->try_receive()) {
      if (auto* resolved = std::get_if<mdns::ServiceResolved>(&*event)) out.resolved.push_back(*resolved);
      if (std::holds_alternative<mdns::ServiceRemoved>(*event)) ++out.removed;
    }
    return out;
  }

  Result<std::unique_ptr<LanRuntime>> start() { return start_lan_runtime(lan_, nullptr); }

  ::tova::testing::ScratchDir scratch_;
  std::shared_ptr<LanSyncState> lan_;
  std::shared_ptr<mdns::MdnsTwinNetwork> network_ = std::make_shared<mdns::MdnsTwinNetwork>();
  std::shared_ptr<mdns::MdnsTwin> observer_;
  std::optional<mdns::EventReceiver<mdns::BrowseEvent>> observed_;
  std::shared_ptr<std::atomic<int>> shutdowns_ = std::make_shared<std::atomic<int>>(0);

  std::mutex mutex_;
  std::vector<std::string> log_;  // what was asked of the hooks, in order
  bool fail_facility_ = false;
  bool refuse_register_ = false;
  int fail_bind_at_ = 0;   // 1-based; 0: none fails
  int fail_spawn_at_ = 0;  // 1-based; 0: none fails
  int binds_ = 0;
  std::vector<std::uint16_t> ports_;
  std::vector<std::string> spawned_;
  std::vector<std::shared_ptr<std::atomic<bool>>> ended_;
};

}  // namespace tova::lan_sync::runtime_testing
