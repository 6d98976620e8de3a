// Records collected for sending on one scratch store, through the tracking triggers and the
// outgoing selection, then delivered to another store through the real appliers: what arrives is
// what was sent, a refused change in the same batch is skipped alone, and nothing received is
// offered back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto.h"
#include "lan_sync/data/apply/local_ids.h"
#include "lan_sync/data/organization.h"
#include "lan_sync/data/receive/applier_binding.h"
#include "lan_sync/data/receive/apply.h"
#include "lan_sync/data/receive/delivery.h"
#include "lan_sync/data/record_organization.h"
#include "lan_sync/data/selection/outgoing_changes.h"
#include "lan_sync/data/selection/selection_store.h"
#include "lan_sync/data/tracking/tracking.h"
#include "lan_sync/hub/exchange_transaction.h"
#include "lan_sync/session/storage_session.h"
#include "storage/retention.h"
#include "support/image_fixtures.h"

namespace tova::lan_sync {
namespace {

// A store with the real change tracking of device `peer` installed on its writer connection.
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
  }
  std::vector<SyncChange> exchange(const SyncScope& scope) {
    auto guard = write_storage_state(*store.state());
    auto out = prepare_outgoing_exchange(*session, **guard, scope);
    EXPECT_TRUE(out) << (out ? "" : out.error());
    return out ? std::move(out->changes) : std::vector<SyncChange>{};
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
    set_load_record_organization_hook(
        [](const db::Connection& conn, OrganizedRecordKind kind,
           std::string_view id) -> Result<std::optional<RecordOrganizationPart>, StorageError> {
          TOVA_TRY(OrganizationState state, read_record_organization(conn, kind, id));
          return std::optional<RecordOrganizationPart>{std::move(state)};
        });
    install_lan_outgoing_selection();
    install_received_change_appliers();
  }
  void TearDown() override {
    set_collect_outgoing_changes_hook(nullptr);
    set_load_record_organization_hook(nullptr);
    set_received_change_appliers({});
  }

  static SyncScope scope() {
    SyncScope scope;
    scope.images = scope.ocr = scope.favorites = true;
    scope.paste = scope.paste_text = scope.paste_images = scope.paste_favorites = true;
    scope.tags = scope.paste_tags = true;
    return scope;
  }
  Result<std::uint64_t> deliver(TrackedStore& to, std::vector<SyncChange> changes) {
    ReceivedDeliveryEnvironment environment;
    environment.settings = [] { return Result<ReceivedCopySettings>(ReceivedCopySettings{}); };
    environment.status = [] { return ReceivedStatusView{"connected", scope()}; };
    environment.write_clipboard = [](const std::string&) { return Result<bool>(false); };
    environment.retention = [] { return Result<RetentionSettings, std::string>(RetentionSettings{}); };
    std::vector<SyncEvent> events;
    for (SyncChange& change : changes) events.push_back(SyncEvent{0, std::move(change), false});
    return deliver_received_events(environment, *to.session, *to.store.state(), to.session->database_path,
                                   std::move(events), scope());
  }

  TrackedStore a_{"deva"};
  TrackedStore b_{"devb"};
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

}  // namespace
}  // namespace tova::lan_sync
