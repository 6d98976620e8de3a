// Related records read through the list keys answer what the computed statement answers: for
// sources related in every way (groups, tags, applications at the window's ends, shared files and
// PDF projects), under queries that admit all or only some of the candidates, in the preview and
// in pages of each reason.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/json.h"
#include "library_seed.h"
#include "records/content_browser/related.h"

namespace tova::testing {
namespace {

std::string related_text(SeedStore& store, const RecordRef& source, const ContentQuery& query,
                         const std::optional<std::string>& reason, std::int64_t offset, KeyForm keys) {
  auto related = query_related_records(store.storage(), source, query, reason, offset, keys);
  return related ? json::encode_text(*related) : "error: " + related.error().display();
}

TEST(RelatedKeys, AnswerWhatTheComputedStatementAnswers) {
  SeedStore store;
  seed_content_library(store);
  // Grouped and tagged, in a legacy group, in the group that took over its id, on the shared PDF,
  // of an application, deleted, in runs of ties, at the window's end, privately tagged, none.
  const RecordRef sources[] = {{RecordKind::Ocr, "i2"},        {RecordKind::Paste, "p11"}, {RecordKind::Paste, "p35"},
                               {RecordKind::PathRef, "f6"},    {RecordKind::Ocr, "i9"},    {RecordKind::Ocr, "i12"},
                               {RecordKind::Paste, "q3"},      {RecordKind::Ocr, "j5"},    {RecordKind::PathRef, "f-edge"},
                               {RecordKind::Paste, "p16"},     {RecordKind::Paste, "none"}};
  const char* queries[] = {R"({})",
                           R"({"scope":"archive"})",
                           R"({"scope":"all","kind":"paste"})",
                           R"({"scope":"favorites"})",
                           R"({"search":"world"})",
                           R"({"tagIds":["t1"]})",
                           R"({"scope":"all","startTimestamp":1010})"};
  const std::optional<std::string> reasons[] = {std::nullopt, "group", "tags", "application", "file"};
  std::size_t answered = 0;
  for (const RecordRef& source : sources) {
    for (const char* text : queries) {
      auto query = json::decode_text<ContentQuery>(text);
      ASSERT_TRUE(query);
      for (const auto& reason : reasons) {
        for (const std::int64_t offset : {std::int64_t{0}, std::int64_t{2}}) {
          if (!reason && offset) continue;
          const std::string keyed = related_text(store, source, *query, reason, offset, KeyForm::ListKeys);
          EXPECT_EQ(keyed, related_text(store, source, *query, reason, offset, KeyForm::Computed))
              << source.id << " " << text << " " << reason.value_or("preview") << " " << offset;
          if (keyed.size() > 2) ++answered;
        }
      }
    }
  }
  EXPECT_GT(answered, 100u);
}

}  // namespace
}  // namespace tova::testing
