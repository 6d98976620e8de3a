#include "lan_sync/status/scope_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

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
};

// List sizes, group keys and tag names, the names judged by the tag store's own normaliser.
TEST(ScopeCheck, RulesAreJudgedByTheirLimits) {
  const std::string e_acute = "\xC3\xA9";
  const std::string ideographic_space = "\xE3\x80\x80";
  const std::string no_break_space = "\xC2\xA0";
  std::string forty_wide;
  for (int i = 0; i < 40; ++i) forty_wide += e_acute;
  const std::vector<ScopeCheckRow> rows = {
      {"the default rule", [](SelectionRule&) {}, true},
      {"32 tag names", [](SelectionRule& r) { r.tag_names = numbered_texts("t", 32); }, true},
      {"33 tag names, each canonical", [](SelectionRule& r) { r.tag_names = numbered_texts("t", 33); }, false},
      {"128 group keys", [](SelectionRule& r) { r.group_keys = numbered_texts("ocr:k", 128); }, true},
      {"129 group keys", [](SelectionRule& r) { r.group_keys = numbered_texts("ocr:k", 129); }, false},
      {"a bad group key beside canonical tag names",
       [](SelectionRule& r) {
         r.group_keys = {"image:1"};
         r.tag_names = {"fine"};
       },
       false},
      {"ocr key", [](SelectionRule& r) { r.group_keys = {"ocr:abc_1"}; }, true},
      {"paste key", [](SelectionRule& r) { r.group_keys = {"paste:x"}; }, true},
      {"path_ref key of mixed characters", [](SelectionRule& r) { r.group_keys = {"path_ref:AbC-9_xZ"}; }, true},
      {"kind in capitals", [](SelectionRule& r) { r.group_keys = {"OCR:abc_1"}; }, false},
      {"another kind", [](SelectionRule& r) { r.group_keys = {"image:abc"}; }, false},
      {"no colon", [](SelectionRule& r) { r.group_keys = {"ocrabc"}; }, false},
      {"empty kind", [](SelectionRule& r) { r.group_keys = {":abc"}; }, false},
      {"empty id", [](SelectionRule& r) { r.group_keys = {"ocr:"}; }, false},
      {"second colon", [](SelectionRule& r) { r.group_keys = {"ocr:a:b"}; }, false},
      {"space in the id", [](SelectionRule& r) { r.group_keys = {"paste:a b"}; }, false},
      {"non-ASCII letter in the id", [&](SelectionRule& r) { r.group_keys = {"paste:" + e_acute}; }, false},
      {"id of 256 bytes", [](SelectionRule& r) { r.group_keys = {"ocr:" + std::string(256, 'a')}; }, true},
      {"id of 257 bytes", [](SelectionRule& r) { r.group_keys = {"ocr:" + std::string(257, 'a')}; }, false},
      {"a bad key after a good one", [](SelectionRule& r) { r.group_keys = {"ocr:a", "ocr:"}; }, false},
      {"two words", [](SelectionRule& r) { r.tag_names = {"two words"}; }, true},
      {"capitals: the store keeps a name's case", [](SelectionRule& r) { r.tag_names = {"Upper Case"}; }, true},
      {"leading space", [](SelectionRule& r) { r.tag_names = {" lead"}; }, false},
      {"trailing space", [](SelectionRule& r) { r.tag_names = {"trail "}; }, false},
      {"two spaces between words", [](SelectionRule& r) { r.tag_names = {"two  words"}; }, false},
      {"an ideographic space between words, which the store turns into a plain one",
       [&](SelectionRule& r) { r.tag_names = {"two" + ideographic_space + "words"}; }, false},
      {"a leading no-break space", [&](SelectionRule& r) { r.tag_names = {no_break_space + "lead"}; }, false},
      {"control character", [](SelectionRule& r) { r.tag_names = {"a\tb"}; }, false},
      {"bytes that are not UTF-8", [](SelectionRule& r) { r.tag_names = {"bad\xFFname"}; }, false},
      {"41 characters", [](SelectionRule& r) { r.tag_names = {std::string(41, 'x')}; }, false},
      {"40 characters of two bytes each", [&](SelectionRule& r) { r.tag_names = {forty_wide}; }, true},
      {"empty name", [](SelectionRule& r) { r.tag_names = {""}; }, false},
      // Each name is judged, wherever it stands in the list.
      {"a refused name first", [](SelectionRule& r) { r.tag_names = {" bad", "ok", "fine"}; }, false},
      {"a refused name between good ones", [](SelectionRule& r) { r.tag_names = {"ok", " bad", "fine"}; }, false},
      {"a refused name last", [](SelectionRule& r) { r.tag_names = {"ok", "fine", "bad "}; }, false},
      {"repeats are not refused", [](SelectionRule& r) {
         r.tag_names = {"same", "same"};
         r.group_keys = {"ocr:a", "ocr:a"};
       }, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    SelectionRule rule = default_selection_rule();
    row.change(rule);
    const SelectionRule before = rule;
    EXPECT_EQ(is_valid_sync_scope(rule), row.valid);
    EXPECT_EQ(rule, before);
  }
}

TEST(ScopeCheck, ScopesAndPatchesAreJudgedByTheirSelection) {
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

}  // namespace
}  // namespace tova::lan_sync
