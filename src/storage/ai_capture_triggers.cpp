// The change-capture triggers of AI writes. One generator builds every capture trigger from ten
// parts; the tables below list the instances. The triggers read the write context of the current
// transaction (ai_write_context): source "ai" records a reviewable ai_changes row, "manual" is
// stopped by a pending unapproved AI change and supersedes what it overrides, "privacy" and no
// context at all ("system") supersede, "undo" neither records nor supersedes.

#include <fmt/format.h>

#include "storage/schema.h"

namespace tova {

namespace {

// The scalar subquery gives NULL when no context row exists. A plain comparison such as
// source='ai' is then not true, and places that must treat a missing context as a source of its
// own wrap this in COALESCE(…,'system').
constexpr std::string_view kSrc = "(SELECT source FROM ai_write_context WHERE singleton=1)";
constexpr std::string_view kOp = "(SELECT operation_id FROM ai_write_context WHERE singleton=1)";
// unixepoch('subsec') returns seconds with a fraction, so multiplying by 1000 and casting gives
// whole milliseconds: 12.345 seconds becomes 12345.
constexpr std::string_view kNow = "(CAST(unixepoch('subsec') * 1000 AS INTEGER))";
// The ids the current write may pass over, unpacked from a JSON array. A missing or null list
// becomes '[]', and since "id NOT IN (empty list)" is true, every matching pending change then
// blocks a manual write.
constexpr std::string_view kApprovedIds =
    "(SELECT value FROM json_each(COALESCE((SELECT approved_json FROM ai_write_context WHERE "
    "singleton=1),'[]')))";

// The key column must have the same name in the record table and in its tag link and pin tables,
// because the generated joins and lookups use this one name on both sides.
struct KindInfo {
  const char* kind;
  const char* table;
  const char* key;
  const char* tag_links;
  const char* group_key;  // member of unknown_json holding the record's group object
  const char* pins[3];
};

// The spelling of the pin tables matters: a name containing "favorite" or "archive" decides the
// captured field and the scope stored in the pin's JSON. Kind "tag" also has triggers but no row
// here, as it has no links, pins or group object.
constexpr KindInfo kTriggerKinds[] = {
    {"ocr", "ocr_records", "record_pk", "ocr_record_tags", "imageGroup",
     {"history_pins", "ocr_archive_pins", "favorite_pins"}},
    {"paste", "paste_items", "item_pk", "paste_item_tags", "recordGroup",
     {"paste_pins", "paste_archive_pins", "paste_favorite_pins"}},
    {"path_ref", "path_references", "path_ref_pk", "path_reference_tags", "recordGroup",
     {"path_reference_pins", "path_reference_archive_pins", "path_reference_favorite_pins"}},
};

// The pointer refers to the static table and stays valid for the whole run. The result is null for
// "tag", so callers that can receive that kind must check it.
const KindInfo* kind_info(std::string_view kind) {
  for (const auto& k : kTriggerKinds)
    if (kind == k.kind) return &k;
  return nullptr;
}

// Gives the change just captured only when it is used after the capture's INSERT in the same body:
// that row got MAX(sequence)+1 and so sorts first. Used earlier, it would name the operation's
// previous change, or give NULL.
std::string latest_change_of_operation() {
  return fmt::format("(SELECT id FROM ai_changes WHERE operation_id={} ORDER BY sequence DESC LIMIT 1)", kOp);
}

// The record id here is an SQL expression such as NEW.record_id, not a value, so it is spliced in
// unquoted. Each form ends in the id itself, so the label still has a text when the row is not
// found. An OCR text that is empty also falls back to the id, and an empty paste text falls back
// to the file name first.
std::string record_label_expr(const AiChangeTriggerSpec& s) {
  const std::string& rid = s.record_id;
  if (s.kind == "ocr")
    return fmt::format("COALESCE(NULLIF((SELECT substr(result,1,80) FROM ocr_records WHERE id={0}),''),{0})", rid);
  if (s.kind == "paste")
    return fmt::format(
        "COALESCE((SELECT COALESCE(NULLIF(substr(text_content,1,80),''),filename) FROM paste_items "
        "WHERE id={0}),{0})",
        rid);
  if (s.kind == "path_ref")
    return fmt::format("COALESCE((SELECT filename FROM path_references WHERE id={0}),{0})", rid);
  return fmt::format("COALESCE((SELECT name FROM tags WHERE id={0}),{0})", rid);
}

// Reads the group from the stored row while the trigger runs, for example
// json_extract(unknown_json,'$.recordGroup.id') from paste_items. The literal NULL for a kind
// without group data keeps the surrounding SQL valid.
std::string record_group_expr(const AiChangeTriggerSpec& s) {
  const KindInfo* k = kind_info(s.kind);
  if (!k) return "NULL";
  return fmt::format("(SELECT json_extract(unknown_json,'$.{}.id') FROM {} WHERE id={})", k->group_key,
                     k->table, s.record_id);
}

// A move from g1 to g2 yields both ids, a change inside g1 yields g1 once because UNION drops
// duplicates, and joining from no group yields NULL and g2. Users of the list must therefore cope
// with a NULL row.
std::string group_ids_expr(const AiChangeTriggerSpec& s) {
  return fmt::format("SELECT json_extract({},'$.id') AS group_id UNION SELECT json_extract({},'$.id')",
                     s.before, s.after);
}

// Decides which earlier changes a write collides with. Besides the same field key, a whole-record
// change collides with everything on that record, in both directions. The favorite timestamp (key
// 'favorite') and a favorite pin (key 'pin:paste_favorite_pins') collide through their shared
// field name. An identity write on an OCR or paste record also collides with a change of its text.
std::string pending_match_expr(const AiChangeTriggerSpec& s) {
  std::string match = fmt::format(
      "(kind='{0}' AND record_id={1} AND (field_key={2} OR field='record' OR '{3}'='record' OR "
      "(field='favorite' AND '{3}'='favorite') OR (field='text' AND '{3}'='identity' AND "
      "{2}='identity' AND '{0}' IN ('ocr','paste'))))",
      s.kind, s.record_id, s.field_key, s.field);
  // A group edit also affects the other members, so pending group and archive changes of other
  // records of the same kind match through their bundle id. The 'group:' prefix must stay the one
  // bundle_expr writes. A NULL group id makes a NULL bundle, which never equals a stored one.
  if (s.field == "group")
    return fmt::format(
        "({} OR (kind='{}' AND field IN ('group','archive') AND bundle_id IN (SELECT 'group:' || "
        "group_id FROM ({}))))",
        match, s.kind, group_ids_expr(s));
  // There is no kind test here, because one content group can hold records of different kinds: a
  // write to a paste member collides with a change on an OCR member of the same group.
  if (s.field == "content_group")
    return fmt::format(
        "({} OR (field='content_group' AND bundle_id IN (SELECT 'content-group:' || group_id FROM ({}))))",
        match, group_ids_expr(s));
  return match;
}

// The bundle id ties together changes that belong to one decision, and pending_match_expr looks
// some of them up by it. A pin on record r1 gives 'pin:history_pins:r1', so each pin table has its
// own bundle per record.
std::string bundle_expr(const AiChangeTriggerSpec& s) {
  const std::string& rid = s.record_id;
  if (s.field == "pin") return fmt::format("{} || ':' || {}", s.field_key, rid);
  // Membership in a content group comes first. Otherwise the old group's id wins over the new one:
  // a move from g1 to g2 is bundled as 'group:g1', while a first join to g2 has no old id and
  // becomes 'group:g2'. The record id is the last resort.
  if (s.field == "group")
    return fmt::format(
        "COALESCE((SELECT 'content-group:' || group_id FROM content_group_members WHERE kind='{0}' "
        "AND record_id={1}), 'group:' || COALESCE(json_extract({2},'$.id'),json_extract({3},'$.id'),{1}))",
        s.kind, rid, s.before, s.after);
  // Archiving grouped records gives each of them the same 'group:' bundle, which is how a later
  // group edit finds them. A record outside a group gets a bundle of its own.
  if (s.field == "archive")
    return fmt::format("CASE WHEN {0} IS NOT NULL THEN 'group:' || {0} ELSE 'archive:' || {1} END",
                       record_group_expr(s), rid);
  if (s.field == "favorite") return fmt::format("'favorite:' || {}", rid);
  if (s.field == "content_group")
    return fmt::format("'content-group:' || COALESCE(json_extract({},'$.id'),json_extract({},'$.id'))",
                       s.before, s.after);
  // Tag changes land here too, so adding two tags to record r1 gives two changes in the single
  // bundle 'tags:r1'.
  return fmt::format("'{}:' || {}", s.field, rid);
}

// Notes records that carry the private tag when a change touches them.
std::string private_note_stmt(const AiChangeTriggerSpec& s) {
  // An empty result makes capture_body leave the statement out. The statement has no source test,
  // so it runs for any writer. Removing the private link itself is still noticed, because the link
  // captures run BEFORE DELETE, while the joined row exists.
  const KindInfo* k = kind_info(s.kind);
  if (!k) return {};
  std::string sql = fmt::format(
      "INSERT OR IGNORE INTO ai_private_records(kind,record_id) SELECT '{0}',{1} WHERE EXISTS("
      "SELECT 1 FROM {2} l JOIN {3} r ON r.{4}=l.{4} JOIN tags t ON t.tag_pk=l.tag_pk "
      "WHERE r.id={1} AND t.id='system:private')",
      s.kind, s.record_id, k->tag_links, k->table, k->key);
  // For identity, record and text changes the private tag alone is enough. For other fields, such
  // as tags or pins, a record tagged automatically with one of these open reasons is not noted
  // yet.
  if (s.field != "identity" && s.field != "record" && s.field != "text") {
    // A record the privacy scan marked automatically is still waiting for its decision.
    sql += fmt::format(
        " AND NOT EXISTS(SELECT 1 FROM {} WHERE id={} AND "
        "json_extract(unknown_json,'$.privacyManagement.automatic')=1 AND "
        "json_extract(unknown_json,'$.privacyManagement.reason') IN "
        "('unreadable','model_pending','batch_pending','model_error','review_required','too_large'))",
        k->table, s.record_id);
  }
  // The semicolon is added only now because the condition above may still extend the same WHERE
  // clause.
  return sql + ";";
}

// A tag linked by a non-AI write can no longer have its AI creation undone.
std::string tag_fix_stmt(const AiChangeTriggerSpec& s) {
  // The field key is 'tags:' and the tag id, so substr from position 6 cuts off the five-character
  // prefix: 'tags:t1' gives 't1'. IS NOT is used for the operation because it may be NULL outside
  // an operation, where <> would match nothing.
  if (s.field != "tags") return {};
  return fmt::format(
      "UPDATE ai_changes SET status=CASE WHEN status='pending' THEN 'superseded' ELSE status END, "
      "undo_retained=0, reason='later_change', resolved_at_ms={0} "
      "WHERE kind='tag' AND field='record' AND record_id=substr({1},6) AND undo_retained=1 "
      "AND operation_id IS NOT {2} AND COALESCE({3},'system') NOT IN ('ai','undo');",
      kNow, s.field_key, kOp, kSrc);
}

// Must run after the capture's INSERT, since its rows point to the change just written. An empty
// result means the field has no group state to keep.
std::string group_bookkeeping_stmts(const AiChangeTriggerSpec& s) {
  if (s.field == "group" || s.field == "content_group") {
    // Content groups share the one key 'content' across record kinds, while the older groups are
    // tracked separately for each kind.
    const std::string group_key = s.field == "group" ? s.kind : "content";
    const std::string gids = group_ids_expr(s);
    // The order is fixed: the revision row saves the head's present token before the second
    // statement overwrites it. If AI change c7 moves a record from g1 to g2, both groups get a
    // revision with their old token, and both heads become c7. Other writers set a random token
    // and an undo leaves the heads alone. The WHERE before ON CONFLICT also keeps SQLite from
    // reading ON as part of a join.
    return fmt::format(
        "INSERT INTO ai_group_revisions(change_id,kind,group_id,previous_token) "
        "SELECT {0},'{1}',g.group_id,(SELECT token FROM ai_group_heads WHERE kind='{1}' AND "
        "group_id=g.group_id) FROM ({2}) g WHERE g.group_id IS NOT NULL AND {3}='ai';\n"
        "  INSERT INTO ai_group_heads(kind,group_id,token) "
        "SELECT '{1}',g.group_id,CASE WHEN {3}='ai' THEN {0} ELSE lower(hex(randomblob(16))) END "
        "FROM ({2}) g WHERE g.group_id IS NOT NULL AND COALESCE({3},'system')<>'undo' "
        "ON CONFLICT(kind,group_id) DO UPDATE SET token=excluded.token;",
        latest_change_of_operation(), group_key, gids, kSrc);
  }
  if (s.field == "archive") {
    const std::string gid = record_group_expr(s);
    // Archiving does not change the group itself, so its current token is only noted beside the
    // change and the head is not moved. A group without a head yet is noted with a NULL token.
    return fmt::format(
        "INSERT INTO ai_group_snapshots(change_id,kind,group_id,token) "
        "SELECT {0},'{1}',{2},(SELECT token FROM ai_group_heads WHERE kind='{1}' AND group_id={2}) "
        "WHERE {3}='ai' AND {2} IS NOT NULL;",
        latest_change_of_operation(), s.kind, gid, kSrc);
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// The instances.

AiChangeTriggerSpec spec(std::string suffix, std::string table, std::string event, std::string condition,
                         std::string kind, std::string record_id, std::string field,
                         std::string field_key, std::string before, std::string after) {
  // The arguments differ in form. Kind and field are bare words that the templates put in quotes,
  // while record id, field key and the two values are SQL expressions copied as they are. A fixed
  // field key or value therefore brings its own quotes, as in "'text'" or "'null'".
  return AiChangeTriggerSpec{std::move(suffix),   std::move(table),     std::move(event),
                             std::move(condition), std::move(kind),     std::move(record_id),
                             std::move(field),    std::move(field_key), std::move(before),
                             std::move(after)};
}

std::string cleanup_value(const char* row) {
  return fmt::format(
      "json_object('reason',{0}.reason,'contentVersion',{0}.content_version,'state',{0}.state,"
      "'createdAtMs',{0}.created_at_ms)",
      row);
}

std::string paste_value(const char* row) {
  // The whole content state is stored, not only the text that changed. The trigger
  // ai_receipt_asset_refs reads '$.assetFilePk' from this JSON, so that member name must stay the
  // same in both places.
  return fmt::format(
      "json_object('text',{0}.text_content,'assetFilePk',{0}.asset_file_pk,'filename',{0}.filename,"
      "'byteSize',{0}.byte_size,'lineCount',{0}.line_count,'modifiedAtMs',{0}.modified_at_ms)",
      row);
}

std::string pin_value(const char* row, std::string_view pin_table) {
  // "favorite" is tested before "archive"; a table name with neither counts as history, as
  // paste_pins and path_reference_pins do.
  const char* scope = pin_table.find("favorite") != std::string_view::npos ? "favorites"
                      : pin_table.find("archive") != std::string_view::npos ? "archive"
                                                                            : "history";
  return fmt::format("json_object('position',{0}.position,'pinnedAtMs',{0}.pinned_at_ms,'scope','{1}')",
                     row, scope);
}

std::string member_value(const char* row) {
  // group_ids_expr and bundle_expr read the member 'id' from this JSON. The name and origin are
  // looked up in content_groups when the trigger runs, so the group row must still exist then;
  // otherwise those members become null.
  return fmt::format(
      "json_object('id',{0}.group_id,'position',{0}.position,"
      "'name',(SELECT name FROM content_groups WHERE id={0}.group_id),"
      "'createdAtMs',(SELECT created_at_ms FROM content_groups WHERE id={0}.group_id),"
      "'legacyKind',(SELECT legacy_kind FROM content_groups WHERE id={0}.group_id),"
      "'legacyId',(SELECT legacy_id FROM content_groups WHERE id={0}.group_id))",
      row);
}

std::string linked_record_id(const KindInfo& k, const char* row) {
  // Link and pin rows carry only the internal key, while changes are recorded under the public id.
  // If the record is not found this is NULL, and the WHEN clause built by ai_change_trigger_sql
  // keeps the trigger from firing.
  return fmt::format("(SELECT id FROM {0} WHERE {1}={2}.{1})", k.table, k.key, row);
}

std::string group_condition(const KindInfo& k) {
  // A missing group and a JSON null count as equal, since both types become 'null'. Objects whose
  // text differs are then compared as sets of path, type and value, so {"id":1,"name":"a"} and
  // {"name":"a","id":1} are no change. EXCEPT is needed in both directions: a removed member shows
  // up only in old minus new, an added one only in new minus old.
  const std::string path = fmt::format("'$.{}'", k.group_key);
  const std::string set_old = fmt::format("SELECT fullkey,type,atom FROM json_tree(OLD.unknown_json,{})", path);
  const std::string set_new = fmt::format("SELECT fullkey,type,atom FROM json_tree(NEW.unknown_json,{})", path);
  return fmt::format(
      "COALESCE(json_type(OLD.unknown_json,{0}),'null') IS NOT COALESCE(json_type(NEW.unknown_json,{0}),'null') "
      "OR (json_extract(OLD.unknown_json,{0}) IS NOT json_extract(NEW.unknown_json,{0}) AND "
      "(EXISTS({1} EXCEPT {2}) OR EXISTS({2} EXCEPT {1})))",
      path, set_old, set_new);
}

std::string identity_condition(std::initializer_list<const char*> columns) {
  // IS NOT also sees a change from or to NULL, which <> would miss. At least one column is
  // required, as an empty result would leave "WHEN ()", which is not valid SQL.
  std::string out;
  for (const char* c : columns) {
    if (!out.empty()) out += " OR ";
    out += fmt::format("OLD.{0} IS NOT NEW.{0}", c);
  }
  return out;
}

void add_record_kind_triggers(std::vector<AiChangeTriggerSpec>& out, const KindInfo& k) {
  // The name suffixes built below end up in the trigger names, so they must be unique across
  // kinds; starting them with the table name achieves that. Path references get no text trigger.
  const std::string kind = k.kind;
  const std::string t = k.table;
  const bool ocr = kind == "ocr";
  if (ocr)
    out.push_back(spec("ocr_records_text", t, "AFTER UPDATE", "OLD.result IS NOT NEW.result", kind, "NEW.id",
                       "text", "'text'", "json_quote(OLD.result)", "json_quote(NEW.result)"));
  if (kind == "paste")
    out.push_back(spec("paste_items_text", t, "AFTER UPDATE", "OLD.text_content IS NOT NEW.text_content",
                       kind, "NEW.id", "text", "'text'", paste_value("OLD"), paste_value("NEW")));

  // A record that was never a favorite yields NULL, which json_quote turns into the JSON null.
  // Marking it thus stores null before and the timestamp after.
  const std::string fav_old = "json_extract(OLD.unknown_json,'$.favoriteAtMs')";
  const std::string fav_new = "json_extract(NEW.unknown_json,'$.favoriteAtMs')";
  out.push_back(spec(t + "_favorite", t, "AFTER UPDATE", fav_old + " IS NOT " + fav_new, kind, "NEW.id",
                     "favorite", "'favorite'", "json_quote(" + fav_old + ")", "json_quote(" + fav_new + ")"));

  // json_extract on an object returns a JSON value, which json_quote leaves as it is instead of
  // wrapping it as a string. That is why '$.id' can later be read from the stored value.
  const std::string grp_old = fmt::format("json_extract(OLD.unknown_json,'$.{}')", k.group_key);
  const std::string grp_new = fmt::format("json_extract(NEW.unknown_json,'$.{}')", k.group_key);
  out.push_back(spec(t + "_group", t, "AFTER UPDATE", group_condition(k), kind, "NEW.id", "group", "'group'",
                     "json_quote(" + grp_old + ")", "json_quote(" + grp_new + ")"));

  // The value's shape depends on the kind: OCR records store an object with a month member, the
  // others the bare quoted value. Code reading these changes must expect both.
  out.push_back(spec(t + "_archive", t, "AFTER UPDATE", "OLD.archived_month IS NOT NEW.archived_month", kind,
                     "NEW.id", "archive", "'archive'",
                     ocr ? "json_object('month',OLD.archived_month)" : "json_quote(OLD.archived_month)",
                     ocr ? "json_object('month',NEW.archived_month)" : "json_quote(NEW.archived_month)"));

  // json('true') makes a real JSON boolean; a plain 'true' would be stored as a string.
  std::string created;
  if (ocr)
    created = "json_object('id',NEW.id,'text',NEW.result,'textComplete',json('true'))";
  else if (kind == "paste")
    created = "json_object('id',NEW.id,'filename',NEW.filename,'text',NEW.text_content,'textComplete',json('true'))";
  else
    created = "json_object('id',NEW.id,'filename',NEW.filename)";
  out.push_back(spec(t + "_created", t, "AFTER INSERT", "1", kind, "NEW.id", "record", "'record'", "'null'", created));
  // Deletes are captured BEFORE the row goes, because the label, private tag and group lookups of
  // the body still have to find it.
  out.push_back(spec(t + "_deleted", t, "BEFORE DELETE", "1", kind, "OLD.id", "record", "'record'",
                     "json_object('id',OLD.id)", "'null'"));

  // These columns say what the record is rather than how it is organized. Changing one is not
  // recorded as an AI change, so both values are null, but it still meets the review guard and
  // supersedes what it overrides.
  std::string identity;
  if (ocr)
    identity = identity_condition(
        {"deleted_at_ms", "image_asset_file_pk", "ocr_status", "prompt_name", "prompt_text", "engine", "model"});
  else if (kind == "paste")
    identity = identity_condition({"asset_file_pk", "filename"});
  else
    identity = identity_condition({"original_path", "backup_asset_file_pk", "filename", "backup_path"});
  out.push_back(spec(t + "_identity", t, "AFTER UPDATE", identity, kind, "NEW.id", "identity", "'identity'",
                     "'null'", "'null'"));

  // Setting the deletion time is captured in the same shape as a real delete. Clearing it again
  // does not meet the second condition, so a restore fires only the identity trigger.
  if (ocr)
    out.push_back(spec("ocr_soft_deleted", t, "AFTER UPDATE",
                       "OLD.deleted_at_ms IS NOT NEW.deleted_at_ms AND NEW.deleted_at_ms IS NOT NULL", kind,
                       "NEW.id", "record", "'record'", "json_object('id',OLD.id)", "'null'"));

  const std::string links = k.tag_links;
  // Each tag has its own field key, such as 'tags:t1', so changes to different tags of one record
  // do not collide with each other. The values are the JSON booleans for whether the link exists.
  out.push_back(spec(links + "_insert", links, "AFTER INSERT", "1", kind, linked_record_id(k, "NEW"), "tags",
                     "'tags:' || (SELECT id FROM tags WHERE tag_pk=NEW.tag_pk)", "'false'", "'true'"));
  out.push_back(spec(links + "_delete", links, "BEFORE DELETE", "1", kind, linked_record_id(k, "OLD"), "tags",
                     "'tags:' || (SELECT id FROM tags WHERE tag_pk=OLD.tag_pk)", "'true'", "'false'"));

  for (const char* pin : k.pins) {
    const std::string p = pin;
    // Favorite pins take the field 'favorite', so that they collide with the favorite timestamp.
    // The key still holds the table name, which keeps a history pin and an archive pin of the same
    // record apart.
    const std::string field = p.find("favorite") != std::string::npos ? "favorite" : "pin";
    const std::string key = "'pin:" + p + "'";
    out.push_back(spec(p + "_insert", p, "AFTER INSERT", "1", kind, linked_record_id(k, "NEW"), field, key,
                       "'null'", pin_value("NEW", p)));
    out.push_back(spec(p + "_update", p, "AFTER UPDATE",
                       "OLD.position IS NOT NEW.position OR OLD.pinned_at_ms IS NOT NEW.pinned_at_ms", kind,
                       linked_record_id(k, "NEW"), field, key, pin_value("OLD", p), pin_value("NEW", p)));
    out.push_back(spec(p + "_delete", p, "BEFORE DELETE", "1", kind, linked_record_id(k, "OLD"), field, key,
                       pin_value("OLD", p), "'null'"));
  }
}

// Both pointers refer to string literals. The name must be the one inside the CREATE TRIGGER text,
// since it is passed on separately as the trigger's name.
struct OwnedTriggerText {
  const char* name;
  const char* sql;
};

// Triggers that fit no capture pattern. A paste text change holds references to the assets of both
// its values until it is resolved or can no longer be undone; json_type='integer' skips values
// without an asset. The release trigger updates only a row whose flag is still set, so it does not
// repeat its own work. Removing a tag, or touching the annotations of a record's image, retires
// the retained changes that depend on it.
constexpr OwnedTriggerText kFixedTriggers[] = {
    {"ai_receipt_asset_refs", R"SQL(CREATE TRIGGER ai_receipt_asset_refs AFTER INSERT ON ai_changes
WHEN NEW.kind='paste' AND NEW.field='text'
BEGIN
  INSERT OR IGNORE INTO ai_asset_refs(change_id,asset_file_pk)
  SELECT NEW.id,json_extract(NEW.before_json,'$.assetFilePk')
  WHERE json_type(NEW.before_json,'$.assetFilePk')='integer';
  INSERT OR IGNORE INTO ai_asset_refs(change_id,asset_file_pk)
  SELECT NEW.id,json_extract(NEW.after_json,'$.assetFilePk')
  WHERE json_type(NEW.after_json,'$.assetFilePk')='integer';
END;)SQL"},
    {"ai_receipt_release_assets", R"SQL(CREATE TRIGGER ai_receipt_release_assets AFTER UPDATE OF status, undo_retained ON ai_changes
WHEN NEW.undo_retained=0 OR NEW.status IN ('undone','superseded','failed')
BEGIN
  UPDATE ai_changes SET undo_retained=0 WHERE id=NEW.id AND undo_retained<>0;
  DELETE FROM ai_asset_refs WHERE change_id=NEW.id;
END;)SQL"},
    {"ai_receipt_tag_removed", R"SQL(CREATE TRIGGER ai_receipt_tag_removed BEFORE DELETE ON tags
WHEN COALESCE((SELECT source FROM ai_write_context WHERE singleton=1),'system')!='undo'
BEGIN
  UPDATE ai_changes
  SET status=CASE WHEN status='pending' THEN 'superseded' ELSE status END,
      undo_retained=0, reason='later_change',
      resolved_at_ms=CAST(unixepoch('subsec')*1000 AS INTEGER)
  WHERE field_key='tags:' || OLD.id AND undo_retained=1;
END;)SQL"},
    {"ai_receipt_annotation_insert", R"SQL(CREATE TRIGGER ai_receipt_annotation_insert AFTER INSERT ON annotation_documents
BEGIN
  UPDATE ai_changes
  SET status=CASE WHEN status='pending' THEN 'superseded' ELSE status END,
      undo_retained=0, reason='later_change',
      resolved_at_ms=CAST(unixepoch('subsec')*1000 AS INTEGER)
  WHERE field='record' AND undo_retained=1 AND (
    (kind='ocr' AND record_id IN
      (SELECT id FROM ocr_records WHERE image_asset_file_pk=NEW.source_asset_file_pk))
    OR (kind='paste' AND record_id IN
      (SELECT id FROM paste_items WHERE asset_file_pk=NEW.source_asset_file_pk)));
END;)SQL"},
    {"ai_receipt_annotation_update", R"SQL(CREATE TRIGGER ai_receipt_annotation_update AFTER UPDATE ON annotation_documents
BEGIN
  UPDATE ai_changes
  SET status=CASE WHEN status='pending' THEN 'superseded' ELSE status END,
      undo_retained=0, reason='later_change',
      resolved_at_ms=CAST(unixepoch('subsec')*1000 AS INTEGER)
  WHERE field='record' AND undo_retained=1 AND (
    (kind='ocr' AND record_id IN
      (SELECT id FROM ocr_records WHERE image_asset_file_pk=NEW.source_asset_file_pk))
    OR (kind='paste' AND record_id IN
      (SELECT id FROM paste_items WHERE asset_file_pk=NEW.source_asset_file_pk)));
END;)SQL"},
    {"ai_receipt_annotation_delete", R"SQL(CREATE TRIGGER ai_receipt_annotation_delete BEFORE DELETE ON annotation_documents
BEGIN
  UPDATE ai_changes
  SET status=CASE WHEN status='pending' THEN 'superseded' ELSE status END,
      undo_retained=0, reason='later_change',
      resolved_at_ms=CAST(unixepoch('subsec')*1000 AS INTEGER)
  WHERE field='record' AND undo_retained=1 AND (
    (kind='ocr' AND record_id IN
      (SELECT id FROM ocr_records WHERE image_asset_file_pk=OLD.source_asset_file_pk))
    OR (kind='paste' AND record_id IN
      (SELECT id FROM paste_items WHERE asset_file_pk=OLD.source_asset_file_pk)));
END;)SQL"},
};

// Members are deleted before their group so that their delete captures can still read its name. A
// metadata change stops a manual write while an unapproved change of the group is pending;
// otherwise it retires the retained changes and gives the group a new random token. The abort
// stands first, before anything is written.
constexpr OwnedTriggerText kContentGroupGuards[] = {
    {"ai_content_group_delete", R"SQL(CREATE TRIGGER ai_content_group_delete BEFORE DELETE ON content_groups
BEGIN
  DELETE FROM content_group_members WHERE group_id=OLD.id;
END;)SQL"},
    {"ai_content_group_metadata", R"SQL(CREATE TRIGGER ai_content_group_metadata BEFORE UPDATE ON content_groups
WHEN (OLD.name IS NOT NEW.name OR OLD.created_at_ms IS NOT NEW.created_at_ms
      OR OLD.legacy_kind IS NOT NEW.legacy_kind OR OLD.legacy_id IS NOT NEW.legacy_id)
  AND COALESCE((SELECT source FROM ai_write_context WHERE singleton=1),'system') NOT IN ('ai','undo')
BEGIN
  SELECT RAISE(ABORT,'AI_REVIEW_REQUIRED')
  WHERE (SELECT source FROM ai_write_context WHERE singleton=1)='manual'
    AND EXISTS(SELECT 1 FROM ai_changes
               WHERE bundle_id='content-group:' || OLD.id AND status='pending'
                 AND id NOT IN (SELECT value FROM json_each(COALESCE(
                   (SELECT approved_json FROM ai_write_context WHERE singleton=1),'[]'))));
  UPDATE ai_changes
  SET status=CASE WHEN status='pending' THEN 'superseded' ELSE status END,
      undo_retained=0, reason='later_change',
      resolved_at_ms=CAST(unixepoch('subsec')*1000 AS INTEGER)
  WHERE bundle_id='content-group:' || OLD.id AND undo_retained=1;
  UPDATE ai_group_heads SET token=lower(hex(randomblob(16)))
  WHERE kind='content' AND group_id=OLD.id;
END;)SQL"},
};

}  // namespace

std::string ai_change_trigger_name(const AiChangeTriggerSpec& s) {
  // The prefix keeps the two installed sets apart, for example ai_receipt_paste_items_favorite and
  // ai_content_receipt_native_group_ocr_insert.
  return (s.field == "content_group" ? "ai_content_receipt_" : "ai_receipt_") + s.name_suffix;
}

namespace {

// The statements of a capture, over the expressions its trigger description gives.
std::string capture_body(const AiChangeTriggerSpec& s) {
  // The guard and the superseding UPDATE share this one condition, so a change that can block a
  // manual write is also the one retired once the write is allowed.
  const std::string match = pending_match_expr(s);
  const std::string rlabel = record_label_expr(s);
  // For the key 'tags:t1' this looks up the name of t1 and falls back to the id when the tag row
  // is gone. It feeds both the label and the tag_name column.
  const std::string tagname =
      s.field == "tags"
          ? fmt::format("COALESCE((SELECT name FROM tags WHERE id=substr({0},6)),substr({0},6))", s.field_key)
          : "NULL";
  const std::string label = s.field == "tags" ? rlabel + " || ' \u00b7 ' || " + tagname : rlabel;
  // An identity write adds no ai_changes row, so there is no change id to use as the field's
  // token: an AI write leaves the head as it is, and other writers except undo set a random one.
  const bool identity = s.field == "identity";

  // The order of the statements matters. The guard aborts before anything is written, the capture
  // reads the field's previous token, the group statements need the captured row, and the field
  // head is replaced last. Moving the head update up would store the new token as the previous
  // one.
  std::string body;
  // Review guard.
  body += fmt::format(
      "  SELECT RAISE(ABORT,'AI_REVIEW_REQUIRED') WHERE {0}='manual' AND EXISTS(SELECT 1 FROM ai_changes "
      "WHERE {1} AND status='pending' AND id NOT IN {2});\n",
      kSrc, match, kApprovedIds);
  if (auto p = private_note_stmt(s); !p.empty()) body += "  " + p + "\n";
  // Supersede the retained changes this write overrides.
  body += fmt::format(
      "  UPDATE ai_changes SET status=CASE WHEN status='pending' THEN 'superseded' ELSE status END, "
      "undo_retained=0, reason=CASE WHEN {0}='manual' THEN 'manual' ELSE 'later_change' END, "
      "resolved_at_ms={1} WHERE {2} AND undo_retained=1 AND COALESCE({0},'system') NOT IN ('ai','undo');\n",
      kSrc, kNow, match);
  if (auto f = tag_fix_stmt(s); !f.empty()) body += "  " + f + "\n";
  // Capture.
  if (!identity) {
    // Only an AI write passes the final WHERE, so for other sources this inserts nothing. The
    // first change ever gets sequence 1. With one of the four adding tools, the operation's
    // changes all go into the bundle 'creation', whatever field they touch. The previous token is
    // NULL for a field without a head.
    body += fmt::format(
        "  INSERT INTO ai_changes(id,operation_id,kind,record_id,field,field_key,bundle_id,label,"
        "record_label,tag_name,before_json,after_json,previous_token,sequence,undo_retained) "
        "SELECT lower(hex(randomblob(16))),{op},'{kind}',{rid},'{field}',{fkey},"
        "CASE WHEN (SELECT tool FROM ai_operations WHERE id={op}) IN "
        "('add_image','add_paste_text','add_paste_image','add_file_reference') THEN 'creation' ELSE {bundle} END,"
        "{label},{rlabel},{tagname},{before},{after},"
        "(SELECT token FROM ai_field_heads WHERE kind='{kind}' AND record_id={rid} AND field_key={fkey}),"
        "COALESCE((SELECT MAX(sequence)+1 FROM ai_changes),1),1 WHERE {src}='ai';\n",
        fmt::arg("op", kOp), fmt::arg("kind", s.kind), fmt::arg("rid", s.record_id), fmt::arg("field", s.field),
        fmt::arg("fkey", s.field_key), fmt::arg("bundle", bundle_expr(s)), fmt::arg("label", label),
        fmt::arg("rlabel", rlabel), fmt::arg("tagname", tagname), fmt::arg("before", s.before),
        fmt::arg("after", s.after), fmt::arg("src", kSrc));
  }
  if (auto g = group_bookkeeping_stmts(s); !g.empty()) body += "  " + g + "\n";
  // Field head.
  body += fmt::format(
      "  INSERT INTO ai_field_heads(kind,record_id,field_key,token) SELECT '{0}',{1},{2},{3} "
      "WHERE COALESCE({4},'system')<>'undo'{5} "
      "ON CONFLICT(kind,record_id,field_key) DO UPDATE SET token=excluded.token;\n",
      s.kind, s.record_id, s.field_key,
      identity ? std::string("lower(hex(randomblob(16)))")
               : fmt::format("CASE WHEN {}='ai' THEN {} ELSE lower(hex(randomblob(16))) END", kSrc,
                             latest_change_of_operation()),
      kSrc, identity ? fmt::format(" AND COALESCE({},'system')<>'ai'", kSrc) : std::string());

  return body;
}

// A capture's statements depend on its kind and field alone once its record, field key and two
// values are given. So each kind and field runs them once, as the INSTEAD OF trigger of a view of
// its own, and its capture triggers only insert their values there: a connection then parses each
// body once (~40 KB) instead of once per trigger. The values are the same as in the body, since
// nothing the body writes is read by them.
std::string capture_view(const AiChangeTriggerSpec& s) { return fmt::format("ai_capture_{}_{}", s.kind, s.field); }

// The group fields' match reads the two values for any source; the others' only an AI write does,
// so they are not computed for the rest.
std::string capture_value(const AiChangeTriggerSpec& s, const std::string& value) {
  // A value starting with a quote is a literal such as "'null'" and costs nothing to pass. The
  // value must not be empty, because front() needs a first character. For other values the CASE
  // has no ELSE, so a non-AI write passes NULL.
  if (s.field == "group" || s.field == "content_group" || value.front() == '\'') return value;
  return fmt::format("CASE WHEN {}='ai' THEN {} END", kSrc, value);
}

// The trigger running the statements of `s`'s kind and field, with its view's CREATE statement.
OwnedTrigger capture_procedure(const AiChangeTriggerSpec& s) {
  // Once these four expressions point at the view's columns, the body no longer depends on the
  // table or event of the given instance. Instances with the same kind and field thus produce
  // identical text, which lets owned_capture_triggers keep just one.
  AiChangeTriggerSpec over_view = s;
  over_view.record_id = "NEW.record_id";
  over_view.field_key = "NEW.field_key";
  over_view.before = "NEW.before_json";
  over_view.after = "NEW.after_json";
  const std::string view = capture_view(s);
  const std::string name = fmt::format("{}capture_{}_{}",
                                       s.field == "content_group" ? "ai_content_receipt_" : "ai_receipt_", s.kind,
                                       s.field);
  // The third member creates the view and has to run before the trigger, which is defined on it.
  // The view never returns rows; its four columns exist only to receive the inserted values, and
  // their names must match the NEW. names set above.
  return {name,
          fmt::format("CREATE TRIGGER IF NOT EXISTS {} INSTEAD OF INSERT ON {}\nBEGIN\n{}END;", name, view,
                      capture_body(over_view)),
          fmt::format("DROP VIEW IF EXISTS {0}; CREATE VIEW {0}(record_id,field_key,before_json,after_json) AS "
                      "SELECT NULL,NULL,NULL,NULL WHERE 0",
                      view)};
}

}  // namespace

std::string ai_change_trigger_sql(const AiChangeTriggerSpec& s) {
  // The column order must follow the view's. For a paste favorite this inserts NEW.id, 'favorite'
  // and the two timestamps into ai_capture_paste_favorite, and the INSTEAD OF trigger does the
  // rest.
  const std::string body = fmt::format(
      "  INSERT INTO {}(record_id,field_key,before_json,after_json) VALUES({},{},{},{});\n", capture_view(s),
      s.record_id, s.field_key, capture_value(s, s.before), capture_value(s, s.after));
  // The condition is put in parentheses because many contain OR, which would otherwise bind more
  // loosely than the AND checks after it. A NULL record id or field key means a lookup found
  // nothing, and no capture runs. The privacy writer's own link to the private tag is exempt, so
  // it neither supersedes nor moves a head.
  return fmt::format(
      "CREATE TRIGGER IF NOT EXISTS {0} {1} ON {2}\n"
      "WHEN ({3}) AND {4} IS NOT NULL AND {5} IS NOT NULL AND "
      "NOT(COALESCE({6},'system')='privacy' AND {5}='tags:system:private')\n"
      "BEGIN\n{7}END;",
      ai_change_trigger_name(s), s.event, s.table, s.condition, s.record_id, s.field_key, kSrc, body);
}

std::vector<AiChangeTriggerSpec> ai_history_capture_triggers() {
  std::vector<AiChangeTriggerSpec> out;
  for (const char* kind : {"ocr", "paste"}) {
    const std::string k = kind;
    // One table holds the suggestions of several kinds, so each trigger has to test the row's kind
    // before it fires.
    auto with_row = [&](const char* row) { return fmt::format("{}.kind='{}'", row, kind); };
    out.push_back(spec("cleanup_" + k + "_insert", "ai_cleanup_suggestions", "AFTER INSERT", with_row("NEW"), k,
                       "NEW.record_id", "cleanup", "'cleanup'", "'null'", cleanup_value("NEW")));
    out.push_back(spec("cleanup_" + k + "_update", "ai_cleanup_suggestions", "AFTER UPDATE", with_row("NEW"), k,
                       "NEW.record_id", "cleanup", "'cleanup'", cleanup_value("OLD"), cleanup_value("NEW")));
    out.push_back(spec("cleanup_" + k + "_delete", "ai_cleanup_suggestions", "BEFORE DELETE", with_row("OLD"), k,
                       "OLD.record_id", "cleanup", "'cleanup'", cleanup_value("OLD"), "'null'"));
  }
  for (const auto& k : kTriggerKinds) add_record_kind_triggers(out, k);

  // The placeholder is filled with NEW or OLD below; fmt::runtime is needed because the pattern is
  // not a compile-time constant. A version write counts as an identity write on the owning OCR
  // record, so it also collides with a pending change of that record's text.
  const std::string version_record = "(SELECT id FROM ocr_records WHERE record_pk={}.record_pk)";
  out.push_back(spec("ocr_versions_created", "ocr_versions", "AFTER INSERT", "1", "ocr",
                     fmt::format(fmt::runtime(version_record), "NEW"), "identity", "'identity'", "'null'", "'null'"));
  out.push_back(spec("ocr_versions_changed", "ocr_versions", "AFTER UPDATE", "1", "ocr",
                     fmt::format(fmt::runtime(version_record), "NEW"), "identity", "'identity'", "'null'", "'null'"));
  out.push_back(spec("ocr_versions_deleted", "ocr_versions", "BEFORE DELETE", "1", "ocr",
                     fmt::format(fmt::runtime(version_record), "OLD"), "identity", "'identity'", "'null'", "'null'"));
  // Only the creation of a tag is recorded. Renaming or deleting it is an identity write, and that
  // matches the pending creation as a whole-record change: a manual rename is refused until the
  // creation is approved, while a system one supersedes it.
  out.push_back(spec("tags_created", "tags", "AFTER INSERT", "1", "tag", "NEW.id", "record", "'record'", "'null'",
                     "json_object('id',NEW.id,'name',NEW.name)"));
  out.push_back(spec("tags_changed", "tags", "AFTER UPDATE", "1", "tag", "OLD.id", "identity", "'identity'",
                     "'null'", "'null'"));
  out.push_back(spec("tags_deleted", "tags", "BEFORE DELETE", "1", "tag", "OLD.id", "identity", "'identity'",
                     "'null'", "'null'"));
  return out;
}

std::vector<AiChangeTriggerSpec> content_group_capture_triggers() {
  std::vector<AiChangeTriggerSpec> out;
  // Three kinds with three events each give nine instances over the same table, told apart by the
  // row's kind. The record id is stored in the member row itself, so no lookup through an internal
  // key is needed.
  for (const auto& k : kTriggerKinds) {
    const std::string kind = k.kind;
    const std::string base = "native_group_" + kind;
    out.push_back(spec(base + "_insert", "content_group_members", "AFTER INSERT", "NEW.kind='" + kind + "'", kind,
                       "NEW.record_id", "content_group", "'content_group'", "'null'", member_value("NEW")));
    out.push_back(spec(base + "_update", "content_group_members", "AFTER UPDATE", "NEW.kind='" + kind + "'", kind,
                       "NEW.record_id", "content_group", "'content_group'", member_value("OLD"),
                       member_value("NEW")));
    out.push_back(spec(base + "_delete", "content_group_members", "BEFORE DELETE", "OLD.kind='" + kind + "'", kind,
                       "OLD.record_id", "content_group", "'content_group'", member_value("OLD"), "'null'"));
  }
  return out;
}

namespace {

template <std::size_t N>
std::vector<OwnedTrigger> owned_capture_triggers(const std::vector<AiChangeTriggerSpec>& specs,
                                                 const OwnedTriggerText (&fixed)[N]) {
  // The shared procedures come first, so a caller installing in list order has each view before
  // the triggers that insert into it. Duplicates are found by name: the favorite timestamp of
  // paste items and the three triggers on paste_favorite_pins all lead to one procedure.
  std::vector<OwnedTrigger> out;
  for (const auto& spec : specs) {
    OwnedTrigger procedure = capture_procedure(spec);
    bool seen = false;
    for (const auto& t : out) seen = seen || t.name == procedure.name;
    if (!seen) out.push_back(std::move(procedure));
  }
  // The third member stays empty for these, as only the procedures bring a view.
  for (const auto& spec : specs) out.push_back({ai_change_trigger_name(spec), ai_change_trigger_sql(spec), {}});
  for (const auto& t : fixed) out.push_back({t.name, t.sql, {}});
  return out;
}

}  // namespace

std::vector<OwnedTrigger> ai_receipt_triggers() {
  // The group captures in this set read content_group_members to choose their bundle, so that
  // table has to exist when they fire.
  return owned_capture_triggers(ai_history_capture_triggers(), kFixedTriggers);
}

std::vector<OwnedTrigger> ai_content_group_triggers() {
  // These captures keep their group tokens under the kind 'content', the same heads that the
  // metadata guard in this set renews.
  return owned_capture_triggers(content_group_capture_triggers(), kContentGroupGuards);
}

}  // namespace tova
