/*
 * Runs load_network_settings and save_network_settings against real files in a scratch folder,
 * then checks remembered_recovery_group on states built in memory. The loader takes one of two
 * paths: a settings file that is present decides alone, and without one the trusted devices and
 * the remembered group left in the same folder decide. Results show up in two places, the
 * NetworkSettings object (loaded, enabled) and the bytes on disk, so most tests look at both. A
 * loaded object is not read from disk again, which is why tables use a fresh object for each row.
 */
#include "lan_sync/discovery/network_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lan_sync/codes.h"
#include "lan_sync/trust/recovery_file.h"
#include "lan_sync/status/recovery_state.h"
#include "lan_sync/recovery/recovery_test_support.h"
#include "lan_sync/trust/identity.h"
#include "support/scratch.h"

namespace tova::lan_sync {
namespace {

namespace fs = std::filesystem;
// The remembered-group fixtures, named in full so unity batches stay unambiguous.
namespace nsr = recovery_testing;
using ::tova::testing::read_file;
using ::tova::testing::ScratchDir;
using ::tova::testing::write_file;

// Stands for a device other than nsr::kLocalDevice. The migration table depends on that
// difference, because an identity listing its own id as a peer is not accepted there.
constexpr char kNetworkSettingsPeer[] = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";

// `text` followed by spaces up to `size` bytes.
std::string network_settings_padded(std::string text, std::size_t size) {
  // resize would also cut a longer text, so size must be at least the length of the text. The
  // 28-byte "on" form gets 996 spaces to reach 1,024.
  text.resize(size, ' ');
  return text;
}

std::vector<std::string> network_settings_folder_entries(const fs::path& dir) {
  std::vector<std::string> names;
  // Directory order is unspecified, hence the sort before comparing. Names starting with a dot are
  // listed too, so a leftover temporary file shows up whatever it is called.
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// GoogleTest builds a new fixture for each test, so each one begins with its own scratch folder
// and an unloaded settings_.
class NetworkSettingsFile : public ::testing::Test {
 protected:
  fs::path settings_file() const { return dir() / kNetworkSettingsFileName; }
  const fs::path& dir() const { return scratch_.path(); }

  void write_identity(std::vector<trust::Peer> peers) {
    // The fields are the format version, this device's own id and the devices it trusts. An ASSERT
    // in a helper ends only the helper: the calling test goes on after a failed write.
    const trust::Document document{1, nsr::kLocalDevice, std::move(peers)};
    ASSERT_TRUE(write_device_identity_file(dir() / kDeviceIdentityFileName, document));
  }

  ScratchDir scratch_;
  NetworkSettings settings_;
};

TEST_F(NetworkSettingsFile, ReadsOnlyTheStrictFormWithinItsCap) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<bool> enabled;  // nullopt: refused
  };
  const std::string on = R"({"version":1,"enabled":true})";
  // The pairs around 1,024 bytes fix the cap as inclusive. Trailing white space is accepted as
  // part of a valid text, while any other trailing character is not, so the 1,025-byte row can
  // only be refused for its size.
  const std::vector<Case> cases = {
      {"on", on, true},
      {"off", R"({"version":1,"enabled":false})", false},
      {"keys in other order, white space", " {\n \"enabled\" : false , \"version\" : 1 }\n", false},
      {"exactly 1,024 bytes", network_settings_padded(on, 1024), true},
      {"1,025 bytes", network_settings_padded(on, 1025), std::nullopt},
      {"version 2", R"({"version":2,"enabled":true})", std::nullopt},
      {"version 0", R"({"version":0,"enabled":true})", std::nullopt},
      {"negative version", R"({"version":-1,"enabled":true})", std::nullopt},
      {"extra key", R"({"version":1,"enabled":true,"other":1})", std::nullopt},
      {"repeated key", R"({"version":1,"enabled":true,"enabled":false})", std::nullopt},
      {"trailing text", on + "x", std::nullopt},
      {"second value", on + "{}", std::nullopt},
      {"missing enabled", R"({"version":1})", std::nullopt},
      {"missing version", R"({"enabled":true})", std::nullopt},
      {"enabled as text", R"({"version":1,"enabled":"true"})", std::nullopt},
      {"array form", "[1,true]", std::nullopt},
      {"empty file", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(settings_file(), c.text);
    // A shared object would stay loaded after the first accepted row, and the later rows would
    // pass or fail without their file being read.
    NetworkSettings settings;
    auto loaded = load_network_settings(settings, dir());
    // This asks whether the row has an expected value, not whether that value is true. The "off"
    // row holds false and still belongs in this accepting branch.
    if (c.enabled) {
      ASSERT_TRUE(loaded) << loaded.error();
      EXPECT_TRUE(settings.loaded);
      EXPECT_EQ(settings.enabled, c.enabled);
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error(), kSyncNetworkLoadFailed);
      EXPECT_FALSE(settings.loaded);
      EXPECT_FALSE(settings.enabled.has_value());
      EXPECT_EQ(read_file(settings_file()), c.text);  // a refused file is left alone
    }
  }
}

// The first load fails and leaves loaded unset, so the second call reads the corrected file. The
// third call returns success from memory, although the file now says false.
TEST_F(NetworkSettingsFile, RefusedFileIsReadAgainAndAGoodOneOnlyOnce) {
  write_file(settings_file(), R"({"version":2,"enabled":true})");
  EXPECT_FALSE(load_network_settings(settings_, dir()));
  write_file(settings_file(), R"({"version":1,"enabled":true})");
  ASSERT_TRUE(load_network_settings(settings_, dir()));
  EXPECT_EQ(settings_.enabled, true);

  // Once loaded, later changes of the file go unseen: only the writer changes the setting.
  write_file(settings_file(), R"({"version":1,"enabled":false})");
  ASSERT_TRUE(load_network_settings(settings_, dir()));
  EXPECT_EQ(settings_.enabled, true);
}

TEST_F(NetworkSettingsFile, AnUnreadableFileIsALoadFailureNotAMigration) {
  // With a trusted device present, a loader that took the unreadable entry for a missing file
  // would migrate and switch the network on. The failure code shows that it did not go that way.
  write_identity({{kNetworkSettingsPeer, "Other"}});
  fs::create_directory(settings_file());
  auto loaded = load_network_settings(settings_, dir());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), kSyncNetworkLoadFailed);
  EXPECT_FALSE(settings_.loaded);
  EXPECT_TRUE(fs::is_directory(settings_file()));
}

TEST_F(NetworkSettingsFile, StoredOffWinsOverTrustedDevices) {
  // This identity alone would lead to "on" if there were no settings file, so the result false can
  // only come from the stored value.
  write_identity({{kNetworkSettingsPeer, "Other"}});
  write_file(settings_file(), R"({"version":1,"enabled":false})");
  ASSERT_TRUE(load_network_settings(settings_, dir()));
  EXPECT_EQ(settings_.enabled, false);
  EXPECT_EQ(read_file(settings_file()), R"({"version":1,"enabled":false})");
}

// Without a settings file the first load decides from what earlier runs left.
TEST_F(NetworkSettingsFile, MigrationSwitchesOnOnlyWhereLanWasInUse) {
  // The identities are written out as text instead of going through write_identity, because rows
  // pad them to an exact byte count or need contents that fail the identity checks.
  const std::string trusting_identity = R"({"version":1,"id":")" + nsr::kLocalDevice + R"(","peers":[{"id":")" +
                                        kNetworkSettingsPeer + R"(","name":"Other"}]})";
  const std::string lone_identity = R"({"version":1,"id":")" + nsr::kLocalDevice + R"(","peers":[]})";
  const std::string self_trusting = R"({"version":1,"id":")" + nsr::kLocalDevice + R"(","peers":[{"id":")" +
                                    nsr::kLocalDevice + R"(","name":"Me"}]})";
  struct Case {
    const char* what;
    std::optional<std::string> identity;  // file text; nullopt: no file
    // Three states are needed: true writes a recovery file with a room, false writes one whose
    // room was removed, and nullopt writes none.
    std::optional<bool> recovery_room;    // recovery file with or without a room; nullopt: no file
    bool written;
  };
  const std::vector<Case> cases = {
      {"nothing at all", std::nullopt, std::nullopt, false},
      {"one trusted device", trusting_identity, std::nullopt, true},
      {"identity at the 131,072-byte cap", network_settings_padded(trusting_identity, 131'072), std::nullopt, true},
      {"identity over the cap", network_settings_padded(trusting_identity, 131'073), std::nullopt, false},
      {"no trusted device, a remembered group", lone_identity, true, true},
      {"no trusted device, no remembered group", lone_identity, false, false},
      {"no trusted device, no recovery file", lone_identity, std::nullopt, false},
      {"identity does not parse", "{\"version\":1,", std::nullopt, false},
      {"identity fails its checks", R"({"version":1,"id":"not-an-id","peers":[]})", std::nullopt, false},
      {"identity trusts itself", self_trusting, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row needs an empty folder. A settings file written by an earlier migration would
    // otherwise decide the next row before its identity was looked at.
    ScratchDir scratch;
    if (c.identity) write_file(scratch.path() / kDeviceIdentityFileName, *c.identity);
    if (c.recovery_room) {
      recovery::Document document = nsr::recovery_test_document();
      // The outer test asked whether there is a recovery file at all. The dereferenced value then
      // says whether its room is kept.
      if (!*c.recovery_room) document.room.reset();
      ASSERT_TRUE(write_group_recovery_file(scratch.path() / kRecoveryFileName, document));
    }
    NetworkSettings settings;
    // The load succeeds in all rows, even with an identity that is too large or does not parse.
    // Bad evidence counts as no evidence here, whereas a bad settings file is an error.
    ASSERT_TRUE(load_network_settings(settings, scratch.path()));
    EXPECT_TRUE(settings.loaded);
    const fs::path file = scratch.path() / kNetworkSettingsFileName;
    if (c.written) {
      EXPECT_EQ(settings.enabled, true);
      EXPECT_EQ(read_file(file), R"({"version":1,"enabled":true})");
    } else {
      // No evidence leaves the setting undecided rather than false, and nothing is written. A
      // later start can therefore still migrate once a device is trusted or a group is remembered.
      EXPECT_FALSE(settings.enabled.has_value());
      EXPECT_FALSE(fs::exists(file));
    }
    // The migration only reads the identity. The comparison covers padding and broken text too, so
    // any rewriting or tidying of the file would be noticed.
    if (c.identity) EXPECT_EQ(read_file(scratch.path() / kDeviceIdentityFileName), *c.identity);
  }
}

TEST_F(NetworkSettingsFile, MigrationIgnoresARecoveryFileThatCannotBeLoaded) {
  // An identity without peers gives no reason to switch on, which leaves the recovery file as the
  // one thing that could.
  write_identity({});
  write_file(dir() / kRecoveryFileName, "{\"version\":1}");
  ASSERT_TRUE(load_network_settings(settings_, dir()));
  EXPECT_TRUE(settings_.loaded);
  EXPECT_FALSE(settings_.enabled.has_value());
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_EQ(read_file(dir() / kRecoveryFileName), "{\"version\":1}");
}

TEST_F(NetworkSettingsFile, WriterProducesTheCompactTextPrivatelyAndLeavesNoTemporaryFile) {
  // Neither folder exists yet, so the first save has to create both. The second round then
  // replaces a file that is already there.
  const fs::path nested = dir() / "a" / "b";
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    ASSERT_TRUE(save_network_settings(settings_, nested, enabled));
    EXPECT_TRUE(settings_.loaded);
    EXPECT_EQ(settings_.enabled, enabled);
    EXPECT_EQ(read_file(nested / kNetworkSettingsFileName),
              enabled ? R"({"version":1,"enabled":true})" : R"({"version":1,"enabled":false})");
    struct stat st {};
    ASSERT_EQ(::stat((nested / kNetworkSettingsFileName).c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions together with the set-id and
    // sticky bits. What is left must be exactly read and write for the owner.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(network_settings_folder_entries(nested), std::vector<std::string>{std::string(kNetworkSettingsFileName)});
  }
  // What it writes reads back.
  NetworkSettings reread;
  ASSERT_TRUE(load_network_settings(reread, nested));
  // The loop saved true first and false last, so false is what remains on disk.
  EXPECT_EQ(reread.enabled, false);
}

TEST_F(NetworkSettingsFile, FailedWriteKeepsTheSettingAndRemovesItsTemporaryFile) {
  // A folder in the file's place makes the final move fail.
  fs::create_directories(settings_file() / "inside");
  // Set by hand to look like an earlier load of "off". The failed save of true must leave exactly
  // this behind, so memory and disk do not drift apart.
  settings_.loaded = true;
  settings_.enabled = false;
  auto saved = save_network_settings(settings_, dir(), true);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), kSyncNetworkSaveFailed);
  EXPECT_EQ(settings_.enabled, false);
  // The folder standing in the file's place is the one entry left, so the text prepared for the
  // move has been cleaned up.
  EXPECT_EQ(network_settings_folder_entries(dir()), std::vector<std::string>{std::string(kNetworkSettingsFileName)});

  // A configuration folder that cannot be made.
  write_file(dir() / "plain", "x");
  // "plain" is a regular file, so no folder can be created below it. A new object is used because
  // settings_ already counts as loaded and could not show that a failed save leaves loaded unset.
  NetworkSettings fresh;
  auto refused = save_network_settings(fresh, dir() / "plain" / "config", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kSyncNetworkSaveFailed);
  EXPECT_FALSE(fresh.loaded);
  EXPECT_FALSE(fresh.enabled.has_value());
}

// The outcome depends on three things: the state was loaded, its document has a room, and the
// stored error is not a failed save or load. Another error code, as in the last row, does not hold
// the room back.
TEST(RememberedRecoveryGroup, OnlyALoadedStateWithoutPersistenceFailureYieldsItsRoom) {
  struct Case {
    const char* what;
    bool loaded;
    std::optional<std::string> storage_error;
    bool with_room;
    bool yields;
  };
  const std::vector<Case> cases = {
      {"loaded with a room", true, std::nullopt, true, true},
      {"loaded without a room", true, std::nullopt, false, false},
      {"not loaded", false, std::nullopt, true, false},
      {"last save failed", true, "SYNC_RECOVERY_SAVE_FAILED", true, false},
      {"last load failed", true, "SYNC_RECOVERY_LOAD_FAILED", true, false},
      {"another error", true, "SYNC_RECOVERY_INVALID", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecoveryState state;
    state.document = nsr::recovery_test_document();
    if (!c.with_room) state.document.room.reset();
    // A set path is what marks the state as loaded. The "not loaded" row still carries a full
    // document with a room, so the missing path alone makes it yield nothing.
    if (c.loaded) state.path = "/somewhere/lan-group-recovery.json";
    state.storage_error = c.storage_error;
    // Blocking the other device in each row checks that the returned room is filtered and not a
    // plain copy of the document's room.
    state.document.blocked.push_back(nsr::kOtherDevice);
    auto room = remembered_recovery_group(state);
    ASSERT_EQ(room.has_value(), c.yields);
    if (room) {
      ASSERT_EQ(room->members.size(), 1u);  // the blocked member is left out
      EXPECT_EQ(room->members.begin()->first, nsr::kLocalDevice);
    }
  }
}

}  // namespace
}  // namespace tova::lan_sync
