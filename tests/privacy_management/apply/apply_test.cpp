// Keeping records' privacy states and the private tag in step with their content, through the
// real record writers and tag edits, under the privacy settings of the cache.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/private_tags.h"
#include "paste_snippets/text_edit.h"
#include "privacy_management/activity/activity.h"
#include "privacy_management/apply/apply.h"
#include "privacy_management/redaction/view.h"
#include "privacy_management/rules/config_hash.h"
#include "privacy_management/state/privacy_store.h"
#include "privacy_management/state/state.h"
#include "records/history/history_rows.h"
#include "records/history/record_services.h"
#include "records/tags_pins/tag_edit.h"
#include "settings/settings.h"
#include "storage/assets.h"
#include "storage/record_rows.h"

namespace tova::privacy {
namespace {

// Builds settings from the two collection modes, "detect" or "off" in these tests. With `model`
// set, the verdict on a text is left to the model and records wait as "model_pending".
PrivacyManagementSettings privacy_modes(std::string screenshot, std::string clipboard, bool model = false) {
  PrivacyManagementSettings s;
  s.screenshot_mode = std::move(screenshot);
  s.clipboard_mode = std::move(clipboard);
  s.model_enabled = model;
  return s;
}

// Drives the real writers against a test store and then looks at two separate results: the privacy
// state kept in the record's JSON and the private tag linked to it. Writers reach the privacy code
// through hooks installed for the whole process, and that code reads its settings from the
// process-wide cache, so each test starts from "detect" for both origins and TearDown clears both.
class ApplyPrivacyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_privacy_record_hooks();
    use(privacy_modes("detect", "detect"));
    // Every tag link records the write source its change was captured with.
    store.exec("CREATE TABLE tag_sources(kind TEXT, source TEXT)");
    // The trigger copies the source from the write context row at the moment a tag is linked, or
    // 'none' if there is no such row. Tests can then tell a tag set by the privacy code from one
    // set by the user.
    for (const char* table : {"ocr_record_tags", "paste_item_tags"})
      store.exec(std::string("CREATE TRIGGER log_") + table + " AFTER INSERT ON " + table +
                 " BEGIN INSERT INTO tag_sources VALUES('add', COALESCE((SELECT source FROM ai_write_context WHERE "
                 "singleton=1),'none')); END");
    for (const char* table : {"ocr_record_tags", "paste_item_tags"})
      store.exec(std::string("CREATE TRIGGER log_del_") + table + " AFTER DELETE ON " + table +
                 " BEGIN INSERT INTO tag_sources VALUES('remove', COALESCE((SELECT source FROM ai_write_context "
                 "WHERE singleton=1),'none')); END");
  }
  // The hooks and the settings cache outlive the fixture. Left in place, they would apply this
  // privacy step and these modes to record writes in other tests of the same process.
  void TearDown() override {
    set_record_privacy_step(nullptr);
    set_record_privacy_refresh_hook(nullptr);
    set_private_tag_change_hook(nullptr);
    set_paste_version_privacy_mark(nullptr);
    update_settings_cache(AppSettings{});
  }
  // Changes the cache and `current` together, so a hash computed from `current` is the one that
  // the next write is expected to store. Records already written keep their state until something
  // touches them again.
  void use(const PrivacyManagementSettings& privacy) {
    AppSettings settings;
    settings.privacy_management = privacy;
    update_settings_cache(settings);
    current = privacy;
  }

  // Inserts through the real writer, so the privacy step runs within the same transaction.
  // `unknown_json` matters because its keys, along with the id, decide whether the record counts
  // as a screenshot or as clipboard content.
  void new_ocr(const std::string& id, const std::string& text, std::string unknown_json = "{}") {
    NewOcrRecord record;
    record.id = id;
    record.timestamp_ms = 1000;
    record.result = text;
    record.unknown_json = json::parse(unknown_json).value();
    auto r = store.write([&](db::Connection& c) { return insert_ocr_record(c, record); });
    ASSERT_TRUE(r) << r.error().debug();
  }
  // An upsert: the first call for an id collects the item and a later one rewrites it, which is
  // how the tests model both a text change and the same content arriving again.
  void put_paste(const std::string& id, const std::string& text) {
    const std::int64_t file = store.asset_file();
    PasteItemWrite item;
    item.id = id;
    item.filename = id + ".txt";
    item.text_content = text;
    item.asset_file_pk = file;
    item.byte_size = text.size();
    item.line_count = 1;
    item.modified_at_ms = 1000;
    auto r = store.write([&](db::Connection& c) { return upsert_paste_item(c, item, json::Object{}); });
    ASSERT_TRUE(r) << r.error().debug();
  }
  // An OCR record's text edited, then the writer's privacy step.
  void edit_ocr(const std::string& id, const std::string& text) {
    // The plain UPDATE alone does not refresh the privacy state; the call after it stands for the
    // step that a record writer takes once the text is in place.
    store.exec("UPDATE ocr_records SET result=?2 WHERE id=?1", {id, text});
    auto r = store.write(
        [&](db::Connection& c) { return refresh_record_privacy_after_edit(c, RecordKind::Ocr, id, std::nullopt); });
    ASSERT_TRUE(r) << r.error().debug();
  }
  void set_tags(RecordKind kind, const std::string& id, const std::vector<std::string>& tags) {
    auto r = store.write([&](db::Connection& c) { return tags_pins::apply_record_tag_edit(c, kind, id, tags); });
    ASSERT_TRUE(r) << r.error().debug();
  }
  // Runs the decision directly on the stored record, without a writer. Settings and rules come
  // from one snapshot, so they belong to the same configuration.
  void apply(RecordKind kind, const std::string& id, bool force) {
    auto snapshot = privacy_settings_snapshot();
    auto r = store.write([&](db::Connection& c) {
      return apply_record_privacy_result(c, kind, id, std::nullopt, snapshot.settings, *snapshot.rules, force);
    });
    ASSERT_TRUE(r) << r.error().debug();
  }
  Metadata state(RecordKind kind, const std::string& id) {
    return store.write([&](db::Connection& c) { return read_record_privacy_state(c, kind, id); }).value();
  }
  // Looks only at the tag links, not at the stored state, so a test can notice when the two
  // disagree.
  bool is_private(RecordKind kind, const std::string& id) {
    return find_private_tag(store.write([&](db::Connection& c) { return record_tag_ids(c, kind, id); }).value());
  }
  std::string text_hash(const std::string& text) { return privacy_text_hash(text); }
  // The fingerprint is derived from the text hash and is a different value. `content_hash` holds
  // the plain text hash on a record marked by the rules or refreshed as manual, but the
  // fingerprint on an unchecked, clear or dismissed one, so each expectation has to pick the right
  // helper.
  std::string fp(const std::string& text) { return privacy_content_fingerprint(privacy_text_hash(text), std::nullopt); }
  // Lists the logged changes as kind:source pairs, such as "add:privacy". COALESCE is needed
  // because group_concat over no rows yields NULL.
  std::string tag_sources() {
    return store.query_text("SELECT COALESCE(group_concat(kind || ':' || source, ','), '') FROM tag_sources");
  }
  // A stored state put in place by plain SQL, as another process run might have left it.
  void seed_state(std::string_view table, const std::string& id, const Metadata& s) {
    // Wrapping the parameter in json() stores the state as a nested object; without it json_set
    // would store the text as a JSON string. No hook runs here, so the tag is not changed and a
    // test that needs it links it separately.
    store.exec("UPDATE " + std::string(table) + " SET unknown_json=json_set(unknown_json,'$.privacyManagement',json(?2)) "
               "WHERE id=?1",
               {id, privacy_state_json_text(s)});
  }

  tova::testing::PrivacyStore store;
  PrivacyManagementSettings current;
};

// Follows one collected text through the whole rule path: verdict, category, hashes, redaction
// spans, tag and masked text. The mark is logged with the source "privacy", which keeps it apart
// from a mark made by the user.
TEST_F(ApplyPrivacyTest, CollectedEmailIsMarkedByTheRulesAndMasked) {
  const std::string text = "write to someone@example.com today";
  put_paste("paste-1", text);
  const Metadata s = state(RecordKind::Paste, "paste-1");
  EXPECT_EQ(s.reason, "rules");
  EXPECT_TRUE(s.automatic);
  EXPECT_EQ(s.categories, std::vector<std::string>{"private_email"});
  EXPECT_EQ(s.source, "clipboard");
  EXPECT_EQ(s.content_hash, text_hash(text));
  EXPECT_EQ(s.redaction_checked, fp(text));
  EXPECT_EQ(s.config_hash, privacy_config_hash(current));
  ASSERT_TRUE(s.redaction);
  EXPECT_EQ(s.redaction->fingerprint, fp(text));
  ASSERT_TRUE(s.marked_at_ms);
  ASSERT_TRUE(s.token);
  EXPECT_NE(s.token->find('-'), std::string::npos);
  ASSERT_TRUE(s.matches);
  EXPECT_TRUE(is_private(RecordKind::Paste, "paste-1"));
  EXPECT_EQ(tag_sources(), "add:privacy");
  EXPECT_EQ(store.query_i64("SELECT count(*) FROM ai_private_records WHERE kind='paste' AND record_id='paste-1'"), 1);
  auto masked = store.write([&](db::Connection& c) { return resolve_record_privacy(c, RecordKind::Paste, "paste-1"); });
  ASSERT_TRUE(masked);
  EXPECT_EQ(*masked, "write to [REDACTED] today");

  // The same content written again is only refreshed: the verdict and its token stay.
  put_paste("paste-1", text);
  // Comparing the whole state is strict on purpose: a repeated evaluation that produced a new
  // token or marking time would fail here.
  EXPECT_EQ(state(RecordKind::Paste, "paste-1"), s);
}

// With the mode off, a record that is not private is set aside as "unchecked", while a confirmed
// verdict and its tag survive even a text change.
TEST_F(ApplyPrivacyTest, ModeOffSetsRecordsAsideAndKeepsVerdicts) {
  use(privacy_modes("off", "off"));
  put_paste("p-clean", "nothing to see");
  Metadata s = state(RecordKind::Paste, "p-clean");
  EXPECT_EQ(s.reason, "unchecked");
  EXPECT_EQ(s.content_hash, fp("nothing to see"));
  // No awaited hash is set here: the record is unchecked because the mode is off, unlike a blank
  // or forced record, which waits for its text to change.
  EXPECT_EQ(s.awaiting_text_hash, std::nullopt);
  EXPECT_FALSE(s.automatic);

  // A clear state becomes unchecked while the mode is off.
  use(privacy_modes("detect", "detect"));
  put_paste("p-was-clear", "plain words");
  EXPECT_EQ(state(RecordKind::Paste, "p-was-clear").reason, "clear");
  put_paste("p-private", "mail someone@example.com");
  EXPECT_EQ(state(RecordKind::Paste, "p-private").reason, "rules");
  use(privacy_modes("off", "off"));
  put_paste("p-was-clear", "plain words");
  EXPECT_EQ(state(RecordKind::Paste, "p-was-clear").reason, "unchecked");
  put_paste("p-private", "mail someone@example.com, again");
  Metadata kept = state(RecordKind::Paste, "p-private");
  EXPECT_EQ(kept.reason, "rules");
  EXPECT_TRUE(is_private(RecordKind::Paste, "p-private"));
  ASSERT_TRUE(kept.redaction);
  // The verdict is kept, but its spans must follow the new text. Spans computed for the old text
  // would mask the wrong places.
  EXPECT_EQ(kept.redaction->fingerprint, fp("mail someone@example.com, again"));
  EXPECT_EQ(kept.redaction_checked, fp("mail someone@example.com, again"));
}

// A blank text gives nothing to judge, so the record is set aside with the hash of that text.
// Writing the same blank again matches the awaited hash and changes nothing; a different text ends
// the wait and is evaluated.
TEST_F(ApplyPrivacyTest, BlankTextWaitsForItsRealText) {
  new_ocr("shot-1", "  \n");
  Metadata s = state(RecordKind::Ocr, "shot-1");
  EXPECT_EQ(s.reason, "unchecked");
  EXPECT_EQ(s.source, "screenshot");
  EXPECT_EQ(s.awaiting_text_hash, text_hash("  \n"));
  edit_ocr("shot-1", "  \n");
  EXPECT_EQ(state(RecordKind::Ocr, "shot-1"), s);
  edit_ocr("shot-1", "call me at someone@example.com");
  s = state(RecordKind::Ocr, "shot-1");
  EXPECT_EQ(s.reason, "rules");
  EXPECT_EQ(s.source, "screenshot");
  EXPECT_TRUE(is_private(RecordKind::Ocr, "shot-1"));
}

TEST_F(ApplyPrivacyTest, OriginDecidesTheMode) {
  // Screenshots are off and the clipboard is on, so the reason reveals the origin that was chosen:
  // "clear" means the text was evaluated as clipboard content, "unchecked" that it was taken for a
  // screenshot.
  use(privacy_modes("off", "detect"));
  struct Case {
    const char* id;
    const char* unknown_json;
    const char* reason;
  };
  // The value of the LAN flag counts, since false leaves the record a screenshot, but for
  // `clipboard_collection` the key is enough even with a null value. With no such keys the id
  // decides, as the last three cases show.
  const Case cases[] = {
      {"lan-1", R"({"lanSyncClipboardCollected":true})", "clear"},
      {"recovered-1", R"({"lanSyncClipboardCollected":false})", "unchecked"},
      {"coll-1", R"({"clipboard_collection":null})", "clear"},
      {"clipboard-7", "{}", "clear"},
      {"paste-7", "{}", "clear"},
      {"shot-7", "{}", "unchecked"},
  };
  for (const Case& c : cases) {
    new_ocr(c.id, "ordinary words", c.unknown_json);
    EXPECT_EQ(state(RecordKind::Ocr, c.id).reason, c.reason) << c.id;
  }
  EXPECT_EQ(state(RecordKind::Ocr, "lan-1").source, "clipboard");
  EXPECT_EQ(state(RecordKind::Ocr, "recovered-1").source, "screenshot");
}

// Takes one record through the user's decisions: marked by hand, text changed, mark removed, same
// text again, new text, and the new automatic mark removed. The tag edits go through the ordinary
// edit path, and the hook turns them into "manual" or "dismissed" states.
TEST_F(ApplyPrivacyTest, UserMarksAndDismissals) {
  put_paste("p", "ordinary words");
  ASSERT_EQ(state(RecordKind::Paste, "p").reason, "clear");
  set_tags(RecordKind::Paste, "p", {"system:private"});
  Metadata manual = state(RecordKind::Paste, "p");
  EXPECT_EQ(manual.reason, "manual");
  EXPECT_FALSE(manual.automatic);
  EXPECT_TRUE(manual.marked_at_ms);
  EXPECT_EQ(manual.source, "");
  EXPECT_EQ(manual.redaction_checked, fp("ordinary words"));
  // The edit came from the user, so no link may carry the source "privacy", and exactly one link
  // was added.
  EXPECT_EQ(store.query_i64("SELECT count(*) FROM tag_sources WHERE source='privacy'"), 0);
  EXPECT_EQ(store.query_i64("SELECT count(*) FROM tag_sources WHERE kind='add'"), 1);
  EXPECT_EQ(store.query_i64("SELECT count(*) FROM ai_private_records WHERE record_id='p'"), 1);

  // A manual mark is never evaluated again; a text change only recomputes its redaction.
  put_paste("p", "now with someone@example.com");
  Metadata after = state(RecordKind::Paste, "p");
  EXPECT_EQ(after.reason, "manual");
  EXPECT_EQ(after.marked_at_ms, manual.marked_at_ms);
  ASSERT_TRUE(after.redaction);
  EXPECT_EQ(after.matches, std::nullopt);  // not automatic: the matches stay as they were
  EXPECT_EQ(after.categories, std::vector<std::string>{});

  // An empty tag list removes the private tag, which the hook records as a dismissal. The
  // redaction and the marking time go with it.
  set_tags(RecordKind::Paste, "p", {});
  Metadata dismissed = state(RecordKind::Paste, "p");
  EXPECT_EQ(dismissed.reason, "dismissed");
  EXPECT_EQ(dismissed.marked_at_ms, std::nullopt);
  // The fingerprint ties the dismissal to this exact text, which is why the same content below
  // stays dismissed while a changed one is judged anew.
  EXPECT_EQ(dismissed.content_hash, fp("now with someone@example.com"));
  EXPECT_EQ(dismissed.redaction, std::nullopt);
  // The item's source, when it had one, is kept.
  EXPECT_EQ(dismissed.source, manual.source);

  // The text still holds an address that the rules would mark, so staying dismissed shows that the
  // user's decision wins over the rules for unchanged content.
  put_paste("p", "now with someone@example.com");
  EXPECT_EQ(state(RecordKind::Paste, "p"), dismissed);
  EXPECT_FALSE(is_private(RecordKind::Paste, "p"));
  put_paste("p", "now with other@example.com");
  EXPECT_EQ(state(RecordKind::Paste, "p").reason, "rules");
  EXPECT_TRUE(is_private(RecordKind::Paste, "p"));

  // The dismissal of an automatic mark keeps its origin.
  set_tags(RecordKind::Paste, "p", {});
  EXPECT_EQ(state(RecordKind::Paste, "p").source, "clipboard");
}

// In model mode even harmless text is marked private at once while it waits for the verdict. If
// the user saves tags and leaves that mark in place, the record becomes "manual", with its
// redaction still pending.
TEST_F(ApplyPrivacyTest, KeepingAProvisionalMarkMakesItManual) {
  use(privacy_modes("detect", "detect", true));
  put_paste("p", "ordinary words");
  Metadata pending = state(RecordKind::Paste, "p");
  EXPECT_EQ(pending.reason, "model_pending");
  EXPECT_TRUE(is_private(RecordKind::Paste, "p"));
  // Adding a user tag keeps "system:private": the mark becomes the user's, its spans left to the
  // model.
  const std::int64_t tag = store.exec("INSERT INTO tags(id, name, name_key) VALUES ('work', 'Work', 'work')");
  (void)tag;
  set_tags(RecordKind::Paste, "p", {"work", "system:private"});
  Metadata manual = state(RecordKind::Paste, "p");
  EXPECT_EQ(manual.reason, "manual");
  EXPECT_TRUE(manual.redaction_pending);
  ASSERT_TRUE(manual.token);
  // `rfind` with position 0 returns 0 only if the token starts with the prefix, so this is a
  // starts-with check.
  EXPECT_EQ(manual.token->rfind("redact-", 0), 0u);
  // A second refresh takes another number.
  store.exec("UPDATE paste_items SET text_content='ordinary words!' WHERE id='p'");
  // The text was changed by plain SQL, so this unforced call is what notices it. The record stays
  // pending but gets a new token, so a result for the earlier text can be told apart from one for
  // the new text.
  apply(RecordKind::Paste, "p", false);
  Metadata again = state(RecordKind::Paste, "p");
  ASSERT_TRUE(again.token);
  EXPECT_NE(again.token, manual.token);
  EXPECT_EQ(again.content_hash, text_hash("ordinary words!"));
}

// `with_privacy_write_source` edits tags under the source "privacy", keeps the user hook quiet and
// then restores what was there. That is why the record ends up tagged while its state still says
// "clear": the tag change alone was not read as a user's mark.
TEST_F(ApplyPrivacyTest, TagChangesFromThePrivacyCodeAreNotTheUsers) {
  put_paste("p", "ordinary words");
  // The transaction's own source is back afterwards.
  const char* kSource = "SELECT source FROM ai_write_context WHERE singleton=1";
  auto r = store.write([&](db::Connection& c) -> Result<bool, StorageError> {
    // A distinctive source is set first, because restoring a fixed default could not be told from
    // restoring the caller's own value.
    TOVA_CHECK(c.execute("UPDATE ai_write_context SET source='own' WHERE singleton=1"));
    TOVA_CHECK(with_privacy_write_source(c, RecordKind::Paste, "p", {"system:private"}));
    TOVA_TRY(std::string after, c.query_text(kSource));
    return after == "own";
  });
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_TRUE(*r);
  EXPECT_EQ(state(RecordKind::Paste, "p").reason, "clear");
  EXPECT_TRUE(is_private(RecordKind::Paste, "p"));
  EXPECT_EQ(tag_sources(), "add:privacy");
  EXPECT_FALSE(private_tag_hook_suppressed());

  // A failing tag edit still puts the source back, and the failure is the result.
  auto failed = store.write([&](db::Connection& c) -> Result<std::string, StorageError> {
    TOVA_CHECK(c.execute("UPDATE ai_write_context SET source='own' WHERE singleton=1"));
    // The failed edit is not returned from the lambda, so the source it left behind can still be
    // read within the same transaction.
    auto edit = with_privacy_write_source(c, RecordKind::Paste, "p", {"no-such-tag"});
    if (edit) return std::string("edit succeeded");
    return c.query_text(kSource);
  });
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, "own");
  EXPECT_FALSE(private_tag_hook_suppressed());

  // Outside a write context it fails before any tag changes.
  {
    auto guard = lock_writer_connection(store.storage());
    ASSERT_TRUE(guard);
    db::Connection& conn = **guard;
    // The transaction is opened by hand rather than through the store's write helper, so no write
    // context exists. The one tag link from before must still be there after the failed call.
    ASSERT_TRUE(conn.execute_batch("BEGIN IMMEDIATE"));
    auto outside = with_privacy_write_source(conn, RecordKind::Paste, "p", {});
    EXPECT_FALSE(outside);
    EXPECT_EQ(conn.query_i64("SELECT count(*) FROM paste_item_tags").value(), 1);
    ASSERT_TRUE(conn.execute_batch("ROLLBACK"));
  }

  // The thread's guard silences the user hook; the previous value comes back.
  private_tag_hook_suppressed() = true;
  auto silent = store.write([&](db::Connection& c) {
    return privacy::apply_private_tag_change(c, RecordKind::Paste, "p", true, false);
  });
  // Cleared before the assertions: the flag belongs to the thread, and an ASSERT that fails
  // returns at once, which would leave the user hook silent for the tests that follow.
  private_tag_hook_suppressed() = false;
  ASSERT_TRUE(silent);
  EXPECT_EQ(state(RecordKind::Paste, "p").reason, "clear");
}

// A clean result is remembered per content fingerprint and configuration hash. With both
// unchanged, a provisional mark can be lifted on the strength of that record; a change in either
// means a new evaluation.
TEST_F(ApplyPrivacyTest, KnownCleanTextVersionsAreNotCheckedAgain) {
  put_paste("p", "ordinary words");
  const std::int64_t pk = store.query_i64("SELECT item_pk FROM paste_items WHERE id='p'");
  // The paste text save inserts a version and marks it under the stored clean check.
  store.exec("INSERT INTO paste_text_edits(item_pk) VALUES (?1)", {pk});
  auto saved = store.write([&](db::Connection& c) { return insert_paste_text_version(c, pk, "v1", "ordinary words", 5); });
  ASSERT_TRUE(saved) << saved.error().debug();
  EXPECT_EQ(store.query_i64("SELECT count(*) FROM paste_text_privacy_checks WHERE version_id='v1' AND content_hash=?1 "
                            "AND config_hash=?2",
                            {fp("ordinary words"), privacy_config_hash(current)}),
            1);
  // A provisional mark on a known clean text is lifted without the rules.
  Metadata provisional;
  // "model_error" with `automatic` set is a provisional mark: nobody confirmed it, so a known
  // clean text may remove it along with the tag.
  provisional.reason = "model_error";
  provisional.automatic = true;
  seed_state("paste_items", "p", provisional);
  // The seeded state alone does not make the record private, so the tag is linked to match.
  // Otherwise the later check that the tag is gone would prove nothing.
  store.link_private("paste_item_tags", "item_pk", pk);
  apply(RecordKind::Paste, "p", false);
  Metadata s = state(RecordKind::Paste, "p");
  EXPECT_EQ(s.reason, "clear");
  EXPECT_EQ(s.content_hash, fp("ordinary words"));
  EXPECT_FALSE(is_private(RecordKind::Paste, "p"));

  // Under another configuration the text is evaluated again, and gets the new hash.
  PrivacyManagementSettings changed = current;
  // Any setting that enters the configuration hash would do. The remembered check was stored under
  // the old hash and no longer matches, so the state must come out with the new one.
  changed.display_mode = "partial";
  use(changed);
  seed_state("paste_items", "p", provisional);
  store.link_private("paste_item_tags", "item_pk", pk);
  apply(RecordKind::Paste, "p", false);
  s = state(RecordKind::Paste, "p");
  EXPECT_EQ(s.reason, "clear");
  EXPECT_EQ(s.config_hash, privacy_config_hash(changed));
  EXPECT_FALSE(is_private(RecordKind::Paste, "p"));
}

// Covers what a forced call does to each kind of record: one that is not private is set aside, a
// confirmed one keeps its verdict but loses its spans, and a provisional one stays protected.
TEST_F(ApplyPrivacyTest, ForcedCallsSetAsideOrResetTheRedaction) {
  new_ocr("img-1", "words with someone@example.com");
  ASSERT_EQ(state(RecordKind::Ocr, "img-1").reason, "rules");
  new_ocr("img-2", "ordinary words");
  ASSERT_EQ(state(RecordKind::Ocr, "img-2").reason, "clear");

  // Not private: set aside until its text changes.
  auto forced = store.write([&](db::Connection& c) { return apply_ocr_record_privacy_forced(c, "img-2"); });
  ASSERT_TRUE(forced) << forced.error().debug();
  Metadata aside = state(RecordKind::Ocr, "img-2");
  EXPECT_EQ(aside.reason, "unchecked");
  EXPECT_EQ(aside.awaiting_text_hash, text_hash("ordinary words"));
  // The same text matches the awaited hash, so the record stays set aside although the mode is
  // "detect". Only the changed text below brings it back to "clear".
  edit_ocr("img-2", "ordinary words");
  EXPECT_EQ(state(RecordKind::Ocr, "img-2").reason, "unchecked");
  edit_ocr("img-2", "ordinary words, edited");
  EXPECT_EQ(state(RecordKind::Ocr, "img-2").reason, "clear");

  // Private with a confirmed verdict: the verdict stays, its spans are left to the scan.
  const Metadata before = state(RecordKind::Ocr, "img-1");
  forced = store.write([&](db::Connection& c) { return apply_ocr_record_privacy_forced(c, "img-1"); });
  ASSERT_TRUE(forced) << forced.error().debug();
  Metadata reset = state(RecordKind::Ocr, "img-1");
  EXPECT_EQ(reset.reason, "rules");
  EXPECT_EQ(reset.redaction, std::nullopt);
  EXPECT_EQ(reset.redaction_checked, std::nullopt);
  // The pending flag and the new token replace the spans, so the record is still protected while
  // it has no redaction of its own. The marking time is unchanged because the verdict was not made
  // again.
  EXPECT_TRUE(reset.redaction_pending);
  ASSERT_TRUE(reset.token);
  EXPECT_EQ(reset.token->rfind("redact-", 0), 0u);
  EXPECT_EQ(reset.marked_at_ms, before.marked_at_ms);
  EXPECT_TRUE(is_private(RecordKind::Ocr, "img-1"));
  // The next ordinary write computes the spans again.
  edit_ocr("img-1", "words with someone@example.com");
  Metadata refreshed = state(RecordKind::Ocr, "img-1");
  EXPECT_FALSE(refreshed.redaction_pending);
  EXPECT_EQ(refreshed.redaction, before.redaction);

  // A provisional automatic mark is not lifted by force: it is decided as a protected record.
  use(privacy_modes("detect", "detect", true));
  new_ocr("img-3", "ordinary words");
  ASSERT_EQ(state(RecordKind::Ocr, "img-3").reason, "model_pending");
  // Force sets aside only records without the private mark. Lifting this one would expose a text
  // that the model has not judged yet.
  forced = store.write([&](db::Connection& c) { return apply_ocr_record_privacy_forced(c, "img-3"); });
  ASSERT_TRUE(forced);
  EXPECT_EQ(state(RecordKind::Ocr, "img-3").reason, "model_pending");
  EXPECT_TRUE(is_private(RecordKind::Ocr, "img-3"));
  // A blank text does lift it: the record waits for its text.
  edit_ocr("img-3", " ");
  Metadata lifted = state(RecordKind::Ocr, "img-3");
  EXPECT_EQ(lifted.reason, "unchecked");
  EXPECT_EQ(lifted.awaiting_text_hash, text_hash(" "));
  EXPECT_FALSE(is_private(RecordKind::Ocr, "img-3"));
  // Of the three records only the last lost its tag, so exactly one removal is logged, and it
  // carries the privacy source because no user asked for it.
  EXPECT_EQ(store.query_i64("SELECT count(*) FROM tag_sources WHERE kind='remove' AND source='privacy'"), 1);
}

// "batch_pending" means that a batch owns the decision, but only for the content whose fingerprint
// is stored. An unchanged text leaves the state untouched; another text is evaluated at once and
// here comes out clear, which also removes the tag.
TEST_F(ApplyPrivacyTest, BatchPendingWaitsAndOtherPendingReasonsAreEvaluated) {
  new_ocr("b", "ordinary words");
  const std::int64_t pk = store.query_i64("SELECT record_pk FROM ocr_records WHERE id='b'");
  store.link_private("ocr_record_tags", "record_pk", pk);
  Metadata batch;
  batch.reason = "batch_pending";
  batch.automatic = true;
  batch.content_hash = fp("ordinary words");
  batch.source = "screenshot";
  seed_state("ocr_records", "b", batch);
  edit_ocr("b", "ordinary words");
  EXPECT_EQ(state(RecordKind::Ocr, "b"), batch);
  edit_ocr("b", "other ordinary words");
  Metadata evaluated = state(RecordKind::Ocr, "b");
  EXPECT_EQ(evaluated.reason, "clear");
  EXPECT_FALSE(is_private(RecordKind::Ocr, "b"));

  // With the mode off a pending mark stays as it is.
  store.link_private("ocr_record_tags", "record_pk", pk);
  Metadata review;
  review.reason = "review_required";
  review.automatic = true;
  seed_state("ocr_records", "b", review);
  use(privacy_modes("off", "off"));
  // The text changes here, and the state still compares equal as a whole: with the mode off there
  // is nothing to decide the pending mark, so it is neither lifted nor confirmed.
  edit_ocr("b", "yet other words");
  EXPECT_EQ(state(RecordKind::Ocr, "b"), review);
  use(privacy_modes("detect", "detect"));
  edit_ocr("b", "yet other words with someone@example.com");
  Metadata marked = state(RecordKind::Ocr, "b");
  EXPECT_EQ(marked.reason, "rules");
  // Leaving a pending reason for a confirmed one restarts the marking time.
  EXPECT_TRUE(marked.marked_at_ms);
}

// Records that the rules cannot judge. Incomplete and oversized texts are treated as needing care
// and get a reason of their own, while records without usable text, such as path references and
// deleted ones, get no state at all.
TEST_F(ApplyPrivacyTest, IncompleteLargeAndTextlessRecords) {
  NewOcrRecord incomplete;
  incomplete.id = "inc";
  incomplete.result = "someone@example.com";
  // The status decides before the content does: the text would be marked by the rules, yet no
  // category is recorded.
  incomplete.ocr_status = "incomplete";
  ASSERT_TRUE(store.write([&](db::Connection& c) { return insert_ocr_record(c, incomplete); }));
  Metadata s = state(RecordKind::Ocr, "inc");
  EXPECT_EQ(s.reason, "review_required");
  EXPECT_TRUE(s.ocr_incomplete);
  EXPECT_TRUE(s.categories.empty());  // the rules do not run on an incomplete recognition
  EXPECT_TRUE(is_private(RecordKind::Ocr, "inc"));

  // The address and the space after it are 20 characters, so the filler brings the total to
  // 131073, one above the limit of 131072. The address would match if the rules ran, so the empty
  // categories show that they did not.
  const std::string big = "someone@example.com " + std::string(131073 - 20, 'x');
  ASSERT_EQ(big.size(), 131073u);
  put_paste("big", big);
  s = state(RecordKind::Paste, "big");
  EXPECT_EQ(s.reason, "too_large");
  EXPECT_TRUE(s.categories.empty());
  EXPECT_EQ(s.redaction, std::nullopt);
  // At the limit itself the rules run.
  const std::string limit = "someone@example.com " + std::string(131072 - 20, 'x');
  put_paste("limit", limit);
  EXPECT_EQ(state(RecordKind::Paste, "limit").reason, "rules");

  // A private manual record over the limit gets no redaction.
  put_paste("big-manual", "ordinary");
  set_tags(RecordKind::Paste, "big-manual", {"system:private"});
  // The user's mark outlasts the change to an oversized text. The redaction is neither computed
  // nor left pending, so nothing waits for spans that would not come.
  put_paste("big-manual", big);
  s = state(RecordKind::Paste, "big-manual");
  EXPECT_EQ(s.reason, "manual");
  EXPECT_EQ(s.redaction, std::nullopt);
  EXPECT_FALSE(s.redaction_pending);

  store.add_path_ref("path-1");
  apply(RecordKind::PathRef, "path-1", false);
  // Path references are left alone with and without force, so their JSON must still be the empty
  // object.
  apply(RecordKind::PathRef, "path-1", true);
  EXPECT_EQ(store.unknown_json("path_references", "path-1"), "{}");
  store.add_ocr("gone", "someone@example.com");
  // The row is deleted by plain SQL before the privacy step runs. The step then has to succeed
  // without writing a state, although the text holds an address.
  store.exec("UPDATE ocr_records SET deleted_at_ms=5 WHERE id='gone'");
  apply(RecordKind::Ocr, "gone", false);
  EXPECT_EQ(store.unknown_json("ocr_records", "gone"), "{}");
}

// In model mode the rules add no categories even to a text they would match; the record is only
// marked as pending and kept private.
TEST_F(ApplyPrivacyTest, ModelSwitchLeavesTheVerdictToTheModel) {
  use(privacy_modes("detect", "detect", true));
  put_paste("m", "write to someone@example.com");
  Metadata s = state(RecordKind::Paste, "m");
  EXPECT_EQ(s.reason, "model_pending");
  EXPECT_TRUE(s.categories.empty());
  EXPECT_TRUE(is_private(RecordKind::Paste, "m"));
  // Back to the rules: the pending mark is evaluated on the next write.
  use(privacy_modes("detect", "detect", false));
  // The text is identical to the one already stored. The pending reason, not a content change, is
  // what makes this write run the rules after the switch.
  put_paste("m", "write to someone@example.com");
  s = state(RecordKind::Paste, "m");
  EXPECT_EQ(s.reason, "rules");
  ASSERT_TRUE(s.redaction);
}

// Rule checks made by a record write show up in the process-wide activity as automatic checks of
// the rules engine.
TEST_F(ApplyPrivacyTest, RuleChecksAreEnteredIntoTheActivity) {
  // The registry is shared by the whole process, so its revision may already be above 1 here. The
  // test compares with this starting value instead of an absolute number.
  const auto revision = privacy_activity_snapshot().revision;
  put_paste("a", "write to someone@example.com");
  PrivacyActivitySnapshot after = privacy_activity_snapshot();
  EXPECT_GT(after.revision, revision);
  // The write has returned, so its check must be closed as well; an entry left here would show a
  // check as running forever.
  EXPECT_TRUE(after.active.empty());
  ASSERT_TRUE(after.last_finished);
  EXPECT_EQ(after.last_finished->outcome, PrivacyActivityOutcome::Completed);
  EXPECT_EQ(after.last_finished->source, PrivacyActivitySource::Automatic);
  EXPECT_FALSE(after.last_finished->model_engine);

  // Without the rules (the model decides) nothing is entered.
  use(privacy_modes("detect", "detect", true));
  const auto before_model = privacy_activity_snapshot().revision;
  put_paste("b", "write to someone@example.com");
  // The record is still written and marked pending. An unchanged revision shows that no check was
  // opened, not even one closed again at once, since that would have raised it by at least two.
  EXPECT_EQ(privacy_activity_snapshot().revision, before_model);
}

}  // namespace
}  // namespace tova::privacy
