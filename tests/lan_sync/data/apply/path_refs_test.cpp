// Applying received path references from a file in the session's file table, as the transfer
// worker leaves it: the first change stores the file among the managed assets and creates the
// reference (or an image record for a transferred image without a group), later changes touch only
// favourite, clipboard mark and organisation, and the file is settled after the commit.
#include "lan_sync/data/apply/path_refs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "core/crypto.h"
#include "lan_sync/local/local_ids.h"
#include "lan_sync/data/apply/organization.h"
#include "lan_sync/data/apply/received_store.h"
#include "lan_sync/local/record_state.h"
#include "lan_sync/files/file_table.h"
#include "lan_sync/files/receive_registry.h"
#include "lan_sync/files/receive_spool.h"
#include "lan_sync/files/received_files.h"
#include "lan_sync/files/session_tables.h"
#include "lan_sync/model/change.h"
#include "lan_sync/session/storage_session.h"
#include "support/image_fixtures.h"

namespace tova::lan_sync {
namespace {

namespace fs = std::filesystem;
using received_store::no_retention;
using received_store::ReceivedStore;

// The key is the root of what gets stored: the record id and the managed folder name are both
// derived from its SHA-256, so cases sharing it aim at the same row and folder.
constexpr const char* kPathKey = "peer-a:path-1";

// Every case starts with an empty store, file table and session state. Successive `apply` calls
// inside one case share all three, which is how a later change meets what an earlier one left.
class ReceivedPathReferenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable belongs to the whole process, so its old value is remembered; an empty optional
    // records that it was not set at all, which TearDown must tell apart from set but empty.
    if (const char* cache = std::getenv("XDG_CACHE_HOME")) saved_cache_ = cache;
    ::setenv("XDG_CACHE_HOME", (store_.scratch() / "cache").c_str(), 1);
    // Made only after the redirect, so a cache location taken from the environment lies in the
    // scratch folder and not in the user's own cache.
    tables_ = make_session_tables();
  }
  void TearDown() override {
    // The fixture's hold on the tables goes first, while the variable still points into the
    // scratch folder; only then is the old environment put back.
    tables_.reset();
    if (saved_cache_)
      ::setenv("XDG_CACHE_HOME", saved_cache_->c_str(), 1);
    else
      ::unsetenv("XDG_CACHE_HOME");
  }

  // A file complete in the file table, as the worker leaves it after downloading it for `key`.
  SyncFile prepared(const std::string& key, const std::string& name, const std::string& bytes) {
    // Size and hash come from the bytes themselves, so the description fits the file: "file body"
    // gives 9 bytes. A case that wants a mismatch or an absent file builds its SyncFile by hand.
    SyncFile file{name, bytes.size(), sha256_hex_of(bytes)};
    auto dir = lan_temp_dir(*tables_);
    EXPECT_TRUE(dir) << (dir ? "" : dir.error());
    const fs::path written = fs::path(*dir) / ("download-" + file.sha256);
    tova::testing::write_file(written, bytes);
    // The steps follow the worker's order: the bytes are written to the session's temporary
    // folder, their size is reserved, and only then is the file published under "receive:" plus
    // the change's key.
    auto reserved = reserve_file_bytes(*tables_, file.size);
    EXPECT_TRUE(reserved) << (reserved ? "" : reserved.error());
    auto published = publish_prepared_file(*tables_, "receive:" + key, file, written);
    EXPECT_TRUE(published) << (published ? "" : published.error());
    return file;
  }
  // By default a creation at time 4000, the number that later turns up in the created and
  // timestamp columns. An empty `file` makes a change that carries no file.
  SyncChange change_with(const std::string& key, std::optional<SyncFile> file, bool created = true) {
    SyncChange c;
    c.key = key;
    c.record_kind = SyncRecordKind::PathFile;
    c.created = created;
    c.timestamp = 4000;
    c.file = std::move(file);
    return c;
  }
  // Three answers are possible: an error, success with an outcome, and success with nothing to
  // report. Cases that expect an error call this directly; the others use `applied` or `nothing`.
  Result<std::optional<ApplyOutcome>> apply(const SyncChange& change) {
    return apply_received_path_reference(paths_, store_.storage(), *tables_, change, no_retention());
  }
  ApplyOutcome applied(const SyncChange& change) { return received_store::expect_outcome(apply(change)); }
  void nothing(const SyncChange& change) { received_store::expect_nothing(apply(change)); }
  // Null stands for an unknown key as well as an ignored one; use `ignored` to tell them apart.
  const SyncPathReference* entry(const std::string& key = kPathKey) {
    return received_store::session_entry<SyncPathReference>(paths_, key);
  }
  bool ignored(const std::string& key = kPathKey) { return received_store::session_ignored(paths_, key); }
  // `expression` is pasted into the SQL so that concatenations and json_extract work; only the id
  // is bound. Results are text, so a true comparison reads "1", and a missing row or NULL gives
  // nullopt.
  std::optional<std::string> column(const std::string& id, const std::string& expression) {
    return store_.text("SELECT " + expression + " FROM path_references WHERE id = ?1", {id});
  }

  // Ledger files left in the receive spool.
  std::size_t ledgers() {
    std::size_t n = 0;
    // Only .json files count, so file contents waiting in the spool do not raise the number, and a
    // spool folder that does not exist counts as zero.
    for (const fs::path& f : store_.files_under("assets/files/lan-sync/.pending-v1"))
      if (f.extension() == ".json") ++n;
    return n;
  }

  // Declared first and so destroyed last: the scratch folder outlives the tables whose temporary
  // files lie in it.
  ReceivedStore store_;
  std::shared_ptr<SessionTables> tables_;
  // `record_map` leads from a wire key to its session state, with a null state for an ignored key;
  // `key_map` leads back from the local id to the wire key.
  SessionKindTables paths_;
  std::optional<std::string> saved_cache_;
};

TEST_F(ReceivedPathReferenceTest, AFirstChangeStoresTheFileAndPointsTheReferenceAtIt) {
  SyncChange change = change_with(kPathKey, prepared(kPathKey, "notes.txt", "file body"));
  change.favorite = true;
  const ApplyOutcome outcome = applied(change);
  const std::string id = lan_file_record_id(kPathKey);
  EXPECT_EQ(id, "lan-file-" + sha256_hex_of(kPathKey));
  EXPECT_EQ(outcome.local_id, id);
  EXPECT_TRUE(outcome.created);
  EXPECT_TRUE(outcome.content_received);
  EXPECT_EQ(outcome.record_kind, SyncRecordKind::PathFile);

  // The folder is named after the key's hash, not the content's, and the file keeps the name it
  // was sent with. The row holds this path twice: absolute as `original_path`, relative to the
  // data folder as `backup_path`.
  const std::string managed = "assets/files/lan-sync/" + sha256_hex_of(kPathKey) + "/notes.txt";
  EXPECT_EQ(column(id, "original_path"), (store_.data_dir() / managed).string());
  EXPECT_EQ(column(id, "backup_path"), managed);
  EXPECT_EQ(column(id, "filename || '/' || byte_size || '/' || created_at_ms"), "notes.txt/9/4000");
  EXPECT_EQ(column(id, "json_extract(unknown_json, '$.lanSyncReceived')"), "1");
  // The change carries the favourite as a mere flag, so no exact time can be expected, only that
  // one was stored.
  EXPECT_EQ(column(id, "json_extract(unknown_json, '$.favoriteAtMs') > 0"), "1");
  EXPECT_EQ(store_.text("SELECT f.managed_path || '/' || f.role || '/' || a.kind FROM path_references p "
                        "JOIN asset_files f ON f.asset_file_pk = p.backup_asset_file_pk JOIN assets a USING(asset_pk) "
                        "WHERE p.id = ?1",
                        {id}),
            managed + "/path_backup/file");
  EXPECT_EQ(tova::testing::read_file(store_.data_dir() / managed), "file body");

  // Settled: no ledger, no temporary copy, nothing waiting in the registry.
  EXPECT_EQ(ledgers(), 0u);
  // Exactly one file: a copy left beside the stored one would make it two.
  EXPECT_EQ(store_.files_under("assets/files/lan-sync/" + sha256_hex_of(kPathKey)).size(), 1u);
  EXPECT_TRUE(tables_->incoming.empty());
  ASSERT_NE(entry(), nullptr);
  EXPECT_EQ(entry()->id, id);
  EXPECT_EQ(paths_.key_map[id], kPathKey);
}

TEST_F(ReceivedPathReferenceTest, LaterChangesApplyFavouriteAndOrganisationButNeverTheFile) {
  applied(change_with(kPathKey, prepared(kPathKey, "a.txt", "first")));
  const std::string id = lan_file_record_id(kPathKey);

  // This file was never prepared, yet the change succeeds: for a key already stored the file is
  // not looked up, and name and content stay those of "a.txt".
  SyncChange later = change_with(kPathKey, SyncFile{"b.txt", 6, sha256_hex_of("second")}, false);
  later.favorite = true;
  later.collected = true;
  later.organization = SyncOrganization{};
  later.organization->note = "a note";
  const ApplyOutcome outcome = applied(later);
  EXPECT_FALSE(outcome.created);
  EXPECT_FALSE(outcome.content_received);
  EXPECT_EQ(column(id, "filename"), "a.txt");
  EXPECT_EQ(column(id, "json_extract(unknown_json, '$.favoriteAtMs') > 0"), "1");
  EXPECT_EQ(column(id, "json_extract(unknown_json, '$.lanSyncClipboardCollected')"), "1");
  EXPECT_EQ(store_.text("SELECT content FROM record_notes WHERE kind = 'path_ref' AND record_id = ?1", {id}), "a note");
  EXPECT_EQ(store_.files_under("assets/files/lan-sync/" + sha256_hex_of(kPathKey)).size(), 1u);
}

TEST_F(ReceivedPathReferenceTest, AFavouriteSetHereStaysWhenTheSenderClearsIt) {
  applied(change_with(kPathKey, prepared(kPathKey, "a.txt", "first")));
  const std::string id = lan_file_record_id(kPathKey);
  // Written straight into the row, past the appliers, so the session state still says the sender's
  // record is no favourite.
  store_.execute("UPDATE path_references SET unknown_json = json_set(unknown_json, '$.favoriteAtMs', 5) WHERE id = ?1",
                 {id});
  SyncChange cleared = change_with(kPathKey, std::nullopt, false);
  cleared.favorite = false;
  // The sender's false matches what the session already holds for it, so there is nothing to
  // apply, and the local time 5 survives.
  nothing(cleared);
  EXPECT_EQ(column(id, "json_extract(unknown_json, '$.favoriteAtMs')"), "5");
  ASSERT_NE(entry(), nullptr);
  EXPECT_FALSE(entry()->favorite);  // the base: the local favourite still goes out
}

TEST_F(ReceivedPathReferenceTest, KeysThatCreateNothingStoreNoFile) {
  // Not a creation, for a key never seen.
  nothing(change_with(kPathKey, prepared(kPathKey, "a.txt", "x"), false));
  // The derived id names an image record made from this key before.
  store_.execute(
      "INSERT INTO ocr_records (id, timestamp_ms, sort_key, created_at_ms, updated_at_ms) VALUES (?1, 1, 1, 1, 1)",
      {lan_file_record_id(kPathKey)});
  // The description matches the file prepared above, so the empty answer comes from the id being
  // taken in ocr_records and not from a file that is not ready.
  nothing(change_with(kPathKey, SyncFile{"a.txt", 1, sha256_hex_of("x")}));
  // The receive spool lies below this folder too, so the check also rules out a copy or ledger
  // left there.
  EXPECT_TRUE(store_.files_under("assets/files").empty());
  EXPECT_EQ(store_.integer("SELECT count(*) FROM path_references"), 0);
}

TEST_F(ReceivedPathReferenceTest, AReferenceDeletedLocallyIsNotRecreated) {
  applied(change_with(kPathKey, prepared(kPathKey, "a.txt", "x")));
  store_.execute("DELETE FROM path_references WHERE id = ?1", {lan_file_record_id(kPathKey)});
  SyncChange later = change_with(kPathKey, std::nullopt, false);
  later.favorite = true;
  // The session knows the key but its row is gone. The change is dropped without an error and the
  // key becomes ignored.
  nothing(later);
  EXPECT_TRUE(ignored());
  // Even a full creation with a file is now answered with nothing, since the key stays ignored for
  // the session.
  nothing(change_with(kPathKey, SyncFile{"a.txt", 1, sha256_hex_of("x")}));
  EXPECT_EQ(store_.integer("SELECT count(*) FROM path_references"), 0);
}

TEST_F(ReceivedPathReferenceTest, ATransferredImageBecomesAnImageRecordUnlessItHasAGroup) {
  image::fixtures::PngSpec pixels;
  pixels.rows = {0x80};
  const auto png = image::fixtures::make_png(pixels);
  const std::string bytes(png.begin(), png.end());
  // An older record with sort key 41, so that the new image must come after it with 42.
  store_.execute(
      "INSERT INTO ocr_records (id, timestamp_ms, sort_key, created_at_ms, updated_at_ms) VALUES ('older', 1, 41, 1, "
      "1)");

  // `change_with` sets no transfer mark, and the record kind stays PathFile; the key is where this
  // change says it is a transfer.
  const std::string key = "peer-a:transfer-img";
  const ApplyOutcome outcome = applied(change_with(key, prepared(key, "pic.png", bytes)));
  const std::string id = lan_file_record_id(key);
  EXPECT_EQ(outcome.record_kind, SyncRecordKind::Ocr);
  EXPECT_TRUE(outcome.created);
  EXPECT_TRUE(outcome.content_received);
  // Reads as empty result, sort key 41 + 1, the change's time 4000 and the transfer mark. In
  // SQLite a NULL part would turn the whole text NULL, so `result` has to be an empty string here.
  EXPECT_EQ(store_.text("SELECT result || '/' || sort_key || '/' || timestamp_ms || '/' || "
                        "json_extract(unknown_json, '$.lanTransferReceived') FROM ocr_records WHERE id = ?1",
                        {id}),
            "/42/4000/1");
  EXPECT_EQ(store_.text("SELECT f.role || '/' || a.media_type FROM ocr_records r JOIN asset_files f "
                        "ON f.asset_file_pk = r.image_asset_file_pk JOIN assets a USING(asset_pk) WHERE r.id = ?1",
                        {id}),
            "ocr_image/image/png");
  // The record now lives among the images, so the path table keeps no state for the key and passes
  // over later changes to it.
  EXPECT_TRUE(ignored(key));
  EXPECT_EQ(ledgers(), 0u);

  const std::string grouped_key = "peer-a:transfer-grouped";
  SyncChange grouped = change_with(grouped_key, prepared(grouped_key, "pic.png", bytes));
  // Same picture, but with a group: `column` reads path_references, so the checks below hold only
  // if it stayed a path reference.
  grouped.group = TransferGroup{"g1", "src", "Shots", 0, 1, std::nullopt};
  applied(grouped);
  const std::string grouped_id = lan_file_record_id(grouped_key);
  // The sender's "g1" is not stored as it is; the local group id is derived from the key, group,
  // source and record kind together.
  EXPECT_EQ(column(grouped_id, "json_extract(unknown_json, '$.recordGroup.id')"),
            lan_transfer_group_id(grouped_key, "g1", "src", RecordKind::PathRef));
  EXPECT_EQ(column(grouped_id, "json_extract(unknown_json, '$.lanTransferReceived')"), "1");
}

TEST_F(ReceivedPathReferenceTest, AFileThatNeverArrivedIsNotReady) {
  // No `prepared` call, so the file table holds nothing for this key.
  auto r = apply(change_with(kPathKey, SyncFile{"a.txt", 1, sha256_hex_of("x")}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "SYNC_FILE_NOT_READY");
  EXPECT_EQ(store_.integer("SELECT count(*) FROM path_references"), 0);
  // The key is neither recorded nor ignored, so the failure leaves no trace in the session.
  EXPECT_TRUE(paths_.record_map.empty());
}

TEST_F(ReceivedPathReferenceTest, ARefusedChangeAbandonsItsStoredFile) {
  SyncChange change = change_with(kPathKey, prepared(kPathKey, "a.txt", "x"));
  change.organization = SyncOrganization{};
  // The blank group name is what gets the change refused; its file is complete and ready. The
  // checks below see that row, asset entry, stored file and ledger are all gone again.
  change.organization->group = GroupChange{SyncGroup{"peer-a:g", " ", 0, 1}};
  auto r = apply(change);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "SYNC_INVALID_DATA");
  EXPECT_EQ(store_.integer("SELECT count(*) FROM path_references"), 0);
  EXPECT_EQ(store_.integer("SELECT count(*) FROM asset_files"), 0);
  EXPECT_TRUE(store_.files_under("assets/files/lan-sync/" + sha256_hex_of(kPathKey)).empty());
  EXPECT_EQ(ledgers(), 0u);
  EXPECT_TRUE(paths_.record_map.empty());
}

// The record is committed when the settle fails: the outcome is answered and the ledger stays for
// the launch recovery.
TEST_F(ReceivedPathReferenceTest, ASettleFailureAfterTheCommitKeepsTheRecordAndTheLedger) {
  const SyncChange change = change_with(kPathKey, prepared(kPathKey, "a.txt", "body"));
  // Stored ahead of the apply so that the registry entry, and with it the temporary path, can be
  // reached before the settle. The callback lets the store go on without a stop.
  auto stored = store_received_file(store_.storage().database_path()->string(), *tables_, change,
                                    []() -> Status<> { return ok_status(); });
  ASSERT_TRUE(stored) << stored.error();
  {
    const auto it = tables_->incoming.find(kPathKey);
    ASSERT_NE(it, tables_->incoming.end());
    const fs::path temporary = it->second->temporary_path;
    // The file has to go first, because a directory cannot be created under a name that is taken.
    fs::remove(temporary);
    fs::create_directory(temporary);  // not a regular file: the settle cannot remove it
  }
  const ApplyOutcome outcome = applied(change);
  EXPECT_TRUE(outcome.created);
  EXPECT_EQ(store_.integer("SELECT count(*) FROM path_references"), 1);
  EXPECT_EQ(ledgers(), 1u);
  EXPECT_NE(entry(), nullptr);
}

}  // namespace
}  // namespace tova::lan_sync
