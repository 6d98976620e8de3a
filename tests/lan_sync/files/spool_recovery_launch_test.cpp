// The launch task's own spool phase: it recovers the receive spool of the store it is given,
// before the runtime starts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "lan_sync/discovery/launch.h"
#include "lan_sync/discovery/runtime_test_support.h"
#include "lan_sync/files/ledger.h"
#include "lan_sync/files/receive_spool.h"
#include "lan_sync/files/spool_recovery.h"
#include "receive_fixture.h"

namespace tova::lan_sync {
namespace {

namespace fs = std::filesystem;
using namespace receive_fixture;

class SpoolRecoveryAtLaunch : public ::testing::Test, public runtime_testing::RuntimeRig {
 protected:
  ~SpoolRecoveryAtLaunch() override { shutdown_lan_runtime(std::move(discovery_.runtime)); }
  // The application's spool phase; the temporary-directory sweep, which would look at the user's
  // own cache folder, is left out.
  struct SpoolOnly final : LaunchCleanupPhases {
    Status<> sweep_stale_temp_dirs() const override { return ok_status(); }
    void recover_receive_spool(const std::shared_ptr<StorageState>& storage) const override {
      lan_launch_cleanup_phases().recover_receive_spool(storage);
    }
  };
  ReceiveStore store_;
  DiscoveryState discovery_;
};

TEST_F(SpoolRecoveryAtLaunch, TheLaunchTaskClearsTheStoresSpool) {
  auto spool = open_lan_receive_spool(store_.root(), true);
  ASSERT_TRUE(spool);
  const std::string target = received_file_target("dev:path-1", "a.txt");
  const fs::path reserved = *spool / receive_ledger_file_name(target);
  write_text(reserved, "");

  cleanup_lan_temporary_cache(lan_, discovery_, store_.state(), SpoolOnly());
  EXPECT_FALSE(exists_no_follow(reserved));
}

}  // namespace
}  // namespace tova::lan_sync
