// The stored privacy state of records: its strict reading and ordered writing, the private-record
// and clean-version bookkeeping, the text and fingerprint the checks use, span validation and the
// token counter.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "privacy_management/state/state.h"
#include "privacy_management/state/privacy_store.h"

namespace tova::privacy {
namespace {

using ::tova::testing::PrivacyStore;

// Table-driven: each row goes through read_privacy_state_json on its own. Accepted rows show what
// is tolerated: missing keys, an unknown key at the top level, whitespace after the object, and
// null for token, redaction, matches and content_hash. The same null is refused for reason,
// source, categories and automatic.
TEST(PrivacyStateText, ReadsByTheStrictRules) {
  // The reason is compared only for rows that parse, so the empty reason on a refused row is
  // filler.
  struct Case {
    const char* text;
    bool readable;
    const char* reason;
  };
  const Case cases[] = {
      {R"({})", true, ""},
      {R"({"reason":"rules","automatic":true})", true, "rules"},
      {R"({"reason":"rules","extra":{"x":1}})", true, "rules"},
      {R"({"reason":"rules"}  )", true, "rules"},
      {"{\"reason\":\"rules\"}\n\t", true, "rules"},
      {R"({"reason":"rules","token":null,"redaction":null,"matches":null,"content_hash":null})", true, "rules"},
      // a repeated key at any level, known or not
      {R"({"reason":"rules","reason":"manual"})", false, ""},
      {R"({"reason":"rules","extra":1,"extra":2})", false, ""},
      {R"({"reason":"rules","redaction":{"fingerprint":"f","spans":[{"start":0,"end":1,"category":"c","end":2}]}})",
       false, ""},
      {R"({"reason":"rules","matches":{"rules":[],"rules":[]}})", false, ""},
      // unknown keys inside a redaction or a span
      {R"({"reason":"rules","redaction":{"fingerprint":"f","spans":[],"extra":1}})", false, ""},
      {R"({"reason":"rules","redaction":{"fingerprint":"f","spans":[{"start":0,"end":1,"category":"c","x":0}]}})",
       false, ""},
      {R"({"reason":"rules","redaction":{"spans":[]}})", false, ""},
      // wrong types
      {R"({"reason":null})", false, ""},
      {R"({"source":null})", false, ""},
      {R"({"categories":null})", false, ""},
      {R"({"automatic":null})", false, ""},
      {R"({"automatic":1})", false, ""},
      {R"({"marked_at_ms":1.5})", false, ""},
      {R"({"marked_at_ms":"1"})", false, ""},
      {R"({"redaction":{"fingerprint":"f","spans":[{"start":-1,"end":1,"category":"c"}]}})", false, ""},
      {R"({"token":5})", false, ""},
      // framing
      {R"({"reason":"rules"} x)", false, ""},
      {R"({"reason":"rules"}{})", false, ""},
      {R"([])", false, ""},
      {R"("rules")", false, ""},
      {"", false, ""},
  };
  // Each check prints the JSON text on failure, because the loop gives no other hint which row
  // broke. The reason is read only behind the test of state, since a refused row holds no value to
  // look into.
  for (const Case& c : cases) {
    auto state = read_privacy_state_json(c.text);
    EXPECT_EQ(state.ok(), c.readable) << c.text;
    if (state) EXPECT_EQ(state->reason, c.reason) << c.text;
  }
  // The sign matters per field: a negative marked_at_ms is kept as it is, while the table above
  // refuses a span whose start is -1.
  auto negative = read_privacy_state_json(R"({"marked_at_ms":-5,"reason":"manual"})");
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->marked_at_ms, -5);
}

// Comparing whole strings pins key order as well as values. A default state writes its empty
// optionals as null, except matches, whose key is left out altogether.
TEST(PrivacyStateText, WritesKeysInOrderAndMatchesOnlyWhenPresent) {
  Metadata state;
  EXPECT_EQ(privacy_state_json_text(state),
            R"({"redaction":null,"redaction_pending":false,"redaction_checked":null,"marked_at_ms":null,)"
            R"("automatic":false,"reason":"","categories":[],"source":"","token":null,"content_hash":null,)"
            R"("config_hash":null,"awaiting_text_hash":null,"ocr_incomplete":false})");
  // Filling matches shows its place in the text, between categories and source; the optionals
  // still unset here go on being written as null.
  state.redaction = Redaction{"fp", {Span{1, 4, "private_email"}}};
  state.marked_at_ms = 17;
  state.automatic = true;
  state.reason = "rules";
  state.categories = {"private_email"};
  state.matches = PrivacyMatchDetails{{PrivacyRuleMatch{"builtin:private_email", "E-mail"}}, {}};
  state.source = "clipboard";
  state.token = "1-2";
  EXPECT_EQ(privacy_state_json_text(state),
            R"({"redaction":{"fingerprint":"fp","spans":[{"start":1,"end":4,"category":"private_email"}]},)"
            R"("redaction_pending":false,"redaction_checked":null,"marked_at_ms":17,"automatic":true,)"
            R"("reason":"rules","categories":["private_email"],)"
            R"("matches":{"rules":[{"id":"builtin:private_email","name":"E-mail"}],"model_categories":[]},)"
            R"("source":"clipboard","token":"1-2","content_hash":null,"config_hash":null,)"
            R"("awaiting_text_hash":null,"ocr_incomplete":false})");
  // Reading the written text back must give an equal state, so a filled field that the writer
  // emits but the reader drops or alters shows up here.
  auto back = read_privacy_state_json(privacy_state_json_text(state));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, state);

  // The helper works on an object that already has keys. The call with nullopt leaves nothing
  // behind in the final text, and the call with details puts matches after the existing reason.
  json::Object object;
  object.set("reason", "x");
  serialize_privacy_match_details(object, std::nullopt);
  serialize_privacy_match_details(object, state.matches);
  EXPECT_EQ(json::to_compact(json::Value(object)),
            R"({"reason":"x","matches":{"rules":[{"id":"builtin:private_email","name":"E-mail"}],"model_categories":[]}})");
}

// The digests are spelled out instead of being computed, so a changed hashing scheme fails here
// even if all callers change with it. Stored states carry such fingerprints, and they would stop
// matching freshly computed ones.
TEST(PrivacyContentFingerprint, FollowsTheTextHashAndTheAsset) {
  const std::string h = privacy_text_hash("abc");
  EXPECT_EQ(h, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(privacy_content_fingerprint(h, std::nullopt),
            "6af7984f54c336f09c52ddcc39760508960e9d6535f5f25179e52db3ec809588");
  // Same text hash as above, but with an asset key: the key is part of the input, so equal text
  // with and without a picture gets different fingerprints.
  EXPECT_EQ(privacy_content_fingerprint(h, 42), "09143892b3b2d49f5e17d7b9dc2f78bdeb6b752c71c25e647472371190a08c19");
}

// GoogleTest builds a new fixture object for each test, so every TEST_F starts with its own store
// and can reuse record ids such as "plain".
class PrivacyStateStore : public ::testing::Test {
 protected:
  // Runs a function on the connection that store.write supplies and returns the result still
  // wrapped. Callers unwrap it with value(), or test it directly when a failure is what they
  // expect.
  template <typename F>
  auto read(F&& f) {
    return store.write([&](db::Connection& c) { return f(c); });
  }
  PrivacyStore store;
};

// The ids differ in one respect each: picture, deletion, status spelling or record kind. Each
// expectation below can therefore be traced to a single cause.
TEST_F(PrivacyStateStore, RecordTextFingerprintAndCompleteness) {
  const std::int64_t image = store.asset_file();
  store.add_ocr("plain", "abc");
  store.add_ocr("pictured", "abc", image);
  store.add_ocr("deleted", "abc");
  store.exec("UPDATE ocr_records SET deleted_at_ms=5 WHERE id='deleted'");
  store.add_ocr("inc", "x", std::nullopt, "{}", "incomplete");
  store.add_ocr("cap", "x", std::nullopt, "{}", "Incomplete");
  store.add_paste("txt", "abc");
  store.add_paste("img", "", true);
  store.add_path_ref("path");

  // value() takes off only the outer result. What is left is an optional, so "no fingerprint"
  // stays distinct from a failed read.
  auto fp = [&](RecordKind kind, const std::string& id) {
    return read([&](db::Connection& c) { return record_privacy_fingerprint(c, kind, id); }).value();
  };
  EXPECT_EQ(fp(RecordKind::Ocr, "plain"), "6af7984f54c336f09c52ddcc39760508960e9d6535f5f25179e52db3ec809588");
  EXPECT_EQ(fp(RecordKind::Ocr, "pictured"), privacy_content_fingerprint(privacy_text_hash("abc"), image));
  // A paste and an OCR record with the same text and no picture share a fingerprint, so neither
  // kind nor id enters it.
  EXPECT_EQ(fp(RecordKind::Paste, "txt"), fp(RecordKind::Ocr, "plain"));
  // Deleted records, unknown ids and path references all answer with an empty optional, not with
  // an error.
  EXPECT_EQ(fp(RecordKind::Ocr, "deleted"), std::nullopt);
  EXPECT_EQ(fp(RecordKind::Ocr, "missing"), std::nullopt);
  EXPECT_EQ(fp(RecordKind::PathRef, "path"), std::nullopt);

  // Taken before the update below, as the old value can't be computed from the record afterwards.
  // An image paste with empty text still has a fingerprint.
  const auto image_before = fp(RecordKind::Paste, "img");
  ASSERT_TRUE(image_before);
  // Only the asset key changes while the text stays empty, so a different fingerprint must come
  // from the key.
  const std::int64_t other = store.asset_file();
  store.exec("UPDATE paste_items SET asset_file_pk=?1 WHERE id='img'", {other});
  EXPECT_NE(fp(RecordKind::Paste, "img"), image_before);
  // Three layers are unwrapped here: the result, the optional record text, and its text field. An
  // empty text counts as present, unlike a record that isn't found.
  auto text = read([&](db::Connection& c) { return read_record_text_for_privacy(c, RecordKind::Paste, "img"); });
  ASSERT_TRUE(text && *text);
  EXPECT_EQ((*text)->text, "");

  auto incomplete = [&](RecordKind kind, const std::string& id) {
    return read([&](db::Connection& c) { return ocr_record_incomplete(c, kind, id); }).value();
  };
  EXPECT_TRUE(incomplete(RecordKind::Ocr, "inc"));
  // The status is matched exactly: "Incomplete" with a capital doesn't count as incomplete.
  EXPECT_FALSE(incomplete(RecordKind::Ocr, "cap"));
  EXPECT_FALSE(incomplete(RecordKind::Ocr, "plain"));
  // The status column is left alone, so the answer turns false because of the deletion mark.
  store.exec("UPDATE ocr_records SET deleted_at_ms=5 WHERE id='inc'");
  EXPECT_FALSE(incomplete(RecordKind::Ocr, "inc"));
  EXPECT_FALSE(incomplete(RecordKind::Paste, "txt"));

}

// Callers can't tell a missing record, a record without a state and a state refused by the strict
// reader apart: all three come back as a default Metadata. The "bad" record is refused for its
// null reason.
TEST_F(PrivacyStateStore, StoredStateReadsAsEmptyWhenMissingOrUnreadable) {
  store.add_ocr("none", "a");
  store.add_ocr("bad", "a", std::nullopt, R"({"privacyManagement":{"reason":null},"keep":1})");
  store.add_ocr("nested", "a", std::nullopt, R"({"privacyManagement":{"reason":"rules","automatic":true}})");
  auto state = [&](const std::string& id) {
    return read([&](db::Connection& c) { return read_record_privacy_state(c, RecordKind::Ocr, id); }).value();
  };
  EXPECT_EQ(state("none"), Metadata{});
  EXPECT_EQ(state("bad"), Metadata{});
  EXPECT_EQ(state("missing"), Metadata{});
  EXPECT_EQ(state("nested").reason, "rules");
  EXPECT_TRUE(state("nested").automatic);
  // A state that is not text (here a number) is a storage error.
  store.exec(R"(UPDATE ocr_records SET unknown_json='{"privacyManagement":5}' WHERE id='none')");
  // Left wrapped on purpose, because the failure itself is the expected outcome.
  EXPECT_FALSE(read([&](db::Connection& c) { return read_record_privacy_state(c, RecordKind::Ocr, "none"); }));
}

// Both records receive the same states; what sets them apart is the link_private call for
// "marked". That link decides whether a write also adds a row to ai_private_records.
TEST_F(PrivacyStateStore, WritingKeepsOtherKeysAndPrivateRecords) {
  const std::int64_t plain = store.add_ocr("plain", "abc", std::nullopt, R"({"keep":1})");
  const std::int64_t marked = store.add_ocr("marked", "abc");
  store.link_private("ocr_record_tags", "record_pk", marked);
  Metadata rules;
  rules.reason = "rules";
  rules.automatic = true;
  // An empty optional asks for the stored state to be removed. ASSERT_TRUE leaves only this
  // lambda, not the test, and needs it to return void.
  auto put = [&](const std::string& id, const std::optional<Metadata>& s) {
    auto r = store.write([&](db::Connection& c) { return write_record_privacy_state(c, RecordKind::Ocr, id, s); });
    ASSERT_TRUE(r) << r.error().debug();
  };
  put("plain", rules);
  // The new key is appended after "keep", which must survive unchanged, and its value is exactly
  // the text the state writer produces.
  EXPECT_EQ(store.unknown_json("ocr_records", "plain"), R"({"keep":1,"privacyManagement":)" +
                                                            privacy_state_json_text(rules) + "}");
  EXPECT_EQ(store.query_i64("SELECT count(*) FROM ai_private_records WHERE record_id='plain'"), 0);
  put("marked", rules);
  // The repeated write checks that a record already entered doesn't get a second row.
  put("marked", rules);
  EXPECT_EQ(store.query_i64("SELECT count(*) FROM ai_private_records WHERE kind='ocr' AND record_id='marked'"), 1);
  // Not a confirmed verdict: no entry.
  store.exec("DELETE FROM ai_private_records");
  // Still automatic, still linked as private; only the reason differs from the state that produced
  // a row above. The table was emptied first so that the old row can't blur the count.
  Metadata pending = rules;
  pending.reason = "model_pending";
  put("marked", pending);
  EXPECT_EQ(store.query_i64("SELECT count(*) FROM ai_private_records"), 0);

  // Removal restores the original JSON, and the second call shows that removing an absent state is
  // harmless.
  put("plain", std::nullopt);
  put("plain", std::nullopt);
  EXPECT_EQ(store.unknown_json("ocr_records", "plain"), R"({"keep":1})");
  put("missing", rules);  // no such record: nothing, no error
  (void)plain;
}

// Versions v1 and v3 hold the item's current text and v2 doesn't. A write adds check rows only if
// the state is not automatic, has a config hash, and carries the fingerprint of the current
// content.
TEST_F(PrivacyStateStore, CleanStatesMarkEveryEqualTextVersion) {
  const std::int64_t item = store.add_paste("p", "hello");
  store.add_version(item, "v1", 1, "hello");
  store.add_version(item, "v2", 2, "older");
  store.add_version(item, "v3", 3, "hello");
  const std::string fingerprint = privacy_content_fingerprint(privacy_text_hash("hello"), std::nullopt);
  Metadata clear;
  clear.reason = "clear";
  clear.content_hash = fingerprint;
  clear.config_hash = "cfg";
  auto put = [&](const Metadata& s) {
    auto r = store.write([&](db::Connection& c) { return write_record_privacy_state(c, RecordKind::Paste, "p", s); });
    ASSERT_TRUE(r) << r.error().debug();
  };
  auto rows = [&] { return store.query_i64("SELECT count(*) FROM paste_text_privacy_checks"); };
  // The three refused variants each break one condition and come before the accepted write, so the
  // expected count stays a plain zero.
  Metadata automatic = clear;
  automatic.automatic = true;
  put(automatic);
  EXPECT_EQ(rows(), 0);
  Metadata no_config = clear;
  no_config.config_hash.reset();
  put(no_config);
  EXPECT_EQ(rows(), 0);
  // Well-formed in length but not the fingerprint of "hello", as if the text had changed since it
  // was checked.
  Metadata stale = clear;
  stale.content_hash = std::string(64, 'a');
  put(stale);
  EXPECT_EQ(rows(), 0);
  put(clear);
  EXPECT_EQ(store.query_i64("SELECT count(*) FROM paste_text_privacy_checks WHERE version_id IN ('v1','v3') AND "
                            "content_hash=?1 AND config_hash='cfg'",
                            {fingerprint}),
            2);
  // The count above proves that v1 and v3 have rows; this total proves that v2 has none.
  EXPECT_EQ(rows(), 2);

  auto checked = [&](std::optional<std::string> fp, std::string cfg) {
    return store.write([&](db::Connection& c) { return paste_text_privacy_checked(c, "p", fp, cfg); }).value();
  };
  // Both the fingerprint and the config hash have to match, and an empty fingerprint never counts
  // as checked.
  EXPECT_TRUE(checked(fingerprint, "cfg"));
  EXPECT_FALSE(checked(fingerprint, "other"));
  EXPECT_FALSE(checked(std::nullopt, "cfg"));
  // A new configuration hash updates the rows in place.
  clear.config_hash = "cfg2";
  put(clear);
  EXPECT_EQ(rows(), 2);
  EXPECT_TRUE(checked(fingerprint, "cfg2"));
  // After the text moves on, the old versions no longer answer.
  store.exec("UPDATE paste_items SET text_content='changed' WHERE id='p'");
  // The fingerprint passed is still that of "hello" and the config hash is the latest, so the
  // answer must also depend on the item's current text.
  EXPECT_FALSE(checked(fingerprint, "cfg2"));
}

// Spans are half-open byte ranges. The text is one byte for "a" plus a two-byte UTF-8 character,
// so its length is 3 and the only character boundaries are 0, 1 and 3.
TEST_F(PrivacyStateStore, RedactionSpansMustFitTheText) {
  store.add_ocr("r", "a\xC3\xA9");
  store.add_ocr("long", std::string(2048, 'x'));
  auto validate = [&](const std::string& id, const std::string& text, PrivacyDetection d) {
    return store.write([&](db::Connection& c) { return validate_redaction_spans(c, RecordKind::Ocr, id, text, d); })
        .value();
  };
  const std::string text = "a\xC3\xA9";
  auto one = [](std::uint64_t s, std::uint64_t e) {
    PrivacyDetection d;
    d.categories = {"private_email"};
    d.spans = {Span{s, e, "private_email"}};
    return d;
  };
  auto accepted = validate("r", text, one(0, 3));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->fingerprint, privacy_content_fingerprint(privacy_text_hash(text), std::nullopt));
  EXPECT_EQ(accepted->spans, one(0, 3).spans);
  EXPECT_TRUE(validate("r", text, one(0, 1)));
  // Offset 2 falls inside the two-byte character, so it is refused as an end here and as a start
  // in the next check. The lines after that cover an empty span, a reversed one, and an end past
  // byte 3.
  EXPECT_FALSE(validate("r", text, one(0, 2)));
  EXPECT_FALSE(validate("r", text, one(2, 3)));
  EXPECT_FALSE(validate("r", text, one(1, 1)));
  EXPECT_FALSE(validate("r", text, one(2, 1)));
  EXPECT_FALSE(validate("r", text, one(0, 4)));
  EXPECT_FALSE(validate("missing", text, one(0, 3)));
  // A detection without spans yields no redaction, even though the record and its text are fine.
  EXPECT_FALSE(validate("r", text, PrivacyDetection{}));

  // Each listed category needs a span of its own: the span covers private_email, nothing covers
  // private_phone, and the whole detection is refused.
  PrivacyDetection uncovered = one(0, 3);
  uncovered.categories = {"private_email", "private_phone"};
  EXPECT_FALSE(validate("r", text, uncovered));

  const std::string long_text(2048, 'x');
  PrivacyDetection many;
  many.categories = {"secret"};
  // Builds 1024 one-byte spans with gaps between them, from [0,1) for i = 0 to [2046,2047) for i =
  // 1023, which all fit in the 2048 bytes.
  for (std::uint64_t i = 0; i < 1024; ++i) many.spans.push_back(Span{i * 2, i * 2 + 1, "secret"});
  // Given order is kept, unsorted.
  std::swap(many.spans.front(), many.spans.back());
  auto kept = validate("long", long_text, many);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->spans, many.spans);
  // The extra span is non-empty, ends exactly at the text's length and overlaps no other, so it
  // tests the count: 1024 spans pass, 1025 don't.
  many.spans.push_back(Span{2047, 2048, "secret"});
  EXPECT_FALSE(validate("long", long_text, many));
}

// Plain numbers, redaction tokens and evaluation tokens all draw on one increasing counter. The
// order of calls matters, as the later checks compare against numbers drawn earlier.
TEST(PrivacyTokens, NumbersAreUniqueAndTokensShaped) {
  std::set<std::uint64_t> seen;
  // insert reports false for a value already in the set, so a repeated number fails at once.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(seen.insert(next_privacy_token_number()).second);
  const std::string redact = next_redaction_token();
  ASSERT_EQ(redact.rfind("redact-", 0), 0u);
  // Skips the seven characters of "redact-"; std::stoull throws if no number follows, which fails
  // the test too.
  const std::uint64_t after = std::stoull(redact.substr(7));
  EXPECT_GT(after, *seen.rbegin());
  const std::string evaluation = next_evaluation_token();
  const auto dash = evaluation.find('-');
  ASSERT_NE(dash, std::string::npos);
  EXPECT_GT(std::stoll(evaluation.substr(0, dash)), 1'600'000'000'000);
  // The evaluation token is drawn right after the redaction token, so its number is exactly one
  // higher. This holds only while nothing else draws a number in between.
  EXPECT_EQ(std::stoull(evaluation.substr(dash + 1)), after + 1);
}

}  // namespace
}  // namespace tova::privacy
