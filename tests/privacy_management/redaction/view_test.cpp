// The masked view of private records: span sorting and merging, and the conditions under which a
// record has a view at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "privacy_management/redaction/view.h"
#include "privacy_management/state/state.h"
#include "privacy_management/state/privacy_store.h"

namespace tova::privacy {
namespace {

using ::tova::testing::PrivacyStore;

std::vector<Span> view_spans(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> pairs) {
  std::vector<Span> out;
  for (const auto& [s, e] : pairs) out.push_back(Span{s, e, "secret"});
  return out;
}

// Plain pieces as their text, masks as "#".
std::string view_shape(const std::optional<RecordPrivacyView>& view) {
  if (!view) return "<none>";
  std::string out;
  for (const RedactedSegment& piece : *view) {
    if (piece.concealed) {
      EXPECT_EQ(piece.text, "[REDACTED]");
      out += "#";
    } else {
      out += "(" + piece.text + ")";
    }
  }
  return out;
}

TEST(RedactTextSpans, SortsMergesAndMasksEachRangeOnce) {
  const std::string text = "abcdefghij";
  struct Case {
    std::vector<Span> spans;
    const char* expected;
  };
  const Case cases[] = {
      {view_spans({{2, 5}, {5, 8}}), "(ab)#(ij)"},
      {view_spans({{2, 5}, {3, 4}}), "(ab)#(fghij)"},
      {view_spans({{6, 8}, {1, 3}}), "(a)#(def)#(ij)"},
      {view_spans({{0, 10}}), "#"},
      {view_spans({{0, 2}, {1, 4}, {3, 6}}), "#(ghij)"},
      {view_spans({{8, 10}}), "(abcdefgh)#"},
      {view_spans({{2, 5}, {5, 5}}), "<none>"},
      {view_spans({{5, 2}}), "<none>"},
      {view_spans({{2, 11}}), "<none>"},
      {{}, "<none>"},
  };
  for (const Case& c : cases) EXPECT_EQ(view_shape(redact_text_spans(text, c.spans)), c.expected);
  auto joined = redact_text_spans(text, view_spans({{2, 5}, {5, 8}}));
  std::string masked;
  for (const auto& piece : *joined) masked += piece.text;
  EXPECT_EQ(masked, "ab[REDACTED]ij");

  // Character boundaries: "xé y" where é is two bytes at 1..3.
  const std::string accented = "x\xC3\xA9y";
  EXPECT_EQ(view_shape(redact_text_spans(accented, view_spans({{2, 4}}))), "<none>");
  EXPECT_EQ(view_shape(redact_text_spans(accented, view_spans({{1, 2}}))), "<none>");
  EXPECT_EQ(view_shape(redact_text_spans(accented, view_spans({{1, 3}}))), "(x)#(y)");

  const std::string long_text(3000, 'z');
  std::vector<Span> many;
  for (std::uint64_t i = 0; i < 1024; ++i) many.push_back(Span{i * 2, i * 2 + 1, "secret"});
  auto view = redact_text_spans(long_text, many);
  ASSERT_TRUE(view);
  // A mask per span, a plain piece between two, and the rest of the text.
  EXPECT_EQ(view->size(), 1024u + 1023u + 1u);
  many.push_back(Span{2999, 3000, "secret"});
  EXPECT_FALSE(redact_text_spans(long_text, many));
}

TEST(PendingPrivacyReasons, AreExactlyTheSix) {
  for (const char* r : {"unreadable", "model_pending", "batch_pending", "model_error", "review_required", "too_large"})
    EXPECT_TRUE(is_pending_privacy_reason(r)) << r;
  for (const char* r : {"", "Model_pending", "rules", "manual", "clear", "unchecked", "dismissed", "model_pending "})
    EXPECT_FALSE(is_pending_privacy_reason(r)) << r;
}

class RecordPrivacyViewTest : public ::testing::Test {
 protected:
  // A private OCR record with a stored redaction over `text` at the given spans.
  void seed(const std::string& id, const std::string& text, std::vector<Span> spans, bool link = true,
            std::optional<std::string> status = std::nullopt) {
    const std::int64_t pk = store.add_ocr(id, text, std::nullopt, "{}", status);
    if (link) store.link_private("ocr_record_tags", "record_pk", pk);
    Metadata state;
    state.reason = "manual";
    state.redaction = Redaction{privacy_content_fingerprint(privacy_text_hash(text), std::nullopt), std::move(spans)};
    put(id, state);
  }
  void put(const std::string& id, const Metadata& state) {
    auto r = store.write([&](db::Connection& c) { return write_record_privacy_state(c, RecordKind::Ocr, id, state); });
    ASSERT_TRUE(r) << r.error().debug();
  }
  Metadata stored(const std::string& id) {
    return store.write([&](db::Connection& c) { return read_record_privacy_state(c, RecordKind::Ocr, id); }).value();
  }
  std::optional<std::string> resolved(const std::string& id) {
    auto r = store.write([&](db::Connection& c) { return resolve_record_privacy(c, RecordKind::Ocr, id); });
    EXPECT_TRUE(r) << r.error().debug();
    return r ? *r : std::nullopt;
  }
  PrivacyStore store;
};

TEST_F(RecordPrivacyViewTest, GivesTheMaskedTextOnlyWhenEverythingHolds) {
  seed("ok", "mail a@b.cn now", view_spans({{5, 11}}));
  EXPECT_EQ(resolved("ok"), "mail [REDACTED] now");
  auto pieces = store.write([&](db::Connection& c) { return load_record_privacy_view(c, RecordKind::Ocr, "ok"); });
  ASSERT_TRUE(pieces && *pieces);
  EXPECT_EQ(view_shape(*pieces), "(mail )#( now)");

  seed("untagged", "mail a@b.cn now", view_spans({{5, 11}}), false);
  EXPECT_EQ(resolved("untagged"), std::nullopt);

  // A tag differing only in case does not count.
  const std::int64_t upper = store.add_ocr("upper", "mail a@b.cn now");
  const std::int64_t tag = store.exec("INSERT INTO tags(id, name, name_key) VALUES ('System:Private', 'P', 'p')");
  store.exec("INSERT INTO ocr_record_tags(record_pk, tag_pk) VALUES (?1, ?2)", {upper, tag});
  Metadata upper_state = stored("ok");
  put("upper", upper_state);
  EXPECT_EQ(resolved("upper"), std::nullopt);

  seed("incomplete", "mail a@b.cn now", view_spans({{5, 11}}), true, "incomplete");
  EXPECT_EQ(resolved("incomplete"), std::nullopt);

  for (const char* reason : {"model_pending", "too_large", "review_required"}) {
    seed(std::string("pending-") + reason, "mail a@b.cn now", view_spans({{5, 11}}));
    Metadata s = stored(std::string("pending-") + reason);
    s.reason = reason;
    s.automatic = true;
    put(std::string("pending-") + reason, s);
    EXPECT_EQ(resolved(std::string("pending-") + reason), std::nullopt) << reason;
  }
  seed("other-reason", "mail a@b.cn now", view_spans({{5, 11}}));
  Metadata other = stored("other-reason");
  other.reason = "whatever";
  put("other-reason", other);
  EXPECT_EQ(resolved("other-reason"), "mail [REDACTED] now");

  seed("redaction-pending", "mail a@b.cn now", view_spans({{5, 11}}));
  Metadata rp = stored("redaction-pending");
  rp.redaction_pending = true;
  put("redaction-pending", rp);
  EXPECT_EQ(resolved("redaction-pending"), std::nullopt);

  seed("no-redaction", "mail a@b.cn now", view_spans({{5, 11}}));
  Metadata nr = stored("no-redaction");
  nr.redaction.reset();
  put("no-redaction", nr);
  EXPECT_EQ(resolved("no-redaction"), std::nullopt);

  // The text changed after the spans were stored.
  seed("edited", "mail a@b.cn now", view_spans({{5, 11}}));
  store.exec("UPDATE ocr_records SET result='mail a@b.cn later' WHERE id='edited'");
  EXPECT_EQ(resolved("edited"), std::nullopt);

  seed("bad-span", "mail a@b.cn now", view_spans({{5, 11}, {3, 3}}));
  EXPECT_EQ(resolved("bad-span"), std::nullopt);

  seed("blank", " \t\n\xE3\x80\x80", view_spans({{0, 1}}));
  EXPECT_EQ(resolved("blank"), std::nullopt);

  EXPECT_EQ(resolved("missing"), std::nullopt);
}

TEST_F(RecordPrivacyViewTest, TextSizeLimitIsInclusive) {
  seed("at-limit", std::string(131072, 'k'), view_spans({{0, 4}}));
  EXPECT_EQ(resolved("at-limit"), "[REDACTED]" + std::string(131068, 'k'));
  seed("over-limit", std::string(131073, 'k'), view_spans({{0, 4}}));
  EXPECT_EQ(resolved("over-limit"), std::nullopt);
}

}  // namespace
}  // namespace tova::privacy
