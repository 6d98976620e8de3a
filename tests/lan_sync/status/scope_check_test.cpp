#include "lan_sync/status/scope_check.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "lan_sync/status/tag_name_twin.h"

namespace tova::lan_sync {
namespace {

std::vector<std::string> numbered_texts(std::string_view prefix, std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(std::string(prefix) + std::to_string(i));
  return out;
}

struct ScopeCheckRow {
  const char* what;
  std::function<void(SelectionRule&)> change;
  bool valid;
  std::size_t normalizer_calls;  // shows which tests ran before the verdict
};

// In the order of the tests: list sizes first, then group keys, then tag names.
TEST(ScopeCheck, RulesAreJudgedByTheirLimitsInOrder) {
  const std::string e_acute = "\xC3\xA9";
  std::string forty_wide;
  for (int i = 0; i < 40; ++i) forty_wide += e_acute;
  const std::vector<ScopeCheckRow> rows = {
      {"the default rule", [](SelectionRule&) {}, true, 0},
      {"32 tag names", [](SelectionRule& r) { r.tag_names = numbered_texts("t", 32); }, true, 32},
      {"33 tag names, refused before any is looked at",
       [](SelectionRule& r) { r.tag_names = numbered_texts("t", 33); }, false, 0},
      {"128 group keys", [](SelectionRule& r) { r.group_keys = numbered_texts("ocr:k", 128); }, true, 0},
      {"129 group keys", [](SelectionRule& r) { r.group_keys = numbered_texts("ocr:k", 129); }, false, 0},
      {"a bad group key is refused before the tag names are looked at",
       [](SelectionRule& r) {
         r.group_keys = {"image:1"};
         r.tag_names = {"fine"};
       },
       false, 0},
      {"ocr key", [](SelectionRule& r) { r.group_keys = {"ocr:abc_1"}; }, true, 0},
      {"paste key", [](SelectionRule& r) { r.group_keys = {"paste:x"}; }, true, 0},
      {"path_ref key of mixed characters", [](SelectionRule& r) { r.group_keys = {"path_ref:AbC-9_xZ"}; }, true, 0},
      {"kind in capitals", [](SelectionRule& r) { r.group_keys = {"OCR:abc_1"}; }, false, 0},
      {"another kind", [](SelectionRule& r) { r.group_keys = {"image:abc"}; }, false, 0},
      {"no colon", [](SelectionRule& r) { r.group_keys = {"ocrabc"}; }, false, 0},
      {"empty kind", [](SelectionRule& r) { r.group_keys = {":abc"}; }, false, 0},
      {"empty id", [](SelectionRule& r) { r.group_keys = {"ocr:"}; }, false, 0},
      {"second colon", [](SelectionRule& r) { r.group_keys = {"ocr:a:b"}; }, false, 0},
      {"space in the id", [](SelectionRule& r) { r.group_keys = {"paste:a b"}; }, false, 0},
      {"non-ASCII letter in the id", [&](SelectionRule& r) { r.group_keys = {"paste:" + e_acute}; }, false, 0},
      {"id of 256 bytes", [](SelectionRule& r) { r.group_keys = {"ocr:" + std::string(256, 'a')}; }, true, 0},
      {"id of 257 bytes", [](SelectionRule& r) { r.group_keys = {"ocr:" + std::string(257, 'a')}; }, false, 0},
      {"a bad key after a good one", [](SelectionRule& r) { r.group_keys = {"ocr:a", "ocr:"}; }, false, 0},
      {"two words", [](SelectionRule& r) { r.tag_names = {"two words"}; }, true, 1},
      {"leading space", [](SelectionRule& r) { r.tag_names = {" lead"}; }, false, 1},
      {"trailing space", [](SelectionRule& r) { r.tag_names = {"trail "}; }, false, 1},
      {"two spaces between words", [](SelectionRule& r) { r.tag_names = {"two  words"}; }, false, 1},
      {"control character", [](SelectionRule& r) { r.tag_names = {"a\tb"}; }, false, 1},
      {"41 characters", [](SelectionRule& r) { r.tag_names = {std::string(41, 'x')}; }, false, 1},
      {"40 characters of two bytes each", [&](SelectionRule& r) { r.tag_names = {forty_wide}; }, true, 1},
      {"empty name", [](SelectionRule& r) { r.tag_names = {""}; }, false, 1},
      {"the first refused name decides", [](SelectionRule& r) { r.tag_names = {"ok", " bad", "ok"}; }, false, 2},
      {"repeats are not refused", [](SelectionRule& r) {
         r.tag_names = {"same", "same"};
         r.group_keys = {"ocr:a", "ocr:a"};
       }, true, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TagNormalizerTwin twin;
    SelectionRule rule = default_selection_rule();
    row.change(rule);
    const SelectionRule before = rule;
    EXPECT_EQ(is_valid_sync_scope(rule), row.valid);
    EXPECT_EQ(twin.calls, row.normalizer_calls);
    EXPECT_EQ(rule, before);
  }
}

TEST(ScopeCheck, ScopesAndPatchesAreJudgedByTheirSelection) {
  TagNormalizerTwin twin;
  SelectionRule bad = default_selection_rule();
  bad.group_keys = {"ocr:"};

  SyncScope scope;
  scope.images = true;
  EXPECT_TRUE(is_valid_sync_scope(scope));
  scope.selection = bad;
  EXPECT_FALSE(is_valid_sync_scope(scope));

  ScopePatch patch;
  patch.images = true;
  EXPECT_TRUE(is_valid_sync_scope(patch));  // no rule to break
  patch.selection = bad;
  EXPECT_FALSE(is_valid_sync_scope(patch));
  patch.selection = default_selection_rule();
  EXPECT_TRUE(is_valid_sync_scope(patch));
}

TEST(ScopeCheck, WithoutANormaliserNoTagNameIsConfirmed) {
  set_tag_name_normalizer(nullptr);
  SelectionRule rule = default_selection_rule();
  rule.group_keys = {"ocr:a"};
  EXPECT_TRUE(is_valid_sync_scope(rule));
  rule.tag_names = {"plain"};
  EXPECT_FALSE(is_valid_sync_scope(rule));
}

TEST(ScopeCheck, TheNormaliserDecidesWhatIsCanonical) {
  // A normaliser that folds case: a name it would change is not canonical.
  set_tag_name_normalizer([](std::string_view name) -> std::optional<std::string> {
    std::string out(name);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  });
  SelectionRule rule = default_selection_rule();
  rule.tag_names = {"lower"};
  EXPECT_TRUE(is_valid_sync_scope(rule));
  rule.tag_names = {"Upper"};
  EXPECT_FALSE(is_valid_sync_scope(rule));
  set_tag_name_normalizer(nullptr);
}

}  // namespace
}  // namespace tova::lan_sync
