// The keys of every record list command's answer, through the tovaline executable over a seeded
// store, in keyset and pinned-first mode: the archive lists always carry displayIndices ({} when
// nothing is numbered), the other lists only when it numbers something.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "records/record_pages/seed.h"
#include "support/app_home.h"

namespace tova::testing {
namespace {

// googletest builds a new fixture for each test, so the seeded store is not shared between tests.
class ListCommandKeysTest : public AppHomeTest {
 protected:
  void SetUp() override {
    // This override replaces the base's SetUp, which would not run unless called here.
    AppHomeTest::SetUp();
    // Of each kind: one live record, one live favourite, one archived record.
    const std::string favourite = R"({"favoriteAtMs":20})";
    store_.add_image({.id = "img", .timestamp_ms = 10, .result = "one"});
    store_.add_image({.id = "img-fav", .timestamp_ms = 20, .result = "two", .unknown_json = favourite});
    // The month 2024-05 is shared by the archived record of each kind, so asking an archive for
    // 2030-01 gives an empty page.
    store_.add_image({.id = "img-arch", .timestamp_ms = 30, .result = "old", .archived_month = "2024-05"});
    store_.add_paste({.id = "paste", .text = "one", .modified_at_ms = 10});
    store_.add_paste({.id = "paste-fav", .text = "two", .modified_at_ms = 20, .unknown_json = favourite});
    store_.add_paste({.id = "paste-arch", .text = "old", .modified_at_ms = 30, .archived_month = "2024-05"});
    store_.add_path_ref({.id = "ref", .created_at_ms = 10});
    store_.add_path_ref({.id = "ref-fav", .created_at_ms = 20, .unknown_json = favourite});
    store_.add_path_ref({.id = "ref-arch", .created_at_ms = 30, .archived_month = "2024-05"});
  }
  // The answer of one command run against the seeded store; a failure fails the test.
  json::Value answer(const std::string& name, const std::string& args) {
    // The process's stderr is attached to the exit code check, so a failing command explains
    // itself in the test output.
    const auto r = run_process(TOVALINE_EXE, {"--data-dir", store_.data_dir().string(), "invoke", name, args}, env());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto v = json::parse(r.out);
    EXPECT_TRUE(v) << r.out;
    // The expectations above do not stop the function, so an unparsable answer still needs a value
    // to return.
    return v ? std::move(v).value() : json::Value();
  }

  SeedStore store_;
};

TEST_F(ListCommandKeysTest, EachListAnswersWithItsKeysInBothModes) {
  // Absent means no displayIndices key, Empty means the key with {}, and OfEachItem means the key
  // numbers exactly the items of the page.
  enum class Indices { Absent, Empty, OfEachItem };
  struct Case {
    const char* command;
    const char* args;
    Indices indices;
  };
  // A search or month that matches nothing separates the two families: an active or favourite list
  // then drops the key, while an archive list keeps it as {}.
  const Case cases[] = {
      {"query_active_history", "{}", Indices::Absent},
      {"query_active_history", R"({"pinnedFirst":true})", Indices::OfEachItem},
      {"query_active_history", R"({"pinnedFirst":true,"search":"nothing like it"})", Indices::Absent},
      // The favourite image list has no pinned-first mode; its records are numbered on every page.
      {"query_favorite_history", "{}", Indices::OfEachItem},
      {"query_favorite_history", R"({"search":"nothing like it"})", Indices::Absent},
      {"query_active_paste_snippets", "{}", Indices::Absent},
      {"query_active_paste_snippets", R"({"pinnedFirst":true})", Indices::OfEachItem},
      {"query_favorite_paste_snippets", "{}", Indices::Absent},
      {"query_favorite_paste_snippets", R"({"pinnedFirst":true})", Indices::OfEachItem},
      {"query_active_path_references", "{}", Indices::Absent},
      {"query_active_path_references", R"({"pinnedFirst":true})", Indices::OfEachItem},
      {"query_favorite_path_references", "{}", Indices::Absent},
      {"query_favorite_path_references", R"({"pinnedFirst":true})", Indices::OfEachItem},
      {"query_ocr_archive", "{}", Indices::Empty},
      {"query_ocr_archive", R"({"pinnedFirst":true})", Indices::OfEachItem},
      {"query_ocr_archive", R"({"month":"2030-01","pinnedFirst":true})", Indices::Empty},
      {"query_paste_archive", "{}", Indices::Empty},
      {"query_paste_archive", R"({"pinnedFirst":true})", Indices::OfEachItem},
      {"query_paste_archive", R"({"month":"2030-01","pinnedFirst":true})", Indices::Empty},
      {"query_path_ref_archive", "{}", Indices::Empty},
      {"query_path_ref_archive", R"({"pinnedFirst":true})", Indices::OfEachItem},
      {"query_path_ref_archive", R"({"month":"2030-01","pinnedFirst":true})", Indices::Empty},
  };
  for (const auto& c : cases) {
    // The command and its arguments name the failing row of the table, since all rows share the
    // same assertions.
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    const json::Value page = answer(c.command, c.args);
    ASSERT_TRUE(page.is_object());
    std::vector<std::string> keys;
    for (const auto& [key, value] : page.as_object().members()) keys.push_back(key);
    // Vectors are compared, so the order of the keys counts as well: displayIndices comes last,
    // after total.
    std::vector<std::string> expected = {"items", "nextCursor", "total"};
    if (c.indices != Indices::Absent) expected.push_back("displayIndices");
    EXPECT_EQ(keys, expected);

    std::set<std::string> item_ids, numbered;
    for (const auto& item : page.get("items")->as_array()) item_ids.insert(item.get("id")->as_string());
    // Without the key, numbered stays empty. Absent and Empty can thus share the check below, as
    // the comparison of keys has already told them apart.
    if (const json::Value* indices = page.get("displayIndices"))
      for (const auto& [id, index] : indices->as_object().members()) numbered.insert(id);
    if (c.indices == Indices::OfEachItem) {
      // Two empty sets would be equal, so the page must first be shown to have items.
      EXPECT_FALSE(item_ids.empty());
      EXPECT_EQ(numbered, item_ids);
    } else {
      // An unnumbered page may still list items, as query_ocr_archive does with "{}"; it just
      // gives none of them an index.
      EXPECT_TRUE(numbered.empty());
    }
  }
}

}  // namespace
}  // namespace tova::testing
