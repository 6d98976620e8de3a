// The resolve selection's statement against its direct form: the same rows in the same order for
// every kind of id set, with bundles of one kind, mixed kinds and content groups, over two
// operations that reuse a bundle id.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai_history/list/history_store.h"
#include "ai_history/resolve.h"

namespace tova::ai_history {
namespace {

using list_testing::HistoryStore;

class ResolveSelectionSql : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.add_operation({.id = "op-a"});
    store_.add_operation({.id = "op-b"});
    struct Row {
      const char* id;
      const char* op;
      const char* kind;
      const char* bundle;
    };
    const Row rows[] = {
        {"a-rec", "op-a", "ocr", "creation"},       {"a-tag", "op-a", "tag", "creation"},
        {"a-tagged", "op-a", "ocr", "creation"},    {"a-text", "op-a", "paste", "text:p1"},
        {"a-cg-ocr", "op-a", "ocr", "content-group:g1"}, {"a-cg-paste", "op-a", "paste", "content-group:g1"},
        {"a-cg-path", "op-a", "path_ref", "content-group:g1"}, {"b-rec", "op-b", "ocr", "creation"},
        {"b-cg", "op-b", "paste", "content-group:g1"},  {"b-text", "op-b", "paste", "text:p1"},
    };
    for (const Row& r : rows)
      store_.exec("INSERT INTO ai_changes(id,operation_id,kind,record_id,field,field_key,bundle_id,label,before_json,"
                  "after_json,status,undo_retained,sequence) VALUES (?1,?2,?3,'r','text','text',?4,'l','null','\"x\"',"
                  "'pending',1,(SELECT COALESCE(MAX(sequence),0)+1 FROM ai_changes))",
                  {r.id, r.op, r.kind, r.bundle});
  }
  std::string select(std::string_view sql, const std::string& ids, const std::string& action, std::int64_t limit) {
    return store_.ids(sql, {ids, action, limit});
  }
  HistoryStore store_;
};

TEST_F(ResolveSelectionSql, GivesTheDirectFormsRowsInItsOrder) {
  const std::vector<std::string> sets = {
      R"([])",
      R"(["a-rec"])",
      R"(["a-tag"])",
      R"(["a-cg-paste"])",
      R"(["b-cg","a-text"])",
      R"(["a-rec","a-rec","b-rec"])",
      R"(["missing","b-text"])",
      R"(["a-rec","a-tag","a-tagged","a-text","a-cg-ocr","a-cg-paste","a-cg-path","b-rec","b-cg","b-text"])",
  };
  for (const std::string& ids : sets) {
    for (const std::string action : {"confirm", "undo"}) {
      for (const std::int64_t limit : {std::int64_t{2}, std::int64_t{20001}}) {
        const std::string used = select(kResolveSelectionSql, ids, action, limit);
        EXPECT_EQ(used, select(kResolveSelectionDirectSql, ids, action, limit)) << ids << " " << action << " " << limit;
      }
    }
  }
  // What the bundles bring, spelled out once: a kind's own bundle members, every kind of the
  // operation's content group, never another operation's rows.
  EXPECT_EQ(select(kResolveSelectionSql, R"(["a-rec"])", "undo", 20001), "a-tagged,a-rec");
  EXPECT_EQ(select(kResolveSelectionSql, R"(["a-cg-paste"])", "undo", 20001), "a-cg-path,a-cg-paste,a-cg-ocr");
  EXPECT_EQ(select(kResolveSelectionSql, R"(["a-cg-paste"])", "confirm", 20001), "a-cg-paste");
}

}  // namespace
}  // namespace tova::ai_history
