#include "lan_sync/status/scope_arguments.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_table.h"
#include "commands/managed_state.h"
#include "core/json.h"

namespace tova::lan_sync {
namespace {

constexpr const char* kTenRequired =
    "\"images\":true,\"ocr\":false,\"favorites\":true,\"annotations\":false,\"paste\":true,\"pasteText\":false,"
    "\"pasteImages\":true,\"pasteFavorites\":false,\"files\":true,\"fileFavorites\":false";

std::string with_required(std::string_view more) {
  std::string out = std::string("{") + kTenRequired;
  if (!more.empty()) out += "," + std::string(more);
  return out + "}";
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string group_key_list(std::size_t count) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) out += (i ? ",\"ocr:" : "\"ocr:") + std::to_string(i) + "\"";
  return out + "]";
}

// Runs one argument reader on a call whose body is `body` (JSON text).
class ArgumentCall {
 public:
  ArgumentCall(std::string command, std::string_view body) {
    spec_.name = std::move(command);
    auto parsed = json::parse(body);
    EXPECT_TRUE(parsed) << body;
    ctx_ = std::make_unique<CallContext>(spec_, parsed ? std::move(*parsed) : json::Value(), Headers{},
                                         CallerInfo{}, states_, nullptr);
  }
  CallContext& ctx() { return *ctx_; }

 private:
  CommandSpec spec_;
  StateRegistry states_;
  std::unique_ptr<CallContext> ctx_;
};

// The outcome of a reader: the value, or the failure text.
template <typename T>
struct ArgumentRow {
  std::string what;
  std::string body;  // the call's argument object
  std::function<void(const T&)> check;  // null: refused
  std::string error_part;               // a piece of the refusal text
};

template <typename T, typename Reader>
void run_argument_rows(const std::string& command, std::string_view key, const std::vector<ArgumentRow<T>>& rows,
                       Reader read) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what + ": " + row.body);
    ArgumentCall call(command, row.body);
    auto result = read(call.ctx());
    if (row.check) {
      ASSERT_TRUE(result) << result.error();
      row.check(*result);
    } else {
      ASSERT_FALSE(result);
      const std::string prefix = "invalid args `" + std::string(key) + "` for command `" + command + "`: ";
      EXPECT_EQ(result.error().rfind(prefix, 0), 0u) << result.error();
      EXPECT_NE(result.error().find(row.error_part), std::string::npos) << result.error();
    }
  }
}

TEST(ScopeArguments, WholeScopeReadsItsRequiredSwitchesAndRefusesTheRest) {
  SyncScope ten;
  ten.images = ten.favorites = ten.paste = ten.paste_images = ten.files = true;
  SelectionRule empty_rule;  // an empty selection object: all_groups true, all_tags false
  const std::vector<ArgumentRow<SyncScope>> rows = {
      {"the ten required switches alone", "{\"scope\":" + with_required("") + "}",
       [&](const SyncScope& s) { EXPECT_EQ(s, ten); }},
      {"the optional switches", "{\"scope\":" + with_required("\"fileClipboardCollected\":true,\"pins\":false") + "}",
       [](const SyncScope& s) {
         EXPECT_TRUE(s.file_clipboard_collected);
         EXPECT_FALSE(s.pins);
       }},
      {"an empty selection", "{\"scope\":" + with_required("\"selection\":{}") + "}",
       [&](const SyncScope& s) { EXPECT_EQ(s.selection, empty_rule); }},
      {"129 group keys pass the reader",
       "{\"scope\":" + with_required("\"selection\":{\"groupKeys\":" + group_key_list(129) + "}") + "}",
       [](const SyncScope& s) { EXPECT_EQ(s.selection.group_keys.size(), 129u); }},
      {"the positional form", "{\"scope\":[{},true,false,true,false,true,false,true,false,true,false]}",
       [&](const SyncScope& s) {
         SyncScope expected = ten;
         expected.selection = empty_rule;
         EXPECT_EQ(s, expected);
       }},
      {"every required switch missing names the first", "{\"scope\":{\"pins\":true}}", nullptr,
       "missing field `images`"},
      {"a mistyped key is found before a missing switch", "{\"scope\":{\"pins\":\"x\"}}", nullptr,
       "invalid type"},
      {"only images missing", "{\"scope\":" + replaced(with_required(""), "\"images\":true,", "") + "}", nullptr,
       "missing field `images`"},
      {"the last required switch missing",
       "{\"scope\":" + replaced(with_required(""), ",\"fileFavorites\":false", "") + "}", nullptr,
       "missing field `fileFavorites`"},
      {"a required switch as null",
       "{\"scope\":" + replaced(with_required(""), "\"pasteText\":false", "\"pasteText\":null") + "}", nullptr,
       "null"},
      {"an optional switch as null", "{\"scope\":" + with_required("\"notes\":null") + "}", nullptr, "null"},
      {"selection as null", "{\"scope\":" + with_required("\"selection\":null") + "}", nullptr, "null"},
      {"a key in other letter case", "{\"scope\":" + with_required("\"Pins\":true") + "}", nullptr, "`Pins`"},
      {"a repeated key", "{\"scope\":" + with_required("\"images\":false") + "}", nullptr, "`images`"},
      {"a group key that is a number", "{\"scope\":" + with_required("\"selection\":{\"groupKeys\":[1]}") + "}",
       nullptr, "invalid type"},
      {"a switch as a string", "{\"scope\":" + with_required("\"pins\":\"true\"") + "}", nullptr, "invalid type"},
      {"a scope as null", "{\"scope\":null}", nullptr, "null"},
      {"a scope as a string", "{\"scope\":\"all\"}", nullptr, "invalid type"},
      {"a scope as a number", "{\"scope\":1}", nullptr, "invalid type"},
      {"a scope as a boolean", "{\"scope\":true}", nullptr, "invalid type"},
      {"a positional form too long", "{\"scope\":[{},true,true,true,true,true,true,true,true,true,true,false,false,"
                                     "false,false,false,false,false,false,false,false,false,false,false,false,false,"
                                     "false]}",
       nullptr, "invalid length"},
      {"no scope argument", "{}", nullptr, "scope"},
  };
  run_argument_rows<SyncScope>("invite_lan_device", kScopeArgument, rows, scope_argument);
}

TEST(ScopeArguments, StartScopeMayBeLeftOut) {
  for (const char* body : {"{}", "{\"scope\":null}"}) {
    ArgumentCall call("start_lan_sync", body);
    auto scope = optional_scope_argument(call.ctx());
    ASSERT_TRUE(scope) << body;
    EXPECT_FALSE(scope->has_value()) << body;
  }
  ArgumentCall given("start_lan_sync", "{\"scope\":" + with_required("") + "}");
  auto scope = optional_scope_argument(given.ctx());
  ASSERT_TRUE(scope && scope->has_value());
  EXPECT_EQ((*scope)->selection, default_selection_rule());  // no selection: every tag
  ArgumentCall short_scope("start_lan_sync", "{\"scope\":{}}");
  auto refused = optional_scope_argument(short_scope.ctx());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("missing field `images`"), std::string::npos) << refused.error();
}

TEST(ScopeArguments, PatchChangesOnlyWhatItGives) {
  SelectionRule empty_rule;
  const std::vector<ArgumentRow<ScopePatch>> rows = {
      {"an empty patch", "{\"scope\":{}}", [](const ScopePatch& p) { EXPECT_EQ(p, ScopePatch{}); }},
      {"null means no change", "{\"scope\":{\"pasteText\":null,\"selection\":null}}",
       [](const ScopePatch& p) { EXPECT_EQ(p, ScopePatch{}); }},
      {"given switches", "{\"scope\":{\"pasteText\":false,\"fileNotes\":true}}",
       [](const ScopePatch& p) {
         ScopePatch expected;
         expected.paste_text = false;
         expected.file_notes = true;
         EXPECT_EQ(p, expected);
       }},
      {"an empty selection", "{\"scope\":{\"selection\":{}}}",
       [&](const ScopePatch& p) { EXPECT_EQ(p.selection, std::optional<SelectionRule>(empty_rule)); }},
      {"the positional form", "{\"scope\":[null,true,null,null,null,null,null,null,null,null,null,null,null,null,"
                              "null,null,null,null,null,null,null,null,null,null,null,false]}",
       [](const ScopePatch& p) {
         ScopePatch expected;
         expected.images = true;
         expected.file_clipboard_collected = false;
         EXPECT_EQ(p, expected);
       }},
      {"a key in other letter case", "{\"scope\":{\"Images\":true}}", nullptr, "`Images`"},
      {"a foreign key", "{\"scope\":{\"interval\":5}}", nullptr, "`interval`"},
      {"a switch as a number", "{\"scope\":{\"images\":1}}", nullptr, "invalid type"},
      {"a selection as a string", "{\"scope\":{\"selection\":\"all\"}}", nullptr, "invalid type"},
      {"a selection with a null flag", "{\"scope\":{\"selection\":{\"pins\":null}}}", nullptr, "null"},
      {"a patch as null", "{\"scope\":null}", nullptr, "null"},
      {"a patch as a boolean", "{\"scope\":false}", nullptr, "invalid type"},
      {"no scope argument", "{}", nullptr, "scope"},
  };
  run_argument_rows<ScopePatch>("set_lan_sync_scope", kScopeArgument, rows, scope_patch_argument);
}

TEST(ScopeArguments, LocalSendingIsARuleOrNothing) {
  using MaybeRule = std::optional<SelectionRule>;
  SelectionRule empty_rule;
  const std::vector<ArgumentRow<MaybeRule>> rows = {
      {"absent", "{}", [](const MaybeRule& r) { EXPECT_FALSE(r); }},
      {"null", "{\"localSending\":null}", [](const MaybeRule& r) { EXPECT_FALSE(r); }},
      {"an empty rule: no stored-rule reading of allTags", "{\"localSending\":{}}",
       [&](const MaybeRule& r) { EXPECT_EQ(r, MaybeRule(empty_rule)); }},
      {"lists and flags", "{\"localSending\":{\"tagNames\":[\"b\",\"a\"],\"markedOnly\":true}}",
       [](const MaybeRule& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ(r->tag_names, (std::vector<std::string>{"b", "a"}));
         EXPECT_TRUE(r->marked_only);
       }},
      {"the positional form", "{\"localSending\":[false,true]}",
       [](const MaybeRule& r) {
         ASSERT_TRUE(r);
         EXPECT_TRUE(r->marked_only);
         EXPECT_TRUE(r->all_groups);
       }},
      {"a flag as null", "{\"localSending\":{\"allTags\":null}}", nullptr, "null"},
      {"a list as null", "{\"localSending\":{\"tagNames\":null}}", nullptr, "null"},
      {"a foreign key", "{\"localSending\":{\"version\":1}}", nullptr, "`version`"},
      {"a rule as a string", "{\"localSending\":\"x\"}", nullptr, "invalid type"},
  };
  run_argument_rows<MaybeRule>("answer_lan_invitation", kLocalSendingArgument, rows, local_sending_argument);
}

TEST(ScopeArguments, ValueReadersAreTheWireReaders) {
  const auto value = [](std::string_view text) { return *json::parse(text); };
  EXPECT_EQ(*deserialize_selection_rule_value(value("{}")), SelectionRule{});
  EXPECT_FALSE(deserialize_selection_rule_value(value("null")));
  const json::Value scope = value(with_required(""));
  EXPECT_EQ(*deserialize_sync_scope_value(scope), *sync_scope_from_content(scope));
  EXPECT_FALSE(deserialize_sync_scope_value(value("{}")));
  EXPECT_EQ(*deserialize_scope_patch_value(value("{}")), ScopePatch{});
  EXPECT_FALSE(deserialize_scope_patch_value(value("[]")));
}

}  // namespace
}  // namespace tova::lan_sync
