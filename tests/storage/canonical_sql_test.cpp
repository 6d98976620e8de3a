// The canonical statements are a file format: a database this program creates must hold, object
// by object, exactly the statements of the format (whitespace collapsed). The expected texts below
// are written out independently of the schema code, one line per object.

#include <map>

#include "storage/store_fixture.h"

namespace tova {
namespace {

using store_test::StoreTest;

// Column text shared by the tables that carry this column, spliced in as one list item without a
// comma of its own. json_valid accepts any well-formed JSON, so the check alone does not demand an
// object.
constexpr const char* kUnknownJson = "unknown_json TEXT NOT NULL DEFAULT '{}' CHECK(json_valid(unknown_json))";

// Builds the text shared by the pin tables, already in collapsed form. The key is both primary key
// and foreign key, so a record has at most one row in a given pin table and the row goes when the
// record is deleted. Positions are bounded but not unique, so two pins may hold the same one. With
// paste_pins, item_pk and paste_items(item_pk) the text starts "CREATE TABLE paste_pins ( item_pk
// INTEGER PRIMARY KEY REFERENCES paste_items(item_pk)".
std::string pin_table(const std::string& name, const std::string& key, const std::string& target) {
  return "CREATE TABLE " + name + " ( " + key + " INTEGER PRIMARY KEY REFERENCES " + target +
         " ON DELETE CASCADE, position INTEGER NOT NULL CHECK(position BETWEEN 0 AND 1000000), pinned_at_ms "
         "INTEGER NOT NULL CHECK(pinned_at_ms > 0) ) STRICT";
}

// Maps each object name to its collapsed statement. Adjacent literals are joined without a
// separator, so the space at the end of a piece is part of the expected text. Spaces inside
// parentheses count as well. A name assigned twice would silently replace the first text and lower
// the size that the test checks.
std::map<std::string, std::string> expected_objects() {
  const std::string uj = kUnknownJson;
  std::map<std::string, std::string> m;
  // Assets and annotations.
  m["assets"] =
      "CREATE TABLE assets ( asset_pk INTEGER PRIMARY KEY, kind TEXT NOT NULL, content_sha256 TEXT, media_type TEXT, "
      "byte_size INTEGER CHECK(byte_size IS NULL OR byte_size >= 0), created_at_ms INTEGER NOT NULL, status TEXT NOT "
      "NULL DEFAULT 'available' CHECK(status IN ('available', 'missing', 'pending_delete')), " + uj + " ) STRICT";
  // Two assets cannot share a hash. Rows with a null hash stay outside the index, so there may be
  // many of them.
  m["idx_assets_sha256"] =
      "CREATE UNIQUE INDEX idx_assets_sha256 ON assets(content_sha256) WHERE content_sha256 IS NOT NULL";
  // The two table checks tie columns together. Exactly one of the managed and external paths is
  // set: with both null the test is 1 <> 1, which is false, and the insert fails. The retention
  // time and reason are either both null or both set.
  m["asset_files"] =
      "CREATE TABLE asset_files ( asset_file_pk INTEGER PRIMARY KEY, asset_pk INTEGER NOT NULL REFERENCES "
      "assets(asset_pk) ON DELETE CASCADE, managed_path TEXT, external_path TEXT, role TEXT NOT NULL DEFAULT "
      "'primary', byte_size INTEGER CHECK(byte_size IS NULL OR byte_size >= 0), modified_at_ms INTEGER, sha256 TEXT, "
      "is_present INTEGER NOT NULL DEFAULT 1 CHECK(is_present IN (0, 1)), retained_at_ms INTEGER, retained_reason "
      "TEXT, " + uj + ", CHECK((managed_path IS NULL) <> (external_path IS NULL)), CHECK((retained_at_ms IS NULL) = "
      "(retained_reason IS NULL)) ) STRICT";
  // Identity is path plus hash, not path alone, so one path may appear in several rows with
  // different hashes. A row without a hash is not constrained.
  m["idx_asset_files_managed_identity"] =
      "CREATE UNIQUE INDEX idx_asset_files_managed_identity ON asset_files(managed_path, sha256) WHERE managed_path "
      "IS NOT NULL AND sha256 IS NOT NULL";
  m["idx_asset_files_external_identity"] =
      "CREATE UNIQUE INDEX idx_asset_files_external_identity ON asset_files(external_path, sha256) WHERE "
      "external_path IS NOT NULL AND sha256 IS NOT NULL";
  // Unlike the identity index, this one also holds rows whose hash is null, so a lookup by path
  // alone can find every managed row.
  m["idx_asset_files_managed_path"] =
      "CREATE INDEX idx_asset_files_managed_path ON asset_files(managed_path, asset_file_pk) WHERE managed_path IS "
      "NOT NULL";
  m["idx_asset_files_external_path"] =
      "CREATE INDEX idx_asset_files_external_path ON asset_files(external_path, asset_file_pk) WHERE external_path "
      "IS NOT NULL";
  m["idx_asset_files_asset"] = "CREATE INDEX idx_asset_files_asset ON asset_files(asset_pk)";
  // The UNIQUE file key allows one queue entry per file, and the entry disappears with its file
  // row. The expected hash must be 64 characters, the length of a SHA-256 digest in hex.
  m["asset_gc_queue"] =
      "CREATE TABLE asset_gc_queue ( gc_pk INTEGER PRIMARY KEY, asset_file_pk INTEGER NOT NULL UNIQUE REFERENCES "
      "asset_files(asset_file_pk) ON DELETE CASCADE, managed_path TEXT NOT NULL, expected_sha256 TEXT NOT NULL "
      "CHECK(length(expected_sha256) = 64), expected_byte_size INTEGER NOT NULL CHECK(expected_byte_size >= 0), "
      "quarantine_path TEXT, state TEXT NOT NULL DEFAULT 'pending' CHECK(state IN ('pending', 'moving', 'retry')), "
      "attempts INTEGER NOT NULL DEFAULT 0 CHECK(attempts >= 0), eligible_at_ms INTEGER NOT NULL, created_at_ms "
      "INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL, last_error TEXT ) STRICT";
  // Entries sort by due time, and gc_pk settles ties.
  m["idx_asset_gc_due"] = "CREATE INDEX idx_asset_gc_due ON asset_gc_queue(eligible_at_ms, gc_pk)";
  // A source file has at most one document, while several documents may name the same rendered
  // file. RESTRICT blocks deletion of either file while a document refers to it, and the last
  // check stops a file from being its own rendering. Here the JSON must be an object, which is
  // stricter than the unknown_json check.
  m["annotation_documents"] =
      "CREATE TABLE annotation_documents ( annotation_document_pk INTEGER PRIMARY KEY, source_asset_file_pk INTEGER "
      "NOT NULL UNIQUE REFERENCES asset_files(asset_file_pk) ON DELETE RESTRICT, rendered_asset_file_pk INTEGER NOT "
      "NULL REFERENCES asset_files(asset_file_pk) ON DELETE RESTRICT, document_json TEXT NOT NULL "
      "CHECK(json_valid(document_json) AND json_type(document_json) = 'object'), source_width INTEGER NOT NULL "
      "CHECK(source_width > 0), source_height INTEGER NOT NULL CHECK(source_height > 0), output_width INTEGER NOT "
      "NULL CHECK(output_width > 0), output_height INTEGER NOT NULL CHECK(output_height > 0), updated_at_ms INTEGER "
      "NOT NULL, CHECK(source_asset_file_pk <> rendered_asset_file_pk) ) STRICT";
  // The UNIQUE constraint already indexes the source column. The rendered column has no such
  // index, and without this one the foreign key check on deleting a file would have to scan the
  // table.
  m["idx_annotation_documents_rendered_asset"] =
      "CREATE INDEX idx_annotation_documents_rendered_asset ON annotation_documents(rendered_asset_file_pk)";

  // Image records.
  m["ocr_records"] =
      "CREATE TABLE ocr_records ( record_pk INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, timestamp_ms INTEGER NOT "
      "NULL, result TEXT NOT NULL DEFAULT '', ocr_status TEXT, prompt_name TEXT, prompt_text TEXT, engine TEXT, model "
      "TEXT, image_asset_file_pk INTEGER REFERENCES asset_files(asset_file_pk) ON DELETE SET NULL, archived_month "
      "TEXT, sort_key INTEGER NOT NULL, row_version INTEGER NOT NULL DEFAULT 1 CHECK(row_version >= 1), deleted_at_ms "
      "INTEGER, delete_batch_id TEXT, " + uj + ", created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL ) "
      "STRICT";
  // With no WHERE clause, this index covers deleted and archived records too, unlike the partial
  // ones that follow.
  m["idx_ocr_sort_key_global"] = "CREATE INDEX idx_ocr_sort_key_global ON ocr_records(sort_key DESC)";
  // SQLite uses a partial index only when the query's own conditions imply the index's WHERE
  // clause, so a query must ask for both nulls to benefit. The record_pk column gives records with
  // equal sort keys a fixed order.
  m["idx_ocr_active_time"] =
      "CREATE INDEX idx_ocr_active_time ON ocr_records(sort_key DESC, record_pk DESC) WHERE archived_month IS NULL "
      "AND deleted_at_ms IS NULL";
  // Sorted by timestamp_ms ascending rather than by sort_key, so a search for records older than a
  // cutoff can start at the oldest and stop at the cutoff.
  m["idx_ocr_active_age"] =
      "CREATE INDEX idx_ocr_active_age ON ocr_records(timestamp_ms, record_pk) WHERE deleted_at_ms IS NULL AND "
      "archived_month IS NULL";
  m["idx_ocr_archived_time_global"] =
      "CREATE INDEX idx_ocr_archived_time_global ON ocr_records(sort_key DESC, record_pk DESC) WHERE archived_month "
      "IS NOT NULL AND deleted_at_ms IS NULL";
  m["idx_ocr_all_time"] =
      "CREATE INDEX idx_ocr_all_time ON ocr_records(sort_key DESC, record_pk DESC) WHERE deleted_at_ms IS NULL";
  // The month comes first, so the records of one month lie together, newest first within it.
  m["idx_ocr_archive_month_time"] =
      "CREATE INDEX idx_ocr_archive_month_time ON ocr_records(archived_month, sort_key DESC, record_pk DESC) WHERE "
      "archived_month IS NOT NULL AND deleted_at_ms IS NULL";
  m["idx_ocr_deleted_batch"] =
      "CREATE INDEX idx_ocr_deleted_batch ON ocr_records(delete_batch_id, deleted_at_ms) WHERE deleted_at_ms IS NOT "
      "NULL";
  // Both constraints are scoped to the record: an id or an ordinal may recur under another record
  // but not twice under the same one. Versions are deleted along with their record.
  m["ocr_versions"] =
      "CREATE TABLE ocr_versions ( version_pk INTEGER PRIMARY KEY, id TEXT NOT NULL, record_pk INTEGER NOT NULL "
      "REFERENCES ocr_records(record_pk) ON DELETE CASCADE, ordinal INTEGER NOT NULL, result TEXT NOT NULL, "
      "prompt_name TEXT, prompt_text TEXT, engine TEXT, model TEXT, timestamp_ms INTEGER NOT NULL, " + uj +
      ", UNIQUE(record_pk, id), UNIQUE(record_pk, ordinal) ) STRICT";
  m["idx_ocr_versions_record_time"] =
      "CREATE INDEX idx_ocr_versions_record_time ON ocr_versions(record_pk, timestamp_ms DESC, version_pk DESC)";
  // This is an external content table: FTS5 keeps only the search index and reads the text from
  // ocr_records through record_pk. It does not notice changes to that table, so the three triggers
  // must pass on each one. The trigram tokenizer allows substring matches of three characters or
  // more.
  m["ocr_records_fts"] =
      "CREATE VIRTUAL TABLE ocr_records_fts USING fts5( result, content='ocr_records', content_rowid='record_pk', "
      "tokenize='trigram' )";
  m["ocr_records_fts_ai"] =
      "CREATE TRIGGER ocr_records_fts_ai AFTER INSERT ON ocr_records BEGIN INSERT INTO ocr_records_fts(rowid, result) "
      "VALUES (new.record_pk, new.result); END";
  // Writing 'delete' into the column named after the table is the FTS5 command for removing an
  // entry. It needs the old text exactly as it was indexed, because FTS5 derives the terms to
  // remove from it. Different text would leave the index inconsistent.
  m["ocr_records_fts_ad"] =
      "CREATE TRIGGER ocr_records_fts_ad AFTER DELETE ON ocr_records BEGIN INSERT INTO "
      "ocr_records_fts(ocr_records_fts, rowid, result) VALUES ('delete', old.record_pk, old.result); END";
  // The old entry is removed before the new one is added, under the same rowid. Changing a result
  // from "cat" to "dog" thus drops the first term and adds the second. An update that does not set
  // result, such as one that only archives the record, does not fire the trigger.
  m["ocr_records_fts_au"] =
      "CREATE TRIGGER ocr_records_fts_au AFTER UPDATE OF result ON ocr_records BEGIN INSERT INTO "
      "ocr_records_fts(ocr_records_fts, rowid, result) VALUES ('delete', old.record_pk, old.result); INSERT INTO "
      "ocr_records_fts(rowid, result) VALUES (new.record_pk, new.result); END";

  // Paste items.
  m["paste_items"] =
      "CREATE TABLE paste_items ( item_pk INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, kind TEXT NOT NULL CHECK(kind "
      "IN ('text', 'image')), text_content TEXT, asset_file_pk INTEGER NOT NULL REFERENCES asset_files(asset_file_pk) "
      "ON DELETE RESTRICT, filename TEXT NOT NULL, byte_size INTEGER NOT NULL DEFAULT 0 CHECK(byte_size >= 0), "
      "line_count INTEGER NOT NULL DEFAULT 0 CHECK(line_count >= 0), modified_at_ms INTEGER NOT NULL, archived_month "
      "TEXT, " + uj + ", CHECK( (kind = 'text' AND text_content IS NOT NULL) OR kind = 'image' ) ) STRICT";
  // Paste items have no deletion column, so a null archived_month alone makes a row active here.
  m["idx_paste_active_time"] =
      "CREATE INDEX idx_paste_active_time ON paste_items(modified_at_ms DESC, item_pk DESC) WHERE archived_month IS "
      "NULL";
  // Holds the same rows as the active time index but in ascending order, with the oldest first.
  m["idx_paste_active_age"] =
      "CREATE INDEX idx_paste_active_age ON paste_items(modified_at_ms, item_pk) WHERE archived_month IS NULL";
  m["idx_paste_archived_time_global"] =
      "CREATE INDEX idx_paste_archived_time_global ON paste_items(modified_at_ms DESC, item_pk DESC) WHERE "
      "archived_month IS NOT NULL";
  m["idx_paste_all_time"] = "CREATE INDEX idx_paste_all_time ON paste_items(modified_at_ms DESC, item_pk DESC)";
  m["idx_paste_archive_month_time"] =
      "CREATE INDEX idx_paste_archive_month_time ON paste_items(archived_month, modified_at_ms DESC, item_pk DESC) "
      "WHERE archived_month IS NOT NULL";
  m["paste_items_fts"] =
      "CREATE VIRTUAL TABLE paste_items_fts USING fts5( text_content, content='paste_items', "
      "content_rowid='item_pk', tokenize='trigram' )";
  // The insert and delete statements are kept as strings because the update trigger repeats both.
  // Each ends in its own semicolon, so the callers add only a space and END.
  const std::string paste_ins =
      "INSERT INTO paste_items_fts(rowid, text_content) VALUES (new.item_pk, new.text_content);";
  const std::string paste_del =
      "INSERT INTO paste_items_fts(paste_items_fts, rowid, text_content) VALUES ('delete', old.item_pk, "
      "old.text_content);";
  m["paste_items_fts_ai"] = "CREATE TRIGGER paste_items_fts_ai AFTER INSERT ON paste_items BEGIN " + paste_ins + " END";
  m["paste_items_fts_ad"] = "CREATE TRIGGER paste_items_fts_ad AFTER DELETE ON paste_items BEGIN " + paste_del + " END";
  // Delete comes before insert, as in the ocr_records trigger. The single space between them
  // stands for whatever whitespace separates the two statements in the schema.
  m["paste_items_fts_au"] = "CREATE TRIGGER paste_items_fts_au AFTER UPDATE OF text_content ON paste_items BEGIN " +
                            paste_del + " " + paste_ins + " END";

  // Path references.
  m["path_references"] =
      "CREATE TABLE path_references ( path_ref_pk INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, original_path TEXT "
      "NOT NULL, backup_asset_file_pk INTEGER REFERENCES asset_files(asset_file_pk) ON DELETE SET NULL, backup_path "
      "TEXT, filename TEXT NOT NULL, byte_size INTEGER NOT NULL CHECK(byte_size >= 0), created_at_ms INTEGER NOT "
      "NULL, archived_month TEXT, " + uj + " ) STRICT";
  m["idx_path_refs_active_time"] =
      "CREATE INDEX idx_path_refs_active_time ON path_references(created_at_ms DESC, path_ref_pk DESC) WHERE "
      "archived_month IS NULL";
  // Ascending created_at_ms over unarchived rows puts the oldest references first, which suits an
  // age cutoff.
  m["idx_path_refs_active_age"] =
      "CREATE INDEX idx_path_refs_active_age ON path_references(created_at_ms, path_ref_pk) WHERE archived_month IS "
      "NULL";
  m["idx_path_refs_archived_time_global"] =
      "CREATE INDEX idx_path_refs_archived_time_global ON path_references(created_at_ms DESC, path_ref_pk DESC) "
      "WHERE archived_month IS NOT NULL";
  m["idx_path_refs_all_time"] =
      "CREATE INDEX idx_path_refs_all_time ON path_references(created_at_ms DESC, path_ref_pk DESC)";
  m["idx_path_refs_archive_month_time"] =
      "CREATE INDEX idx_path_refs_archive_month_time ON path_references(archived_month, created_at_ms DESC, "
      "path_ref_pk DESC) WHERE archived_month IS NOT NULL";
  // Three columns are indexed here, so the id is searchable along with the path and file name. The
  // triggers must supply values for all three.
  m["path_references_fts"] =
      "CREATE VIRTUAL TABLE path_references_fts USING fts5( original_path, filename, id, "
      "content='path_references', content_rowid='path_ref_pk', tokenize='trigram' )";
  const std::string path_ins =
      "INSERT INTO path_references_fts(rowid, original_path, filename, id) VALUES (new.path_ref_pk, "
      "new.original_path, new.filename, new.id);";
  // The spaces just inside the parentheses differ from the paste item version and are deliberate
  // parts of the text. Normalizing shortens whitespace but does not remove it, so dropping them
  // would fail the comparison.
  const std::string path_del =
      "INSERT INTO path_references_fts( path_references_fts, rowid, original_path, filename, id ) VALUES ( "
      "'delete', old.path_ref_pk, old.original_path, old.filename, old.id );";
  m["path_references_fts_ai"] =
      "CREATE TRIGGER path_references_fts_ai AFTER INSERT ON path_references BEGIN " + path_ins + " END";
  m["path_references_fts_ad"] =
      "CREATE TRIGGER path_references_fts_ad AFTER DELETE ON path_references BEGIN " + path_del + " END";
  // The column list has to name every indexed column. If filename were left out, an update that
  // sets only the file name would leave the old one in the search index. Setting archived_month
  // alone does not touch the index.
  m["path_references_fts_au"] =
      "CREATE TRIGGER path_references_fts_au AFTER UPDATE OF original_path, filename, id ON path_references BEGIN " +
      path_del + " " + path_ins + " END";

  // PDF projects.
  m["pdf_projects"] =
      "CREATE TABLE pdf_projects ( project_pk INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, source_path TEXT NOT "
      "NULL, source_asset_file_pk INTEGER REFERENCES asset_files(asset_file_pk) ON DELETE SET NULL, page_count "
      "INTEGER NOT NULL CHECK(page_count >= 0), created_at_ms INTEGER NOT NULL, title TEXT, " + uj + " ) STRICT";
  m["idx_pdf_projects_time"] =
      "CREATE INDEX idx_pdf_projects_time ON pdf_projects(created_at_ms DESC, project_pk DESC)";
  // The page_index and variant_key columns are NOT NULL with defaults so that the UNIQUE
  // constraint works for rows that give neither. SQLite treats nulls as distinct, and nullable
  // columns would let such duplicates through. Deleting an asset file removes its link row here,
  // whereas the project's own source_asset_file_pk is only set to null.
  m["pdf_project_files"] =
      "CREATE TABLE pdf_project_files ( project_file_pk INTEGER PRIMARY KEY, project_pk INTEGER NOT NULL REFERENCES "
      "pdf_projects(project_pk) ON DELETE CASCADE, asset_file_pk INTEGER NOT NULL REFERENCES "
      "asset_files(asset_file_pk) ON DELETE CASCADE, role TEXT NOT NULL, page_index INTEGER NOT NULL DEFAULT -1 "
      "CHECK(page_index >= -1), variant_key TEXT NOT NULL DEFAULT '', " + uj +
      ", UNIQUE(project_pk, role, page_index, variant_key) ) STRICT";
  m["idx_pdf_project_files_project_role"] =
      "CREATE INDEX idx_pdf_project_files_project_role ON pdf_project_files(project_pk, role, page_index, "
      "project_file_pk)";
  // A project has at most one row per page index, and the index starts at 0 or above, so the -1
  // allowed in pdf_project_files is rejected here.
  m["pdf_pages"] =
      "CREATE TABLE pdf_pages ( page_pk INTEGER PRIMARY KEY, project_pk INTEGER NOT NULL REFERENCES "
      "pdf_projects(project_pk) ON DELETE CASCADE, page_index INTEGER NOT NULL CHECK(page_index >= 0), status TEXT "
      "NOT NULL, current_text TEXT, char_count INTEGER NOT NULL DEFAULT 0 CHECK(char_count >= 0), prompt_name TEXT, "
      "updated_at_ms INTEGER NOT NULL, verified INTEGER NOT NULL DEFAULT 0 CHECK(verified IN (0, 1)), " + uj +
      ", UNIQUE(project_pk, page_index) ) STRICT";
  // Pages of one project with the same status lie together in page order.
  m["idx_pdf_pages_project_status"] =
      "CREATE INDEX idx_pdf_pages_project_status ON pdf_pages(project_pk, status, page_index)";
  // As with the other search tables, the text stays in the source table and page_pk links the two.
  // Rows written to pdf_pages reach the index only through the triggers.
  m["pdf_pages_fts"] =
      "CREATE VIRTUAL TABLE pdf_pages_fts USING fts5( current_text, content='pdf_pages', content_rowid='page_pk', "
      "tokenize='trigram' )";
  const std::string pdf_ins = "INSERT INTO pdf_pages_fts(rowid, current_text) VALUES (new.page_pk, new.current_text);";
  const std::string pdf_del =
      "INSERT INTO pdf_pages_fts(pdf_pages_fts, rowid, current_text) VALUES ('delete', old.page_pk, "
      "old.current_text);";
  m["pdf_pages_fts_ai"] = "CREATE TRIGGER pdf_pages_fts_ai AFTER INSERT ON pdf_pages BEGIN " + pdf_ins + " END";
  m["pdf_pages_fts_ad"] = "CREATE TRIGGER pdf_pages_fts_ad AFTER DELETE ON pdf_pages BEGIN " + pdf_del + " END";
  m["pdf_pages_fts_au"] = "CREATE TRIGGER pdf_pages_fts_au AFTER UPDATE OF current_text ON pdf_pages BEGIN " +
                          pdf_del + " " + pdf_ins + " END";
  // Follows the pattern of ocr_versions: ids and ordinals are unique within a page, and deleting a
  // page deletes its versions. Since pages in turn cascade from projects, deleting a project
  // clears its page history as well.
  m["pdf_page_versions"] =
      "CREATE TABLE pdf_page_versions ( version_pk INTEGER PRIMARY KEY, id TEXT NOT NULL, page_pk INTEGER NOT NULL "
      "REFERENCES pdf_pages(page_pk) ON DELETE CASCADE, ordinal INTEGER NOT NULL, text TEXT NOT NULL, prompt_name "
      "TEXT, source TEXT NOT NULL, timestamp_ms INTEGER NOT NULL, " + uj +
      ", UNIQUE(page_pk, id), UNIQUE(page_pk, ordinal) ) STRICT";
  m["idx_pdf_versions_page_time"] =
      "CREATE INDEX idx_pdf_versions_page_time ON pdf_page_versions(page_pk, timestamp_ms DESC, version_pk DESC)";

  // Tags and their links.
  m["tags"] =
      "CREATE TABLE tags ( tag_pk INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, name TEXT NOT NULL, name_key TEXT NOT "
      "NULL UNIQUE, row_version INTEGER NOT NULL DEFAULT 1 CHECK(row_version >= 1) ) STRICT";
  // The varying parts of a tag link table. The target holds the table and column together, as a
  // REFERENCES clause needs them.
  struct Link {
    const char* table;
    const char* key;
    const char* target;
    const char* index;
  };
  // Each entry adds two objects, a table and an index, so the three entries add six.
  for (const Link& l : {Link{"ocr_record_tags", "record_pk", "ocr_records(record_pk)", "idx_ocr_record_tags_tag_record"},
                        Link{"paste_item_tags", "item_pk", "paste_items(item_pk)", "idx_paste_item_tags_tag_item"},
                        Link{"path_reference_tags", "path_ref_pk", "path_references(path_ref_pk)",
                             "idx_path_reference_tags_tag_path_ref"}}) {
    // The explicit std::string is needed because two character pointers cannot be added. The
    // composite primary key prevents the same tag from being linked twice to one record, and both
    // cascades remove the link when either side is deleted.
    m[l.table] = std::string("CREATE TABLE ") + l.table + " ( " + l.key + " INTEGER NOT NULL REFERENCES " + l.target +
                 " ON DELETE CASCADE, tag_pk INTEGER NOT NULL REFERENCES tags(tag_pk) ON DELETE CASCADE, PRIMARY KEY(" +
                 l.key + ", tag_pk) ) STRICT";
    // The primary key starts with the record and serves lookups of its tags. This index reverses
    // the columns to find the records that carry a given tag.
    m[l.index] = std::string("CREATE INDEX ") + l.index + " ON " + l.table + "(tag_pk, " + l.key + ")";
  }

  // The nine pin tables.
  struct Pin {
    const char* table;
    const char* key;
    const char* target;
  };
  // Three kinds of record with three pin tables each give nine tables, and with their indexes
  // eighteen objects. The tables are separate, so a record can be pinned in one of them and not in
  // another.
  for (const Pin& p : {Pin{"favorite_pins", "record_pk", "ocr_records(record_pk)"},
                       Pin{"paste_pins", "item_pk", "paste_items(item_pk)"},
                       Pin{"path_reference_pins", "path_ref_pk", "path_references(path_ref_pk)"},
                       Pin{"history_pins", "record_pk", "ocr_records(record_pk)"},
                       Pin{"paste_favorite_pins", "item_pk", "paste_items(item_pk)"},
                       Pin{"path_reference_favorite_pins", "path_ref_pk", "path_references(path_ref_pk)"},
                       Pin{"ocr_archive_pins", "record_pk", "ocr_records(record_pk)"},
                       Pin{"paste_archive_pins", "item_pk", "paste_items(item_pk)"},
                       Pin{"path_reference_archive_pins", "path_ref_pk", "path_references(path_ref_pk)"}}) {
    m[p.table] = pin_table(p.table, p.key, p.target);
    // The index name follows from the table name: paste_pins gives idx_paste_pins_position.
    const std::string index = std::string("idx_") + p.table + "_position";
    // The index is not unique, so equal positions are allowed and the key decides their order.
    m[index] = "CREATE INDEX " + index + " ON " + p.table + "(position, " + p.key + ")";
  }
  return m;
}

// Compares in two directions. First each expected text is looked up in the fixture's database,
// which catches missing or altered objects. Then a fresh in-memory build is listed, which catches
// objects that the expected map does not know.
TEST_F(StoreTest, EveryCanonicalStatementIsTheFormatsText) {
  const auto expected = expected_objects();
  // Guards the map itself: an overwritten or forgotten entry would otherwise just mean one object
  // fewer to compare.
  ASSERT_EQ(expected.size(), 83u);

  auto stmt = writer().prepare(
      "SELECT name, type, sql FROM sqlite_schema WHERE name = ?1");
  ASSERT_TRUE(stmt.ok());
  for (const auto& [name, text] : expected) {
    // One prepared statement serves every name. SQLite refuses to bind to a statement that has
    // been stepped and not reset, so the reset must come first.
    stmt->reset();
    ASSERT_TRUE(stmt->bind(1, name).ok());
    auto row = stmt->step();
    // A step can succeed without finding a row, so both the result and its value are tested. A
    // missing object ends the test, since there would be no text to read below.
    ASSERT_TRUE(row.ok() && *row) << "missing " << name;
    // Result columns count from 0, so 2 is the sql column, while the parameter bound above counts
    // from 1. Only the stored side is normalized, as the expected text is already collapsed. A
    // mismatch does not stop the loop, so one run reports all differing objects.
    EXPECT_EQ(normalize_sql_whitespace(stmt->column_text(2)), text) << name;
  }

  // The verified set of a canonical build is exactly these 83 objects: 42 indexes, 29 tables,
  // 12 triggers.
  auto canonical = db::Connection::open_in_memory();
  ASSERT_TRUE(canonical.ok());
  // The batches run in list order because later ones reference tables that earlier ones create.
  for (auto batch : canonical_schema_batches()) store_test::exec_batch(*canonical, batch);
  // SQLite's own schema table also lists the FTS5 shadow tables and the automatic indexes behind
  // UNIQUE constraints. The count of 83 holds only if the reader leaves those out.
  auto objects = read_schema_objects(*canonical);
  ASSERT_TRUE(objects.ok());
  std::map<std::string, int> per_type;
  for (const auto& o : *objects) {
    ++per_type[o.type];
    EXPECT_TRUE(expected.count(o.name)) << "unexpected canonical object " << o.name;
  }
  EXPECT_EQ(objects->size(), 83u);
  // The per-type counts add up to the total: 42 + 29 + 12 = 83. The 29 tables include the four
  // FTS5 virtual tables.
  EXPECT_EQ(per_type["index"], 42);
  EXPECT_EQ(per_type["table"], 29);
  EXPECT_EQ(per_type["trigger"], 12);
  // Each neighbouring pair must be in strictly ascending order by type and then name. Being
  // strict, the test also rules out a repeated pair, so the total cannot be reached by counting an
  // object twice.
  for (std::size_t i = 1; i < objects->size(); ++i) {
    const auto& a = (*objects)[i - 1];
    const auto& b = (*objects)[i];
    EXPECT_TRUE(a.type < b.type || (a.type == b.type && a.name < b.name)) << a.name << " / " << b.name;
  }
}

// Runs the batches one after another on a single empty database and records what each one adds.
// This pins down both the content of a batch and the order of creation inside it, which the
// comparison by name cannot see.
TEST(CanonicalSchema, EveryBatchBeginsWithALineBreakAndBuildsVersionsInOrder) {
  const auto& batches = canonical_schema_batches();
  ASSERT_EQ(batches.size(), 7u);
  // Calling front() requires a batch that is not empty.
  for (auto b : batches) EXPECT_EQ(b.front(), '\n');
  // The objects each batch creates, in order, as the upgrade path relies on.
  const std::vector<std::vector<std::string>> created = {
      {},
      {"annotation_documents", "idx_annotation_documents_rendered_asset"},
      {"tags", "ocr_record_tags", "idx_ocr_record_tags_tag_record", "paste_item_tags", "idx_paste_item_tags_tag_item",
       "path_reference_tags", "idx_path_reference_tags_tag_path_ref"},
      {"favorite_pins", "idx_favorite_pins_position"},
      {"paste_pins", "idx_paste_pins_position", "path_reference_pins", "idx_path_reference_pins_position"},
      {"history_pins", "idx_history_pins_position", "paste_favorite_pins", "idx_paste_favorite_pins_position",
       "path_reference_favorite_pins", "idx_path_reference_favorite_pins_position"},
      {"ocr_archive_pins", "idx_ocr_archive_pins_position", "paste_archive_pins", "idx_paste_archive_pins_position",
       "path_reference_archive_pins", "idx_path_reference_archive_pins_position"},
  };
  auto conn = db::Connection::open_in_memory();
  ASSERT_TRUE(conn.ok());
  for (std::size_t i = 0; i < batches.size(); ++i) {
    // New schema rows get rowids above the current maximum, so this value separates the batch's
    // objects from the earlier ones. On an empty database MAX yields null, which COALESCE turns
    // into 0.
    const auto before = store_test::query_i64(*conn, "SELECT COALESCE(MAX(rowid), 0) FROM sqlite_schema");
    store_test::exec_batch(*conn, batches[i]);
    // The first batch is run but not compared, so its entry in the list above is left empty to
    // keep the indexes aligned.
    if (i == 0) continue;
    // Ordering by rowid gives the order of creation. The automatic indexes are filtered out
    // because SQLite adds them itself: tags, for example, gets one for each of its two UNIQUE
    // columns.
    auto names = store_test::query_rows(*conn, "SELECT name FROM sqlite_schema WHERE rowid > " +
                                                   std::to_string(before) +
                                                   " AND name NOT LIKE 'sqlite_autoindex_%' ORDER BY rowid");
    // The message counts batches from 1, so index 1 is reported as batch 2.
    EXPECT_EQ(names, created[i]) << "batch " << i + 1;
  }
}

TEST(CanonicalSchema, WhitespaceIsCollapsedNeverRemoved) {
  // A run of mixed tabs, line breaks and spaces becomes one space, and whitespace at either end
  // disappears.
  EXPECT_EQ(normalize_sql_whitespace("  CREATE\tTABLE\n\n x (\r\n a )  "), "CREATE TABLE x ( a )");
  EXPECT_EQ(normalize_sql_whitespace("CHECK (x)"), "CHECK (x)");
  // Spacing around a parenthesis therefore stays significant, and two statements that SQLite would
  // read alike can still count as different texts.
  EXPECT_NE(normalize_sql_whitespace("CHECK (x)"), normalize_sql_whitespace("CHECK(x)"));
  // Unicode white space (no-break space, ideographic space) separates too; other text stays.
  EXPECT_EQ(normalize_sql_whitespace("a\u00a0b\u3000\u2028c 'Ä'"), "a b c 'Ä'");
  EXPECT_EQ(normalize_sql_whitespace(""), "");
  // The byte 0xFF cannot occur in valid UTF-8. It must pass through unchanged, and the space after
  // it must survive too.
  EXPECT_EQ(normalize_sql_whitespace("\xff x"), "\xff x");
}

}  // namespace
}  // namespace tova
