// Cleanup suggestions by AI clients: the stored row and the answer, every refusal in its order
// leaving nothing behind, the reason rules, and the life of a suggestion across the user's keep and
// a later edit.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "automation/config/model.h"
#include "automation/library/args.h"
#include "automation/library/cleanup.h"
#include "automation/library/content_version.h"
#include "automation/tools/executor.h"
#include "core/clock.h"
#include "core/json.h"
#include "records/record_pages/seed.h"
#include "storage/store.h"

namespace tova::automation {
namespace {

using tova::testing::ImageSeed;
using tova::testing::PasteSeed;
using tova::testing::PathRefSeed;
using tova::testing::SeedStore;

// Settings under which a suggestion can succeed: the three workspaces are open and the cleanup
// action is allowed. The tests start from these so that a refusal comes from the record or the
// arguments; a test of a closed permission switches off one flag in its own copy.
Config cleanup_settings() {
  Config c;
  // Starts from a fresh value, so that what `Config` holds by default does not reach the tests
  // except through `Permissions` itself.
  c.permissions = Permissions{};
  c.permissions.images = c.permissions.paste = c.permissions.references = true;
  c.permissions.read_text = {true, true};
  c.permissions.image_paths = {true, true};
  c.permissions.actions.suggest_cleanup = true;
  return c;
}

// Gives each test a fresh store, a clock it controls and helpers that build arguments matching the
// record as it is now. Records must be seeded before `args` is called for them, since the expected
// version is read at that moment.
class CleanupFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests compare `created_at_ms` with this exact time, so the clock is fixed before anything is
    // written through the store in a test.
    clock_ = std::make_shared<TestClock>(1'700'000'000'000);
    set_clock(clock_);
    private_tag_ = store_.add_tag("system:private", "private");
  }
  // Undoes `set_clock` from SetUp, so that this fixture's clock does not carry over into later
  // tests.
  void TearDown() override { set_clock(nullptr); }

  // Computes the version with the same function the library offers, inside a read transaction.
  // When that fails, as for a record that does not exist, a placeholder is returned so that
  // arguments can still be built for the refusal cases.
  std::string version_of(RecordKind kind, const std::string& id) {
    auto v = run_read_transaction(store_.storage(), [&](db::Connection& conn) {
      return record_content_version(conn, kind, id);
    });
    return v.ok() ? *v : "sha256:missing";
  }
  // Builds arguments that should be accepted for a live, unprotected record with text. The request
  // id is derived from the record id, so "p" gives "req-p", which the answer test relies on.
  CleanupArgs args(RecordKind kind, const std::string& id, std::string reason = "", std::string basis = "text") {
    CleanupArgs a;
    a.request_id = "req-" + id;
    a.kind = kind;
    a.record_id = id;
    a.expected_version = version_of(kind, id);
    a.reason = std::move(reason);
    a.basis = std::move(basis);
    return a;
  }
  ExecutorResult suggest(const CleanupArgs& a, const Config& settings = cleanup_settings()) {
    return suggest_cleanup_for_ai(store_.storage(), settings, a);
  }
  std::int64_t rows() { return store_.query_i64("SELECT count(*) FROM ai_cleanup_suggestions"); }
  // A column name cannot be bound as a parameter, so it is joined into the SQL; pass only
  // literals. The cast lets integer columns be compared as strings. The lookup goes by `record_id`
  // without the kind, so a test should not use the same id for two kinds.
  std::string stored(const std::string& id, const char* column) {
    return store_.storage().writer().conn.query_text(
        std::string("SELECT CAST(") + column + " AS TEXT) FROM ai_cleanup_suggestions WHERE record_id=?1", {id})
        .value_or("<none>");
  }

  // Held here as well as handed to `set_clock`, so that a test can move the time forward.
  std::shared_ptr<TestClock> clock_;
  SeedStore store_;
  std::int64_t private_tag_ = 0;
};

TEST_F(CleanupFixture, StoresTheSuggestionAndAnswers) {
  store_.add_paste({.id = "p", .text = "hello"});
  // The reason is padded with spaces, a tab and a newline; "tidy me" is what must be stored. The
  // arguments are kept in a variable so that the stored version can be compared with the one sent.
  const CleanupArgs a = args(RecordKind::Paste, "p", " \t tidy me\n ");
  auto r = suggest(a);
  ASSERT_TRUE(r.ok()) << r.error().debug();
  // Compared as compact text, so the order of the keys is fixed too. The answer repeats neither
  // the reason nor the version.
  EXPECT_EQ(json::to_compact(*r), "{\"requestId\":\"req-p\",\"kind\":\"paste\",\"recordId\":\"p\",\"status\":\"suggested\"}");
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(stored("p", "kind"), "paste");
  EXPECT_EQ(stored("p", "reason"), "tidy me");
  EXPECT_EQ(stored("p", "content_version"), a.expected_version);
  EXPECT_EQ(stored("p", "state"), "suggested");
  EXPECT_EQ(stored("p", "created_at_ms"), "1700000000000");

  // An image record whose saved text is only spaces: no text evidence, but its image is.
  store_.add_image({.id = "img", .result = "   "});
  // The basis defaults to "text", and three spaces do not count as text.
  auto by_text = suggest(args(RecordKind::Ocr, "img"));
  ASSERT_FALSE(by_text.ok());
  EXPECT_EQ(by_text.error().display(), "数据格式错误：AI_CLEANUP_NO_TEXT_EVIDENCE");
  // The same record and version succeed once the basis is "image", so the blank text only matters
  // when text is the claimed evidence.
  auto by_image = suggest(args(RecordKind::Ocr, "img", "", "image"));
  ASSERT_TRUE(by_image.ok()) << by_image.error().debug();
  EXPECT_EQ(stored("img", "kind"), "ocr");
}

TEST_F(CleanupFixture, RefusalsInOrderLeaveNothing) {
  // Each record is wrong in one way, some in several to show which check comes first.
  const std::int64_t priv = store_.add_paste({.id = "private", .text = "t"});
  store_.tag("paste", priv, private_tag_);
  store_.add_path_ref({.id = "ref"});
  store_.add_paste({.id = "plain", .text = "t"});
  store_.add_paste({.id = "fav", .text = "t"});
  // A paste item counts as a favourite through this member of its row.
  store_.set_unknown_member("paste_items", "fav", "favoriteAtMs", "3");
  // The three pin tables are separate, and a pin in any one of them must protect the record. Each
  // gets its own record so that no case passes because of another pin.
  store_.pin("paste_archive_pins", store_.add_paste({.id = "archive-pin", .text = "t"}), 0);
  store_.pin("paste_pins", store_.add_paste({.id = "history-pin", .text = "t"}), 0);
  store_.pin("paste_favorite_pins", store_.add_paste({.id = "favorite-pin", .text = "t"}), 0);
  store_.add_paste({.id = "blank", .text = "   "});
  store_.add_paste({.id = "kept", .text = "t"});
  store_.add_image({.id = "deleted", .result = "t", .deleted_at_ms = 1});
  // The one row present before the cases run. It carries the record's current version, which is
  // what makes a new suggestion for "kept" a refusal, and every later row count of 1 refers to it.
  store_.exec(
      "INSERT INTO ai_cleanup_suggestions(kind, record_id, reason, content_version, state, created_at_ms) "
      "VALUES ('paste', 'kept', 'before', ?1, 'kept', 7)",
      {version_of(RecordKind::Paste, "kept")});

  // Private, missing and deleted records and those in a closed workspace get this same message, so
  // the answer does not tell a client which of them applies.
  const std::string unavailable =
      "数据格式错误：AI_RECORD_UNAVAILABLE: The record or group is unavailable in the user's AI access scope";
  struct Case {
    const char* name;
    CleanupArgs args;
    const char* expected;  // after "数据格式错误：" unless it is the scope message
  };
  // Takes the arguments by value and returns the changed copy. The result has the form of a
  // digest, 64 hex digits after "sha256:", but does not match the record.
  auto wrong_version = [](CleanupArgs a) {
    a.expected_version = "sha256:" + std::string(64, 'f');
    return a;
  };
  auto with_basis = [](CleanupArgs a, const char* basis) {
    a.basis = basis;
    return a;
  };
  // One character over the limit; ReasonRules shows that 500 are accepted.
  const std::string long_reason(501, 'r');
  // Rows with several faults fix the order: scope comes before reason, version and basis; reason
  // before version; version before protection; protection before basis. Reordering the checks
  // changes which error these rows see. The literals for DEL and U+0085 are split before "b"
  // because b is a hex digit and would otherwise be read as part of the escape. The versions are
  // read while this table is built, so the seeding above must be finished by then.
  const Case cases[] = {
      {"private record, every other check failing too",
       wrong_version(args(RecordKind::Paste, "private", long_reason, "bogus")), nullptr},
      {"no such record", args(RecordKind::Paste, "missing"), nullptr},
      {"soft-deleted image record", args(RecordKind::Ocr, "deleted"), nullptr},
      {"reference", args(RecordKind::PathRef, "ref"), "AI_CLEANUP_UNSUPPORTED_KIND"},
      {"501 characters, wrong version too", wrong_version(args(RecordKind::Paste, "plain", long_reason)),
       "AI_CLEANUP_INVALID_REASON"},
      {"inner tab", args(RecordKind::Paste, "plain", "a\tb"), "AI_CLEANUP_INVALID_REASON"},
      {"inner carriage return", args(RecordKind::Paste, "plain", "a\r\nb"), "AI_CLEANUP_INVALID_REASON"},
      {"DEL", args(RecordKind::Paste, "plain", "a\x7F" "b"), "AI_CLEANUP_INVALID_REASON"},
      {"C1 control U+0085", args(RecordKind::Paste, "plain", "a\xC2\x85" "b"), "AI_CLEANUP_INVALID_REASON"},
      {"changed favourite", wrong_version(args(RecordKind::Paste, "fav")), "AI_CLEANUP_CONTENT_CHANGED"},
      {"favourite", with_basis(args(RecordKind::Paste, "fav"), "bogus"), "AI_CLEANUP_PROTECTED"},
      {"pinned in the archive only", args(RecordKind::Paste, "archive-pin"), "AI_CLEANUP_PROTECTED"},
      {"pinned in the history", args(RecordKind::Paste, "history-pin"), "AI_CLEANUP_PROTECTED"},
      {"pinned among favourites", args(RecordKind::Paste, "favorite-pin"), "AI_CLEANUP_PROTECTED"},
      {"blank text", args(RecordKind::Paste, "blank"), "AI_CLEANUP_NO_TEXT_EVIDENCE"},
      {"basis in other case", with_basis(args(RecordKind::Paste, "plain"), "Text"), "AI_CLEANUP_INVALID_BASIS"},
      {"kept at this version", args(RecordKind::Paste, "kept"), "AI_CLEANUP_KEPT_BY_USER"},
  };
  for (const auto& c : cases) {
    auto r = suggest(c.args);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().display(), c.expected ? std::string("数据格式错误：") + c.expected : unavailable) << c.name;
    // Checked after every case, so a refusal that had written a row would be pinned to the case
    // that caused it.
    EXPECT_EQ(rows(), 1) << c.name;
  }
  // The last case targets this record, so the row count alone would not show whether the kept row
  // had been overwritten.
  EXPECT_EQ(stored("kept", "reason"), "before");
  EXPECT_EQ(stored("kept", "state"), "kept");

  // A closed workspace hides its records.
  Config closed = cleanup_settings();
  // Only the paste flag changes. Earlier cases with "plain" got as far as errors about its reason
  // and basis; now the scope check answers first.
  closed.permissions.paste = false;
  auto r = suggest(args(RecordKind::Paste, "plain"), closed);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), unavailable);
}

TEST_F(CleanupFixture, ReasonRules) {
  std::string chars500;
  // The euro sign takes three bytes in UTF-8, so a limit counted in bytes would refuse this
  // reason.
  for (int i = 0; i < 500; ++i) chars500 += "\xE2\x82\xAC";  // 500 characters, 1500 bytes
  struct Case {
    std::string reason;
    std::string stored;
  };
  // The second case is 505 characters as sent and passes only because the five outer ones are
  // removed first. A newline inside the reason is kept, unlike the tab and carriage return refused
  // above, and an empty reason is allowed.
  const Case cases[] = {
      {chars500, chars500},
      {"  " + chars500 + "\n\t ", chars500},  // trimmed before counting
      {"\xE3\x80\x80wide space\xE3\x80\x80", "wide space"},  // U+3000 is white space too
      {"line one\nline two", "line one\nline two"},
      {"", ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A new record for each case, so the reason read back can only come from that case's
    // suggestion.
    const std::string id = "p" + std::to_string(i++);
    store_.add_paste({.id = id, .text = "text"});
    auto r = suggest(args(RecordKind::Paste, id, c.reason));
    ASSERT_TRUE(r.ok()) << id << ": " << r.error().debug();
    EXPECT_EQ(stored(id, "reason"), c.stored) << id;
  }
}

TEST_F(CleanupFixture, SuggestionLifeAcrossKeepAndEdit) {
  store_.add_paste({.id = "p", .text = "first"});
  ASSERT_TRUE(suggest(args(RecordKind::Paste, "p", "one")).ok());

  // The same version again replaces reason and time.
  clock_->set_now_ms(1'700'000'000'500);
  ASSERT_TRUE(suggest(args(RecordKind::Paste, "p", "two")).ok());
  EXPECT_EQ(stored("p", "reason"), "two");
  EXPECT_EQ(stored("p", "created_at_ms"), "1700000000500");

  // The user keeps it: the same version is refused.
  store_.exec("UPDATE ai_cleanup_suggestions SET state='kept' WHERE record_id='p'");
  auto refused = suggest(args(RecordKind::Paste, "p", "three"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "数据格式错误：AI_CLEANUP_KEPT_BY_USER");

  // After an edit, the new version may be suggested again.
  const std::string old_version = version_of(RecordKind::Paste, "p");
  store_.exec("UPDATE paste_items SET text_content='second' WHERE id='p'");
  CleanupArgs stale = args(RecordKind::Paste, "p", "four");
  // `args` has just filled in the new version; the old one is put back to act as a client that
  // read the record before the edit.
  stale.expected_version = old_version;
  auto changed = suggest(stale);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().display(), "数据格式错误：AI_CLEANUP_CONTENT_CHANGED");
  ASSERT_TRUE(suggest(args(RecordKind::Paste, "p", "five")).ok());
  // Being kept only holds for the version it was set on. The suggestion for the edited text
  // replaces that state, the reason and the stored version in the same row.
  EXPECT_EQ(stored("p", "state"), "suggested");
  EXPECT_EQ(stored("p", "reason"), "five");
  EXPECT_EQ(stored("p", "content_version"), version_of(RecordKind::Paste, "p"));
}

TEST_F(CleanupFixture, CapturedAsTheOperationsChangeUnderItsWriteContext) {
  store_.add_paste({.id = "p", .text = "text"});
  store_.add_paste({.id = "fav", .text = "text"});
  store_.set_unknown_member("paste_items", "fav", "favoriteAtMs", "3");
  // Each write context below names one of these operations: the first makes a suggestion that
  // succeeds, the second one that is refused.
  for (const char* id : {"op-1", "op-2"}) {
    store_.exec("INSERT INTO ai_operations(id, task_id, task_name, tool, fingerprint, created_at_ms, state) "
                "VALUES (?1, 't', 't', 'suggest_cleanup', '', 1, 'running')",
                {std::string(id)});
  }
  const Config settings = cleanup_settings();
  {
    // The context applies until the end of this block, so the suggestion has to run inside it. The
    // changes are counted after it has closed.
    auto context = enter_tool_write_context("op-1", settings);
    ASSERT_TRUE(suggest(args(RecordKind::Paste, "p", "why"), settings).ok());
  }
  // Only asks for at least one change, so the test does not depend on how many entries one
  // suggestion produces.
  EXPECT_GT(store_.query_i64("SELECT count(*) FROM ai_changes WHERE operation_id='op-1' AND record_id='p'"), 0);
  {
    auto context = enter_tool_write_context("op-2", settings);
    // A favourite is protected, so this call is refused, and nothing may be recorded under "op-2".
    ASSERT_FALSE(suggest(args(RecordKind::Paste, "fav"), settings).ok());
  }
  EXPECT_EQ(store_.query_i64("SELECT count(*) FROM ai_changes WHERE operation_id='op-2'"), 0);
  EXPECT_EQ(rows(), 1);
}

// Needs neither store nor clock, so it does not use the fixture. The codes are the words stored in
// the `kind` column, and a reference gives the same error as the full call does in the refusal
// table.
TEST(CleanupKindCode, CodesAndTheUnsupportedKind) {
  EXPECT_EQ(cleanup_kind_code(RecordKind::Ocr).value(), "ocr");
  EXPECT_EQ(cleanup_kind_code(RecordKind::Paste).value(), "paste");
  auto ref = cleanup_kind_code(RecordKind::PathRef);
  ASSERT_FALSE(ref.ok());
  EXPECT_EQ(ref.error().display(), "数据格式错误：AI_CLEANUP_UNSUPPORTED_KIND");
}

}  // namespace
}  // namespace tova::automation
