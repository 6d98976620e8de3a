// The local ids of records made from received changes and the folder a key's files go to.
#include "lan_sync/local/local_ids.h"

#include <gtest/gtest.h>

namespace tova::lan_sync {
namespace {

// SHA-256 of "devA:42".
constexpr const char* kDevA42Digest = "232c17e0b75f42f291326b615577172c1c1a710a6505322fe753e2b59326bbfb";

TEST(ReceivedLocalIds, EachKindPrefixesTheKeyDigest) {
  const std::string digest = wire_key_digest("devA:42");
  EXPECT_EQ(digest, kDevA42Digest);
  EXPECT_EQ(lan_image_record_id("devA:42"), "lan-" + digest);
  EXPECT_EQ(lan_paste_item_id("devA:42"), "lan-paste-" + digest);
  EXPECT_EQ(lan_live_item_id("devA:42"), "lan-live-" + digest);
  EXPECT_EQ(lan_file_record_id("devA:42"), "lan-file-" + digest);
  // One key always names the same record; another key another.
  EXPECT_EQ(lan_image_record_id("devA:42"), lan_image_record_id("devA:42"));
  EXPECT_NE(lan_image_record_id("devA:42"), lan_image_record_id("devA:43"));
}

TEST(ReceivedLocalIds, OnlyTransferKeysGoToTheTransferFolders) {
  struct Case {
    const char* key;
    bool transfer;
  } cases[] = {
      {"devA:transfer-1", true}, {"devA:paste-transfer-1", false}, {"devA:1:transfer-", true},
      {"devA:1", false},         {"transfer-1:x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_transfer_wire_key(c.key), c.transfer) << c.key;
    EXPECT_EQ(received_folder_name(c.key), c.transfer ? "lan-transfer" : "lan-sync") << c.key;
  }
}

}  // namespace
}  // namespace tova::lan_sync
