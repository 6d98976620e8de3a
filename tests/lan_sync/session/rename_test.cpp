/*
 * Checks how a device name is validated, saved and announced. Most tests call
 * apply_lan_device_name directly, and the last one goes through the rename_lan_device command. A
 * rename shows in three places: the name file in the scratch folder, the status snapshot and the
 * events sent to the main window. The tests compare these to show that a refused or failed rename
 * leaves the old name standing.
 */
#include "lan_sync/session/rename.h"

#include <gtest/gtest.h>

#include "lan_sync/session/session_fixture.h"
#include "lan_sync/session/stop.h"
#include "lan_sync/session/status_command.h"

namespace tova::lan_sync::session_testing {
namespace {

namespace fs = std::filesystem;

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

class RenameTest : public LanCommandTest {
 protected:
  fs::path name_file() const { return config_.path() / kDeviceNameFileName; }
  // Lists everything in the configuration folder, so a temporary file left behind by a save
  // appears as an extra name.
  std::vector<std::string> folder_names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(config_.path())) names.push_back(entry.path().filename().string());
    return names;
  }
};

TEST_F(RenameTest, TrimmedNameIsStoredShownAndAnnounced) {
  ASSERT_TRUE(apply_lan_device_name(*lan_, "  Studio desk \n"));
  EXPECT_EQ(testing::read_file(name_file()), "Studio desk");
  EXPECT_EQ(status().device_name, "Studio desk");
  auto events = sent_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "main");
  EXPECT_EQ(events[0].payload.get("deviceName")->as_string(), "Studio desk");
  EXPECT_EQ(folder_names(), std::vector<std::string>{std::string(kDeviceNameFileName)});

  // The same name again rewrites the file and announces it again.
  ASSERT_TRUE(apply_lan_device_name(*lan_, "Studio desk"));
  EXPECT_EQ(sent_events().size(), 2u);
}

// The limit counts characters and not bytes: 64 characters of three bytes each take 192 bytes and
// pass, while one more is refused. Control characters inside the name are refused, including
// U+0085, which is two bytes in UTF-8.
TEST_F(RenameTest, NameLimits) {
  struct Case {
    const char* what;
    std::string name;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"64 three-byte characters", repeated("\xe5\x90\x8d", 64), true},
      {"65 three-byte characters", repeated("\xe5\x90\x8d", 65), false},
      {"only spaces", "   ", false},
      {"empty", "", false},
      {"a tab inside", "Desk\tTwo", false},
      {"a line break inside", "Desk\nTwo", false},
      {"a C1 control", "Desk\xc2\x85Two", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Read anew for each case, because an accepted name changes what the following refusals must
    // preserve.
    const std::string before = status().device_name;
    auto renamed = apply_lan_device_name(*lan_, c.name);
    // The error is read for the message just when the rename failed; a successful result has none
    // to show.
    EXPECT_EQ(renamed.ok(), c.accepted) << (renamed ? "" : renamed.error());
    if (!c.accepted) {
      EXPECT_EQ(renamed.error(), "SYNC_INVALID_DEVICE_NAME");
      EXPECT_EQ(status().device_name, before);
    } else {
      EXPECT_EQ(status().device_name, c.name);
    }
  }
}

// Runs once as a host and once as a member. The second round must be able to set "Before" again,
// which also needs the stop of the first round to have really ended its session.
TEST_F(RenameTest, RefusedWhileASessionRunsAndAllowedAfterItsStop) {
  for (std::string_view state : {kLanStateHosting, kLanStateConnected}) {
    SCOPED_TRACE(state);
    ASSERT_TRUE(apply_lan_device_name(*lan_, "Before"));
    run_session(state);
    // Counted after the first rename has sent its own event, so any increase would come from the
    // refused rename.
    const std::size_t events_before = sent_events().size();
    auto renamed = apply_lan_device_name(*lan_, "After");
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error(), "SYNC_ALREADY_RUNNING");
    EXPECT_EQ(testing::read_file(name_file()), "Before");
    EXPECT_EQ(status().device_name, "Before");
    EXPECT_EQ(sent_events().size(), events_before);
    ASSERT_TRUE(stop_lan_session(*lan_));
    EXPECT_TRUE(apply_lan_device_name(*lan_, "After"));
    EXPECT_EQ(testing::read_file(name_file()), "After");
  }
}

// With the control lock poisoned, the two error codes reveal the order of the checks: a blank name
// is refused for itself, and a valid one gets as far as the lock and fails there. Neither writes
// the file.
TEST_F(RenameTest, InvalidNameIsRefusedBeforeTheLock) {
  lan_->control->mark_poisoned();
  auto invalid = apply_lan_device_name(*lan_, " ");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "SYNC_INVALID_DEVICE_NAME");
  auto valid = apply_lan_device_name(*lan_, "Desk");
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error(), "SYNC_STATE_UNAVAILABLE");
  EXPECT_FALSE(fs::exists(name_file()));
}

TEST_F(RenameTest, FailedSaveLeavesNoTemporaryFileAndKeepsTheName) {
  // A folder in the file's place: the final move fails.
  fs::create_directory(name_file());
  const std::string before = status().device_name;
  auto renamed = apply_lan_device_name(*lan_, "Desk two");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error(), "SYNC_DEVICE_NAME_SAVE_FAILED");
  EXPECT_EQ(status().device_name, before);
  // The one entry is the folder created above, so the failed save has removed its temporary file.
  EXPECT_EQ(folder_names(), std::vector<std::string>{std::string(kDeviceNameFileName)});
  EXPECT_TRUE(sent_events().empty());
}

// Three kinds of refusal reach the caller: a blank name gets the rename's own code, while a number
// in place of the text and a missing field already fail when the arguments are read.
TEST_F(RenameTest, CommandAnswersNullOrTheRefusal) {
  start_commands(register_lan_status_commands);
  auto answer = call("rename_lan_device", R"({"deviceName":" Den "})");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(status().device_name, "Den");
  EXPECT_EQ(refusal("rename_lan_device", R"({"deviceName":"  "})"), "SYNC_INVALID_DEVICE_NAME");
  EXPECT_NE(refusal("rename_lan_device", R"({"deviceName":5})").find("invalid args"), std::string::npos);
  EXPECT_NE(refusal("rename_lan_device", "{}").find("deviceName"), std::string::npos);
  // The name set by the first call survives the three refused ones.
  EXPECT_EQ(status().device_name, "Den");
}

}  // namespace
}  // namespace tova::lan_sync::session_testing
