/*
 * Checks the settings snapshot: its values, its JSON text, and the event that carries it. The view
 * is built from a locked state and joins the configuration loaded from the folder with the
 * endpoint handle, the last error and the version counter held in memory. Tests therefore save a
 * file first, or leave the folder absent for the defaults, then lock the state and ask for the
 * view. No path is passed to the view, because the fixture overrides the configuration folder.
 */
#include "automation/state/view.h"

#include <gtest/gtest.h>

#include "automation/state/lock.h"
#include "automation/state/save.h"
#include "core/json_record.h"
#include "state_fixture.h"
#include "support/scratch.h"

namespace tova::automation {
namespace {

using testing::AutomationStateTest;

constexpr const char* kViewToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Every member away from its default, so a member taken from the wrong source shows.
Config view_test_config() {
  Config c;
  c.realtime_text_enabled = false;
  c.ai_enabled = true;
  // A plain Permissions{} has transfer off while a default Config has it on, as the two expected
  // texts below show, so this line moves transfer away from its default too.
  c.permissions = Permissions{};
  c.permissions.paste = true;
  c.permissions.read_text.paste = true;
  c.permissions.read_notes = true;
  c.permissions.image_paths.images = true;
  c.permissions.actions.manage_pins = true;
  c.record_filter.private_records = PrivateRecordsMode::Redact;
  c.record_filter.exclude_grouped = true;
  c.record_filter.excluded_tag_ids = {"t1"};
  c.record_filter.excluded_reference_folders = {"/tmp/x/"};
  c.record_filter.from_ms = 5;
  // Three different numbers, in the order images, paste, references, so swapped limits would show.
  c.record_query_limits = {1, 2, 3};
  c.port = 20001;
  c.allowed_folders = {"/home/a"};
  c.restrict_file_access = false;
  c.token = kViewToken;
  return c;
}

class SettingsViewTest : public AutomationStateTest {};

TEST_F(SettingsViewTest, DefaultsShowThePortAndEndpointWhileStoppedInWireOrder) {
  AutomationState state;
  auto locked = lock_automation_state(state);
  ASSERT_TRUE(locked);
  auto view = device_transfer_settings_view(locked.value());
  ASSERT_TRUE(view) << view.error();
  // The text is compared whole, so member order counts as well as values. The port and its
  // endpoint are given although running is false, and unset times and the absent error appear as
  // null instead of being left out.
  EXPECT_EQ(json::to_compact(serialize_settings_view(*view)),
            R"({"integrationVersion":"1.4.0","realtimeTextEnabled":true,"aiEnabled":false,)"
            R"("permissions":{"images":false,"paste":false,"references":false,"transfer":true,"groups":false,)"
            R"("tags":false,"favorites":false,"readText":{"images":false,"paste":false},"readNotes":false,)"
            R"("imagePaths":{"images":false,"paste":false},"actions":{"createRecords":false,"editText":false,)"
            R"("removeTags":false,"removeFavorites":false,"manageGroups":false,"managePins":false,)"
            R"("suggestCleanup":false}},"recordFilter":{"privateRecords":"exclude","excludeFavorites":false,)"
            R"("excludeGrouped":false,"excludeArchived":false,"excludedTagIds":[],"excludedReferenceFolders":[],)"
            R"("fromMs":null,"toMs":null},"recordQueryLimits":{"images":20,"paste":20,"references":20},)"
            R"("running":false,"port":19422,"endpoint":"http://127.0.0.1:19422/mcp","allowedFolders":[],)"
            R"("restrictFileAccess":true,"error":null,"automationVersion":0})");
  EXPECT_FALSE(std::filesystem::exists(dir()));  // a snapshot of the defaults writes nothing
}

TEST_F(SettingsViewTest, TakesEachMemberFromItsSourceAndNeverTheToken) {
  ASSERT_TRUE(save_automation_settings(view_test_config(), dir()));
  AutomationState state;
  state.automation_version = 7;
  auto locked = lock_automation_state(state);
  ASSERT_TRUE(locked);
  // A non-null handle is what turns running to true in the expected text. Like the error and the
  // version, it lives in the state and not in the saved file.
  locked.value().fields().server = running_endpoint();
  locked.value().fields().last_error = "the port is taken";
  auto view = device_transfer_settings_view(locked.value());
  ASSERT_TRUE(view) << view.error();
  const std::string text = json::to_compact(serialize_settings_view(*view));
  EXPECT_EQ(text.find(kViewToken), std::string::npos);
  // Not even the member name may appear, which also rules out an empty or masked token member.
  EXPECT_EQ(text.find("token"), std::string::npos);
  EXPECT_EQ(text,
            R"({"integrationVersion":"1.4.0","realtimeTextEnabled":false,"aiEnabled":true,)"
            R"("permissions":{"images":false,"paste":true,"references":false,"transfer":false,"groups":false,)"
            R"("tags":false,"favorites":false,"readText":{"images":false,"paste":true},"readNotes":true,)"
            R"("imagePaths":{"images":true,"paste":false},"actions":{"createRecords":false,"editText":false,)"
            R"("removeTags":false,"removeFavorites":false,"manageGroups":false,"managePins":true,)"
            R"("suggestCleanup":false}},"recordFilter":{"privateRecords":"redact","excludeFavorites":false,)"
            R"("excludeGrouped":true,"excludeArchived":false,"excludedTagIds":["t1"],)"
            R"("excludedReferenceFolders":["/tmp/x/"],"fromMs":5,"toMs":null},)"
            R"("recordQueryLimits":{"images":1,"paste":2,"references":3},"running":true,"port":20001,)"
            R"("endpoint":"http://127.0.0.1:20001/mcp","allowedFolders":["/home/a"],)"
            R"("restrictFileAccess":false,"error":"the port is taken","automationVersion":7})");
  // The description reads its own output back.
  auto again = json::decode<DeviceTransferSettingsView>(serialize_settings_view(*view));
  // Decoding has to restore an equal view, which fails if a member is written under one name and
  // read under another.
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *view);
}

TEST_F(SettingsViewTest, ALoadFailureIsTheViewsError) {
  ::tova::testing::write_file(file("device-transfer-settings.json"), R"({"version":2})");
  AutomationState state;
  auto locked = lock_automation_state(state);
  ASSERT_TRUE(locked);
  // The lock succeeds although the file is bad; the load error surfaces only when the view is
  // built.
  auto view = device_transfer_settings_view(locked.value());
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error(), "TRANSFER_SETTINGS_READ_FAILED");
}

TEST_F(SettingsViewTest, TheEventGoesToTheMainWindowOnlyWithTheSnapshot) {
  DeviceTransferSettingsView view;
  view.endpoint = endpoint_url(view.port);
  view.automation_version = 3;
  // No state, lock or file is set up here: the event takes its payload from the view it is given.
  emit_device_transfer_settings_changed(view);
  const auto events = emitted();
  // The fixture records only events with the settings name, so the count speaks for those alone.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "main");
  EXPECT_EQ(events[0].payload, serialize_settings_view(view));
}

}  // namespace
}  // namespace tova::automation
