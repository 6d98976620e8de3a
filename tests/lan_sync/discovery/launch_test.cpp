/*
 * Runs the launch-time cleanup of the LAN cache with its two phases replaced by callbacks that
 * each case supplies. The phases write into one mutex-guarded log, so their order is checked as a
 * list of strings, while captured standard error shows whether the retry message was printed. A
 * case sets the phases and the discovery state first, runs the cleanup once, then checks the log
 * and whether the discovery state holds a runtime.
 */
#include "lan_sync/discovery/launch.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lan_sync/discovery/network_settings.h"
#include "lan_sync/discovery/runtime_test_support.h"
#include "storage/store.h"

namespace tova::lan_sync {
namespace {

using namespace runtime_testing;
using ::tova::testing::write_file;

// The rig with the network setting on and the cleanup's phases recorded in its log.
class LanLaunchCleanup : public ::testing::Test, public RuntimeRig {
 protected:
  LanLaunchCleanup() {
    std::filesystem::create_directories(config_dir());
    write_file(config_dir() / kNetworkSettingsFileName, R"({"version":1,"enabled":true})");
  }
  // The runtime is moved out and shut down in the destructor body, while the members and the rig
  // it was started on still exist. After a case that started none, the pointer passed on is null.
  ~LanLaunchCleanup() override { shutdown_lan_runtime(std::move(discovery_.runtime)); }
  void note(std::string what) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(what));
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  // Runs the cleanup and returns what it wrote to standard error.
  std::string run_cleanup() {
    ::testing::internal::CaptureStderr();
    cleanup_lan_temporary_cache(lan_, discovery_, storage_, phases_);
    return ::testing::internal::GetCapturedStderr();
  }

  // The phases as each case sets them; one not set does nothing.
  struct Phases final : LaunchCleanupPhases {
    std::function<Status<>()> sweep;
    std::function<void(const std::shared_ptr<StorageState>&)> recover;
    // Calling an empty std::function would throw, so an unset phase has to be skipped explicitly
    // and counts as a success.
    Status<> sweep_stale_temp_dirs() const override { return sweep ? sweep() : ok_status(); }
    void recover_receive_spool(const std::shared_ptr<StorageState>& storage) const override {
      if (recover) recover(storage);
    }
  };

  DiscoveryState discovery_;
  std::shared_ptr<StorageState> storage_ = std::make_shared<StorageState>(nullptr);
  Phases phases_;
};

TEST_F(LanLaunchCleanup, TemporaryDirectoriesThenTheSpoolThenTheRuntime) {
  phases_.sweep = [this]() -> Status<> {
    note("sweep");
    return ok_status();
  };
  phases_.recover = [this](const std::shared_ptr<StorageState>& storage) {
    EXPECT_EQ(storage, storage_);
    note("spool");
  };
  EXPECT_EQ(run_cleanup(), "");
  EXPECT_EQ(log(), (std::vector<std::string>{"sweep", "spool", "facility"}));
  EXPECT_NE(discovery_.runtime, nullptr);
  EXPECT_EQ(discovery_.last_error, std::nullopt);
}

TEST_F(LanLaunchCleanup, AnUnlistableTemporaryDirectoryAsksForALaterRetryAndTheRestStillRuns) {
  phases_.sweep = [this]() -> Status<> {
    note("sweep");
    return err(std::string("cannot list"));
  };
  phases_.recover = [this](const std::shared_ptr<StorageState>&) { note("spool"); };
  EXPECT_EQ(run_cleanup(), "LAN temporary cache cleanup will retry on next launch\n");
  EXPECT_EQ(log(), (std::vector<std::string>{"sweep", "spool", "facility"}));
  EXPECT_NE(discovery_.runtime, nullptr);
}

TEST_F(LanLaunchCleanup, APhaseThatBreaksDownEndsOnlyItself) {
  // The throw comes before any note, so "sweep" is absent from the log. Unlike a returned error,
  // it also prints no retry message.
  phases_.sweep = []() -> Status<> { throw std::runtime_error("sweep broke"); };
  phases_.recover = [this](const std::shared_ptr<StorageState>&) {
    // The note comes before the throw, to show that the spool phase was reached even though the
    // sweep had thrown.
    note("spool");
    throw std::runtime_error("spool broke");
  };
  EXPECT_EQ(run_cleanup(), "");
  EXPECT_EQ(log(), (std::vector<std::string>{"spool", "facility"}));
  EXPECT_NE(discovery_.runtime, nullptr);
}

TEST_F(LanLaunchCleanup, NoRuntimeOnceTheExitBegan) {
  // The stopped flag holds back only the runtime: the spool phase still runs, but "facility" is
  // not logged and no runtime is kept.
  discovery_.stopped = true;
  phases_.recover = [this](const std::shared_ptr<StorageState>&) { note("spool"); };
  EXPECT_EQ(run_cleanup(), "");
  EXPECT_EQ(log(), std::vector<std::string>{"spool"});
  EXPECT_EQ(discovery_.runtime, nullptr);
}

}  // namespace
}  // namespace tova::lan_sync
