#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "privacy_management/reading/reading.h"
#include "reading_store.h"

namespace tova::privacy::record_read_tests {

using reading_testing::ReadingStore;
using reading_testing::settled_state;
using reading_testing::unknown_with_raw_state;
using reading_testing::unknown_with_state;

std::string compact(const ReadResult& r) {
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? json::to_compact(*r) : std::string();
}

class RecordReadsTest : public ::testing::Test {
 protected:
  ReadingStore store_;
};

TEST_F(RecordReadsTest, RecordStatesReportTagsAndReviewPendingOnlyForATrueAutomaticPendingReason) {
  struct Case {
    const char* id;
    std::string unknown;
    bool pending;
  };
  const Case cases[] = {
      {"pending", unknown_with_raw_state(R"({"automatic":true,"reason":"model_error"})"), true},
      {"too-large", unknown_with_raw_state(R"({"automatic":true,"reason":"too_large"})"), true},
      {"by-hand", unknown_with_raw_state(R"({"automatic":false,"reason":"model_error"})"), false},
      {"number-one", unknown_with_raw_state(R"({"automatic":1,"reason":"model_error"})"), false},
      {"settled", unknown_with_raw_state(R"({"automatic":true,"reason":"rules"})"), false},
      {"no-state", "{}", false},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    const auto pk = store_.add_paste(c.id, c.unknown);
    store_.tag("paste", pk);
    ids.push_back(c.id);
  }
  ids.push_back("missing");
  ids.push_back("pending");  // given twice, listed once
  auto r = load_record_states(store_.state(), RecordKind::Paste, ids);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->is_object());
  EXPECT_EQ(r->as_object().size(), std::size(cases));
  EXPECT_EQ(r->get("missing"), nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const json::Value* entry = r->get(c.id);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(json::to_compact(*entry),
              std::string(R"({"tagIds":["system:private"],"privacyReviewPending":)") + (c.pending ? "true" : "false") +
                  "}");
  }
}

TEST_F(RecordReadsTest, RecordStatesOfOtherKindsIncludeSoftDeletedImagesAndUntaggedRecords) {
  store_.add_ocr("gone", "{}", "text", std::nullopt, 5);
  const auto path = store_.add_path_ref("path");
  store_.tag("path_ref", path, "user:work");
  EXPECT_EQ(compact(load_record_states(store_.state(), RecordKind::Ocr, {"gone", "path"})),
            R"({"gone":{"tagIds":[],"privacyReviewPending":false}})");
  EXPECT_EQ(compact(load_record_states(store_.state(), RecordKind::PathRef, {"path"})),
            R"({"path":{"tagIds":["user:work"],"privacyReviewPending":false}})");
  EXPECT_EQ(compact(load_record_states(store_.state(), RecordKind::PathRef, {})), "{}");
}

TEST_F(RecordReadsTest, RecordStatesRefuseTooManyOrBadIdsBeforeReading) {
  const std::string refused = "数据格式错误：privacy_invalid_records";
  EXPECT_TRUE(load_record_states(store_.state(), RecordKind::Paste, std::vector<std::string>(200, "a")));
  EXPECT_EQ(load_record_states(store_.state(), RecordKind::Paste, std::vector<std::string>(201, "a")).error(),
            refused);
  EXPECT_TRUE(load_record_states(store_.state(), RecordKind::Paste, {std::string(512, 'x')}));
  EXPECT_EQ(load_record_states(store_.state(), RecordKind::Paste, {std::string(513, 'x')}).error(), refused);
  EXPECT_EQ(load_record_states(store_.state(), RecordKind::Paste, {"a", ""}).error(), refused);
}

TEST_F(RecordReadsTest, TextPreviewMasksAPrivateSettledRecordAndOtherwiseGivesNull) {
  const std::string text = "mail me at ann@example.com today";
  const auto pk = store_.add_paste("mail", "{}", text);
  Metadata state = settled_state(1000);
  state.redaction = Redaction{store_.fingerprint(RecordKind::Paste, "mail"), {Span{11, 26, "private_email"}}};
  // Not tagged yet: no view.
  store_.set_unknown("paste_items", "mail", unknown_with_state(state));
  EXPECT_EQ(compact(load_text_preview(store_.state(), "paste", "mail")), "null");
  store_.tag("paste", pk);
  EXPECT_EQ(compact(load_text_preview(store_.state(), "paste", "mail")),
            R"([{"text":"mail me at ","concealed":false},{"text":"[REDACTED]","concealed":true},)"
            R"({"text":" today","concealed":false}])");
  // A pending automatic state has no view.
  state.reason = "model_pending";
  store_.set_unknown("paste_items", "mail", unknown_with_state(state));
  EXPECT_EQ(compact(load_text_preview(store_.state(), "paste", "mail")), "null");
  EXPECT_EQ(compact(load_text_preview(store_.state(), "paste", "nothing")), "null");
  EXPECT_EQ(load_text_preview(store_.state(), "image", "mail").error(), "数据格式错误：不支持的标签记录类型：image");
}

TEST_F(RecordReadsTest, RecordContentGivesTheUnmaskedTextAndTheImageToShow) {
  const auto own = store_.add_asset_file();
  const auto source = store_.add_asset_file();
  const auto rendered = store_.add_asset_file();
  store_.add_annotation(source, rendered);
  store_.tag("ocr", store_.add_ocr("plain", "{}", "plain text", own));
  store_.tag("ocr", store_.add_ocr("annotated", "{}", "annotated text", source));
  store_.tag("ocr", store_.add_ocr("deleted", "{}", "deleted text", own, 7));
  store_.tag("paste", store_.add_paste("note", "{}", "secret note"));
  store_.tag("paste", store_.add_paste("picture", "{}", "", "image", store_.add_asset_file()));
  store_.tag("path_ref", store_.add_path_ref("path", "{}", "/home/ann/private.txt"));
  store_.add_paste("public", "{}", "public text");

  EXPECT_EQ(compact(load_record_content(store_.state(), "ocr", "plain")),
            fmt::format(R"({{"text":"plain text","image_asset_file_pk":{}}})", own));
  EXPECT_EQ(compact(load_record_content(store_.state(), "ocr", "annotated")),
            fmt::format(R"({{"text":"annotated text","image_asset_file_pk":{}}})", rendered));
  EXPECT_EQ(compact(load_record_content(store_.state(), "paste", "note")), R"({"text":"secret note"})");
  EXPECT_EQ(compact(load_record_content(store_.state(), "path_ref", "path")), R"({"text":"/home/ann/private.txt"})");
  auto picture = load_record_content(store_.state(), "paste", "picture");
  ASSERT_TRUE(picture) << picture.error();
  EXPECT_NE(picture->get("image_asset_file_pk"), nullptr);

  const std::string unavailable = "数据格式错误：privacy_record_unavailable";
  EXPECT_EQ(load_record_content(store_.state(), "paste", "public").error(), unavailable);
  EXPECT_EQ(load_record_content(store_.state(), "paste", "missing").error(), unavailable);
  EXPECT_EQ(load_record_content(store_.state(), "ocr", "deleted").error(), unavailable);
  EXPECT_EQ(load_record_content(store_.state(), "image", "plain").error(), "数据格式错误：不支持的标签记录类型：image");
}

}  // namespace tova::privacy::record_read_tests
