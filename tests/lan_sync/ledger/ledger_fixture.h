// A scratch store that syncs over the LAN: its ledger made and this device named in it, text
// snippets written the way the savers write them, the ledger's rows and noted writes read back,
// and text changes stamped by hand.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/crypto.h"
#include "lan_sync/data/apply/received_store.h"
#include "lan_sync/local/record_organization.h"
#include "lan_sync/ledger/ledger.h"
#include "lan_sync/ledger/upkeep.h"
#include "lan_sync/model/change.h"
#include "records/history/notes.h"
#include "storage/record_rows.h"

namespace tova::lan_sync::ledger_fixture {

// Device ids as stamps carry them; A's sorts before B's, B's before C's.
inline const std::string kDeviceA(32, 'a');
inline const std::string kDeviceB(32, 'b');
inline const std::string kDeviceC(32, 'c');
// Later than any clock a test run reads (2100-01-01).
inline constexpr std::int64_t kFarFuture = 4'102'444'800'000;

inline LedgerIdentity ledger_identity_of(std::string device, std::string peer, bool new_records = true) {
  LedgerIdentity identity;
  identity.device_id = std::move(device);
  identity.peer_id = std::move(peer);
  identity.new_records = new_records;
  return identity;
}

// One noted write as the triggers leave it.
struct LedgerNoteRow {
  std::int64_t table = -1;
  std::string local_id;
  bool created = false;
  bool operator==(const LedgerNoteRow&) const = default;
};

inline void PrintTo(const LedgerNoteRow& note, std::ostream* os) {
  *os << "{" << note.table << ", " << note.local_id << ", " << (note.created ? "created" : "written") << "}";
}

class LedgerStore : public received_store::ReceivedStore {
 public:
  // Without an identity the ledger is made but names no device.
  explicit LedgerStore(std::optional<LedgerIdentity> identity = ledger_identity_of(kDeviceA, "peer-a")) {
    auto made = in_transaction([&](db::Connection& conn) -> Result<Unit, StorageError> {
      TOVA_CHECK(ensure_sync_ledger(conn));
      if (identity) TOVA_CHECK(set_ledger_identity(conn, *identity));
      return Unit{};
    });
    EXPECT_TRUE(made) << (made ? "" : made.error().display());
  }

  // `work` in a write transaction; its result, a failure recorded.
  template <typename F>
  auto write(F&& work) {
    auto done = in_transaction(std::forward<F>(work));
    EXPECT_TRUE(done) << (done ? "" : done.error().display());
    return done;
  }
  // The same for work whose value is not needed: whether it succeeded.
  template <typename F>
  bool run(F&& work) {
    return write(std::forward<F>(work)).ok();
  }

  // A text snippet as every text saver writes it (upsert_paste_item), with a managed file row.
  void add_text_item(const std::string& id, const std::string& text, std::int64_t modified_at_ms = 1000) {
    const std::int64_t asset = ++next_asset_;
    const std::string managed = "assets/paste/" + id + ".txt";
    std::filesystem::create_directories(data_dir() / "assets/paste");
    std::ofstream(data_dir() / managed, std::ios::binary) << text;
    execute("INSERT INTO assets (asset_pk, kind, created_at_ms) VALUES (?1, 'text', 1)", {asset});
    execute("INSERT INTO asset_files (asset_file_pk, asset_pk, managed_path, sha256, byte_size) "
            "VALUES (?1, ?1, ?2, ?3, ?4)",
            {asset, managed, sha256_hex_of(text), static_cast<std::int64_t>(text.size())});
    PasteItemWrite item;
    item.id = id;
    item.filename = id + ".txt";
    item.text_content = text;
    item.asset_file_pk = asset;
    item.byte_size = text.size();
    item.line_count = 1;
    item.modified_at_ms = modified_at_ms;
    item.kind = PasteKind::Text;
    run([&](db::Connection& conn) { return upsert_paste_item(conn, item, json::Value(json::Object{})); });
  }

  // A text edit as the appliers write one: plain SQL on the row.
  void edit_text(const std::string& id, const std::string& text, std::int64_t modified_at_ms) {
    execute("UPDATE paste_items SET text_content = ?2, modified_at_ms = ?3 WHERE id = ?1", {id, text, modified_at_ms});
  }

  // The record's note saved through the notes service, under its current row version.
  void save_note(RecordKind kind, const std::string& id, const std::string& content) {
    run([&](db::Connection& conn) -> Result<RecordNote, StorageError> {
      TOVA_TRY(const RecordNote current, read_record_note(conn, kind, id));
      return upsert_record_note(conn, kind, id, current.row_version, content);
    });
  }
  std::optional<std::string> note_of(const std::string& id) {
    return text("SELECT content FROM record_notes WHERE kind = 'paste' AND record_id = ?1", {id});
  }
  std::optional<std::string> text_of(const std::string& id) {
    return text("SELECT text_content FROM paste_items WHERE id = ?1", {id});
  }
  bool favorite_of(const std::string& id) {
    return integer("SELECT json_type(unknown_json, '$.favoriteAtMs') IS NOT NULL FROM paste_items WHERE id = ?1",
                   {id}) == 1;
  }
  std::int64_t paste_count() { return integer("SELECT count(*) FROM paste_items"); }

  LedgerUpkeep take_notes(std::size_t limit = 1000) {
    auto upkeep = write([&](db::Connection& conn) { return take_ledger_notes(conn, storage(), limit); });
    return upkeep ? *upkeep : LedgerUpkeep{};
  }

  std::optional<LedgerRow> row(const std::string& key) {
    auto found = write([&](db::Connection& conn) { return read_ledger_row(conn, key); });
    return found ? *found : std::nullopt;
  }
  std::optional<LedgerRow> row_of(LedgerTable table, const std::string& local_id) {
    auto found = write([&](db::Connection& conn) { return read_ledger_row_of(conn, table, local_id); });
    return found ? *found : std::nullopt;
  }
  std::int64_t sequence() {
    auto seq = write([&](db::Connection& conn) { return ledger_sequence(conn); });
    return seq ? *seq : -1;
  }

  // Every noted write, in key order.
  std::vector<LedgerNoteRow> notes() {
    auto conn = lock_writer_connection(storage());
    EXPECT_TRUE(conn);
    std::vector<LedgerNoteRow> out;
    if (!conn) return out;
    auto stmt = (*conn)->prepare("SELECT record_table, local_id, created FROM lan_sync_dirty ORDER BY 1, 2");
    EXPECT_TRUE(stmt);
    if (!stmt) return out;
    for (;;) {
      auto more = stmt->step();
      EXPECT_TRUE(more);
      if (!more || !*more) break;
      LedgerNoteRow note;
      note.table = stmt->get_i64(0).value_or(-1);
      note.local_id = stmt->get_text(1).value_or("");
      note.created = stmt->get_i64(2).value_or(0) != 0;
      out.push_back(std::move(note));
    }
    return out;
  }
  void clear_notes() { execute("DELETE FROM lan_sync_dirty"); }

 private:
  std::int64_t next_asset_ = 0;
};

inline PartStamp stamp_of(std::int64_t at_ms, const std::string& device) { return PartStamp{at_ms, device}; }

// The stamp a row holds for `part`; none when it lacks it.
inline std::optional<PartStamp> part_stamp(const std::optional<LedgerRow>& row, SyncPart part) {
  if (!row || !(*row)[part]) return std::nullopt;
  return (*row)[part]->stamp;
}

// A text change for `key` whose text (and time) carry `content` as their stamp.
inline SyncChange stamped_text_change(const std::string& key, std::string text, bool created,
                                      std::optional<PartStamp> content, std::int64_t timestamp = 1000) {
  SyncChange c;
  c.key = key;
  c.record_kind = SyncRecordKind::PasteText;
  c.created = created;
  c.timestamp = timestamp;
  c.text = std::move(text);
  c.stamps = SyncStamps{};
  c.stamps->content = std::move(content);
  return c;
}

}  // namespace tova::lan_sync::ledger_fixture
