#include "lan_sync/files/received_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/crypto.h"
#include "image_codec/image_codec.h"
#include "lan_sync/files/ledger.h"
#include "lan_sync/files/receive_spool.h"
#include "receive_fixture.h"
#include "storage/db.h"

namespace tova::lan_sync {
namespace {

namespace fs = std::filesystem;
using namespace receive_fixture;

class StoreReceivedFile : public ::testing::Test {
 protected:
  Status<> store(const SyncChange& change, const ReceiveCancelCheck& cancel = {}) {
    return store_received_file(store_.database().string(), registry_, change, cancel);
  }
  fs::path target_of(const std::string& key, const std::string& name) const {
    return store_.root() / received_file_target(key, name);
  }
  fs::path spool() const { return store_.root() / kReceiveSpoolDir; }
  // The spool's ledgers (the marker aside).
  std::vector<std::string> ledgers() const {
    std::vector<std::string> out;
    for (const auto& name : files_below(spool()))
      if (name != ".tovaline-receive-owner") out.push_back(name);
    return out;
  }
  // Everything under the received-files folders but the spool.
  std::vector<std::string> received() const {
    std::vector<std::string> out;
    for (const auto& name : files_below(store_.root() / "assets" / "files"))
      if (!name.starts_with("lan-sync/.pending-v1")) out.push_back(name);
    return out;
  }

  ReceiveStore store_;
  ReceiveRegistry registry_;
};

TEST_F(StoreReceivedFile, PublishesTheFileAndHandsItToTheRegistry) {
  const SyncFile file = prepare_file(registry_, "report.pdf", "pdf bytes");
  ASSERT_TRUE(store(path_change("dev:path-1", file)));
  const fs::path target = target_of("dev:path-1", "report.pdf");
  EXPECT_EQ(read_text(target), "pdf bytes");
  EXPECT_EQ(target.parent_path().parent_path().filename(), "lan-sync");
  EXPECT_EQ(received(), std::vector<std::string>{fs::relative(target, store_.root() / "assets/files").string()});
  // The ledger stays until the database references the file and the record is settled.
  EXPECT_EQ(ledgers(), std::vector<std::string>{receive_ledger_file_name(received_file_target("dev:path-1", "report.pdf"))});

  auto taken = take_received_file_entry(registry_, "dev:path-1");
  ASSERT_TRUE(taken);
  ASSERT_TRUE(taken->has_value());
  EXPECT_EQ((*taken)->target_path, target);
  EXPECT_TRUE((*taken)->committed_identity);
  EXPECT_FALSE((*taken)->image_format);
  auto again = take_received_file_entry(registry_, "dev:path-1");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
}

TEST_F(StoreReceivedFile, OneNameForTwoRecordsLandsInTwoFolders) {
  const SyncFile a = prepare_file(registry_, "same.txt", "first");
  const SyncFile b = prepare_file(registry_, "same.txt", "second");
  ASSERT_TRUE(store(path_change("dev:path-1", a)));
  ASSERT_TRUE(store(path_change("dev:path-2", b)));
  EXPECT_EQ(read_text(target_of("dev:path-1", "same.txt")), "first");
  EXPECT_EQ(read_text(target_of("dev:path-2", "same.txt")), "second");
}

TEST_F(StoreReceivedFile, AnEmptyFileIsStoredToo) {
  const SyncFile file = prepare_file(registry_, "empty", "");
  ASSERT_TRUE(store(path_change("dev:path-1", file)));
  EXPECT_EQ(fs::file_size(target_of("dev:path-1", "empty")), 0u);
}

// Refused descriptions write nothing at all, not even the spool.
TEST_F(StoreReceivedFile, RefusesBadDescriptionsBeforeWritingAByte) {
  const std::string hex(64, 'a');
  struct Case {
    const char* what;
    std::optional<SyncFile> file;
    const char* code;
  };
  const Case cases[] = {
      {"no file", std::nullopt, "SYNC_FILE_NOT_READY"},
      {"one byte over 8 GiB", SyncFile{"big.bin", 8'589'934'593ULL, hex}, "SYNC_FILE_TOO_LARGE"},
      {"upper-case digest", SyncFile{"a.txt", 1, std::string(63, 'a') + "A"}, "SYNC_FILE_INVALID"},
      {"short digest", SyncFile{"a.txt", 1, std::string(63, 'a')}, "SYNC_FILE_INVALID"},
      {"reserved name", SyncFile{"aux.txt", 1, hex}, "SYNC_FILE_INVALID"},
      {"name with a folder", SyncFile{"a/b.txt", 1, hex}, "SYNC_FILE_INVALID"},
      {"name with a control character", SyncFile{"a\tb", 1, hex}, "SYNC_FILE_INVALID"},
      {"bad name and too large", SyncFile{"a.", 8'589'934'593ULL, hex}, "SYNC_FILE_INVALID"},
  };
  for (const auto& c : cases) {
    auto stored = store(path_change("dev:path-1", c.file));
    ASSERT_FALSE(stored) << c.what;
    EXPECT_EQ(stored.error(), c.code) << c.what;
  }
  EXPECT_FALSE(fs::exists(store_.root() / "assets" / "files"));
  EXPECT_EQ(store_received_file("", registry_, path_change("dev:path-1", SyncFile{"a.txt", 1, hex}), {}).error(),
            "SYNC_STORAGE_UNAVAILABLE");
}

TEST_F(StoreReceivedFile, AnExistingTargetIsKeptAndLeavesNoLedger) {
  const SyncFile file = prepare_file(registry_, "a.txt", "new");
  write_text(target_of("dev:path-1", "a.txt"), "kept");
  EXPECT_EQ(store(path_change("dev:path-1", file)).error(), "SYNC_FILE_NOT_READY");
  EXPECT_EQ(read_text(target_of("dev:path-1", "a.txt")), "kept");
  EXPECT_TRUE(ledgers().empty());
}

// Every failure after the ledger is written takes back what the store wrote.
TEST_F(StoreReceivedFile, FailuresDuringTheCopyLeaveNothingBehind) {
  struct Case {
    const char* what;
    SyncFile file;
    ReceiveCancelCheck cancel;
    bool stop;
    const char* code;
  };
  const SyncFile good = prepare_file(registry_, "a.txt", "content");
  // Declared with the digest of other bytes: the copy's hash gives it away.
  const SyncFile forged = prepare_file(registry_, "b.txt", "forged!", sha256_hex_of("genuine"));
  // Declared longer than the prepared file is.
  SyncFile longer = prepare_file(registry_, "c.txt", "short");
  registry_.files.state.prepared[longer.sha256].size = 9;
  longer.size = 9;
  int calls = 0;
  const Case cases[] = {
      {"digest mismatch", forged, {}, false, "SYNC_FILE_HASH_MISMATCH"},
      {"prepared file ends early", longer, {}, false, "SYNC_FILE_UNAVAILABLE"},
      {"not prepared", SyncFile{"d.txt", 3, sha256_hex_of("abc")}, {}, false, "SYNC_FILE_NOT_READY"},
      {"cancelled before the first chunk", good, [] { return Status<>(err(std::string("SYNC_TRANSFER_CANCELLED"))); },
       false, "SYNC_TRANSFER_CANCELLED"},
      {"cancelled before publishing",
       good,
       [&calls]() -> Status<> {
         if (++calls == 3) return err(std::string("SYNC_TRANSFER_CANCELLED"));
         return ok_status();
       },
       false, "SYNC_TRANSFER_CANCELLED"},
      {"session stopped", good, {}, true, "SYNC_STOPPED"},
  };
  for (const auto& c : cases) {
    registry_.files.stopped = c.stop;
    auto stored = store(path_change("dev:path-1", c.file), c.cancel);
    ASSERT_FALSE(stored) << c.what;
    EXPECT_EQ(stored.error(), c.code) << c.what;
    EXPECT_TRUE(received().empty()) << c.what << ": " << ::testing::PrintToString(received());
    EXPECT_TRUE(ledgers().empty()) << c.what;
  }
  registry_.files.stopped = false;
  ASSERT_TRUE(store(path_change("dev:path-1", good)));
}

TEST_F(StoreReceivedFile, AStoreReplacesTheSameKeysEarlierRecordInTheRegistry) {
  const SyncFile first = prepare_file(registry_, "a.txt", "one");
  const SyncFile second = prepare_file(registry_, "b.txt", "two");
  ASSERT_TRUE(store(path_change("dev:path-1", first)));
  ASSERT_TRUE(store(path_change("dev:path-1", second)));
  // The first record was abandoned: its unreferenced file and ledger are gone.
  EXPECT_FALSE(exists_no_follow(target_of("dev:path-1", "a.txt")));
  EXPECT_EQ(read_text(target_of("dev:path-1", "b.txt")), "two");
  EXPECT_EQ(ledgers().size(), 1u);
}

std::string png_bytes() {
  image::Image pixels{2, 2, image::ColorType::Rgba8, std::vector<std::uint8_t>(16, 200)};
  auto png = image::encode_png(pixels);
  EXPECT_TRUE(png);
  return std::string(png->begin(), png->end());
}

// A device transfer without a group is probed as an image on its way in; a synced file or a
// grouped transfer is not.
TEST_F(StoreReceivedFile, ProbesSingleDeviceTransfersAsImages) {
  const SyncFile image = prepare_file(registry_, "shot.png", png_bytes());
  ASSERT_TRUE(store(path_change("dev:transfer-1", image)));
  auto taken = take_received_file_entry(registry_, "dev:transfer-1");
  ASSERT_TRUE(taken && taken->has_value());
  EXPECT_EQ((*taken)->image_format, image::Format::Png);
  EXPECT_EQ((*taken)->target_path.parent_path().parent_path().filename(), "lan-transfer");

  const SyncFile text = prepare_file(registry_, "notes.txt", "plain text");
  ASSERT_TRUE(store(path_change("dev:transfer-2", text)));
  taken = take_received_file_entry(registry_, "dev:transfer-2");
  ASSERT_TRUE(taken && taken->has_value());
  EXPECT_FALSE((*taken)->image_format);

  const SyncFile fake = prepare_file(registry_, "fake.png", "not an image");
  EXPECT_EQ(store(path_change("dev:transfer-3", fake)).error(), "SYNC_TRANSFER_IMAGE_INVALID");
  EXPECT_FALSE(exists_no_follow(target_of("dev:transfer-3", "fake.png")));
  const SyncFile heic = prepare_file(registry_, "photo.HEIC", "not decodable");
  EXPECT_EQ(store(path_change("dev:transfer-4", heic)).error(), "SYNC_TRANSFER_IMAGE_UNSUPPORTED");

  SyncChange grouped = path_change("dev:transfer-5", fake);
  grouped.group = TransferGroup{"g", "s", "n", 0, 2, std::nullopt};
  EXPECT_TRUE(store(grouped));
  EXPECT_TRUE(store(path_change("dev:path-6", fake)));
}

TEST(TakeReceivedFileEntry, APoisonedRegistryIsUnavailable) {
  ReceiveRegistry registry;
  registry.incoming_mutex.mark_poisoned();
  auto taken = take_received_file_entry(registry, "dev:path-1");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "SYNC_STATE_UNAVAILABLE");
}

TEST(OcrRecordExists, CountsDeletedRowsAndPassesSqlErrorsOn) {
  auto conn = db::Connection::open_in_memory();
  ASSERT_TRUE(conn);
  EXPECT_FALSE(ocr_record_exists(*conn, "lan-x"));
  ASSERT_TRUE(conn->execute_batch("CREATE TABLE ocr_records (id TEXT, deleted_at_ms INTEGER);"
                                  "INSERT INTO ocr_records VALUES ('lan-x', NULL), ('lan-gone', 5);"));
  EXPECT_TRUE(*ocr_record_exists(*conn, "lan-x"));
  EXPECT_TRUE(*ocr_record_exists(*conn, "lan-gone"));
  EXPECT_FALSE(*ocr_record_exists(*conn, "lan-y"));
}

TEST(ReceivedFileErrors, CarryTheirCodesAsInvalidData) {
  EXPECT_EQ(received_file_storage_unavailable_error().kind(), StorageError::Kind::InvalidData);
  EXPECT_NE(received_file_storage_unavailable_error().display().find("SYNC_STORAGE_UNAVAILABLE"), std::string::npos);
  EXPECT_NE(received_file_not_ready_error().display().find("SYNC_FILE_NOT_READY"), std::string::npos);
}

}  // namespace
}  // namespace tova::lan_sync
