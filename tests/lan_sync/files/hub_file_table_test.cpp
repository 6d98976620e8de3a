// The hub's file requests over a real session file table: a member's upload under its transfer
// key, the routed transfer, the targets' downloads, and the prepared file gone once every target
// has it.
#include <gtest/gtest.h>

#include "lan_sync/files/file_table.h"
#include "lan_sync/files/session_tables.h"
#include "lan_sync/hub/hub_files_fixture.h"
#include "lan_sync/hub/transfers.h"
#include "receive_fixture.h"
#include "spool_fixture.h"

namespace tova::lan_sync::hub_files_test {
namespace {

using spool_test::patterned;

class HubFileTableTest : public HubFilesTest {
 protected:
  void SetUp() override {
    HubFilesTest::SetUp();
    room_.file_table = session_file_table(tables_);
  }
  template <typename Kind>
  Result<Response> send(Kind kind) {
    return hub_accept_transfer(room_, Request{std::move(kind)});
  }
  std::uint64_t offset_of(Result<Response> answer) {
    EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error());
    if (!answer.ok() || !answer->file_reply) return UINT64_MAX;
    return answer->file_reply->offset;
  }
  std::set<std::string> spool_names() {
    std::set<std::string> names;
    if (!tables_->dir) return names;
    for (const auto& entry : std::filesystem::directory_iterator(tables_->dir->path)) {
      if (entry.path().filename() != ".tovaline-lan-owner") names.insert(entry.path().filename().string());
    }
    return names;
  }

  tova::testing::ScratchDir scratch_;
  ::tova::testing::ScopedEnvVar cache_home_{"XDG_CACHE_HOME", (scratch_.path() / "cache").string()};
  std::shared_ptr<SessionTables> tables_ = make_session_tables();
};

TEST_F(HubFileTableTest, AFileGoesFromOneMemberToTwoThroughTheSpool) {
  const std::string content = patterned(1'100'000, 3);
  const SyncFile file{"movie clip.bin", content.size(), sha256_hex_of(content)};
  const std::string key = kA + ":transfer-r1";
  const auto bytes = [&](std::uint64_t from, std::size_t n) {
    return std::vector<std::uint8_t>(content.begin() + from, content.begin() + from + n);
  };

  ASSERT_EQ(offset_of(send(Request::FileBegin{kA, file, key})), 0u);
  ASSERT_EQ(offset_of(send(Request::FileWrite{kA, file.sha256, 0, key, bytes(0, 524'288)})), 524'288u);
  // The uploader lost the answer and asks again where to go on.
  ASSERT_EQ(offset_of(send(Request::FileBegin{kA, file, key})), 524'288u);
  auto wrong = send(Request::FileWrite{kA, file.sha256, 0, key, bytes(0, 10)});
  EXPECT_EQ(wrong.ok() ? "ok" : wrong.error(), "SYNC_FILE_INVALID_OFFSET");
  ASSERT_EQ(offset_of(send(Request::FileWrite{kA, file.sha256, 524'288, key, bytes(524'288, 524'288)})), 1'048'576u);
  ASSERT_EQ(offset_of(send(Request::FileWrite{kA, file.sha256, 1'048'576, key, bytes(1'048'576, 51'424)})),
            content.size());
  EXPECT_EQ(spool_names(), (std::set<std::string>{file.sha256}));

  SyncChange change = receive_fixture::path_change(key, file);
  change.timestamp = 1;
  auto routed = hub_route_transfer(room_, kA, change, {kB, kC});
  ASSERT_TRUE(routed.ok()) << routed.error();

  for (const std::string& target : {kB, kC}) {
    std::string downloaded;
    while (downloaded.size() < content.size()) {
      auto answer = send(Request::FileRead{target, key, downloaded.size()});
      ASSERT_TRUE(answer.ok()) << answer.error();
      ASSERT_FALSE(answer->file_reply->data.empty());
      downloaded.append(answer->file_reply->data.begin(), answer->file_reply->data.end());
    }
    EXPECT_EQ(downloaded, content);
    ASSERT_TRUE(send(Request::FileReceived{target, key}).ok());
    // The file stays until the last target has it.
    EXPECT_EQ(spool_names().size(), target == kB ? 1u : 0u);
  }
  EXPECT_TRUE(tables_->files.state.references.empty());
  EXPECT_EQ(tables_->files.state.reserved_bytes, 0u);
}

TEST_F(HubFileTableTest, ACancelledUploadLeavesNothingInTheSpool) {
  const std::string content = patterned(700'000, 5);
  const SyncFile file{"clip.bin", content.size(), sha256_hex_of(content)};
  const std::string key = kA + ":transfer-r2";
  ASSERT_EQ(offset_of(send(Request::FileBegin{kA, file, key})), 0u);
  ASSERT_EQ(offset_of(send(Request::FileWrite{kA, file.sha256, 0, key,
                                              std::vector<std::uint8_t>(content.begin(), content.begin() + 1000)})),
            1000u);
  EXPECT_EQ(spool_names().size(), 1u);  // the upload's spool file
  ASSERT_TRUE(send(Request::FileControl{kA, key, false, true}).ok());
  EXPECT_TRUE(spool_names().empty());
  EXPECT_TRUE(tables_->files.state.uploads.empty());
  EXPECT_EQ(tables_->files.state.reserved_bytes, 0u);
  auto after = send(Request::FileWrite{kA, file.sha256, 1000, key, {1, 2, 3}});
  EXPECT_EQ(after.ok() ? "ok" : after.error(), "SYNC_TRANSFER_CANCELLED");
}

}  // namespace
}  // namespace tova::lan_sync::hub_files_test
