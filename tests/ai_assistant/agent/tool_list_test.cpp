// The tools of one step (mode, vision and grant filters over the catalogue, schemas without the
// arguments the assistant fills itself), the permission snapshot and the access-scope fingerprint,
// and the settings view read under the automation lock.

#include "ai_assistant/agent/tool_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "automation/catalogue/catalogue.h"
#include "automation/config/all_grants.h"
#include "automation/config/files.h"
#include "automation/config/model.h"
#include "automation/state/automation_state.h"
#include "commands/managed_state.h"
#include "core/crypto.h"
#include "core/json.h"
#include "storage/config_dir.h"
#include "support/scratch.h"

namespace tova::ai_assistant::agent {
namespace {

using automation::DeviceTransferSettingsView;
using automation::Permissions;

// A failed parse is recorded with EXPECT, not ASSERT, because gtest's fatal assertions only work
// in functions returning void. The caller then goes on with a null value, so the failure shows
// here first and again wherever the value is used.
json::Value tl_json(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? std::move(parsed).value() : json::Value();
}

// Keeps the order of the list, so comparing the result with an expected vector checks the order of
// the tools as well as which ones are present.
std::vector<std::string> tl_names(const std::vector<StepTool>& tools) {
  std::vector<std::string> names;
  for (const StepTool& tool : tools) names.push_back(tool.name);
  return names;
}

// Builds the expectation from the live catalogue in its own order, so a tool added there joins the
// expected list without an edit here. An empty set yields the whole catalogue.
std::vector<std::string> tl_catalogue_except(const std::set<std::string_view>& left_out) {
  std::vector<std::string> names;
  for (const automation::ToolDefinition& d : automation::tool_catalogue())
    if (!left_out.count(d.name)) names.push_back(d.name);
  return names;
}


// The model name must match as a whole after trimming and lowering; neither a prefix nor the word
// "flash" is enough. "deepseek-flash" passes, while "deepseek-flash-2" and "deepseek flash" do
// not. The provider gets no such clean-up, so a leading space or a capital letter already turns
// vision off.
TEST(ToolListVisionTest, OnlyDeepSeekWithAFlashModelCanSeeImages) {
  struct Case {
    std::string_view provider, model;
    bool vision;
  };
  for (const Case& c : std::vector<Case>{
           {"deepseek", "deepseek-flash", true},
           {"deepseek", "deepseek-v4-flash", true},
           {"deepseek", "deepseek-v4-flash-vision-exp", true},
           {"deepseek", " DeepSeek-V4-Flash ", true},  // model trimmed and lowered
           {"deepseek", "\tdeepseek-flash\n", true},
           {"deepseek", "deepseek-v4-pro", false},
           {"deepseek", "deepseek-flash-2", false},
           {"deepseek", "deepseek flash", false},
           {"deepseek", "", false},
           {"DeepSeek", "deepseek-flash", false},  // the provider id is compared exactly
           {" deepseek", "deepseek-flash", false},
           {"openai", "deepseek-v4-flash", false},
       }) {
    SCOPED_TRACE(std::string(c.provider) + "/" + std::string(c.model));
    EXPECT_EQ(turn_has_vision(c.provider, c.model), c.vision);
  }
}

// Guide-only mode overrides the grants: with all of them or with none, the list holds just the
// guide search, plus the diagnosis tool when that is allowed. Outside that mode the grants, the
// diagnosis flag and the vision flag each take tools away from the catalogue.
TEST(ToolListTest, ModeVisionAndGrantsDecideOverTheRealCatalogue) {
  // A default-constructed Permissions grants nothing, so only the tools that need no grant remain
  // for it.
  Permissions none;
  Permissions image_paths_only;  // the images workspace with its image paths, nothing else
  image_paths_only.images = true;
  image_paths_only.image_paths.images = true;
  struct Case {
    std::string name;
    Permissions permissions;
    bool guide_only, diagnosis, vision;
    std::vector<std::string> expected;
  };
  // Several rows differ from a neighbour in a single flag, which ties a missing tool to one cause.
  // "image paths with vision" and "image paths without vision" share the same grants, and only
  // get_record_image_path drops out. The last two rows also show that listing records and finding
  // files do not depend on vision.
  const std::vector<Case> cases{
      {"guide only, no diagnosis", tova::testing::all_ai_grants(), true, false, true, {"search_app_guide"}},
      {"guide only with diagnosis", tova::testing::all_ai_grants(), true, true, true, {"search_app_guide", "get_settings_diagnosis"}},
      {"guide only without grants", none, true, true, false, {"search_app_guide", "get_settings_diagnosis"}},
      {"everything granted", tova::testing::all_ai_grants(), false, true, true, tl_catalogue_except({})},
      {"text-only model", tova::testing::all_ai_grants(), false, true, false, tl_catalogue_except({"get_record_image_path"})},
      {"diagnosis off", tova::testing::all_ai_grants(), false, false, true, tl_catalogue_except({"get_settings_diagnosis"})},
      {"nothing granted", none, false, false, true, {"get_ai_access", "search_app_guide"}},
      {"image paths with vision", image_paths_only, false, false, true,
       {"get_ai_access", "search_app_guide", "list_records", "get_record_image_path", "find_files"}},
      {"image paths without vision", image_paths_only, false, false, false,
       {"get_ai_access", "search_app_guide", "list_records", "find_files"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last three arguments are neighbouring bools: guide only, diagnosis, vision. Swapping two
    // of them still compiles, so keep this order in step with the fields of Case.
    const auto tools = step_tool_list(tool_catalogue_json(), c.permissions, c.guide_only, c.diagnosis, c.vision);
    EXPECT_EQ(tl_names(tools), c.expected);
  }
}

// Runs with every filter open, so that each catalogue entry has its offered counterpart and the
// two schemas can be compared side by side.
TEST(ToolListTest, OfferedSchemasLoseTheArgumentsTheAssistantFills) {
  const auto tools = step_tool_list(tool_catalogue_json(), tova::testing::all_ai_grants(), false, true, true);
  // Must be fatal: the loop below indexes the catalogue with positions from the offered list,
  // which is only valid while both have the same length.
  ASSERT_EQ(tools.size(), automation::tool_catalogue().size());
  std::size_t stripped = 0;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const automation::ToolDefinition& original = automation::tool_catalogue()[i];
    const StepTool& tool = tools[i];
    SCOPED_TRACE(tool.name);
    EXPECT_EQ(tool.description, original.description);
    const json::Value* properties = tool.parameters.get("properties");
    // Stops the test before the pointer is used if the schema lost its properties or they are not
    // an object.
    ASSERT_TRUE(properties && properties->is_object());
    EXPECT_FALSE(properties->as_object().contains("taskId"));
    EXPECT_FALSE(properties->as_object().contains("taskName"));
    const json::Value* required = tool.parameters.get("required");
    ASSERT_TRUE(required && required->is_array());
    // "requestId" may not be demanded from the model, even in tools that take neither "taskId" nor
    // "taskName".
    for (const json::Value& element : required->as_array()) EXPECT_NE(element, json::Value("requestId"));
    // The model still sees "requestId" among the properties, only no longer as required.
    const json::Value* original_properties = original.input_schema.get("properties");
    // A "taskId" in the original schema marks a tool whose arguments really had to be cut. Only
    // for those is "requestId" expected to survive as an optional property.
    if (original_properties->as_object().contains("taskId")) {
      ++stripped;
      EXPECT_TRUE(properties->as_object().contains("requestId"));
    }
  }
  // Guards against an empty pass: if no catalogue tool carried "taskId", the branch above would
  // never run and the loop would prove nothing about stripping.
  EXPECT_GT(stripped, 0u);  // the catalogue does carry write tools with those arguments
}

// A bad entry is skipped on its own and does not spoil the rest of the list. Of the ten entries
// here four come through, in their original order.
TEST(ToolListTest, EntriesAreShapedOneByOne) {
  // The bare string, the numeric name and the missing name are dropped for their shape.
  // "unknown_tool" is dropped because no permission covers it, and "Search_App_Guide" because
  // names are case-sensitive. The list_records entry repeats "requestId" and carries a number in
  // "required", to test the removal on untidy input.
  const json::Value catalogue = tl_json(R"([
    "search_app_guide",
    {"name": 7, "description": "numbered"},
    {"description": "nameless"},
    {"name": "search_app_guide"},
    {"name": "get_ai_access", "description": 3, "inputSchema": true, "annotations": {"readOnlyHint": true}},
    {"name": "list_records", "description": "List.",
     "inputSchema": {"type": "object", "properties": {"taskId": 1, "kind": {"type": "string"}, "taskName": 2},
                     "required": ["requestId", "kind", "requestId", 5], "additionalProperties": false}},
    {"name": "list_tags", "inputSchema": {"properties": {"kind": {}}, "required": "requestId"}},
    {"name": "unknown_tool", "description": "never permitted"},
    {"name": "Search_App_Guide"}
  ])");
  // These two grants let list_records and list_tags through; search_app_guide and get_ai_access
  // pass without any.
  Permissions p;
  p.paste = true;  // list_records
  p.tags = true;   // list_tags
  const auto tools = step_tool_list(catalogue.as_array(), p, false, false, false);
  ASSERT_EQ(tl_names(tools), (std::vector<std::string>{"search_app_guide", "get_ai_access", "list_records", "list_tags"}));
  // A missing description becomes an empty string and a missing schema becomes null; neither costs
  // the tool its place in the list.
  EXPECT_EQ(tools[0].description, "");
  EXPECT_TRUE(tools[0].parameters.is_null());
  // A description of the wrong type, here the number 3, is treated like a missing one.
  EXPECT_EQ(tools[1].description, "");
  // A schema that is not an object has nothing to strip and is handed on as it is.
  EXPECT_EQ(tools[1].parameters, json::Value(true));
  EXPECT_EQ(tools[2].description, "List.");
  // Both occurrences of "requestId" go, while the non-string 5 stays:
  // ["requestId","kind","requestId",5] becomes ["kind",5]. Comparing the compact text also pins
  // the key order and shows that "type" and "additionalProperties" survive.
  EXPECT_EQ(json::to_compact(tools[2].parameters),
            R"({"type":"object","properties":{"kind":{"type":"string"}},"required":["kind",5],)"
            R"("additionalProperties":false})");
  // Neither "taskId" among the properties nor an array "required": left as it was.
  EXPECT_EQ(json::to_compact(tools[3].parameters), R"({"properties":{"kind":{}},"required":"requestId"})");
}

// The name is compared as it stands, without trimming or lowering, unlike the model name in the
// vision check. An empty list offers nothing.
TEST(ToolListTest, OfferTestMatchesExactNamesOnly) {
  const std::vector<StepTool> tools{{"list_records", "", json::Value()}, {"search_app_guide", "", json::Value()}};
  EXPECT_TRUE(tool_offered("list_records", tools));
  EXPECT_TRUE(tool_offered("search_app_guide", tools));
  EXPECT_FALSE(tool_offered("List_records", tools));
  EXPECT_FALSE(tool_offered("list_records ", tools));
  EXPECT_FALSE(tool_offered("get_record_image_path", tools));
  EXPECT_FALSE(tool_offered("list_records", {}));
}

// The permissions of a view without grants, in the exact key order of the serialized text. The
// snapshot test and the digest test both splice it in, so a new or moved permission key has to be
// changed here for both.
constexpr std::string_view kTlNoGrantsJson =
    R"({"images":false,"paste":false,"references":false,"transfer":false,"groups":false,"tags":false,)"
    R"("favorites":false,"readText":{"images":false,"paste":false},"readNotes":false,)"
    R"("imagePaths":{"images":false,"paste":false},"actions":{"createRecords":false,"editText":false,)"
    R"("removeTags":false,"removeFavorites":false,"manageGroups":false,"managePins":false,)"
    R"("suggestCleanup":false}})";

// The starting point of the scope tests: no grants, file access restricted to one folder. The
// record filter and the page limits keep their defaults, which the digest test below spells out.
DeviceTransferSettingsView tl_base_view() {
  DeviceTransferSettingsView view;
  view.permissions = Permissions{};
  view.restrict_file_access = true;
  view.allowed_folders = {"/home/u/Pictures"};
  return view;
}

// The text is compared literally because the snapshot feeds the fingerprint, where a moved key
// would change the digest even if the meaning stayed the same.
TEST(AccessScopeTest, SnapshotHasItsFourKeysInOrder) {
  DeviceTransferSettingsView view = tl_base_view();
  EXPECT_EQ(json::to_compact(permission_snapshot(view, false, false)),
            std::string(R"({"guideOnly":false,"allowSettingsDiagnosis":false,"permissions":)") +
                std::string(kTlNoGrantsJson) + R"(,"restrictFileAccess":true})");
  // Flips values at both ends of the permissions, "paste" near the start and "suggestCleanup" at
  // the end, together with the file restriction and both flags.
  view.permissions.paste = true;
  view.permissions.actions.suggest_cleanup = true;
  view.restrict_file_access = false;
  const std::string text = json::to_compact(permission_snapshot(view, true, true));
  // rfind with position 0 can only match at the start, so a result of 0 means the text begins with
  // this prefix.
  EXPECT_EQ(text.rfind(R"({"guideOnly":true,"allowSettingsDiagnosis":true,"permissions":{"images":false,"paste":true,)",
                       0),
            0u)
      << text;
  // The two closing braces end "actions" and then "permissions", which shows that
  // "restrictFileAccess" stands outside the permissions and closes the object.
  EXPECT_NE(text.find(R"("suggestCleanup":true}},"restrictFileAccess":false})"), std::string::npos) << text;
}

// Pins the exact input of the hash: a compact JSON array holding the snapshot, the record filter,
// the page limits and the allowed folders, in that order.
TEST(AccessScopeTest, FingerprintIsTheDigestOfTheScopeText) {
  const DeviceTransferSettingsView view = tl_base_view();
  const json::Value snapshot = permission_snapshot(view, false, true);
  // Unset times appear as null and empty exclusions as [], so no key is left out. A space or a
  // reordered key in this text would give a different digest.
  const std::string text = std::string(R"([{"guideOnly":false,"allowSettingsDiagnosis":true,"permissions":)") +
                           std::string(kTlNoGrantsJson) +
                           R"(,"restrictFileAccess":true},{"privateRecords":"exclude","excludeFavorites":false,)"
                           R"("excludeGrouped":false,"excludeArchived":false,"excludedTagIds":[],)"
                           R"("excludedReferenceFolders":[],"fromMs":null,"toMs":null},)"
                           R"({"images":20,"paste":20,"references":20},["/home/u/Pictures"]])";
  auto fingerprint = access_scope_fingerprint(snapshot, view);
  ASSERT_TRUE(fingerprint.ok()) << fingerprint.error();
  EXPECT_EQ(*fingerprint, sha256_hex_of(text));
  EXPECT_TRUE(is_lower_hex(*fingerprint, 64));
}

// Goes through build_step_access with vision fixed to false. On failure it returns an empty
// string, and the recorded failure explains why later comparisons go wrong.
std::string tl_scope_of(const DeviceTransferSettingsView& view, bool guide_only, bool diagnosis) {
  auto access = build_step_access(view, guide_only, diagnosis, false);
  EXPECT_TRUE(access.ok()) << (access.ok() ? "" : access.error());
  return access.ok() ? access->fingerprint : std::string();
}

// Checks both directions: equal scopes give equal fingerprints, and each listed change gives one
// that differs from the base and from the other changes.
TEST(AccessScopeTest, FingerprintIsStableAndFollowsEveryPartOfTheScope) {
  const DeviceTransferSettingsView base = tl_base_view();
  const std::string fingerprint = tl_scope_of(base, false, false);
  EXPECT_EQ(tl_scope_of(base, false, false), fingerprint);
  // A separately built view with the same content must agree too, so the digest depends on values
  // and not on the object.
  EXPECT_EQ(tl_scope_of(tl_base_view(), false, false), fingerprint);

  // What lies outside the scope leaves it alone: the endpoint's state and the vision flag.
  DeviceTransferSettingsView outside = base;
  outside.running = true;
  outside.port = 20000;
  outside.ai_enabled = true;
  outside.error = "bind failed";
  outside.automation_version = 9;
  EXPECT_EQ(tl_scope_of(outside, false, false), fingerprint);
  // Calls build_step_access directly, since tl_scope_of always passes false for vision.
  auto seeing = build_step_access(base, false, false, true);
  ASSERT_TRUE(seeing.ok());
  EXPECT_EQ(seeing->fingerprint, fingerprint);

  // The two flags default to false, so rows that only alter the view leave them out; the last two
  // rows alter the flags and leave the view alone.
  struct Change {
    std::string name;
    std::function<void(DeviceTransferSettingsView&)> apply;
    bool guide_only = false, diagnosis = false;
  };
  // The start time of 0 is deliberate: it has to count as a set time, different from the null of
  // an unset one. Likewise an empty folder list must differ from a list with one folder.
  const std::vector<Change> changes{
      {"images granted", [](auto& v) { v.permissions.images = true; }},
      {"paste text readable", [](auto& v) { v.permissions.read_text.paste = true; }},
      {"notes readable", [](auto& v) { v.permissions.read_notes = true; }},
      {"pins managed", [](auto& v) { v.permissions.actions.manage_pins = true; }},
      {"private records redacted", [](auto& v) { v.record_filter.private_records = automation::PrivateRecordsMode::Redact; }},
      {"archived excluded", [](auto& v) { v.record_filter.exclude_archived = true; }},
      {"a tag excluded", [](auto& v) { v.record_filter.excluded_tag_ids = {"t1"}; }},
      {"a folder excluded", [](auto& v) { v.record_filter.excluded_reference_folders = {"/tmp/"}; }},
      {"a start time", [](auto& v) { v.record_filter.from_ms = 0; }},
      {"an end time", [](auto& v) { v.record_filter.to_ms = 5; }},
      {"paste page limit", [](auto& v) { v.record_query_limits.paste = 21; }},
      {"another folder", [](auto& v) { v.allowed_folders.push_back("/srv/share"); }},
      {"no folders", [](auto& v) { v.allowed_folders.clear(); }},
      {"file access open", [](auto& v) { v.restrict_file_access = false; }},
      {"guide only", [](auto&) {}, true, false},
      {"diagnosis allowed", [](auto&) {}, false, true},
  };
  // Seeded with the base fingerprint. insert() reports false for a value already present, so each
  // new digest is compared with all earlier ones.
  std::set<std::string> seen{fingerprint};
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    // A fresh copy for each row keeps the changes from adding up, so a new digest is due to that
    // row alone.
    DeviceTransferSettingsView view = base;
    change.apply(view);
    const std::string changed = tl_scope_of(view, change.guide_only, change.diagnosis);
    EXPECT_NE(changed, fingerprint);
    EXPECT_TRUE(seen.insert(changed).second) << "two changes gave the same fingerprint";
  }
}

// The bytes 0xff and 0xfe never occur in valid UTF-8. Such a folder is not skipped: the whole step
// access fails and carries the error text of the path conversion.
TEST(AccessScopeTest, AFolderThatIsNotUtf8FailsTheStep) {
  DeviceTransferSettingsView view = tl_base_view();
  view.allowed_folders.push_back(std::string("/home/u/\xff\xfe"));
  auto access = build_step_access(view, false, false, false);
  ASSERT_FALSE(access.ok());
  EXPECT_EQ(access.error(), "path contains invalid UTF-8 characters");
  // The fingerprint call fails on its own as well, while the snapshot can still be built because
  // it does not contain the folders.
  EXPECT_FALSE(access_scope_fingerprint(permission_snapshot(view, false, false), view).ok());
}

// Each part of the step access must equal what the separate function gives for the same view and
// flags, so the tools, the snapshot and the fingerprint cannot describe different scopes.
TEST(AccessScopeTest, StepAccessJoinsListSnapshotAndFingerprint) {
  DeviceTransferSettingsView view = tl_base_view();
  view.permissions.paste = true;
  view.permissions.read_text.paste = true;
  auto access = build_step_access(view, false, true, false);
  ASSERT_TRUE(access.ok()) << access.error();
  EXPECT_EQ(tl_names(access->tools), tl_names(step_tool_list(tool_catalogue_json(), view.permissions, false, true, false)));
  EXPECT_EQ(access->snapshot, permission_snapshot(view, false, true));
  EXPECT_EQ(access->fingerprint, *access_scope_fingerprint(access->snapshot, view));
}

// Points the configuration directory at a scratch folder for the length of one test. The override
// outlives the fixture object unless TearDown removes it, and later tests would then look in a
// folder that is not theirs.
class AccessSnapshotReadTest : public ::testing::Test {
 protected:
  void SetUp() override { set_config_dir_override(config_.path()); }
  void TearDown() override { set_config_dir_override(std::nullopt); }

  tova::testing::ScratchDir config_;
  std::shared_ptr<AutomationState> automation_ = std::make_shared<AutomationState>();
};

// Saves values that differ from the defaults, such as a page limit of 7 instead of 20, so a view
// filled from defaults cannot pass.
TEST_F(AccessSnapshotReadTest, CopiesTheSavedSettingsAndReleasesTheLock) {
  automation::Config access;
  access.token = std::string(64, 'b');
  access.permissions = Permissions{};
  access.permissions.references = true;
  access.record_filter.exclude_favorites = true;
  access.record_query_limits.references = 7;
  access.allowed_folders = {config_.path().string()};
  access.restrict_file_access = false;
  // The settings reach the reader only through the file in the overridden directory; the state
  // object itself is not filled in.
  ASSERT_TRUE(automation::write_automation_config(access, config_.path()).ok());

  auto view = read_ai_access_snapshot(*automation_);
  ASSERT_TRUE(view.ok()) << view.error();
  EXPECT_EQ(view->permissions, access.permissions);
  EXPECT_EQ(view->record_filter, access.record_filter);
  EXPECT_EQ(view->record_query_limits, access.record_query_limits);
  EXPECT_EQ(view->allowed_folders, access.allowed_folders);
  EXPECT_FALSE(view->restrict_file_access);
  // try_lock succeeds only if the read has let go of the mutex. The unlock pairs with it, so the
  // state is not destroyed while locked.
  ASSERT_TRUE(automation_->mutex.try_lock());
  automation_->mutex.unlock();
}

// The main settings file holds broken JSON, so building the view fails and the caller gets a fixed
// error code, not the parser's message.
TEST_F(AccessSnapshotReadTest, AViewThatCannotBeBuiltPassesItsTextOn) {
  std::ofstream(config_.path() / std::string(automation::kMainSettingsFileName), std::ios::binary) << "{not json";
  auto view = read_ai_access_snapshot(*automation_);
  ASSERT_FALSE(view.ok());
  EXPECT_EQ(view.error(), "TRANSFER_SETTINGS_READ_FAILED");
  // The failing path has to release the lock as well, or the next user of the state would wait
  // forever.
  ASSERT_TRUE(automation_->mutex.try_lock());
  automation_->mutex.unlock();
}

// A poisoned mutex is refused even though it can still be locked, and the error differs from that
// of unreadable settings. The check at the end shows that the refusal does not leave the lock
// held.
TEST_F(AccessSnapshotReadTest, APoisonedLockFailsTheTurn) {
  automation_->mutex.mark_poisoned();
  auto view = read_ai_access_snapshot(*automation_);
  ASSERT_FALSE(view.ok());
  EXPECT_EQ(view.error(), "TRANSFER_STATE_UNAVAILABLE");
  ASSERT_TRUE(automation_->mutex.try_lock());
  automation_->mutex.unlock();
}

}  // namespace
}  // namespace tova::ai_assistant::agent
