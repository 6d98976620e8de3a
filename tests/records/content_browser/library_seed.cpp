#include "library_seed.h"

#include <fmt/format.h>

#include <optional>
#include <string>

namespace tova::testing {

namespace {

// unknown_json of record n: a favourite stamp of one of several forms, an import mark, a legacy
// group mark, each on its own rhythm.
std::string unknown_json_of(int n, std::string_view marker) {
  std::string out;
  auto add = [&](const std::string& member) { out += (out.empty() ? "" : ",") + member; };
  const char* stamps[] = {"5000", "5000", "\"5000\"", "5010.5", "-3", "0", "99999999999999999999999", "5020", "5030"};
  if (n % 3 == 1) add(fmt::format(R"("favoriteAtMs":{})", stamps[(n / 3) % 9]));
  const char* imports[] = {"1030", "\"1031x\"", "1029.9", "-5", "99999999999999999999999"};
  if (n % 7 == 2) add(fmt::format(R"("lastImportedAtMs":{})", imports[(n / 7) % 5]));
  if (n % 8 == 3) {
    const int group = (n / 8) % 3;
    // Times: positive, none, a text; one group's marks disagree (the earliest positive counts).
    const char* times[] = {",\"createdAtMs\":1200", "", ",\"createdAtMs\":\"9\""};
    add(fmt::format(R"("{}":{{"id":"lg{}","name":"Legacy {} name"{}}})", marker, group, group,
                    n == 11 ? ",\"createdAtMs\":1100" : n == 35 ? ",\"createdAtMs\":1001" : times[group]));
  }
  if (n == 45) add(fmt::format(R"("{}":{{"id":7}})", marker));  // a numeric id is no group
  return "{" + out + "}";
}

}  // namespace

void seed_content_library(SeedStore& store) {
  const auto user = store.add_tag("t1", "one");
  const auto other = store.add_tag("t2", "two");
  const auto secret = store.add_tag("system:private", "private");
  const std::int64_t shared_file = store.add_asset_file({.managed_path = std::string("assets/ocr/shared.png")});
  store.add_group("content:aaaa", 1040, "Holiday trip");
  store.add_group("content:bbbb", std::nullopt, "Work");
  // A content group that continues legacy group lg1 of paste items: their other marked items stay
  // in the legacy group of the same id (whose time is theirs, not that of the member's mark).
  store.add_group("legacy:paste:lg1", 1300, "Legacy 1 name");
  store.exec("INSERT INTO source_apps(id,name,path,platform) VALUES ('editor','editor','/bin/e','linux'),"
             "('browser','browser','/bin/b','linux')");

  const char* words[] = {"alpha World", "Worldwide beta", "gamma", "say \"hi\" world", "delta 50%_off"};
  const char* kinds[] = {"ocr", "paste", "path_ref"};
  for (int n = 0; n < 48; ++n) {
    const std::string s = std::to_string(n);
    const std::string text = std::string(words[n % 5]) + " " + s;
    const std::optional<std::string> month =
        n % 5 == 0 ? std::optional<std::string>(n % 10 == 0 ? "2024-01" : "2024-02") : std::nullopt;
    const std::int64_t time = 1000 + n / 3;  // ties of three
    std::int64_t pks[3];
    pks[0] = store.add_image({.id = "i" + s,
                              .timestamp_ms = time,
                              .result = text,
                              .sort_key = 100 + n / 2,
                              .archived_month = month,
                              .image_asset_file_pk =
                                  n % 9 == 4 ? std::nullopt : std::optional<std::int64_t>(shared_file),
                              .deleted_at_ms = n % 13 == 12 ? std::optional<std::int64_t>(9) : std::nullopt,
                              .unknown_json = unknown_json_of(n, "imageGroup")});
    pks[1] = store.add_paste({.id = "p" + s,
                              .text = n == 20 ? std::string("ends with alpha") : text,
                              .modified_at_ms = time,
                              .archived_month = month,
                              .unknown_json = unknown_json_of(n, "recordGroup"),
                              .filename = n == 20 ? "beta 50%_off.txt" : n % 6 == 1 ? "WORLD_1.TXT" : ""});
    pks[2] = store.add_path_ref({.id = "f" + s,
                                 .original_path = n % 10 == 6 ? "/docs/shared.pdf" : "/docs/" + text,
                                 .created_at_ms = time,
                                 .archived_month = month,
                                 .unknown_json = unknown_json_of(n, "recordGroup"),
                                 .filename = n == 21 ? "report" : ""});
    const std::string ids[] = {"i" + s, "p" + s, "f" + s};
    for (int k = 0; k < 3; ++k) {
      const std::string_view kind = kinds[k];
      if (n % 3 == 0 || n == 14) store.tag(kind, pks[k], user);
      if (n % 4 == 0) store.tag(kind, pks[k], other);
      if (n % 11 == 5) store.tag(kind, pks[k], secret);
      if (n % 7 == 3) store.add_note(kind, ids[k], "note on the World " + s);
      if (n % 9 == 1) store.add_note(kind, ids[k], "");
      // Restorations: later restores carry larger orders; some tie on time with others.
      // Sixteen restored at the same time, in restore orders that are not their id order (and tie).
      if (n % 2 == 1 && n % 3 != 0) store.set_activity(kind, ids[k], 900 + n, 1020, (n * 5) % 7);
      if (n % 10 == 7) store.set_activity(kind, ids[k], 990, std::nullopt, 0);
      if (n % 12 == 2 || n == 40)
        store.add_group_member(kind, ids[k], n % 24 == 2 ? "content:aaaa" : "content:bbbb", n);
      if (n % 5 == 4) {
        store.exec("INSERT INTO source_app_records(kind,record_id,app_id,evidence) VALUES (?1,?2,?3,'x')",
                   {std::string(kind), ids[k], std::string(n % 2 ? "editor" : "browser")});
      }
    }
    // Marked for legacy group lg1, but a member of the content group of that id.
    if (n % 16 == 3) store.add_group_member("paste", "p" + s, "legacy:paste:lg1", n);
    // Pins: history (also of archived records), archive, favourites; pinned members of groups.
    const char* history[] = {"history_pins", "paste_pins", "path_reference_pins"};
    const char* archive[] = {"ocr_archive_pins", "paste_archive_pins", "path_reference_archive_pins"};
    const char* favorite[] = {"favorite_pins", "paste_favorite_pins", "path_reference_favorite_pins"};
    for (int k = 0; k < 3; ++k) {
      if (n % 10 == 0 || n % 17 == 2 || n == 26 || n == 25) store.pin(history[k], pks[k], (n * 7) % 23);
      if (month && n % 3 == 0) store.pin(archive[k], pks[k], n);
      if (n % 3 == 1 && n % 2 == 0) store.pin(favorite[k], pks[k], n % 5);
    }
  }
  // Runs of ties longer than a page: one time, restore orders out of id order and tied, in two
  // kinds; some of them favourites of one time, some archived in one month, most of them tagged.
  for (int j = 0; j < 20; ++j) {
    const std::string s = std::to_string(j);
    const std::string stamp = j % 2 ? R"({"favoriteAtMs":5040})" : "{}";
    const std::optional<std::string> month = j % 4 == 0 ? std::optional<std::string>("2024-02") : std::nullopt;
    const std::int64_t paste = store.add_paste({.id = "q" + s, .text = "tie world", .modified_at_ms = 1018,
                                                .archived_month = month, .unknown_json = stamp});
    const std::int64_t image =
        store.add_image({.id = "j" + s, .timestamp_ms = 1018, .result = "tie world", .sort_key = 1,
                         .archived_month = month, .image_asset_file_pk = shared_file, .unknown_json = stamp});
    if (j % 5 != 2) store.tag("paste", paste, user);
    if (j % 3 != 1) store.tag("ocr", image, j % 2 ? user : other);
    store.set_activity("paste", "q" + s, 1018, 1019, (j * 7) % 11);
    store.set_activity("ocr", "j" + s, 1018, 1019, (j * 3) % 5);
  }
  // System tags that records' own rows decide: collected from the clipboard, received over LAN,
  // a cleanup suggestion, text versions.
  store.set_unknown_member("paste_items", "p8", "clipboard_collection", "{}");
  store.set_unknown_member("ocr_records", "i13", "lanSyncReceived", "true");
  store.set_unknown_member("paste_items", "p14", "lanTransferReceived", "true");
  store.exec("INSERT INTO ai_cleanup_suggestions(kind,record_id,reason,content_version,state,created_at_ms) "
             "VALUES ('paste','p15','x','1','suggested',1),('ocr','i15','x','1','kept',1)");
  store.exec("INSERT INTO paste_text_versions(id,item_pk,ordinal,saved_at_ms,text_content) "
             "SELECT 'v1',item_pk,1,1,'old' FROM paste_items WHERE id='p17'");
  // A text that holds a NUL character, which the searches read past.
  store.exec("UPDATE ocr_records SET result='before '||char(0)||' Worldwide 33' WHERE id='i33'");
  // The application window's two ends around image i9 (first seen at 1003, of "editor"), and
  // archived records of it within the window.
  for (const auto& [id, time] : {std::pair<const char*, std::int64_t>{"f-edge", 601003}, {"f-past", 601004}}) {
    store.add_path_ref({.id = id, .created_at_ms = time});
    store.exec("INSERT INTO source_app_records(kind,record_id,app_id,evidence) VALUES ('path_ref',?1,'editor','x')",
               {std::string(id)});
  }
  store.add_path_ref({.id = "f-archived-app", .created_at_ms = 1100, .archived_month = "2024-01"});
  store.add_path_ref({.id = "f-imported-app", .created_at_ms = 1101, .unknown_json = R"({"lastImportedAtMs":2000})"});
  store.add_image({.id = "i-archived-app", .timestamp_ms = 1100, .result = "archived", .sort_key = 2,
                   .archived_month = "2024-01"});
  store.exec("INSERT INTO source_app_records(kind,record_id,app_id,evidence) VALUES ('path_ref','f-archived-app',"
             "'editor','x'),('ocr','i-archived-app','editor','x'),('path_ref','f-imported-app','editor','x')");
  // Same file for a paste item and a path reference: tied to one PDF project.
  store.exec("INSERT INTO pdf_projects(id,source_path,source_asset_file_pk,page_count,created_at_ms) "
             "VALUES ('pdf1','/docs/shared.pdf',?1,1,1)",
             {shared_file});
}

}  // namespace tova::testing
