// The trigram index of the paste items' file names and ids: made at open (also for a store that
// lacks it or holds another form of it, filled from the items), and kept in step with every insert,
// rename and delete by its triggers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/store_fixture.h"

namespace tova {
namespace {

using store_test::exec;
using store_test::exec_batch;
using store_test::open_or_fail;
using store_test::query_i64;

void add_item(const db::Connection& conn, const std::string& id, const std::string& filename) {
  exec(conn, "INSERT INTO assets(kind, created_at_ms) VALUES ('text', 1)");
  exec(conn, "INSERT INTO asset_files(asset_pk, managed_path) VALUES (last_insert_rowid(), ?1)",
       {db::SqlValue("assets/paste/" + id)});
  exec(conn,
       "INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, modified_at_ms) "
       "VALUES (?1, 'text', 'body', last_insert_rowid(), ?2, 1)",
       {db::SqlValue(id), db::SqlValue(filename)});
}

std::int64_t name_hits(const db::Connection& conn, const std::string& phrase) {
  return query_i64(conn, "SELECT count(*) FROM paste_names_fts WHERE paste_names_fts MATCH ?1",
                   {db::SqlValue("\"" + phrase + "\"")});
}

TEST(PasteNamesIndex, FollowsEveryWriteAndIsRebuiltAtOpen) {
  testing::ScratchDir dir;
  {
    auto storage = open_or_fail(dir.path());
    ASSERT_TRUE(storage);
    const db::Connection& conn = storage->writer().conn;
    add_item(conn, "item-alpha", "report-2024.txt");
    add_item(conn, "item-beta", "notes.txt");
    EXPECT_EQ(name_hits(conn, "report"), 1);
    EXPECT_EQ(name_hits(conn, "item-"), 2);
    exec(conn, "UPDATE paste_items SET filename = 'summary.txt' WHERE id = 'item-alpha'");
    EXPECT_EQ(name_hits(conn, "report"), 0);
    EXPECT_EQ(name_hits(conn, "summary"), 1);
    exec(conn, "UPDATE paste_items SET id = 'item-gamma' WHERE id = 'item-beta'");
    EXPECT_EQ(name_hits(conn, "beta"), 0);
    EXPECT_EQ(name_hits(conn, "gamma"), 1);
    exec(conn, "DELETE FROM paste_items WHERE id = 'item-gamma'");
    EXPECT_EQ(name_hits(conn, "gamma"), 0);
    exec(conn, "INSERT INTO paste_names_fts(paste_names_fts) VALUES ('integrity-check')");
    // A store that lost the index (an older build's) and one with a trigger of another form.
    exec_batch(conn, "DROP TABLE paste_names_fts; DROP TRIGGER paste_names_fts_ai;");
    add_item(conn, "item-delta", "delta.txt");
  }
  {
    auto storage = open_or_fail(dir.path());
    ASSERT_TRUE(storage);
    const db::Connection& conn = storage->writer().conn;
    EXPECT_EQ(name_hits(conn, "summary"), 1);
    EXPECT_EQ(name_hits(conn, "delta"), 1);
    add_item(conn, "item-epsilon", "e.txt");
    EXPECT_EQ(name_hits(conn, "epsilon"), 1);
    exec_batch(conn,
               "DROP TRIGGER paste_names_fts_au; CREATE TRIGGER paste_names_fts_au AFTER UPDATE OF filename ON "
               "paste_items BEGIN SELECT 1; END;");
  }
  auto storage = open_or_fail(dir.path());
  ASSERT_TRUE(storage);
  const db::Connection& conn = storage->writer().conn;
  exec(conn, "UPDATE paste_items SET filename = 'zeta.txt' WHERE id = 'item-delta'");
  EXPECT_EQ(name_hits(conn, "zeta"), 1);
  EXPECT_EQ(name_hits(conn, "delta.txt"), 0);
  EXPECT_EQ(query_i64(conn, "SELECT count(*) FROM sqlite_schema WHERE name LIKE 'paste\\_names\\_fts\\_a_' ESCAPE '\\'"),
            3);
}

}  // namespace
}  // namespace tova
