// File batches below the tools: the progress object and file list shapes, what start_file_batch
// leaves in the registry, and a sender that cannot reach the application's state.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "automation/tools/call_depth.h"
#include "automation/tools/device_twin.h"
#include "automation/tools/file_batch.h"
#include "automation/tools/ledger.h"
#include "commands/managed_state.h"
#include "core/json.h"
#include "core/runtime.h"

namespace tova::automation {
namespace {

TEST(FileBatchJson, ProgressObjectKeepsItsKeyOrderAndReceipts) {
  EXPECT_TRUE(transfer_progress_json(std::nullopt).is_null());

  lan_sync::LanFileTransferProgress progress;
  progress.phase = "receiving";
  progress.name = "report.pdf";
  progress.size = 5000000000ULL;
  progress.prepared_bytes = 4096;
  progress.uploaded_bytes = 2048;
  progress.upload_required = true;
  progress.receipts = {{"peer-b", 1024, false, std::nullopt}, {"peer-c", 0, false, std::string("disk full")}};
  progress.paused = true;
  EXPECT_EQ(json::to_compact(transfer_progress_json(progress)),
            R"({"phase":"receiving","name":"report.pdf","size":5000000000,"preparedBytes":4096,"uploadedBytes":2048,)"
            R"("uploadRequired":true,"receipts":[{"peerId":"peer-b","bytes":1024,"complete":false,"error":null},)"
            R"({"peerId":"peer-c","bytes":0,"complete":false,"error":"disk full"}],"paused":true,"error":null})");
  progress.error = "SYNC_PEER_GONE";
  EXPECT_EQ(json::to_compact(*transfer_progress_json(progress).get("error")), "\"SYNC_PEER_GONE\"");

  EXPECT_EQ(json::to_compact(file_list_json({{"ai-x-0", "/a b/\xe6\x96\x87.txt"}, {"ai-x-1", "/q\"uote"}})),
            "[{\"id\":\"ai-x-0\",\"path\":\"/a b/\xe6\x96\x87.txt\"},{\"id\":\"ai-x-1\",\"path\":\"/q\\\"uote\"}]");
}

class FileBatchStartFixture : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(runtime_.wait_idle(std::chrono::seconds(10))); }

  FileBatchSender sender(Runtime* runtime) {
    return FileBatchSender{.app = AppHandle{&states_, runtime}, .services = twin_, .device_ids = {}};
  }
  Result<json::Value> start(const std::string& id, std::vector<std::filesystem::path> paths,
                            Runtime* runtime) {
    return start_file_batch(registry_, id, "fp-" + id, ResolvedTargets{"local-a", {"peer-b"}}, paths,
                            sender(runtime));
  }
  Result<json::Value> start(const std::string& id, std::vector<std::filesystem::path> paths) {
    return start(id, std::move(paths), &runtime_);
  }

  StateRegistry states_;  // holds no automation state: every file of a sender fails
  std::shared_ptr<tova::testing::DeviceTwin> twin_ = std::make_shared<tova::testing::DeviceTwin>();
  TransferRequestRegistry registry_;
  Runtime runtime_{2};
};

TEST_F(FileBatchStartFixture, RecordsTheResultAndReplacesABatchOfTheSameId) {
  auto first = start("R7", {"/x/a", "/x/b", "/x/c"});
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(json::to_compact(*first),
            R"({"requestId":"R7","status":"queued","targets":["peer-b"],"files":[{"id":"ai-R7-0","path":"/x/a"},)"
            R"({"id":"ai-R7-1","path":"/x/b"},{"id":"ai-R7-2","path":"/x/c"}]})");
  const RequestEntry* entry = find_request_entry(registry_.requests, "R7");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->fingerprint, "fp-R7");
  EXPECT_EQ(entry->response, *first);
  const std::shared_ptr<FileBatch> batch = find_file_batch(registry_, "R7");
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->local_peer_id, "local-a");
  EXPECT_EQ(batch->files.size(), 3u);

  // The sender could not reach the state: every file failed, nothing was handed over, and the
  // batch is done.
  ASSERT_TRUE(runtime_.wait_idle(std::chrono::seconds(10)));
  EXPECT_FALSE(batch->active());
  EXPECT_TRUE(twin_->transfer_calls().empty());
  EXPECT_EQ(batch->errors->by_transfer_id,
            (std::map<std::string, std::string>{{"ai-R7-0", "TRANSFER_STATE_UNAVAILABLE"},
                                                {"ai-R7-1", "TRANSFER_STATE_UNAVAILABLE"},
                                                {"ai-R7-2", "TRANSFER_STATE_UNAVAILABLE"}}));

  ASSERT_TRUE(start("R7", {"/y"}).ok());
  EXPECT_NE(find_file_batch(registry_, "R7"), batch);
  EXPECT_EQ(find_file_batch(registry_, "R7")->files, (std::vector<FileBatchFile>{{"ai-R7-0", "/y"}}));
  EXPECT_EQ(find_file_batch(registry_, "r7"), nullptr);

  // Without a pool the sender could never run: refused before anything is recorded.
  EXPECT_EQ(start("nopool", {"/x"}, nullptr).error(), "TRANSFER_STATE_UNAVAILABLE");
  EXPECT_EQ(find_request_entry(registry_.requests, "nopool"), nullptr);
  EXPECT_EQ(find_file_batch(registry_, "nopool"), nullptr);
}

TEST_F(FileBatchStartFixture, OnlyActiveBatchesCountTowardsTheFour) {
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(start("done-" + std::to_string(i), {"/x"}).ok());
    ASSERT_TRUE(runtime_.wait_idle(std::chrono::seconds(10)));
  }
  for (int i = 0; i < 4; ++i) {
    auto active = std::make_shared<FileBatch>();
    registry_.batches["active-" + std::to_string(i)] = active;
  }
  EXPECT_EQ(start("more", {"/x"}).error(), "Four file batches are already active; wait or cancel one");
  EXPECT_EQ(find_request_entry(registry_.requests, "more"), nullptr);
  EXPECT_EQ(find_file_batch(registry_, "more"), nullptr);

  registry_.batches["active-0"]->done->store(true);
  EXPECT_TRUE(start("more", {"/x"}).ok());
}

TEST_F(FileBatchStartFixture, ASenderSeesTheCancelFlagAndRestoresTheAssistantDepth) {
  FileBatch batch;
  batch.local_peer_id = "local-a";
  batch.files = {{"ai-c-0", "/x"}};
  auto shared = std::make_shared<FileBatch>(batch);
  shared->cancel->store(true);
  FileBatchSender inside = sender(&runtime_);
  inside.started_by_assistant = true;
  run_file_batch(shared, inside);
  EXPECT_FALSE(shared->active());
  EXPECT_TRUE(shared->errors->by_transfer_id.empty());
  EXPECT_EQ(assistant_call_depth(), 0);

  // A copy shares the flags and errors with its original.
  const FileBatch copy = batch;
  copy.cancel->store(true);
  EXPECT_TRUE(batch.cancel->load());
  EXPECT_EQ(copy.errors, batch.errors);
}

}  // namespace
}  // namespace tova::automation
