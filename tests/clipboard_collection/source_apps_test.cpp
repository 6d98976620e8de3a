// Source applications on a scratch store: attaching saved records (link, last evidence, the
// tagging rules and the automatic tag, the LAN mark), and the record-source, rule, list and
// switch commands through the dispatcher, with their refusals and events.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "records/history/clipboard_collection.h"
#include "source_apps_fixture.h"

namespace tova::testing {
namespace {

namespace fs = std::filesystem;

// The id follows from the identifier, so two calls with the same identifier and different names
// mean the same application.
ObservedApplication observed(const std::string& identifier, const std::string& name, SourceEvidence evidence) {
  return ObservedApplication{make_application_info(identifier, name, "/apps/" + identifier + ".desktop"), evidence};
}

// Adds records to attach to and helpers that write tags and rules straight into the tables, past
// the commands and their checks.
class AttachTest : public SourceAppsTest {
 protected:
  void SetUp() override {
    SourceAppsTest::SetUp();
    // The records have to exist before tags can be linked, because the link tables refer to a
    // record by its row key and not by its text id.
    for (const char* id : {"r1", "r2", "r3", "r4"})
      exec("INSERT INTO ocr_records(id,timestamp_ms,result,sort_key,unknown_json,created_at_ms,updated_at_ms) "
           "VALUES(?1,1,'',1,'{}',1,1)",
           {db::SqlValue(std::string(id))});
    exec("INSERT INTO path_references(id,original_path,filename,byte_size,created_at_ms) VALUES('p1','/f','f',1,1)");
  }
  // Runs in a write transaction of its own, as saving a record would. The assertion leaves only
  // this helper, so a test goes on after a failure here.
  void attach(RecordKind kind, const std::string& id, const ObservedApplication& app) {
    auto r = run_write_transaction(*storage_, [&](db::Connection& c) {
      return attach_source_application(c, kind, id, std::optional<ObservedApplication>(app));
    });
    ASSERT_TRUE(r) << r.error().display();
  }
  // The names of the record's tags, sorted, joined with "|".
  std::string ocr_tags(const std::string& id) {
    // The inner query sorts before the names are joined. A record without tags gives an empty
    // text, as group_concat would otherwise give NULL.
    return query_text(
        "SELECT coalesce(group_concat(name,'|'),'') FROM (SELECT t.name FROM ocr_record_tags l JOIN tags t ON "
        "t.tag_pk=l.tag_pk JOIN ocr_records r ON r.record_pk=l.record_pk WHERE r.id=?1 ORDER BY t.name)",
        {db::SqlValue(id)});
  }
  // Returns the row key, which source_app_tags needs, while the commands use the text id. SQL
  // lower() is enough for the plain ASCII names used here.
  std::int64_t add_tag(const std::string& id, const std::string& name) {
    exec("INSERT INTO tags(id,name,name_key) VALUES(?1,?2,lower(?2))", {db::SqlValue(id), db::SqlValue(name)});
    return query("SELECT tag_pk FROM tags WHERE id=?1", {db::SqlValue(id)});
  }
  // Sets permission and confirmation separately, which allows the state "allowed but unconfirmed".
  // The application's row must exist already: an UPDATE for an unknown id changes nothing and
  // reports nothing.
  void set_rule(const std::string& app_id, bool excluded, bool allow, bool confirmed) {
    exec("UPDATE source_apps SET excluded=?2,allow_inferred=?3,inference_confirmed=?4 WHERE id=?1",
         {db::SqlValue(app_id), db::SqlValue(std::int64_t{excluded}), db::SqlValue(std::int64_t{allow}),
          db::SqlValue(std::int64_t{confirmed})});
  }
};

// With capture off, attaching succeeds and still writes no application, no link and no tag.
TEST_F(AttachTest, CaptureSwitchedOffChangesNothing) {
  exec("UPDATE source_app_settings SET enabled=0");
  attach(RecordKind::Ocr, "r1", observed("org.editor", "Editor", SourceEvidence::ApplicationDeclared));
  EXPECT_EQ(query("SELECT count(*) FROM source_apps"), 0);
  EXPECT_EQ(query("SELECT count(*) FROM source_app_records"), 0);
  EXPECT_EQ(query("SELECT count(*) FROM tags"), 0);
}

// Two places hold evidence: the record's link keeps that of the first attach, the application's
// row takes that of the latest.
TEST_F(AttachTest, FirstLinkStaysAndLastEvidenceFollows) {
  const auto app = observed("org.editor", "Editor", SourceEvidence::ApplicationDeclared);
  attach(RecordKind::Ocr, "r1", app);
  EXPECT_EQ(ocr_tags("r1"), "Editor");
  // Removes the tag link, so that a second tagging would show up at the end of the test.
  exec("DELETE FROM ocr_record_tags");
  // Same identifier and so the same id: the second attach meets the row of the first, and the
  // queries below need no condition on the application.
  auto again = app;
  again.evidence = SourceEvidence::ScreenshotRegion;
  again.application.name = "Editor Renamed";
  attach(RecordKind::Ocr, "r1", again);
  // The link still says how the record was first attributed, although the attach in between
  // carried another evidence.
  EXPECT_EQ(query_text("SELECT evidence FROM source_app_records WHERE kind='ocr' AND record_id='r1'"),
            "application_declared");
  EXPECT_EQ(query_text("SELECT last_evidence FROM source_apps"), "screenshot_region");
  EXPECT_EQ(query_text("SELECT name FROM source_apps"), "Editor Renamed");
  EXPECT_GT(query("SELECT last_seen_at FROM source_apps"), 0);
  EXPECT_EQ(ocr_tags("r1"), "");  // a second attach never tags
}

// The rules the table spells out: exclusion stops tagging except for the two screenshot evidences,
// foreground evidence needs a permission that is also confirmed, and declared or owner evidence
// needs neither.
TEST_F(AttachTest, TaggingRulesByEvidence) {
  struct Case {
    const char* name;
    bool excluded, allow, confirmed;
    SourceEvidence evidence;
    bool tagged;
  };
  // In the fourth row the permission is complete and exclusion still wins. The fifth and sixth
  // differ only in the confirmation, which alone decides whether the tag is set.
  const Case cases[] = {
      {"excluded, screenshot foreground", true, false, false, SourceEvidence::ScreenshotForeground, true},
      {"excluded, screenshot region", true, false, false, SourceEvidence::ScreenshotRegion, true},
      {"excluded, declared", true, false, false, SourceEvidence::ApplicationDeclared, false},
      {"excluded, foreground allowed", true, true, true, SourceEvidence::Foreground, false},
      {"foreground, allowed but unconfirmed", false, true, false, SourceEvidence::Foreground, false},
      {"foreground, allowed and confirmed", false, true, true, SourceEvidence::Foreground, true},
      {"foreground, not allowed", false, false, false, SourceEvidence::Foreground, false},
      {"declared", false, false, false, SourceEvidence::ApplicationDeclared, true},
      {"owner", false, false, false, SourceEvidence::ClipboardOwner, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own record and application: "case0" goes with "org.app0". The counter
    // moves on where the application is made, so the record's name has to be built before that.
    const std::string record = "case" + std::to_string(n);
    exec("INSERT INTO ocr_records(id,timestamp_ms,result,sort_key,unknown_json,created_at_ms,updated_at_ms) "
         "VALUES(?1,1,'',1,'{}',1,1)",
         {db::SqlValue(record)});
    const auto app = observed("org.app" + std::to_string(n++), "Tool", c.evidence);
    // The row is written first because set_rule only updates; the attach then finds an application
    // with its rule in place.
    exec("INSERT INTO source_apps(id,name,path,platform) VALUES(?1,'Tool','/p','linux')", {db::SqlValue(app.application.id)});
    set_rule(app.application.id, c.excluded, c.allow, c.confirmed);
    attach(RecordKind::Ocr, record, app);
    // The link is there in every case, tagged or not: the rules decide about tags, not about
    // recording the source.
    EXPECT_EQ(query("SELECT count(*) FROM source_app_records WHERE record_id=?1", {db::SqlValue(record)}), 1);
    EXPECT_EQ(ocr_tags(record), c.tagged ? "Tool" : "");
  }
  // The entry shows the effective permission.
  auto listing = load_source_application_listing(*storage_);
  ASSERT_TRUE(listing);
  for (const auto& entry : listing->applications) {
    // Allowed and confirmed together make the listed flag. For "allowed but unconfirmed" that is 1
    // AND 0, so the listing has to say false although the column allow_inferred holds 1.
    const auto allowed = query("SELECT allow_inferred AND inference_confirmed FROM source_apps WHERE id=?1",
                               {db::SqlValue(entry.id)});
    EXPECT_EQ(entry.allow_inferred, allowed != 0) << entry.id;
  }
}

// An application with tags of its own passes those on, and no tag named after the application is
// added.
TEST_F(AttachTest, ApplicationTagsWinOverTheAutomaticTag) {
  const auto app = observed("org.mail", "Mail", SourceEvidence::ApplicationDeclared);
  const auto work = add_tag("tag_work", "Work");
  const auto inbox = add_tag("tag_inbox", "Inbox");
  // The application needs its row before tags can be given to it, and the attach below then finds
  // both.
  exec("INSERT INTO source_apps(id,name,path,platform) VALUES(?1,'Mail','/p','linux')", {db::SqlValue(app.application.id)});
  for (const auto pk : {work, inbox})
    exec("INSERT INTO source_app_tags VALUES(?1,?2)", {db::SqlValue(app.application.id), db::SqlValue(pk)});
  attach(RecordKind::Ocr, "r1", app);
  // "Mail" is missing from the list: the two tags replace the automatic one and do not merely join
  // it.
  EXPECT_EQ(ocr_tags("r1"), "Inbox|Work");
  // Automatic tags off and no tags of its own: the record is linked and gets nothing.
  exec("UPDATE source_app_tag_settings SET enabled=0");
  attach(RecordKind::Ocr, "r2", observed("org.other", "Other", SourceEvidence::ApplicationDeclared));
  EXPECT_EQ(ocr_tags("r2"), "");
  // An empty tag list alone could also mean that nothing was attached, so the link is checked as
  // well.
  EXPECT_EQ(query("SELECT count(*) FROM source_app_records WHERE record_id='r2'"), 1);
  // Off, with tags of its own: those tags.
  attach(RecordKind::Ocr, "r3", app);
  EXPECT_EQ(ocr_tags("r3"), "Inbox|Work");
}

TEST_F(AttachTest, AutomaticTagNamesAreNormalisedAndShared) {
  // The outer blanks go, and each run of blanks inside, the ideographic space U+3000 included,
  // becomes one plain space.
  attach(RecordKind::Ocr, "r1", observed("org.a", "  My   Big\u3000App  ", SourceEvidence::ApplicationDeclared));
  EXPECT_EQ(ocr_tags("r1"), "My Big App");
  // Another application whose name differs only in case and spacing reuses the tag unchanged.
  attach(RecordKind::Ocr, "r2", observed("org.b", "my big app", SourceEvidence::ApplicationDeclared));
  // Both names lead to the key "my big app", so the second record finds the existing tag. The
  // spelling of the first stays.
  EXPECT_EQ(ocr_tags("r2"), "My Big App");
  EXPECT_EQ(query("SELECT count(*) FROM tags"), 1);
  EXPECT_EQ(query("SELECT count(*) FROM source_app_tags"), 0);  // never the application's own tag
  // Path references take the tag through their own link table.
  attach(RecordKind::PathRef, "p1", observed("org.a", "My Big App", SourceEvidence::ApplicationDeclared));
  EXPECT_EQ(query("SELECT count(*) FROM path_reference_tags"), 1);
  // Names that cannot be tags: linked, no tag.
  attach(RecordKind::Ocr, "r3", observed("org.c", "Bad\tName", SourceEvidence::ApplicationDeclared));
  attach(RecordKind::Ocr, "r4", observed("org.d", std::string(41, 'x'), SourceEvidence::ApplicationDeclared));
  EXPECT_EQ(ocr_tags("r3"), "");
  EXPECT_EQ(ocr_tags("r4"), "");
  // All five attaches left a link: r1 to r4 and the path reference p1.
  EXPECT_EQ(query("SELECT count(*) FROM source_app_records"), 5);
}

// Marks are written only for records listed in the session table, and only while that table
// exists; the other tests attach without it.
TEST_F(AttachTest, TagsLinkedDuringALanSessionAreMarked) {
  // Temporary tables belong to the connection that made them. The test relies on this helper and
  // the attach using the same writer connection.
  exec("CREATE TEMP TABLE tovaline_lan_session_records(kind TEXT, id TEXT)");
  exec("CREATE TEMP TABLE tovaline_lan_mark_intents(kind TEXT, id TEXT, marker TEXT, PRIMARY KEY(kind,id,marker))");
  exec("INSERT INTO temp.tovaline_lan_session_records VALUES('ocr','r1')");
  attach(RecordKind::Ocr, "r1", observed("org.a", "Viewer", SourceEvidence::ApplicationDeclared));
  // The record gets its tag like the first one but is not in the session table, so no mark may
  // appear for it.
  attach(RecordKind::Ocr, "r2", observed("org.a", "Viewer", SourceEvidence::ApplicationDeclared));  // not tracked
  // The marker is "tag:" followed by the tag's key, hence "viewer" in lower case for the tag
  // "Viewer".
  EXPECT_EQ(query_text("SELECT group_concat(kind || ':' || id || ':' || marker) FROM temp.tovaline_lan_mark_intents"),
            "ocr:r1:tag:viewer");
}

TEST_F(AttachTest, ApplicationsHandedInTheirJsonForm) {
  const auto app = observed("org.files", "Files", SourceEvidence::ApplicationDeclared);
  // Picks the overload that takes evidence as raw JSON. The result is returned and not asserted,
  // because one of the two uses expects a failure.
  const auto attach_json = [&](const json::Value& value) {
    return run_write_transaction(*storage_, [&](db::Connection& c) {
      return attach_source_application(c, RecordKind::PathRef, "p1",
                                       std::optional<SourceAppEvidence>(SourceAppEvidence{value}));
    });
  };
  // Undecodable evidence fails the save it belongs to, and the transaction leaves nothing.
  auto bad = attach_json(json::parse(R"({"application":{"id":"x"},"evidence":"foreground"})").value());
  ASSERT_FALSE(bad);
  // Only the beginning is compared: it marks a data format error, and the detail after it is left
  // open.
  EXPECT_EQ(bad.error().display().rfind("数据格式错误：", 0), 0u);
  EXPECT_EQ(query("SELECT count(*) FROM source_apps"), 0);
  // The encoded form of an observed application is read back in full: id and evidence arrive in
  // the link, and the tag is set as with the typed overload.
  ASSERT_TRUE(attach_json(json::encode(app)));
  EXPECT_EQ(query_text("SELECT app_id || ' ' || evidence FROM source_app_records WHERE kind='path_ref'"),
            app.application.id + " application_declared");
  EXPECT_EQ(query("SELECT count(*) FROM path_reference_tags"), 1);
}

// A valid name gives two texts: the one shown, with its case kept, and the key that decides
// whether two names are the same tag.
TEST(TagNames, Normalisation) {
  struct Case {
    std::string in;
    std::string name;  // empty: refused
    std::string key;
    std::string error;
  };
  // Keys use full Unicode lower-casing, not a letter by letter table. A capital sigma becomes
  // U+03C2 at a word's end and U+03C3 before a letter, and U+0130 turns into two code points.
  // Blanks alone shrink to nothing and get the length message. U+0085 counts as a control
  // character just as the tab does.
  const Case cases[] = {
      {"  Hello   World ", "Hello World", "hello world", ""},
      {"\u00C9T\u00C9", "\u00C9T\u00C9", "\u00E9t\u00E9", ""},
      {"\u039F\u0394\u039F\u03A3", "\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2", ""},  // final sigma
      {"\u03A3A", "\u03A3A", "\u03C3a", ""},
      {"\u0130x", "\u0130x", "i\u0307x", ""},
      {std::string(40, 'a'), std::string(40, 'a'), std::string(40, 'a'), ""},
      {std::string(41, 'a'), "", "", "数据格式错误：标签名称必须为 1 至 40 个 Unicode 字符"},
      {" \u3000 ", "", "", "数据格式错误：标签名称必须为 1 至 40 个 Unicode 字符"},
      {"a\tb", "", "", "数据格式错误：标签名称不能包含控制字符"},
      {"a\u0085b", "", "", "数据格式错误：标签名称不能包含控制字符"},
  };
  for (const auto& c : cases) {
    auto r = normalize_tag_name(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(r->name, c.name);
      // Tags are matched by this key, so a change in how it is built would let existing tags be
      // missed and doubled.
      EXPECT_EQ(r->name_key, c.key) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

TEST(Evidence, TextsReadBack) {
  EXPECT_EQ(parse_source_evidence("screenshot_region"), SourceEvidence::ScreenshotRegion);
  EXPECT_EQ(parse_source_evidence("clipboard_owner"), SourceEvidence::ClipboardOwner);
  // An unknown text is read as foreground, the evidence that tags only with a confirmed
  // permission, so a value this code does not know cannot set a tag by itself.
  EXPECT_EQ(parse_source_evidence("from_the_future"), SourceEvidence::Foreground);
  EXPECT_EQ(source_evidence_text(SourceEvidence::ApplicationHistory), "application_history");
}

// ---------------------------------------------------------------------------------------------
// Commands

class SourceAppCommandsTest : public AttachTest {};

// Separates what belongs to the link from what belongs to the application, and checks that reading
// tells nobody of a change.
TEST_F(SourceAppCommandsTest, RecordSource) {
  // A record without a source answers null, and so does a record id that does not exist; neither
  // is an error.
  EXPECT_TRUE(ok("get_record_source_application", R"({"kind":"ocr","recordId":"r1"})").is_null());
  EXPECT_TRUE(ok("get_record_source_application", R"({"kind":"paste","recordId":"nothing"})").is_null());
  const auto app = observed("org.shot", "Shot", SourceEvidence::ScreenshotRegion);
  attach(RecordKind::Ocr, "r1", app);
  // Makes the application's last evidence differ from the link's, so the answer shows which field
  // comes from where.
  exec("UPDATE source_apps SET last_evidence='unknown_kind', last_seen_at=42");
  const auto v = ok("get_record_source_application", R"({"kind":"ocr","recordId":"r1"})");
  const auto tag_id = query_text("SELECT id FROM tags");
  // The unknown stored text appears as "foreground", while the link's own evidence stays
  // "screenshot_region". The tag list is empty although the attach set an automatic tag, because
  // that tag belongs to the record and not to the application. The row version is still 1:
  // attaching does not raise it.
  EXPECT_EQ(json::to_compact(v),
            R"({"application":{"id":")" + app.application.id +
                R"(","name":"Shot","path":"/apps/org.shot.desktop","platform":"linux","lastSeenAt":42,)"
                R"("lastEvidence":"foreground","excluded":false,"allowInferred":false,"tagIds":[],"rowVersion":1},)"
                R"("evidence":"screenshot_region"})");
  (void)tag_id;
  // The kind is checked while the arguments are read, so the refusal names the argument.
  EXPECT_EQ(failure("get_record_source_application", R"({"kind":"photo","recordId":"r1"})").rfind("invalid args `kind`", 0),
            0u);
  EXPECT_TRUE(take_events().empty());
}

// Follows one row through its versions. A save must name the current version and raises it by one,
// so a rule prepared from an older listing is refused and cannot overwrite a newer one.
TEST_F(SourceAppCommandsTest, RuleSaveForARecordedApplication) {
  const auto app = observed("org.a", "Alpha", SourceEvidence::ApplicationDeclared);
  // The row starts at version 1 by default, with values for path and last sighting that the save
  // has to leave alone.
  exec("INSERT INTO source_apps(id,name,path,platform,last_seen_at) VALUES(?1,'Alpha','/old','linux',7)",
       {db::SqlValue(app.application.id)});
  exec("UPDATE source_app_settings SET enabled=0");
  // Added in the order b, a, so that the sorted answer below cannot come from the order of
  // insertion.
  add_tag("tag_b", "B");
  add_tag("tag_a", "A");
  const std::string id = app.application.id;
  // Builds the arguments. The path leads nowhere on purpose: for a recorded application it is not
  // resolved.
  const auto rule = [&](int version, const std::string& tags, bool excluded, bool allow) {
    return R"({"appId":")" + id + R"(","path":"/nowhere","expectedRowVersion":)" + std::to_string(version) +
           R"(,"tagIds":)" + tags + R"(,"excluded":)" + (excluded ? "true" : "false") + R"(,"allowInferred":)" +
           (allow ? "true" : "false") + "}";
  };
  // The list names tag_b twice and out of order. It counts once, and the listing gives the ids
  // sorted.
  EXPECT_TRUE(ok("save_source_application_rule", rule(1, R"(["tag_b","tag_a","tag_b"])", false, true)).is_null());
  EXPECT_EQ(take_events(), std::vector<std::string>{"source-applications-changed"});
  auto entry = load_source_application_listing(*storage_);
  ASSERT_TRUE(entry);
  ASSERT_EQ(entry->applications.size(), 1u);
  EXPECT_EQ(entry->applications[0].tag_ids, (std::vector<std::string>{"tag_a", "tag_b"}));
  EXPECT_EQ(entry->applications[0].row_version, 2);
  // The listing shows true only for a confirmed permission, so saving the rule with allowInferred
  // has confirmed it as well.
  EXPECT_TRUE(entry->applications[0].allow_inferred);
  EXPECT_EQ(entry->applications[0].last_seen_at, 7);
  EXPECT_EQ(entry->applications[0].path, "/old");  // the stored info is used, not the path argument
  EXPECT_TRUE(entry->enabled);                     // a rule with tags switches capture on

  struct Refusal {
    std::string args;
    std::string text;
  };
  // The stored version is 2, so 1 is behind and 3 is ahead; both are refused. The other two use
  // the right version and so get as far as the tags. One bad tag refuses the whole list, even
  // after a good one.
  const Refusal refusals[] = {
      {rule(1, "[]", false, false), "数据格式错误：SOURCE_APP_CONFLICT"},
      {rule(3, "[]", false, false), "数据格式错误：SOURCE_APP_CONFLICT"},
      {rule(2, R"(["tag_a","system:private"])", false, false), "数据格式错误：SOURCE_APP_INVALID_TAG"},
      {rule(2, R"(["tag_missing"])", false, false), "数据格式错误：SOURCE_APP_INVALID_TAG"},
  };
  for (const auto& r : refusals) EXPECT_EQ(failure("save_source_application_rule", r.args), r.text) << r.args;
  EXPECT_TRUE(take_events().empty());
  // The refused saves left version and tag links as they were: no partial change remains.
  EXPECT_EQ(query("SELECT row_version FROM source_apps"), 2);
  EXPECT_EQ(query("SELECT count(*) FROM source_app_tags"), 2);

  // Deleting a tag the application uses outdates a rule prepared before.
  exec("DELETE FROM tags WHERE id='tag_b'");
  // The deletion itself has raised the version from 2 to 3, so the rule for version 2 comes too
  // late and the next one names 3.
  EXPECT_EQ(failure("save_source_application_rule", rule(2, "[]", false, false)), "数据格式错误：SOURCE_APP_CONFLICT");
  // An empty list removes the tags; without exclusion the capture switch stays as it is.
  exec("UPDATE source_app_settings SET enabled=0");
  EXPECT_TRUE(ok("save_source_application_rule", rule(3, "[]", false, false)).is_null());
  EXPECT_EQ(query("SELECT count(*) FROM source_app_tags"), 0);
  EXPECT_EQ(query("SELECT enabled FROM source_app_settings"), 0);
  // Without tags the exclusion alone is reason enough to switch capture on again.
  EXPECT_TRUE(ok("save_source_application_rule", rule(4, "[]", true, false)).is_null());
  EXPECT_EQ(query("SELECT enabled FROM source_app_settings"), 1);
  EXPECT_EQ(query("SELECT excluded FROM source_apps"), 1);
  // A missing argument is the dispatcher's refusal.
  EXPECT_EQ(failure("save_source_application_rule", R"({"appId":"x"})").rfind("invalid args `path`", 0), 0u);
}

// Expected version 0 means that the application has no row yet. Only then is the path used, and
// the application it leads to must be the one the id names.
TEST_F(SourceAppCommandsTest, RuleSaveForANewApplicationResolvesThePath) {
  const auto entry = user_entry("org.example.Writer", "Writer");
  const auto other = user_entry("org.example.Reader", "Reader");
  fs::create_symlink(entry, dir_.path() / "link.desktop");
  const std::string id = make_application_info("org.example.Writer", "", "").id;
  // Id and version stay the same and only the path changes, so the path alone decides between
  // refusal and success.
  const auto rule = [&](const fs::path& path) {
    return R"({"appId":")" + id + R"(","path":")" + path.string() +
           R"(","expectedRowVersion":0,"tagIds":[],"excluded":false,"allowInferred":false})";
  };
  // A valid entry, but of another application: its identifier gives another id than the one in the
  // arguments.
  EXPECT_EQ(failure("save_source_application_rule", rule(other)), "SOURCE_APP_INVALID_PATH");
  EXPECT_EQ(failure("save_source_application_rule", rule(dir_.path() / "missing.desktop")), "SOURCE_APP_INVALID_PATH");
  EXPECT_EQ(query("SELECT count(*) FROM source_apps"), 0);
  EXPECT_TRUE(ok("save_source_application_rule", rule(dir_.path() / "link.desktop")).is_null());
  // Ends at 2, as a first save does for a row that starts at 1, so the next save of this rule has
  // to expect 2.
  EXPECT_EQ(query("SELECT row_version FROM source_apps"), 2);
  EXPECT_EQ(query_text("SELECT path FROM source_apps"), fs::canonical(entry).string());
  // Saving a rule is no sighting: the time stays empty until a record comes from the application.
  EXPECT_EQ(query("SELECT last_seen_at IS NULL FROM source_apps"), 1);
}

// Covers the order of the list, the order of the answer's keys, and the one application that can
// appear without being recorded.
TEST_F(SourceAppCommandsTest, ListOrderKeysAndTheTranscriptionApp) {
  for (const auto& [identifier, name] : std::vector<std::pair<std::string, std::string>>{
           {"org.b1", "beta"}, {"org.a", "Alpha"}, {"org.b2", "Beta"}, {"org.c", "alpha "}})
    exec("INSERT INTO source_apps(id,name,path,platform) VALUES(?1,?2,'/p','linux')",
         {db::SqlValue(make_application_info(identifier, "", "").id), db::SqlValue(name)});
  auto list = ok("list_source_applications", "{}");
  std::vector<std::string> names;
  for (const auto& a : list.as_object().find("applications")->as_array())
    names.push_back(a.as_object().find("name")->as_string());
  // Case-insensitive by name; equal names by id.
  const auto b1 = make_application_info("org.b1", "", "").id, b2 = make_application_info("org.b2", "", "").id;
  // Which of the two ids is smaller depends on their computed values, so the expected order is
  // worked out here and not written down.
  const std::vector<std::string> betas = b1 < b2 ? std::vector<std::string>{"beta", "Beta"}
                                                 : std::vector<std::string>{"Beta", "beta"};
  // "alpha " comes after "Alpha" because it is longer by one blank: names are compared with their
  // blanks and only case is ignored.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha ", betas[0], betas[1]}));
  // No probe: nothing can be read from the outside app; it is not installed either.
  EXPECT_EQ(json::to_compact(*list.as_object().find("handy")),
            R"({"available":false,"error":"not_found","application":null})");
  std::vector<std::string> keys;
  for (const auto& [k, v] : list.as_object()) keys.push_back(k);
  // The order of the keys is compared too, not only which ones are there.
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "autoTagEnabled", "handyEnabled", "applications", "handy"}));

  // Installed: listed at the end with row version 0, and an exclusion for it always conflicts.
  exec("DELETE FROM source_apps");
  user_entry("com.pais.handy", "Handy");
  list = ok("list_source_applications", "{}");
  const auto& apps = list.as_object().find("applications")->as_array();
  ASSERT_EQ(apps.size(), 1u);
  const auto handy_id = make_application_info("com.pais.handy", "", "").id;
  EXPECT_EQ(apps[0].as_object().find("id")->as_string(), handy_id);
  // Version 0 shows that the application was read from its desktop entry and has no row of its
  // own.
  EXPECT_EQ(apps[0].as_object().find("rowVersion")->as_uint(), 0u);
  EXPECT_EQ(list.as_object().find("handy")->as_object().find("application")->as_object().find("name")->as_string(),
            "Handy");
  // The version is the one just listed and still conflicts, because there is no row to mark as
  // excluded.
  EXPECT_EQ(failure("set_source_application_excluded",
                    R"({"appId":")" + handy_id + R"(","excluded":true,"expectedRowVersion":0})"),
            "数据格式错误：SOURCE_APP_CONFLICT");
  // Recorded already: listed once, in its place.
  exec("INSERT INTO source_apps(id,name,path,platform) VALUES(?1,'Handy','/p','linux')", {db::SqlValue(handy_id)});
  list = ok("list_source_applications", "{}");
  EXPECT_EQ(list.as_object().find("applications")->as_array().size(), 1u);
  // Version 1 shows that the stored row is listed and the installed copy is left out; both have
  // the same id.
  EXPECT_EQ(list.as_object().find("applications")->as_array()[0].as_object().find("rowVersion")->as_uint(), 1u);
  EXPECT_TRUE(take_events().empty());
}

// A recorded failure counts for one data folder and one revision of the integration. The steps
// move the revision on and then let the probe fail.
TEST_F(SourceAppCommandsTest, ListShowsTheLastImportFailureOnlyWhileItMatches) {
  // Must be the folder the fixture opened the store in, as the hook compares it with the folder it
  // is asked about.
  const std::string data_dir = (dir_.path() / "store").string();
  std::optional<std::string> probe;  // none: the probe succeeds
  // The first hook tells whether the outside app can be read, the second gives the last import
  // failure. Both refer to locals of this test, so changing probe later changes the next listing.
  set_transcript_listing_hooks({[&] { return probe; },
                                [&](const std::string& dir, std::int64_t revision) -> std::optional<std::string> {
                                  if (dir == data_dir && revision == 1) return std::string("read_failed");
                                  return std::nullopt;
                                }});
  const auto handy = [&] { return json::to_compact(*ok("list_source_applications", "{}").as_object().find("handy")); };
  // Integration off: no error even though a failure is recorded.
  EXPECT_EQ(handy(), R"({"available":true,"error":null,"application":null})");
  // Sets the revision to 1 directly, the only one the hook knows a failure for.
  exec("UPDATE source_app_integrations SET enabled=1, revision=1");
  EXPECT_EQ(handy(), R"({"available":true,"error":"read_failed","application":null})");
  // Switching capture off and on raises the revision: the failure no longer matches.
  ok("set_source_applications_enabled", R"({"enabled":false})");
  ok("set_source_applications_enabled", R"({"enabled":true})");
  // Each change of the switch adds one: 1, then 2 when off, then 3 when on.
  EXPECT_EQ(query("SELECT revision FROM source_app_integrations"), 3);
  EXPECT_EQ(handy(), R"({"available":true,"error":null,"application":null})");
  probe = "schema_changed";
  // A failing probe gives its own error and makes the app unavailable, whereas a failed import
  // above left it available.
  EXPECT_EQ(handy(), R"({"available":false,"error":"schema_changed","application":null})");
  // The integration's own switch is still on: turning capture off and on has not touched it.
  EXPECT_TRUE(ok("list_source_applications", "{}").as_object().find("handyEnabled")->as_bool());
}

// First the refusals, which may change nothing, then the switches, with their effect on version,
// events and wake-ups.
TEST_F(SourceAppCommandsTest, ExclusionAndSwitches) {
  const std::string id = make_application_info("org.a", "", "").id;
  // Version 5 rather than the default, so that the expected version has to be compared with the
  // row and cannot match by chance.
  exec("INSERT INTO source_apps(id,name,path,platform,row_version) VALUES(?1,'A','/p','linux',5)", {db::SqlValue(id)});
  exec("UPDATE source_app_settings SET enabled=0");
  const auto exclude = [&](bool excluded, int version) {
    return R"({"appId":")" + id + R"(","excluded":)" + (excluded ? "true" : "false") +
           R"(,"expectedRowVersion":)" + std::to_string(version) + "}";
  };
  EXPECT_EQ(failure("set_source_application_excluded", exclude(true, 4)), "数据格式错误：SOURCE_APP_CONFLICT");
  // An id without a row gets the same answer as an outdated version.
  EXPECT_EQ(failure("set_source_application_excluded",
                    R"({"appId":"linux:none","excluded":true,"expectedRowVersion":1})"),
            "数据格式错误：SOURCE_APP_CONFLICT");
  EXPECT_TRUE(take_events().empty());
  // One number checks two columns: excluded 0 plus version 5 times 10 gives 50. An exclusion that
  // slipped through would show as 51, or 61 with the version raised.
  EXPECT_EQ(query("SELECT excluded + row_version * 10 FROM source_apps"), 50);
  EXPECT_EQ(query("SELECT enabled FROM source_app_settings"), 0);

  EXPECT_TRUE(ok("set_source_application_excluded", exclude(true, 5)).is_null());
  EXPECT_EQ(query("SELECT enabled FROM source_app_settings"), 1);  // excluding switches capture on
  // The plain UPDATE near the start counts as the first change and the command as the second, so
  // the revision follows the stored switch and not only the command.
  EXPECT_EQ(query("SELECT revision FROM source_app_integrations"), 2);  // off, then on again
  EXPECT_TRUE(ok("set_source_application_excluded", exclude(true, 6)).is_null());  // same value, still a change
  EXPECT_TRUE(ok("set_source_application_excluded", exclude(false, 7)).is_null());
  // Three successful saves took the version from 5 to 8, and the last one cleared the exclusion: 0
  // + 8 * 10.
  EXPECT_EQ(query("SELECT excluded + row_version * 10 FROM source_apps"), 80);
  EXPECT_EQ(query("SELECT enabled FROM source_app_settings"), 1);  // including leaves it on
  // One event for each of the three saves that succeeded, the one that stored the same value
  // included.
  EXPECT_EQ(take_events().size(), 3u);

  // Automatic tags: the stored value again still succeeds and still tells the windows.
  int wakes = 0;
  // Installed after the exclusions, so the counter sees only the switch commands below.
  set_source_capture_wake([&](StateRegistry&) { ++wakes; });
  // The second false repeats the stored value and has to be answered like a real change.
  for (const bool enabled : {false, false, true}) {
    EXPECT_TRUE(ok("set_source_app_auto_tag_enabled", std::string(R"({"enabled":)") + (enabled ? "true}" : "false}"))
                    .is_null());
    EXPECT_EQ(query("SELECT enabled FROM source_app_tag_settings"), enabled ? 1 : 0);
  }
  EXPECT_EQ(take_events().size(), 3u);
  // Changing the automatic tags has no effect on capture, so nothing is woken.
  EXPECT_EQ(wakes, 0);
  EXPECT_TRUE(ok("set_source_applications_enabled", R"({"enabled":false})").is_null());
  EXPECT_EQ(query("SELECT enabled FROM source_app_settings"), 0);
  // Switching capture off wakes it too, not only switching it on.
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(take_events(), std::vector<std::string>{"source-applications-changed"});
  // The text "yes" is not taken for a boolean; the refusal names the argument.
  EXPECT_EQ(failure("set_source_applications_enabled", R"({"enabled":"yes"})").rfind("invalid args `enabled`", 0), 0u);
}

}  // namespace
}  // namespace tova::testing
