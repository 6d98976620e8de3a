/*
 * Loads whole history pages from a scratch store and checks what each item reveals and where it is
 * cut short. The fixture prepares one private and one plain record, and the tests attach text
 * changes to them before loading a page. Limits on text length and on the number of changes must
 * show up as flags in the item. Invalid filters and unreadable stored values must fail the load as
 * a whole.
 */
#include <gtest/gtest.h>

#include <string>

#include "ai_history/history_list.h"
#include "ai_history/list/history_store.h"

namespace tova::ai_history {
namespace {

using list_testing::ChangeRow;
using list_testing::HistoryStore;
using list_testing::OperationRow;

// Gives the bare message for invalid data; any other kind of error gives its display text, so a
// mismatch shows what really happened.
std::string code_of(const StorageError& e) {
  const auto* data = e.as<StorageError::InvalidData>();
  return data ? data->message : e.display();
}

class HistoryPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A private image record and a plain one.
    store_.exec("INSERT INTO tags(id,name,name_key) VALUES ('system:private','Private','system:private')");
    for (const char* id : {"secret", "plain"})
      store_.exec("INSERT INTO ocr_records(id,timestamp_ms,result,sort_key,created_at_ms,updated_at_ms) "
                  "VALUES (?1,1,'text',1,1,1)",
                  {std::string(id)});
    // The tag link uses the internal keys, which the inserts above did not set, so they are looked
    // up by id. This link is what makes the record "secret" private.
    store_.exec("INSERT INTO ocr_record_tags(record_pk,tag_pk) SELECT r.record_pk,t.tag_pk FROM ocr_records r, "
                "tags t WHERE r.id='secret' AND t.id='system:private'");
  }
  // Unlike the store's add_change, this lets the test choose the new text. json_quote turns it
  // into a JSON string, so quotes or line breaks in it still give a valid value.
  void add_text_change(const std::string& id, const std::string& op, const std::string& record,
                       const std::string& after_text, const std::string& status = "confirmed") {
    store_.exec("INSERT INTO ai_changes(id,operation_id,kind,record_id,field,field_key,bundle_id,label,before_json,"
                "after_json,status,undo_retained,sequence) VALUES (?1,?2,'ocr',?3,'text','text','text:' || ?3,"
                "'Text','\"old\"',json_quote(?4),?5,0,(SELECT COALESCE(MAX(sequence),0)+1 FROM ai_changes))",
                {id, op, record, after_text, status});
  }
  HistoryStore store_;
};

TEST_F(HistoryPageTest, ItemsAreTheConcealedDetailsWithTheListsTextLimit) {
  // op-a is older than op-b, so it becomes the second item of the page.
  store_.add_operation({.id = "op-a", .created_at_ms = 100, .ended_at_ms = 110});
  add_text_change("long", "op-a", "plain", std::string(300, 'x'));
  add_text_change("hidden", "op-a", "secret", "private words");
  store_.add_operation({.id = "op-b", .created_at_ms = 200, .ended_at_ms = 210});
  add_text_change("pend", "op-b", "plain", "short", "pending");

  auto page = load_ai_operation_history_page(store_.storage(), {});
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_EQ(page->total, 2);
  EXPECT_EQ(page->pending_count, 1);
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[0].get("id")->as_string(), "op-b");
  EXPECT_EQ(page->items[0].get("status")->as_string(), "pending");
  const json::Value& a = page->items[1];
  EXPECT_EQ(a.get("id")->as_string(), "op-a");
  const auto& changes = a.get("changes")->as_array();
  // Stops here if a change is missing, since the lines below index both. They appear in the order
  // they were added: the long text first, then the hidden one.
  ASSERT_EQ(changes.size(), 2u);
  // A text over 240 characters is cut to 240 and the marker.
  EXPECT_EQ(changes[0].get("after")->as_string(), std::string(240, 'x') + "\u2026");
  EXPECT_TRUE(changes[0].get("truncated")->as_bool());
  // The private record stays concealed in the list.
  EXPECT_EQ(changes[1].get("label")->as_string(), "Private record");
  // The new text is left out as null, so "private words" does not reach the list even in part.
  EXPECT_TRUE(changes[1].get("after")->is_null());
  EXPECT_TRUE(changes[1].get("isPrivate")->as_bool());

  // A page with nothing in it still encodes items as an empty array, not as null.
  EXPECT_EQ(json::to_compact(json::encode(HistoryPage{})), R"({"items":[],"total":0,"pendingCount":0})");
}

TEST_F(HistoryPageTest, ItemsHoldTheShortChangeLimit) {
  store_.add_operation({.id = "op-many", .created_at_ms = 100, .ended_at_ms = 110});
  // 101 changes are one more than an item lists. The list stops at 100 and the flag is set, while
  // changeCount still gives the full 101.
  for (int i = 0; i < 101; ++i) add_text_change("c" + std::to_string(i), "op-many", "plain", "t");
  auto page = load_ai_operation_history_page(store_.storage(), {});
  ASSERT_TRUE(page) << page.error().display();
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].get("changes")->as_array().size(), 100u);
  EXPECT_TRUE(page->items[0].get("changesTruncated")->as_bool());
  EXPECT_EQ(page->items[0].get("changeCount")->as_uint(), 101u);
}

TEST_F(HistoryPageTest, AnInvalidFilterReadsNothing) {
  // A limit of 0 is refused as invalid rather than answered with an empty page.
  HistoryFilter filter;
  filter.limit = 0;
  auto page = load_ai_operation_history_page(store_.storage(), filter);
  ASSERT_FALSE(page);
  EXPECT_EQ(code_of(page.error()), "AI_HISTORY_INVALID");
  // A bad change value fails the whole page rather than dropping the operation.
  store_.add_operation({.id = "op-bad", .created_at_ms = 100});
  // Written as plain SQL because the helper can only store valid JSON; here the old value is a
  // lone opening brace, which cannot be parsed.
  store_.exec("INSERT INTO ai_changes(id,operation_id,kind,record_id,field,field_key,bundle_id,label,before_json,"
              "after_json,status,sequence) VALUES ('bad','op-bad','ocr','plain','text','text','b','l','{','\"x\"',"
              "'confirmed',1)");
  auto broken = load_ai_operation_history_page(store_.storage(), {});
  ASSERT_FALSE(broken);
  // The kind tells this failure apart from the refused filter above, which is invalid data: here
  // the filter is fine and the stored row is not.
  EXPECT_EQ(broken.error().kind(), StorageError::Kind::Json);
}

}  // namespace
}  // namespace tova::ai_history
