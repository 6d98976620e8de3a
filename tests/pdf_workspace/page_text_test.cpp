// Page text against a real store: which version is current, what each kind of save writes, a
// restore, the verified mark's upsert, the page states' order and the writes that are refused.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/clock.h"
#include "core/text_util.h"
#include "pdf_workspace/page_reads.h"
#include "pdf_workspace/page_save.h"
#include "pdf_workspace/project_seed.h"
#include "storage/store.h"

namespace tova::testing {
namespace {

using namespace pdf_workspace;
using namespace pdf_seed;

// Checks how page text, its versions and the verified mark are stored, mainly by calling the save,
// restore, mark and read functions on a seeded SQLite store and reading the rows back. A page row
// holds its text, its prompt name and a JSON object that can name the current version; the
// versions are rows of their own, numbered by ordinal. The current version is found by comparing
// the two, which the first test checks on hand-made rows without a store. The store tests share a
// fixture whose clock is moved by hand, so a changed time shows which calls wrote it.
PdfPageVersionRow page_text_version(const std::string& id, std::int64_t ordinal, const std::string& text,
                                    std::optional<std::string> prompt) {
  PdfPageVersionRow v;
  v.id = id;
  v.ordinal = ordinal;
  v.text = text;
  v.prompt_name = std::move(prompt);
  v.source = "ocr";
  return v;
}

// A version matches when both its text and its prompt equal the page's. The named version wins if
// it matches; otherwise the name is ignored and the matching version with the highest ordinal is
// taken.
TEST(PdfCurrentVersionTest, TheNamedVersionWhileItStillMatchesElseTheHighestOrdinalThatDoes) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::optional<std::string> prompt;
    // Becomes the page's unknown_json as it stands. An array, an object without the key or an id
    // that is not a string must all count as naming no version, not as an error.
    json::Value unknown;
    std::optional<std::string> expected;
  };
  auto named = [](json::Value id) { return json::Value(json::Object{{"current_version_id", std::move(id)}}); };
  // v0 and v2 hold "a" under prompt "p", v1 holds "b" under "p", v3 holds "a" without a prompt.
  const std::vector<PdfPageVersionRow> versions = {page_text_version("v0", 0, "a", "p"),
                                                   page_text_version("v1", 1, "b", "p"),
                                                   page_text_version("v2", 2, "a", "p"),
                                                   page_text_version("v3", 3, "a", std::nullopt)};
  // With v1 named and "a" on the page, v1 fails because it holds "b". v0 and v2 match, v3 does not
  // because it lacks the prompt, and v2 has the higher ordinal. A missing prompt is a value to
  // match and not a wildcard, so a page without one gets v3 even though v0 is named.
  const Case cases[] = {
      {"named and matching beats a later equal one", "a", "p", named("v0"), "v0"},
      {"named but its text changed since", "a", "p", named("v1"), "v2"},
      {"named id unknown", "a", "p", named("v9"), "v2"},
      {"the id is no string", "a", "p", named(json::Value(0)), "v2"},
      {"unknown_json is no object", "a", "p", json::Value(json::Array{}), "v2"},
      {"no name at all", "b", "p", json::Value(json::Object{}), "v1"},
      {"no prompt on the page matches only the version without one", "a", std::nullopt, named("v0"), "v3"},
      {"a prompt where the versions have another", "a", "q", named("v0"), std::nullopt},
      {"no version holds the text", "c", "p", named("v2"), std::nullopt},
      {"a page without text has none", std::nullopt, "p", named("v0"), std::nullopt},
  };
  for (const auto& c : cases) {
    PdfPageRow page;
    page.current_text = c.text;
    page.prompt_name = c.prompt;
    page.unknown_json = c.unknown;
    page.versions = versions;
    // The result points into page.versions, so it is valid only while this page lives and its
    // versions are left alone; null means none is current.
    const PdfPageVersionRow* current = find_current_pdf_page_version(page);
    EXPECT_EQ(current ? std::optional<std::string>(current->id) : std::nullopt, c.expected) << c.name;
  }
}

// 汉字文 is nine bytes in UTF-8 but three characters. The last string takes 1 + 2 + 4 + 1 = 8 bytes
// for four characters, and its trailing space counts.
TEST(PdfCurrentVersionTest, CharactersAreCountedNotBytes) {
  EXPECT_EQ(utf8_scalar_count(""), 0u);
  EXPECT_EQ(utf8_scalar_count("abc"), 3u);
  EXPECT_EQ(utf8_scalar_count("汉字文"), 3u);
  EXPECT_EQ(utf8_scalar_count("a\u00D7\U0001F600 "), 4u);
}

class PdfPageTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<TestClock>(kNow);
    // The code under test reads the time through this global clock; the fixture keeps its own
    // pointer so that tests can move it.
    set_clock(clock_);
    project_pk_ = add_project(store_, {.id = "pdf_1-0", .page_count = 12});
  }
  // The clock is global, so it is taken out again; otherwise a time set here would carry over into
  // later tests.
  void TearDown() override { set_clock(nullptr); }

  // Two things can be missing: the read itself can fail, or it can succeed and find no row. Either
  // records a test failure and yields an empty row, so the caller goes on without dereferencing
  // nothing.
  PdfPageRow page_row(std::uint32_t index) {
    auto page = read_pdf_page(store_.storage(), "pdf_1-0", index, true);
    EXPECT_TRUE(page) << page.error().display();
    EXPECT_TRUE(page && *page) << "no row for page " << index;
    return page && *page ? std::move(**page) : PdfPageRow{};
  }
  // A read error also returns false but records a failure first, so it cannot pass for a missing
  // row.
  bool has_row(std::uint32_t index) {
    auto page = read_pdf_page(store_.storage(), "pdf_1-0", index, false);
    EXPECT_TRUE(page);
    return page && *page;
  }
  std::int64_t version_count() { return store_.query_i64("SELECT COUNT(*) FROM pdf_page_versions"); }
  // Reads the column as raw text, so the checks compare the exact stored JSON, including the order
  // of its keys.
  std::string unknown_of(std::int64_t page_pk) {
    auto text = run_read_transaction(store_.storage(), [&](db::Connection& conn) {
      return conn.query_text("SELECT unknown_json FROM pdf_pages WHERE page_pk = ?1", {db::SqlValue(page_pk)});
    });
    EXPECT_TRUE(text);
    return text ? *text : std::string();
  }
  // Saves at the clock's present reading, so a test moves the clock first when it wants to see a
  // new time. Without a separate version prompt, the version gets the page's.
  Result<PdfPageRow, std::string> save(PageSaveKind kind, std::uint32_t index, const std::string& text,
                                       std::optional<std::string> prompt, const std::string& id = "v-new",
                                       std::optional<std::string> version_prompt = std::nullopt) {
    const PdfPageEntry page{"pdf_1-0", index, prompt, clock_->now_ms()};
    std::optional<PdfPageVersionEntry> version;
    // A failed save carries no version, so the text and id passed to this helper are dropped for
    // that kind.
    if (kind != PageSaveKind::Failed)
      version = PdfPageVersionEntry{id, text, "ocr", version_prompt ? version_prompt : prompt,
                                    json::Value(json::Object{}), clock_->now_ms()};
    return save_page(store_.storage(), page, version, kind);
  }

  SeedStore store_;
  std::shared_ptr<TestClock> clock_;
  std::int64_t project_pk_ = 0;
};

// The row is made once and reused, as the equal page_pk shows, while each save adds a version with
// the next ordinal: 0, 1, 2.
TEST_F(PdfPageTextTest, TheFirstSaveMakesTheRowAndVersionZeroAndLaterSavesAppend) {
  auto first = save(PageSaveKind::Recognized, 4, "汉字文", "p", "v-a");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->status, "done");
  EXPECT_EQ(first->current_text, std::optional<std::string>("汉字文"));
  EXPECT_EQ(first->char_count, 3u);
  EXPECT_EQ(first->updated_at_ms, kNow);
  ASSERT_EQ(first->versions.size(), 1u);
  EXPECT_EQ(first->versions[0].ordinal, 0);
  EXPECT_EQ(unknown_of(first->page_pk), R"({"current_version_id":"v-a"})");

  clock_->set_now_ms(kNow + 5);
  // The same text and prompt again still add a version; equal content is not merged.
  ASSERT_TRUE(save(PageSaveKind::Recognized, 4, "汉字文", "p", "v-b"));
  // An empty recognition result is still a result: the text is stored as an empty string and not
  // as null, it gets its own version, and that version becomes the current one.
  auto empty = save(PageSaveKind::Recognized, 4, "", "p", "v-c");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->page_pk, first->page_pk);
  EXPECT_EQ(empty->current_text, std::optional<std::string>(""));
  EXPECT_EQ(empty->char_count, 0u);
  ASSERT_EQ(empty->versions.size(), 3u);
  EXPECT_EQ(empty->versions[1].ordinal, 1);
  EXPECT_EQ(empty->versions[2].ordinal, 2);
  EXPECT_EQ(empty->versions[2].text, "");
  EXPECT_EQ(unknown_of(first->page_pk), R"({"current_version_id":"v-c"})");
}

// Every kind over a page that holds text under prompt "p0", is marked, and keeps other keys.
TEST_F(PdfPageTextTest, EachKindWritesThePromptNameMarkAndTextByItsRule) {
  struct Case {
    const char* name;
    PageSaveKind kind;
    std::optional<std::string> prompt;
    std::string status;
    std::optional<std::string> text;
    std::optional<std::string> page_prompt;
    bool verified;
    std::optional<std::string> version_prompt;  // of the version added, if any
  };
  // Recognized replaces the prompt even with nothing and clears the mark. Edited and Failed keep
  // the page's prompt when none is given and leave the mark alone. Failed also sets the text to
  // null and adds no version.
  const Case cases[] = {
      {"recognized with a prompt", PageSaveKind::Recognized, "p1", "done", "new", "p1", false, "p1"},
      {"recognized without one clears it", PageSaveKind::Recognized, std::nullopt, "done", "new", std::nullopt, false,
       std::nullopt},
      {"edited with a prompt", PageSaveKind::Edited, "p1", "done", "new", "p1", true, "p1"},
      {"edited without one keeps the page's, also on the version", PageSaveKind::Edited, std::nullopt, "done", "new",
       "p0", true, "p0"},
      {"failed with a prompt", PageSaveKind::Failed, "p1", "failed", std::nullopt, "p1", true, std::nullopt},
      {"failed without one keeps the page's", PageSaveKind::Failed, std::nullopt, "failed", std::nullopt, "p0", true,
       std::nullopt},
  };
  // Each case works on its own page, so nothing left by one can reach the next; the project's
  // twelve pages are enough for the six cases.
  std::uint32_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(save(PageSaveKind::Recognized, index, "old", "p0", "v-old-" + std::to_string(index)));
    const std::int64_t page_pk = page_row(index).page_pk;
    // Set directly in the table after the first save, since that recognition save would have
    // cleared the mark. json_set adds the extra key beside current_version_id and leaves that in
    // place.
    store_.exec("UPDATE pdf_pages SET verified = 1, unknown_json = json_set(unknown_json, '$.keep', 7) "
                "WHERE page_pk = ?1",
                {db::SqlValue(page_pk)});
    clock_->set_now_ms(kNow + 100 + index);
    auto saved = save(c.kind, index, "new", c.prompt, "v-new-" + std::to_string(index));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->page_pk, page_pk);
    EXPECT_EQ(saved->status, c.status);
    EXPECT_EQ(saved->current_text, c.text);
    EXPECT_EQ(saved->char_count, c.text ? 3u : 0u);
    EXPECT_EQ(saved->prompt_name, c.page_prompt);
    EXPECT_EQ(saved->verified, c.verified);
    EXPECT_EQ(saved->updated_at_ms, kNow + 100 + index);
    const std::string current = c.kind == PageSaveKind::Failed ? "v-old-" : "v-new-";
    // A text save changes only current_version_id within the object, so keep survives. A failed
    // save does not touch it, and the old version stays named.
    EXPECT_EQ(unknown_of(page_pk), R"({"current_version_id":")" + current + std::to_string(index) + R"(","keep":7})");
    if (c.kind == PageSaveKind::Failed) {
      EXPECT_EQ(saved->versions.size(), 1u);
      // The object still names the old version, but the page's text is now null and nothing can
      // match it, so a failed page has no current version.
      EXPECT_EQ(find_current_pdf_page_version(*saved), nullptr);
    } else {
      ASSERT_EQ(saved->versions.size(), 2u);
      EXPECT_EQ(saved->versions[1].prompt_name, c.version_prompt);
      // Compares addresses, not contents: the row returned by the save must already carry the new
      // version as its last element, and the lookup must pick that one.
      EXPECT_EQ(find_current_pdf_page_version(*saved), &saved->versions[1]);
    }
    ++index;
  }
}

// The entry's mark and extra fields serve only for inserting a row. An existing row keeps its own,
// so a caller cannot change either through a later save.
TEST_F(PdfPageTextTest, ANewRowTakesTheEntrysMarkAndExtraFieldsOnlyWhenNoRowExists) {
  PdfPageEntry page{"pdf_1-0", 2, std::nullopt, kNow, true, json::Value(json::Object{{"from", "import"}})};
  // A failed save adds no version, so no current_version_id joins the extra fields and they are
  // stored exactly as given.
  auto failed = save_page(store_.storage(), page, std::nullopt, PageSaveKind::Failed);
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_TRUE(failed->verified);
  EXPECT_EQ(failed->status, "failed");
  EXPECT_EQ(failed->current_text, std::nullopt);
  EXPECT_EQ(unknown_of(failed->page_pk), R"({"from":"import"})");
  // Both fields now differ from what the row holds; the second save must ignore them.
  page.verified = false;
  page.unknown_json = json::Value(json::Object{});
  ASSERT_TRUE(save_page(store_.storage(), page, std::nullopt, PageSaveKind::Failed));
  EXPECT_TRUE(page_row(2).verified);
  EXPECT_EQ(unknown_of(failed->page_pk), R"({"from":"import"})");
}

// The page saved first is the witness: its text, time, versions and JSON are compared again after
// all the refusals.
TEST_F(PdfPageTextTest, RefusedSavesWriteNothing) {
  ASSERT_TRUE(save(PageSaveKind::Recognized, 1, "kept", "p", "v-1"));
  const auto before = page_row(1);
  struct Case {
    const char* name;
    PdfPageEntry page;
    std::optional<PdfPageVersionEntry> version;
    PageSaveKind kind;
    std::string error;
  };
  const PdfPageVersionEntry good{"v-2", "x", "ocr", std::nullopt, json::Value(json::Object{}), kNow};
  PdfPageVersionEntry blank_id = good;
  // U+3000 is the ideographic space, so the blank check has to know more than ASCII whitespace.
  blank_id.id = " \u3000";
  PdfPageVersionEntry blank_source = good;
  blank_source.source = "  ";
  // With twelve pages the last index is 11, so 12 is the first one refused. 4000000000 exceeds a
  // signed 32-bit integer and must still be printed unchanged. The repeated version id passes the
  // earlier checks and is stopped only by the table's UNIQUE constraint, so whatever the save had
  // written by then must be undone.
  const Case cases[] = {
      {"blank project id", {" ", 1}, good, PageSaveKind::Recognized, "数据格式错误：PDF 页面缺少 project_id"},
      {"blank version id", {"pdf_1-0", 1}, blank_id, PageSaveKind::Edited, "数据格式错误：PDF 版本 id/source 不能为空"},
      {"blank source", {"pdf_1-0", 1}, blank_source, PageSaveKind::Edited, "数据格式错误：PDF 版本 id/source 不能为空"},
      {"a text save without its version", {"pdf_1-0", 1}, std::nullopt, PageSaveKind::Recognized,
       "数据格式错误：PDF 版本 id/source 不能为空"},
      {"unknown project", {"pdf_9-9", 1}, good, PageSaveKind::Recognized, "未找到PDF 项目：pdf_9-9"},
      {"the page after the last", {"pdf_1-0", 12}, good, PageSaveKind::Edited,
       "PDF 页码超出范围：page_index=12, page_count=12"},
      {"far beyond, failed", {"pdf_1-0", 4000000000u}, std::nullopt, PageSaveKind::Failed,
       "PDF 页码超出范围：page_index=4000000000, page_count=12"},
      {"a version id the page has", {"pdf_1-0", 1}, PdfPageVersionEntry{"v-1", "x", "ocr"}, PageSaveKind::Edited,
       "SQLite 错误：UNIQUE constraint failed: pdf_page_versions.page_pk, pdf_page_versions.id"},
  };
  for (const auto& c : cases) {
    auto saved = save_page(store_.storage(), c.page, c.version, c.kind);
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error(), c.error) << c.name;
  }
  const auto after = page_row(1);
  EXPECT_EQ(after.current_text, before.current_text);
  EXPECT_EQ(after.updated_at_ms, before.updated_at_ms);
  EXPECT_EQ(after.versions.size(), 1u);
  EXPECT_EQ(unknown_of(after.page_pk), R"({"current_version_id":"v-1"})");
  // One page row in total, so the refused saves for indexes 12 and 4000000000 made none of their
  // own.
  EXPECT_EQ(store_.query_i64("SELECT COUNT(*) FROM pdf_pages"), 1);
  EXPECT_EQ(version_count(), 1);
}

// A restore copies the text and prompt of an existing version onto the page and names it as
// current; the list of versions stays as it was.
TEST_F(PdfPageTextTest, ARestorePutsTheVersionBackWithoutAddingOne) {
  ASSERT_TRUE(save(PageSaveKind::Recognized, 3, "汉字文", std::nullopt, "v-a"));
  ASSERT_TRUE(save(PageSaveKind::Edited, 3, "edited", "mine", "v-b"));
  ASSERT_TRUE(save(PageSaveKind::Recognized, 5, "other page", "p", "v-c"));
  // Puts the page in a state the restore has to treat two ways: the failed status must turn to
  // done, while the mark must stay set.
  store_.exec("UPDATE pdf_pages SET verified = 1, status = 'failed' WHERE page_index = 3");
  clock_->set_now_ms(kNow + 50);

  auto restored = restore_pdf_page_version(store_.state(), "pdf_1-0", 3, "v-a");
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_TRUE(restored->is_null());
  const auto page = page_row(3);
  EXPECT_EQ(page.status, "done");
  EXPECT_EQ(page.current_text, std::optional<std::string>("汉字文"));
  EXPECT_EQ(page.char_count, 3u);
  // The prompt comes from the restored version, which has none, so the later edit's "mine" is
  // cleared and not kept.
  EXPECT_EQ(page.prompt_name, std::nullopt);
  EXPECT_TRUE(page.verified);
  EXPECT_EQ(page.updated_at_ms, kNow + 50);
  EXPECT_EQ(page.versions.size(), 2u);
  // Two versions on page 3 and one on page 5: the restore added none anywhere.
  EXPECT_EQ(version_count(), 3);
  EXPECT_EQ(unknown_of(page.page_pk), R"({"current_version_id":"v-a"})");
  // This list is newest first, the reverse of the ordinal order in the page row, so the restored
  // v-a comes second.
  auto list = read_pdf_page_version_list(store_.state(), "pdf_1-0", 3);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "v-b");
  EXPECT_FALSE((*list)[0].is_current);
  EXPECT_TRUE((*list)[1].is_current);

  struct Refusal {
    std::uint32_t index;
    const char* version;
    const char* error;
  };
  // v-c exists but belongs to page 5, so a version is looked up within its page and not by id
  // alone. Page 7 has no row, so the page is reported before the version is looked for.
  for (const auto& r : {Refusal{3, "v-c", "未找到PDF 页面版本：pdf_1-0:3:v-c"},
                        Refusal{3, "v-z", "未找到PDF 页面版本：pdf_1-0:3:v-z"},
                        Refusal{7, "v-a", "未找到PDF 页面：pdf_1-0:7"}}) {
    auto refused = restore_pdf_page_version(store_.state(), "pdf_1-0", r.index, r.version);
    ASSERT_FALSE(refused) << r.version;
    EXPECT_EQ(refused.error(), r.error);
  }
  // Unlike setting the mark, a restore must not create the page it fails to find.
  EXPECT_FALSE(has_row(7));
  EXPECT_EQ(page_row(3).updated_at_ms, kNow + 50);
  EXPECT_EQ(unknown_of(page.page_pk), R"({"current_version_id":"v-a"})");
}

TEST_F(PdfPageTextTest, TheMarkTouchesOnlyItselfAndTheTimeAndMakesABareRowWhenNoneExists) {
  ASSERT_TRUE(save(PageSaveKind::Edited, 0, "text", "p", "v-a"));
  store_.exec("UPDATE pdf_pages SET unknown_json = json_set(unknown_json, '$.keep', 1)");
  clock_->set_now_ms(kNow + 7);
  ASSERT_TRUE(set_pdf_page_verified(store_.state(), "pdf_1-0", 0, true));
  auto page = page_row(0);
  EXPECT_TRUE(page.verified);
  EXPECT_EQ(page.updated_at_ms, kNow + 7);
  EXPECT_EQ(page.status, "done");
  EXPECT_EQ(page.current_text, std::optional<std::string>("text"));
  EXPECT_EQ(page.char_count, 4u);
  EXPECT_EQ(page.prompt_name, std::optional<std::string>("p"));
  EXPECT_EQ(page.versions.size(), 1u);
  EXPECT_EQ(unknown_of(page.page_pk), R"({"current_version_id":"v-a","keep":1})");
  // Setting the mark to the value it already has is still a write: the time moves on to kNow + 8.
  clock_->set_now_ms(kNow + 8);
  ASSERT_TRUE(set_pdf_page_verified(store_.state(), "pdf_1-0", 0, true));
  EXPECT_TRUE(page_row(0).verified);
  EXPECT_EQ(page_row(0).updated_at_ms, kNow + 8);
  ASSERT_TRUE(set_pdf_page_verified(store_.state(), "pdf_1-0", 0, false));
  EXPECT_FALSE(page_row(0).verified);

  // Pages 9 and 10 have no row yet. Clearing the mark creates one just as setting it does, with
  // status done although there is no text and no version.
  for (const bool mark : {true, false}) {
    const std::uint32_t index = mark ? 9 : 10;
    ASSERT_TRUE(set_pdf_page_verified(store_.state(), "pdf_1-0", index, mark));
    const auto bare = page_row(index);
    EXPECT_EQ(bare.verified, mark);
    EXPECT_EQ(bare.status, "done");
    EXPECT_EQ(bare.current_text, std::nullopt);
    EXPECT_EQ(bare.char_count, 0u);
    EXPECT_EQ(bare.prompt_name, std::nullopt);
    EXPECT_TRUE(bare.versions.empty());
    EXPECT_EQ(unknown_of(bare.page_pk), "{}");
  }

  // A recognition result clears the mark; text set from elsewhere keeps it.
  ASSERT_TRUE(set_pdf_page_verified(store_.state(), "pdf_1-0", 9, true));
  ASSERT_TRUE(save(PageSaveKind::Edited, 9, "t", std::nullopt, "v-e"));
  EXPECT_TRUE(page_row(9).verified);
  ASSERT_TRUE(save(PageSaveKind::Recognized, 9, "t", std::nullopt, "v-r"));
  EXPECT_FALSE(page_row(9).verified);

  // Setting a mark may insert a row, so the count is taken before the refused calls and compared
  // after them.
  const std::int64_t rows = store_.query_i64("SELECT COUNT(*) FROM pdf_pages");
  for (const auto& [id, index, error] :
       {std::tuple<const char*, std::uint32_t, const char*>{"pdf_9-9", 0, "未找到PDF 项目：pdf_9-9"},
        {"", 0, "未找到PDF 项目："},
        {"pdf_1-0", 12, "PDF 页码超出范围：page_index=12, page_count=12"}}) {
    auto refused = set_pdf_page_verified(store_.state(), id, index, true);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error(), error);
  }
  EXPECT_EQ(store_.query_i64("SELECT COUNT(*) FROM pdf_pages"), rows);
}

// Twelve pages are needed to show the order: keys compare as strings, so "10" and "11" come before
// "2".
TEST_F(PdfPageTextTest, StatesAreKeyedByTheDecimalIndexInByteOrder) {
  // A known project without page rows gives an empty map, whereas the unknown project at the end
  // is an error.
  auto empty = read_pdf_pages_state(store_.state(), "pdf_1-0");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Page 2 is seeded with a null text and the others with an empty one. has_text tells the two
  // apart: an empty string counts as text, though both have a char_count of 0.
  for (std::uint32_t i = 0; i < 12; ++i) add_page(store_, project_pk_, i, "done", i == 2 ? std::optional<std::string>() : std::optional<std::string>(""));
  auto states = read_pdf_pages_state(store_.state(), "pdf_1-0");
  ASSERT_TRUE(states) << states.error();
  std::vector<std::string> keys;
  for (const auto& [key, state] : *states) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"0", "1", "10", "11", "2", "3", "4", "5", "6", "7", "8", "9"}));
  EXPECT_FALSE(states->at("2").has_text);
  EXPECT_TRUE(states->at("10").has_text);
  // The time of 9 is the one add_page seeds, not a reading of the fixture's clock.
  EXPECT_EQ(json::encode_text(states->at("2")),
            R"({"status":"done","char_count":0,"prompt_name":null,"updated_at":9,"verified":false,"has_text":false})");

  auto unknown = read_pdf_pages_state(store_.state(), "pdf_9-9");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "未找到PDF 项目：pdf_9-9");
}

}  // namespace
}  // namespace tova::testing
