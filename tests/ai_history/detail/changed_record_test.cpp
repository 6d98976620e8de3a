/*
 * Checks when a record touched by an AI change counts as private, what content it yields, and how
 * that content is paged to a reader. The tests climb in layers: the privacy verdicts over seeded
 * rows, then loading, hashing and paging content on their own, and at the end
 * load_ai_history_record, which combines those steps behind a change id. A read there passes the
 * paging check first, then concealment, then the version comparison, so which refusal wins is part
 * of what is tested. Where a test needs rows, they sit in a DetailStore of its own, seeded by
 * plain SQL.
 */
#include "ai_history/changed_record.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ai_history/detail/detail_store.h"
#include "core/crypto.h"
#include "core/json.h"
#include "privacy_management/state/state.h"
#include "storage/db.h"
#include "storage/store.h"

namespace tova::ai_history {
namespace {

using detail_testing::DetailStore;
using detail_testing::AiCreatedPaste;
using detail_testing::SeedChange;
using detail_testing::repeat;

// Gives the concealment reason, or nullopt for a record that is not private. A failed read must
// not look like that nullopt, so it turns into "<error>", which matches no expected value, besides
// failing the test here.
std::optional<std::string> concealment_of(DetailStore& store, const std::string& kind, const std::string& id) {
  auto reason = store.read([&](db::Connection& conn) { return record_concealment(conn, kind, id); });
  EXPECT_TRUE(reason) << reason.error().debug();
  return reason ? *reason : std::optional<std::string>("<error>");
}

// Builds the unknown_json of a record whose privacy state is set: ("model_pending", true) gives
// {"privacyManagement":{"automatic":true,"reason":"model_pending"}}. The reason is pasted in
// unescaped, so it must hold no quote or backslash.
std::string privacy_waiting_state(std::string_view reason, bool automatic) {
  return std::string(R"({"privacyManagement":{"automatic":)") + (automatic ? "true" : "false") + R"(,"reason":")" +
         std::string(reason) + "\"}}";
}

TEST(ChangedRecordConcealment, ReasonFollowsTagListingAndWaitingState) {
  struct Case {
    std::string kind;
    bool tagged;
    bool listed;
    std::string unknown_json;
    std::optional<std::string> expected;
  };
  // The tag decides first: tagged gives "current", or "checking" when the stored state is
  // automatic and its reason is one of the waiting ones. "clear" is automatic too but is a
  // finished verdict, so it stays "current". The private list counts only when the tag is absent
  // and then gives "historical"; with both, as in the row {"paste", true, true}, the tag wins.
  const Case cases[] = {
      {"ocr", false, false, "{}", std::nullopt},
      {"ocr", true, false, "{}", "current"},
      {"ocr", true, false, privacy_waiting_state("model_pending", true), "checking"},
      {"ocr", true, false, privacy_waiting_state("unreadable", true), "checking"},
      {"ocr", false, false, privacy_waiting_state("model_pending", true), std::nullopt},  // waiting alone is not private
      {"ocr", false, true, "{}", "historical"},
      {"paste", true, false, privacy_waiting_state("batch_pending", true), "checking"},
      {"paste", true, false, privacy_waiting_state("model_error", true), "checking"},
      {"paste", true, false, privacy_waiting_state("too_large", false), "current"},  // a manual verdict is not waiting
      {"paste", true, false, privacy_waiting_state("clear", true), "current"},
      {"paste", true, true, "{}", "current"},
      {"paste", false, true, "{}", "historical"},
      {"path_ref", true, false, privacy_waiting_state("review_required", true), "checking"},
      {"path_ref", true, false, "{}", "current"},
      {"path_ref", false, true, "{}", "historical"},
      {"path_ref", false, false, "{}", std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new store for each row, so tags and list entries of one case cannot reach the next.
    DetailStore store;
    const std::string id = "rec-" + std::to_string(++n);
    std::int64_t pk = 0;
    if (c.kind == "ocr") pk = store.add_ocr(id, "text", std::nullopt, c.unknown_json);
    if (c.kind == "paste") pk = store.add_paste(id, "text", c.unknown_json);
    if (c.kind == "path_ref") pk = store.add_path_ref(id, c.unknown_json);
    // Seeding writes may leave heads and private-list entries behind. They are dropped before the
    // case sets up its own, since the same call placed after list_private would wipe the listing
    // under test.
    store.forget_history(id);
    if (c.tagged) {
      // The three kinds keep their tags in separate link tables, and each is keyed by the row's
      // integer key rather than the text id, which is why the pk from seeding is kept.
      if (c.kind == "ocr") store.link_private("ocr_record_tags", "record_pk", pk);
      if (c.kind == "paste") store.link_private("paste_item_tags", "item_pk", pk);
      if (c.kind == "path_ref") store.link_private("path_reference_tags", "path_ref_pk", pk);
    }
    if (c.listed) store.list_private(c.kind, id);
    if (!c.listed && !c.tagged) store.exec("DELETE FROM ai_private_records WHERE record_id=?1", {id});
    EXPECT_EQ(concealment_of(store, c.kind, id), c.expected) << c.kind << " tagged=" << c.tagged << " listed=" << c.listed
                                                          << " " << c.unknown_json;
  }
}

// The kind is part of the lookup: a kind with no record table gives no reason even when listed,
// and a listing under one kind says nothing about the same id under another.
TEST(ChangedRecordConcealment, KindsWithoutRecordsAreNeverPrivate) {
  DetailStore store;
  store.list_private("tag", "system:private");
  EXPECT_EQ(concealment_of(store, "tag", "system:private"), std::nullopt);
  // A listed record of another kind's id does not make a same-named record private.
  store.add_ocr("shared", "x");
  // forget_history matches the id under whatever kind, so it has to run before the paste listing;
  // afterwards it would remove that too and the last check would find nothing.
  store.forget_history("shared");
  store.list_private("paste", "shared");
  EXPECT_EQ(concealment_of(store, "ocr", "shared"), std::nullopt);
  EXPECT_EQ(concealment_of(store, "paste", "shared"), "historical");
}

// The fixture leaves p1 on the private list, which would normally mean "historical". The manual
// "clear" review of a paste the AI itself created private outweighs that listing, so the reason is
// nullopt.
TEST(ChangedRecordAiCreatedPaste, ClearedCreationIsNotPrivate) {
  AiCreatedPaste seed;
  EXPECT_TRUE(seed.cleared());
  EXPECT_EQ(concealment_of(seed.store, "paste", "p1"), std::nullopt);
}

TEST(ChangedRecordAiCreatedPaste, AnyLaterTraceMakesItHistoricalAgain) {
  // Each entry breaks exactly one condition of the exemption and leaves the others intact.
  // Dropping a condition from the implementation should therefore fail one named case instead of
  // hiding behind another.
  const std::pair<std::string, std::function<void(AiCreatedPaste&)>> breaks[] = {
      {"another tool created it",
       [](AiCreatedPaste& t) { t.store.exec("UPDATE ai_operations SET tool='add_paste_file' WHERE id='op1'"); }},
      {"the review was automatic", [](AiCreatedPaste& t) { t.clear_review(true); }},
      {"the review hashed other content", [](AiCreatedPaste& t) { t.clear_review(false, std::string(64, 'a')); }},
      {"a text head exists", [](AiCreatedPaste& t) { t.store.set_head("paste", "p1", "text", "x"); }},
      {"an identity head exists", [](AiCreatedPaste& t) { t.store.set_head("paste", "p1", "identity", "x"); }},
      {"the record head moved on", [](AiCreatedPaste& t) { t.store.set_head("paste", "p1", "record", "other"); }},
      {"no private mark in the creation bundle",
       [](AiCreatedPaste& t) { t.store.exec("UPDATE ai_changes SET bundle_id='b9' WHERE id='c-private'"); }},
      {"a text change exists",
       [](AiCreatedPaste& t) {
         // An undone text change still counts: the exemption asks whether such a change exists,
         // not whether it is in force.
         t.store.add_change(SeedChange{.id = "c-text", .operation_id = "op1", .record_id = "p1", .status = "undone"});
       }},
      {"the file name differs from the creation",
       [](AiCreatedPaste& t) {
         // The text still matches the paste; only the name differs, q.txt here against the stored
         // p1.txt. Matching content alone is not enough for the exemption.
         t.store.exec("UPDATE ai_changes SET after_json='{\"text\":\"hello\",\"filename\":\"q.txt\"}' "
                      "WHERE id='c-create'");
       }},
  };
  for (const auto& [what, apply] : breaks) {
    AiCreatedPaste fresh;
    // Proves the exemption held before the break, so a later false can be put down to apply and
    // not to a faulty seed.
    ASSERT_TRUE(fresh.cleared()) << what;
    apply(fresh);
    EXPECT_FALSE(fresh.cleared()) << what;
    // Once the exemption is gone, the list entry from the fixture counts again. The paste carries
    // no private tag, so the answer is "historical" and not "current".
    EXPECT_EQ(concealment_of(fresh.store, "paste", "p1"), "historical") << what;
  }
}

TEST(ChangedRecordContent, EachKindLoadsItsTitleTextMonthAndImage) {
  DetailStore store;
  const std::int64_t plain = store.asset_file();
  const std::int64_t source = store.asset_file();
  const std::int64_t rendered = store.asset_file();
  // An annotated asset is reported through its rendered picture: o-annotated is stored with
  // source, yet the expected image is rendered.
  store.annotate(source, rendered);
  store.add_ocr("o-plain", "recognised", plain);
  store.add_ocr("o-annotated", "marked", source);
  store.add_ocr("o-deleted", "gone", plain);
  // A soft delete keeps the row but must make the load answer nullopt, the same as an id that was
  // never stored.
  store.exec("UPDATE ocr_records SET deleted_at_ms=5 WHERE id='o-deleted'");
  store.exec("UPDATE ocr_records SET archived_month='2026-01' WHERE id='o-plain'");
  store.add_paste("p-text", "snippet");
  const std::int64_t image_source = store.asset_file();
  const std::int64_t image_rendered = store.asset_file();
  store.annotate(image_source, image_rendered);
  store.add_paste("p-image", "", "{}", image_source);
  store.add_path_ref("r1");

  struct Case {
    std::string kind, id;
    std::optional<ChangedRecordContent> expected;
  };
  // Expected values are in the order title, text, archived month, image asset. OCR records have an
  // empty title, pastes use their file name, and the path reference r1 has its name as title and
  // no text. p-text is also stored with an asset of its own, but being a text item it reports no
  // image. A kind without content, such as tag, gives nullopt rather than an error.
  const Case cases[] = {
      {"ocr", "o-plain", ChangedRecordContent{"", "recognised", "2026-01", plain}},
      {"ocr", "o-annotated", ChangedRecordContent{"", "marked", std::nullopt, rendered}},
      {"ocr", "o-deleted", std::nullopt},
      {"paste", "p-text", ChangedRecordContent{"p-text.txt", "snippet", std::nullopt, std::nullopt}},
      {"paste", "p-image", ChangedRecordContent{"p-image.txt", "", std::nullopt, image_rendered}},
      {"paste", "missing", std::nullopt},
      {"path_ref", "r1", ChangedRecordContent{"r1", "", std::nullopt, std::nullopt}},
      {"tag", "r1", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = store.read([&](db::Connection& conn) { return load_cleanup_record(conn, c.kind, c.id); });
    ASSERT_TRUE(got) << got.error().debug();
    // Presence is compared first and stops the test on a mismatch, because the checks below
    // dereference both optionals.
    ASSERT_EQ(got->has_value(), c.expected.has_value()) << c.kind << " " << c.id;
    if (!c.expected) continue;
    EXPECT_EQ((*got)->title, c.expected->title) << c.id;
    EXPECT_EQ((*got)->text, c.expected->text) << c.id;
    EXPECT_EQ((*got)->archived_month, c.expected->archived_month) << c.id;
    EXPECT_EQ((*got)->image_asset, c.expected->image_asset) << c.id;
  }
}

TEST(ChangedRecordVersion, HashesTheCompactArrayAndMovesWithEveryPart) {
  const ChangedRecordContent base{"a\"b.txt", "línea\n😀", std::nullopt, 7};
  // The version is the SHA-256 in hex of the compact JSON array [title, text, month, image].
  // Quotes and line breaks are escaped, other characters stay as raw UTF-8, and a missing part is
  // written as null. A change in this form alters the version of unchanged records, so readers
  // halfway through one would get a conflict.
  EXPECT_EQ(changed_record_version(base), sha256_hex_of("[\"a\\\"b.txt\",\"línea\\n😀\",null,7]"));
  // Empty strings stay "" while missing values become null, so empty and absent hash differently.
  EXPECT_EQ(changed_record_version(ChangedRecordContent{"", "", "2026-02", std::nullopt}),
            sha256_hex_of("[\"\",\"\",\"2026-02\",null]"));
  // One part differs per variant. The two emoji differ in the last of their four UTF-8 bytes, and
  // the last row checks that losing the image counts as a change as well.
  const ChangedRecordContent variants[] = {
      {"other.txt", base.text, base.archived_month, base.image_asset},
      {base.title, "línea\n😁", base.archived_month, base.image_asset},
      {base.title, base.text, "2026-03", base.image_asset},
      {base.title, base.text, base.archived_month, 8},
      {base.title, base.text, base.archived_month, std::nullopt},
  };
  for (const auto& v : variants) EXPECT_NE(changed_record_version(v), changed_record_version(base));
}


TEST(ChangedRecordPage, PagesCountScalarValues) {
  // Four-byte characters: a byte count would end the first page after 1000 of them.
  const ChangedRecordContent content{"f.txt", repeat("😀", 4000) + "é", "2026-01", 3};
  const json::Value first = build_cleanup_record_view(content, "paste", 0, "v1");
  // Pins the key order too, since the whole compact text is compared. The text has 4001
  // characters, so the first page takes 4000 and nextOffset points at the one left over.
  EXPECT_EQ(json::to_compact(first),
            "{\"exists\":true,\"kind\":\"paste\",\"filename\":\"f.txt\",\"text\":\"" + repeat("😀", 4000) +
                "\",\"archiveMonth\":\"2026-01\",\"imageAssetFilePk\":3,\"version\":\"v1\",\"totalCharacters\":4001,"
                "\"nextOffset\":4000}");
  // Offset 4000 skips 4000 characters, which are 16000 bytes, and lands on the final "é". A null
  // nextOffset marks the last page, and the total stays that of the whole text.
  const json::Value second = build_cleanup_record_view(content, "paste", 4000, "v1");
  EXPECT_EQ(second.get("text")->as_string(), "é");
  EXPECT_TRUE(second.get("nextOffset")->is_null());
  EXPECT_EQ(second.get("totalCharacters")->as_uint(), 4001u);

  // An offset past the end is an empty last page and not an error.
  const json::Value beyond = build_cleanup_record_view(content, "paste", 16000000, "v1");
  EXPECT_EQ(beyond.get("text")->as_string(), "");
  EXPECT_TRUE(beyond.get("nextOffset")->is_null());

  // Empty content still answers exists:true, with "" for the strings and null for the optional
  // parts.
  const json::Value empty = build_cleanup_record_view(ChangedRecordContent{}, "ocr", 0, "v0");
  EXPECT_EQ(json::to_compact(empty),
            "{\"exists\":true,\"kind\":\"ocr\",\"filename\":\"\",\"text\":\"\",\"archiveMonth\":null,"
            "\"imageAssetFilePk\":null,\"version\":\"v0\",\"totalCharacters\":0,\"nextOffset\":null}");
}

class HistoryRecordRead : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text is 4001 two-byte characters, one more than a page holds. The row key is kept for
    // the test that tags this paste private.
    pk = store.add_paste("p1", repeat("ж", 4001));
    store.add_ocr("o1", "tagged text");
    store.add_operation("op1");
    store.add_change(SeedChange{.id = "ch-paste", .operation_id = "op1", .record_id = "p1", .status = "confirmed"});
    store.add_change(
        SeedChange{.id = "ch-ocr", .operation_id = "op1", .kind = "ocr", .record_id = "o1", .status = "confirmed"});
    // No tag t1 is stored; a change of this kind has no record content to read in any case.
    store.add_change(SeedChange{.id = "ch-tag", .operation_id = "op1", .kind = "tag", .record_id = "t1",
                                .field = "record", .field_key = "record", .status = "confirmed"});
  }
  Result<json::Value, StorageError> get(const std::string& change, std::uint64_t offset,
                                        std::optional<std::string> version = std::nullopt, bool reveal = false) {
    // The request names a change, not a record; kind and record id are looked up from the change
    // row.
    return load_ai_history_record(store.storage(), HistoryRecordRequest{change, offset, std::move(version), reveal});
  }
  DetailStore store;
  std::int64_t pk = 0;
};

TEST_F(HistoryRecordRead, ReadsPagesAgainstOneVersion) {
  auto first = get("ch-paste", 0);
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_EQ(first->get("nextOffset")->as_uint(), 4000u);
  const std::string version = first->get("version")->as_string();
  EXPECT_EQ(version.size(), 64u);
  // Later pages must carry the version of the first one, which ties both to the same content.
  auto second = get("ch-paste", 4000, version);
  ASSERT_TRUE(second) << second.error().debug();
  EXPECT_EQ(second->get("text")->as_string(), "ж");
  EXPECT_EQ(second->get("totalCharacters")->as_uint(), 4001u);
  // kMaxRecordOffset itself is still accepted; the refusal starts one above it.
  auto far = get("ch-paste", kMaxRecordOffset, version);
  ASSERT_TRUE(far) << far.error().debug();
  EXPECT_EQ(far->get("text")->as_string(), "");

  // Appending one character changes the hash, so the old version no longer matches. Without this
  // refusal a reader could join pages of two different texts.
  store.exec("UPDATE paste_items SET text_content=text_content || '!' WHERE id='p1'");
  auto stale = get("ch-paste", 4000, version);
  ASSERT_FALSE(stale);
  EXPECT_EQ(storage_error_display(stale.error()), "数据格式错误：AI_HISTORY_CONFLICT");
  // The reading starts again at offset 0, with the new version.
  auto again = get("ch-paste", 0);
  ASSERT_TRUE(again);
  EXPECT_NE(again->get("version")->as_string(), version);
}

TEST_F(HistoryRecordRead, RefusesBadPagingBeforeReadingAnything) {
  struct Case {
    std::string change;
    std::uint64_t offset;
    std::optional<std::string> version;
    std::string display;
  };
  // The unknown change id shows the order of checks: offset 10 without a version is INVALID, not
  // NOT_FOUND, so paging is judged before the lookup. At offset 0 no version is needed and the
  // same id gives NOT_FOUND. A version sent along with offset 0 is still compared, hence the
  // CONFLICT.
  const Case cases[] = {
      {"no-such-change", 10, std::nullopt, "数据格式错误：AI_HISTORY_INVALID"},
      {"no-such-change", kMaxRecordOffset + 1, "v", "数据格式错误：AI_HISTORY_INVALID"},
      {"no-such-change", 0, std::nullopt, "数据格式错误：AI_HISTORY_NOT_FOUND"},
      {"ch-paste", 0, "not-the-version", "数据格式错误：AI_HISTORY_CONFLICT"},
  };
  for (const Case& c : cases) {
    auto got = get(c.change, c.offset, c.version);
    ASSERT_FALSE(got) << c.change << " " << c.offset;
    EXPECT_EQ(storage_error_display(got.error()), c.display);
  }
}

TEST_F(HistoryRecordRead, ConcealsPrivateRecordsBeforeLookingAtTheirContent) {
  store.link_private("paste_item_tags", "item_pk", pk);
  // The version is wrong on purpose. Answering with concealed instead of a conflict shows that
  // concealment comes first, so the reply does not tell whether the content has changed.
  auto concealed = get("ch-paste", 4000, "stale-version");
  ASSERT_TRUE(concealed) << concealed.error().debug();
  EXPECT_EQ(json::to_compact(*concealed), "{\"concealed\":true}");
  auto revealed = get("ch-paste", 0, std::nullopt, true);
  ASSERT_TRUE(revealed) << revealed.error().debug();
  EXPECT_EQ(revealed->get("totalCharacters")->as_uint(), 4001u);
  // With reveal set, the private record follows the ordinary rules again and the same wrong
  // version is a conflict.
  auto stale = get("ch-paste", 4000, "stale-version", true);
  ASSERT_FALSE(stale);
  EXPECT_EQ(storage_error_display(stale.error()), "数据格式错误：AI_HISTORY_CONFLICT");
}

TEST_F(HistoryRecordRead, MissingRecordsAndRecordlessKindsAnswerExistsFalse) {
  store.exec("UPDATE ocr_records SET deleted_at_ms=1 WHERE id='o1'");
  for (const std::string change : {"ch-ocr", "ch-tag"}) {
    // The made-up version does not cause a conflict: with no content there is nothing to compare
    // it with.
    auto got = get(change, 0, "any-version");
    ASSERT_TRUE(got) << got.error().debug();
    EXPECT_EQ(json::to_compact(*got), "{\"exists\":false}") << change;
  }
  // The change row outlives the deleted paste, so the lookup by change id still works and the
  // answer is exists:false, not NOT_FOUND.
  store.exec("DELETE FROM paste_items WHERE id='p1'");
  auto gone = get("ch-paste", 0);
  ASSERT_TRUE(gone);
  EXPECT_EQ(json::to_compact(*gone), "{\"exists\":false}");
}

}  // namespace
}  // namespace tova::ai_history
