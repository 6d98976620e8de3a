// Which records the mirror reads, and what it reads of them: one case per reading rule, and the
// masked form of a private record.
#include <gtest/gtest.h>

#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "markdown_mirror/records.h"
#include "privacy_management/state/privacy_store.h"
#include "privacy_management/state/state.h"
#include "records/content_browser/labels.h"

namespace tova::markdown_mirror {
namespace {

// Google Test builds a new fixture object, and so a new store, for each test, so the rows one test
// adds or deletes are not seen by the next. SetUp seeds records that each carry one trait a
// reading rule looks at, and the tests then read them back through read() or the page read under
// different configs.
class MirrorReadTest : public ::testing::Test {
 protected:
  // Tags, groups and the app go in first because the links made below refer to them; link_tag in
  // particular looks the tag up by id and needs its row to be there already.
  void SetUp() override {
    store.exec("INSERT INTO tags(id, name, name_key) VALUES ('t-work', 'work', 'work'), ('t-home', 'home', 'home')");
    store.exec("INSERT INTO content_groups(id, name) VALUES ('g1', 'Group One')");
    store.exec("INSERT INTO source_apps(id, name, path, platform) VALUES ('app1', 'Editor', '/bin/editor', 'linux')");

    // This record carries one of each label (tag, group, note, source app), while "nogroup" below
    // has none, so the two serve as the present and absent cases. The text has two lines so that a
    // title taken from the first line can be told from the whole content.
    const std::int64_t plain = store.add_paste("plain", "hello world\nsecond line");
    link_tag("t-work", plain);
    store.exec("INSERT INTO content_group_members(kind, record_id, group_id, position) VALUES ('paste', 'plain', 'g1', 0)");
    store.exec("INSERT INTO record_notes(kind, record_id, content, row_version, updated_at_ms) "
               "VALUES ('paste', 'plain', 'my note', 1, 1)");
    store.exec("INSERT INTO source_app_records(kind, record_id, app_id, evidence) VALUES ('paste', 'plain', 'app1', 'x')");

    store.add_paste("nogroup", "no group here");
    // No content_group_members row is seeded for this one: its group name exists only in the JSON
    // passed with the paste, which is where a reader has to find "Legacy".
    store.add_paste("legacy", "legacy grouped", false, R"({"recordGroup":{"id":"L1","name":"Legacy"}})");
    store.add_paste("collected", "collected text", false, R"({"clipboard_collection":{"collected_at_ms":5}})");
    store.add_paste("received", "received text", false, R"({"lanSyncReceived":true})");
    // A user tag whose row is gone by the time the names are read.
    const std::int64_t stale = store.add_paste("stale-tag", "tagged twice");
    // Both links are made here while both tags exist; the tests that need the stale state delete
    // the 't-home' row themselves, so until then this record has two live tags.
    link_tag("t-work", stale);
    link_tag("t-home", stale);

    // The two private records have the same text and differ only in whether a masked form is
    // stored, so a different outcome between them comes from that form alone.
    seed_private("secret", "mail a@b.cn now", true);
    seed_private("secret-no-view", "mail a@b.cn now", false);
  }

  // The INSERT takes its row from a SELECT on tags, so an unknown tag id links nothing and raises
  // no SQL error. A misspelt id would show up only later, as a missing tag in an expectation.
  void link_tag(const char* tag_id, std::int64_t item_pk) {
    store.exec("INSERT INTO paste_item_tags(item_pk, tag_pk) SELECT ?1, tag_pk FROM tags WHERE id=?2",
               {item_pk, std::string(tag_id)});
  }

  // A private OCR record; with `view` its masked form is stored (the address masked).
  void seed_private(const std::string& id, const std::string& text, bool view) {
    const std::int64_t pk = store.add_ocr(id, text);
    store.link_private("ocr_record_tags", "record_pk", pk);
    if (!view) return;
    privacy::Metadata state;
    state.reason = "manual";
    state.redaction = privacy::Redaction{
        privacy::privacy_content_fingerprint(privacy::privacy_text_hash(text), std::nullopt), {privacy::Span{5, 11, "secret"}}};
    auto r = store.write(
        [&](db::Connection& c) { return privacy::write_record_privacy_state(c, RecordKind::Ocr, id, state); });
    // ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper, not
    // the SetUp that called it.
    ASSERT_TRUE(r) << r.error().debug();
  }

  // Tests start from this config and change single fields, so a record that is left out was
  // dropped by the changed field or by a default, not by its age.
  static MirrorConfig all_records() {
    MirrorConfig config;
    config.include_history = true;  // the whole history, whatever the records' times
    return config;
  }

  Result<std::optional<MirrorRecord>> read(const MirrorConfig& config, RecordKind kind, const std::string& id) {
    // The guard is a local, so the writer connection is held for the whole read and let go on
    // return; a caller must not still hold it when calling read().
    auto guard = lock_writer_connection(store.storage());
    EXPECT_TRUE(guard.ok());
    return read_mirror_record(**guard, *store.storage().data_directory(), config, kind, id);
  }

  ::tova::testing::PrivacyStore store;
};

// A record the rules leave out is a successful read holding no value, not an error. That is why
// each case first asserts ok() and only then compares has_value() with the expected answer.
TEST_F(MirrorReadTest, EachRuleLeavesOutOnlyWhatItShould) {
  using Tweak = std::function<void(MirrorConfig&)>;
  // A do-nothing lambda rather than an empty std::function, because calling an empty one throws
  // std::bad_function_call.
  const Tweak none = [](MirrorConfig&) {};
  struct Case {
    const char* what;
    RecordKind kind;
    const char* id;
    Tweak tweak;
    bool mirrored;
  };
  // Most rules appear as a pair, one row on each side of the rule, so that neither "drop
  // everything" nor "keep everything" could pass. The start time row still has include_history on,
  // which shows that backfill_from drops a record by itself. In the matching group row "x" fits
  // nothing and "g1" fits, so one hit in the list is enough.
  const Case cases[] = {
      {"kind listed", RecordKind::Paste, "plain", none, true},
      {"kind not listed", RecordKind::Paste, "plain", [](MirrorConfig& c) { c.kinds = {RecordKind::Ocr}; }, false},
      {"no such record", RecordKind::Paste, "missing", none, false},
      {"selection's tag filter keeps it", RecordKind::Paste, "plain",
       [](MirrorConfig& c) { c.tag_ids = {"t-work"}; }, true},
      {"selection's tag filter drops it", RecordKind::Paste, "nogroup",
       [](MirrorConfig& c) { c.tag_ids = {"t-work"}; }, false},
      {"selection's start time drops it", RecordKind::Paste, "plain",
       [](MirrorConfig& c) { c.backfill_from = INT64_C(4102444800000); }, false},
      {"private, masked ones left out", RecordKind::Ocr, "secret", none, false},
      {"private, masked ones included", RecordKind::Ocr, "secret",
       [](MirrorConfig& c) { c.include_redacted = true; }, true},
      {"private without a masked form", RecordKind::Ocr, "secret-no-view",
       [](MirrorConfig& c) { c.include_redacted = true; }, false},
      {"collected left out", RecordKind::Paste, "collected", none, false},
      {"collected included", RecordKind::Paste, "collected", [](MirrorConfig& c) { c.include_collected = true; }, true},
      {"received left out", RecordKind::Paste, "received", none, false},
      {"received included", RecordKind::Paste, "received", [](MirrorConfig& c) { c.include_received = true; }, true},
      {"group filter matches", RecordKind::Paste, "plain", [](MirrorConfig& c) { c.group_ids = {"x", "g1"}; }, true},
      {"group filter other group", RecordKind::Paste, "plain", [](MirrorConfig& c) { c.group_ids = {"g2"}; }, false},
      {"group filter, no group", RecordKind::Paste, "nogroup", [](MirrorConfig& c) { c.group_ids = {"g1"}; }, false},
      {"group filter is byte exact", RecordKind::Paste, "plain", [](MirrorConfig& c) { c.group_ids = {"G1"}; }, false},
  };
  for (const Case& c : cases) {
    // The config is made anew for each row, so one row's tweak cannot carry over into the next.
    MirrorConfig config = all_records();
    c.tweak(config);
    auto record = read(config, c.kind, c.id);
    ASSERT_TRUE(record.ok()) << c.what << ": " << record.error();
    EXPECT_EQ(record->has_value(), c.mirrored) << c.what;
  }
}

TEST_F(MirrorReadTest, ReadsLabelsNoteAndTitle) {
  MirrorConfig config = all_records();
  auto plain = read(config, RecordKind::Paste, "plain");
  ASSERT_TRUE(plain.ok() && plain->has_value());
  const MirrorRecord& r = **plain;
  EXPECT_EQ(r.record.id, "plain");
  EXPECT_EQ(r.record.content, std::optional<std::string>("hello world\nsecond line"));
  // Tags and groups are given by name, not by id: "work" rather than "t-work", and "Group One"
  // rather than "g1".
  EXPECT_EQ(r.tags, std::vector<std::string>{"work"});
  EXPECT_EQ(r.groups, std::vector<std::string>{"Group One"});
  EXPECT_EQ(r.source_app, std::optional<std::string>("Editor"));
  EXPECT_EQ(r.note, std::nullopt);  // notes only when asked for
  // The first check ties the title to the shared title function; the next pins the actual text, so
  // a change in that function is noticed here too.
  EXPECT_EQ(r.title, record_title_line(RecordKind::Paste, r.record.content, r.record.paste_kind, r.record.filename));
  EXPECT_EQ(r.title, std::optional<std::string>("hello world"));
  EXPECT_FALSE(r.redacted);
  EXPECT_TRUE(r.related.empty());

  config.include_notes = true;
  auto noted = read(config, RecordKind::Paste, "plain");
  ASSERT_TRUE(noted.ok() && noted->has_value());
  EXPECT_EQ((*noted)->note, std::optional<std::string>("my note"));

  auto bare = read(config, RecordKind::Paste, "nogroup");
  ASSERT_TRUE(bare.ok() && bare->has_value());
  EXPECT_EQ((*bare)->note, std::nullopt);  // no note row: nothing to show, not an empty note
  EXPECT_TRUE((*bare)->tags.empty());
  EXPECT_TRUE((*bare)->groups.empty());
  EXPECT_EQ((*bare)->source_app, std::nullopt);

  auto legacy = read(config, RecordKind::Paste, "legacy");
  ASSERT_TRUE(legacy.ok() && legacy->has_value());
  EXPECT_EQ((*legacy)->groups, std::vector<std::string>{"Legacy"});

  // The link was made in SetUp, and only now does the tag's row go; the name that can still be
  // read must remain, and the lost one must not turn into an error or an empty string.
  store.exec("DELETE FROM tags WHERE id='t-home'");
  auto stale = read(config, RecordKind::Paste, "stale-tag");
  ASSERT_TRUE(stale.ok() && stale->has_value());
  EXPECT_EQ((*stale)->tags, std::vector<std::string>{"work"});
}

TEST_F(MirrorReadTest, PrivateRecordIsMirroredOnlyMaskedAndNamelessly) {
  // The private record is given a note, an app, a group and a tag before it is read, so the empty
  // fields checked below show that masking removed them, not that there was nothing to read.
  MirrorConfig config = all_records();
  config.include_notes = true;
  store.exec("INSERT INTO record_notes(kind, record_id, content, row_version, updated_at_ms) "
             "VALUES ('ocr', 'secret', 'note about a@b.cn', 1, 1)");
  store.exec("INSERT INTO source_app_records(kind, record_id, app_id, evidence) VALUES ('ocr', 'secret', 'app1', 'x')");
  store.exec("INSERT INTO content_group_members(kind, record_id, group_id, position) VALUES ('ocr', 'secret', 'g1', 0)");
  store.exec("INSERT INTO ocr_record_tags(record_pk, tag_pk) SELECT r.record_pk, t.tag_pk FROM ocr_records r, tags t "
             "WHERE r.id='secret' AND t.id='t-work'");

  auto hidden = read(config, RecordKind::Ocr, "secret");
  ASSERT_TRUE(hidden.ok());
  EXPECT_FALSE(hidden->has_value());

  config.include_redacted = true;
  auto masked = read(config, RecordKind::Ocr, "secret");
  ASSERT_TRUE(masked.ok() && masked->has_value());
  const MirrorRecord& r = **masked;
  EXPECT_TRUE(r.redacted);
  // The real id is replaced by a key computed from kind and id, so the expected value is worked
  // out with the same function and its length is checked apart.
  EXPECT_EQ(r.record.id, hashed_record_key(RecordKind::Ocr, "secret"));
  EXPECT_EQ(r.record.id.size(), 64u);
  EXPECT_EQ(r.record.content, std::optional<std::string>("mail [REDACTED] now"));
  EXPECT_EQ(r.record.kind, RecordKind::Ocr);
  EXPECT_EQ(r.record.timestamp, 1000);
  // Each optional counts as true when it holds a value, so a single field left set is enough to
  // fail the check.
  EXPECT_FALSE(r.record.filename || r.record.image_path || r.record.file_path || r.record.backup_path ||
               r.record.edited_image_path || r.record.annotation);
  EXPECT_TRUE(r.tags.empty());
  EXPECT_TRUE(r.groups.empty());
  EXPECT_TRUE(r.related.empty());
  EXPECT_FALSE(r.source_app || r.note || r.title);

  // Nothing of the clear text or the real id reaches the bytes the files are made from.
  auto text = record_view_json(*masked);
  ASSERT_TRUE(text.ok());
  // The id is searched for with its JSON quotes, which matches it as a whole string value; the
  // other words are searched for bare and may not appear even inside a longer string.
  for (const char* leak : {"a@b.cn", "\"secret\"", "Editor", "Group One", "work"})
    EXPECT_EQ(text->find(leak), std::string::npos) << leak;
}

// The page read gives, for every id, exactly what the record's own read gives when that is a
// present, unmasked record, and nothing otherwise (those are left to the record's own read).
TEST_F(MirrorReadTest, PageReadGivesWhatEachRecordsOwnReadGives) {
  store.exec("INSERT INTO record_notes(kind, record_id, content, row_version, updated_at_ms) "
             "VALUES ('paste', 'nogroup', '   ', 1, 1), ('ocr', 'seen', 'ocr note', 1, 1)");
  store.exec("INSERT INTO source_app_records(kind, record_id, app_id, evidence) VALUES ('paste', 'legacy', 'app1', 'x')");
  store.exec("INSERT INTO content_group_members(kind, record_id, group_id, position) VALUES ('paste', 'legacy', 'g1', 1)");
  store.add_ocr("seen", "plain recognised text");
  store.add_ocr(std::string(600, 'o'), "an id too long for a note");
  store.exec("DELETE FROM tags WHERE id='t-home'");  // stale-tag keeps one name
  // Two live tags whose names sort against the order they were made in, on a record with a note
  // (an implied system tag).
  store.exec("INSERT INTO tags(id, name, name_key) VALUES ('t-zeta', 'zeta', 'zeta'), ('t-alpha', 'alpha', 'alpha')");
  const std::int64_t two_tags = store.add_paste("two-tags", "tagged in two ways");
  link_tag("t-zeta", two_tags);
  link_tag("t-alpha", two_tags);
  store.exec("INSERT INTO record_notes(kind, record_id, content, row_version, updated_at_ms) "
             "VALUES ('paste', 'two-tags', 'a note', 1, 1)");
  // "missing" here and "gone" below have no row in the store, so the page must simply lack them
  // without failing the ids around them.
  const std::vector<std::string> paste_ids = {"plain", "nogroup",   "legacy",  "collected",
                                              "received", "stale-tag", "two-tags", "missing"};
  const std::vector<std::string> ocr_ids = {"secret", "secret-no-view", "seen", std::string(600, 'o'), "gone"};

  using Tweak = std::function<void(MirrorConfig&)>;
  const std::pair<const char*, Tweak> configs[] = {
      {"defaults", [](MirrorConfig&) {}},
      {"notes", [](MirrorConfig& c) { c.include_notes = true; }},
      {"collected, received and masked ones",
       [](MirrorConfig& c) {
         c.include_collected = true;
         c.include_received = true;
         c.include_redacted = true;
       }},
      {"a group", [](MirrorConfig& c) { c.group_ids = {"g1"}; }},
      {"a tag", [](MirrorConfig& c) { c.tag_ids = {"t-work"}; }},
      {"one kind", [](MirrorConfig& c) { c.kinds = {RecordKind::Ocr}; }},
  };
  for (const auto& [what, tweak] : configs) {
    MirrorConfig config = all_records();
    tweak(config);
    for (const auto& [kind, ids] : {std::pair{RecordKind::Paste, paste_ids}, std::pair{RecordKind::Ocr, ocr_ids}}) {
      // The map is keyed by id alone, with no kind in the key, so each kind gets its own empty
      // page.
      std::unordered_map<std::string, MirrorRecord> page;
      {
        // The inner block releases the writer connection before the per-record reads below lock it
        // again. It also ends the local named read, which would otherwise hide the fixture's
        // read().
        auto guard = lock_writer_connection(store.storage());
        ASSERT_TRUE(guard.ok());
        auto read = read_mirror_page(**guard, *store.storage().data_directory(), config, kind, ids, page);
        ASSERT_TRUE(read.ok()) << what << ": " << read.error();
      }
      std::size_t expected_size = 0;
      for (const std::string& id : ids) {
        const std::string label = std::string(what) + ", " + std::string(record_kind_name(kind)) + " " + id.substr(0, 20);
        auto own = read(config, kind, id);
        const auto found = page.find(id);
        // The record's own read is the reference. With masked ones included, "secret" has a value
        // there but is redacted, so the page must still leave it out.
        if (!own.ok() || !own->has_value() || (*own)->redacted) {
          EXPECT_EQ(found, page.end()) << label;
          continue;
        }
        ++expected_size;
        ASSERT_NE(found, page.end()) << label;
        // Comparing the serialized text checks all the serialized fields at once, including the
        // order of tags and groups.
        EXPECT_EQ(*record_view_json(found->second), *record_view_json(*own)) << label;
      }
      // The loop above looks up only ids that were asked for; the size check also catches entries
      // under any other id. In the "one kind" config, for example, no paste is expected, so the
      // paste page has to be empty.
      EXPECT_EQ(page.size(), expected_size) << what;
    }
  }
}

TEST(MirrorRecordSourceFile, TheImageThatStandsForTheRecord) {
  // The rows are filled by position, and three paths stand side by side, so the order image,
  // edited, file, expected must be kept when adding one. The rows show an OCR record preferring
  // the edited image, then the plain one, and never falling back to file_path, while an image
  // paste uses file_path even when the other two are set.
  struct {
    RecordKind kind;
    std::optional<std::string> paste_kind, image, edited, file;
    std::optional<std::string> expected;
  } cases[] = {
      {RecordKind::Ocr, std::nullopt, "/i.png", "/e.png", "/f", "/e.png"},
      {RecordKind::Ocr, std::nullopt, "/i.png", std::nullopt, "/f", "/i.png"},
      {RecordKind::Ocr, std::nullopt, std::nullopt, std::nullopt, "/f", std::nullopt},
      {RecordKind::Paste, "image", "/i.png", "/e.png", "/f.png", "/f.png"},
      {RecordKind::Paste, "text", "/i.png", "/e.png", "/f.txt", std::nullopt},
      {RecordKind::Paste, std::nullopt, std::nullopt, std::nullopt, "/f.txt", std::nullopt},
      {RecordKind::PathRef, std::nullopt, std::nullopt, std::nullopt, "/doc.pdf", std::nullopt},
  };
  for (const auto& c : cases) {
    MirrorRecord record;
    record.record.kind = c.kind;
    record.record.paste_kind = c.paste_kind;
    record.record.image_path = c.image;
    record.record.edited_image_path = c.edited;
    record.record.file_path = c.file;
    EXPECT_EQ(mirror_record_source_file(record), c.expected) << record_kind_name(c.kind) << " " << c.file.value_or("");
  }
}

TEST(MirrorRecordJson, KeysInTheirOrderAndNullForAbsent) {
  MirrorRecord record;
  record.record.kind = RecordKind::Paste;
  // The quote in this id and the newline in the second tag are there to need JSON escaping.
  record.record.id = "p\"1";
  record.record.timestamp = -5;
  record.tags = {"a", "b\n"};
  record.groups = {"g"};
  record.note = "n";
  record.related.push_back(RelatedEntry{RecordRef{RecordKind::Ocr, "o1"}, "T", 7});
  // The leading "x" proves that the serializer appends to the string it is given instead of
  // replacing it; the last check strips it again with substr(1).
  std::string out = "x";
  ASSERT_TRUE(serialize_mirror_record(record, out).ok());
  // The inner record's encoding is taken from the encoder, so this test fixes the keys and order
  // around it, not its own fields. Absent values such as source_app and title must appear as null
  // rather than be left out.
  const std::string exported = json::encode_text(record.record);
  EXPECT_EQ(out, "x{\"record\":" + exported +
                     ",\"tags\":[\"a\",\"b\\n\"],\"groups\":[\"g\"],\"source_app\":null,\"note\":\"n\","
                     "\"redacted\":false,\"title\":null,\"related\":[{\"reference\":{\"kind\":\"ocr\",\"id\":\"o1\"},"
                     "\"timestamp\":7,\"title\":\"T\"}]}");
  EXPECT_EQ(*record_view_json(std::nullopt), "null");
  EXPECT_EQ(*record_view_json(record), out.substr(1));
}

}  // namespace
}  // namespace tova::markdown_mirror
