// The canonical schema of version 7. These statements are part of the file format: every open
// compares them (whitespace collapsed) with the database, so no token of them may ever change.
// Later schema changes belong to the migrations.

#include "storage/schema.h"

namespace tova {

namespace {

// The four fts5 tables are external-content indexes: they keep no copy of the text and read it
// from the content table by rowid, so the triggers must keep them in step. A 'delete' row has to
// carry the exact values indexed before, which is why the update triggers remove old.* and only
// then add new.*. In asset_files exactly one of the two paths is set: with both null the check is
// 1 <> 1, false, and the row is refused. Deleting an assets row cascades to its files, but a
// paste_items row on such a file restricts it and the whole delete fails.
constexpr std::string_view kBatch1 = R"SQL(
CREATE TABLE assets (
  asset_pk INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  content_sha256 TEXT,
  media_type TEXT,
  byte_size INTEGER CHECK(byte_size IS NULL OR byte_size >= 0),
  created_at_ms INTEGER NOT NULL,
  status TEXT NOT NULL DEFAULT 'available'
    CHECK(status IN ('available', 'missing', 'pending_delete')),
  unknown_json TEXT NOT NULL DEFAULT '{}'
    CHECK(json_valid(unknown_json))
) STRICT;

CREATE UNIQUE INDEX idx_assets_sha256
  ON assets(content_sha256)
  WHERE content_sha256 IS NOT NULL;

CREATE TABLE asset_files (
  asset_file_pk INTEGER PRIMARY KEY,
  asset_pk INTEGER NOT NULL REFERENCES assets(asset_pk) ON DELETE CASCADE,
  managed_path TEXT,
  external_path TEXT,
  role TEXT NOT NULL DEFAULT 'primary',
  byte_size INTEGER CHECK(byte_size IS NULL OR byte_size >= 0),
  modified_at_ms INTEGER,
  sha256 TEXT,
  is_present INTEGER NOT NULL DEFAULT 1 CHECK(is_present IN (0, 1)),
  retained_at_ms INTEGER,
  retained_reason TEXT,
  unknown_json TEXT NOT NULL DEFAULT '{}'
    CHECK(json_valid(unknown_json)),
  CHECK((managed_path IS NULL) <> (external_path IS NULL)),
  CHECK((retained_at_ms IS NULL) = (retained_reason IS NULL))
) STRICT;

-- A path is a location, not a lasting identity of a file: the same location may be overwritten
-- later. Each distinct pair of path and content hash is therefore an immutable file occurrence
-- with its own asset_file_pk.
CREATE UNIQUE INDEX idx_asset_files_managed_identity
  ON asset_files(managed_path, sha256)
  WHERE managed_path IS NOT NULL AND sha256 IS NOT NULL;

CREATE UNIQUE INDEX idx_asset_files_external_identity
  ON asset_files(external_path, sha256)
  WHERE external_path IS NOT NULL AND sha256 IS NOT NULL;

CREATE INDEX idx_asset_files_managed_path
  ON asset_files(managed_path, asset_file_pk)
  WHERE managed_path IS NOT NULL;

CREATE INDEX idx_asset_files_external_path
  ON asset_files(external_path, asset_file_pk)
  WHERE external_path IS NOT NULL;

CREATE INDEX idx_asset_files_asset
  ON asset_files(asset_pk);

CREATE TABLE asset_gc_queue (
  gc_pk INTEGER PRIMARY KEY,
  asset_file_pk INTEGER NOT NULL UNIQUE
    REFERENCES asset_files(asset_file_pk) ON DELETE CASCADE,
  managed_path TEXT NOT NULL,
  expected_sha256 TEXT NOT NULL CHECK(length(expected_sha256) = 64),
  expected_byte_size INTEGER NOT NULL CHECK(expected_byte_size >= 0),
  quarantine_path TEXT,
  state TEXT NOT NULL DEFAULT 'pending'
    CHECK(state IN ('pending', 'moving', 'retry')),
  attempts INTEGER NOT NULL DEFAULT 0 CHECK(attempts >= 0),
  eligible_at_ms INTEGER NOT NULL,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  last_error TEXT
) STRICT;

CREATE INDEX idx_asset_gc_due
  ON asset_gc_queue(eligible_at_ms, gc_pk);

CREATE TABLE ocr_records (
  record_pk INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  timestamp_ms INTEGER NOT NULL,
  result TEXT NOT NULL DEFAULT '',
  ocr_status TEXT,
  prompt_name TEXT,
  prompt_text TEXT,
  engine TEXT,
  model TEXT,
  image_asset_file_pk INTEGER REFERENCES asset_files(asset_file_pk) ON DELETE SET NULL,
  archived_month TEXT,
  sort_key INTEGER NOT NULL,
  row_version INTEGER NOT NULL DEFAULT 1 CHECK(row_version >= 1),
  deleted_at_ms INTEGER,
  delete_batch_id TEXT,
  unknown_json TEXT NOT NULL DEFAULT '{}'
    CHECK(json_valid(unknown_json)),
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
) STRICT;

CREATE INDEX idx_ocr_sort_key_global
  ON ocr_records(sort_key DESC);

CREATE INDEX idx_ocr_active_time
  ON ocr_records(sort_key DESC, record_pk DESC)
  WHERE archived_month IS NULL AND deleted_at_ms IS NULL;

CREATE INDEX idx_ocr_active_age
  ON ocr_records(timestamp_ms, record_pk)
  WHERE deleted_at_ms IS NULL AND archived_month IS NULL;

CREATE INDEX idx_ocr_archived_time_global
  ON ocr_records(sort_key DESC, record_pk DESC)
  WHERE archived_month IS NOT NULL AND deleted_at_ms IS NULL;

CREATE INDEX idx_ocr_all_time
  ON ocr_records(sort_key DESC, record_pk DESC)
  WHERE deleted_at_ms IS NULL;

CREATE INDEX idx_ocr_archive_month_time
  ON ocr_records(archived_month, sort_key DESC, record_pk DESC)
  WHERE archived_month IS NOT NULL AND deleted_at_ms IS NULL;

CREATE INDEX idx_ocr_deleted_batch
  ON ocr_records(delete_batch_id, deleted_at_ms)
  WHERE deleted_at_ms IS NOT NULL;

CREATE TABLE ocr_versions (
  version_pk INTEGER PRIMARY KEY,
  id TEXT NOT NULL,
  record_pk INTEGER NOT NULL REFERENCES ocr_records(record_pk) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL,
  result TEXT NOT NULL,
  prompt_name TEXT,
  prompt_text TEXT,
  engine TEXT,
  model TEXT,
  timestamp_ms INTEGER NOT NULL,
  unknown_json TEXT NOT NULL DEFAULT '{}'
    CHECK(json_valid(unknown_json)),
  UNIQUE(record_pk, id),
  UNIQUE(record_pk, ordinal)
) STRICT;

CREATE INDEX idx_ocr_versions_record_time
  ON ocr_versions(record_pk, timestamp_ms DESC, version_pk DESC);

CREATE VIRTUAL TABLE ocr_records_fts USING fts5(
  result,
  content='ocr_records',
  content_rowid='record_pk',
  tokenize='trigram'
);

CREATE TRIGGER ocr_records_fts_ai AFTER INSERT ON ocr_records BEGIN
  INSERT INTO ocr_records_fts(rowid, result) VALUES (new.record_pk, new.result);
END;

CREATE TRIGGER ocr_records_fts_ad AFTER DELETE ON ocr_records BEGIN
  INSERT INTO ocr_records_fts(ocr_records_fts, rowid, result)
  VALUES ('delete', old.record_pk, old.result);
END;

CREATE TRIGGER ocr_records_fts_au AFTER UPDATE OF result ON ocr_records BEGIN
  INSERT INTO ocr_records_fts(ocr_records_fts, rowid, result)
  VALUES ('delete', old.record_pk, old.result);
  INSERT INTO ocr_records_fts(rowid, result) VALUES (new.record_pk, new.result);
END;

CREATE TABLE paste_items (
  item_pk INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL CHECK(kind IN ('text', 'image')),
  text_content TEXT,
  asset_file_pk INTEGER NOT NULL
    REFERENCES asset_files(asset_file_pk) ON DELETE RESTRICT,
  filename TEXT NOT NULL,
  byte_size INTEGER NOT NULL DEFAULT 0 CHECK(byte_size >= 0),
  line_count INTEGER NOT NULL DEFAULT 0 CHECK(line_count >= 0),
  modified_at_ms INTEGER NOT NULL,
  archived_month TEXT,
  unknown_json TEXT NOT NULL DEFAULT '{}'
    CHECK(json_valid(unknown_json)),
  CHECK(
    (kind = 'text' AND text_content IS NOT NULL)
    OR kind = 'image'
  )
) STRICT;

CREATE INDEX idx_paste_active_time
  ON paste_items(modified_at_ms DESC, item_pk DESC)
  WHERE archived_month IS NULL;

CREATE INDEX idx_paste_active_age
  ON paste_items(modified_at_ms, item_pk)
  WHERE archived_month IS NULL;

CREATE INDEX idx_paste_archived_time_global
  ON paste_items(modified_at_ms DESC, item_pk DESC)
  WHERE archived_month IS NOT NULL;

CREATE INDEX idx_paste_all_time
  ON paste_items(modified_at_ms DESC, item_pk DESC);

CREATE INDEX idx_paste_archive_month_time
  ON paste_items(archived_month, modified_at_ms DESC, item_pk DESC)
  WHERE archived_month IS NOT NULL;

CREATE VIRTUAL TABLE paste_items_fts USING fts5(
  text_content,
  content='paste_items',
  content_rowid='item_pk',
  tokenize='trigram'
);

CREATE TRIGGER paste_items_fts_ai AFTER INSERT ON paste_items BEGIN
  INSERT INTO paste_items_fts(rowid, text_content)
  VALUES (new.item_pk, new.text_content);
END;

CREATE TRIGGER paste_items_fts_ad AFTER DELETE ON paste_items BEGIN
  INSERT INTO paste_items_fts(paste_items_fts, rowid, text_content)
  VALUES ('delete', old.item_pk, old.text_content);
END;

CREATE TRIGGER paste_items_fts_au AFTER UPDATE OF text_content ON paste_items BEGIN
  INSERT INTO paste_items_fts(paste_items_fts, rowid, text_content)
  VALUES ('delete', old.item_pk, old.text_content);
  INSERT INTO paste_items_fts(rowid, text_content)
  VALUES (new.item_pk, new.text_content);
END;

CREATE TABLE path_references (
  path_ref_pk INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  original_path TEXT NOT NULL,
  backup_asset_file_pk INTEGER REFERENCES asset_files(asset_file_pk) ON DELETE SET NULL,
  backup_path TEXT,
  filename TEXT NOT NULL,
  byte_size INTEGER NOT NULL CHECK(byte_size >= 0),
  created_at_ms INTEGER NOT NULL,
  archived_month TEXT,
  unknown_json TEXT NOT NULL DEFAULT '{}'
    CHECK(json_valid(unknown_json))
) STRICT;

CREATE INDEX idx_path_refs_active_time
  ON path_references(created_at_ms DESC, path_ref_pk DESC)
  WHERE archived_month IS NULL;

CREATE INDEX idx_path_refs_active_age
  ON path_references(created_at_ms, path_ref_pk)
  WHERE archived_month IS NULL;

CREATE INDEX idx_path_refs_archived_time_global
  ON path_references(created_at_ms DESC, path_ref_pk DESC)
  WHERE archived_month IS NOT NULL;

CREATE INDEX idx_path_refs_all_time
  ON path_references(created_at_ms DESC, path_ref_pk DESC);

CREATE INDEX idx_path_refs_archive_month_time
  ON path_references(archived_month, created_at_ms DESC, path_ref_pk DESC)
  WHERE archived_month IS NOT NULL;

CREATE VIRTUAL TABLE path_references_fts USING fts5(
  original_path,
  filename,
  id,
  content='path_references',
  content_rowid='path_ref_pk',
  tokenize='trigram'
);

CREATE TRIGGER path_references_fts_ai AFTER INSERT ON path_references BEGIN
  INSERT INTO path_references_fts(rowid, original_path, filename, id)
  VALUES (new.path_ref_pk, new.original_path, new.filename, new.id);
END;

CREATE TRIGGER path_references_fts_ad AFTER DELETE ON path_references BEGIN
  INSERT INTO path_references_fts(
    path_references_fts, rowid, original_path, filename, id
  )
  VALUES (
    'delete', old.path_ref_pk, old.original_path, old.filename, old.id
  );
END;

CREATE TRIGGER path_references_fts_au
AFTER UPDATE OF original_path, filename, id ON path_references BEGIN
  INSERT INTO path_references_fts(
    path_references_fts, rowid, original_path, filename, id
  )
  VALUES (
    'delete', old.path_ref_pk, old.original_path, old.filename, old.id
  );
  INSERT INTO path_references_fts(rowid, original_path, filename, id)
  VALUES (new.path_ref_pk, new.original_path, new.filename, new.id);
END;

CREATE TABLE pdf_projects (
  project_pk INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  source_path TEXT NOT NULL,
  source_asset_file_pk INTEGER REFERENCES asset_files(asset_file_pk) ON DELETE SET NULL,
  page_count INTEGER NOT NULL CHECK(page_count >= 0),
  created_at_ms INTEGER NOT NULL,
  title TEXT,
  unknown_json TEXT NOT NULL DEFAULT '{}'
    CHECK(json_valid(unknown_json))
) STRICT;

CREATE INDEX idx_pdf_projects_time
  ON pdf_projects(created_at_ms DESC, project_pk DESC);

CREATE TABLE pdf_project_files (
  project_file_pk INTEGER PRIMARY KEY,
  project_pk INTEGER NOT NULL REFERENCES pdf_projects(project_pk) ON DELETE CASCADE,
  asset_file_pk INTEGER NOT NULL REFERENCES asset_files(asset_file_pk) ON DELETE CASCADE,
  role TEXT NOT NULL,
  page_index INTEGER NOT NULL DEFAULT -1 CHECK(page_index >= -1),
  variant_key TEXT NOT NULL DEFAULT '',
  unknown_json TEXT NOT NULL DEFAULT '{}'
    CHECK(json_valid(unknown_json)),
  UNIQUE(project_pk, role, page_index, variant_key)
) STRICT;

CREATE INDEX idx_pdf_project_files_project_role
  ON pdf_project_files(project_pk, role, page_index, project_file_pk);

CREATE TABLE pdf_pages (
  page_pk INTEGER PRIMARY KEY,
  project_pk INTEGER NOT NULL REFERENCES pdf_projects(project_pk) ON DELETE CASCADE,
  page_index INTEGER NOT NULL CHECK(page_index >= 0),
  status TEXT NOT NULL,
  current_text TEXT,
  char_count INTEGER NOT NULL DEFAULT 0 CHECK(char_count >= 0),
  prompt_name TEXT,
  updated_at_ms INTEGER NOT NULL,
  verified INTEGER NOT NULL DEFAULT 0 CHECK(verified IN (0, 1)),
  unknown_json TEXT NOT NULL DEFAULT '{}'
    CHECK(json_valid(unknown_json)),
  UNIQUE(project_pk, page_index)
) STRICT;

CREATE INDEX idx_pdf_pages_project_status
  ON pdf_pages(project_pk, status, page_index);

CREATE VIRTUAL TABLE pdf_pages_fts USING fts5(
  current_text,
  content='pdf_pages',
  content_rowid='page_pk',
  tokenize='trigram'
);

CREATE TRIGGER pdf_pages_fts_ai AFTER INSERT ON pdf_pages BEGIN
  INSERT INTO pdf_pages_fts(rowid, current_text)
  VALUES (new.page_pk, new.current_text);
END;

CREATE TRIGGER pdf_pages_fts_ad AFTER DELETE ON pdf_pages BEGIN
  INSERT INTO pdf_pages_fts(pdf_pages_fts, rowid, current_text)
  VALUES ('delete', old.page_pk, old.current_text);
END;

CREATE TRIGGER pdf_pages_fts_au AFTER UPDATE OF current_text ON pdf_pages BEGIN
  INSERT INTO pdf_pages_fts(pdf_pages_fts, rowid, current_text)
  VALUES ('delete', old.page_pk, old.current_text);
  INSERT INTO pdf_pages_fts(rowid, current_text)
  VALUES (new.page_pk, new.current_text);
END;

CREATE TABLE pdf_page_versions (
  version_pk INTEGER PRIMARY KEY,
  id TEXT NOT NULL,
  page_pk INTEGER NOT NULL REFERENCES pdf_pages(page_pk) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL,
  text TEXT NOT NULL,
  prompt_name TEXT,
  source TEXT NOT NULL,
  timestamp_ms INTEGER NOT NULL,
  unknown_json TEXT NOT NULL DEFAULT '{}'
    CHECK(json_valid(unknown_json)),
  UNIQUE(page_pk, id),
  UNIQUE(page_pk, ordinal)
) STRICT;

CREATE INDEX idx_pdf_versions_page_time
  ON pdf_page_versions(page_pk, timestamp_ms DESC, version_pk DESC);
)SQL";

// Ties an annotation document to two different file occurrences, the source and the rendered one.
// The source is UNIQUE, so a source file has at most one document and a second insert for it
// fails. Both references are RESTRICT: neither asset_files row can go before the document does.
// The UNIQUE constraint already indexes the source column; the rendered column needs the index
// below, or each delete in asset_files would scan this table to check the reference. The JSON must
// be an object: '[]' passes json_valid, but its json_type is 'array', so the row is refused.
constexpr std::string_view kBatch2 = R"SQL(
CREATE TABLE annotation_documents (
  annotation_document_pk INTEGER PRIMARY KEY,
  source_asset_file_pk INTEGER NOT NULL UNIQUE
    REFERENCES asset_files(asset_file_pk) ON DELETE RESTRICT,
  rendered_asset_file_pk INTEGER NOT NULL
    REFERENCES asset_files(asset_file_pk) ON DELETE RESTRICT,
  document_json TEXT NOT NULL
    CHECK(json_valid(document_json) AND json_type(document_json) = 'object'),
  source_width INTEGER NOT NULL CHECK(source_width > 0),
  source_height INTEGER NOT NULL CHECK(source_height > 0),
  output_width INTEGER NOT NULL CHECK(output_width > 0),
  output_height INTEGER NOT NULL CHECK(output_height > 0),
  updated_at_ms INTEGER NOT NULL,
  CHECK(source_asset_file_pk <> rendered_asset_file_pk)
) STRICT;

CREATE INDEX idx_annotation_documents_rendered_asset
  ON annotation_documents(rendered_asset_file_pk);
)SQL";

// Tags are shared by the three record kinds, each through its own link table. Uniqueness lies on
// name_key, not on name, so two tags may show the same name as long as their keys differ. The
// composite primary key refuses a second link of the same pair, say record 3 with tag 8, and
// serves lookups that start from the record; the reversed index serves those that start from the
// tag, including the cascade when a tag is deleted. That cascade removes links only, never the
// records. SQLite applies it only on connections with foreign key enforcement switched on.
constexpr std::string_view kBatch3 = R"SQL(
CREATE TABLE tags (
  tag_pk INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  name_key TEXT NOT NULL UNIQUE,
  row_version INTEGER NOT NULL DEFAULT 1 CHECK(row_version >= 1)
) STRICT;

CREATE TABLE ocr_record_tags (
  record_pk INTEGER NOT NULL REFERENCES ocr_records(record_pk) ON DELETE CASCADE,
  tag_pk INTEGER NOT NULL REFERENCES tags(tag_pk) ON DELETE CASCADE,
  PRIMARY KEY(record_pk, tag_pk)
) STRICT;

CREATE INDEX idx_ocr_record_tags_tag_record
  ON ocr_record_tags(tag_pk, record_pk);

CREATE TABLE paste_item_tags (
  item_pk INTEGER NOT NULL REFERENCES paste_items(item_pk) ON DELETE CASCADE,
  tag_pk INTEGER NOT NULL REFERENCES tags(tag_pk) ON DELETE CASCADE,
  PRIMARY KEY(item_pk, tag_pk)
) STRICT;

CREATE INDEX idx_paste_item_tags_tag_item
  ON paste_item_tags(tag_pk, item_pk);

CREATE TABLE path_reference_tags (
  path_ref_pk INTEGER NOT NULL REFERENCES path_references(path_ref_pk) ON DELETE CASCADE,
  tag_pk INTEGER NOT NULL REFERENCES tags(tag_pk) ON DELETE CASCADE,
  PRIMARY KEY(path_ref_pk, tag_pk)
) STRICT;

CREATE INDEX idx_path_reference_tags_tag_path_ref
  ON path_reference_tags(tag_pk, path_ref_pk);
)SQL";

// The shape that the later pin tables repeat. The record key is itself the primary key, so a
// record has at most one pin here, and deleting the record removes it. A soft delete, which only
// sets deleted_at_ms, leaves the pin in place. Positions are not unique: records 4 and 9 may both
// stand at 0, and the index then orders them by record_pk, 4 before 9. This also lets positions be
// rewritten row by row without a collision halfway. BETWEEN includes both ends, so 1000000 is
// accepted and 1000001 refused; a pinned_at_ms of 0 is refused too.
constexpr std::string_view kBatch4 = R"SQL(
CREATE TABLE favorite_pins (
  record_pk INTEGER PRIMARY KEY REFERENCES ocr_records(record_pk) ON DELETE CASCADE,
  position INTEGER NOT NULL CHECK(position BETWEEN 0 AND 1000000),
  pinned_at_ms INTEGER NOT NULL CHECK(pinned_at_ms > 0)
) STRICT;

CREATE INDEX idx_favorite_pins_position
  ON favorite_pins(position, record_pk);
)SQL";

// Pins for the two record kinds that batch 4 leaves out, each keyed by its own table's primary
// key, since item_pk and path_ref_pk count independently: item 5 and path reference 5 are
// unrelated rows. Batch 7 later reads both tables with SELECT pin.*, so their column order (key,
// position, pinned_at_ms) has to match the archive tables it fills. Like the other batches, this
// one uses plain CREATE without IF NOT EXISTS: running it on a file that already has these tables
// fails, so a batch may be applied only once to a file.
constexpr std::string_view kBatch5 = R"SQL(
CREATE TABLE paste_pins (
  item_pk INTEGER PRIMARY KEY REFERENCES paste_items(item_pk) ON DELETE CASCADE,
  position INTEGER NOT NULL CHECK(position BETWEEN 0 AND 1000000),
  pinned_at_ms INTEGER NOT NULL CHECK(pinned_at_ms > 0)
) STRICT;

CREATE INDEX idx_paste_pins_position
  ON paste_pins(position, item_pk);

CREATE TABLE path_reference_pins (
  path_ref_pk INTEGER PRIMARY KEY REFERENCES path_references(path_ref_pk) ON DELETE CASCADE,
  position INTEGER NOT NULL CHECK(position BETWEEN 0 AND 1000000),
  pinned_at_ms INTEGER NOT NULL CHECK(pinned_at_ms > 0)
) STRICT;

CREATE INDEX idx_path_reference_pins_position
  ON path_reference_pins(position, path_ref_pk);
)SQL";

// Completes the pairs: OCR records had only favorite_pins, while pastes and path references had
// only their plain pin tables. After this batch each kind has two separate pin sets, and a record
// may stand in both with different positions, for example at 0 in history_pins and at 7 in
// favorite_pins. Nothing is copied from the older sets, so the new tables start empty. The naming
// is uneven and easy to mix up: for OCR records the unprefixed favorite_pins is the favorites set
// and history_pins the counterpart of paste_pins and path_reference_pins.
constexpr std::string_view kBatch6 = R"SQL(
CREATE TABLE history_pins (
  record_pk INTEGER PRIMARY KEY REFERENCES ocr_records(record_pk) ON DELETE CASCADE,
  position INTEGER NOT NULL CHECK(position BETWEEN 0 AND 1000000),
  pinned_at_ms INTEGER NOT NULL CHECK(pinned_at_ms > 0)
) STRICT;

CREATE INDEX idx_history_pins_position
  ON history_pins(position, record_pk);

CREATE TABLE paste_favorite_pins (
  item_pk INTEGER PRIMARY KEY REFERENCES paste_items(item_pk) ON DELETE CASCADE,
  position INTEGER NOT NULL CHECK(position BETWEEN 0 AND 1000000),
  pinned_at_ms INTEGER NOT NULL CHECK(pinned_at_ms > 0)
) STRICT;

CREATE INDEX idx_paste_favorite_pins_position
  ON paste_favorite_pins(position, item_pk);

CREATE TABLE path_reference_favorite_pins (
  path_ref_pk INTEGER PRIMARY KEY REFERENCES path_references(path_ref_pk) ON DELETE CASCADE,
  position INTEGER NOT NULL CHECK(position BETWEEN 0 AND 1000000),
  pinned_at_ms INTEGER NOT NULL CHECK(pinned_at_ms > 0)
) STRICT;

CREATE INDEX idx_path_reference_favorite_pins_position
  ON path_reference_favorite_pins(position, path_ref_pk);
)SQL";

// The only batch that also moves data. Each INSERT copies the pins of records whose archived_month
// is set, and must follow the CREATE TABLE of its target. It is a copy: if record 12 is archived
// and pinned at 3 in history_pins, it gains the row (12, 3, same time) in ocr_archive_pins and
// keeps the old one. Favorite pins are not read, and deleted_at_ms is not tested, so a
// soft-deleted archived record is copied as well. SELECT pin.* matches columns by position, not by
// name. On a newly built database the sources are empty and the inserts add nothing.
constexpr std::string_view kBatch7 = R"SQL(
CREATE TABLE ocr_archive_pins (
  record_pk INTEGER PRIMARY KEY REFERENCES ocr_records(record_pk) ON DELETE CASCADE,
  position INTEGER NOT NULL CHECK(position BETWEEN 0 AND 1000000),
  pinned_at_ms INTEGER NOT NULL CHECK(pinned_at_ms > 0)
) STRICT;

CREATE INDEX idx_ocr_archive_pins_position
  ON ocr_archive_pins(position, record_pk);

INSERT INTO ocr_archive_pins
SELECT pin.* FROM history_pins pin
JOIN ocr_records r ON r.record_pk = pin.record_pk
WHERE r.archived_month IS NOT NULL;

CREATE TABLE paste_archive_pins (
  item_pk INTEGER PRIMARY KEY REFERENCES paste_items(item_pk) ON DELETE CASCADE,
  position INTEGER NOT NULL CHECK(position BETWEEN 0 AND 1000000),
  pinned_at_ms INTEGER NOT NULL CHECK(pinned_at_ms > 0)
) STRICT;

CREATE INDEX idx_paste_archive_pins_position
  ON paste_archive_pins(position, item_pk);

INSERT INTO paste_archive_pins
SELECT pin.* FROM paste_pins pin
JOIN paste_items r ON r.item_pk = pin.item_pk
WHERE r.archived_month IS NOT NULL;

CREATE TABLE path_reference_archive_pins (
  path_ref_pk INTEGER PRIMARY KEY REFERENCES path_references(path_ref_pk) ON DELETE CASCADE,
  position INTEGER NOT NULL CHECK(position BETWEEN 0 AND 1000000),
  pinned_at_ms INTEGER NOT NULL CHECK(pinned_at_ms > 0)
) STRICT;

CREATE INDEX idx_path_reference_archive_pins_position
  ON path_reference_archive_pins(position, path_ref_pk);

INSERT INTO path_reference_archive_pins
SELECT pin.* FROM path_reference_pins pin
JOIN path_references r ON r.path_ref_pk = pin.path_ref_pk
WHERE r.archived_month IS NOT NULL;
)SQL";

}  // namespace

// The position in the list carries the version: for N from 5 to 7, batch N is at index N - 1. A
// file at version 5 therefore still needs indexes 5 and 6, in that order, while an empty one needs
// all seven from index 0. The order matters because later batches refer to earlier tables, and
// batch 7 reads pins from tables made in batches 5 and 6. An element is a whole script, not one
// statement, and trigger bodies contain semicolons of their own, so cutting it at each semicolon
// would break the triggers.
const std::vector<std::string_view>& canonical_schema_batches() {
  // Built on the first call and shared by all later ones; C++ makes this initialization happen
  // once even when threads call at the same time. Being local to the function, the list is also
  // ready for a caller that runs during the static initialization of another source file. The
  // elements are views into string literals, which live as long as the program, so copying an
  // element copies no SQL and cannot dangle. The seven entries correspond to kSchemaVersion, which
  // is a separate constant: nothing here ties the two together at compile time.
  static const std::vector<std::string_view> batches = {kBatch1, kBatch2, kBatch3, kBatch4,
                                                        kBatch5, kBatch6, kBatch7};
  // Returns the static list itself, not a copy, so callers may keep the reference; const keeps
  // them from reordering or adding batches for everyone else.
  return batches;
}

}  // namespace tova
