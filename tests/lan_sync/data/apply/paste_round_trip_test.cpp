// A paste item travelling between two stores as the session moves it: read and built into a change
// on the sender, written to and read from the wire form, checked, and applied on the receiver;
// later changes carry only what differs, and a note edited on the receiver survives the next one.
#include <gtest/gtest.h>

#include <string>

#include "lan_sync/local/local_ids.h"
#include "lan_sync/data/apply/paste.h"
#include "lan_sync/data/apply/received_store.h"
#include "lan_sync/local/builders.h"
#include "lan_sync/local/change_validation.h"
#include "lan_sync/local/loaders.h"
#include "lan_sync/local/record_state.h"
#include "lan_sync/model/change.h"
#include "lan_sync/model/scope.h"
#include "lan_sync/session/storage_session.h"

namespace tova::lan_sync {
namespace {

using received_store::no_retention;
using received_store::ReceivedStore;

constexpr const char* kSenderKey = "devA:paste-item-1";

SyncScope paste_scope() {
  SyncScope scope;
  scope.paste = scope.paste_text = scope.paste_favorites = true;
  scope.paste_groups = scope.paste_tags = scope.paste_notes = scope.paste_pins = true;
  return scope;
}

class PasteRoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sender_.execute("INSERT INTO assets (asset_pk, kind, created_at_ms) VALUES (1, 'text', 1)");
    sender_.execute("INSERT INTO asset_files (asset_file_pk, asset_pk, managed_path) VALUES (1, 1, 'assets/p/1.txt')");
    sender_.execute(
        "INSERT INTO paste_items (id, kind, text_content, asset_file_pk, filename, byte_size, line_count, "
        "modified_at_ms, unknown_json) VALUES ('item-1', 'text', 'shopping list', 1, 'item-1.txt', 13, 1, 1000, "
        "'{\"favoriteAtMs\":5,\"recordGroup\":{\"id\":\"g-local\",\"name\":\"Lists\",\"position\":0}}')");
    sender_.execute("INSERT INTO tags (id, name, name_key) VALUES ('tag-1', 'Home', 'home')");
    sender_.execute("INSERT INTO paste_item_tags (item_pk, tag_pk) SELECT item_pk, tag_pk FROM paste_items, tags");
    set_sender_note("milk first", 1);
  }

  void set_sender_note(const std::string& note, int version) {
    sender_.execute(
        "INSERT INTO record_notes (kind, record_id, content, row_version, updated_at_ms) VALUES "
        "('paste', 'item-1', ?1, ?2, 1) ON CONFLICT(kind, record_id) DO UPDATE SET content = excluded.content, "
        "row_version = excluded.row_version",
        {note, static_cast<std::int64_t>(version)});
  }

  // The sender's snapshot and change against `previous`, through the wire form and its check.
  std::optional<SyncChange> send(const SyncPasteItem* previous, SyncPasteItem& snapshot_out) {
    auto built = sender_.in_transaction([&](db::Connection& conn) -> Result<std::optional<SyncChange>, StorageError> {
      TOVA_TRY(std::optional<SyncPasteItem> snapshot, load_sync_paste_item(conn, sender_.storage(), "item-1"));
      if (!snapshot) return err(StorageError::invalid_data("no item"));
      snapshot_out = *snapshot;
      return build_paste_sync_change(conn, "devA", sender_.storage(), kSenderKey, *snapshot, previous, paste_scope());
    });
    EXPECT_TRUE(built) << (built ? "" : built.error().display());
    if (!built || !*built) return std::nullopt;
    std::string wire;
    write_sync_change(wire, **built);
    auto received = read_sync_change_text(wire);
    EXPECT_TRUE(received) << (received ? "" : received.error()) << wire;
    if (!received) return std::nullopt;
    auto checked = validate_sync_change(*received);
    EXPECT_TRUE(checked) << (checked ? "" : checked.error().display()) << wire;
    return *received;
  }
  void receive(const SyncChange& change) {
    auto applied = apply_received_paste_item(pastes_, receiver_.storage(), change, no_retention(), false);
    ASSERT_TRUE(applied) << applied.error();
  }
  std::optional<std::string> received(const std::string& expression) {
    return receiver_.text("SELECT " + expression + " FROM paste_items WHERE id = ?1", {lan_paste_item_id(kSenderKey)});
  }
  std::optional<std::string> received_note() {
    return receiver_.text("SELECT content FROM record_notes WHERE kind = 'paste' AND record_id = ?1",
                          {lan_paste_item_id(kSenderKey)});
  }

  ReceivedStore sender_;
  ReceivedStore receiver_;
  SessionKindTables pastes_;
};

TEST_F(PasteRoundTripTest, AnItemArrivesWithItsOrganisationAndLaterOnlyWhatChanged) {
  SyncPasteItem first;
  const auto created = send(nullptr, first);
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->created);
  receive(*created);

  EXPECT_EQ(received("text_content"), "shopping list");
  EXPECT_EQ(received("json_extract(unknown_json, '$.favoriteAtMs') > 0"), "1");
  EXPECT_EQ(received("json_extract(unknown_json, '$.recordGroup.name')"), "Lists");
  EXPECT_EQ(received("json_extract(unknown_json, '$.lanSyncReceived')"), "1");
  EXPECT_EQ(receiver_.text("SELECT t.name FROM paste_item_tags l JOIN tags t USING(tag_pk) JOIN paste_items p "
                           "USING(item_pk) WHERE p.id = ?1",
                           {lan_paste_item_id(kSenderKey)}),
            "Home");
  EXPECT_EQ(received_note(), "milk first");

  // The sender edits its text and note: the next change carries them, and the receiver follows.
  sender_.execute("UPDATE paste_items SET text_content = 'shopping list v2', modified_at_ms = 2000");
  set_sender_note("bread too", 2);
  SyncPasteItem second;
  const auto update = send(&first, second);
  ASSERT_TRUE(update);
  EXPECT_FALSE(update->created);
  EXPECT_FALSE(update->organization && update->organization->tags) << "unchanged tags are not sent again";
  receive(*update);
  EXPECT_EQ(received("text_content || '/' || modified_at_ms"), "shopping list v2/2000");
  EXPECT_EQ(received_note(), "bread too");

  // A note edited on the receiver since then is kept when the sender's note changes again.
  receiver_.execute(
      "UPDATE record_notes SET content = 'my own note', row_version = row_version + 1 WHERE kind = 'paste'");
  set_sender_note("eggs", 3);
  SyncPasteItem third;
  const auto again = send(&second, third);
  ASSERT_TRUE(again);
  receive(*again);
  EXPECT_EQ(received_note(), "my own note");
}

}  // namespace
}  // namespace tova::lan_sync
