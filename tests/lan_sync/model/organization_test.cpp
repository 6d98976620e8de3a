#include "lan_sync/model/organization.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "core/json_record.h"

namespace tova::lan_sync {
namespace {

constexpr const char* kOrganizationRuleFingerprint = "4a125273cd6788d855cde12cca83ebbc201a8c5b3296a806919742358957e874";

SyncGroup organization_sample_group(std::optional<std::int64_t> created_at_ms) {
  return SyncGroup{"ocr:trip", "Trip \"2026\"", 7, created_at_ms};
}

Result<SyncOrganization> read_organization_text(std::string_view text) {
  auto parsed = json::parse(text, json::ParseOptions{json::DuplicateKeys::LaterWins, 128});
  if (!parsed) return err(parsed.error().to_string());
  return sync_organization_from_content(*parsed);
}

struct OrganizationWriteRow {
  const char* name;
  SyncOrganization organization;
  std::string text;
};

// Each member alone, all of them, and none: the writer's exact text, and the reader's way back.
TEST(SyncOrganizationWriting, PresentMembersOnlyInDeclaredOrder) {
  SyncOrganization all;
  all.selection_generation = 18446744073709551615ull;
  all.selection_rule = kOrganizationRuleFingerprint;
  all.selected = false;
  all.group = GroupChange{organization_sample_group(-3)};
  all.pins = SyncPins{true, false, true};
  all.tags = std::vector<std::string>{"Work", "to do"};
  all.note = "line\none";

  const std::vector<OrganizationWriteRow> rows = {
      {"none", {}, "{}"},
      {"generation", {.selection_generation = 1}, R"({"selectionGeneration":1})"},
      {"rule", {.selection_rule = kOrganizationRuleFingerprint}, std::string(R"({"selectionRule":")") + kOrganizationRuleFingerprint + "\"}"},
      {"selected", {.selected = true}, R"({"selected":true})"},
      {"deselected", {.selected = false}, R"({"selected":false})"},
      {"clear group", {.group = GroupChange{}}, R"({"group":{"kind":"clear"}})"},
      {"set group without time",
       {.group = GroupChange{organization_sample_group(std::nullopt)}},
       R"({"group":{"kind":"set","value":{"key":"ocr:trip","name":"Trip \"2026\"","position":7}}})"},
      {"pins", {.pins = SyncPins{false, true, false}},
       R"({"pins":{"history":false,"favorites":true,"archive":false}})"},
      {"no tags", {.tags = std::vector<std::string>{}}, R"({"tags":[]})"},
      {"empty note", {.note = ""}, R"({"note":""})"},
      {"all", all,
       std::string(R"({"selectionGeneration":18446744073709551615,"selectionRule":")") + kOrganizationRuleFingerprint +
           R"(","selected":false,"group":{"kind":"set","value":{"key":"ocr:trip","name":"Trip \"2026\"",)"
           R"("position":7,"createdAtMs":-3}},"pins":{"history":true,"favorites":false,"archive":true},)"
           R"("tags":["Work","to do"],"note":"line\none"})"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(json::encode_text(row.organization), row.text) << row.name;
    EXPECT_EQ(json::to_compact(json::encode(row.organization)), row.text) << row.name;
    auto back = read_organization_text(row.text);
    ASSERT_TRUE(back) << row.name << ": " << back.error();
    EXPECT_EQ(*back, row.organization) << row.name;
  }
}

TEST(SyncOrganizationReading, KeysInAnyOrderAndPositionalForms) {
  auto reordered = read_organization_text(
      R"({"note":"n","pins":[true,true,false],"group":{"value":["paste:x","X",3],"kind":"set"},)"
      R"("tags":["a"],"selected":true,"selectionRule":"AB","selectionGeneration":2})");
  ASSERT_TRUE(reordered) << reordered.error();
  EXPECT_EQ(reordered->note, "n");
  EXPECT_EQ(reordered->pins, (SyncPins{true, true, false}));
  ASSERT_TRUE(reordered->group && reordered->group->set);
  EXPECT_EQ(*reordered->group->set, (SyncGroup{"paste:x", "X", 3, std::nullopt}));
  EXPECT_EQ(reordered->selection_generation, 2u);

  auto positional = read_organization_text(R"([5,"ab",false,["clear",null]])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->selection_generation, 5u);
  EXPECT_EQ(positional->selected, false);
  ASSERT_TRUE(positional->group);
  EXPECT_TRUE(positional->group->is_clear());
  EXPECT_FALSE(positional->pins);

  auto empty_array = read_organization_text("[]");
  ASSERT_TRUE(empty_array);
  EXPECT_EQ(*empty_array, SyncOrganization{});
  auto nulls = read_organization_text(R"({"selectionGeneration":null,"group":null,"tags":null,"note":null})");
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_EQ(*nulls, SyncOrganization{});
}

struct GroupReadRow {
  const char* text;
  bool ok;
  bool sets;  // when ok
  const char* expected_in_error;
};

TEST(GroupChangeReading, EnvelopeVariants) {
  const std::vector<GroupReadRow> rows = {
      {R"({"kind":"clear"})", true, false, ""},
      {R"({"kind":"clear","value":null})", true, false, ""},
      {R"({"value":null,"kind":"clear"})", true, false, ""},
      {R"({"kind":0})", true, false, ""},
      {R"({"kind":"set","value":{"key":"k:1","name":"n","position":0}})", true, true, ""},
      {R"({"value":{"key":"k:1","name":"n","position":0},"kind":"set"})", true, true, ""},
      {R"({"kind":1,"value":{"key":"k:1","name":"n","position":0}})", true, true, ""},
      {R"(["clear",null])", true, false, ""},
      {R"(["set",{"key":"k:1","name":"n","position":0}])", true, true, ""},
      {R"({"kind":"clear","value":{}})", false, false, "expected null"},
      {R"({"kind":"clear","value":false})", false, false, "expected null"},
      {R"({"kind":"set"})", false, false, "missing field `value`"},
      {R"({"kind":"set","value":null})", false, false, "missing field `value`"},
      {R"({"kind":"set","value":{}})", false, false, "missing field `key`"},
      {R"({"kind":"Set"})", false, false, "unknown variant `Set`"},
      {R"({"kind":"unset"})", false, false, "unknown variant `unset`"},
      {R"({"kind":2})", false, false, "integer `2`"},
      {R"({"kind":-1})", false, false, "integer `-1`"},
      {R"({"kind":null})", false, false, "invalid type: null"},
      {R"({"kind":true})", false, false, "boolean `true`"},
      {R"({})", false, false, "missing field `kind`"},
      {R"({"value":null})", false, false, "missing field `kind`"},
      {R"({"kind":"clear","other":1})", false, false, "unknown field `other`"},
      {R"({"kind":"clear","kind":"clear"})", false, false, "duplicate field `kind`"},
      {R"({"value":null,"kind":"clear","value":null})", false, false, "duplicate field `value`"},
      {R"(["clear"])", false, false, "invalid length 1"},
      {R"(["clear",null,null])", false, false, "invalid length 3"},
      {R"("clear")", false, false, "expected struct ClearSetEnvelope"},
  };
  for (const auto& row : rows) {
    auto organization = read_organization_text(std::string(R"({"group":)") + row.text + "}");
    ASSERT_EQ(organization.ok(), row.ok) << row.text << (organization ? "" : ": " + organization.error());
    if (row.ok) {
      ASSERT_TRUE(organization->group) << row.text;
      EXPECT_EQ(!organization->group->is_clear(), row.sets) << row.text;
    } else {
      EXPECT_NE(organization.error().find(row.expected_in_error), std::string::npos)
          << row.text << ": " << organization.error();
    }
  }
}

TEST(ClearSetEnvelope, ValueReaderSeesTheSetValueAndItsFailureStops) {
  json::Value seen;
  auto sets = read_clear_set(*json::parse(R"({"value":[1,2],"kind":"set"})"), [&](const json::Value& v) {
    seen = v;
    return ok_status();
  });
  ASSERT_TRUE(sets);
  EXPECT_TRUE(*sets);
  EXPECT_EQ(json::to_compact(seen), "[1,2]");

  auto refused = read_clear_set(*json::parse(R"({"kind":"set","value":3})"),
                                [](const json::Value&) -> Status<> { return err("value refused"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "value refused");

  bool called = false;
  auto clear = read_clear_set(*json::parse(R"({"kind":"clear"})"), [&](const json::Value&) {
    called = true;
    return ok_status();
  });
  ASSERT_TRUE(clear);
  EXPECT_FALSE(*clear);
  EXPECT_FALSE(called);

  EXPECT_EQ(json::to_compact(write_clear_set(std::nullopt)), R"({"kind":"clear"})");
  EXPECT_EQ(json::to_compact(write_clear_set(json::Value(4))), R"({"kind":"set","value":4})");
}

struct OrganizationRefusalRow {
  const char* name;
  std::string text;
  const char* expected_in_error;
};

TEST(SyncOrganizationReading, Refusals) {
  const std::vector<OrganizationRefusalRow> rows = {
      {"not an object", R"("organization")", "expected struct SyncOrganization"},
      {"foreign key", R"({"selection":true})", "unknown field `selection`"},
      {"repeated key", R"({"note":"a","note":"a"})", "duplicate field `note`"},
      {"negative generation", R"({"selectionGeneration":-1})", "integer `-1`"},
      {"fractional generation", R"({"selectionGeneration":2.5})", "floating point"},
      {"exponent generation", R"({"selectionGeneration":1e2})", "floating point"},
      {"generation past 64 bits", R"({"selectionGeneration":18446744073709551616})", ""},
      {"rule as number", R"({"selectionRule":5})", "integer `5`"},
      {"selected as text", R"({"selected":"true"})", R"(string "true")"},
      {"tags with a number", R"({"tags":["a",1]})", "integer `1`"},
      {"tags as text", R"({"tags":"a"})", R"(string "a")"},
      {"note as number", R"({"note":1})", "integer `1`"},
      {"eight positional members", R"([null,null,null,null,null,null,null,null])", "invalid length 8"},
      {"pins without archive", R"({"pins":{"history":true,"favorites":false}})", "missing field `archive`"},
      {"pins with a null flag", R"({"pins":{"history":true,"favorites":null,"archive":false}})",
       "invalid type: null"},
      {"pins with a foreign key", R"({"pins":{"history":true,"favorites":true,"archive":true,"trash":true}})",
       "unknown field `trash`"},
      {"pins repeated", R"({"pins":{"history":true,"history":true,"favorites":true,"archive":true}})",
       "duplicate field `history`"},
      {"pins array of two", R"({"pins":[true,false]})", "invalid length 2"},
      {"pins array of four", R"({"pins":[true,false,true,true]})", "invalid length 4"},
      {"group without name", R"({"group":{"kind":"set","value":{"key":"k:1","position":0}}})",
       "missing field `name`"},
      {"group with null key", R"({"group":{"kind":"set","value":{"key":null,"name":"n","position":0}}})",
       "invalid type: null"},
      {"group with negative position",
       R"({"group":{"kind":"set","value":{"key":"k:1","name":"n","position":-1}}})", "integer `-1`"},
      {"group with fractional time",
       R"({"group":{"kind":"set","value":{"key":"k:1","name":"n","position":0,"createdAtMs":1.5}}})",
       "floating point"},
      {"group with repeated key",
       R"({"group":{"value":{"key":"k:1","key":"k:2","name":"n","position":0},"kind":"set"}})",
       "duplicate field `key`"},
      {"group with foreign key",
       R"({"group":{"kind":"set","value":{"key":"k:1","name":"n","position":0,"color":"red"}}})",
       "unknown field `color`"},
      {"group array of two", R"({"group":["set",["k:1","n"]]})", "invalid length 2"},
      {"group array of five", R"({"group":["set",["k:1","n",0,1,2]]})", "invalid length 5"},
  };
  for (const auto& row : rows) {
    auto organization = read_organization_text(row.text);
    ASSERT_FALSE(organization) << row.name;
    EXPECT_NE(organization.error().find(row.expected_in_error), std::string::npos)
        << row.name << ": " << organization.error();
  }
}

TEST(SyncGroupReading, OptionalTimeAndPositionalForms) {
  struct Row {
    const char* text;
    SyncGroup expected;
  };
  const std::vector<Row> rows = {
      {R"({"name":"n","position":999,"key":"k:1"})", {"k:1", "n", 999, std::nullopt}},
      {R"({"key":"k:1","name":"n","position":0,"createdAtMs":null})", {"k:1", "n", 0, std::nullopt}},
      {R"({"key":"k:1","name":"n","position":0,"createdAtMs":-9223372036854775808})",
       {"k:1", "n", 0, INT64_MIN}},
      {R"(["k:1","n",18446744073709551615])", {"k:1", "n", UINT64_MAX, std::nullopt}},
      {R"(["k:1","n",2,1])", {"k:1", "n", 2, 1}},
  };
  for (const auto& row : rows) {
    auto organization = read_organization_text(std::string(R"({"group":{"kind":"set","value":)") + row.text + "}}");
    ASSERT_TRUE(organization) << row.text << ": " << organization.error();
    ASSERT_TRUE(organization->group && organization->group->set) << row.text;
    EXPECT_EQ(*organization->group->set, row.expected) << row.text;
  }
}

}  // namespace
}  // namespace tova::lan_sync
