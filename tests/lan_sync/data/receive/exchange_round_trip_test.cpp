// Records collected for sending on one scratch store, through the tracking triggers and the
// outgoing selection, then delivered to another store through the application's follow-up steps
// and so its appliers: what arrives is what was sent, a refused change in the same batch is
// skipped alone, and nothing received is offered back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "lan_sync/commands.h"
#include "lan_sync/local/local_ids.h"
#include "lan_sync/data/receive/apply.h"
#include "lan_sync/data/receive/delivery.h"
#include "lan_sync/local/record_organization.h"
#include "lan_sync/data/selection/outgoing_changes.h"
#include "lan_sync/data/selection/selection_store.h"
#include "lan_sync/data/tracking/tracking.h"
#include "lan_sync/files/file_table.h"
#include "lan_sync/files/receive_registry.h"
#include "lan_sync/files/session_tables.h"
#include "lan_sync/hub/exchange_transaction.h"
#include "lan_sync/session/storage_session.h"
#include "lan_sync/data/receive/quiet_delivery.h"
#include "lan_sync/session/collecting_parts.h"
#include "storage/assets.h"
#include "storage/retention.h"
#include "support/image_fixtures.h"

namespace tova::lan_sync {
namespace {

// A store with the real change tracking of device `peer` installed on its writer connection, whose
// exchanges collect with the real selection.
struct TrackedStore {
  explicit TrackedStore(const std::string& peer) {
    // The selection tests' store makes stand-in tables; the real tracking replaces them.
    store.batch(
        "DROP TABLE temp.tovaline_lan_session_records; DROP TABLE temp.tovaline_lan_mark_intents;"
        "DROP TABLE temp.tovaline_lan_paths; DROP TABLE temp.tovaline_lan_pastes;"
        "DROP TABLE temp.tovaline_lan_records; DROP TABLE temp.tovaline_lan_annotations;"
        "DROP TABLE temp.tovaline_lan_group_keys;");
    auto installed = install_session_change_tracking(*store.state(), peer);
    EXPECT_TRUE(installed) << (installed ? "" : installed.error());
    if (installed) session = std::move(installed).value();
    if (session) session->parts = collecting_parts(collect_selected_outgoing_changes);
  }
  // The changes of one exchange, those whose file goes separately last, with its description.
  std::vector<SyncChange> exchange(const SyncScope& scope) {
    auto guard = write_storage_state(*store.state());
    auto out = prepare_outgoing_exchange(*session, **guard, scope);
    EXPECT_TRUE(out) << (out ? "" : out.error());
    if (!out) return {};
    std::vector<SyncChange> changes = std::move(out->changes);
    for (FileChange& file : out->file_changes) {
      // The description the upload would give it (its staging is the file transfer's).
      const std::string bytes = tova::testing::read_file(file.path);
      file.change.file = SyncFile{file.file_name, bytes.size(), sha256_hex_of(bytes)};
      changes.push_back(std::move(file.change));
    }
    return changes;
  }
  std::string text(const std::string& sql, const std::vector<db::SqlValue>& params = {}) {
    auto guard = read_storage_state(*store.state());
    auto conn = lock_writer_connection(**guard);
    // No row reads as "<none>".
    auto value = (*conn)->query_text(sql, params);
    return value ? *value : "<none>";
  }

  selection_store::SelectionStore store;
  std::shared_ptr<SyncStorageSession> session;
};

class ExchangeRoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The session's LAN temporary folder lies in the scratch store, not the user's cache.
    if (const char* cache = std::getenv("XDG_CACHE_HOME")) saved_cache_ = cache;
    ::setenv("XDG_CACHE_HOME", (b_.store.scratch() / "cache").c_str(), 1);
  }
  void TearDown() override {
    b_.session->tables.reset();
    if (saved_cache_)
      ::setenv("XDG_CACHE_HOME", saved_cache_->c_str(), 1);
    else
      ::unsetenv("XDG_CACHE_HOME");
  }

  static SyncScope scope() {
    SyncScope scope;
    scope.images = scope.ocr = scope.favorites = true;
    scope.paste = scope.paste_text = scope.paste_images = scope.paste_favorites = true;
    scope.tags = scope.paste_tags = true;
    scope.files = true;
    return scope;
  }
  Result<std::uint64_t> deliver(TrackedStore& to, std::vector<SyncChange> changes) {
    ReceivedDeliveryEnvironment environment = quiet_delivery::environment(scope());
    environment.settings = [] {
      ReceivedCopySettings settings;
      settings.copy_file_paths = true;
      return Result<ReceivedCopySettings>(settings);
    };
    environment.write_clipboard = [this](const std::string& text) {
      clipboard_.push_back(text);
      return Result<bool>(false);
    };
    std::vector<SyncEvent> events;
    for (SyncChange& change : changes) events.push_back(SyncEvent{0, std::move(change), false});
    return lan_follow_up_steps(std::move(environment))
        ->deliver(*to.session, *to.store.state(), to.session->database_path, std::move(events), scope());
  }

  TrackedStore a_{"deva"};
  TrackedStore b_{"devb"};
  std::vector<std::string> clipboard_;
  std::optional<std::string> saved_cache_;
};

TEST_F(ExchangeRoundTripTest, CollectedRecordsArriveWholeAndAreNotOfferedBack) {
  image::fixtures::PngSpec spec;
  spec.width = spec.height = 2;
  spec.rows = {9, 9, 9, 9};
  const auto png = image::fixtures::make_png(spec);
  const std::string png_text(png.begin(), png.end());
  const std::string sha = sha256_hex_of(png_text);
  a_.store.insert_image_record("shot-1", a_.store.insert_file_asset("assets/shot-1.png", png_text, sha));
  a_.store.insert_paste_text("clip-1", "hello from A");

  std::vector<SyncChange> sent = a_.exchange(scope());
  ASSERT_EQ(sent.size(), 2u);
  // A change B's check refuses, between the two: skipped alone.
  SyncChange broken = sent[0];
  broken.key = "deva:9";
  broken.image->sha256 = std::string(64, '0');
  sent.insert(sent.begin() + 1, broken);

  auto delivered = deliver(b_, sent);
  ASSERT_TRUE(delivered) << delivered.error();
  EXPECT_EQ(*delivered, 2u);
  ASSERT_EQ(b_.session->file_warnings.size(), 1u);
  EXPECT_EQ(b_.session->file_warnings[0].rfind("deva:9: 数据格式错误：", 0), 0u) << b_.session->file_warnings[0];

  EXPECT_EQ(b_.text("SELECT text_content FROM paste_items WHERE id = ?1", {lan_paste_item_id("deva:paste-clip-1")}),
            "hello from A");
  EXPECT_EQ(b_.text("SELECT r.result || '|' || f.sha256 FROM ocr_records r JOIN asset_files f "
                    "ON f.asset_file_pk = r.image_asset_file_pk WHERE r.id = ?1",
                    {lan_image_record_id("deva:shot-1")}),
            "text of shot-1|" + sha);
  EXPECT_EQ(b_.text("SELECT id FROM ocr_records WHERE id = ?1", {lan_image_record_id("deva:9")}), "<none>");

  // B's next exchange has nothing of A's to send back.
  EXPECT_TRUE(b_.exchange(scope()).empty());
}

TEST_F(ExchangeRoundTripTest, APathReferenceIsStoredFromTheFileInTheFileTable) {
  a_.store.insert_path_reference("ref-1");
  std::vector<SyncChange> sent = a_.exchange(scope());
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].file);
  const SyncFile file = *sent[0].file;
  EXPECT_EQ(file.sha256, sha256_hex_of("xxxx"));

  // The receive worker leaves the downloaded file in B's file table under the change's key.
  b_.session->tables = make_session_tables();
  SessionTables& tables = *b_.session->tables;
  auto dir = lan_temp_dir(tables);
  ASSERT_TRUE(dir) << dir.error();
  const auto downloaded = std::filesystem::path(*dir) / "download";
  tova::testing::write_file(downloaded, "xxxx");
  ASSERT_TRUE(reserve_file_bytes(tables, file.size));
  auto published = publish_prepared_file(tables, "receive:" + sent[0].key, file, downloaded);
  ASSERT_TRUE(published) << published.error();

  auto delivered = deliver(b_, sent);
  ASSERT_TRUE(delivered) << delivered.error();
  EXPECT_EQ(*delivered, 1u);
  EXPECT_TRUE(b_.session->file_warnings.empty());
  const std::string id = lan_file_record_id(sent[0].key);
  const std::string stored = b_.text("SELECT original_path FROM path_references WHERE id = ?1", {id});
  EXPECT_EQ(tova::testing::read_file(stored), "xxxx");
  EXPECT_TRUE(relative_path_within(b_.store.data_dir(), stored)) << stored;
  // Its stored file is what the clipboard copy names.
  EXPECT_EQ(clipboard_, std::vector<std::string>{stored});
}

}  // namespace
}  // namespace tova::lan_sync
