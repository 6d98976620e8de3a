// A scratch store for the operation detail and changed-record tests: plain-SQL seeding of records,
// AI operations, their changes and heads, written outside any AI context.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ai_history/changed_record.h"
#include "privacy_management/state/state.h"
#include "storage/db.h"
#include "storage/store.h"
#include "support/scratch_record_store.h"

namespace tova::ai_history::detail_testing {

// n counts units, not bytes: repeat("é", 100) is 100 characters and 200 bytes long.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  s.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// One ai_changes row. The defaults describe a pending text edit of a paste, so a test names just
// what differs. Designated initialisers must follow the order of the fields here, so moving a
// field breaks the callers.
struct SeedChange {
  std::string id;
  std::string operation_id;
  std::string kind = "paste";
  std::string record_id;
  std::string field = "text";
  std::string field_key = "text";
  std::string bundle_id = "b1";
  std::string label = "label";
  // Left empty, the operation detail works out a record label itself; a filled one is shown as
  // stored.
  std::string record_label;
  std::optional<std::string> tag_name;
  // JSON text, not plain text: a string needs its own quotes, and "null" here marks the creation
  // of a record.
  std::string before_json = "\"old\"";
  std::string after_json = "\"new\"";
  std::string status = "pending";
  std::optional<std::string> reason;
  bool undo_retained = true;
};

class DetailStore : public tova::testing::ScratchRecordStore {
 public:
  // A text item (or an image item when `image_file` is given); its file name is id + ".txt".
  std::int64_t add_paste(const std::string& id, const std::string& text, const std::string& unknown_json = "{}",
                         std::optional<std::int64_t> image_file = std::nullopt) {
    // A text item gets a new asset file as well; the flag before it is what makes an item an
    // image.
    return add_paste_item(id, text, image_file.has_value(), image_file ? *image_file : asset_file(), unknown_json);
  }
  // Both assets must exist already. Readers of source are then given rendered; the sizes of 1 are
  // fillers.
  void annotate(std::int64_t source, std::int64_t rendered) {
    exec("INSERT INTO annotation_documents(source_asset_file_pk, rendered_asset_file_pk, document_json, source_width, "
         "source_height, output_width, output_height, updated_at_ms) VALUES (?1, ?2, '{}', 1, 1, 1, 1, 1)",
         {source, rendered});
  }
  void list_private(const std::string& kind, const std::string& id) {
    exec("INSERT OR IGNORE INTO ai_private_records(kind, record_id) VALUES (?1, ?2)", {kind, id});
  }
  // Drops whatever the seeding writes left in the history of a record.
  void forget_history(const std::string& id) {
    // Matches the id without the kind, so records of different kinds sharing an id lose their
    // history together. Call it before set_head and list_private.
    exec("DELETE FROM ai_field_heads WHERE record_id=?1", {id});
    exec("DELETE FROM ai_private_records WHERE record_id=?1", {id});
  }

  void add_operation(const std::string& id, const std::string& tool = "edit_record_text",
                     const std::string& state = "completed", const std::string& activity_json = "{}",
                     std::optional<std::int64_t> ended_at_ms = 2000) {
    // Creation time is fixed at 1000. Passing nullopt as ended_at_ms stores NULL, for an operation
    // without an end.
    exec("INSERT INTO ai_operations(id, task_id, task_name, tool, fingerprint, created_at_ms, ended_at_ms, state, "
         "category, activity_json) VALUES (?1, 'task-1', 'Task one', ?2, 'fp', 1000, ?3, ?4, 'write', ?5)",
         {id, tool, ended_at_ms ? db::SqlValue(*ended_at_ms) : db::SqlValue(nullptr), state, activity_json});
  }
  // The sequence number grows with each call, from 1 and across operations, so the order of calls
  // is the order in which changes are listed.
  void add_change(const SeedChange& c) {
    exec("INSERT INTO ai_changes(id, operation_id, kind, record_id, field, field_key, bundle_id, label, record_label, "
         "tag_name, before_json, after_json, status, reason, undo_retained, sequence) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
         "?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
         {c.id, c.operation_id, c.kind, c.record_id, c.field, c.field_key, c.bundle_id, c.label, c.record_label,
          c.tag_name ? db::SqlValue(*c.tag_name) : db::SqlValue(nullptr), c.before_json, c.after_json, c.status,
          c.reason ? db::SqlValue(*c.reason) : db::SqlValue(nullptr), static_cast<std::int64_t>(c.undo_retained ? 1 : 0),
          static_cast<std::int64_t>(++sequence_)});
  }
  // Replaces the head already stored for the field. The token is the id of the change that wrote
  // the field last; a token naming another change means the record has moved on.
  void set_head(const std::string& kind, const std::string& id, const std::string& field_key, const std::string& token) {
    exec("INSERT OR REPLACE INTO ai_field_heads(kind, record_id, field_key, token) VALUES (?1, ?2, ?3, ?4)",
         {kind, id, field_key, token});
  }

 private:
  int sequence_ = 0;
};

// A text paste an "add_paste_text" operation created private, then cleared by a manual review.
struct AiCreatedPaste {
  AiCreatedPaste() {
    store.add_paste("p1", "hello");
    // Must precede set_head and list_private below, whose rows it would delete.
    store.forget_history("p1");
    store.add_operation("op1", "add_paste_text");
    // The text and file name repeat those of the stored paste, since the exemption compares them.
    // Both changes share the bundle "creation", which ties the private mark to the creation.
    SeedChange create{.id = "c-create", .operation_id = "op1", .record_id = "p1", .field = "record",
                      .field_key = "record", .bundle_id = "creation",
                      .before_json = "null", .after_json = R"({"text":"hello","filename":"p1.txt"})",
                      .status = "superseded"};
    store.add_change(create);
    SeedChange mark{.id = "c-private", .operation_id = "op1", .record_id = "p1", .field = "tags",
                    .field_key = "tags:system:private", .bundle_id = "creation", .before_json = "false",
                    .after_json = "true", .status = "superseded"};
    store.add_change(mark);
    store.set_head("paste", "p1", "record", "c-create");
    store.list_private("paste", "p1");
    // Comes last because the review hashes the paste as stored.
    clear_review();
  }
  // Writes a "clear" verdict on p1. By default it is manual and carries the fingerprint of the
  // current content, which is what the exemption needs; passing true or another hash makes a
  // verdict that does not count.
  void clear_review(bool automatic = false, std::optional<std::string> hash = std::nullopt) {
    std::string fingerprint;
    {
      // The inner block gives the writer lock back before the update below goes through the store.
      auto guard = lock_writer_connection(store.storage());
      ASSERT_TRUE(guard);
      auto fp = privacy::record_privacy_fingerprint(**guard, RecordKind::Paste, "p1");
      ASSERT_TRUE(fp && fp->has_value());
      fingerprint = **fp;
    }
    privacy::Metadata state;
    state.reason = "clear";
    state.automatic = automatic;
    state.content_hash = hash ? *hash : fingerprint;
    // json(?1) stores the state as a nested object; without it json_set would store one quoted
    // string. Other keys of unknown_json survive.
    store.exec("UPDATE paste_items SET unknown_json=json_set(unknown_json,'$.privacyManagement',json(?1)) WHERE id='p1'",
               {privacy::privacy_state_json_text(state)});
  }
  // An error fails the test and also reads as false, so a check for false alone would not reveal
  // it.
  bool cleared() {
    auto r = store.read([](db::Connection& conn) { return ai_created_paste_privacy_cleared(conn, "paste", "p1"); });
    EXPECT_TRUE(r) << r.error().debug();
    return r && *r;
  }
  DetailStore store;
};

}  // namespace tova::ai_history::detail_testing
