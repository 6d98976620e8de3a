// The launch recovery over what the received-image step really publishes: a file written for an
// apply whose transaction never committed (the process died between the publish and the commit)
// is found by its own name and removed; what a committed apply registered stays.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "lan_sync/data/apply/image_files.h"
#include "lan_sync/files/spool_recovery.h"
#include "receive_fixture.h"

namespace tova::lan_sync {
namespace {

namespace fs = std::filesystem;
using namespace receive_fixture;

struct StoredImage {
  fs::path path;
  bool committed = false;
};

class RecoveryAfterImageApply : public ::testing::Test {
 protected:
  // Stores `bytes` the way a received change does, inside a write transaction that commits or,
  // standing in for a crash before the commit, rolls back with the published file left in place.
  StoredImage apply(std::string_view key, std::string_view bytes, const std::string& directory,
                    const std::string& extension, bool commit) {
    auto guard = read_storage_state(*store_.state());
    EXPECT_TRUE(guard);
    auto conn = lock_writer_connection(**guard);
    EXPECT_TRUE(conn);
    EXPECT_TRUE((*conn)->execute_batch("BEGIN IMMEDIATE"));
    const std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    ContentAddressedImage target;
    target.bytes = data;
    target.digest = sha256_hex_of(bytes);
    target.extension = extension;
    target.media_type = extension == "txt" ? "text/plain" : "image/png";
    target.asset_kind = extension == "txt" ? "text" : "image";
    target.directory = directory;
    target.role = extension == "txt" ? "paste_text" : "ocr_image";
    std::vector<fs::path> created;
    auto stored = store_content_addressed_image(**conn, **guard, key, target, created);
    EXPECT_TRUE(stored) << (stored ? "" : stored.error().display());
    EXPECT_EQ(created.size(), 1u);
    EXPECT_TRUE((*conn)->execute_batch(commit ? "COMMIT" : "ROLLBACK"));
    return StoredImage{created.empty() ? fs::path() : created.front(), commit};
  }

  ReceiveStore store_;
};

TEST_F(RecoveryAfterImageApply, RemovesWhatNoCommittedApplyRegistered) {
  const std::vector<StoredImage> stored = {
      apply("dev:1", "png one", "assets/lan-sync", "png", true),
      apply("dev:2", "png two", "assets/lan-sync", "png", false),
      apply("dev:transfer-3", "rendering", "assets/annotations/lan-transfer", "png", false),
      apply("dev:paste-4", "pasted text", "assets/paste/lan-sync", "txt", false),
      apply("dev:paste-5", "kept text", "assets/paste/lan-sync", "txt", true),
  };
  // A temporary name as the image step makes it, left by a writer that is gone.
  const fs::path folder = stored[0].path.parent_path();
  std::string temporary = next_sync_temp_file_name();
  const std::string own_pid = std::to_string(::getpid());
  temporary.replace(temporary.find(own_pid), own_pid.size(), "999999999");
  write_text(folder / temporary, "half");

  recover_lan_receive_spool(store_.database().string());
  for (const auto& image : stored) EXPECT_EQ(fs::exists(image.path), image.committed) << image.path;
  EXPECT_FALSE(exists_no_follow(folder / temporary));

  // The same change applied again writes its file anew and keeps it.
  const StoredImage again = apply("dev:2", "png two", "assets/lan-sync", "png", true);
  recover_lan_receive_spool(store_.database().string());
  EXPECT_TRUE(fs::exists(again.path));
}

}  // namespace
}  // namespace tova::lan_sync
