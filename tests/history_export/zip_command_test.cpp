// export_history_zip as the UI calls it: in process over a seeded store, and once through the
// executable in a scratch home.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "app_diagnostics/app_diagnostics.h"
#include "core/json.h"
#include "history_export/commands.h"
#include "history_export/zip_reader.h"
#include "privacy_management/state/state.h"
#include "settings/settings.h"
#include "storage/store.h"
#include "records/command_fixture.h"
#include "records/record_pages/seed.h"
#include "support/app_home.h"
#include "support/scoped_env.h"

namespace tova::testing {
namespace {

namespace fs = std::filesystem;

// Runs the history export commands over records seeded into a test store and checks the answer,
// the failure text, the archive read back and the files on disk. The base fixture seeds two
// pictures and two path references, and its tests cover counts, refusals and malformed arguments.
// The derived fixture adds privately tagged records and sets the display mode before each export,
// because that setting and the call's own arguments decide together what is shown, masked or
// withheld. Every successful export in a test goes to the same destination, so the archive must be
// read before the next case replaces it.
std::string export_args(const std::string& filter, const std::string& path, const std::string& lang = "en_US") {
  return R"({"filter":)" + filter + R"(,"path":)" + json::quoted(path) + R"(,"lang":)" + json::quoted(lang) + "}";
}

const char* const kAll = R"({"kinds":["ocr","paste","path_ref"],"scopes":["history","favorites","archive"]})";

// Seeds what the expected counts rest on: o1 and o2 share one managed file, r1 points to a file
// that exists, and r2 to one that is never written. Changing a seed here shifts the counts in the
// derived fixture's file test too.
class ZipCommandTest : public RecordCommandTest<> {
 protected:
  void SetUp() override {
    fix_clock(1'700'000'000'000);
    // One key serves both pictures, so their file goes into the archive once although two records
    // refer to it.
    const auto pk = store_.add_managed_file("assets/ocr/2024/01/shot.png", "png bytes");
    store_.add_image({.id = "o1", .timestamp_ms = 100, .result = "recognised", .image_asset_file_pk = pk});
    store_.add_image({.id = "o2", .timestamp_ms = 200, .image_asset_file_pk = pk});  // the same file again
    write_file(out_.path() / "ref.txt", "referenced");
    store_.add_path_ref({.id = "r1", .original_path = (out_.path() / "ref.txt").string(), .created_at_ms = 300});
    store_.add_path_ref({.id = "r2", .original_path = (out_.path() / "gone.txt").string(), .created_at_ms = 400});
    start_dispatcher(store_, register_history_export_commands);
  }
  // Gives a path in the scratch directory; tests also use it for paths that must not exist, such
  // as "gone.txt".
  std::string dest(const std::string& name = "export.zip") const { return (out_.path() / name).string(); }

  SeedStore store_;
  // Must stay declared before state_, whose initialiser reads out_.path(): members are constructed
  // in declaration order.
  ScratchDir out_;
  // The export's ledger goes to the state folder: a scratch one, never the user's.
  ScopedEnvVar state_{"XDG_STATE_HOME", (out_.path() / "state").string()};
};

TEST_F(ZipCommandTest, WritesTheArchiveAndAnswersTheCounts) {
  // Four records are o1, o2, r1 and r2. Two files are the shared shot.png and ref.txt, and the
  // missing one is gone.txt.
  EXPECT_EQ(ok("export_history_zip", export_args(kAll, dest())), R"({"records":4,"files":2,"missingFiles":1})");
  // The export was recorded in the ledger of the state folder while it ran, and is no more.
  EXPECT_TRUE(fs::is_empty(out_.path() / "state" / "com.pelkaro.desktop" / "export-ledger"));
  const auto zip = read_zip(dest());
  ASSERT_TRUE(zip.opened);
  std::vector<std::string> names = zip.names();
  // Fatal on purpose: the lines below skip two names and index entries 0 and 1, which would run
  // out of range on a shorter archive.
  ASSERT_EQ(names.size(), 6u);
  // The copied files come first and the four documents follow in this fixed order. The names of
  // the two copies are not checked here, only their bytes.
  EXPECT_EQ(std::vector<std::string>(names.begin() + 2, names.end()),
            (std::vector<std::string>{"records.json", "README.txt", "history.md", "missing-files.txt"}));
  std::vector<std::string> contents = {zip.entries[0].content, zip.entries[1].content};
  // Sorted so that the check does not depend on which of the two files was packed first.
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"png bytes", "referenced"}));
  auto records = json::parse(zip.find("records.json")->content);
  ASSERT_TRUE(records);
  EXPECT_EQ(records->get("records")->as_array().size(), 4u);
  EXPECT_EQ(json::to_compact(*records->get("summary")), R"({"records":4,"files":2,"missingFiles":1})");
  // Record indexes count from 1, so 0 stands for none found; the expected text would then begin
  // with "#0" and the comparison would fail.
  std::uint64_t missing_index = 0;
  for (const auto& f : records->get("files")->as_array())
    if (f.get("status")->as_string() != "included") missing_index = f.get("recordIndex")->as_uint();
  // Each missing file takes a line with its record index, role and reason, then its path, then a
  // blank line.
  EXPECT_EQ(zip.find("missing-files.txt")->content,
            "#" + std::to_string(missing_index) + " / Referenced file: File not found\n" + dest("gone.txt") + "\n\n");
}

TEST_F(ZipCommandTest, NothingChosenAnswersZerosAndWritesNothing) {
  // This destination is relative and does not end in .zip, yet the call succeeds: with no record
  // chosen the answer comes before the destination is judged. The fixture seeds no paste records,
  // so this filter matches nothing.
  EXPECT_EQ(ok("export_history_zip", export_args(R"({"kinds":["paste"],"scopes":["history"]})", "not/a/zip.txt")),
            R"({"records":0,"files":0,"missingFiles":0})");
  // The same with a usable destination, to show that an empty choice does not leave an empty
  // archive behind.
  EXPECT_EQ(ok("export_history_zip", export_args(R"({"kinds":["paste"],"scopes":["history"]})", dest())),
            R"({"records":0,"files":0,"missingFiles":0})");
  EXPECT_FALSE(fs::exists("not"));
  EXPECT_FALSE(fs::exists(dest()));
}

TEST_F(ZipCommandTest, FailuresAreTextsWithOneHistoryLoadEventEach) {
  start_app_log({.count_every_failure = true});
  // An existing file at the destination, which has to survive the refused export further down.
  write_file(dest(), "previous");
  EXPECT_EQ(fails("export_history_zip", export_args(kAll, "relative.zip")),
            "ZIP export requires an absolute .zip destination");
  // The parent directory does not exist, and the export does not create it; the system's own error
  // text is passed on.
  EXPECT_EQ(fails("export_history_zip", export_args(kAll, dest("no/such/dir.zip"))),
            "No such file or directory (os error 2)");
  // Here ref.txt is a regular file, so the system cannot walk through it to "..". If the path were
  // tidied as text first, it would become a plain ref.zip in the scratch directory and the export
  // would go ahead.
  EXPECT_EQ(fails("export_history_zip", export_args(kAll, (out_.path() / "ref.txt").string() + "/../ref.zip")),
            "Not a directory (os error 20)");
  // The link's name ends in .zip but it leads to the file r1 refers to. The refusal therefore has
  // to look at the file behind the name, or the export could overwrite one of its own sources.
  fs::create_symlink(out_.path() / "ref.txt", out_.path() / "link.zip");
  EXPECT_EQ(fails("export_history_zip", export_args(kAll, dest("link.zip"))), "history_export_source_destination");
  // Start 2 lies after end 1. This is the one refused call aimed at dest() itself, so it is what
  // puts the "previous" file to the test. Its text is Chinese although the call passes en_US.
  EXPECT_EQ(fails("export_history_zip",
                  export_args(R"({"kinds":["ocr"],"scopes":["history"],"startTimestamp":2,"endTimestamp":1})", dest())),
            "数据格式错误：导出开始日期不能晚于结束日期");
  const auto events = app_events();
  // One event for each of the five refused calls above; adding a failing call to this test means
  // raising the number.
  EXPECT_EQ(events.size(), 5u);
  for (const auto& e : events) EXPECT_EQ(e.operation, AppDiagnosticOperation::HistoryLoad);
  EXPECT_EQ(read_file(dest()), "previous");
  EXPECT_EQ(read_file(out_.path() / "ref.txt"), "referenced");
  // A search with rfind from position 0 yields 0 only when the name starts with the prefix, so
  // this asserts that no working file of an export is left beside the destination.
  for (const auto& e : fs::directory_iterator(out_.path()))
    EXPECT_NE(e.path().filename().string().rfind(".tovaline-export-", 0), 0u) << e.path();
}

TEST_F(ZipCommandTest, MalformedArgumentsAreRefusedBeforeAnyWork) {
  start_app_log({.count_every_failure = true});
  // Both lists are empty as well, but the unknown field is what gets reported.
  EXPECT_EQ(fails("export_history_zip", R"({"filter":{"kinds":[],"scopes":[],"x":1},"path":"/t/a.zip","lang":"en"})"),
            "invalid args `filter` for command `export_history_zip`: unknown field `x`, expected one of `kinds`, "
            "`scopes`, `tagIds`, `startTimestamp`, `endTimestamp`");
  // The path key is left out altogether, which is worded differently from a key with a wrong type.
  EXPECT_EQ(fails("export_history_zip", std::string(R"({"filter":)") + kAll + R"(,"lang":"en"})"),
            "invalid args `path` for command `export_history_zip`: command export_history_zip missing required key path");
  EXPECT_EQ(fails("export_history_zip", std::string(R"({"filter":)") + kAll + R"(,"path":"/t/a.zip","lang":5})"),
            "invalid args `lang` for command `export_history_zip`: invalid type: integer `5`, expected a string");
  // Unlike the failures of the test above, which log one event each, arguments that cannot be read
  // leave no event at all.
  EXPECT_TRUE(app_events().empty());
}

// Private records in the archive: their texts as the record lists show them under the privacy
// display setting, or as stored when the person asked for that.
class PrivateExportTest : public ZipCommandTest {
 protected:
  // The settings are changed through free functions and not through members of the fixture, so
  // they would outlast the test and alter what later tests in the process see.
  void TearDown() override {
    clear_pinned_settings();
    update_settings_cache(AppSettings{});
  }
  // With a language, the settings are pinned so that it is the window's language too.
  void display(const char* mode, const char* language = nullptr) {
    // The cached settings get the mode only; a language goes solely into the pinned copy.
    AppSettings settings;
    settings.privacy_management.display_mode = mode;
    update_settings_cache(settings);
    if (language) {
      settings.language = language;
      pin_settings(settings);
    } else {
      // Drops a language pinned by an earlier case. Without this, a case with no language that
      // follows an en_US one would still see English.
      clear_pinned_settings();
    }
  }
  // A private paste item whose stored redaction covers `secret` in `text`; without a secret it has
  // no masked view (nothing was detected that the mask could cover).
  void add_private_paste(const std::string& id, const std::string& text, std::int64_t at_ms,
                         const std::string& secret = "") {
    // The record is stored and tagged first, since the fingerprint below is read back from the
    // store by the record's id.
    const auto pk = store_.add_paste({.id = id, .text = text, .modified_at_ms = at_ms});
    store_.tag("paste", pk, private_tag_);
    privacy::Metadata state;
    state.reason = "manual";
    if (!secret.empty()) {
      auto fingerprint = run_read_transaction(store_.storage(), [&](db::Connection& c) {
        return privacy::record_privacy_fingerprint(c, RecordKind::Paste, id);
      });
      // Two checks in one: the read transaction succeeded, and it found a fingerprint for the
      // record. In a failure the assertion leaves only this helper, not the calling test.
      ASSERT_TRUE(fingerprint && *fingerprint);
      const std::uint64_t from = text.find(secret);
      state.redaction = privacy::Redaction{**fingerprint, {privacy::Span{from, from + secret.size(), "email"}}};
    }
    // Written without a secret too; the state then holds a reason but no redaction, which is how a
    // record without a masked view is made.
    store_.set_unknown_member("paste_items", id, "privacyManagement", privacy::privacy_state_json_text(state));
  }
  // The texts of the paste entries of records.json by id, and history.md.
  std::pair<std::map<std::string, std::string>, std::string> exported(const std::string& args, bool in_clear) {
    // The seeded snippets' files do not exist: each is listed as missing, but a private one's file
    // (its text) is withheld unless asked for.
    EXPECT_EQ(ok("export_history_zip", args), in_clear ? R"({"records":3,"files":0,"missingFiles":3})"
                                                       : R"({"records":3,"files":0,"missingFiles":1,"withheldFiles":2})");
    // Read straight after the export, while dest() still holds this call's archive.
    const auto zip = read_zip(dest());
    std::map<std::string, std::string> texts;
    auto records = json::parse(zip.find("records.json")->content);
    for (const auto& r : records->get("records")->as_array())
      texts[r.get("id")->as_string()] = r.get("content")->as_string();
    return {texts, zip.find("history.md")->content};
  }
  // Initialised from store_, which exists by then because base class members are constructed
  // first. The tag is thus in place before SetUp runs.
  std::int64_t private_tag_ = store_.add_tag("system:private", "private");
};

TEST_F(PrivateExportTest, PrivateTextsAreWrittenAsTheListsShowThemUnlessAskedInClear) {
  add_private_paste("masked", "mail a@b.cn now", 700, "a@b.cn");
  add_private_paste("unmasked", "pin 4711 kept", 600);
  // Carries no private tag, so its text must come out unchanged in every case.
  store_.add_paste({.id = "plain", .text = "plain words", .modified_at_ms = 500});
  const std::string pastes = R"({"kinds":["paste"],"scopes":["history"]})";
  // Matching the text together with its opening and closing fence proves that the block holds
  // exactly this text, where a bare search would also accept a longer one.
  const auto fence = [](const std::string& text) { return "```text\n" + text + "\n```"; };
  struct Case {
    const char* mode;
    const char* include_private;  // the argument's JSON, none when empty
    const char* lang;
    std::string masked;
    std::string unmasked;
  };
  const Case cases[] = {
      {"full", "", "en_US", "Private content hidden", "Private content hidden"},
      {"full", "false", "zh_CN", "私密内容已隐藏", "私密内容已隐藏"},
      // The masked text where the record has one; the concealed line where it has none, as the list.
      {"partial", "", "en_US", "mail [REDACTED] now", "Private content hidden"},
      {"partial", "true", "en_US", "mail a@b.cn now", "pin 4711 kept"},
      {"full", "true", "en_US", "mail a@b.cn now", "pin 4711 kept"},
  };
  for (const Case& c : cases) {
    // No language is pinned here, so the concealed line's language comes from the call's lang
    // argument.
    display(c.mode);
    std::string args = export_args(pastes, dest(), c.lang);
    // Inserts before the closing brace, the last character, so the object ends in
    // ,"includePrivate":true} instead of growing after its end.
    if (*c.include_private) args.insert(args.size() - 1, std::string(R"(,"includePrivate":)") + c.include_private);
    // Leaving the argument out and passing false must give the same result; only true exports the
    // stored texts.
    const bool clear = std::string(c.include_private) == "true";
    const auto [texts, history] = exported(args, clear);
    const std::string label = std::string(c.mode) + " " + c.include_private + " " + c.lang;
    EXPECT_EQ(texts.at("masked"), c.masked) << label;
    EXPECT_EQ(texts.at("unmasked"), c.unmasked) << label;
    EXPECT_EQ(texts.at("plain"), "plain words") << label;
    EXPECT_NE(history.find(fence(c.masked)), std::string::npos) << label << "\n" << history;
    EXPECT_NE(history.find(fence(c.unmasked)), std::string::npos) << label << "\n" << history;
    EXPECT_NE(history.find(fence("plain words")), std::string::npos) << label;
    // Looks through both whole documents and not just the content fields, so a secret leaking into
    // some other field is caught as well.
    for (const std::string& doc : {history, read_zip(dest()).find("records.json")->content}) {
      EXPECT_EQ(doc.find("a@b.cn") != std::string::npos, clear) << label;
      EXPECT_EQ(doc.find("4711") != std::string::npos, clear) << label;
    }
  }
}

// Private records' files and paths: under "full" the window shows nothing of them, under "partial"
// only the record's picture (the annotated one where there is one), and never a path or file name.
TEST_F(PrivateExportTest, PrivateFilesAndPathsGoInAsTheWindowShowsThem) {
  const auto shot = store_.add_managed_file("assets/ocr/2024/01/private-shot.png", "private png");
  const auto shot_pk = store_.add_image({.id = "x-shot", .timestamp_ms = 900, .image_asset_file_pk = shot});
  store_.tag("ocr", shot_pk, private_tag_);
  const auto edited = store_.add_managed_file("assets/ocr/2024/01/private-shot-edited.png", "edited png");
  // The annotation is tied to the picture's file and not to its record. Through it x-shot gains a
  // second file, the edited picture, which "partial" shows in place of the original.
  store_.exec(
      "INSERT INTO annotation_documents(source_asset_file_pk, rendered_asset_file_pk, document_json, source_width, "
      "source_height, output_width, output_height, updated_at_ms) VALUES (?1, ?2, ?3, 4, 3, 4, 3, 1)",
      {db::SqlValue(shot), db::SqlValue(edited), db::SqlValue(std::string(R"({"shapes":["arrow-mark"]})"))});
  write_file(out_.path() / "secret-plan.txt", "plan text");
  // Not a picture, so "partial" withholds both its original and its backup.
  const auto plan_pk = store_.add_path_ref({.id = "x-plan", .original_path = (out_.path() / "secret-plan.txt").string(),
                                            .created_at_ms = 800, .filename = "secret-plan.txt"});
  store_.tag("path_ref", plan_pk, private_tag_);
  const auto backup = store_.add_managed_file("assets/backup/secret-plan-copy.txt", "plan backup");
  store_.exec("UPDATE path_references SET backup_asset_file_pk = ?1 WHERE id = 'x-plan'", {db::SqlValue(backup)});
  write_file(out_.path() / "holiday-photo.png", "photo bytes");
  // A picture with both files present: "partial" lets the original in and withholds the backup,
  // the reverse of what happens to x-gone below.
  const auto photo_pk = store_.add_path_ref({.id = "x-photo", .original_path = (out_.path() / "holiday-photo.png").string(),
                                             .created_at_ms = 700, .filename = "holiday-photo.png"});
  store_.tag("path_ref", photo_pk, private_tag_);
  const auto photo_backup = store_.add_managed_file("assets/backup/holiday-photo-copy.png", "photo backup");
  store_.exec("UPDATE path_references SET backup_asset_file_pk = ?1 WHERE id = 'x-photo'", {db::SqlValue(photo_backup)});
  // A picture whose file is gone: the window draws it from the backup.
  const auto gone_pk = store_.add_path_ref({.id = "x-gone", .original_path = (out_.path() / "gone-photo.png").string(),
                                            .created_at_ms = 650, .filename = "gone-photo.png"});
  store_.tag("path_ref", gone_pk, private_tag_);
  const auto gone_backup = store_.add_managed_file("assets/backup/gone-photo-copy.png", "backup photo");
  store_.exec("UPDATE path_references SET backup_asset_file_pk = ?1 WHERE id = 'x-gone'", {db::SqlValue(gone_backup)});
  const std::string filter = R"({"kinds":["ocr","path_ref"],"scopes":["history"]})";
  // What the window never shows of them: their file names (their ids are no secret).
  const std::vector<std::string> secrets = {"private-shot", "secret-plan", "holiday-photo", "gone-photo"};

  struct Case {
    const char* mode;
    bool in_clear;
    const char* answer;
    std::vector<std::string> copied;    // the private records' bytes the archive holds
    std::vector<std::string> withheld;  // "<record id> <role>"
  };
  // The public records always give 2 files and 1 missing. In clear, the private ones add 7 files
  // and the absent gone-photo.png, hence 9 and 2. Under "partial" 3 of their files go in, 1 is
  // missing and 4 are withheld. Under "full" all 8 are withheld, including the absent one, so it
  // no longer counts as missing.
  const Case cases[] = {
      {"full", false, R"({"records":8,"files":2,"missingFiles":1,"withheldFiles":8})", {},
       {"x-shot originalImage", "x-shot editedImage", "x-plan sourceFile", "x-plan backupFile", "x-photo sourceFile",
        "x-photo backupFile", "x-gone sourceFile", "x-gone backupFile"}},
      // The gone picture's file is missing as any other; its backup is its picture.
      {"partial", false, R"({"records":8,"files":5,"missingFiles":2,"withheldFiles":4})",
       {"edited png", "photo bytes", "backup photo"},
       {"x-shot originalImage", "x-plan sourceFile", "x-plan backupFile", "x-photo backupFile"}},
      {"full", true, R"({"records":8,"files":9,"missingFiles":2})",
       {"private png", "edited png", "plan text", "plan backup", "photo bytes", "photo backup", "backup photo"}, {}},
  };
  for (const Case& c : cases) {
    display(c.mode);
    const std::string label = std::string(c.mode) + (c.in_clear ? " in clear" : "");
    std::string args = export_args(filter, dest());
    if (c.in_clear) args.insert(args.size() - 1, R"(,"includePrivate":true)");
    // Stops at a wrong answer, because the archive at dest() could still be the previous case's.
    ASSERT_EQ(ok("export_history_zip", args), c.answer) << label;
    const auto zip = read_zip(dest());
    std::vector<std::string> copied;
    for (const auto& e : zip.entries) {
      if (e.name.rfind("files/", 0) != 0) continue;
      // Leaves out the bytes of the two public files, which are the same in every case.
      if (e.content != "png bytes" && e.content != "referenced") copied.push_back(e.content);
      // A private picture's copy keeps only its file's extension.
      if (!c.in_clear)
        for (const auto& secret : secrets) EXPECT_EQ(e.name.find(secret), std::string::npos) << label << " " << e.name;
    }
    std::sort(copied.begin(), copied.end());
    std::vector<std::string> expected_copies = c.copied;
    std::sort(expected_copies.begin(), expected_copies.end());
    EXPECT_EQ(copied, expected_copies) << label;

    auto records = json::parse(zip.find("records.json")->content);
    ASSERT_TRUE(records);
    const auto& entries = records->get("records")->as_array();
    std::vector<std::string> withheld;
    for (const auto& f : records->get("files")->as_array()) {
      // recordIndex counts from 1 while the array counts from 0.
      const auto& entry = entries.at(f.get("recordIndex")->as_uint() - 1);
      if (f.get("status")->as_string() != "withheld") continue;
      withheld.push_back(entry.get("id")->as_string() + " " + f.get("role")->as_string());
      EXPECT_TRUE(f.get("sourcePath")->is_null()) << label;
    }
    // Compared without sorting, so the order is checked too: records from newest to oldest (900,
    // 800, 700, 650), and within a record the original before the edited picture, the source
    // before the backup.
    EXPECT_EQ(withheld, c.withheld) << label;
    for (const auto& entry : entries) {
      const std::string id = entry.get("id")->as_string();
      // The ids of the private records start with "x-"; the public ones are skipped.
      if (id.rfind("x-", 0) != 0) continue;
      // The fields each kind has, as stored only when asked for.
      const std::vector<const char*> keys = id == "x-shot" ? std::vector<const char*>{"imagePath", "editedImagePath"}
                                                           : std::vector<const char*>{"filename", "byteSize", "filePath", "backupPath"};
      // Holds under "partial" as well: a picture's bytes may be in the archive while its name,
      // size and paths stay null.
      for (const char* key : keys) EXPECT_EQ(entry.get(key)->is_null(), !c.in_clear) << label << " " << id << " " << key;
      // The annotation is drawn on the picture the window shows under "partial".
      if (id == "x-shot")
        EXPECT_EQ(entry.get("annotation")->is_null(), std::string(c.mode) == "full" && !c.in_clear) << label;
    }
    const std::string history = zip.find("history.md")->content;
    // This entry exists in every case because the public gone.txt is always missing; an export
    // with nothing missing has no such entry, and find() would return null.
    const std::string missing = zip.find("missing-files.txt")->content;
    const std::string readme = zip.find("README.txt")->content;
    if (!c.in_clear) {
      for (const std::string& doc : {zip.find("records.json")->content, history, missing, readme})
        for (const auto& secret : secrets) EXPECT_EQ(doc.find(secret), std::string::npos) << label << " " << secret;
      // Valid for both modes, since x-shot's original is withheld under "partial" too, where the
      // edited picture replaces it.
      EXPECT_NE(history.find("- Original image: Private record; left out as “Private records show” is set\n"),
                std::string::npos) << label << "\n" << history;
      // The number is 8 under "full" and 4 under "partial", matching withheldFiles in the answer.
      EXPECT_NE(readme.find(std::to_string(c.withheld.size()) +
                            " file entries of private records were left out as “Private records show” is set"),
                std::string::npos) << label << "\n" << readme;
    } else {
      EXPECT_NE(zip.find("records.json")->content.find(out_.path().string() + "/secret-plan.txt"), std::string::npos);
      EXPECT_EQ(history.find("Private record;"), std::string::npos) << label;
      EXPECT_EQ(readme.find("private records"), std::string::npos) << label;
    }
    // Withheld is not missing: the list of missing files names only the public record's gone file.
    EXPECT_EQ(missing.find("Private record"), std::string::npos) << label;
    EXPECT_NE(missing.find(dest("gone.txt")), std::string::npos) << label;
  }

  // A withheld file is still one of the export's sources: the destination may not be it.
  display("full");
  // Back under "full", x-plan's file is not copied, yet a link to it must be refused as a
  // destination just like a copied source.
  fs::create_symlink(out_.path() / "secret-plan.txt", out_.path() / "plan.zip");
  EXPECT_EQ(fails("export_history_zip", export_args(filter, dest("plan.zip"))), "history_export_source_destination");
  EXPECT_EQ(read_file(out_.path() / "secret-plan.txt"), "plan text");
}

// The collection hands the window the export as it would be written: masked texts and no path of a
// private record, unless the person asks for them as stored.
TEST_F(PrivateExportTest, TheCollectionGivesPrivateRecordsAsTheExportWritesThem) {
  add_private_paste("masked", "mail a@b.cn now", 700, "a@b.cn");
  add_private_paste("unmasked", "pin 4711 kept", 600);
  store_.add_paste({.id = "plain", .text = "plain words", .modified_at_ms = 500});
  const std::string pastes = R"({"kinds":["paste"],"scopes":["history"]})";
  struct Case {
    const char* mode;
    const char* window_language;  // none: the settings' default
    const char* extra;            // further arguments
    std::string masked;
    std::string unmasked;
    bool paths;
  };
  // In the third row the window is English but lang asks for Chinese, and the argument wins. The
  // second row shows that the default settings give the Chinese line.
  const Case cases[] = {
      // Without `lang`, the concealed line in the window's language.
      {"full", "en_US", "", "Private content hidden", "Private content hidden", false},
      {"full", nullptr, "", "私密内容已隐藏", "私密内容已隐藏", false},
      {"full", "en_US", R"(,"lang":"zh_CN")", "私密内容已隐藏", "私密内容已隐藏", false},
      {"partial", nullptr, R"(,"includePrivate":false,"lang":"en_US")", "mail [REDACTED] now", "Private content hidden", false},
      {"partial", nullptr, R"(,"includePrivate":true)", "mail a@b.cn now", "pin 4711 kept", true},
  };
  for (const Case& c : cases) {
    display(c.mode, c.window_language);
    const std::string label = std::string(c.mode) + c.extra;
    // Takes no path: the result comes back as the command's answer. The extra part brings its own
    // leading comma, so an empty one still leaves valid JSON.
    auto snapshot = json::parse(ok("collect_history_export", R"({"filter":)" + pastes + c.extra + "}"));
    ASSERT_TRUE(snapshot) << label;
    std::map<std::string, const json::Value*> by_id;
    // The pointers lead into snapshot, so the map may be used only while snapshot lives, within
    // this pass of the loop.
    for (const auto& r : snapshot->get("records")->as_array()) by_id[r.get("id")->as_string()] = &r;
    // Records sharing an id would collapse into one map entry and fail here, before the lookups by
    // id.
    ASSERT_EQ(by_id.size(), 3u) << label;
    EXPECT_EQ(by_id.at("masked")->get("content")->as_string(), c.masked) << label;
    EXPECT_EQ(by_id.at("unmasked")->get("content")->as_string(), c.unmasked) << label;
    EXPECT_EQ(by_id.at("plain")->get("content")->as_string(), "plain words") << label;
    for (const char* id : {"masked", "unmasked"}) {
      // Name and path are present only when the stored form was asked for; a masked text does not
      // bring them back.
      EXPECT_EQ(!by_id.at(id)->get("filePath")->is_null(), c.paths) << label << " " << id;
      EXPECT_EQ(!by_id.at(id)->get("filename")->is_null(), c.paths) << label << " " << id;
    }
    EXPECT_FALSE(by_id.at("plain")->get("filePath")->is_null()) << label;
  }
  // The number 1 is not taken as true.
  EXPECT_EQ(fails("collect_history_export", R"({"filter":)" + pastes + R"(,"includePrivate":1})"),
            "invalid args `includePrivate` for command `collect_history_export`: invalid type: integer `1`, expected a "
            "boolean");
}

TEST_F(PrivateExportTest, AWrongIncludePrivateIsRefusedBeforeAnyWork) {
  // The path and filter are well formed, so the refusal can come only from the string given where
  // a boolean belongs.
  EXPECT_EQ(fails("export_history_zip", std::string(R"({"filter":)") + kAll +
                                            R"(,"path":"/t/a.zip","lang":"en","includePrivate":"yes"})"),
            "invalid args `includePrivate` for command `export_history_zip`: invalid type: string \"yes\", expected a "
            "boolean");
}

// The executable in a scratch home, Chinese texts.
class ZipCommandExecutableTest : public AppHomeTest {};

TEST_F(ZipCommandExecutableTest, ExportsThroughInvoke) {
  write_file(dir_.path() / "note.txt", "note");
  // The row's byte_size of 4 matches the four bytes of "note" written above.
  seed("INSERT INTO path_references(id, original_path, filename, byte_size, created_at_ms, unknown_json) "
       "VALUES ('r1', '" + (dir_.path() / "note.txt").string() + "', 'note.txt', 4, 5, '{}');");
  // The upper-case ending shows that the check for .zip ignores case.
  const std::string dest = (dir_.path() / "out.ZIP").string();
  auto run = invoke("export_history_zip",
                    export_args(R"({"kinds":["path_ref"],"scopes":["history"]})", dest, "zh_CN"));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The executable prints the same JSON as the in-process call, followed by a newline.
  EXPECT_EQ(run.out, "{\"records\":1,\"files\":1,\"missingFiles\":0}\n");
  const auto zip = read_zip(dest);
  // The file exists, so there is no missing-files.txt. A public file keeps its name after a
  // six-digit number.
  EXPECT_EQ(zip.names(), (std::vector<std::string>{"files/000001_note.txt", "records.json", "README.txt", "history.md"}));
  EXPECT_EQ(zip.find("README.txt")->content.rfind("Tovaline 历史导出\n\n1 条记录，1 个文件，0 项文件未打包。\n", 0), 0u);
}

}  // namespace
}  // namespace tova::testing
